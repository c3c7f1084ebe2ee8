// The step function and the run state.
//
// rt_StepOnce is one base-rate step of the model: the run loop's step where
// a block cannot be used (rt_StepBlock), and the final step at the final time.
// The overrun count is raised on entry and lowered only on normal
// completion, so a step that returns early (model error, logging failure)
// leaves it raised and the run ends with the overrun report.
#include <cstdio>

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "sim/sim.h"

RunState runState;
volatile std::sig_atomic_t rt_InterruptRequested = 0;

void rt_StepOnce(SimModel* model) {
  const int previousOverruns = runState.overrunCount;
  runState.overrunCount++;
  if (previousOverruns != 0) {
    runState.stopRequested = 1;
    return;
  }
  if (model->errorStatus != nullptr) {
    runState.stopRequested = 1;
    return;
  }
  model->solver->tNext = rt_TimingAdvanceTick();
  model_Outputs(0);
  runState.errorMessage = log_UpdateLogging(model->logInfo, model->t);
  if (runState.errorMessage != nullptr) {
    runState.stopRequested = 1;
    return;
  }
  model_Update(0);
  rt_TimingUpdateTaskHits(model->numSampleTimes, model->timingData, model->sampleHits, model->t);
  if (model->sampleTimes[0] == 0.0) model->t[0] = model->solver->tNext;  // continuous base rate
  runState.overrunCount--;
}

bool rt_LoopWouldStepAt(const SimModel* model, double t) {
  const double timeResolution = 2.220446049250313e-16;  // 2^-52
  const double noLimit = -1.0;                          // tFinal of a run without end
  const double tf = model->tFinal;
  if (tf != noLimit && !(t * timeResolution < tf - t)) return false;
  return model->stopRequested == 0;
}

bool rt_LoopWouldStep(const SimModel* model) { return rt_LoopWouldStepAt(model, model->t[0]); }

void print_usage() {
  std::printf("usage: %s -tf <finaltime> -w -port <TCPport>\n", "trelvane");
  std::printf("arguments:\n");
  std::printf(
      "  -tf <finaltime> - overrides final time specified in Plendrix (inf for no limit).\n");
  std::printf("  -w              - waits for Plendrix to start model in External Mode.\n");
  std::printf(
      "  -port <TCPport> - overrides 17725 default port in External Mode, valid range 256 to "
      "65535.\n");
}
