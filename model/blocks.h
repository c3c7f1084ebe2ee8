// The model's block kernels: what model/'s block files share with one
// another (model/model.h has the entry points the rest of the program uses).
//
//   kernels.cpp  the one table of kernels, vector or scalar, chosen once
//   draws.cpp    uniform and Gaussian draws over runs of polar attempts
//   firblock.cpp the filter over blocks of samples, in tiles
//   steps.cpp    the model's steps in chunks: the pulse train, the delay
//                line, and the two rounds of pieces a chunk is cut into
//
// Every kernel gives, element by element, the bits of the per-step code it
// stands for: the same IEEE operations in the same order (no fused
// multiply-add; the AVX2 forms are compiled for "avx2" alone and the build
// never contracts).
#ifndef TRELVANE_MODEL_BLOCKS_H
#define TRELVANE_MODEL_BLOCKS_H

#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TRELVANE_AVX2_PATH 1
#else
#define TRELVANE_AVX2_PATH 0
#endif
// The logarithm's AVX2 form works on 64-bit lanes of table rows: x86-64 only.
#if TRELVANE_AVX2_PATH && defined(__x86_64__)
#define TRELVANE_LOG_AVX2_PATH 1
#else
#define TRELVANE_LOG_AVX2_PATH 0
#endif

// ---- The kernel table --------------------------------------------------------

// Outputs of the filter's tile kernel (eight AVX2 registers of four).
const int kFilterTile = 32;

// The gains and biases of the weighted sum, as model_Outputs applies them.
struct ChunkWeights {
  double gain1, bias1, gain2, bias2;
};

// Every block computation that has a vector form. One table is in use for
// the whole process (model_Kernels); every thread reads the same one.
struct BlockKernels {
  int vector;  // 1: the AVX2 forms
  // u[i] = (s x 16807^(i+1) mod 2^31 - 1) x scale for i < count; s below the modulus.
  void (*uniforms)(uint64_t s, double* u, int count);
  // x[a] = 2 u[2a] - 1 and s[a] = x^2 + y^2 with y = 2 u[2a+1] - 1.
  void (*polarSums)(const double* u, double* x, double* s, int attempts);
  // lnS[k] = rt_Log(s[k]).
  void (*logs)(const double* s, double* lnS, int count);
  // g[k] = x[k] x sqrt((-2 lnS[k]) / s[k]), the per-step draw's order.
  void (*finishValues)(const double* x, const double* s, const double* lnS, double* g, int count);
  // v[k] = v[k] x stdDev + mean, in place.
  void (*scaleValues)(double* v, int count, double stdDev, double mean);
  // kFilterTile outputs of the FIR chain, y[t] = x[t] b0 + (((sM + x[t-m] bm)
  // + x[t-m+1] b(m-1)) + ... + x[t-1] b1); x[-m] must be readable.
  void (*firTile)(const double* x, double* y, const double* b, int m, double sM);
  // y[k] = (w1 x delayed[k]) + (filtered[k] x w2) and w[k] = w2, with
  // w1 = gain1 x nv1[k] + bias1 and w2 = gain2 x nv2[k] + bias2.
  void (*weightedSums)(const ChunkWeights& c, const double* nv1, const double* nv2,
                       const double* delayed, const double* filtered, double* y, double* w,
                       int count);
};

// The table in use: the AVX2 kernels when the processor has AVX2, else the
// scalar ones, decided once (rt_BlockUseVectorCode overrides it).
const BlockKernels& model_Kernels();

// The kernels, each defined with its subject: scalar forms, and AVX2 forms
// where TRELVANE_AVX2_PATH is set.
void rt_UniformsScalar(uint64_t s, double* u, int count);
void rt_PolarSumsScalar(const double* u, double* x, double* s, int attempts);
void rt_LogBlockScalar(const double* x, double* y, int count);
void rt_FinishValuesScalar(const double* x, const double* s, const double* lnS, double* g,
                           int count);
void rt_ScaleValuesScalar(double* v, int count, double stdDev, double mean);
// The scalar tile of `count` (at most kFilterTile) outputs.
void rt_FirTileScalar(const double* x, double* y, int count, const double* b, int m, double sM);
void rt_WeightedSumsScalar(const ChunkWeights& c, const double* nv1, const double* nv2,
                           const double* delayed, const double* filtered, double* y, double* w,
                           int count);
