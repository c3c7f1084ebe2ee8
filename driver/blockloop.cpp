// The run loop's block step: many base-rate steps at once while the end of
// the run is still far, with exactly the effect of as many rt_StepOnce calls.
//
// The timing engine is advanced step by step first, each step checked
// against the run loop's own end condition at the very time the loop would
// check it, so a block never runs a step the loop would not run. The model
// then computes the block's outputs and updates in one go (model/), and the
// values go to the logging points and the time to the logging context's
// time variable, one row per step as the per-step appends would put them.
// A block is used only when nothing can end a step early (no overrun, no
// model error) and the logging context logs nothing but the time: states
// and outputs of the context are read from the model's signals each step,
// which a block does not keep. Otherwise the step is an ordinary one.
#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "sim/sim.h"

namespace {

// Steps per block: a fraction of a millisecond of work, so that a stop
// request, looked at between blocks, is answered within a few milliseconds.
const int kBlockSteps = 8192;

const double kTimeResolution = 2.220446049250313e-16;  // 2^-52, as in the run loop

// Only the main thread runs blocks; the buffers are reused by every block.
double blockTimes[kBlockSteps];
double blockOutputs[kBlockSteps];
double blockNoise[kBlockSteps];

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

// The run loop's condition for running one more step.
bool loopWouldStep(const SimModel* model) {
  const double tf = model->tFinal;
  if (tf != -1.0) {
    const double t = model->t[0];
    if (!(t * kTimeResolution < tf - t)) return false;
  }
  return model->stopRequested == 0;
}

}  // namespace

int rt_StepBlock(SimModel* model) {
  if (!blockEligible(model)) {
    rt_StepOnce(model);
    return 1;
  }
  // The first step was checked by the run loop; the others are checked here.
  int steps = 0;
  while (steps < kBlockSteps && (steps == 0 || loopWouldStep(model))) {
    blockTimes[steps] = model->t[0];  // the time log_UpdateLogging records
    model->solver->tNext = rt_TimingAdvanceTick();
    rt_TimingUpdateTaskHits(model->numSampleTimes, model->timingData, model->sampleHits, model->t);
    if (model->sampleTimes[0] == 0.0) model->t[0] = model->solver->tNext;
    ++steps;
  }

  model_StepBlock(steps, blockOutputs, blockNoise);

  LogVariable* timeVar = model->logInfo->context->timeVar;
  for (int k = 0; k < steps; ++k) {
    log_UpdateStructVar(modelStates.outputLogVar, nullptr, &blockOutputs[k]);
    log_UpdateStructVar(modelStates.noiseLogVar, nullptr, &blockNoise[k]);
    if (timeVar != nullptr) log_UpdateVar(timeVar, &blockTimes[k]);
  }
  return steps;
}
