// The step function and the run state.
//
// rt_StepOnce is one base-rate step of the model: the run loop's step where
// a block cannot be used (rt_StepBlock), and the final step at the final time.
// The overrun count is raised on entry and lowered only on normal
// completion, so a step that returns early (model error, logging failure)
// leaves it raised and the run ends with the overrun report.
#include <cstdint>

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "sim/sim.h"

RunState runState;
std::atomic<int> rt_InterruptRequested{0};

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
  runState.lastStepTime = model->t[0];
  model_Update(0);
  rt_TimingUpdateTaskHits(model->numSampleTimes, model->timingData, model->sampleHits, model->t);
  if (model->sampleTimes[0] == 0.0) model->t[0] = model->solver->tNext;  // continuous base rate
  runState.overrunCount--;
}

bool rt_BeforeFinalTime(double t, double tFinal) {
  const double timeResolution = 2.220446049250313e-16;  // 2^-52
  return tFinal == kNoFinalTime || t * timeResolution < tFinal - t;
}

bool rt_LoopWouldStepAt(const SimModel* model, double t) {
  return rt_BeforeFinalTime(t, model->tFinal) && model->stopRequested == 0;
}

bool rt_LoopWouldStep(const SimModel* model) { return rt_LoopWouldStepAt(model, model->t[0]); }

// The loop steps before every time at which its test holds, and the times
// only grow, so the test holds for the first n0 rounds and for none after:
// n0 is found by halving, on the times the rounds will have.
int64_t rt_RunStepsAtMost(const SimModel* model) {
  // No final time: -1.0 (or anything else below 0, or NaN).
  if (!(model->tFinal >= 0.0) || model->timingData == nullptr) return 0;
  const bool continuousBase = model->sampleTimes[0] == 0.0;
  const double t0 = model->t[0];
  const auto holdsAfter = [&](int64_t rounds) {
    const double t =
        rt_TimingTimeAfter(model->timingData, t0, continuousBase, static_cast<double>(rounds));
    return rt_LoopWouldStepAt(model, t);  // false for NaN
  };
  const int64_t limit = int64_t{1} << 32;
  if (!holdsAfter(0)) return 1;  // no step in the loop; the final step only
  // Times that do not grow (a task that never hits) never end the loop.
  if (holdsAfter(limit) || !(rt_TimingTimeAfter(model->timingData, t0, continuousBase, 1.0) > t0)) {
    return 0;
  }
  int64_t holds = 0;      // the test holds after this many rounds
  int64_t fails = limit;  // and no longer after this many
  while (fails - holds > 1) {
    const int64_t middle = holds + (fails - holds) / 2;
    if (holdsAfter(middle)) {
      holds = middle;
    } else {
      fails = middle;
    }
  }
  return fails + 1;  // the loop's steps, and the final one
}