#if TRELVANE_AVX2_PATH
void rt_UniformsAvx2(uint64_t s, double* u, int count);
void rt_PolarSumsAvx2(const double* u, double* x, double* s, int attempts);
#if TRELVANE_LOG_AVX2_PATH
void rt_LogBlockAvx2(const double* x, double* y, int count);
#endif
void rt_FinishValuesAvx2(const double* x, const double* s, const double* lnS, double* g, int count);
void rt_ScaleValuesAvx2(double* v, int count, double stdDev, double mean);
void rt_FirTileAvx2(const double* x, double* y, const double* b, int m, double sM);
void rt_WeightedSumsAvx2(const ChunkWeights& c, const double* nv1, const double* nv2,
                         const double* delayed, const double* filtered, double* y, double* w,
                         int count);
#endif

// ---- Draws ---------------------------------------------------------------------

// Attempts taken together in one run: their arrays stay in the first-level cache.
const int kAttemptRun = 512;

// The arrays of one run of polar attempts. The accepted attempts' copies
// lie 2 KB (modulo 4 KB) from the arrays they are copied from: a load whose
// address matches an earlier store's in its low 12 bits waits for that
// store, and copies at the same place in their pages would match for as
// long as few attempts have been rejected.
struct AttemptScratch {
  double u[2 * kAttemptRun];
  double x[kAttemptRun];
  double s[kAttemptRun];
  char apart[2048];
  double xs[kAttemptRun];  // the accepted attempts' x and s
  double ss[kAttemptRun];
  double lnS[kAttemptRun];
  int which[kAttemptRun];  // the attempt of each accepted value
};

// The attempt arrays of thread `worker` of the block scratch (0: the
// calling thread's), or NULL when the scratch has none for it (steps.cpp).
AttemptScratch* model_AttemptScratchOf(int worker);

// `len` (at most kAttemptRun) attempts from `state` (the state before the
// first of them): the values of the accepted ones, in order and unscaled,
// into g[], at most `most` of them; which[] receives first + the attempt's
// place for every accepted one and must have room for `len`. Returns how
// many values were written.
int model_AttemptRun(const BlockKernels& k, AttemptScratch* a, uint32_t state, int len, int most,
                     double* g, int* which, int first);

// The draws of one source over a chunk of steps, cut into pieces of
// attempts: piece q holds attempts q x pieceAttempts ... of the chunk's
// stream (the last piece may hold fewer), each starting from its state by
// jumping ahead, so that the pieces can be drawn in any order on any thread.
// The values of the accepted attempts of piece q lie from values[q x
// pieceAttempts] on; the prefix sums of their counts give each value its
// index; values past the pieces' are drawn after them into extra[].
struct SourceDraws {
  uint32_t start;  // the source's state before the chunk
  double stdDev;   // the source's scaling, as model_Update applies it
  double mean;
  int wanted;         // values the chunk needs
  int pieces;         // pieces of attempts
  int pieceAttempts;  // attempts of each piece
  long attempts;      // attempts of all pieces
  double* values;     // scaled
  int* which;         // the attempt (in the chunk's stream) of each value
  double* extra;      // values past the pieces', scaled (room for `wanted`)
  int* counts;        // values of each piece
  int* bases;         // values before each piece; bases[pieces] = all of them
  int firstNeeded;    // values before this one are only counted, never computed
};

// Plans the draws of `wanted` values from `start` in pieces of
// `pieceAttempts` attempts: about the attempts the values are expected to
// take, and `margin` more. Every value is needed (firstNeeded 0).
void model_PlanSource(SourceDraws* src, uint32_t start, double stdDev, double mean, int wanted,
                      int pieceAttempts, long margin);
// Draws piece `piece` with the arrays of `a`. A piece whose attempts all lie
// before value firstNeeded (an attempt gives at most the value of its own
// index) only counts its accepted attempts.
void model_DrawPiece(SourceDraws* src, int piece, AttemptScratch* a);
// After every piece: the prefix sums, the values the pieces fell short of
// (drawn with the calling thread's scratch), and in *state the source's
// state after the chunk's last value.
void model_FinishSource(SourceDraws* src, uint32_t* state);
// Value `v` of the chunk and how many follow it in the same array (*run).
const double* model_SourceValues(const SourceDraws* src, int v, int* run);

// ---- Filter --------------------------------------------------------------------

// `count` outputs of the FIR chain of order m over x[] (x[-m] readable),
// whole tiles with the table's kernel and the rest with the scalar code.
void model_FirTiles(const BlockKernels& k, const double* x, double* y, int count, const double* b,
                    int m, double sM);

#endif
