// The time axis of a signal, where the file lets it be derived honestly.
//
// Two rules, tried in order, both on the top-level numeric vector "tout":
//   1. a signal of as many samples as tout has sample k at tout(k);
//   2. a longer signal next to a tout of evenly spaced times (the program
//      keeps the last 1000 times of a fixed step, every sample of a finite
//      run) has sample k, counting from 0, at k x step, the step being
//      tout's spacing; it is used only when tout's first and last times are
//      those of samples n - m and n - 1 (tout has m times, the signal n).
// Otherwise there is no time axis and views fall back to the sample index.
#ifndef ZVKDUMP_TIME_H
#define ZVKDUMP_TIME_H

#include <cstddef>

#include "zvkdump_reader.h"

enum ZdTimeRule { ZD_TIME_NONE = 0, ZD_TIME_TOUT, ZD_TIME_FIXED_STEP };

struct ZdTimeAxis {
  ZdTimeRule rule;
  const ZdArray* tout;
  double step;  // seconds between samples (rule 2; rule 1 when tout is even)
  double rate;  // 1 / step when that is a whole number of samples per second, else 0
};

// The top-level "tout" vector of the file, or nullptr.
const ZdArray* zd_FindTout(const ZdFile* file);

// The time axis of a signal of nSamples samples.
ZdTimeAxis zd_TimeAxis(const ZdFile* file, size_t nSamples);

// Time of sample k (0-based) on an axis whose rule is not ZD_TIME_NONE. With
// a whole sample rate it is k / rate, the double nearest to k x step for the
// decimal step, rather than k times the step's own rounding error.
double zd_SampleTime(const ZdFile* file, const ZdTimeAxis* axis, size_t k);

#endif
