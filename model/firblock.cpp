// The transposed-form filter over a block of samples, giving the very bits
// that as many one-sample calls give and leaving the state they leave.
//
// With a denominator of order 0 the transposed form's output is a fixed
// chain of the inputs: z_j(n) = z_{j+1}(n - 1) + x[n] b_{j+1}, with z_M
// constant, so the state z_j just before sample n of a block is
//   ((s[k] + x[n - (k - j)] b_k) + x[n - (k - j) + 1] b_{k-1}) + ... + x[n - 1] b_{j+1}
// with k = min(j + n, M) and s the state vector at the start of the block.
// Outputs past the first M of a block need no state but s[M]; they are
// computed many at once, each in exactly that order (the tiles). The first M
// outputs and the state after the block come from the per-sample recursion
// itself (over the first and the last M inputs: after M samples no entry
// depends on the state before them but s[M]). Recursive filters
// (denominator order above 0) and short blocks run the recursion throughout.
#include "model/blocks.h"
#include "model/model.h"

#if TRELVANE_AVX2_PATH
#include <immintrin.h>
#endif

void rt_FirTileScalar(const double* x, double* y, int count, const double* b, int m, double sM) {
  double acc[kFilterTile];
  for (int t = 0; t < count; ++t) acc[t] = sM;
  for (int i = m; i >= 1; --i) {
    const double bi = b[i];
    const double* xi = x - i;
    for (int t = 0; t < count; ++t) acc[t] = acc[t] + xi[t] * bi;
  }
  for (int t = 0; t < count; ++t) y[t] = x[t] * b[0] + acc[t];
}

#if TRELVANE_AVX2_PATH
__attribute__((target("avx2"))) void rt_FirTileAvx2(const double* x, double* y, const double* b,
                                                    int m, double sM) {
  __m256d acc[kFilterTile / 4];
  for (int v = 0; v < kFilterTile / 4; ++v) acc[v] = _mm256_set1_pd(sM);
  for (int i = m; i >= 1; --i) {
    const __m256d bi = _mm256_set1_pd(b[i]);
    const double* xi = x - i;
    for (int v = 0; v < kFilterTile / 4; ++v) {
      acc[v] = _mm256_add_pd(acc[v], _mm256_mul_pd(_mm256_loadu_pd(xi + 4 * v), bi));
    }
  }
  const __m256d b0 = _mm256_set1_pd(b[0]);
  for (int v = 0; v < kFilterTile / 4; ++v) {
    _mm256_storeu_pd(y + 4 * v,
                     _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(x + 4 * v), b0), acc[v]));
  }
}
#endif

void model_FirTiles(const BlockKernels& k, const double* x, double* y, int count, const double* b,
                    int m, double sM) {
  int t = 0;
  for (; t + kFilterTile <= count; t += kFilterTile) k.firTile(x + t, y + t, b, m, sM);
  if (t < count) rt_FirTileScalar(x + t, y + t, count - t, b, m, sM);
}

// No run calls this: the chunks (steps.cpp) and the paths (paths.cpp) make
// their heads, tiles and tails themselves. It is the tested reference that
// the head by recursion, the tiles and the tail by recursion give the
// per-sample filter's outputs and states, on general orders and values.
void rt_TransposedFilterBlock(const double* input, double* output, int count, double* states,
                              const double* num, int numOrder, const double* den, int denOrder) {
  if (count <= 0) return;
  const int m = numOrder > denOrder ? numOrder : denOrder;
  if (denOrder > 0 || count <= 2 * m) {
    rt_TransposedFilter(input, output, states, m + 1, count, 1, num, numOrder, den, denOrder, 1);
    return;
  }
  // The first M outputs reach back into the state vector: the recursion
  // itself gives them, and the state after them.
  rt_TransposedFilter(input, output, states, m + 1, m, 1, num, numOrder, den, denOrder, 1);
  // The rest depend on the block's inputs and the constant s[M] alone.
  model_FirTiles(model_Kernels(), input + m, output + m, count - m, num, m, states[m]);
  // After M samples every state entry is a chain that starts at s[M], so the
  // recursion over the block's last M inputs, from any state vector ending
  // in s[M], leaves the state the whole block leaves.
  for (int k = count - m; k < count; ++k) {
    double discarded;
    rt_TransposedFilter(input + k, &discarded, states, m + 1, 1, 1, num, numOrder, den, denOrder,
                        1);
  }
}
