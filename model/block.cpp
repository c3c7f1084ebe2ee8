// Block kernels: the random sources, the filter and the model's step, each
// over a block of samples at once, giving the very bits that as many
// per-step calls give and leaving every state as those calls leave it.
//
// Random sources. The uniform state after k draws is state x 16807^k mod
// 2^31 - 1, which 64-bit products compute exactly (Schrage's method in the
// per-step draw computes the same residue for every 32-bit state). A polar
// attempt consumes an aligned pair of uniforms and its acceptance depends
// on that pair alone, so a run of attempts is generated and tested at once;
// the accepted ones, in order, are the values, and the state ends after the
// second draw of the attempt that gave the last value wanted.
//
// Filter. With a denominator of order 0 the transposed form's output is a
// fixed chain of the inputs: z_j(n) = z_{j+1}(n - 1) + x[n] b_{j+1}, with
// z_M constant, so the state z_j just before sample n of a block is
//   ((s[k] + x[n - (k - j)] b_k) + x[n - (k - j) + 1] b_{k-1}) + ... + x[n - 1] b_{j+1}
// with k = min(j + n, M) and s the state vector at the start of the block.
// Outputs past the first M of a block need no state but s[M]; they are
// computed many at once, each in exactly that order. The first M outputs
// and the state after the block come from the per-sample recursion itself
// (over the first and the last M inputs: after M samples no entry depends
// on the state before them but s[M]). Recursive filters (denominator order
// above 0) and short blocks run the per-sample recursion throughout.
//
// Vector code. The AVX2 versions do the same IEEE operations in the same
// order per element (no fused multiply-add: the target is "avx2" alone and
// the build never contracts); they are chosen at run time when the processor
// has AVX2.
//
// Scratch. The arrays of a chunk of steps and of a run of polar attempts
// (about 200 KB) live in one block obtained before the first block of the
// run (model_ReserveBlockScratch, from model_Start and the driver), not on
// the stack: one set of chunk arrays, and one set of attempt arrays per
// part of a threaded block. Without it the kernels still give the same
// bits, a step or a value at a time.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "logging/logging.h"
#include "model/model.h"
#include "platform/platform.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define TRELVANE_AVX2_PATH 1
#else
#define TRELVANE_AVX2_PATH 0
#endif

