// Uniform and Gaussian draws over many values at once, giving the very bits
// that as many per-step draws give and leaving each state as they leave it.
//
// The uniform state after k draws is state x 16807^k mod 2^31 - 1, which
// 64-bit products compute exactly (Schrage's method in the per-step draw
// computes the same residue for every 32-bit state), so any draw of a
// stream can be reached by jumping ahead (by the powers 16807^(2^i), one
// product for each set bit of the jump). A polar attempt consumes an
// aligned pair of uniforms and its acceptance depends on that pair alone, so
// a run of attempts is generated and tested at once: the AVX2 kernel keeps
// the states of eight attempts' draws in lanes, makes their x and s in
// registers and stores only the accepted ones, moved together by a table of
// lane orders. The accepted ones, in order, are the values, and the state
// ends after the second draw of the attempt that gave the last value wanted.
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

// 16807^(2^i) mod 2^31 - 1: a jump of n draws multiplies by the powers of
// n's set bits.
struct PowerTable {
  uint64_t power[64];
  constexpr PowerTable() : power() {
    uint64_t v = kMultiplier;
    for (int i = 0; i < 64; ++i) {
      power[i] = v;
      v = v * v % kModulus;
    }
  }
};
constexpr PowerTable kPowers;

inline void scaleValues(double* v, int count, double stdDev, double mean) {
  for (int k = 0; k < count; ++k) v[k] = v[k] * stdDev + mean;
}

#if TRELVANE_AVX2_PATH
// For each mask of four accepted lanes: the 32-bit lane order that moves the
// accepted doubles to the front, their lane numbers, and how many there are.
struct CompactionTable {
  int32_t order[16][8];
  int32_t lanes[16][4];
  int count[16];
  constexpr CompactionTable() : order(), lanes(), count() {
    for (int mask = 0; mask < 16; ++mask) {
      int n = 0;
      for (int lane = 0; lane < 4; ++lane) {
        if ((mask >> lane) & 1) {
          order[mask][2 * n] = 2 * lane;
          order[mask][2 * n + 1] = 2 * lane + 1;
          lanes[mask][n] = lane;
          ++n;
        }
      }
      count[mask] = n;
    }
  }
};
alignas(32) constexpr CompactionTable kCompaction;

// Four states' uniform draws: 2^52 + state is exact for a state below 2^31,
// so subtracting 2^52 gives the state as a double, as a conversion would.
__attribute__((target("avx2"))) inline __m256d uniformsOf(__m256i state) {
  const __m256i two52Bits = _mm256_set1_epi64x(0x4330000000000000ll);
  const __m256d asDouble =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(state, two52Bits)), _mm256_set1_pd(0x1p52));
  return _mm256_mul_pd(asDouble, _mm256_set1_pd(kScale));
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

// Four attempts whose first draws' states are in `first` and second draws'
// in `second`: the accepted ones appended at xs[kept], ss[kept],
// which[kept] (numbered from `number`); returns how many.
__attribute__((target("avx2"))) inline int keepFour(__m256i first, __m256i second, double* xs,
                                                    double* ss, int* which, int number) {
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d x = _mm256_sub_pd(_mm256_mul_pd(two, uniformsOf(first)), one);
  const __m256d y = _mm256_sub_pd(_mm256_mul_pd(two, uniformsOf(second)), one);
  const __m256d s = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
  const int mask = _mm256_movemask_pd(_mm256_cmp_pd(s, one, _CMP_NGT_UQ));  // !(s > 1)
  const __m256i order =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompaction.order[mask]));
  _mm256_storeu_pd(xs, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(x), order)));
  _mm256_storeu_pd(ss, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(s), order)));
  const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompaction.lanes[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(which), _mm_add_epi32(lanes, _mm_set1_epi32(number)));
  return kCompaction.count[mask];
}
#endif

// One attempt from the states of its two draws, kept when accepted.
inline int keepOne(uint64_t first, uint64_t second, double* xs, double* ss, int* which,
                   int number) {
  const double x = 2.0 * (static_cast<double>(static_cast<uint32_t>(first)) * kScale) - 1.0;
  const double y = 2.0 * (static_cast<double>(static_cast<uint32_t>(second)) * kScale) - 1.0;
  const double s = x * x + y * y;
  *xs = x;
  *ss = s;
  *which = number;
  return !(s > 1.0);
}

}  // namespace

// ---- Kernels -------------------------------------------------------------------

