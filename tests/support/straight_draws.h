// The random source written straight from its definition, for the tests'
// own models of the program: the state advanced by a 64-bit product
// instead of Schrage's decomposition, and the polar method on pairs of
// draws, counted. The logarithm is the program's rt_Log, which is tested
// on its own against correctly rounded values.
#ifndef TRELVANE_TESTS_SUPPORT_STRAIGHT_DRAWS_H
#define TRELVANE_TESTS_SUPPORT_STRAIGHT_DRAWS_H

#include <cmath>
#include <cstdint>

#include "model/model.h"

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
