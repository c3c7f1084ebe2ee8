# Renders every manual page (*.1, *.5) of the source tree with groff and fails on
# any warning, so that a page that reads badly breaks the suite.
# Run as: cmake -DGROFF=<groff> -DSOURCE_DIR=<tree> -P check_manpages.cmake
# An empty GROFF (none was found) says so, and the test counts as skipped.
if(NOT GROFF)
  message("groff was not found when the build was configured: the manual pages are not checked")
  return()
endif()
file(GLOB_RECURSE pages RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.1 ${SOURCE_DIR}/*.5)
# Build folders inside the tree are not sources.
list(FILTER pages EXCLUDE REGEX "^build[^/]*/")
list(TRANSFORM pages PREPEND ${SOURCE_DIR}/)
if(NOT pages)
  message(FATAL_ERROR "no manual page found under ${SOURCE_DIR}")
endif()
set(failures "")
foreach(page ${pages})
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${page}
                  RESULT_VARIABLE status ERROR_VARIABLE warnings OUTPUT_QUIET)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    string(APPEND failures "${page} (status ${status}):\n${warnings}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Manual pages with warnings:\n${failures}")
endif()
list(LENGTH pages count)
message(STATUS "${count} manual page(s) render cleanly")
