// The model's block kernels: what model/'s block files share with one
// another (model/model.h has the entry points the rest of the program uses).
//
//   kernels.cpp  the one table of kernels, vector or scalar, chosen once
//   draws.cpp    Gaussian draws over runs of polar attempts
//   firblock.cpp the filter over blocks of samples, in tiles
//   paths.cpp    the pulse train, its cycle, and the deterministic paths
//                of a run (the delayed and the filtered pulse of each step)
//   realise.cpp  one realisation's logged values over the paths
//   steps.cpp    the model's steps in chunks: the delay line, and the two
//                rounds of pieces a chunk is cut into
//
// Every kernel gives, element by element, the bits of the per-step code it
// stands for: the same IEEE operations in the same order (no fused
// multiply-add; the AVX2 forms are compiled for "avx2" alone and the build
// never contracts).
#ifndef TRELVANE_MODEL_BLOCKS_H
#define TRELVANE_MODEL_BLOCKS_H

#include <cstddef>
#include <cstdint>

#include "model/model.h"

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

// ---- The model's filter and delay line ---------------------------------------

const int kFilterOrder = 100;  // the model's filter: numerator order 100, denominator order 0
const int kMaxLine = 51;       // entries of the delay line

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
  // The accepted ones of `attempts` polar attempts from state s (below the
  // modulus: the state before the first attempt's first draw), in order:
  // each one's x = 2 u1 - 1 into xs[], s = x^2 + y^2 (y = 2 u2 - 1) into
  // ss[], and first + its place among the attempts into which[]. Returns
  // how many. The arrays take `attempts` entries: the vector form stores
  // whole groups of four, each where at most as many attempts are left.
  int (*acceptedAttempts)(uint64_t s, int attempts, double* xs, double* ss, int* which, int first);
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
int rt_AcceptedAttemptsScalar(uint64_t s, int attempts, double* xs, double* ss, int* which,
                              int first);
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
int rt_AcceptedAttemptsAvx2(uint64_t s, int attempts, double* xs, double* ss, int* which,
                            int first);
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

