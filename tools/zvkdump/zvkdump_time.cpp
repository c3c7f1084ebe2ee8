// Time axes of signals: tout itself, or the fixed step recovered from it.
//
// tout is read in pieces through a cursor (it may be as long as the
// signals); a tout that cannot be read gives no time axis.
#include "zvkdump_time.h"

#include <cmath>
#include <cstring>

namespace {

// Relative tolerance of the spacing test of rule 1, which only labels the
// spectrum's frequencies: times written as k x step in doubles differ from
// an even spacing by a few units in the last place.
const double kSpacingTolerance = 1e-9;

// Values of tout read at once.
const size_t kPiece = 4096;

bool isTout(const ZdArray* a) {
  return a->kind == ZD_ARRAY_NUMERIC && !a->isComplex && a->count >= 1 && a->nameLength == 4 &&
         memcmp(a->name, "tout", 4) == 0;
}

// tout's values, a piece at a time.
struct ToutReader {
  ZdCursor cursor;
  const ZdArray* tout;
  double values[kPiece];
  size_t first;  // of the piece held
  size_t held;
  bool failed;
};

void readerStart(ToutReader* r, const ZdFile* file, const ZdArray* tout) {
  zd_CursorStart(&r->cursor, &file->access);
  r->tout = tout;
  r->first = 0;
  r->held = 0;
  r->failed = false;
}

// tout(i), NaN when it cannot be read.
double toutAt(ToutReader* r, size_t i) {
  if (i < r->first || i >= r->first + r->held) {
    const size_t n = r->tout->count - i < kPiece ? r->tout->count - i : kPiece;
    ZdError err;
    if (!zd_ReadDoubles(&r->cursor, &r->tout->re, i, n, r->values, &err)) {
      r->failed = true;
      return NAN;
    }
    r->first = i;
    r->held = n;
  }
  return r->values[i - r->first];
}

// The step of an evenly spaced, increasing tout, or 0 when it is not one.
double evenStep(ToutReader* r) {
  const size_t m = r->tout->count;
  if (m < 2) {
    return 0.0;
  }
  const double first = toutAt(r, 0);
  const double last = toutAt(r, m - 1);
  const double step = (last - first) / static_cast<double>(m - 1);
  if (!std::isfinite(step) || !(step > 0.0)) {
    return 0.0;
  }
  const double slack =
      kSpacingTolerance * std::fmax(std::fabs(first), std::fabs(last)) + 1e-6 * step;
  for (size_t k = 0; k < m; k++) {
    const double expected = first + static_cast<double>(k) * step;
    if (!(std::fabs(toutAt(r, k) - expected) <= slack)) {
      return 0.0;
    }
  }
  return step;
}

// True when tout(i) is (firstTick + i) x step, to the bit, for every i.
bool ticksOfStep(ToutReader* r, size_t firstTick, double step) {
  for (size_t i = 0; i < r->tout->count; i++) {
    if (!(static_cast<double>(firstTick + i) * step == toutAt(r, i))) {
      return false;
    }
  }
  return true;
}

// The step S with tout(i) = (firstTick + i) x S for every i, or 0. A double
// product is within half a unit of the exact one, so S lies within a unit
// or two of the last time divided by its tick: those few doubles, the
// nearest first, are all there is to try.
double exactStep(ToutReader* r, size_t firstTick) {
  const size_t lastTick = firstTick + r->tout->count - 1;
  const double estimate = toutAt(r, r->tout->count - 1) / static_cast<double>(lastTick);
  if (!std::isfinite(estimate) || !(estimate > 0.0)) {
    return 0.0;
  }
  double below = estimate;
  double above = estimate;
  if (ticksOfStep(r, firstTick, estimate)) {
    return estimate;
  }
  for (int distance = 1; distance <= 2; distance++) {
    below = std::nextafter(below, 0.0);
    above = std::nextafter(above, INFINITY);
    if (below > 0.0 && ticksOfStep(r, firstTick, below)) {
      return below;
    }
    if (ticksOfStep(r, firstTick, above)) {
      return above;
    }
  }
  return 0.0;
}

// The axis of nSamples samples beside tout, as far as tout can be read.
ZdTimeAxis axisOf(ToutReader* r, size_t nSamples) {
  ZdTimeAxis axis = {ZD_TIME_NONE, r->tout, 0.0};
  if (nSamples == r->tout->count) {
    axis.rule = ZD_TIME_TOUT;
    axis.step = evenStep(r);
    return axis;
  }
  // Rule 2 needs two times at least: one alone fits any step.
  if (nSamples < r->tout->count || r->tout->count < 2) {
    return axis;
  }
  const double step = exactStep(r, nSamples - r->tout->count);
  if (step != 0.0) {
    axis.rule = ZD_TIME_FIXED_STEP;
    axis.step = step;
  }
  return axis;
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
  ZdTimeAxis none = {ZD_TIME_NONE, nullptr, 0.0};
  const ZdArray* tout = zd_FindTout(file);
  if (tout == nullptr || nSamples == 0) {
    return none;
  }
  ToutReader* r = static_cast<ToutReader*>(rt_Malloc(sizeof(ToutReader)));
  if (r == nullptr) {
    return none;
  }
  readerStart(r, file, tout);
  ZdTimeAxis axis = axisOf(r, nSamples);
  if (r->failed) {
    axis.rule = ZD_TIME_NONE;
  }
  zd_CursorEnd(&r->cursor);
  rt_Free(r);
  return axis;
}

bool zd_SampleTimes(ZdCursor* cursor, const ZdTimeAxis* axis, size_t first, size_t n, double* out) {
  if (axis->rule == ZD_TIME_TOUT) {
    ZdError err;
    return zd_ReadDoubles(cursor, &axis->tout->re, first, n, out, &err);
  }
  for (size_t k = 0; k < n; k++) {
    out[k] = static_cast<double>(first + k) * axis->step;
  }
  return true;
}

double zd_SampleTime(const ZdFile* file, const ZdTimeAxis* axis, size_t k) {
  ZdCursor cursor;
  zd_CursorStart(&cursor, &file->access);
  double t = NAN;
  if (!zd_SampleTimes(&cursor, axis, k, 1, &t)) {
    t = NAN;
  }
  zd_CursorEnd(&cursor);
  return t;
}
