// The random source written straight from its definition, for the tests'
// own models of the program: the seed preparation, a jump ahead by
// repeated squaring, the state advanced by a 64-bit product instead of
// Schrage's decomposition, and the polar method on pairs of draws, counted. The logarithm is the
// program's rt_Log, which is tested on its own against correctly rounded values.
#ifndef TRELVANE_TESTS_SUPPORT_STRAIGHT_DRAWS_H
#define TRELVANE_TESTS_SUPPORT_STRAIGHT_DRAWS_H

#include <cmath>
#include <cstdint>

#include "model/model.h"

const uint64_t kStraightModulus = 2147483647u;
const uint64_t kStraightCycle = 2147483646u;

// The prepared seed: bits 0-14 go up to 16-30, bit 15 stays, the upper half
// is added at bit 0; 0 becomes 1144108930 and anything past the cycle its
// last state.
inline uint32_t straightPrepareSeed(uint32_t seed) {
  uint32_t r = ((seed & 0x7FFFu) << 16) + (seed & 0x8000u) + (seed >> 16);
  if (r == 0u) r = 1144108930u;
  if (r > 2147483646u) r = 2147483646u;
  return r;
}

// state x 16807^draws mod 2^31 - 1.
inline uint32_t straightJump(uint32_t state, uint64_t draws) {
  uint64_t result = state;
  uint64_t power = 16807u;
  for (uint64_t n = draws % kStraightCycle; n != 0; n >>= 1) {
    if (n & 1u) result = result * power % kStraightModulus;
    power = power * power % kStraightModulus;
  }
  return static_cast<uint32_t>(result);
}

struct StraightSource {
  uint32_t state;  // the generator's state
  uint64_t draws;  // uniform draws made so far
};

inline double straightUniform(StraightSource* source) {
  source->state = static_cast<uint32_t>(uint64_t{source->state} * 16807u % 2147483647u);
  ++source->draws;
  return static_cast<double>(source->state) * 4.656612875245797e-10;
}

inline double straightGaussian(StraightSource* source) {
  for (;;) {
    const double x = 2.0 * straightUniform(source) - 1.0;
    const double y = 2.0 * straightUniform(source) - 1.0;
    const double s = x * x + y * y;
    if (s <= 1.0) return x * std::sqrt((-2.0 * rt_Log(s)) / s);
  }
}

#endif
