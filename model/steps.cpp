// The model's steps in blocks: many steps of model_Outputs(0) and
// model_Update(0) at once, the values the two logging points would receive
// written into rows, every state and block output left as those steps leave
// them.
//
// One pipeline serves every number of threads. A block is computed in
// chunks of steps, and a chunk in two rounds of pieces, which the threads of
// the pool (the calling thread alone without one) take one after another:
//
//  1. The filter and the draws. The filter's outputs in pieces of outputs,
//     each making the stretch of the pulse train it reads from the counter
//     found by jumping ahead (the first outputs, which reach back into the
//     filter's state vector, from the recursion itself); and each source's
//     values in pieces of attempts (draws.cpp).
//  Between the rounds the calling thread adds up the pieces' counts, which
//  gives every value its index, draws any values the pieces fell short of
//  and sets each source's state after the chunk.
//  2. The weighted sums. In pieces of steps: each step's delayed value (from
//     the line for the first steps, else the pulse of as many steps before),
//     its two values and its sum, into the rows; and the filter's state after
//     the chunk, from its last inputs.
//
// The line then takes the chunk's last pulses, and the counter its count
// after the chunk. What a piece computes depends on the chunk alone, never
// on which thread takes it or when, and every value is computed by the same
// operations as in single steps, so every pool size gives the same bits.
//
// A chunk that starts with the pulse counter in its cycle (paths.cpp) needs
// no filter pieces: past its first kOrder steps, a step's delayed and
// filtered values are those of its counter in the cycle's table, made once
// for the run's train and taps; the head and the filter's state after the
// chunk still come from the recursion, over the table's pulses. The table is
// made once the chunks have computed as many outputs in tiles as it holds,
// so a short run with a long period costs at most twice as much; a chunk
// that starts before the cycle, or a period too long for a table, uses the
// tiles.
//
// On a delay line that is not in its regular state (an index outside it, as
// only a test sets) the pulses and the delayed values are one sequential
// pass before the rounds.
//
// Scratch. The chunk's arrays and each thread's arrays live in one block
// obtained before the first block of the run (model_ReserveBlockScratch,
// from model_Start and the driver), never on the stack. Without it the steps
// still give the same bits, one at a time.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "logging/logging.h"
#include "model/blocks.h"
#include "model/model.h"
#include "platform/platform.h"

#if TRELVANE_AVX2_PATH
#include <immintrin.h>
#endif

