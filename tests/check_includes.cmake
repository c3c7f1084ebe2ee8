# The include graph between the folders: the logging sees neither the driver
# nor the writer, the model's parameters see only the codes header of the
# result file, and the codes header includes nothing of the project.
# Run as: cmake -DSOURCE_DIR=<tree> -P check_includes.cmake
set(failures "")

function(project_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

file(GLOB loggingFiles ${SOURCE_DIR}/logging/*.cpp ${SOURCE_DIR}/logging/*.h)
foreach(file ${loggingFiles} ${SOURCE_DIR}/model/params.cpp)
  project_includes(${file} includes)
  foreach(line ${includes})
    if(line MATCHES "\"driver/" OR (line MATCHES "\"resultfile/" AND NOT line MATCHES "\"resultfile/typecodes.h\""))
      string(APPEND failures "${file}: ${line}\n")
    endif()
  endforeach()
endforeach()

project_includes(${SOURCE_DIR}/resultfile/typecodes.h includes)
foreach(line ${includes})
  string(APPEND failures "${SOURCE_DIR}/resultfile/typecodes.h: ${line}\n")
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that point the wrong way:\n${failures}")
endif()
