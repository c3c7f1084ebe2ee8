// Gaussian random source: seed preparation, the uniform draw and the polar
// Gaussian draw.
//
// All memory of a source is its 32-bit state word, held by the caller (the
// model's `ModelStates`); these routines keep nothing between calls. The
// uniform generator is the multiplicative congruential generator 16807 x
// state mod 2^31 - 1, advanced by Schrage's decomposition so that every
// product fits in 32 bits. A prepared state lies in 1 ... 2147483646 and
// every draw keeps it there. Every floating-point expression keeps the order
// written here: the values must be the same bits on every build.
#include "model/model.h"

#include <cmath>
#include <cstdint>

namespace {

const uint32_t kModulus = 2147483647u;        // 2^31 - 1; also the fix-up addend
const int32_t kMultiplier = 16807;            // generator multiplier
const uint32_t kSchrageQuotient = 127773u;    // kModulus div kMultiplier
const int32_t kSchrageRemainder = 2836;       // kModulus mod kMultiplier
const double kScale = 4.656612875245797e-10;  // nearest double to 1/kModulus (0x3E00000000200000)
const uint32_t kZeroSeedReplacement = 1144108930u;  // 0x4431B782
const uint32_t kStateUpperBound = 2147483646u;      // 0x7FFFFFFE

}  // namespace

// Moves bits 0-14 of `seed` to bits 16-30, keeps bit 15 and adds the upper
// half at bit 0 (an addition: bits 15 and 31 both set carry into bit 16).
// A result of 0 is replaced and one above the bound is clamped, so the state
// returned is always valid.
uint32_t rt_PrepareSeed(uint32_t seed) {
  uint32_t hi = seed >> 16;
  uint32_t mid = seed & 0x8000u;
  uint32_t r = ((seed - (hi << 16) - mid) << 16) + mid + hi;
  if (r == 0u) {
    r = kZeroSeedReplacement;
  }
  if (r > kStateUpperBound) {
    r = kStateUpperBound;
  }
  return r;
}

// Schrage: 16807 x state = 16807 x lo - 2836 x hi (mod 2^31 - 1) with
// hi = state div 127773, lo = state mod 127773. Both terms stay below 2^31
// for any 32-bit state, so the signed 32-bit difference cannot overflow.
double rt_UniformDraw(uint32_t* state) {
  uint32_t hi = *state / kSchrageQuotient;
  uint32_t lo = *state % kSchrageQuotient;
  int32_t t = kMultiplier * static_cast<int32_t>(lo) - kSchrageRemainder * static_cast<int32_t>(hi);
  if (t < 0) {
    t += static_cast<int32_t>(kModulus);
  }
  *state = static_cast<uint32_t>(t);
  return static_cast<double>(*state) * kScale;
}

// Polar rejection: pairs of uniform values mapped to (-1, 1) until their sum
// of squares is at most 1.0; the first member of the accepted pair is scaled
// and returned, the second is discarded. s cannot be 0: no uniform draw is
// exactly 0.5.
double rt_GaussianDraw(uint32_t* state) {
  double x;
  double s;
  do {
    x = 2.0 * rt_UniformDraw(state) - 1.0;
    double y = 2.0 * rt_UniformDraw(state) - 1.0;
    s = x * x + y * y;
  } while (s > 1.0);
  double factor = std::sqrt((-2.0 * rt_Log(s)) / s);
  return x * factor;
}
