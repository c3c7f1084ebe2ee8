# The program built for other processors and run under user-mode emulation:
# big-endian s390x, where every number of the file must be turned around
# (the rows streamed during the run as much as the elements written at the
# end), aarch64, ppc64le, riscv64 and 32-bit armhf. For each target whose cross compiler (TRIPLE-g++) and
# emulator (qemu-ARCH) are found, the tree is configured by its own build
# files, built, and its program must write the very bytes of the build
# under test, for a default run, for a run of three threads that ends
# between two steps and for an ensemble file. A target without its tools is named and left out;
# with none the test is skipped.
# Run as: cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DREFERENCE=<trelvane>
#               -P check_cross_targets.cmake
include(${CMAKE_CURRENT_LIST_DIR}/cross_build.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# target triple|processor|emulator
set(targets "s390x-linux-gnu|s390x|qemu-s390x" "aarch64-linux-gnu|aarch64|qemu-aarch64"
            "powerpc64le-linux-gnu|ppc64le|qemu-ppc64le" "riscv64-linux-gnu|riscv64|qemu-riscv64"
            "arm-linux-gnueabihf|armhf|qemu-arm")
# The runs compared, arguments|threads: the default 10 s on one thread,
# three threads to a time between two steps, and an ensemble of four
# realisations on three threads (its file, trelvane.zvk, a column each).
set(runs "-tf 10|1" "-tf 3.3|3" "-tf 0.5 -run 2-5|3")

# The bytes to match, from the build under test.
set(index 0)
foreach(run IN LISTS runs)
  string(REPLACE "|" ";" fields "${run}")
  list(GET fields 0 argText)
  separate_arguments(args UNIX_COMMAND "${argText}")
  set(dir ${WORK_DIR}/reference-${index})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${REFERENCE} ${args} WORKING_DIRECTORY ${dir} RESULT_VARIABLE status
                  OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the build under test failed its run '${args}': ${status}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

set(checked "")
set(failures "")
foreach(entry IN LISTS targets)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 triple)
  list(GET fields 1 processor)
  list(GET fields 2 emulator)
  find_program(CXX_${processor} ${triple}-g++)
  find_program(CC_${processor} ${triple}-gcc)
  find_program(QEMU_${processor} ${emulator})
  if(NOT CXX_${processor} OR NOT CC_${processor} OR NOT QEMU_${processor})
    message("${triple}-g++ or ${emulator} not found: ${processor} not checked")
    continue()
  endif()

  set(build ${WORK_DIR}/build-${processor})
  trelvane_cross_build(${processor} ${processor} /usr/${triple}
                       "set(CMAKE_C_COMPILER ${CC_${processor}})\nset(CMAKE_CXX_COMPILER ${CXX_${processor}})\n"
                       problem configured)
  if(problem)
    string(APPEND failures "${processor}: ${problem}\n")
    continue()
  endif()

  set(index 0)
  foreach(run IN LISTS runs)
    string(REPLACE "|" ";" fields "${run}")
    list(GET fields 0 argText)
    list(GET fields 1 threads)
    separate_arguments(args UNIX_COMMAND "${argText}")
    set(dir ${WORK_DIR}/run-${processor}-${index})
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TRELVANE_THREADS=${threads} ${QEMU_${processor}}
                            -L /usr/${triple} ${build}/trelvane ${args}
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_QUIET
                    ERROR_VARIABLE err TIMEOUT 600)
    if(NOT status EQUAL 0)
      string(APPEND failures "${processor}: the run '${args}' failed (status ${status}):\n${err}\n")
    else()
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/trelvane.zvk
                              ${WORK_DIR}/reference-${index}/trelvane.zvk
                      RESULT_VARIABLE differs)
      if(NOT differs EQUAL 0)
        string(APPEND failures "${processor}: the run '${args}' wrote other bytes\n")
      endif()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  list(APPEND checked ${processor})
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
if(checked)
  message("the same bytes on: ${checked}")
else()
  message("no cross compiler and emulator found: no other processor checked")
endif()
