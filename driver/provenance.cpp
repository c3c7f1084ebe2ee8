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
// first step, so the file's plan places it with the rest; the start states
// (known once the model has started) and the last time (at the end) are
// set into it before it is written, at the end.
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

const char* rt_AddRunRecord(const RunSetup* setup, LogInfo* logInfo) {
  LogRecordField fields[kMostFields];
  double values[kMostValues];
  if (modelParamCount + kOtherFields > kMostFields) return kMemoryAllocationError;
  const double finalTime = setup->finalTime < 0.0 ? rtInf : setup->finalTime;
  const double notYet = 0.0;  // set at the end
  const double run = static_cast<double>(setup->run);
  int n = 0;
  fields[n++] = {"version", setup->version, nullptr, 0};
  fields[n++] = {"finalTime", nullptr, &finalTime, 1};
  fields[n++] = {"lastTime", nullptr, &notYet, 1};
  fields[n++] = {"run", nullptr, &run, 1};
  int used = 0;
  for (int i = 0; i < modelParamCount; ++i) {
    const ModelParamInfo* info = &modelParamTable[i];
    if (info->count > kMostValues - used) return kMemoryAllocationError;
    model_GetParam(&setup->params, info, &values[used]);
    fields[n++] = {info->name, nullptr, &values[used], info->count};
    used += info->count;
  }
  const double starts[2] = {static_cast<double>(setup->sourceStart[0]),
                            static_cast<double>(setup->sourceStart[1])};
  fields[n++] = {"noise1StartState", nullptr, &starts[0], 1};
  fields[n++] = {"noise2StartState", nullptr, &starts[1], 1};
  const char* error = nullptr;
  if (log_CreateRecordVar(logInfo, &error, kRecordName, fields, n) == nullptr) return error;
  return nullptr;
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
    log_SetRecordNumbers(r, "noise1StartState", &starts[0], 1);
    log_SetRecordNumbers(r, "noise2StartState", &starts[1], 1);
  }
}