namespace {

const int kOrder = kFilterOrder;
const int kFilterPiece = 1024;  // outputs of one filter piece, a multiple of kFilterTile
const int kDrawPiece = 1024;    // attempts of one draw piece
const int kSumPiece = 2048;     // steps of one piece of weighted sums
// Steps of a chunk: on one thread few enough that the chunk's arrays stay in
// the second-level cache; on several, enough that every thread takes many
// pieces of each round and the rounds' hand-over costs little beside them.
const int kChunkOneThread = 4096;
const int kChunkThreads = 32768;

// ---- The delay line ----------------------------------------------------------------

// With the index inside the line (as after any start and any step), the
// value read at step k is the pulse of step k - L, or for the first L steps
// the line's entry (index + k) mod L, and the line ends holding the last L
// pulses; otherwise the steps are followed one by one.
bool delayLineRegular(const ModelStates* st, const ModelParams* p) {
  return p->delayLength >= 1 && p->delayLength <= kMaxLine && st->delayIndex >= 0 &&
         st->delayIndex < p->delayLength;
}

// A regular line after n steps: each entry holds the last pulse written to
// it. last[i] is the pulse of step n - m + i, m = min(n, L), the last m steps.
void advanceDelayLine(ModelStates* st, const ModelParams* p, const double* last, int n) {
  const int length = p->delayLength;
  const int index = st->delayIndex;
  const int first = n > length ? n - length : 0;
  for (int k = first; k < n; ++k) st->delayBuffer[(index + k) % length] = last[k - first];
  st->delayIndex = static_cast<int>((static_cast<long>(index) + n) % length);
}

// The pulse train and the delay line over n steps, one by one: pulse[k] and
// the value delayed[k] that step k reads, leaving the counter, the index and
// the line as the steps leave them.
void pulseAndDelay(ModelStates* st, const ModelParams* p, double* pulse, double* delayed, int n) {
  st->pulseCounter = model_PulsesFrom(model_PulseTrainOf(p), st->pulseCounter, pulse, n);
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

// After the last step of a chunk: the block outputs are those of that step,
// whose values were nv1 and nv2, and the values drawn for the next step
// become the states.
void finishSteps(ModelBlockIO* o, ModelStates* st, const ModelParams* p, double nv1, double nv2,
                 double next1, double next2, double pulse, double filtered) {
  o->noise1 = nv1;
  o->weight1Raw = p->gain1 * o->noise1 + p->bias1;
  o->weight1 = o->weight1Raw;
  o->pulse = pulse;
  o->filtered = filtered;
  o->noise2 = nv2;
  o->weight2Raw = p->gain2 * o->noise2 + p->bias2;
  o->weight2 = o->weight2Raw;
  st->noiseValue1 = next1;
  st->noiseValue2 = next2;
}

// ---- Scratch ---------------------------------------------------------------------------

// Each thread's own arrays: a run of polar attempts, and the pulses a
// filter piece reads.
struct WorkerScratch {
  AttemptScratch attempts;
  double window[kFilterPiece + kOrder];
};

struct SourceArrays {
  double* values;
  int* which;
  double* extra;
  int* counts;
  int* bases;
};

// One allocation: the record, the chunk's arrays, then the threads' arrays.
struct BlockScratch {
  int workers;     // threads with arrays of their own
  int chunkSteps;  // steps of a chunk, at most
  double* pulse;
  double* filtered;
  double* delayed;  // only on a line that is not regular
  SourceArrays sources[2];
  WorkerScratch* perWorker;
};

BlockScratch* blockScratch = nullptr;

// The cycle table of the run's pulse train, made once the chunks have
// computed as many filter outputs in tiles as it holds (so that it costs a
// short run at most as much again), and made again for other parameters.
CycleTable blockCycle;
char* blockCycleMemory = nullptr;
int64_t stepsWithoutTable = 0;

// The table for this train, taps and sM, when there is one to be had.
const CycleTable* cycleTableFor(const PulseTrain& train, const ModelParams* p, double sM, int n) {
  if (blockCycleMemory != nullptr && model_CycleTableFor(&blockCycle, train, p->filterNum, sM)) {
    return &blockCycle;
  }
  const size_t bytes = model_CycleTableBytes(train);
  if (bytes == 0) return nullptr;
  stepsWithoutTable += n;
  if (static_cast<size_t>(stepsWithoutTable) * 2 * sizeof(double) < bytes) return nullptr;
  char* memory = static_cast<char*>(log_Malloc(bytes));
  if (memory == nullptr) return nullptr;  // tiles, as without a table
  log_Free(blockCycleMemory);
  blockCycleMemory = memory;
  model_MakeCycleTable(&blockCycle, memory, train, p->filterNum, sM);
  stepsWithoutTable = 0;
  return &blockCycle;
}

// Attempts beyond the expected ones that a chunk's pieces draw: on several
// threads, about two standard deviations of the count a chunk needs, so that
// the calling thread seldom has values to draw alone between the rounds.
long drawMargin(int steps, bool threaded) {
  return threaded ? static_cast<long>(2.0 * std::sqrt(static_cast<double>(steps))) : 0;
}

// Draw pieces of a source for a chunk of `steps` steps.
int drawPiecesFor(int steps, bool threaded) {
  SourceDraws plan;
  model_PlanSource(&plan, 1u, 1.0, 0.0, steps, kDrawPiece, drawMargin(steps, threaded));
  return plan.pieces;
}

size_t roundUp64(size_t bytes) { return (bytes + 63) / 64 * 64; }

// ---- One chunk -------------------------------------------------------------------------

struct ChunkJob {
  const BlockKernels* kernels;
  const ModelParams* p;
  ModelStates* st;
  BlockScratch* scratch;
  int n;          // steps of the chunk
  int firstKept;  // steps from here on store their values, step k at y[k - firstKept]
  int needed;     // the first step whose filter output and values are needed
  double* y;
  double* w;
  // Pulses: on a regular line the filter's pieces make them.
  bool regularLine;
  PulseTrain train;
  int counter;                   // the pulse counter before the chunk
  double lineDelayed[kMaxLine];  // the values the first steps read from the line
  // On a regular line whose counter is in its cycle, with the cycle's
  // table: the steps past the head read their delayed and filtered values
  // there, step k at index cycleIndexOf(k).
  const CycleTable* cycle;
  // Filter: the head by recursion, the rest in tiles (long chunks) or the table.
  bool tiled;
  int filterPieces;
  double sM;
  // Sources.
  SourceDraws src[2];
  // Weighted sums.
  ChunkWeights weights;
  double before[2];  // the sources' values for the chunk's first step
  int sumPieces;
};

// The table index of the chunk's step k: its counter's.
int64_t cycleIndexOf(const ChunkJob* c, int64_t k) {
  return model_CycleIndex(c->cycle, (c->counter + k) % c->cycle->cycle);
}

// The pulses of the chunk's steps from k on, from the table (kCycleRun of them).
const double* cyclePulses(const ChunkJob* c, int64_t k) {
  return c->cycle->pulses + kOrder + cycleIndexOf(c, k);
}

// The first outputs, which reach into the state vector, by the recursion;
// all of a short chunk.
void filterHead(ChunkJob* c) {
  const int h = c->tiled || (c->cycle != nullptr && c->n > kOrder) ? kOrder : c->n;
  const double* pulse = c->scratch->pulse;
  if (c->cycle != nullptr) {
    pulse = cyclePulses(c, 0);
  } else if (c->regularLine) {
    model_PulsesFrom(c->train, c->counter, c->scratch->pulse, h);
  }
  rt_TransposedFilter(pulse, c->scratch->filtered, c->st->filterStates, kOrder + 1, h, 1,
                      c->p->filterNum, kOrder, c->p->filterDen, 0, 1);
}

// Outputs kOrder + j x kFilterPiece ... of the tiles, and their pulses;
// outputs no step needs are not computed (their pulses are: the delay line
// and the filter's state read them).
void filterPiece(ChunkJob* c, int j, WorkerScratch* own) {
  const int first = kOrder + j * kFilterPiece;
  const int last = first + kFilterPiece < c->n ? first + kFilterPiece : c->n;
  if (last <= c->needed) {
    if (c->regularLine) {
      model_PulsesFrom(c->train, model_PulseCounterAfter(c->counter, c->train.lastBelow, first),
                       c->scratch->pulse + first, last - first);
    }
    return;
  }
  const double* x = c->scratch->pulse + first;
  if (c->regularLine) {
    const int from = first - kOrder;
    model_PulsesFrom(c->train, model_PulseCounterAfter(c->counter, c->train.lastBelow, from),
                     own->window, last - from);
    std::memcpy(c->scratch->pulse + first, own->window + kOrder,
                static_cast<size_t>(last - first) * sizeof(double));
    x = own->window + kOrder;
  }
  model_FirTiles(*c->kernels, x, c->scratch->filtered + first, last - first, c->p->filterNum,
                 kOrder, c->sM);
}

// The filter's state after the chunk: after kOrder samples no entry
// depends on the state before them but the constant last one, so the
// recursion over the last kOrder inputs from the state after the head
// leaves the state the whole chunk leaves.
void filterTail(ChunkJob* c) {
  double discarded[kOrder];
  const double* last =
      c->cycle != nullptr ? cyclePulses(c, c->n - kOrder) : c->scratch->pulse + c->n - kOrder;
  rt_TransposedFilter(last, discarded, c->st->filterStates, kOrder + 1, kOrder, 1, c->p->filterNum,
                      kOrder, c->p->filterDen, 0, 1);
}

// Round 1: the filter's head, its tile pieces, then each source's draw pieces.
void filterAndDraws(void* context, int piece, int worker) {
  ChunkJob* c = static_cast<ChunkJob*>(context);
  WorkerScratch* own = &c->scratch->perWorker[worker];
  if (piece == 0) {
    filterHead(c);
    return;
  }
  piece -= 1;
  if (piece < c->filterPieces) {
    filterPiece(c, piece, own);
    return;
  }
  piece -= c->filterPieces;
  if (piece < c->src[0].pieces) {
    model_DrawPiece(&c->src[0], piece, &own->attempts);
    return;
  }
  model_DrawPiece(&c->src[1], piece - c->src[0].pieces, &own->attempts);
}

// Steps first ... last - 1 of the chunk (those from firstKept on): their
// delayed values, values and sums into the rows. Step k uses value k - 1 of
// each source (the value from before the chunk for step 0); the runs where
// both sources' values and the delayed values lie one after another are
// summed at once.
void sumSteps(ChunkJob* c, int first, int last) {
  const double* pulse = c->scratch->pulse;
  const double* filtered = c->scratch->filtered;
  const int length = c->regularLine ? c->p->delayLength : 0;
  int k = first > c->firstKept ? first : c->firstKept;
  while (k < last) {
    const double* nv1;
    const double* nv2;
    int end = last;
    if (k == 0) {
      nv1 = &c->before[0];
      nv2 = &c->before[1];
      end = 1;
    } else {
      int run1 = 0, run2 = 0;
      nv1 = model_SourceValues(&c->src[0], k - 1, &run1);
      nv2 = model_SourceValues(&c->src[1], k - 1, &run2);
      if (k + run1 < end) end = k + run1;
      if (k + run2 < end) end = k + run2;
    }
    const double* delayed;
    if (!c->regularLine) {
      delayed = c->scratch->delayed + k;
    } else if (k < length) {
      delayed = c->lineDelayed + k;
      if (length < end) end = length;
    } else if (c->cycle != nullptr) {
      const int64_t index = cycleIndexOf(c, k);
      if (c->cycle->entries - index < end - k)
        end = k + static_cast<int>(c->cycle->entries - index);
      delayed = model_CycleDelayed(c->cycle, length) + index;
    } else {
      delayed = pulse + (k - length);
    }
    const double* filter = filtered + k;
    if (c->cycle != nullptr) {
      if (k < kOrder) {
        if (kOrder < end) end = kOrder;
      } else {
        const int64_t index = cycleIndexOf(c, k);
        if (c->cycle->entries - index < end - k) {
          end = k + static_cast<int>(c->cycle->entries - index);
        }
        filter = c->cycle->filtered + index;
      }
    }
    c->kernels->weightedSums(c->weights, nv1, nv2, delayed, filter, c->y + (k - c->firstKept),
                             c->w + (k - c->firstKept), end - k);
    k = end;
  }
}

// Round 2: the pieces of weighted sums, then (for a tiled chunk) the filter's state.
void weightedSums(void* context, int piece, int worker) {
  (void)worker;
  ChunkJob* c = static_cast<ChunkJob*>(context);
  if (piece == c->sumPieces) {
    filterTail(c);
    return;
  }
  const int first = piece * kSumPiece;
  const int last = first + kSumPiece < c->n ? first + kSumPiece : c->n;
  sumSteps(c, first, last);
}

// The source's value v of the chunk.
double valueOf(const SourceDraws* src, int v) {
  int run = 0;
  return *model_SourceValues(src, v, &run);
}

// One chunk of n steps on `pool`, its steps from firstKept on into y[] and w[].
void stepChunk(int n, int firstKept, double* y, double* w, RtThreadPool* pool, bool threaded) {
  BlockScratch* s = blockScratch;
  ModelStates* st = &modelStates;
  const ModelParams* p = &modelParams;
  ChunkJob c;
  c.kernels = &model_Kernels();
  c.p = p;
  c.st = st;
  c.scratch = s;
  c.n = n;
  c.firstKept = firstKept;
  // The last step's filter output and values make the block outputs.
  c.needed = firstKept < n - 1 ? firstKept : n - 1;
  c.y = y;
  c.w = w;

  c.regularLine = delayLineRegular(st, p);
  c.cycle = nullptr;
  c.sM = st->filterStates[kOrder];
  if (c.regularLine) {
    c.train = model_PulseTrainOf(p);
    c.counter = st->pulseCounter;
    const int length = p->delayLength;
    for (int k = 0; k < length && k < n; ++k) {
      c.lineDelayed[k] = st->delayBuffer[(st->delayIndex + k) % length];
    }
    // The table serves a chunk that starts in the cycle: its steps past the
    // head have the pulses of the cycle for themselves and the kOrder steps
    // before. A chunk that starts before the cycle uses the tiles.
    if (c.counter >= 0 && c.counter < model_PulseCycle(c.train)) {
      c.cycle = cycleTableFor(c.train, p, c.sM, n);
    }
  } else {
    pulseAndDelay(st, p, s->pulse, s->delayed, n);
  }

  c.tiled = c.cycle == nullptr && n > 2 * kOrder;
  c.filterPieces = c.tiled ? (n - kOrder + kFilterPiece - 1) / kFilterPiece : 0;
  const bool tail = c.tiled || (c.cycle != nullptr && n > kOrder);

  const long margin = drawMargin(n, threaded);
  model_PlanSource(&c.src[0], st->seed1, p->noise1StdDev, p->noise1Mean, n, kDrawPiece, margin);
  model_PlanSource(&c.src[1], st->seed2, p->noise2StdDev, p->noise2Mean, n, kDrawPiece, margin);
  for (int i = 0; i < 2; ++i) {
    c.src[i].firstNeeded = c.needed > 0 ? c.needed - 1 : 0;  // step k takes value k - 1
    c.src[i].values = s->sources[i].values;
    c.src[i].which = s->sources[i].which;
    c.src[i].extra = s->sources[i].extra;
    c.src[i].counts = s->sources[i].counts;
    c.src[i].bases = s->sources[i].bases;
  }

  rt_ThreadPoolRun(pool, filterAndDraws, &c,
                   1 + c.filterPieces + c.src[0].pieces + c.src[1].pieces);

  model_FinishSource(&c.src[0], &st->seed1);
  model_FinishSource(&c.src[1], &st->seed2);
  c.weights = {p->gain1, p->bias1, p->gain2, p->bias2};
  c.before[0] = st->noiseValue1;
  c.before[1] = st->noiseValue2;
  c.sumPieces = (n + kSumPiece - 1) / kSumPiece;

  rt_ThreadPoolRun(pool, weightedSums, &c, c.sumPieces + (tail ? 1 : 0));

  const int last = n - 1;
  if (c.regularLine) {
    const int lineSteps = n < p->delayLength ? n : p->delayLength;
    const double* lastPulses =
        c.cycle != nullptr ? cyclePulses(&c, n - lineSteps) : s->pulse + (n - lineSteps);
    advanceDelayLine(st, p, lastPulses, n);
    st->pulseCounter = model_PulseCounterAfter(c.counter, c.train.lastBelow, n);
  }
  const double lastPulse = c.cycle != nullptr ? *cyclePulses(&c, last) : s->pulse[last];
  const double lastFiltered = c.cycle != nullptr && last >= kOrder
                                  ? c.cycle->filtered[cycleIndexOf(&c, last)]
                                  : s->filtered[last];
  const double nv1 = last == 0 ? c.before[0] : valueOf(&c.src[0], last - 1);
  const double nv2 = last == 0 ? c.before[1] : valueOf(&c.src[1], last - 1);
  finishSteps(&modelBlockIO, st, p, nv1, nv2, valueOf(&c.src[0], last), valueOf(&c.src[1], last),
              lastPulse, lastFiltered);
}

// Without scratch: the steps one at a time, with the same operations.
void stepsOneByOne(int count, const ModelBlockRows* rows) {
  ModelStates* st = &modelStates;
  const ModelParams* p = &modelParams;
  const ChunkWeights weights = {p->gain1, p->bias1, p->gain2, p->bias2};
  for (int k = 0; k < count; ++k) {
    double pulse, delayed, filtered, y, w;
    pulseAndDelay(st, p, &pulse, &delayed, 1);
    rt_TransposedFilter(&pulse, &filtered, st->filterStates, kOrder + 1, 1, 1, p->filterNum, kOrder,
                        p->filterDen, 0, 1);
    const double nv1 = st->noiseValue1;
    const double nv2 = st->noiseValue2;
    rt_WeightedSumsScalar(weights, &nv1, &nv2, &delayed, &filtered, &y, &w, 1);
    if (k >= rows->first) {
      rows->outputs[k - rows->first] = y;
      rows->noise[k - rows->first] = w;
    }
    const double next1 = rt_GaussianDraw(&st->seed1) * p->noise1StdDev + p->noise1Mean;
    const double next2 = rt_GaussianDraw(&st->seed2) * p->noise2StdDev + p->noise2Mean;
    finishSteps(&modelBlockIO, st, p, nv1, nv2, next1, next2, pulse, filtered);
  }
}

// The weights are read once: the stores to the rows could otherwise be
// taken to change them.
inline void weightedSumsLoop(const ChunkWeights& c, const double* nv1, const double* nv2,
                             const double* delayed, const double* filtered, double* y, double* w,
                             int count) {
  const double gain1 = c.gain1, bias1 = c.bias1, gain2 = c.gain2, bias2 = c.bias2;
  for (int k = 0; k < count; ++k) {
    const double w1 = gain1 * nv1[k] + bias1;
    const double w2 = gain2 * nv2[k] + bias2;
    y[k] = (w1 * delayed[k]) + (filtered[k] * w2);
    w[k] = w2;
  }
}

}  // namespace

void rt_WeightedSumsScalar(const ChunkWeights& c, const double* nv1, const double* nv2,
                           const double* delayed, const double* filtered, double* y, double* w,
                           int count) {
  weightedSumsLoop(c, nv1, nv2, delayed, filtered, y, w, count);
}

#if TRELVANE_AVX2_PATH
__attribute__((target("avx2"))) void rt_WeightedSumsAvx2(const ChunkWeights& c, const double* nv1,
                                                         const double* nv2, const double* delayed,
                                                         const double* filtered, double* y,
                                                         double* w, int count) {
  const __m256d gain1 = _mm256_set1_pd(c.gain1), bias1 = _mm256_set1_pd(c.bias1);
  const __m256d gain2 = _mm256_set1_pd(c.gain2), bias2 = _mm256_set1_pd(c.bias2);
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d w1 = _mm256_add_pd(_mm256_mul_pd(gain1, _mm256_loadu_pd(nv1 + k)), bias1);
    const __m256d w2 = _mm256_add_pd(_mm256_mul_pd(gain2, _mm256_loadu_pd(nv2 + k)), bias2);
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(w1, _mm256_loadu_pd(delayed + k)),
                                      _mm256_mul_pd(_mm256_loadu_pd(filtered + k), w2));
    _mm256_storeu_pd(y + k, sum);
    _mm256_storeu_pd(w + k, w2);
  }
  weightedSumsLoop(c, nv1 + k, nv2 + k, delayed + k, filtered + k, y + k, w + k, count - k);
}
#endif

