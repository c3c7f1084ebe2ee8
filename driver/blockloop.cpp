// The run loop's block step: many base-rate steps at once while the end of
// the run is still far, with exactly the effect of as many rt_StepOnce calls.
//
// The timing engine is advanced first, and the block's steps are checked
// against the run loop's own end condition at the very times the loop would
// check it, so a block never runs a step the loop would not run. The model
// then computes the block's outputs and updates in one go (model/), on the
// pool of TRELVANE_THREADS threads when one was asked for, writing the
// values straight into the two logging points' buffers (a block ends where
// a buffer ends, so the buffer wraps or grows between blocks as at any
// row); the time goes to the logging context's time variable, one row per
// step as the per-step appends would put it.
// A block is used only when nothing can end a step early (no overrun, no
// model error) and the logging context logs nothing but the time: states
// and outputs of the context are read from the model's signals each step,
// which a block does not keep. Otherwise the step is an ordinary one.
#include <climits>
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
// On several threads a block is larger, so that each thread's share still
// outweighs handing it out.
const int kBlockSteps = 8192;
const int kThreadedBlockSteps = 32768;
const int kMaxThreads = 64;  // TRELVANE_THREADS above this is refused: more threads than
                             // that only cost memory (their stacks) and switching

int requestedThreads = 1;      // from TRELVANE_THREADS; 1 = the caller's thread alone
RtThreadPool* pool = nullptr;  // started at the first block, when threads are asked for
int poolStarted = 0;

extern "C" void stopPool() {
  rt_ThreadPoolStop(pool);
  pool = nullptr;
}

RtThreadPool* blockPool() {
  if (!poolStarted) {
    poolStarted = 1;
    if (requestedThreads > 1) {
      pool = rt_ThreadPoolStart(requestedThreads);
      if (pool != nullptr) std::atexit(stopPool);
    }
  }
  return pool;
}

// Only the main thread runs blocks; the buffers are reused by every block.
double blockTimes[kThreadedBlockSteps + 1];  // the times before each step, and after the last
double blockOutputs[kThreadedBlockSteps];
double blockNoise[kThreadedBlockSteps];

// ---- First touch of the logging buffers ahead of the blocks -----------------
//
// The parts of a threaded block write their shares of its rows side by
// side, so their first writes to fresh pages of a buffer come at the same
// moment and in the same stretch of memory, and the kernel serialises them.
// Instead, ahead of the rows the blocks write, a window of each buffer is
// touched by the whole pool at once, each part a stretch of its own, as
// wide as the kernel's unit of page tables so that the parts do not meet.
// A touch writes a zero to each page (a plain write: reading first would
// map the shared zero page and then copy it, two faults and a flush of
// every thread's mappings). So it touches only rows not yet logged, on a
// buffer's first pass before it ever wraps; after a wrap the rows ahead are
// logged rows, and their pages are in place anyway. Memory grows as the
// rows reach it, one window ahead at most.

const size_t kTouchStep = 4096;         // the smallest page there is
const size_t kTouchStretch = 2u << 20;  // each part's stretch of a window
const int kTouchedBuffers = 2;

struct TouchAhead {
  char* end;      // the end of the buffer last seen (a new buffer starts over)
  char* touched;  // the end of its touched part
};

struct TouchJob {
  char* from[kTouchedBuffers];
  char* to[kTouchedBuffers];
};

TouchAhead touchAhead[kTouchedBuffers];

uintptr_t address(const char* p) { return reinterpret_cast<uintptr_t>(p); }

void touchPages(void* context, int part, int parts) {
  const TouchJob* job = static_cast<const TouchJob*>(context);
  for (int b = 0; b < kTouchedBuffers; ++b) {
    const size_t bytes = static_cast<size_t>(job->to[b] - job->from[b]);
    const size_t first = bytes * part / parts;
    const size_t last = bytes * (part + 1) / parts;
    for (size_t at = first; at < last; at += kTouchStep) {
      volatile char* byte = job->from[b] + at;
      *byte = 0;
    }
  }
}

// Touches, on the pool, the windows of the buffers that the next rows
// (rows[b], room[b] of them to the buffer's end) are about to reach.
void touchBuffersAhead(RtThreadPool* pool, LogVariable* const vars[], char* const rows[],
                       const int room[], int blockRows) {
  TouchJob job{};
  bool any = false;
  const size_t window = kTouchStretch * static_cast<size_t>(rt_ThreadPoolSize(pool));
  for (int b = 0; b < kTouchedBuffers; ++b) {
    TouchAhead* ahead = &touchAhead[b];
    char* const end = rows[b] + static_cast<size_t>(room[b]) * sizeof(double);
    // Compared as addresses: a buffer seen before has the same end.
    if (ahead->end != end || address(ahead->touched) < address(rows[b])) {
      ahead->end = end;
      ahead->touched = rows[b];
    }
    job.from[b] = job.to[b] = ahead->touched;
    const size_t needed = static_cast<size_t>(blockRows) * sizeof(double);
    if (vars[b]->wrapCount == 0 && static_cast<size_t>(ahead->touched - rows[b]) < needed &&
        ahead->touched != end) {
      const size_t left = static_cast<size_t>(end - ahead->touched);
      job.to[b] = ahead->touched + (left < window ? left : window);
      ahead->touched = job.to[b];
      any = true;
    }
  }
  if (any) rt_ThreadPoolRun(pool, touchPages, &job);
}

