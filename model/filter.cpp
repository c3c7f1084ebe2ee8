// Transposed-form filter kernel and the fill helper of the
// model's initial states.
//
// `rt_TransposedFilter` runs a direct-form-II-transposed filter over a frame
// of samples on each of several channels. The caller owns every array; the
// routine allocates nothing and makes one pass. A channel's state vector z
// is used in entries 0 ... M (M = max of the orders): entries 0 ... M-1 are
// rewritten on every sample, entry M is only read, so the caller keeps it at
// 0.0. a[0] is never read and the output is never divided by it.
//
// The state update is split into three loops (both coefficient sets, the
// numerator alone, the denominator alone) so that the tap loop carries no
// test of the orders. Each z[j] depends only on z[j + 1] of the previous
// sample, read before it is rewritten, so the loops vectorise without any
// sum being reordered: every element is evaluated exactly as written.
#include "model/model.h"

#include <cstddef>
#include <cstring>

namespace {

// z[j] = (z[j + 1] + x * b[j + 1]) - y * a[j + 1] for j = first ... last - 1.
// `z` never overlaps `b` or `a` (the caller's arrays are distinct).
inline void updateBoth(double* __restrict z, const double* __restrict b, const double* __restrict a,
                       double x, double y, int first, int last) {
  for (int j = first; j < last; ++j) {
    z[j] = (z[j + 1] + x * b[j + 1]) - y * a[j + 1];
  }
}

// z[j] = z[j + 1] + x * b[j + 1] for j = first ... last - 1.
inline void updateNum(double* __restrict z, const double* __restrict b, double x, int first,
                      int last) {
  // Unrolled, the vectorised tap loop spends its time on the taps rather
  // than on the loop; every z[j] is still computed on its own, as written.
#pragma GCC unroll 4
  for (int j = first; j < last; ++j) {
    z[j] = z[j + 1] + x * b[j + 1];
  }
}

// z[j] = z[j + 1] - y * a[j + 1] for j = first ... last - 1.
inline void updateDen(double* __restrict z, const double* __restrict a, double y, int first,
                      int last) {
  for (int j = first; j < last; ++j) {
    z[j] = z[j + 1] - y * a[j + 1];
  }
}

}  // namespace

// Input and output are laid out channel by channel (`frameLength` samples
// each). Each sample's input is read before its output is written, so
// `output` may be `input`. With `sharedCoeffs` zero, sample k of every
// channel's frame uses the k-th coefficient sets.
void rt_TransposedFilter(const double* input, double* output, double* states, int stateStride,
                         int frameLength, int numChannels, const double* num, int numOrder,
                         const double* den, int denOrder, unsigned char sharedCoeffs) {
  const int bothLen = numOrder < denOrder ? numOrder : denOrder;
  const std::ptrdiff_t numStep = sharedCoeffs ? 0 : static_cast<std::ptrdiff_t>(numOrder) + 1;
  const std::ptrdiff_t denStep = sharedCoeffs ? 0 : static_cast<std::ptrdiff_t>(denOrder) + 1;
  std::ptrdiff_t io = 0;  // position in input and output
  for (int ch = 0; ch < numChannels; ++ch) {
    double* z = states + static_cast<std::ptrdiff_t>(ch) * stateStride;
    const double* b = num;
    const double* a = den;
    for (int k = 0; k < frameLength; ++k, ++io) {
      const double x = input[io];
      const double y = x * b[0] + z[0];
      output[io] = y;
      updateBoth(z, b, a, x, y, 0, bothLen);
      updateNum(z, b, x, bothLen, numOrder);
      updateDen(z, a, y, bothLen, denOrder);
      b += numStep;
      a += denStep;
    }
  }
}

void rt_FillRepeat(void* dst, const void* src, int count, int elementSize) {
  unsigned char* out = static_cast<unsigned char*>(dst);
  for (int i = 0; i < count; ++i) {
    std::memcpy(out, src, static_cast<std::size_t>(elementSize));
    out += elementSize;
  }
}
