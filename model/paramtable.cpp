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
// counter, which climbs to the period less one, within its range however
// long the run. The pulse generator counts whole samples: a period below 1
// or between whole numbers, and a width between whole numbers, would act
// as some other whole number does, so only whole numbers are taken, the
// period from 1 on and the width from 0 up to the period (checked once
// every value is set: -p pulseWidth=5 -p pulsePeriod=10 is as good as the
// other order).
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "model/model.h"

namespace {

const double kAnyFinite = DBL_MAX;
// Parameters within this bound keep every logged value far from overflow.
// A Gaussian value is x sqrt(-2 log s / s) with x and y at least 4.6e-10
// from 0 (2 u - 1 of a uniform u = state / (2^31 - 1) is never 0), so
// s = x^2 + y^2 >= 4e-19 and |value| <= sqrt(-2 log s) < 10. With every
// parameter within B = 1e60: a weight (gain x (value x deviation + mean) +
// bias) is below 11 B^2 + B < 1.2e121; the delay line holds the amplitude,
// 0 or its initial value, below B; the filter's output, a sum of 101 taps
// times the pulse plus the initial state, is below 101 B^2 + B < 1.1e122;
// so the output, weight1 x delayed + filtered x weight2, stays below
// 1.4e243, and no step meets an infinity, and so no NaN either (the only
// other ones, log and sqrt of what they cannot take, the draw never asks
// for).
const double kFiniteSignalsBound = 1e60;
const double kLongestPulsePeriod = 2147483648.0;  // 2^31 samples
const double kLargestSeed = 4294967295.0;         // 2^32 - 1

}  // namespace

#define PARAM_NUMBER_ENTRY(field) \
  { #field, PARAM_NUMBER, 1, -kAnyFinite, kAnyFinite, offsetof(ModelParams, field), 0, nullptr }
#define PARAM_WHOLE_ENTRY(field, lowest, highest, atMost) \
  { #field, PARAM_WHOLE, 1, lowest, highest, offsetof(ModelParams, field), 0, atMost }

const ModelParamInfo modelParamTable[] = {
    PARAM_WHOLE_ENTRY(noise1Seed, 0.0, kLargestSeed, nullptr),
    PARAM_NUMBER_ENTRY(noise1Mean),
    PARAM_NUMBER_ENTRY(noise1StdDev),
    PARAM_NUMBER_ENTRY(gain1),
    PARAM_NUMBER_ENTRY(bias1),
    PARAM_WHOLE_ENTRY(noise2Seed, 0.0, kLargestSeed, nullptr),
    PARAM_NUMBER_ENTRY(noise2Mean),
    PARAM_NUMBER_ENTRY(noise2StdDev),
    PARAM_NUMBER_ENTRY(gain2),
    PARAM_NUMBER_ENTRY(bias2),
    PARAM_NUMBER_ENTRY(pulseAmplitude),
    PARAM_WHOLE_ENTRY(pulsePeriod, 1.0, kLongestPulsePeriod, nullptr),
    PARAM_WHOLE_ENTRY(pulseWidth, 0.0, kLongestPulsePeriod, "pulsePeriod"),
    {"delayLength", PARAM_WHOLE, 1, 1.0, 50.0, offsetof(ModelParams, delayLength), 1, nullptr},
    PARAM_NUMBER_ENTRY(delayInitial),
    {"filterNum", PARAM_NUMBER, 101, -kAnyFinite, kAnyFinite, offsetof(ModelParams, filterNum), 0,
     nullptr},
    PARAM_NUMBER_ENTRY(filterInitial),
};

#undef PARAM_NUMBER_ENTRY
#undef PARAM_WHOLE_ENTRY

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
  if (info->kind == PARAM_WHOLE && info->atMost != nullptr) {
    std::snprintf(out, size, "a whole number from %.17g to %s", info->lowest, info->atMost);
  } else if (info->kind == PARAM_WHOLE) {
    std::snprintf(out, size, "a whole number from %.17g to %.17g", info->lowest, info->highest);
  } else if (info->count > 1) {
    std::snprintf(out, size, "%d finite numbers separated by commas", info->count);
  } else {
    std::snprintf(out, size, "a finite number");
  }
}

const ModelParamInfo* model_ParamsAgree(const ModelParams* params) {
  for (int i = 0; i < modelParamCount; ++i) {
    const ModelParamInfo* info = &modelParamTable[i];
    const ModelParamInfo* bound = info->atMost != nullptr ? model_FindParam(info->atMost) : nullptr;
    if (bound == nullptr) continue;
    double value;
    double limit;
    model_GetParam(params, info, &value);
    model_GetParam(params, bound, &limit);
    if (!(value <= limit)) return info;
  }
  return nullptr;
}

bool model_SignalsStayFinite(const ModelParams* params) {
  for (int i = 0; i < modelParamCount; ++i) {
    const ModelParamInfo* info = &modelParamTable[i];
    double values[101];
    model_GetParam(params, info, values);
    for (int k = 0; k < info->count; ++k) {
      if (!(std::fabs(values[k]) <= kFiniteSignalsBound)) return false;
    }
  }
  return true;
}
