// Time axes of signals: tout itself, or the fixed step recovered from it.
#include "zvkdump_time.h"

#include <cmath>
#include <cstring>

namespace {

// Relative tolerance of the spacing test of rule 1, which only labels the
// spectrum's frequencies: times written as k x step in doubles differ from
// an even spacing by a few units in the last place.
const double kSpacingTolerance = 1e-9;

bool isTout(const ZdArray* a) {
  return a->kind == ZD_ARRAY_NUMERIC && !a->isComplex && a->count >= 1 && a->nameLength == 4 &&
         memcmp(a->name, "tout", 4) == 0;
}

double toutAt(const ZdFile* file, const ZdArray* tout, size_t i) {
  return zd_PartValue(file, &tout->re, i);
}

// The step of an evenly spaced, increasing tout, or 0 when it is not one.
double evenStep(const ZdFile* file, const ZdArray* tout) {
  const size_t m = tout->count;
  if (m < 2) {
    return 0.0;
  }
  const double first = toutAt(file, tout, 0);
  const double last = toutAt(file, tout, m - 1);
  const double step = (last - first) / static_cast<double>(m - 1);
  if (!std::isfinite(step) || !(step > 0.0)) {
    return 0.0;
  }
  const double slack =
      kSpacingTolerance * std::fmax(std::fabs(first), std::fabs(last)) + 1e-6 * step;
  for (size_t k = 0; k < m; k++) {
    const double expected = first + static_cast<double>(k) * step;
    if (!(std::fabs(toutAt(file, tout, k) - expected) <= slack)) {
      return 0.0;
    }
  }
  return step;
}

// True when tout(i) is (firstTick + i) x step, to the bit, for every i.
bool ticksOfStep(const ZdFile* file, const ZdArray* tout, size_t firstTick, double step) {
  for (size_t i = 0; i < tout->count; i++) {
    if (!(static_cast<double>(firstTick + i) * step == toutAt(file, tout, i))) {
      return false;
    }
  }
  return true;
}

// The step S with tout(i) = (firstTick + i) x S for every i, or 0. A double
// product is within half a unit of the exact one, so S lies within a unit
// or two of the last time divided by its tick: those few doubles, the
// nearest first, are all there is to try.
double exactStep(const ZdFile* file, const ZdArray* tout, size_t firstTick) {
  const size_t lastTick = firstTick + tout->count - 1;
  const double estimate = toutAt(file, tout, tout->count - 1) / static_cast<double>(lastTick);
  if (!std::isfinite(estimate) || !(estimate > 0.0)) {
    return 0.0;
  }
  double below = estimate;
  double above = estimate;
  if (ticksOfStep(file, tout, firstTick, estimate)) {
    return estimate;
  }
  for (int distance = 1; distance <= 2; distance++) {
    below = std::nextafter(below, 0.0);
    above = std::nextafter(above, INFINITY);
    if (below > 0.0 && ticksOfStep(file, tout, firstTick, below)) {
      return below;
    }
    if (ticksOfStep(file, tout, firstTick, above)) {
      return above;
    }
  }
  return 0.0;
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
  ZdTimeAxis axis = {ZD_TIME_NONE, nullptr, 0.0};
  const ZdArray* tout = zd_FindTout(file);
  if (tout == nullptr || nSamples == 0) {
    return axis;
  }
  axis.tout = tout;
  if (nSamples == tout->count) {
    axis.rule = ZD_TIME_TOUT;
    axis.step = evenStep(file, tout);
    return axis;
  }
  // Rule 2 needs two times at least: one alone fits any step.
  if (nSamples < tout->count || tout->count < 2) {
    return axis;
  }
  const double step = exactStep(file, tout, nSamples - tout->count);
  if (step != 0.0) {
    axis.rule = ZD_TIME_FIXED_STEP;
    axis.step = step;
  }
  return axis;
}

double zd_SampleTime(const ZdFile* file, const ZdTimeAxis* axis, size_t k) {
  if (axis->rule == ZD_TIME_TOUT) {
    return toutAt(file, axis->tout, k);
  }
  return static_cast<double>(k) * axis->step;
}
