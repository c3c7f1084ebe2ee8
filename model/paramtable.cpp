// The parameters a user may set, by name: one table that says, for each,
// where its values live in `ModelParams`, how many there are and what they
// may be, and the one function that stores a named value.
//
// Every way of setting a parameter goes through `model_SetParam`, so a
// value the model cannot take (an infinity, a NaN, a seed that is not a
// whole number of 32 bits, a delay line longer than its buffer) is refused
// in one place. The ranges keep every later step defined: the seeds convert
// exactly to 32-bit integers, a delay of L uses entries 0 ... L - 1 of the
// 51-entry line, and a pulse period of at most 2^31 keeps the int sample
// counter, which climbs to the smallest whole number not below the period
// less one, within its range however long the run.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "model/model.h"

namespace {

const double kAnyFinite = DBL_MAX;
const double kLongestPulsePeriod = 2147483648.0;  // 2^31 samples
const double kLargestSeed = 4294967295.0;         // 2^32 - 1

}  // namespace

#define PARAM_NUMBER_ENTRY(field, highest) \
  { #field, PARAM_NUMBER, 1, -kAnyFinite, highest, offsetof(ModelParams, field), 0 }

const ModelParamInfo modelParamTable[] = {
    {"noise1Seed", PARAM_WHOLE, 1, 0.0, kLargestSeed, offsetof(ModelParams, noise1Seed), 0},
    PARAM_NUMBER_ENTRY(noise1Mean, kAnyFinite),
    PARAM_NUMBER_ENTRY(noise1StdDev, kAnyFinite),
    PARAM_NUMBER_ENTRY(gain1, kAnyFinite),
    PARAM_NUMBER_ENTRY(bias1, kAnyFinite),
    {"noise2Seed", PARAM_WHOLE, 1, 0.0, kLargestSeed, offsetof(ModelParams, noise2Seed), 0},
    PARAM_NUMBER_ENTRY(noise2Mean, kAnyFinite),
    PARAM_NUMBER_ENTRY(noise2StdDev, kAnyFinite),
    PARAM_NUMBER_ENTRY(gain2, kAnyFinite),
    PARAM_NUMBER_ENTRY(bias2, kAnyFinite),
    PARAM_NUMBER_ENTRY(pulseAmplitude, kAnyFinite),
    PARAM_NUMBER_ENTRY(pulsePeriod, kLongestPulsePeriod),
    PARAM_NUMBER_ENTRY(pulseWidth, kAnyFinite),
    {"delayLength", PARAM_WHOLE, 1, 1.0, 50.0, offsetof(ModelParams, delayLength), 1},
    PARAM_NUMBER_ENTRY(delayInitial, kAnyFinite),
    {"filterNum", PARAM_NUMBER, 101, -kAnyFinite, kAnyFinite, offsetof(ModelParams, filterNum), 0},
    PARAM_NUMBER_ENTRY(filterInitial, kAnyFinite),
};

#undef PARAM_NUMBER_ENTRY

const int modelParamCount = static_cast<int>(sizeof modelParamTable / sizeof modelParamTable[0]);

const ModelParamInfo* model_FindParam(const char* name) {
  for (int i = 0; i < modelParamCount; ++i) {
    if (std::strcmp(modelParamTable[i].name, name) == 0) return &modelParamTable[i];
  }
  return nullptr;
}

bool model_ParamValueFits(const ModelParamInfo* info, double value) {
  // Written so that a NaN fails every test.
  if (!(value >= info->lowest && value <= info->highest)) return false;
  return info->kind != PARAM_WHOLE || std::floor(value) == value;
}

int model_SetParam(ModelParams* params, const ModelParamInfo* info, const double* values,
                   int count) {
  if (count != info->count) return 1;
  for (int i = 0; i < count; ++i) {
    if (!model_ParamValueFits(info, values[i])) return 1;
  }
  unsigned char* place = reinterpret_cast<unsigned char*>(params) + info->offset;
  if (info->isInt) {
    const int whole = static_cast<int>(values[0]);
    std::memcpy(place, &whole, sizeof whole);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    // A whole number is kept as +0.0 rather than -0.0: the seed 0 is one value.
    const double v = info->kind == PARAM_WHOLE ? values[i] + 0.0 : values[i];
    std::memcpy(place + i * sizeof(double), &v, sizeof v);
  }
  return 0;
}

void model_GetParam(const ModelParams* params, const ModelParamInfo* info, double* values) {
  const unsigned char* place = reinterpret_cast<const unsigned char*>(params) + info->offset;
  if (info->isInt) {
    int whole;
    std::memcpy(&whole, place, sizeof whole);
    values[0] = static_cast<double>(whole);
    return;
  }
  std::memcpy(values, place, static_cast<size_t>(info->count) * sizeof(double));
}

void model_DescribeParam(const ModelParamInfo* info, char* out, size_t size) {
  if (size == 0) return;
  if (info->kind == PARAM_WHOLE) {
    std::snprintf(out, size, "a whole number from %.17g to %.17g", info->lowest, info->highest);
  } else if (info->count > 1) {
    std::snprintf(out, size, "%d finite numbers separated by commas", info->count);
  } else if (info->highest < kAnyFinite) {
    std::snprintf(out, size, "a finite number no greater than %.17g", info->highest);
  } else {
    std::snprintf(out, size, "a finite number");
  }
}
