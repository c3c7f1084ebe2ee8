# The program on 32-bit x86, whose compilers keep doubles in 80-bit x87
# registers by default. With each compiler here that can target it (the
# cross compiler i686-linux-gnu-g++, clang++ --target=i686-linux-gnu):
# - a model source compiled with the compiler's default flags is refused,
#   and the refusal names FLT_EVAL_METHOD;
# - the tree configured by its own build files (which add SSE2 arithmetic)
#   builds, and its program writes the very bytes of the build under test,
#   on one thread and on three.
# A compiler that is absent is named and left out; with none the test is
# skipped. The 32-bit program runs directly, through the cross toolchain's
# loader, or under qemu-i386 (on one thread only: threaded runs under
# qemu-user can stall).
# Run as: cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DREFERENCE=<trelvane>
#               -P check_x86_32.cmake
include(${CMAKE_CURRENT_LIST_DIR}/cross_build.cmake)
set(target i686-linux-gnu)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

find_program(GCC32 ${target}-g++)
find_program(CLANG clang++)
set(compilers "")
if(GCC32)
  list(APPEND compilers gcc)
else()
  message("${target}-g++ not found: GCC for 32-bit x86 not checked")
endif()
if(CLANG)
  # clang targets i686 only where the 32-bit C and C++ libraries are there.
  file(WRITE ${WORK_DIR}/hello.cpp "#include <cstdio>\nint main() { std::puts(\"hi\"); }\n")
  execute_process(COMMAND ${CLANG} --target=${target} ${WORK_DIR}/hello.cpp -o ${WORK_DIR}/hello
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    list(APPEND compilers clang)
  else()
    message("clang++ cannot link for ${target} here: clang for 32-bit x86 not checked")
  endif()
endif()
if(NOT compilers)
  message("no compiler for 32-bit x86: not checked")
  return()
endif()

# The bytes to match: the build under test, default run.
set(reference ${WORK_DIR}/reference)
file(MAKE_DIRECTORY ${reference})
execute_process(COMMAND ${REFERENCE} WORKING_DIRECTORY ${reference} RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the build under test failed its default run: ${status}")
endif()

set(failures "")
foreach(compiler ${compilers})
  if(compiler STREQUAL "gcc")
    set(cxx ${GCC32})
    set(targetFlag "")
    string(REGEX REPLACE "g\\+\\+$" "gcc" cc ${GCC32})
    set(toolchain "set(CMAKE_C_COMPILER ${cc})\nset(CMAKE_CXX_COMPILER ${GCC32})\n")
  else()
    set(cxx ${CLANG})
    set(targetFlag --target=${target})
    string(REGEX REPLACE "\\+\\+$" "" cc ${CLANG})
    string(CONCAT toolchain "set(CMAKE_C_COMPILER ${cc})\nset(CMAKE_C_COMPILER_TARGET ${target})\n"
           "set(CMAKE_CXX_COMPILER ${CLANG})\nset(CMAKE_CXX_COMPILER_TARGET ${target})\n")
  endif()

  # The compiler's own flags: the model's header refuses the build.
  execute_process(COMMAND ${cxx} ${targetFlag} -std=c++17 -fsyntax-only -I${SOURCE_DIR}
                          ${SOURCE_DIR}/model/log.cpp
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0 OR NOT out MATCHES "FLT_EVAL_METHOD")
    string(APPEND failures "${compiler}: model/log.cpp with default flags was not refused "
                           "naming FLT_EVAL_METHOD (status ${status}):\n${out}\n")
    continue()
  endif()

  # The tree's build files, which must add SSE2 arithmetic.
  set(build ${WORK_DIR}/build-${compiler})
  trelvane_cross_build(${compiler} i686 /usr/${target} "${toolchain}" problem configured)
  if(NOT problem AND NOT configured MATCHES "-msse2 -mfpmath=sse")
    set(problem "configuring did not add SSE2 arithmetic:\n${configured}")
  endif()
  if(problem)
    string(APPEND failures "${compiler}: for 32-bit x86, ${problem}\n")
    continue()
  endif()
  set(program ${build}/trelvane)

  # A way to run it: directly, through the toolchain's loader, or emulated.
  set(threaded ON)
  execute_process(COMMAND ${program} -tf 0 WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(runner "")
  else()
    set(runner NONE)
    set(sysroot /usr/${target})
    execute_process(COMMAND ${cxx} ${targetFlag} -print-file-name=ld-linux.so.2
                    OUTPUT_VARIABLE loader OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(GCC32)  # the cross toolchain knows its own loader best
      execute_process(COMMAND ${GCC32} -print-file-name=ld-linux.so.2
                      OUTPUT_VARIABLE loader OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(EXISTS "${loader}")
      get_filename_component(loader ${loader} REALPATH)
      get_filename_component(libraries ${loader} DIRECTORY)
      get_filename_component(sysroot ${libraries} DIRECTORY)
      execute_process(COMMAND ${loader} --library-path ${libraries} ${program} -tf 0
                      WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(runner ${loader} --library-path ${libraries})
      endif()
    endif()
    find_program(QEMU qemu-i386)
    if(runner STREQUAL "NONE" AND QEMU)
      execute_process(COMMAND ${QEMU} -L ${sysroot} ${program} -tf 0
                      WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(runner ${QEMU} -L ${sysroot})
        set(threaded OFF)
      endif()
    endif()
  endif()
  if(runner STREQUAL "NONE")
    message("${compiler}: 32-bit x86 programs cannot run here: built, not run")
    continue()
  endif()

  set(threadCounts 1 3)
  if(NOT threaded)
    set(threadCounts 1)
  endif()
  foreach(threads ${threadCounts})
    set(run ${WORK_DIR}/run-${compiler}-${threads})
    file(MAKE_DIRECTORY ${run})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TRELVANE_THREADS=${threads}
                            ${runner} ${program}
                    WORKING_DIRECTORY ${run} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET
                    TIMEOUT 120)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${run}/trelvane.zvk
                            ${reference}/trelvane.zvk RESULT_VARIABLE different)
    if(NOT status EQUAL 0 OR NOT different EQUAL 0)
      string(APPEND failures "${compiler}, ${threads} thread(s): status ${status}, "
                             "the file differs from the build under test's\n")
    else()
      message(STATUS "${compiler}, ${threads} thread(s): the same bytes")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "32-bit x86:\n${failures}")
endif()
