# Builds the program of the tree at SOURCE_DIR for another processor, for
# the checks of the bytes written on other targets (included by them).
#
# trelvane_cross_build(NAME PROCESSOR SYSROOT COMPILER_LINES STATUS OUTPUT)
# writes a toolchain file of the COMPILER_LINES (set(CMAKE_C_COMPILER ...)
# and the like) with the libraries and headers taken from SYSROOT only,
# configures the tree by its own build files in WORK_DIR/build-NAME and
# builds its program, WORK_DIR/build-NAME/trelvane. STATUS is set to the
# empty text on success, else to what failed with the tool's output;
# OUTPUT to what the configuring printed.
function(trelvane_cross_build name processor sysroot compilerLines statusVar outputVar)
  set(build ${WORK_DIR}/build-${name})
  file(WRITE ${WORK_DIR}/${name}.cmake
       "set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR ${processor})\n${compilerLines}"
       "set(CMAKE_FIND_ROOT_PATH ${sysroot})\n"
       "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)\n"
       "set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)\n"
       "set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
                          -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/${name}.cmake
                          -DCMAKE_BUILD_TYPE=Release -DTRELVANE_BUILD_TESTS=OFF
                          -DTRELVANE_BUILD_BENCH=OFF
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${outputVar} "${out}" PARENT_SCOPE)
  if(NOT status EQUAL 0)
    set(${statusVar} "configuring (status ${status}):\n${out}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target trelvane -j 4
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    set(${statusVar} "building (status ${status}):\n${out}" PARENT_SCOPE)
    return()
  endif()
  set(${statusVar} "" PARENT_SCOPE)
endfunction()