// The arrays of one run of polar attempts.
struct AttemptScratch {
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
// place for every accepted one and must have room for len.
// Returns how many values were written.
int model_AttemptRun(const BlockKernels& k, AttemptScratch* a, uint32_t state, int len, int most,
                     double* g, int* which, int first);
// `count` values of one source, unscaled, as as many rt_GaussianDraw calls
// from *state give them, which leaves *state where they leave it; with the
// arrays of `a` (rt_GaussianBlock with scratch of the caller's).
void model_DrawValues(const BlockKernels& k, AttemptScratch* a, uint32_t* state, double* g,
                      int count);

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

// ---- The pulse train and its cycle -------------------------------------------------
//
// The counter climbs by one while it is at most `lastBelow` and then drops
// to 0, so from 0 it runs through the cycle 0, 1, ..., C - 1 with C =
// lastBelow + 2 (the cycle is {0} when lastBelow is below 0; there is none
// when lastBelow is past every int, and the counter then only climbs). A
// counter outside the cycle (below 0, or above it) reaches it and never
// leaves it again.

struct PulseTrain {
  int64_t widthBelow;  // the pulse is on while 0 <= counter <= widthBelow
  int64_t lastBelow;   // the counter climbs while counter <= lastBelow
  double amplitude;
};

// The per-step comparisons of the counter, converted exactly to double,
// with the width and with period - 1 are comparisons of integers with the
// largest integer below each bound.
PulseTrain model_PulseTrainOf(const ModelParams* p);
// The counter after `steps` steps from `counter`.
int model_PulseCounterAfter(int counter, int64_t lastBelow, int64_t steps);
// n steps of the pulse train from `counter`: their pulses; returns the
// counter after them.
int model_PulsesFrom(const PulseTrain& train, int counter, double* pulse, int n);
// C, the counts of the cycle; 0 when there is none.
int64_t model_PulseCycle(const PulseTrain& train);

// Where a counter enters the cycle: the steps it takes and the count it
// has then (`counter` itself when it is in the cycle already; INT64_MAX
// steps when there is no cycle).
struct CycleEntry {
  int64_t steps;
  int64_t counter;
};
CycleEntry model_CycleEntry(const PulseTrain& train, int counter);

// A step whose counter has been in the cycle for this step and the kFilterOrder
// steps before it reads from the line and from the filter values that depend
// on its counter c alone: the pulse of the step L before (its counter c - L
// mod C) and the filter's chain over the last kFilterOrder + 1 pulses, from
// the constant last state sM. The table holds them for every c, indexed by
// c mod `period` (1 when every pulse of the cycle has the same bits, else
// C), with kCycleRun entries more, so that from any index at least kCycleRun
// consecutive steps' values lie one after another.
const int kCycleRun = 2048;
// The longest period a table is made for (a table takes 16 bytes an entry).
const int64_t kMaxTablePeriod = 65536;

struct CycleTable {
  PulseTrain train;  // what it was made from
  double sM;
  double taps[kFilterOrder + 1];
  int64_t cycle;    // C
  int64_t period;   // 1 or C
  int64_t entries;  // period + kCycleRun
  // pulses[kFilterOrder + i] is the pulse of index i, and the kFilterOrder
  // entries before it those of the steps before: entries + kFilterOrder.
  double* pulses;
  double* filtered;  // entries
};

// The bytes a table for `train` takes, or 0 when it has no cycle or its
// period is past kMaxTablePeriod.
size_t model_CycleTableBytes(const PulseTrain& train);
// Makes the table in `memory` (model_CycleTableBytes of it, aligned for
// doubles) for the train, the taps b[0] ... b[kFilterOrder] and sM.
void model_MakeCycleTable(CycleTable* table, void* memory, const PulseTrain& train, const double* b,
                          double sM);
// The table was made for these.
bool model_CycleTableFor(const CycleTable* table, const PulseTrain& train, const double* b,
                         double sM);
// The table index of counter c of the cycle.
inline int64_t model_CycleIndex(const CycleTable* table, int64_t c) {
  return table->period == 1 ? 0 : c;
}
// The delayed value of index i for a line of L: the pulse L steps before.
inline const double* model_CycleDelayed(const CycleTable* table, int L) {
  return table->pulses + kFilterOrder - L;
}

// ---- The deterministic paths of a run ----------------------------------------------

// Steps of one piece computed on demand (paths.cpp), a multiple of kFilterTile.
const int kPathPiece = 1024;

// Each thread's arrays for the paths computed on demand and for a
// realisation's values.
const int kRealisePiece = 2048;  // steps whose values are drawn together
struct RealisationScratch {
  AttemptScratch attempts;
  double window[kFilterOrder + kPathPiece];  // pulses of a piece and the steps before it
  double filtered[kPathPiece];
  double values[2][kRealisePiece + 1];  // each source's values of a piece's steps, and the next
};

// Steps 0 ... stored - 1 are held (at least the first kFilterOrder); steps
// from cycleFrom on read the cycle's table (cycleFrom is INT64_MAX without
// one); the steps between (a long transient, or a long period on a long
// run) are computed on demand, a piece at a time.
struct ModelPaths {
  int64_t steps;
  int64_t stored;
  int64_t cycleFrom;
  int64_t cycleIndex;  // the table index of step cycleFrom
  double* delayed;     // of the stored steps
  double* filtered;
  bool hasTable;
  CycleTable table;
  // To compute the steps between.
  PulseTrain train;
  int counter;  // the counter before step 0
  int delayLength;
  double taps[kFilterOrder + 1];
  // What a realisation applies.
  ChunkWeights weights;
  double stdDev[2];
  double mean[2];
  size_t bytes;
};

#endif
