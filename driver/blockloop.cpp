// The run loop's block step: many base-rate steps at once while the end of
// the run is still far, with exactly the effect of as many rt_StepOnce calls.
//
// The timing engine is advanced first, and the block's steps are checked
// against the run loop's own end condition at the very times the loop would
// check it, so a block never runs a step the loop would not run. The model
// then computes the block's outputs and updates in one go (model/), on the
// pool of TRELVANE_THREADS threads when one was asked for. Its values go
// straight into the rows the logging hands out for the two logging points
// (log_BlockRows: a buffer's rows or a stream's staging) when there is room
// for the whole block there; otherwise (a ring buffer the block wraps, as in
// a run without a final time) only the values of the rows the buffer keeps
// are computed, into an array of the block's, and appended, the rows the
// block writes over only counted. The time goes to the logging context's time
// variable, one row per step as the per-step appends would put it, likewise
// only for the rows it keeps. A block is never cut short by a buffer's end.
// A block is used only when nothing can end a step early (no overrun, no
// model error), the logging context logs nothing but the time (states and
// outputs of the context are read from the model's signals each step,
// which a block does not keep), and both logging points take plain rows of
// one double. Otherwise the step is an ordinary one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "platform/platform.h"
#include "sim/sim.h"

namespace {

// Steps per block: a fraction of a millisecond of work, so that a stop
// request, looked at between blocks, is answered within a few milliseconds.
// On several threads a block is larger, so that each thread's pieces still
// outweigh handing them out.
const int kBlockSteps = 8192;
const int kThreadedBlockSteps = 32768;
const int kMaxThreads = 64;  // TRELVANE_THREADS above this is refused: more threads than
                             // that only cost memory (their stacks) and switching

int requestedThreads = 1;      // from TRELVANE_THREADS; 1 = the caller's thread alone
RtThreadPool* pool = nullptr;  // started before the first block when threads are asked for

extern "C" void stopPool() {
  rt_ThreadPoolStop(pool);
  pool = nullptr;
}

// Only the main thread runs blocks: the times before each step, and after
// the last; and the values of the rows a logging point keeps of a block
// that does not fit where its rows go (the first kept row at index 0).
double blockTimes[kThreadedBlockSteps + 1];
double keptOutputs[kThreadedBlockSteps];
double keptNoise[kThreadedBlockSteps];

bool blockEligible(const SimModel* model) {
  if (runState.overrunCount != 0 || runState.stopRequested != 0) return false;
  if (model->errorStatus != nullptr) return false;
  if (!log_LogsTimeAlone(model->logInfo)) return false;
  return modelStates.outputLogVar != nullptr && modelStates.noiseLogVar != nullptr;
}

}  // namespace

namespace {

// The count of `text`: a whole number from 1 to kMaxThreads in digits
// alone (no sign, no blanks, no suffix), or "auto"; 0 when it is neither.
int threadCountOf(const char* text) {
  if (std::strcmp(text, "auto") == 0) {
    const int cores = rt_UsableProcessors();
    return cores > kMaxThreads ? kMaxThreads : cores;
  }
  long value = 0;
  bool valid = text[0] != '\0';
  for (const char* c = text; valid && *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      valid = false;
    } else {
      value = value * 10 + (*c - '0');
      if (value > kMaxThreads) valid = false;
    }
  }
  return valid && value >= 1 ? static_cast<int>(value) : 0;
}

}  // namespace

bool rt_ThreadCountValid(const char* text) {
  return std::strcmp(text, "auto") == 0 || threadCountOf(text) > 0;
}

int rt_ConfigureThreads() { return rt_ConfigureThreadsFrom(nullptr); }

int rt_ConfigureThreadsFrom(const char* option) {
  requestedThreads = 1;
  if (option != nullptr) {
    requestedThreads = threadCountOf(option);
    if (requestedThreads > 0) return 0;
    requestedThreads = 1;
    char reason[96];
    std::snprintf(reason, sizeof reason, "threads must be a whole number from 1 to %d or auto",
                  kMaxThreads);
    rt_RefuseOption("-j", option, reason);
    return 1;
  }
  const char* text = std::getenv("TRELVANE_THREADS");
  if (text == nullptr) return 0;
  requestedThreads = threadCountOf(text);
  if (requestedThreads == 0) {
    requestedThreads = 1;
    std::fprintf(stderr,
                 "TRELVANE_THREADS must be a whole number from 1 to %d or \"auto\", not \"%s\"\n",
                 kMaxThreads, text);
    return 1;
  }
  return 0;
}