bool blockEligible(const SimModel* model) {
  if (runState.overrunCount != 0 || runState.stopRequested != 0) return false;
  if (model->errorStatus != nullptr) return false;
  const LogContext* context = model->logInfo->context;
  if (context == nullptr) return false;
  if (context->stateVar != nullptr || context->finalStateVar != nullptr ||
      context->outputVars != nullptr) {
    return false;
  }
  if (context->timeVar != nullptr && context->timeVar->nCols != 1) return false;
  return modelStates.outputLogVar != nullptr && modelStates.noiseLogVar != nullptr;
}

// The one "values" variable of a structure log variable without time, or
// NULL when it has time or several signals.
LogVariable* singleSignal(StructLogVariable* structVar) {
  if (structVar->logTime) return nullptr;
  LogVariable* values = structVar->signals.values;
  return (values != nullptr && values->next == nullptr) ? values : nullptr;
}

}  // namespace

int rt_ConfigureThreads() {
  const char* text = std::getenv("TRELVANE_THREADS");
  requestedThreads = 1;
  if (text == nullptr) return 0;
  if (std::strcmp(text, "auto") == 0) {
    const int cores = rt_ProcessorCount();
    requestedThreads = cores > kMaxThreads ? kMaxThreads : cores;
    return 0;
  }
  // Digits only: no sign, no blanks, no suffix.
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
  if (!valid || value < 1) {
    std::fprintf(stderr,
                 "TRELVANE_THREADS must be a whole number from 1 to %d or \"auto\", not \"%s\"\n",
                 kMaxThreads, text);
    return 1;
  }
  requestedThreads = static_cast<int>(value);
  return 0;
}

int rt_StepBlock(SimModel* model) {
  if (!blockEligible(model)) {
    rt_StepOnce(model);
    return 1;
  }
  // The first step was checked by the run loop; the others are checked here.
  RtThreadPool* threads = blockPool();
  int limit = threads != nullptr ? kThreadedBlockSteps : kBlockSteps;

  // The model's two logging points take their rows in place when they are
  // plain rows: the block then ends where either buffer ends (it wraps or
  // grows there, as at any row), and the values go straight into them.
  LogVariable* outputs = singleSignal(modelStates.outputLogVar);
  LogVariable* noise = singleSignal(modelStates.noiseLogVar);
  double* outputRows = nullptr;
  double* noiseRows = nullptr;
  if (outputs != nullptr && noise != nullptr && outputs->elementSize * outputs->nCols == 8 &&
      noise->elementSize * noise->nCols == 8) {
    int outputRoom = 0;
    int noiseRoom = 0;
    outputRows = static_cast<double*>(log_BlockRows(outputs, INT_MAX, &outputRoom));
    noiseRows = static_cast<double*>(log_BlockRows(noise, INT_MAX, &noiseRoom));
    if (outputRows != nullptr && noiseRows != nullptr) {
      if (threads != nullptr) {
        char* const rows[kTouchedBuffers] = {reinterpret_cast<char*>(outputRows),
                                             reinterpret_cast<char*>(noiseRows)};
        const int room[kTouchedBuffers] = {outputRoom, noiseRoom};
        LogVariable* const vars[kTouchedBuffers] = {outputs, noise};
        touchBuffersAhead(threads, vars, rows, room, limit);
      }
      if (outputRoom < limit) limit = outputRoom;
      if (noiseRoom < limit) limit = noiseRoom;
    } else {
      outputRows = noiseRows = nullptr;
    }
  }

  // The first step was checked by the run loop. The times of the whole
  // block come from the tick count; they only grow (or only shrink), so the
  // loop's end test holds before every step when it holds before the last.
  // Otherwise, close to the end, the steps are counted and checked one by one.
  // Only the times the time variable keeps are computed: in its ring of
  // the last rows, the block's first rows are written over by its last.
  const bool continuousBase = model->sampleTimes[0] == 0.0;
  LogVariable* timeVar = model->logInfo->context->timeVar;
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

  if (outputRows != nullptr) {
    model_StepBlockThreaded(steps, outputRows, noiseRows, threads);
    log_CommitBlockRows(outputs, steps);
    log_CommitBlockRows(noise, steps);
  } else {
    model_StepBlockThreaded(steps, blockOutputs, blockNoise, threads);
    log_UpdateStructVarBlock(modelStates.outputLogVar, nullptr, blockOutputs, steps);
    log_UpdateStructVarBlock(modelStates.noiseLogVar, nullptr, blockNoise, steps);
  }
  if (timeVar != nullptr) log_UpdateVarBlock(timeVar, blockTimes, sizeof(double), steps);
  return steps;
}