namespace {

const uint64_t kModulus = 2147483647u;  // 2^31 - 1
const uint64_t kMultiplier = 16807u;
const double kScale = 4.656612875245797e-10;  // as in the per-step draw

// Attempts generated and tested together; a chunk's uniforms stay in L1.
const int kAttemptChunk = 512;
// Outputs of the FIR tile computed together (eight AVX2 registers).
const int kFilterTile = 32;
// Steps of the model's block computed together in local arrays.
const int kModelChunk = 4096;

// -1: not decided yet; 0: scalar; 1: AVX2. Atomic because the workers of a
// threaded block may be the first to ask; every thread decides alike.
std::atomic<int> vectorMode{-1};

bool cpuHasAvx2() {
#if TRELVANE_AVX2_PATH
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool useAvx2() {
  int mode = vectorMode.load(std::memory_order_relaxed);
  if (mode < 0) {
    mode = cpuHasAvx2() ? 1 : 0;
    vectorMode.store(mode, std::memory_order_relaxed);
  }
  return mode == 1;
}

// The logarithm the per-step Gaussian draw uses (correctly rounded, so its
// block form gives the same bits per element).
inline void logsOf(const double* s, double* lnS, int count) { rt_LogBlock(s, lnS, count); }

inline uint64_t mulMod(uint64_t a, uint64_t b) { return (a * b) % kModulus; }

// ---- Uniforms --------------------------------------------------------------

// u[i] = (s x 16807^(i+1) mod m) x scale for i < count; s < m.
void uniformsScalar(uint64_t s, double* u, int count) {
  for (int i = 0; i < count; ++i) {
    s = (s * kMultiplier) % kModulus;
    u[i] = static_cast<double>(static_cast<uint32_t>(s)) * kScale;
  }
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

__attribute__((target("avx2"))) void uniformsAvx2(uint64_t s, double* u, int count) {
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
#endif

void fillUniforms(uint64_t s, double* u, int count) {
#if TRELVANE_AVX2_PATH
  if (useAvx2()) {
    uniformsAvx2(s, u, count);
    return;
  }
#endif
  uniformsScalar(s, u, count);
}

// ---- Polar attempts and values ---------------------------------------------

// For each attempt a: x[a] = 2 u[2a] - 1, s[a] = x^2 + y^2 with y = 2 u[2a+1] - 1.
inline void polarSums(const double* u, double* x, double* s, int attempts) {
  for (int a = 0; a < attempts; ++a) {
    const double xa = 2.0 * u[2 * a] - 1.0;
    const double ya = 2.0 * u[2 * a + 1] - 1.0;
    x[a] = xa;
    s[a] = xa * xa + ya * ya;
  }
}

#if TRELVANE_AVX2_PATH
__attribute__((target("avx2"))) void polarSumsAvx2(const double* u, double* x, double* s,
                                                   int attempts) {
  polarSums(u, x, s, attempts);
}
#endif

void polarSumsScalar(const double* u, double* x, double* s, int attempts) {
  polarSums(u, x, s, attempts);
}

// The arrays of one chunk of polar attempts. The accepted attempts' copies
// lie 2 KB (modulo 4 KB) from the arrays they are copied from: a load whose
// address matches an earlier store's in its low 12 bits waits for that
// store, and copies at the same place in their pages would match for as
// long as few attempts have been rejected.
struct AttemptScratch {
  double u[2 * kAttemptChunk];
  double x[kAttemptChunk];
  double s[kAttemptChunk];
  char apart[2048];
  double xs[kAttemptChunk];  // the accepted attempts' x and s
  double ss[kAttemptChunk];
  double lnS[kAttemptChunk];
  int which[kAttemptChunk];  // the attempt of each accepted value
};

// The scratch of the block kernels: the arrays of one chunk of the model's
// steps, then the attempt arrays of `parts` parts (part 0's serve the
// calling thread). One allocation, kept for the whole process.
struct ChunkArrays {
  double pulse[kModelChunk];
  double delayed[kModelChunk];
  double filtered[kModelChunk];
  double nv1[kModelChunk + 1];
  double nv2[kModelChunk + 1];
};

struct BlockScratch {
  int parts;
  ChunkArrays* chunk;        // in the same allocation, after the record
  AttemptScratch* attempts;  // `parts` of them, after the chunk arrays
};

BlockScratch* blockScratch = nullptr;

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

// g[k] = x[k] x sqrt((-2 ln s[k]) / s[k]), the per-step draw's order.
void finishValuesScalar(const double* x, const double* s, const double* lnS, double* g, int count) {
  for (int k = 0; k < count; ++k) g[k] = x[k] * std::sqrt((-2.0 * lnS[k]) / s[k]);
}

#if TRELVANE_AVX2_PATH
__attribute__((target("avx2"))) void finishValuesAvx2(const double* x, const double* s,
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
#endif

// ---- FIR tiles ---------------------------------------------------------------

// y[n] = x[n] b0 + (((sM + x[n-M] bM) + x[n-M+1] b(M-1)) + ... + x[n-1] b1)
// for `count` outputs; x[n - M] must be readable (n from 0 here).
void firTileScalar(const double* x, double* y, int count, const double* b, int m, double sM) {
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
__attribute__((target("avx2"))) void firTileAvx2(const double* x, double* y, const double* b, int m,
                                                 double sM) {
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

#if !TRELVANE_AVX2_PATH
// Without the vector path these are never chosen (useAvx2() is false).
void polarSumsAvx2(const double* u, double* x, double* s, int attempts) {
  polarSumsScalar(u, x, s, attempts);
}
void finishValuesAvx2(const double* x, const double* s, const double* lnS, double* g, int count) {
  finishValuesScalar(x, s, lnS, g, count);
}
void firTileAvx2(const double* x, double* y, const double* b, int m, double sM) {
  firTileScalar(x, y, kFilterTile, b, m, sM);
}
#endif

}  // namespace

int model_ReserveBlockScratch(int parts) {
  if (parts < 1) parts = 1;
  if (blockScratch != nullptr && blockScratch->parts >= parts) return 0;
  // The record, then the arrays, each at an offset a multiple of 64.
  const size_t recordBytes = (sizeof(BlockScratch) + 63) / 64 * 64;
  const size_t chunkBytes = (sizeof(ChunkArrays) + 63) / 64 * 64;
  const size_t bytes =
      recordBytes + chunkBytes + static_cast<size_t>(parts) * sizeof(AttemptScratch);
  char* block = static_cast<char*>(log_Malloc(bytes));
  if (block == nullptr) return 1;  // the scratch there was stays
  BlockScratch* grown = reinterpret_cast<BlockScratch*>(block);
  grown->parts = parts;
  grown->chunk = reinterpret_cast<ChunkArrays*>(block + recordBytes);
  grown->attempts = reinterpret_cast<AttemptScratch*>(block + recordBytes + chunkBytes);
  log_Free(blockScratch);
  blockScratch = grown;
  return 0;
}

void rt_BlockUseVectorCode(int on) {
  vectorMode.store((on && cpuHasAvx2()) ? 1 : 0, std::memory_order_relaxed);
}

int rt_BlockVectorCodeActive() { return useAvx2() ? 1 : 0; }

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
  fillUniforms(*state % kModulus, u, count);
  *state = rt_UniformJump(*state, static_cast<uint64_t>(count));
}

void rt_GaussianBlock(uint32_t* state, double* g, int count) {
  if (count <= 0) return;
  if (blockScratch == nullptr) model_ReserveBlockScratch(1);
  if (blockScratch == nullptr) {  // no scratch to be had: the values one by one, the same bits
    for (int i = 0; i < count; ++i) g[i] = rt_GaussianDraw(state);
    return;
  }
  AttemptScratch& a = blockScratch->attempts[0];
  const bool avx2 = useAvx2();
  uint32_t current = *state;
  int produced = 0;
  while (produced < count) {
    const int wanted = count - produced;
    // About 1.27 attempts per value; a little more so that one chunk
    // usually suffices. Attempts past the last value wanted change nothing.
    long guess = static_cast<long>(wanted) + wanted / 2 + 4;
    const int attempts = guess < kAttemptChunk ? static_cast<int>(guess) : kAttemptChunk;
    fillUniforms(current % kModulus, a.u, 2 * attempts);
    if (avx2) {
      polarSumsAvx2(a.u, a.x, a.s, attempts);
    } else {
      polarSumsScalar(a.u, a.x, a.s, attempts);
    }
    // Keep the accepted attempts, then drop those past the number wanted:
    // the attempt of the last value wanted is the last one consumed.
    int kept = keepAccepted(a.x, a.s, attempts, a.xs, a.ss, a.which, 0);
    int used = attempts;
    if (kept >= wanted) {
      kept = wanted;
      used = a.which[wanted - 1] + 1;
    }
    logsOf(a.ss, a.lnS, kept);
    if (avx2) {
      finishValuesAvx2(a.xs, a.ss, a.lnS, g + produced, kept);
    } else {
      finishValuesScalar(a.xs, a.ss, a.lnS, g + produced, kept);
    }
    produced += kept;
    current = rt_UniformJump(current, 2u * static_cast<uint64_t>(used));
  }
  *state = current;
}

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
  const double sM = states[m];
  const bool avx2 = useAvx2();
  int n = m;
  for (; n + kFilterTile <= count; n += kFilterTile) {
    if (avx2) {
      firTileAvx2(input + n, output + n, num, m, sM);
    } else {
      firTileScalar(input + n, output + n, kFilterTile, num, m, sM);
    }
  }
  if (n < count) firTileScalar(input + n, output + n, count - n, num, m, sM);
  // After M samples every state entry is a chain that starts at s[M], so the
  // recursion over the block's last M inputs, from any state vector ending
  // in s[M], leaves the state the whole block leaves.
  for (int k = count - m; k < count; ++k) {
    double discarded;
    rt_TransposedFilter(input + k, &discarded, states, m + 1, 1, 1, num, numOrder, den, denOrder,
                        1);
  }
}

namespace {

// The largest integer c with c < bound, for every int c: a NaN bound holds
// for none (below every int), an infinite or huge one for all.
int64_t largestIntBelow(double bound) {
  if (!(bound > -2147483648.0)) return INT64_MIN;  // NaN, or no int is below it
  if (bound > 2147483647.0) return INT64_MAX;
  const double f = std::floor(bound);
  return f == bound ? static_cast<int64_t>(f) - 1 : static_cast<int64_t>(f);
}

// The counter after `steps` steps from `counter`, each step c -> c + 1 when
// c <= last, else 0 (last = largestIntBelow(period - 1)): the counter climbs
// to last + 1, drops to 0 and from there runs through 0 ... last + 1 again,
// a cycle of last + 2 counts (or stays at 0 when last is below 0).
int pulseCounterAfter(int counter, int64_t last, int64_t steps) {
  if (steps <= 0) return counter;
  // Above every int: the counter only climbs (as many steps as a block has).
  if (last >= INT32_MAX) return static_cast<int>(counter + steps);
  int64_t c = counter;
  if (c <= last) {
    const int64_t climb = last + 1 - c;  // steps to last + 1; at most 2^32
    if (steps <= climb) return static_cast<int>(c + steps);
    steps -= climb + 1;  // and one more to 0
  } else {
    steps -= 1;  // to 0
  }
  if (last < 0) return 0;  // 0 is already past last: the counter stays there
  return static_cast<int>(steps % (last + 2));
}

struct PulseTrain {
  int64_t widthBelow;  // the pulse is on while 0 <= counter <= widthBelow
  int64_t lastBelow;   // the counter climbs while counter <= lastBelow
  double amplitude;
};

// The per-step comparisons of the counter, converted exactly to double,
// with the width and with period - 1 are comparisons of integers with the
// largest integer below each bound.
PulseTrain pulseTrainOf(const ModelParams* p) {
  return {largestIntBelow(p->pulseWidth), largestIntBelow(p->pulsePeriod - 1.0), p->pulseAmplitude};
}

// n steps of the pulse train from `counter`: their pulses; returns the
// counter after them.
int pulsesFrom(const PulseTrain& train, int counter, double* pulse, int n) {
  for (int k = 0; k < n; ++k) {
    pulse[k] = (counter <= train.widthBelow && counter >= 0) ? train.amplitude : 0.0;
    counter = counter <= train.lastBelow ? counter + 1 : 0;
  }
  return counter;
}

// With the index inside the line (as after any start and any step), the
// value read at step k is the pulse of step k - L, or for the first L steps
// the line's entry (index + k) mod L, and the line ends holding the last L
// pulses; otherwise the steps are followed one by one.
bool delayLineRegular(const ModelStates* st, const ModelParams* p) {
  return p->delayLength >= 1 && p->delayLength <= 51 && st->delayIndex >= 0 &&
         st->delayIndex < p->delayLength;
}

// The values steps first ... last - 1 of a chunk read from a regular line.
void readDelayLine(const ModelStates* st, const ModelParams* p, const double* pulse,
                   double* delayed, int first, int last) {
  const int length = p->delayLength;
  const int head = last < length ? last : length;
  for (int k = first; k < head; ++k) delayed[k] = st->delayBuffer[(st->delayIndex + k) % length];
  for (int k = first > head ? first : head; k < last; ++k) delayed[k] = pulse[k - length];
}

// A regular line after n steps: each entry holds the last pulse written to it.
void advanceDelayLine(ModelStates* st, const ModelParams* p, const double* pulse, int n) {
  const int length = p->delayLength;
  const int index = st->delayIndex;
  for (int k = n > length ? n - length : 0; k < n; ++k) {
    st->delayBuffer[(index + k) % length] = pulse[k];
  }
  st->delayIndex = static_cast<int>((static_cast<long>(index) + n) % length);
}

// The pulse train and the delay line over n steps: pulse[k] and the value
// delayed[k] that step k reads, leaving the counter, the index and the line
// as the steps leave them.
void pulseAndDelay(ModelStates* st, const ModelParams* p, double* pulse, double* delayed, int n) {
  st->pulseCounter = pulsesFrom(pulseTrainOf(p), st->pulseCounter, pulse, n);
  if (delayLineRegular(st, p)) {
    readDelayLine(st, p, pulse, delayed, 0, n);
    advanceDelayLine(st, p, pulse, n);
    return;
  }
  const int length = p->delayLength;
  double* line = st->delayBuffer;
  int index = st->delayIndex;
  for (int k = 0; k < n; ++k) {
    delayed[k] = line[index];
    line[index] = pulse[k];
    index++;
    while (index >= length) index -= length;
  }
  st->delayIndex = index;
}

// The weighted sum of a chunk of steps: nv1/nv2 hold the sources' values
// for each step (k = 0 from before the chunk), the gains and biases as in
// model_Outputs, in its order.
struct ChunkWeights {
  double gain1, bias1, gain2, bias2;
};

inline void combineSteps(const ChunkWeights& c, const double* nv1, const double* nv2,
                         const double* delayed, const double* filtered, double* y, double* w,
                         int n) {
  for (int k = 0; k < n; ++k) {
    const double w1 = c.gain1 * nv1[k] + c.bias1;
    const double w2 = c.gain2 * nv2[k] + c.bias2;
    y[k] = (w1 * delayed[k]) + (filtered[k] * w2);
    w[k] = w2;
  }
}

// v[k] = g[k] x stdDev + mean, in place.
inline void scaleValues(double* v, int n, double stdDev, double mean) {
  for (int k = 0; k < n; ++k) v[k] = v[k] * stdDev + mean;
}

#if TRELVANE_AVX2_PATH
__attribute__((target("avx2"))) void combineStepsAvx2(const ChunkWeights& c, const double* nv1,
                                                      const double* nv2, const double* delayed,
                                                      const double* filtered, double* y, double* w,
                                                      int n) {
  combineSteps(c, nv1, nv2, delayed, filtered, y, w, n);
}
__attribute__((target("avx2"))) void scaleValuesAvx2(double* v, int n, double stdDev, double mean) {
  scaleValues(v, n, stdDev, mean);
}
#endif

// After a chunk of n steps: the block outputs are those of its last step, and
// the noise values drawn for the next step (index n) become the states.
void finishChunk(ModelBlockIO* o, ModelStates* st, const ModelParams* p, const double* nv1,
                 const double* nv2, const double* pulse, const double* filtered, int n) {
  const int last = n - 1;
  o->noise1 = nv1[last];
  o->weight1Raw = p->gain1 * o->noise1 + p->bias1;
  o->weight1 = o->weight1Raw;
  o->pulse = pulse[last];
  o->filtered = filtered[last];
  o->noise2 = nv2[last];
  o->weight2Raw = p->gain2 * o->noise2 + p->bias2;
  o->weight2 = o->weight2Raw;
  st->noiseValue1 = nv1[n];
  st->noiseValue2 = nv2[n];
}

}  // namespace

// Steps of the model in chunks: the pulse train and the delay line (a cheap
// sequential pass), the filter over the chunk's pulses, the two sources'
// values, then the weighted sum of every step.
void model_StepBlock(int count, double* outputs, double* noise) {
  ModelStates* st = &modelStates;
  ModelBlockIO* o = &modelBlockIO;
  const ModelParams* p = &modelParams;
  const ChunkWeights weights = {p->gain1, p->bias1, p->gain2, p->bias2};
  const bool avx2 = useAvx2();
  if (blockScratch == nullptr) model_ReserveBlockScratch(1);
  // Without scratch, chunks of one step in arrays of the frame's own.
  double onePulse[1], oneDelayed[1], oneFiltered[1], oneNv1[2], oneNv2[2];
  ChunkArrays* arrays = blockScratch != nullptr ? blockScratch->chunk : nullptr;
  double* pulse = arrays != nullptr ? arrays->pulse : onePulse;
  double* delayed = arrays != nullptr ? arrays->delayed : oneDelayed;
  double* filtered = arrays != nullptr ? arrays->filtered : oneFiltered;
  double* nv1 = arrays != nullptr ? arrays->nv1 : oneNv1;
  double* nv2 = arrays != nullptr ? arrays->nv2 : oneNv2;
  const int chunk = arrays != nullptr ? kModelChunk : 1;
  int done = 0;
  while (done < count) {
    const int n = count - done < chunk ? count - done : chunk;
    pulseAndDelay(st, p, pulse, delayed, n);
    rt_TransposedFilterBlock(pulse, filtered, n, st->filterStates, p->filterNum, 100, p->filterDen,
                             0);
    // Step k uses the value drawn by step k - 1 (or before the block).
    nv1[0] = st->noiseValue1;
    nv2[0] = st->noiseValue2;
    rt_GaussianBlock(&st->seed1, nv1 + 1, n);
    rt_GaussianBlock(&st->seed2, nv2 + 1, n);
    if (avx2) {
#if TRELVANE_AVX2_PATH
      scaleValuesAvx2(nv1 + 1, n, p->noise1StdDev, p->noise1Mean);
      scaleValuesAvx2(nv2 + 1, n, p->noise2StdDev, p->noise2Mean);
      combineStepsAvx2(weights, nv1, nv2, delayed, filtered, outputs + done, noise + done, n);
#endif
    } else {
      scaleValues(nv1 + 1, n, p->noise1StdDev, p->noise1Mean);
      scaleValues(nv2 + 1, n, p->noise2StdDev, p->noise2Mean);
      combineSteps(weights, nv1, nv2, delayed, filtered, outputs + done, noise + done, n);
    }
    finishChunk(o, st, p, nv1, nv2, pulse, filtered, n);
    done += n;
  }
}

// ---- Blocks on several threads ---------------------------------------------
//
// The steps of a chunk are computed in three rounds on every part of the
// pool at once. Round zero: each part makes the pulses of a share of the
// steps, from the counter found by jumping ahead to the share's first step
// (on an irregular delay line the calling thread makes them, with the
// delayed values, in one sequential pass). Round one: each part computes the
// filter's outputs over a share of the chunk and, for each source, the
// values of the accepted attempts in a share of the attempt stream, each
// share starting at its exact jump-ahead state, into a buffer of its own.
// The calling thread then adds up the shares' counts (a prefix sum gives
// every value's index), draws any values the shares fell short of from the
// state after them, and finishes the filter's final state. Round two: each
// part reads (on a regular line) its share of the steps' delayed values
// (from the line for the first steps, else the pulses of as many steps
// before), gathers their values from the shares' buffers and computes their
// weighted sums into the rows the logging handed out; the line then takes
// the chunk's last pulses. Every value is computed by the same operations as
// on one thread, so every pool size gives the same bits.

namespace {

const int kThreadChunk = 32768;  // steps of one threaded chunk
const int kMaxParts = 256;       // parts of a job at most (the thread bound)
// Attempts of all shares of one source: 1.27 per value, one more per part.
const int kShareCapacity = kThreadChunk * 127 / 100 + kMaxParts + 1;

// The attempts of one share, generated and tested piece by piece.
template <typename Visit>
void visitAttempts(AttemptScratch& a, uint32_t start, long firstAttempt, long attempts,
                   Visit visit) {
  const bool avx2 = useAvx2();
  uint32_t state = rt_UniformJump(start, 2u * static_cast<uint64_t>(firstAttempt));
  long done = 0;
  while (done < attempts) {
    const int len =
        attempts - done < kAttemptChunk ? static_cast<int>(attempts - done) : kAttemptChunk;
    fillUniforms(state % kModulus, a.u, 2 * len);
    if (avx2) {
      polarSumsAvx2(a.u, a.x, a.s, len);
    } else {
      polarSumsScalar(a.u, a.x, a.s, len);
    }
    visit(firstAttempt + done, &a, len);
    state = rt_UniformJump(state, 2u * static_cast<uint64_t>(len));
    done += len;
  }
}

struct SourceShare {
  uint32_t start;  // the source's state before the chunk
  double stdDev;
  double mean;
  int wanted;                // values of the chunk
  long attemptsPerPart;      // attempts of each share
  double* partValues;        // share q's values from partValues[q * attemptsPerPart], scaled
  int* partAttempts;         // the attempt (in the chunk's stream) of each of them
  double* extra;             // values past the shares, scaled
  int counts[kMaxParts];     // values of each share
  int bases[kMaxParts + 1];  // values before each share; bases[parts] = all of them
  int parts;
};

// Round one for a source: the values of share `part`, in order.
void valuesOfShare(SourceShare* src, int part) {
  const bool avx2 = useAvx2();
  const long first = part * src->attemptsPerPart;
  double* values = src->partValues + first;
  int* attempt = src->partAttempts + first;
  int have = 0;
  visitAttempts(blockScratch->attempts[part], src->start, first, src->attemptsPerPart,
                [&](long firstOfPiece, AttemptScratch* a, int len) {
                  const int kept = keepAccepted(a->x, a->s, len, a->xs, a->ss, attempt + have,
                                                static_cast<int>(firstOfPiece));
                  logsOf(a->ss, a->lnS, kept);
                  if (avx2) {
                    finishValuesAvx2(a->xs, a->ss, a->lnS, values + have, kept);
                  } else {
                    finishValuesScalar(a->xs, a->ss, a->lnS, values + have, kept);
                  }
                  for (int k = 0; k < kept; ++k) {
                    values[have + k] = values[have + k] * src->stdDev + src->mean;
                  }
                  have += kept;
                });
  src->counts[part] = have;
}

// Between the rounds: the prefix sums, the values the shares fell short of,
// and the source's state after the chunk's last value.
void finishSource(SourceShare* src, uint32_t* state) {
  int base = 0;
  for (int q = 0; q < src->parts; ++q) {
    src->bases[q] = base;
    base += src->counts[q];
  }
  src->bases[src->parts] = base;
  if (base >= src->wanted) {
    int q = src->parts - 1;
    while (src->bases[q] > src->wanted - 1) --q;
    const int lastAttempt =
        src->partAttempts[q * src->attemptsPerPart + (src->wanted - 1 - src->bases[q])];
    *state = rt_UniformJump(src->start, 2u * static_cast<uint64_t>(lastAttempt + 1));
    return;
  }
  uint32_t rest =
      rt_UniformJump(src->start, 2u * static_cast<uint64_t>(src->parts * src->attemptsPerPart));
  const int missing = src->wanted - base;
  rt_GaussianBlock(&rest, src->extra, missing);
  for (int i = 0; i < missing; ++i) src->extra[i] = src->extra[i] * src->stdDev + src->mean;
  *state = rest;
}

// Round two: values `first` ... `last` - 1 of a source into out[], from
// the shares' buffers (and the values past them).
void gatherValues(const SourceShare* src, int first, int last, double* out) {
  int q = 0;
  while (q < src->parts && src->bases[q + 1] <= first) ++q;
  int i = first;
  while (i < last) {
    if (q >= src->parts) {  // past every share
      std::memcpy(out, src->extra + (i - src->bases[src->parts]),
                  static_cast<size_t>(last - i) * sizeof(double));
      return;
    }
    const int end = src->bases[q + 1] < last ? src->bases[q + 1] : last;
    std::memcpy(out, src->partValues + q * src->attemptsPerPart + (i - src->bases[q]),
                static_cast<size_t>(end - i) * sizeof(double));
    out += end - i;
    i = end;
    ++q;
  }
}

void prepareSource(SourceShare* src, uint32_t start, double stdDev, double mean, int wanted,
                   int parts, double* partValues, int* partAttempts, double* extra) {
  src->start = start;
  src->stdDev = stdDev;
  src->mean = mean;
  src->wanted = wanted;
  src->parts = parts;
  // The expected 4/pi (1.27) attempts per value: in most chunks the shares
  // fall a few values short, and the calling thread draws those.
  src->attemptsPerPart = static_cast<long>(wanted) * 127 / 100 / parts + 1;
  src->partValues = partValues;
  src->partAttempts = partAttempts;
  src->extra = extra;
}

struct ThreadedChunk {
  // On a regular delay line: round zero's pulse train from its counter, and
  // the line that round two reads its first steps' delayed values from.
  PulseTrain train;
  int counter;
  bool parallelPulse;
  const ModelStates* states0;
  const ModelParams* params;
  double* pulse;
  double* filtered;
  const double* num;
  const double* den;
  int order;
  double sM;
  int filterFrom;  // first output of the tiles
  int filterTo;    // end of the tiles (a whole number of tiles from filterFrom)
  double* states;  // the filter's state vector, advanced by part 0's head
  int headLength;  // outputs from the recursion at the start, by part 0
  SourceShare sources[2];
  // Round two.
  ChunkWeights weights;
  double* nv1;  // nv[0]: the value before the chunk; nv[k]: value k - 1
  double* nv2;
  double* delayed;
  double* y;
  double* w;
  int n;
};

// Round zero: the pulses of a share of the chunk's steps, the share's
// counter found by jumping ahead.
void roundZero(void* context, int part, int parts) {
  ThreadedChunk* c = static_cast<ThreadedChunk*>(context);
  const int first = static_cast<int>(static_cast<long>(c->n) * part / parts);
  const int last = static_cast<int>(static_cast<long>(c->n) * (part + 1) / parts);
  pulsesFrom(c->train, pulseCounterAfter(c->counter, c->train.lastBelow, first), c->pulse + first,
             last - first);
}

void roundOne(void* context, int part, int parts) {
  ThreadedChunk* c = static_cast<ThreadedChunk*>(context);
  if (part == 0 && c->headLength > 0) {
    rt_TransposedFilter(c->pulse, c->filtered, c->states, c->order + 1, c->headLength, 1, c->num,
                        c->order, c->den, 0, 1);
  }
  const int tiles = (c->filterTo - c->filterFrom) / kFilterTile;
  const int first = c->filterFrom + kFilterTile * (tiles * part / parts);
  const int last = c->filterFrom + kFilterTile * (tiles * (part + 1) / parts);
  const bool avx2 = useAvx2();
  for (int n = first; n < last; n += kFilterTile) {
    if (avx2) {
      firTileAvx2(c->pulse + n, c->filtered + n, c->num, c->order, c->sM);
    } else {
      firTileScalar(c->pulse + n, c->filtered + n, kFilterTile, c->num, c->order, c->sM);
    }
  }
  valuesOfShare(&c->sources[0], part);
  valuesOfShare(&c->sources[1], part);
}

// Steps first ... last - 1: their values, then their weighted sums into the
// output arrays (the rows the logging handed out for the block).
void roundTwo(void* context, int part, int parts) {
  const ThreadedChunk* c = static_cast<const ThreadedChunk*>(context);
  const int first = static_cast<int>(static_cast<long>(c->n) * part / parts);
  const int last = static_cast<int>(static_cast<long>(c->n) * (part + 1) / parts);
  // Step k reads nv[k] = value k - 1; the last part also fetches value n - 1,
  // the one left for the step after the chunk.
  if (c->parallelPulse) readDelayLine(c->states0, c->params, c->pulse, c->delayed, first, last);
  const int from = first > 0 ? first : 1;
  const int to = part == parts - 1 ? last + 1 : last;
  if (from < to) {
    gatherValues(&c->sources[0], from - 1, to - 1, c->nv1 + from);
    gatherValues(&c->sources[1], from - 1, to - 1, c->nv2 + from);
  }
  if (useAvx2()) {
#if TRELVANE_AVX2_PATH
    combineStepsAvx2(c->weights, c->nv1 + first, c->nv2 + first, c->delayed + first,
                     c->filtered + first, c->y + first, c->w + first, last - first);
#endif
  } else {
    combineSteps(c->weights, c->nv1 + first, c->nv2 + first, c->delayed + first,
                 c->filtered + first, c->y + first, c->w + first, last - first);
  }
}

double threadPulse[kThreadChunk];
double threadDelayed[kThreadChunk];
double threadFiltered[kThreadChunk];
double threadNoise1[kThreadChunk + 1];
double threadNoise2[kThreadChunk + 1];
double shareValues[2][kShareCapacity];
int shareAttempts[2][kShareCapacity];
double extraValues[2][kThreadChunk];
ThreadedChunk threadChunk;

}  // namespace

void model_StepBlockThreaded(int count, double* outputs, double* noise, RtThreadPool* pool) {
  int parts = rt_ThreadPoolSize(pool);
  if (parts > kMaxParts) parts = kMaxParts;
  // Each part needs attempt arrays of its own; without them, one part.
  if (parts > 1 && (blockScratch == nullptr || blockScratch->parts < parts)) {
    model_ReserveBlockScratch(parts);
  }
  if (parts <= 1 || pool == nullptr || blockScratch == nullptr || blockScratch->parts < parts) {
    model_StepBlock(count, outputs, noise);
    return;
  }
  ModelStates* st = &modelStates;
  ModelBlockIO* o = &modelBlockIO;
  const ModelParams* p = &modelParams;
  const int m = 100;
  int done = 0;
  while (done < count) {
    const int n = count - done < kThreadChunk ? count - done : kThreadChunk;
    ThreadedChunk* c = &threadChunk;
    // On a regular delay line the pulses are made by the parts, and each
    // part reads its steps' delayed values in round two; the line advances
    // after it. Otherwise both are one sequential pass here.
    c->parallelPulse = delayLineRegular(st, p);
    c->n = n;
    c->pulse = threadPulse;
    c->delayed = threadDelayed;
    if (c->parallelPulse) {
      c->train = pulseTrainOf(p);
      c->counter = st->pulseCounter;
      c->states0 = st;
      c->params = p;
      rt_ThreadPoolRun(pool, roundZero, c);
      st->pulseCounter = pulseCounterAfter(c->counter, c->train.lastBelow, n);
    } else {
      pulseAndDelay(st, p, threadPulse, threadDelayed, n);
    }

    c->filtered = threadFiltered;
    c->num = p->filterNum;
    c->den = p->filterDen;
    c->order = m;
    c->states = st->filterStates;
    c->sM = st->filterStates[m];
    const bool tiled = n > 2 * m;
    if (tiled) {
      c->headLength = m;
      c->filterFrom = m;
      c->filterTo = m + (n - m) / kFilterTile * kFilterTile;
    } else {
      rt_TransposedFilterBlock(threadPulse, threadFiltered, n, st->filterStates, p->filterNum, m,
                               p->filterDen, 0);
      c->headLength = 0;
      c->filterFrom = c->filterTo = 0;
    }
    prepareSource(&c->sources[0], st->seed1, p->noise1StdDev, p->noise1Mean, n, parts,
                  shareValues[0], shareAttempts[0], extraValues[0]);
    prepareSource(&c->sources[1], st->seed2, p->noise2StdDev, p->noise2Mean, n, parts,
                  shareValues[1], shareAttempts[1], extraValues[1]);

    rt_ThreadPoolRun(pool, roundOne, c);

    if (tiled) {
      if (c->filterTo < n) {
        firTileScalar(threadPulse + c->filterTo, threadFiltered + c->filterTo, n - c->filterTo,
                      p->filterNum, m, c->sM);
      }
      for (int k = n - m; k < n; ++k) {
        double discarded;
        rt_TransposedFilter(threadPulse + k, &discarded, st->filterStates, m + 1, 1, 1,
                            p->filterNum, m, p->filterDen, 0, 1);
      }
    }
    finishSource(&c->sources[0], &st->seed1);
    finishSource(&c->sources[1], &st->seed2);

    c->weights = {p->gain1, p->bias1, p->gain2, p->bias2};
    threadNoise1[0] = st->noiseValue1;
    threadNoise2[0] = st->noiseValue2;
    c->nv1 = threadNoise1;
    c->nv2 = threadNoise2;
    c->y = outputs + done;
    c->w = noise + done;
    rt_ThreadPoolRun(pool, roundTwo, c);
    if (c->parallelPulse) advanceDelayLine(st, p, threadPulse, n);

    finishChunk(o, st, p, threadNoise1, threadNoise2, threadPulse, threadFiltered, n);
    done += n;
  }
}