int rt_RequestedThreads() { return requestedThreads; }

void rt_PrepareBlocks() {
  if (requestedThreads > 1 && pool == nullptr) {
    pool = rt_ThreadPoolStart(requestedThreads);
    if (pool != nullptr) std::atexit(stopPool);
  }
  model_ReserveBlockScratch(pool);
}

int rt_ThreadsRequested() { return requestedThreads > 1 ? 1 : 0; }

int rt_StepBlock(SimModel* model) {
  // The model's two logging points take plain rows of one double, or the
  // step is an ordinary one.
  LogVariable* outputs = nullptr;
  LogVariable* noise = nullptr;
  double* outputRows = nullptr;
  double* noiseRows = nullptr;
  int outputRoom = 0;
  int noiseRoom = 0;
  int limit = rt_ThreadPoolConcurrency(pool) > 1 ? kThreadedBlockSteps : kBlockSteps;
  if (blockEligible(model)) {
    outputs = log_OnlySignal(modelStates.outputLogVar);
    noise = log_OnlySignal(modelStates.noiseLogVar);
  }
  if (outputs != nullptr && noise != nullptr) {
    outputRows = static_cast<double*>(log_BlockRows(outputs, sizeof(double), limit, &outputRoom));
    noiseRows = static_cast<double*>(log_BlockRows(noise, sizeof(double), limit, &noiseRoom));
  }
  if (outputRows == nullptr || noiseRows == nullptr) {
    rt_StepOnce(model);
    return 1;
  }

  // The first step was checked by the run loop. The times of the whole
  // block come from the tick count; they only grow (or only shrink), so the
  // loop's end test holds before every step when it holds before the last.
  // Otherwise, close to the end, the steps are counted and checked one by one.
  // Only the times the time variable keeps are computed: in its ring of
  // the last rows, the block's first rows are written over by its last.
  const bool continuousBase = model->sampleTimes[0] == 0.0;
  LogVariable* timeVar = log_TimeVariable(model->logInfo);
  const int firstKept = timeVar != nullptr ? log_FirstKeptSample(timeVar, limit) : limit - 1;
  int steps = 0;
  if (rt_TimingTimesAhead(limit, model->timingData, model->t[0], continuousBase, blockTimes,
                          firstKept) &&
      rt_LoopWouldStepAt(model, blockTimes[limit - 1])) {
    model->solver->tNext = rt_TimingAdvanceTicks(limit, model->timingData, model->sampleHits);
    model->t[0] = blockTimes[limit];
    steps = limit;
  } else {
    while (steps < limit && (steps == 0 || rt_LoopWouldStep(model))) {
      blockTimes[steps] = model->t[0];  // the time log_UpdateLogging records
      model->solver->tNext = rt_TimingAdvanceTick();
      rt_TimingUpdateTaskHits(model->numSampleTimes, model->timingData, model->sampleHits,
                              model->t);
      if (continuousBase) model->t[0] = model->solver->tNext;
      ++steps;
    }
  }

  // In place where the whole block fits; else the kept rows, appended after.
  const bool outputsInPlace = outputRoom >= steps;
  const bool noiseInPlace = noiseRoom >= steps;
  ModelBlockRows rows = {outputRows, noiseRows, 0};
  if (!outputsInPlace) rows.outputs = keptOutputs;
  if (!noiseInPlace) rows.noise = keptNoise;
  if (!outputsInPlace && !noiseInPlace) {
    const int outputsFirst = log_FirstKeptSample(outputs, steps);
    const int noiseFirst = log_FirstKeptSample(noise, steps);
    rows.first = outputsFirst < noiseFirst ? outputsFirst : noiseFirst;
  }
  model_StepBlock(steps, &rows, pool);
  if (outputsInPlace) {
    log_CommitBlockRows(outputs, steps);
  } else {
    log_UpdateVarBlockFrom(outputs, keptOutputs, sizeof(double), steps, rows.first);
  }
  if (noiseInPlace) {
    log_CommitBlockRows(noise, steps);
  } else {
    log_UpdateVarBlockFrom(noise, keptNoise, sizeof(double), steps, rows.first);
  }
  if (timeVar != nullptr) log_UpdateVarBlock(timeVar, blockTimes, sizeof(double), steps);
  runState.lastStepTime = blockTimes[steps - 1];
  return steps;
}
