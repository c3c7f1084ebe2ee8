// Time axes of signals: tout itself, or the fixed step read from its spacing.
#include "zvkdump_time.h"

#include <cmath>
#include <cstring>

namespace {

// Relative tolerance of the spacing test: times written as k x step in
// doubles differ from each other by a few units in the last place.
const double kSpacingTolerance = 1e-9;

bool isTout(const ZdArray* a) {
  return a->kind == ZD_ARRAY_NUMERIC && !a->isComplex && a->count >= 2 && a->nameLength == 4 &&
         memcmp(a->name, "tout", 4) == 0;
}

// The step of an evenly spaced, increasing tout, or 0 when it is not one.
double evenStep(const ZdFile* file, const ZdArray* tout) {
  const size_t m = tout->count;
  const double first = zd_PartValue(file, &tout->re, 0);
  const double last = zd_PartValue(file, &tout->re, m - 1);
  const double step = (last - first) / static_cast<double>(m - 1);
  if (!std::isfinite(step) || !(step > 0.0)) {
    return 0.0;
  }
  const double slack =
      kSpacingTolerance * std::fmax(std::fabs(first), std::fabs(last)) + 1e-6 * step;
  for (size_t k = 0; k < m; k++) {
    const double expected = first + static_cast<double>(k) * step;
    if (!(std::fabs(zd_PartValue(file, &tout->re, k) - expected) <= slack)) {
      return 0.0;
    }
  }
  return step;
}

}  // namespace

const ZdArray* zd_FindTout(const ZdFile* file) {
  for (size_t i = 0; i < file->nVars; i++) {
    if (isTout(&file->vars[i])) {
      return &file->vars[i];
    }
  }
  return nullptr;
}

ZdTimeAxis zd_TimeAxis(const ZdFile* file, size_t nSamples) {
  ZdTimeAxis axis = {ZD_TIME_NONE, nullptr, 0.0, 0.0};
  const ZdArray* tout = zd_FindTout(file);
  if (tout == nullptr || nSamples < 2) {
    return axis;
  }
  axis.tout = tout;
  const double step = evenStep(file, tout);
  if (step != 0.0) {
    const double rate = std::round(1.0 / step);
    if (rate >= 1.0 && std::fabs(1.0 / step - rate) <= kSpacingTolerance * rate) {
      axis.rate = rate;
    }
  }
  if (nSamples == tout->count) {
    axis.rule = ZD_TIME_TOUT;
    axis.step = step;
    return axis;
  }
  const size_t m = tout->count;
  if (step == 0.0 || nSamples < m) {
    return axis;
  }
  const double first = zd_PartValue(file, &tout->re, 0);
  const double last = zd_PartValue(file, &tout->re, m - 1);
  const double slack = 1e-6 * step;
  if (std::fabs(static_cast<double>(nSamples - 1) * step - last) <= slack &&
      std::fabs(static_cast<double>(nSamples - m) * step - first) <= slack) {
    axis.rule = ZD_TIME_FIXED_STEP;
    axis.step = axis.rate != 0.0 ? 1.0 / axis.rate : step;
  }
  return axis;
}

double zd_SampleTime(const ZdFile* file, const ZdTimeAxis* axis, size_t k) {
  if (axis->rule == ZD_TIME_TOUT) {
    return zd_PartValue(file, &axis->tout->re, k);
  }
  if (axis->rate != 0.0) {
    return static_cast<double>(k) / axis->rate;
  }
  return static_cast<double>(k) * axis->step;
}
