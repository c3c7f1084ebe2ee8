// The fading-channel model's entry points: start, one step's
// outputs, one step's state update, and the (empty) termination.
//
// A pulse train feeds a 50-sample delay line and the 101-tap Hilbert
// filter; two Gaussian gains weight the two paths, which are summed. The
// records live in params.cpp; the logging points belong to the logging
// context (logging/), which frees them at the end of the run. The step
// allocates nothing and cannot fail: the only failure is the creation of a
// logging point in `model_Start`, left in `simModel.errorStatus`.
//
// Order matters: the pulse counter changes in the
// outputs, the delay line is read by the outputs and then overwritten at the
// same index by the update, and source 1 draws before, source 2 after, that
// write. Every floating-point expression keeps the order written here.
#include "model/model.h"

#include <cmath>

#include "logging/logging.h"
#include "sim/sim.h"

namespace {

const double kPulseSampleTime = 0.0002;  // pulse generator's sample time (s)
const double kRoundingOffset = 0.5;      // rounds the start time to a sample count
const double kLogSampleTime = 0.0002;    // logging points' sample time (s)
const int kFilterStateStride = 101;      // length of `filterStates`
const int kFilterNumOrder = 100;         // 101 taps
const int kFilterDenOrder = 0;           // FIR

// One value of a random source: the Gaussian draw scaled, then shifted.
double drawSource(uint32_t* state, double stdDev, double mean) {
  return rt_GaussianDraw(state) * stdDev + mean;
}

}  // namespace

// Stops at the first logging point that cannot be made: the error text is
// then in `simModel.errorStatus` and the initial states are not set (the
// random values already drawn stay as drawn).
void model_Start() {
  ModelStates* s = &modelStates;
  const ModelParams* p = &modelParams;

  modelSourceStarts.source1 = model_SourceStart(p->noise1Seed, modelSourceJumps.source1);
  modelSourceStarts.source2 = model_SourceStart(p->noise2Seed, modelSourceJumps.source2);
  s->seed1 = modelSourceStarts.source1;
  s->noiseValue1 = drawSource(&s->seed1, p->noise1StdDev, p->noise1Mean);

  s->pulseCounter = model_StartCounter(p, simModel.tStart);

  s->seed2 = modelSourceStarts.source2;
  s->noiseValue2 = drawSource(&s->seed2, p->noise2StdDev, p->noise2Mean);

  s->outputLogVar = log_CreateStructVar(simModel.logInfo, simModel.tFinal, simModel.stepSize,
                                        &simModel.errorStatus, "RayleighPDFOutput", false, 0, 1,
                                        kLogSampleTime, &outputSignalInfo, "trelvane/To Workspace");
  if (s->outputLogVar == nullptr) {
    return;
  }
  s->noiseLogVar = log_CreateStructVar(simModel.logInfo, simModel.tFinal, simModel.stepSize,
                                       &simModel.errorStatus, "AWGN", false, 0, 1, kLogSampleTime,
                                       &noiseSignalInfo, "trelvane/To Workspace1");
  if (s->noiseLogVar == nullptr) {
    return;
  }
  // The blocks' scratch, off the stack: obtained now, so that its failure
  // ends the start like a logging point that cannot be made.
  if (model_ReserveBlockScratch(nullptr) != 0) {
    simModel.errorStatus = kMemoryAllocationError;
    return;
  }

  model_InitStates();
}

// The start time's sample count modulo the period; a negative count is
// kept, so the pulse stays off until it reaches 0.
int model_StartCounter(const ModelParams* p, double tStart) {
  const int n = static_cast<int>(std::floor(tStart / kPulseSampleTime + kRoundingOffset));
  if (n > 0) {
    return n -
           static_cast<int>(p->pulsePeriod * std::floor(static_cast<double>(n) / p->pulsePeriod));
  }
  return n;
}

void model_InitStates() {
  ModelStates* s = &modelStates;
  // The first step reads entry L - 1 and the index then wraps to 0, so a
  // value written at step k is read again at step k + L.
  s->delayIndex = modelParams.delayLength - 1;
  rt_FillRepeat(s->delayBuffer, &modelParams.delayInitial, 51, static_cast<int>(sizeof(double)));
  for (int i = 0; i < 100; ++i) {
    s->filterStates[i] = modelParams.filterInitial;
  }
  s->filterStates[100] = 0.0;
}

// Uses the random values drawn by the previous start or update. The pulse of
// this step is decided from the counter before it advances.
void model_Outputs(int taskId) {
  (void)taskId;
  ModelStates* s = &modelStates;
  ModelBlockIO* o = &modelBlockIO;
  const ModelParams* p = &modelParams;

  o->noise1 = s->noiseValue1;
  o->weight1Raw = p->gain1 * o->noise1 + p->bias1;
  o->weight1 = o->weight1Raw;

  const double delayed = s->delayBuffer[s->delayIndex];

  const double count = static_cast<double>(s->pulseCounter);
  if (count < p->pulseWidth && s->pulseCounter >= 0) {
    o->pulse = p->pulseAmplitude;
  } else {
    o->pulse = 0.0;
  }
  if (count < p->pulsePeriod - 1.0) {
    s->pulseCounter++;
  } else {
    s->pulseCounter = 0;
  }

  rt_TransposedFilter(&o->pulse, &o->filtered, s->filterStates, kFilterStateStride, 1, 1,
                      p->filterNum, kFilterNumOrder, p->filterDen, kFilterDenOrder, 1);

  o->noise2 = s->noiseValue2;
  o->weight2Raw = p->gain2 * o->noise2 + p->bias2;
  o->weight2 = o->weight2Raw;

  const double y = (o->weight1 * delayed) + (o->filtered * o->weight2);
  log_UpdateStructVar(s->outputLogVar, nullptr, &y);
  const double w = o->weight2;
  log_UpdateStructVar(s->noiseLogVar, nullptr, &w);
}

// Source 1 draws before the delay line write, source 2 after it. The entry
// just read by the outputs takes this step's pulse; the index wraps at
// `delayLength`, so entry 50 of the buffer is never touched.
void model_Update(int taskId) {
  (void)taskId;
  ModelStates* s = &modelStates;
  const ModelParams* p = &modelParams;

  s->noiseValue1 = drawSource(&s->seed1, p->noise1StdDev, p->noise1Mean);

  s->delayBuffer[s->delayIndex] = modelBlockIO.pulse;
  s->delayIndex++;
  while (s->delayIndex >= p->delayLength) {
    s->delayIndex -= p->delayLength;
  }

  s->noiseValue2 = drawSource(&s->seed2, p->noise2StdDev, p->noise2Mean);
}

void model_Terminate() {}

uint32_t model_SourceStart(double configuredSeed, uint64_t jump) {
  // A seed outside 0 ... 2^32 - 1 cannot be converted; the parameter table
  // never lets one through.
  const bool valid = configuredSeed >= 0.0 && configuredSeed <= 4294967295.0;
  const uint32_t seed = valid ? static_cast<uint32_t>(configuredSeed) : 0u;
  return rt_UniformJump(rt_PrepareSeed(seed), jump);
}
