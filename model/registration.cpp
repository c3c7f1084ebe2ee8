// The model's registration in the model record.
//
// One static SimModel (sim/sim.h) connects the driver, the timing engine, the model's
// computations and the logging. model_Register clears it as a whole and
// fills it in a fixed order: solver links, the one-element per-task arrays,
// the model's output, parameter and state records, names and times, and the
// model's logging configuration, which asks for the time only ("tout", the
// last 1000 rows). The descriptive counts and checksums are read by nothing.
#include <cstring>

#include "logging/logging.h"
#include "model/model.h"
#include "sim/sim.h"

SimModel simModel;
SolverRecord simSolver;

namespace {

// The per-task arrays of the single task.
double taskSampleTimes[1];
double taskOffsetTimes[1];
double taskTimes[1];
int taskIdList[1];
int taskSampleHits[1];

LogInfo modelLogInfo;

}  // namespace

// Each record is cleared as a whole and then given its starting values field
// by field. Both are needed: the clearing reaches every byte, padding and any
// field added later included, so a second registration starts from the same
// bytes as the first; the assignments are what the model's values actually
// rely on, since the language does not promise that all-zero bytes read as
// 0.0 or as a null pointer.
SimModel* model_Register() {
  std::memset(&simModel, 0, sizeof simModel);

  std::memset(&simSolver, 0, sizeof simSolver);
  simModel.solver = &simSolver;
  simSolver.model = &simModel;
  simSolver.tPtr = &simModel.t;
  simSolver.stepSizePtr = &simModel.stepSize;
  simSolver.errorStatusPtr = &simModel.errorStatus;

  taskSampleTimes[0] = 0.0;
  taskOffsetTimes[0] = 0.0;
  taskTimes[0] = 0.0;
  taskIdList[0] = 0;
  taskSampleHits[0] = 0;
  simModel.sampleTimes = taskSampleTimes;
  simModel.offsetTimes = taskOffsetTimes;
  simModel.t = taskTimes;
  simModel.taskIds = taskIdList;
  simModel.sampleHits = taskSampleHits;

  simSolver.isFixedStep = 1;

  simModel.blockIO = &modelBlockIO;
  std::memset(&modelBlockIO, 0, sizeof modelBlockIO);
  modelBlockIO.noise1 = 0.0;
  modelBlockIO.weight1Raw = 0.0;
  modelBlockIO.weight1 = 0.0;
  modelBlockIO.pulse = 0.0;
  modelBlockIO.filtered = 0.0;
  modelBlockIO.noise2 = 0.0;
  modelBlockIO.weight2Raw = 0.0;
  modelBlockIO.weight2 = 0.0;

  simModel.params = &modelParams;

  simModel.dwork = &modelStates;
  std::memset(&modelStates, 0, sizeof modelStates);
  for (double& entry : modelStates.delayBuffer) entry = 0.0;
  for (double& entry : modelStates.filterStates) entry = 0.0;
  modelStates.noiseValue1 = 0.0;
  modelStates.noiseValue2 = 0.0;

  simModel.path = "trelvane";
  simModel.modelName = "trelvane";

  simModel.tStart = 0.0;
  simModel.tFinal = 10.0;
  simModel.stepSize = 0.0002;
  simSolver.fixedStepSize = 0.0002;

  simModel.logInfo = &modelLogInfo;
  std::memset(&modelLogInfo, 0, sizeof modelLogInfo);
  modelLogInfo.format = 0;
  modelLogInfo.maxRows = 1000;
  modelLogInfo.decimation = 1;
  modelLogInfo.nameModifier = "none";
  modelLogInfo.timeName = "tout";
  modelLogInfo.stateName = "";
  modelLogInfo.finalStateName = "";
  modelLogInfo.outputNames = "";
  modelLogInfo.xSignalInfo = nullptr;
  modelLogInfo.xSignalPtrs = nullptr;
  modelLogInfo.ySignalInfo = nullptr;
  modelLogInfo.ySignalPtrs = nullptr;
  modelLogInfo.context = nullptr;
  modelLogInfo.numOutputPorts = 0;

  simModel.checksums[0] = 0x5D1A3C07u;
  simModel.checksums[1] = 0x2E96B4F1u;
  simModel.checksums[2] = 0x8C0F7A52u;
  simModel.checksums[3] = 0x41E3D96Bu;

  return &simModel;
}

void model_InitSizes() {
  simModel.numContStates = 0;
  simModel.numInputPorts = 0;
  simModel.numOutputPorts = 0;
  simModel.numSampleTimes = 1;
  simModel.numBlocks = 22;
  simModel.numBlockIO = 8;
  simModel.numBlockParams = 124;
}

void model_InitSampleTimes() {
  simModel.sampleTimes[0] = 0.0002;
  simModel.offsetTimes[0] = 0.0;
}
