# Writes the header that builds the version text into the program: the
# project's version and, where the sources are a git checkout, the commit
# they were built from (", modified" when tracked files had changes). Run
# at every build, so the commit is never that of an earlier build; the
# header is rewritten only when its text changes, so nothing is recompiled
# otherwise. A build without git or outside a checkout (a tarball) names no
# commit.
#
# -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=X.Y.Z
set(commit "")
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND "${GIT_PROGRAM}" rev-parse --short=12 HEAD
                    WORKING_DIRECTORY "${SOURCE_DIR}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE head ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND head MATCHES "^[0-9a-f]+$")
      set(commit "${head}")
      execute_process(COMMAND "${GIT_PROGRAM}" status --porcelain --untracked-files=no
                      WORKING_DIRECTORY "${SOURCE_DIR}"
                      RESULT_VARIABLE failed OUTPUT_VARIABLE changes ERROR_QUIET)
      if(NOT failed AND NOT changes STREQUAL "")
        set(commit "${commit}, modified")
      endif()
    endif()
  endif()
endif()
if(commit STREQUAL "")
  set(text "${VERSION}")
else()
  set(text "${VERSION} (commit ${commit})")
endif()
file(WRITE "${OUTPUT}.new" "// Written by cmake/version.cmake at build time.\n#define TRELVANE_VERSION_TEXT \"${text}\"\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
