# Compiles the filter kernel as the Release build does and fails unless the
# compiler reports its three state-update loops vectorised. The loops are
# written so that vectorising them reorders no sum; this keeps them so.
# Arguments: -DCOMPILER=... -DSOURCE=... -DINCLUDE=...
execute_process(
  COMMAND ${COMPILER} -std=c++17 -O3 -ffp-contract=off -fno-fast-math -I${INCLUDE}
          -fopt-info-vec-optimized -c ${SOURCE} -o /dev/null
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "compiling ${SOURCE} failed:\n${output}")
endif()
string(REGEX MATCHALL "filter\\.cpp:[0-9]+:[0-9]+: optimized: loop vectorized" loops "${output}")
list(REMOVE_DUPLICATES loops)
list(LENGTH loops count)
if(count LESS 3)
  message(FATAL_ERROR "expected the filter's three update loops vectorised, the compiler reports ${count}:\n${output}")
endif()
message(STATUS "filter update loops vectorised: ${count}")
