// The run's account of its making: the structure "trelvaneRun" that a run
// with -p or -run adds to its result file, after the model's variables.
//
// Its fields, in this order: the version text, the final time asked for
// (inf for a run without one), the time of the last step written (the
// final time when the run reached it; NaN when no step was), the run
// number (0 when none was given), every parameter of the parameter table
// as the run used it, in the table's order (filterNum a 101 x 1 column),
// and the generator states the two random sources drew their first values
// from. Every number is a double: the parameters are doubles, and the run
// number, the integer parameters and the states (below 2^31) are whole
// numbers a double holds exactly. The record's shape is known before the
// first step, so the file's plan places it with the rest; a single run's
// start states (known once the model has started) and the last time (at
// the end) are set into it before it is written, at the end. The file of
// an ensemble (-run A-B) holds one record for all its realisations: the run
// number and the two start states become 1 x K rows, entry j those of run
// A + j, known when the record is made; the rest as for one run.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"

namespace {

// Room for the fields and the parameters' values: the table has 17
// parameters of 117 values, and the record 22 fields.
const int kMostFields = 64;
const int kMostValues = 512;
const int kOtherFields = 6;  // version, finalTime, lastTime, run and the two states
const char* const kRecordName = "trelvaneRun";

}  // namespace

const char* const rtRunRecordRowFields[3] = {"run", "noise1StartState", "noise2StartState"};

void rt_RunSourceStarts(const RunSetup* setup, uint64_t run, uint32_t starts[2]) {
  if (setup->stretchDraws == 0 || run == 0) {
    starts[0] = setup->sourceStart[0];
    starts[1] = setup->sourceStart[1];
    return;
  }
  const uint64_t stretch = setup->stretchDraws;
  starts[0] = model_SourceStart(setup->params.noise1Seed, 2 * (run - 1) * stretch);
  starts[1] = model_SourceStart(setup->params.noise2Seed, (2 * run - 1) * stretch);
}

const char* rt_AddRunRecord(const RunSetup* setup, LogInfo* logInfo) {
  LogRecordField fields[kMostFields];
  double values[kMostValues];
  if (modelParamCount + kOtherFields > kMostFields) return kMemoryAllocationError;
  const double finalTime = setup->finalTime < 0.0 ? rtInf : setup->finalTime;
  // One entry for a run; for an ensemble's file one for each realisation.
  const bool rows = setup->lastRun != 0 && !setup->filePerRun;
  const uint64_t count = rows ? setup->lastRun - setup->run + 1 : 1;
  if (count > static_cast<uint64_t>(INT32_MAX) / 3) return kMemoryAllocationError;
  // A single run's start states are set with its last time, at the end.
  double local[3] = {static_cast<double>(setup->run), 0.0, 0.0};
  const double notYet = 0.0;  // set at the end
  double* perRun = local;
  if (count > 1) {
    perRun = static_cast<double*>(log_Malloc(3 * count * sizeof(double)));
    if (perRun == nullptr) return kMemoryAllocationError;
  }
  if (rows) {
    for (uint64_t j = 0; j < count; ++j) {
      uint32_t starts[2];
      rt_RunSourceStarts(setup, setup->run + j, starts);
      perRun[j] = static_cast<double>(setup->run + j);
      perRun[count + j] = static_cast<double>(starts[0]);
      perRun[2 * count + j] = static_cast<double>(starts[1]);
    }
  }
  const int32_t entries = static_cast<int32_t>(count);
  const int32_t asRow = rows ? 1 : 0;
  int n = 0;
  fields[n++] = {"version", setup->version, nullptr, 0};
  fields[n++] = {"finalTime", nullptr, &finalTime, 1};
  fields[n++] = {"lastTime", nullptr, &notYet, 1};
  fields[n++] = {"run", nullptr, perRun, entries, asRow};
  int used = 0;
  for (int i = 0; i < modelParamCount; ++i) {
    const ModelParamInfo* info = &modelParamTable[i];
    if (info->count > kMostValues - used) {
      if (perRun != local) log_Free(perRun);
      return kMemoryAllocationError;
    }
    model_GetParam(&setup->params, info, &values[used]);
    fields[n++] = {info->name, nullptr, &values[used], info->count};
    used += info->count;
  }
  fields[n++] = {"noise1StartState", nullptr, perRun + count, entries, asRow};
  fields[n++] = {"noise2StartState", nullptr, perRun + 2 * count, entries, asRow};
  const char* error = nullptr;
  const bool made = log_CreateRecordVar(logInfo, &error, kRecordName, fields, n) != nullptr;
  if (perRun != local) log_Free(perRun);
  return made ? nullptr : error;
}

void rt_CompleteRunRecord(const RunSetup* setup, LogInfo* logInfo, double lastTime) {
  if (logInfo->context == nullptr) return;
  for (LogRecordVariable* r = logInfo->context->recordVarList; r != nullptr; r = r->next) {
    if (std::strcmp(r->name, kRecordName) != 0) continue;
    const double starts[2] = {static_cast<double>(setup->sourceStart[0]),
                              static_cast<double>(setup->sourceStart[1])};
    // No step: the plain quiet NaN, the same bits on every system.
    const uint64_t quietNaN = 0x7FF8000000000000ull;
    double last = lastTime;
    if (std::isnan(lastTime)) std::memcpy(&last, &quietNaN, sizeof last);
    log_SetRecordNumbers(r, "lastTime", &last, 1);
    // An ensemble file's rows of start states were set when it was made.
    if (setup->lastRun != 0 && !setup->filePerRun) continue;
    log_SetRecordNumbers(r, "noise1StartState", &starts[0], 1);
    log_SetRecordNumbers(r, "noise2StartState", &starts[1], 1);
  }
}