AttemptScratch* model_AttemptScratchOf(int worker) {
  if (blockScratch == nullptr || worker < 0 || worker >= blockScratch->workers) return nullptr;
  return &blockScratch->perWorker[worker].attempts;
}

int model_ReserveBlockScratch(const RtThreadPool* pool) {
  int workers = rt_ThreadPoolSize(pool);
  int chunkSteps = rt_ThreadPoolConcurrency(pool) > 1 ? kChunkThreads : kChunkOneThread;
  if (blockScratch != nullptr) {
    if (blockScratch->workers >= workers && blockScratch->chunkSteps >= chunkSteps) return 0;
    if (blockScratch->workers > workers) workers = blockScratch->workers;
    if (blockScratch->chunkSteps > chunkSteps) chunkSteps = blockScratch->chunkSteps;
  }
  const size_t steps = static_cast<size_t>(chunkSteps);
  const size_t attempts =
      static_cast<size_t>(drawPiecesFor(chunkSteps, chunkSteps > kChunkOneThread)) * kDrawPiece;
  const size_t pieces = attempts / kDrawPiece;
  const size_t stepBytes = roundUp64(steps * sizeof(double));
  const size_t sourceBytes = roundUp64(attempts * sizeof(double)) +
                             roundUp64(attempts * sizeof(int)) + stepBytes +
                             2 * roundUp64((pieces + 1) * sizeof(int));
  const size_t recordBytes = roundUp64(sizeof(BlockScratch));
  const size_t bytes = recordBytes + 3 * stepBytes + 2 * sourceBytes +
                       static_cast<size_t>(workers) * roundUp64(sizeof(WorkerScratch));
  char* block = static_cast<char*>(log_Malloc(bytes));
  if (block == nullptr) return 1;  // the scratch there was stays
  BlockScratch* grown = reinterpret_cast<BlockScratch*>(block);
  char* next = block + recordBytes;
  auto take = [&next](size_t size) {
    char* at = next;
    next += roundUp64(size);
    return at;
  };
  grown->workers = workers;
  grown->chunkSteps = chunkSteps;
  grown->pulse = reinterpret_cast<double*>(take(steps * sizeof(double)));
  grown->filtered = reinterpret_cast<double*>(take(steps * sizeof(double)));
  grown->delayed = reinterpret_cast<double*>(take(steps * sizeof(double)));
  for (SourceArrays& source : grown->sources) {
    source.values = reinterpret_cast<double*>(take(attempts * sizeof(double)));
    source.which = reinterpret_cast<int*>(take(attempts * sizeof(int)));
    source.extra = reinterpret_cast<double*>(take(steps * sizeof(double)));
    source.counts = reinterpret_cast<int*>(take((pieces + 1) * sizeof(int)));
    source.bases = reinterpret_cast<int*>(take((pieces + 1) * sizeof(int)));
  }
  grown->perWorker = reinterpret_cast<WorkerScratch*>(next);
  log_Free(blockScratch);
  blockScratch = grown;
  return 0;
}

