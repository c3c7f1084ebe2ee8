// Statistics of one data part for the tree and the picture.
#include "zvkdump_stats.h"

#include <cmath>
#include <cstring>

ZdStats zd_ComputeStats(const ZdFile* file, const ZdPart* part) {
  ZdStats s;
  memset(&s, 0, sizeof s);
  s.count = part->count;
  if (s.count == 0) {
    return s;
  }
  s.first = zd_PartValue(file, part, 0);
  s.last = zd_PartValue(file, part, s.count - 1);
  double sum = 0.0;
  size_t used = 0;
  for (size_t i = 0; i < s.count; i++) {
    const double v = zd_PartValue(file, part, i);
    if (std::isnan(v)) {
      s.nanCount++;
      continue;
    }
    if (used == 0 || v < s.min) {
      s.min = v;
    }
    if (used == 0 || v > s.max) {
      s.max = v;
    }
    sum += v;
    used++;
  }
  if (used == 0) {
    s.min = s.max = s.mean = s.std = NAN;
    return s;
  }
  s.mean = sum / static_cast<double>(used);
  double squares = 0.0;
  for (size_t i = 0; i < s.count; i++) {
    const double v = zd_PartValue(file, part, i);
    if (!std::isnan(v)) {
      squares += (v - s.mean) * (v - s.mean);
    }
  }
  s.std = used > 1 ? std::sqrt(squares / static_cast<double>(used - 1)) : 0.0;
  return s;
}
