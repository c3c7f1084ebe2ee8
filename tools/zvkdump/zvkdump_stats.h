// Statistics of one data part: NaN left out and counted, the sample standard
// deviation (n - 1).
#ifndef ZVKDUMP_STATS_H
#define ZVKDUMP_STATS_H

#include <cstddef>

#include "zvkdump_reader.h"

struct ZdStats {
  size_t count;
  size_t nanCount;
  double min;
  double max;
  double mean;
  double std;
  double first;
  double last;
  size_t minIndex;  // where min and max are, for printing them exactly
  size_t maxIndex;
};

ZdStats zd_ComputeStats(const ZdFile* file, const ZdPart* part);

#endif
