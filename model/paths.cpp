// The pulse train, its cycle, and the deterministic paths of a run: the
// delayed and the filtered pulse of every step, which do not depend on the
// random draws.
//
// The pulse counter reaches its cycle (0 ... C - 1) and stays in it, so the
// pulse train is periodic from there on. The filter's output at a step
// past its first kFilterOrder is, in the transposed form, a fixed chain of
// its last kFilterOrder + 1 inputs from the constant last state (firblock.cpp):
// once those inputs all lie in the cycle, the output depends on the step's
// counter alone, and so does the delayed value, the pulse of the step
// L before. A cycle table holds both for every counter of one period,
// computed once by the same tile kernel the chunks use; a step there reads
// its values instead of computing them.
//
// The paths of a run (ModelPaths) start from model_Start's states: the
// pulse counter given, every line entry delayInitial, the filter states
// filterInitial with the last one 0.0. They hold the steps before the
// table's (the transient: the first kFilterOrder steps, and the steps until
// the counter has been in its cycle that long) and then the table; when
// there is no table (no cycle, or a period too long to be worth one) they
// hold the run's steps, up to kMaxStoredSteps, and compute the rest on
// demand, a piece at a time, as the chunks compute the filter: the pulses
// from the counter found by jumping ahead, the outputs in tiles. Made once,
// they are only read: any number of threads may read them at once, each
// with scratch of its own for the steps computed on demand.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "logging/logging.h"
#include "model/blocks.h"
#include "model/model.h"

namespace {

// The most steps a run's paths hold outside the table: 2 MiB of values.
const int64_t kMaxStoredSteps = 131072;

// The largest integer c with c < bound, for every int c: a NaN bound holds
// for none (below every int), an infinite or huge one for all.
int64_t largestIntBelow(double bound) {
  if (!(bound > -2147483648.0)) return INT64_MIN;  // NaN, or no int is below it
  if (bound > 2147483647.0) return INT64_MAX;
  const double f = std::floor(bound);
  return f == bound ? static_cast<int64_t>(f) - 1 : static_cast<int64_t>(f);
}

inline double pulseOf(const PulseTrain& train, int64_t counter) {
  return (counter <= train.widthBelow && counter >= 0) ? train.amplitude : 0.0;
}

uint64_t bitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// C, and the period of the pulses along the cycle: 1 when every count of
// the cycle gives the same bits (the pulse never on, always on, or +0.0).
int64_t periodOf(const PulseTrain& train, int64_t cycle) {
  // The counts 0 ... widthBelow of the cycle (widthBelow may be past every int).
  const int64_t on = train.widthBelow < 0           ? 0
                     : train.widthBelow < cycle - 1 ? train.widthBelow + 1
                                                    : cycle;
  const bool alike = on == 0 || on == cycle || bitsOf(train.amplitude) == bitsOf(0.0);
  return alike ? 1 : cycle;
}

size_t roundUp64(size_t bytes) { return (bytes + 63) / 64 * 64; }

// Steps first ... first + count - 1 (first at least kFilterOrder, count at
// most kPathPiece) of the paths: their pulses and the kFilterOrder before
// into window[], their filter outputs into filtered[]. The delayed value of
// step first + i is then window[kFilterOrder + i - L].
void computePiece(const ModelPaths* paths, int64_t first, int count, double* window,
                  double* filtered) {
  const int64_t from = first - kFilterOrder;
  const int counter = model_PulseCounterAfter(paths->counter, paths->train.lastBelow, from);
  model_PulsesFrom(paths->train, counter, window, count + kFilterOrder);
  model_FirTiles(model_Kernels(), window + kFilterOrder, filtered, count, paths->taps, kFilterOrder,
                 0.0);
}

}  // namespace

// ---- The pulse train and its cycle -------------------------------------------------

PulseTrain model_PulseTrainOf(const ModelParams* p) {
  return {largestIntBelow(p->pulseWidth), largestIntBelow(p->pulsePeriod - 1.0), p->pulseAmplitude};
}