void model_StepBlock(int count, const ModelBlockRows* rows, RtThreadPool* pool) {
  if (count <= 0) return;
  const bool wantsThreads = rt_ThreadPoolConcurrency(pool) > 1;
  if (blockScratch == nullptr || blockScratch->workers < rt_ThreadPoolSize(pool) ||
      (wantsThreads && blockScratch->chunkSteps < kChunkThreads)) {
    model_ReserveBlockScratch(pool);
  }
  if (blockScratch == nullptr) {
    stepsOneByOne(count, rows);
    return;
  }
  // Every thread that may take a piece needs arrays of its own; without
  // them the calling thread runs the pieces alone.
  if (blockScratch->workers < rt_ThreadPoolSize(pool)) pool = nullptr;
  const bool threaded =
      rt_ThreadPoolConcurrency(pool) > 1 && blockScratch->chunkSteps >= kChunkThreads;
  const int chunk = threaded ? kChunkThreads : kChunkOneThread;
  int done = 0;
  while (done < count) {
    const int n = count - done < chunk ? count - done : chunk;
    // The chunk's steps from `kept` on store their values.
    const int kept = rows->first > done ? (rows->first - done < n ? rows->first - done : n) : 0;
    double* y = nullptr;
    double* w = nullptr;
    if (kept < n) {
      y = rows->outputs + (done + kept - rows->first);
      w = rows->noise + (done + kept - rows->first);
    }
    stepChunk(n, kept, y, w, pool, threaded);
    done += n;
  }
}
