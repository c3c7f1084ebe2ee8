// Uniform and Gaussian draws over many values at once, giving the very bits
// that as many per-step draws give and leaving each state as they leave it.
//
// The uniform state after k draws is state x 16807^k mod 2^31 - 1, which
// 64-bit products compute exactly (Schrage's method in the per-step draw
// computes the same residue for every 32-bit state), so any draw of a
// stream can be reached by jumping ahead. A polar attempt consumes an
// aligned pair of uniforms and its acceptance depends on that pair alone, so
// a run of attempts is generated and tested at once; the accepted ones, in
// order, are the values, and the state ends after the second draw of the
// attempt that gave the last value wanted.
//
// A chunk's values for a source are drawn in pieces of attempts, each piece
// from its own state found by jumping ahead (SourceDraws): the pieces can be
// drawn in any order on any thread, and only the prefix sums of their
// counts, taken afterwards, say which value each accepted attempt is.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/blocks.h"
#include "model/model.h"

#if TRELVANE_AVX2_PATH
#include <immintrin.h>
#endif

namespace {

const uint64_t kModulus = 2147483647u;  // 2^31 - 1
const uint64_t kMultiplier = 16807u;
const double kScale = 4.656612875245797e-10;  // as in the per-step draw
// The expected attempts per value, 4 / pi, a little above it.
const double kAttemptsPerValue = 1.2732395447351628;

inline uint64_t mulMod(uint64_t a, uint64_t b) { return (a * b) % kModulus; }

// Keeps the accepted attempts (s <= 1) in order, without a branch on each:
// their x and s go to xs[] and ss[], and index[k] is `first` plus the
// kept attempt's place. Each attempt is read once and kept in arrays of
// their own: stores into the arrays being read would make every later
// read wait for them. Returns how many were kept.
inline int keepAccepted(const double* x, const double* s, int attempts, double* xs, double* ss,
                        int* index, int first) {
  int kept = 0;
  for (int a = 0; a < attempts; ++a) {
    const double xa = x[a];
    const double sa = s[a];
    xs[kept] = xa;
    ss[kept] = sa;
    index[kept] = first + a;
    kept += !(sa > 1.0);
  }
  return kept;
}

inline int countAccepted(const double* s, int attempts) {
  int kept = 0;
  for (int a = 0; a < attempts; ++a) kept += !(s[a] > 1.0);
  return kept;
}

inline void polarSums(const double* u, double* x, double* s, int attempts) {
  for (int a = 0; a < attempts; ++a) {
    const double xa = 2.0 * u[2 * a] - 1.0;
    const double ya = 2.0 * u[2 * a + 1] - 1.0;
    x[a] = xa;
    s[a] = xa * xa + ya * ya;
  }
}

inline void scaleValues(double* v, int count, double stdDev, double mean) {
  for (int k = 0; k < count; ++k) v[k] = v[k] * stdDev + mean;
}

#if TRELVANE_AVX2_PATH
// Four states' uniform draws into out[0..3]. States lie below 2^31, so the
// low 32 bits are the whole state.
__attribute__((target("avx2"))) inline void emitUniforms(__m256i state, double* out) {
  const __m256i pack = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m128i low = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(state, pack));
  _mm256_storeu_pd(out, _mm256_mul_pd(_mm256_cvtepi32_pd(low), _mm256_set1_pd(kScale)));
}

// Four states times `step` (each below 2^31) mod m.
__attribute__((target("avx2"))) inline __m256i advanceStates(__m256i state, __m256i step) {
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kModulus));
  const __m256i modulusMinusOne = _mm256_set1_epi64x(static_cast<long long>(kModulus - 1));
  __m256i x = _mm256_mul_epu32(state, step);  // < 2^62
  x = _mm256_add_epi64(_mm256_and_si256(x, mask), _mm256_srli_epi64(x, 31));
  x = _mm256_add_epi64(_mm256_and_si256(x, mask), _mm256_srli_epi64(x, 31));
  // x <= m + 1 now; subtract m where x > m - 1.
  const __m256i over = _mm256_cmpgt_epi64(x, modulusMinusOne);
  return _mm256_sub_epi64(x, _mm256_and_si256(over, mask));
}
#endif

}  // namespace

// ---- Kernels -------------------------------------------------------------------

void rt_UniformsScalar(uint64_t s, double* u, int count) {
  for (int i = 0; i < count; ++i) {
    s = (s * kMultiplier) % kModulus;
    u[i] = static_cast<double>(static_cast<uint32_t>(s)) * kScale;
  }
}