// Each step takes c to c + 1 when c <= last, else to 0: the counter climbs
// to last + 1, drops to 0 and from there runs through 0 ... last + 1 again,
// a cycle of last + 2 counts (or stays at 0 when last is below 0).
int model_PulseCounterAfter(int counter, int64_t last, int64_t steps) {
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

int model_PulsesFrom(const PulseTrain& train, int counter, double* pulse, int n) {
  for (int k = 0; k < n; ++k) {
    pulse[k] = pulseOf(train, counter);
    counter = counter <= train.lastBelow ? counter + 1 : 0;
  }
  return counter;
}

int64_t model_PulseCycle(const PulseTrain& train) {
  if (train.lastBelow >= INT32_MAX) return 0;
  return train.lastBelow >= -1 ? train.lastBelow + 2 : 1;
}

CycleEntry model_CycleEntry(const PulseTrain& train, int counter) {
  const int64_t cycle = model_PulseCycle(train);
  if (cycle == 0) return {INT64_MAX, counter};  // it only climbs
  if (counter >= 0 && counter < cycle) return {0, counter};
  if (counter <= train.lastBelow) {
    // Below 0, climbing: to 0 itself, or to last + 1 (below 0) and then 0.
    if (train.lastBelow >= -1) return {-static_cast<int64_t>(counter), 0};
    return {train.lastBelow + 2 - counter, 0};
  }
  return {1, 0};  // past the climb: the next step drops it to 0
}

size_t model_CycleTableBytes(const PulseTrain& train) {
  const int64_t cycle = model_PulseCycle(train);
  if (cycle == 0) return 0;
  const int64_t period = periodOf(train, cycle);
  if (period > kMaxTablePeriod) return 0;
  const size_t entries = static_cast<size_t>(period + kCycleRun);
  return roundUp64((entries + kFilterOrder) * sizeof(double)) + entries * sizeof(double);
}

void model_MakeCycleTable(CycleTable* table, void* memory, const PulseTrain& train, const double* b,
                          double sM) {
  table->train = train;
  table->sM = sM;
  std::memcpy(table->taps, b, sizeof table->taps);
  table->cycle = model_PulseCycle(train);
  table->period = periodOf(train, table->cycle);
  table->entries = table->period + kCycleRun;
  const size_t withHistory = static_cast<size_t>(table->entries + kFilterOrder);
  table->pulses = static_cast<double*>(memory);
  table->filtered = reinterpret_cast<double*>(static_cast<char*>(memory) +
                                              roundUp64(withHistory * sizeof(double)));
  // Entry kFilterOrder + i is the pulse of count i mod C, the entries before
  // it those of the counts before (with a period of 1 every pulse is alike).
  for (int64_t j = 0; j < table->entries + kFilterOrder; ++j) {
    const int64_t count = ((j - kFilterOrder) % table->cycle + table->cycle) % table->cycle;
    table->pulses[j] = pulseOf(train, count);
  }
  model_FirTiles(model_Kernels(), table->pulses + kFilterOrder, table->filtered,
                 static_cast<int>(table->entries), b, kFilterOrder, sM);
}

bool model_CycleTableFor(const CycleTable* table, const PulseTrain& train, const double* b,
                         double sM) {
  return table->train.widthBelow == train.widthBelow && table->train.lastBelow == train.lastBelow &&
         bitsOf(table->train.amplitude) == bitsOf(train.amplitude) &&
         bitsOf(table->sM) == bitsOf(sM) && std::memcmp(table->taps, b, sizeof table->taps) == 0;
}

// ---- The deterministic paths of a run ----------------------------------------------

ModelPaths* model_NewPaths(const ModelParams* p, int pulseCounter, int64_t steps) {
  if (steps < 0 || p->delayLength < 1 || p->delayLength > kMaxLine) return nullptr;
  const PulseTrain train = model_PulseTrainOf(p);
  const size_t tableBytes = model_CycleTableBytes(train);
  // The table serves the steps from cycleFrom on when the run reaches them;
  // without it every step past the held ones is computed on demand.
  int64_t cycleFrom = INT64_MAX;
  int64_t cycleCounter = 0;
  if (tableBytes != 0) {
    const CycleEntry entry = model_CycleEntry(train, pulseCounter);
    if (entry.steps < steps - kFilterOrder) {
      cycleFrom = entry.steps + kFilterOrder;
      cycleCounter = (entry.counter + kFilterOrder) % model_PulseCycle(train);
    }
  }
  const bool hasTable = cycleFrom != INT64_MAX;
  // Held: the steps before the table's (or the run's), at most
  // kMaxStoredSteps, and at least the first kFilterOrder, which reach into
  // the initial states, so that any step can be read.
  int64_t stored = steps < cycleFrom ? steps : cycleFrom;
  if (stored > kMaxStoredSteps) stored = kMaxStoredSteps;
  if (stored < kFilterOrder) stored = kFilterOrder;
  const size_t storedBytes = roundUp64(static_cast<size_t>(stored) * sizeof(double));
  const size_t recordBytes = roundUp64(sizeof(ModelPaths));
  const size_t bytes = recordBytes + 2 * storedBytes + (hasTable ? tableBytes : 0);
  char* block = static_cast<char*>(log_Malloc(bytes));
  if (block == nullptr) return nullptr;
  // Steps past the first kFilterOrder are computed a piece at a time.
  RealisationScratch* scratch = nullptr;
  if (stored > kFilterOrder) {
    scratch = model_NewRealisationScratch();
    if (scratch == nullptr) {
      log_Free(block);
      return nullptr;
    }
  }

  ModelPaths* paths = reinterpret_cast<ModelPaths*>(block);
  std::memset(paths, 0, sizeof *paths);
  paths->steps = steps;
  paths->stored = stored;
  paths->cycleFrom = cycleFrom;
  paths->delayed = reinterpret_cast<double*>(block + recordBytes);
  paths->filtered = reinterpret_cast<double*>(block + recordBytes + storedBytes);
  paths->train = train;
  paths->counter = pulseCounter;
  paths->delayLength = p->delayLength;
  std::memcpy(paths->taps, p->filterNum, sizeof paths->taps);
  paths->weights = {p->gain1, p->bias1, p->gain2, p->bias2};
  paths->stdDev[0] = p->noise1StdDev;
  paths->mean[0] = p->noise1Mean;
  paths->stdDev[1] = p->noise2StdDev;
  paths->mean[1] = p->noise2Mean;
  paths->bytes = bytes;
  paths->hasTable = hasTable;
  if (hasTable) {
    model_MakeCycleTable(&paths->table, block + recordBytes + 2 * storedBytes, train, p->filterNum,
                         0.0);
    paths->cycleIndex = model_CycleIndex(&paths->table, cycleCounter);
  }

  // The first steps: the line's initial entries, and the filter's recursion
  // from its initial states.
  const int head = stored < kFilterOrder ? static_cast<int>(stored) : kFilterOrder;
  const int length = p->delayLength;
  double pulse[kFilterOrder];
  model_PulsesFrom(train, pulseCounter, pulse, head);
  for (int k = 0; k < head; ++k)
    paths->delayed[k] = k < length ? p->delayInitial : pulse[k - length];
  double states[kFilterOrder + 1];
  for (int i = 0; i < kFilterOrder; ++i) states[i] = p->filterInitial;
  states[kFilterOrder] = 0.0;
  rt_TransposedFilter(pulse, paths->filtered, states, kFilterOrder + 1, head, 1, p->filterNum,
                      kFilterOrder, p->filterDen, 0, 1);
  // The rest of the held steps, a piece at a time.
  for (int64_t k = head; k < stored; k += kPathPiece) {
    const int count = stored - k < kPathPiece ? static_cast<int>(stored - k) : kPathPiece;
    computePiece(paths, k, count, scratch->window, paths->filtered + k);
    std::memcpy(paths->delayed + k, scratch->window + kFilterOrder - length,
                static_cast<size_t>(count) * sizeof(double));
  }
  model_FreeRealisationScratch(scratch);
  return paths;
}

void model_FreePaths(ModelPaths* paths) { log_Free(paths); }

size_t model_PathsBytes(const ModelPaths* paths) { return paths->bytes; }

int model_PathsAt(const ModelPaths* paths, int64_t first, int most, RealisationScratch* scratch,
                  const double** delayed, const double** filtered) {
  if (first < paths->stored) {
    const int64_t left = paths->stored - first;
    *delayed = paths->delayed + first;
    *filtered = paths->filtered + first;
    return left < most ? static_cast<int>(left) : most;
  }
  if (first >= paths->cycleFrom) {
    const CycleTable* table = &paths->table;
    const int64_t index =
        (paths->cycleIndex + (first - paths->cycleFrom) % table->period) % table->period;
    const int64_t left = table->entries - index;
    *delayed = model_CycleDelayed(table, paths->delayLength) + index;
    *filtered = table->filtered + index;
    return left < most ? static_cast<int>(left) : most;
  }
  int count = most < kPathPiece ? most : kPathPiece;
  if (paths->cycleFrom - first < count) count = static_cast<int>(paths->cycleFrom - first);
  computePiece(paths, first, count, scratch->window, scratch->filtered);
  *delayed = scratch->window + kFilterOrder - paths->delayLength;
  *filtered = scratch->filtered;
  return count;
}
