// Descriptions of logged signals for the logging tests: the one way they
// build a SignalInfo, so that each names only what it is about.
#ifndef TRELVANE_TESTS_SUPPORT_SIGNAL_INFO_H
#define TRELVANE_TESTS_SUPPORT_SIGNAL_INFO_H

#include <cstdint>
#include <cstring>

#include "logging/logging.h"

// numSignals signals of the given widths, dimension counts and dimensions
// (all signals' dimensions one after another), with empty labels and none
// of the optional parts: real doubles, no frames, titles, plot styles or
// block names. Callers set what else they need.
inline SignalInfo describeSignals(int32_t numSignals, const int32_t* widths, const int32_t* numDims,
                                  const int32_t* dims) {
  SignalInfo s;
  std::memset(&s, 0, sizeof s);
  s.numSignals = numSignals;
  s.widths = widths;
  s.numDimsList = numDims;
  s.dimsList = dims;
  s.labels = "";
  return s;
}

#endif