void rt_PolarSumsScalar(const double* u, double* x, double* s, int attempts) {
  polarSums(u, x, s, attempts);
}

void rt_FinishValuesScalar(const double* x, const double* s, const double* lnS, double* g,
                           int count) {
  for (int k = 0; k < count; ++k) g[k] = x[k] * std::sqrt((-2.0 * lnS[k]) / s[k]);
}

void rt_ScaleValuesScalar(double* v, int count, double stdDev, double mean) {
  scaleValues(v, count, stdDev, mean);
}

#if TRELVANE_AVX2_PATH
__attribute__((target("avx2"))) void rt_UniformsAvx2(uint64_t s, double* u, int count) {
  // Two groups of four lanes: lane j of the first holds s x 16807^(j+1), of
  // the second s x 16807^(j+5); each round multiplies all eight by
  // 16807^8. The two groups' products are independent, so one's latency
  // hides behind the other's.
  uint64_t lane[8];
  uint64_t r = s;
  for (int j = 0; j < 8; ++j) {
    r = mulMod(r, kMultiplier);
    lane[j] = r;
  }
  uint64_t a8 = kMultiplier;
  for (int k = 0; k < 3; ++k) a8 = mulMod(a8, a8);
  __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane));
  __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane + 4));
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(a8));
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    emitUniforms(first, u + i);
    emitUniforms(second, u + i + 4);
    first = advanceStates(first, step);
    second = advanceStates(second, step);
  }
  // The next draws are the first group's, then the second's.
  __m256i rest = first;
  if (i + 4 <= count) {
    emitUniforms(first, u + i);
    i += 4;
    rest = second;
  }
  if (i < count) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane), rest);
    for (int j = 0; i < count; ++i, ++j) {
      u[i] = static_cast<double>(static_cast<uint32_t>(lane[j])) * kScale;
    }
  }
}

__attribute__((target("avx2"))) void rt_PolarSumsAvx2(const double* u, double* x, double* s,
                                                      int attempts) {
  polarSums(u, x, s, attempts);
}

__attribute__((target("avx2"))) void rt_FinishValuesAvx2(const double* x, const double* s,
                                                         const double* lnS, double* g, int count) {
  const __m256d minusTwo = _mm256_set1_pd(-2.0);
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d num = _mm256_mul_pd(minusTwo, _mm256_loadu_pd(lnS + k));
    const __m256d root = _mm256_sqrt_pd(_mm256_div_pd(num, _mm256_loadu_pd(s + k)));
    _mm256_storeu_pd(g + k, _mm256_mul_pd(_mm256_loadu_pd(x + k), root));
  }
  for (; k < count; ++k) g[k] = x[k] * std::sqrt((-2.0 * lnS[k]) / s[k]);
}

__attribute__((target("avx2"))) void rt_ScaleValuesAvx2(double* v, int count, double stdDev,
                                                        double mean) {
  scaleValues(v, count, stdDev, mean);
}
#endif

// ---- Runs of attempts ------------------------------------------------------------

int model_AttemptRun(const BlockKernels& k, AttemptScratch* a, uint32_t state, int len, int most,
                     double* g, int* which, int first) {
  k.uniforms(state % kModulus, a->u, 2 * len);
  k.polarSums(a->u, a->x, a->s, len);
  int kept = keepAccepted(a->x, a->s, len, a->xs, a->ss, which, first);
  if (kept > most) kept = most;
  k.logs(a->ss, a->lnS, kept);
  k.finishValues(a->xs, a->ss, a->lnS, g, kept);
  return kept;
}

uint32_t rt_UniformJump(uint32_t state, uint64_t draws) {
  if (draws == 0) return state;
  uint64_t result = state % kModulus;
  uint64_t power = kMultiplier;
  while (draws != 0) {
    if (draws & 1u) result = mulMod(result, power);
    power = mulMod(power, power);
    draws >>= 1;
  }
  return static_cast<uint32_t>(result);
}

void rt_UniformBlock(uint32_t* state, double* u, int count) {
  if (count <= 0) return;
  model_Kernels().uniforms(*state % kModulus, u, count);
  *state = rt_UniformJump(*state, static_cast<uint64_t>(count));
}

