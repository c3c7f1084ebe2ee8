// Statistics of one data part for the tree and the picture.
//
// Values of very large or very small magnitude are scaled by a power of two
// before the sums, so that neither the sum nor the squares of the deviations
// overflow (or vanish) for finite data; the scaling is exact, and values of
// ordinary magnitude are not scaled at all.
#include "zvkdump_stats.h"

#include <cfloat>
#include <cmath>
#include <cstring>

// The statistics are the same bits on every build only when each double
// operation is rounded to double at once, never held wider (x87).
static_assert(FLT_EVAL_METHOD == 0,
              "FLT_EVAL_METHOD is not 0: this target evaluates double arithmetic in wider "
              "registers (x87); on 32-bit x86 build with -msse2 -mfpmath=sse");

namespace {

// Magnitudes up to 2^400 and down to 2^-400 are summed as they are: 2^64
// squares of 2^401 still fit in a double.
const int kPlainExponent = 400;

}  // namespace

ZdStats zd_ComputeStats(const ZdFile* file, const ZdPart* part) {
  ZdStats s;
  memset(&s, 0, sizeof s);
  s.count = part->count;
  if (s.count == 0) {
    return s;
  }
  s.first = zd_PartValue(file, part, 0);
  s.last = zd_PartValue(file, part, s.count - 1);
  size_t used = 0;
  const bool wide = part->elementType == ZD_ELEM_INT64 || part->elementType == ZD_ELEM_UINT64;
  for (size_t i = 0; i < s.count; i++) {
    const double v = zd_PartValue(file, part, i);
    if (std::isnan(v)) {
      s.nanCount++;
      continue;
    }
    // 64-bit integers are compared exactly; a double may round two of them
    // to one value.
    const bool below = wide ? zd_ComparePartValues(file, part, i, s.minIndex) < 0 : v < s.min;
    const bool above = wide ? zd_ComparePartValues(file, part, i, s.maxIndex) > 0 : v > s.max;
    if (used == 0 || below) {
      s.min = v;
      s.minIndex = i;
    }
    if (used == 0 || above) {
      s.max = v;
      s.maxIndex = i;
    }
    used++;
  }
  if (used == 0) {
    s.min = s.max = s.mean = s.std = NAN;
    return s;
  }
  // The exponent of the largest magnitude, brought to 0 when it is far
  // from it.
  int exponent = 0;
  const double largest = std::fmax(std::fabs(s.min), std::fabs(s.max));
  if (std::isfinite(largest) && largest != 0.0) {
    std::frexp(largest, &exponent);
  }
  const int shift = exponent > kPlainExponent || exponent < -kPlainExponent ? -exponent : 0;
  double sum = 0.0;
  for (size_t i = 0; i < s.count; i++) {
    const double v = zd_PartValue(file, part, i);
    if (!std::isnan(v)) {
      sum += std::ldexp(v, shift);
    }
  }
  const double mean = sum / static_cast<double>(used);
  double squares = 0.0;
  for (size_t i = 0; i < s.count; i++) {
    const double v = zd_PartValue(file, part, i);
    if (!std::isnan(v)) {
      const double d = std::ldexp(v, shift) - mean;
      squares += d * d;
    }
  }
  s.mean = std::ldexp(mean, -shift);
  s.std = used > 1 ? std::ldexp(std::sqrt(squares / static_cast<double>(used - 1)), -shift) : 0.0;
  return s;
}
