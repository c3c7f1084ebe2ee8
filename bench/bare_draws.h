// The random draws of the bare loops (bench/step_bench.cpp and
// bench/bare_process.cpp), written out as a hand-written loop would have
// them: Schrage's uniform step and the polar Gaussian with the program's own
// logarithm, so that the bare loops log the same bits as the program.
#ifndef TRELVANE_BENCH_BARE_DRAWS_H
#define TRELVANE_BENCH_BARE_DRAWS_H

#include <cmath>
#include <cstdint>

#include "model/model.h"

inline double bareUniform(uint32_t* state) {
  const uint32_t hi = *state / 127773u;
  const uint32_t lo = *state % 127773u;
  int32_t t = 16807 * static_cast<int32_t>(lo) - 2836 * static_cast<int32_t>(hi);
  if (t < 0) t += 2147483647;
  *state = static_cast<uint32_t>(t);
  return static_cast<double>(*state) * 4.656612875245797e-10;
}

inline double bareGaussian(uint32_t* state) {
  double x;
  double s;
  do {
    x = 2.0 * bareUniform(state) - 1.0;
    const double y = 2.0 * bareUniform(state) - 1.0;
    s = x * x + y * y;
  } while (s > 1.0);
  return x * std::sqrt((-2.0 * rt_Log(s)) / s);
}

#endif