void rt_GaussianBlock(uint32_t* state, double* g, int count) {
  if (count <= 0) return;
  AttemptScratch* a = model_AttemptScratchOf(0);
  if (a == nullptr && model_ReserveBlockScratch(nullptr) == 0) a = model_AttemptScratchOf(0);
  if (a == nullptr) {  // no scratch to be had: the values one by one, the same bits
    for (int i = 0; i < count; ++i) g[i] = rt_GaussianDraw(state);
    return;
  }
  const BlockKernels& k = model_Kernels();
  uint32_t current = *state;
  int produced = 0;
  while (produced < count) {
    const int wanted = count - produced;
    // About 1.27 attempts per value; a little more so that one run usually
    // suffices. Attempts past the last value wanted change nothing.
    const long guess = static_cast<long>(wanted) + wanted / 2 + 4;
    const int len = guess < kAttemptRun ? static_cast<int>(guess) : kAttemptRun;
    const int kept = model_AttemptRun(k, a, current, len, wanted, g + produced, a->which, 0);
    // The attempt of the last value wanted is the last one consumed.
    const int used = kept == wanted ? a->which[kept - 1] + 1 : len;
    produced += kept;
    current = rt_UniformJump(current, 2u * static_cast<uint64_t>(used));
  }
  *state = current;
}

// ---- A chunk's draws in pieces ---------------------------------------------------

void model_PlanSource(SourceDraws* src, uint32_t start, double stdDev, double mean, int wanted,
                      int pieceAttempts, long margin) {
  src->start = start;
  src->stdDev = stdDev;
  src->mean = mean;
  src->wanted = wanted;
  src->pieceAttempts = pieceAttempts;
  src->attempts = static_cast<long>(static_cast<double>(wanted) * kAttemptsPerValue) + margin;
  src->pieces = static_cast<int>((src->attempts + pieceAttempts - 1) / pieceAttempts);
  src->firstNeeded = 0;
}

void model_DrawPiece(SourceDraws* src, int piece, AttemptScratch* a) {
  const BlockKernels& k = model_Kernels();
  const long first = static_cast<long>(piece) * src->pieceAttempts;
  const long end =
      first + src->pieceAttempts < src->attempts ? first + src->pieceAttempts : src->attempts;
  double* values = src->values + first;
  int* which = src->which + first;
  uint32_t state = rt_UniformJump(src->start, 2u * static_cast<uint64_t>(first));
  int have = 0;
  if (end <= src->firstNeeded) {  // values no step needs: counted only
    for (long done = first; done < end;) {
      const int len = end - done < kAttemptRun ? static_cast<int>(end - done) : kAttemptRun;
      k.uniforms(state % kModulus, a->u, 2 * len);
      k.polarSums(a->u, a->x, a->s, len);
      have += countAccepted(a->s, len);
      state = rt_UniformJump(state, 2u * static_cast<uint64_t>(len));
      done += len;
    }
    src->counts[piece] = have;
    return;
  }
  for (long done = first; done < end;) {
    const int len = end - done < kAttemptRun ? static_cast<int>(end - done) : kAttemptRun;
    have += model_AttemptRun(k, a, state, len, len, values + have, which + have,
                             static_cast<int>(done));
    state = rt_UniformJump(state, 2u * static_cast<uint64_t>(len));
    done += len;
  }
  k.scaleValues(values, have, src->stdDev, src->mean);
  src->counts[piece] = have;
}

void model_FinishSource(SourceDraws* src, uint32_t* state) {
  if (src->wanted <= 0) {
    *state = src->start;
    return;
  }
  int base = 0;
  for (int q = 0; q < src->pieces; ++q) {
    src->bases[q] = base;
    base += src->counts[q];
  }
  src->bases[src->pieces] = base;
  if (base >= src->wanted) {
    int q = src->pieces - 1;
    while (src->bases[q] > src->wanted - 1) --q;
    const int lastAttempt =
        src->which[static_cast<long>(q) * src->pieceAttempts + (src->wanted - 1 - src->bases[q])];
    *state = rt_UniformJump(src->start, 2u * static_cast<uint64_t>(lastAttempt + 1));
    return;
  }
  // The pieces fell short: the rest from the state after them.
  uint32_t rest = rt_UniformJump(src->start, 2u * static_cast<uint64_t>(src->attempts));
  const int missing = src->wanted - base;
  rt_GaussianBlock(&rest, src->extra, missing);
  model_Kernels().scaleValues(src->extra, missing, src->stdDev, src->mean);
  *state = rest;
}

const double* model_SourceValues(const SourceDraws* src, int v, int* run) {
  const int all = src->bases[src->pieces];
  if (v >= all) {
    *run = src->wanted - v;
    return src->extra + (v - all);
  }
  // The piece that holds value v: the last whose base is at most v.
  int low = 0, high = src->pieces - 1;
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (src->bases[middle] <= v) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  *run = src->bases[low + 1] - v;
  return src->values + static_cast<long>(low) * src->pieceAttempts + (v - src->bases[low]);
}
