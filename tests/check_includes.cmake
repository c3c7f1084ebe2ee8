# The include graph between the folders, every folder's quoted includes
# against what it may see:
#   platform/     itself only
#   fileformat/   nothing of the project: the file format's codes, tables and
#                 sizes, below both the logging and the result file
#   logging/      itself, the file format and the platform (its allocation
#                 seam)
#   resultfile/   itself, the file format, the logging and the platform
#   model/        itself, the timing, the logging, the platform and the file
#                 format
#   sim/          itself and the platform: the model record and the clock
#                 know no model (the model registers itself in the record)
#   driver/       every folder of the program, the reader, the shortest
#                 decimal, and the headers
#                 the build writes into its own folder (trelvane_*.h)
#   resultreader/ itself only: the reader of Level-5 files that the program
#                 and zvkdump share needs nothing of either
#   decimal/      itself only: the shortest decimal of a double, which the
#                 program and zvkdump share
#   tools/zvkdump its own files, the shared reader, the platform layer, the
#                 shortest decimal and the version header the build writes:
#                 it shares no other code with the program
#   tests/support the reader and the builder of result files: their own
#                 files only, so that they share no code with the writer
# Run as: cmake -DSOURCE_DIR=<tree> -P check_includes.cmake
set(failures "")

# Every quoted include of the files matched by the globs must match allowed.
function(check_folder allowed)
  file(GLOB files ${ARGN})
  if(NOT files)
    string(APPEND failures "no source file matches ${ARGN}\n")
  endif()
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(NOT included MATCHES "${allowed}")
        string(APPEND failures "${file}: ${line}\n")
      endif()
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(program
    "^((driver|sim|model|logging|resultfile|fileformat|resultreader|platform|decimal)/|trelvane_[a-z_]+\\.h$)")
check_folder("^platform/" ${SOURCE_DIR}/platform/*.cpp ${SOURCE_DIR}/platform/*.h)
check_folder("^fileformat/fileformat\\.h$" ${SOURCE_DIR}/fileformat/*.cpp)
check_folder("^$" ${SOURCE_DIR}/fileformat/*.h)
check_folder("^((logging|fileformat)/|platform/platform\\.h$)" ${SOURCE_DIR}/logging/*.cpp
             ${SOURCE_DIR}/logging/*.h)
check_folder("^(resultfile|fileformat|logging|platform)/" ${SOURCE_DIR}/resultfile/*.cpp
             ${SOURCE_DIR}/resultfile/*.h)
check_folder("^(model|sim|logging|platform|fileformat)/" ${SOURCE_DIR}/model/*.cpp
             ${SOURCE_DIR}/model/*.h)
check_folder("^(sim|platform)/" ${SOURCE_DIR}/sim/*.cpp ${SOURCE_DIR}/sim/*.h)
check_folder("${program}" ${SOURCE_DIR}/driver/*.cpp ${SOURCE_DIR}/driver/*.h)
check_folder("^resultreader/resultreader\\.h$" ${SOURCE_DIR}/resultreader/*.cpp
             ${SOURCE_DIR}/resultreader/*.h)
check_folder("^(decimal/decimal\\.h$)" ${SOURCE_DIR}/decimal/*.cpp ${SOURCE_DIR}/decimal/*.h)
set(zvkdump "^(zvkdump_[a-z]+|trelvane_version|resultreader/resultreader|platform/platform|"
            "decimal/decimal)\\.h$")
string(CONCAT zvkdump ${zvkdump})
check_folder("${zvkdump}" ${SOURCE_DIR}/tools/zvkdump/*.cpp ${SOURCE_DIR}/tools/zvkdump/*.h)
check_folder("^support/" ${SOURCE_DIR}/tests/support/zvk_*.cpp ${SOURCE_DIR}/tests/support/zvk_*.h)

if(failures)
  message(FATAL_ERROR "Includes that point the wrong way:\n${failures}")
endif()