// Keeps the accepted attempts without a branch on each: every attempt is
// written at the next place, which moves on only for an accepted one.
int rt_AcceptedAttemptsScalar(uint64_t s, int attempts, double* xs, double* ss, int* which,
                              int first) {
  int kept = 0;
  for (int a = 0; a < attempts; ++a) {
    const uint64_t u1 = s * kMultiplier % kModulus;
    s = u1 * kMultiplier % kModulus;
    kept += keepOne(u1, s, xs + kept, ss + kept, which + kept, first + a);
  }
  return kept;
}

void rt_FinishValuesScalar(const double* x, const double* s, const double* lnS, double* g,
                           int count) {
  for (int k = 0; k < count; ++k) g[k] = x[k] * std::sqrt((-2.0 * lnS[k]) / s[k]);
}

void rt_ScaleValuesScalar(double* v, int count, double stdDev, double mean) {
  scaleValues(v, count, stdDev, mean);
}

#if TRELVANE_AVX2_PATH
__attribute__((target("avx2"))) int rt_AcceptedAttemptsAvx2(uint64_t s, int attempts, double* xs,
                                                            double* ss, int* which, int first) {
  // Eight attempts a round, in two groups of four whose products are
  // independent, so that one's latency hides behind the other's. Lane j of
  // `firsts` holds the state of the first draw of attempt j of the group,
  // lane j of `seconds` that of its second; a round multiplies all by
  // 16807^16.
  uint64_t lane[16];
  uint64_t r = s;
  for (int j = 0; j < 16; ++j) {
    r = mulMod(r, kMultiplier);
    lane[j] = r;
  }
  __m256i firsts[2], seconds[2];
  for (int g = 0; g < 2; ++g) {
    const uint64_t* l = lane + 8 * g;
    firsts[g] = _mm256_setr_epi64x(static_cast<long long>(l[0]), static_cast<long long>(l[2]),
                                   static_cast<long long>(l[4]), static_cast<long long>(l[6]));
    seconds[g] = _mm256_setr_epi64x(static_cast<long long>(l[1]), static_cast<long long>(l[3]),
                                    static_cast<long long>(l[5]), static_cast<long long>(l[7]));
  }
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(kPowers.power[4]));
  int kept = 0;
  int a = 0;
  for (; a + 8 <= attempts; a += 8) {
    kept += keepFour(firsts[0], seconds[0], xs + kept, ss + kept, which + kept, first + a);
    kept += keepFour(firsts[1], seconds[1], xs + kept, ss + kept, which + kept, first + a + 4);
    for (int g = 0; g < 2; ++g) {
      firsts[g] = advanceStates(firsts[g], step);
      seconds[g] = advanceStates(seconds[g], step);
    }
  }
  // The last attempts, from the states the lanes hold for them.
  alignas(32) uint64_t f[8], t[8];
  for (int g = 0; g < 2; ++g) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(f + 4 * g), firsts[g]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t + 4 * g), seconds[g]);
  }
  for (int j = 0; a < attempts; ++a, ++j) {
    kept += keepOne(f[j], t[j], xs + kept, ss + kept, which + kept, first + a);
  }
  return kept;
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
  int kept = k.acceptedAttempts(state % kModulus, len, a->xs, a->ss, which, first);
  if (kept > most) kept = most;
  k.logs(a->ss, a->lnS, kept);
  k.finishValues(a->xs, a->ss, a->lnS, g, kept);
  return kept;
}

uint32_t rt_UniformJump(uint32_t state, uint64_t draws) {
  if (draws == 0) return state;
  uint64_t result = state % kModulus;
  for (int bit = 0; draws != 0; ++bit, draws >>= 1) {
    if (draws & 1u) result = mulMod(result, kPowers.power[bit]);
  }
  return static_cast<uint32_t>(result);
}

void model_DrawValues(const BlockKernels& k, AttemptScratch* a, uint32_t* state, double* g,
                      int count) {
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

void rt_GaussianBlock(uint32_t* state, double* g, int count) {
  if (count <= 0) return;
  AttemptScratch* a = model_AttemptScratchOf(0);
  if (a == nullptr && model_ReserveBlockScratch(nullptr) == 0) a = model_AttemptScratchOf(0);
  if (a == nullptr) {  // no scratch to be had: the values one by one, the same bits
    for (int i = 0; i < count; ++i) g[i] = rt_GaussianDraw(state);
    return;
  }
  model_DrawValues(model_Kernels(), a, state, g, count);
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
      have += k.acceptedAttempts(state % kModulus, len, a->xs, a->ss, a->which, 0);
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
