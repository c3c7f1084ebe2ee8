// The time axis of a signal, where the file lets it be derived honestly.
//
// Two rules, tried in order, both on the top-level numeric vector "tout":
//   1. a signal of as many samples as tout has sample k at tout(k);
//   2. a longer signal of n samples next to a tout of m times that are
//      exactly the times of the signal's last m samples on a fixed step S,
//      tout(i) = (n - m + i) x S as doubles, has sample k, counting from 0,
//      at k x S. The program computes every time as tick x step and keeps
//      the last 1000 times of a run whose every step is logged, so S is
//      recovered to the bit, and a time is the very double the program
//      stepped at, whatever the length of the run.
// Otherwise there is no time axis and views fall back to the sample index.
#ifndef ZVKDUMP_TIME_H
#define ZVKDUMP_TIME_H

#include <cstddef>

#include "zvkdump_reader.h"

enum ZdTimeRule { ZD_TIME_NONE = 0, ZD_TIME_TOUT, ZD_TIME_FIXED_STEP };

struct ZdTimeAxis {
  ZdTimeRule rule;
  const ZdArray* tout;
  double step;  // seconds between samples: S (rule 2), tout's even spacing or 0 (rule 1)
};

// The top-level "tout" vector of the file, or nullptr.
const ZdArray* zd_FindTout(const ZdFile* file);

// The time axis of a signal of nSamples samples. tout is read through a
// cursor of its own, in pieces; a tout that cannot be read gives none.
ZdTimeAxis zd_TimeAxis(const ZdFile* file, size_t nSamples);

// Times of samples [first, first + n) on an axis whose rule is not
// ZD_TIME_NONE, read through `cursor` for rule 1; false when tout cannot
// be read.
bool zd_SampleTimes(ZdCursor* cursor, const ZdTimeAxis* axis, size_t first, size_t n, double* out);

// Time of sample k (0-based) on an axis whose rule is not ZD_TIME_NONE (NaN
// when tout cannot be read): one value, for the few a caller needs.
double zd_SampleTime(const ZdFile* file, const ZdTimeAxis* axis, size_t k);

#endif
