// Statistics of one data part for the tree, fed a piece at a time.
//
// Values of very large or very small magnitude are scaled by a power of two
// before the sums, so that neither the sum nor the squares of the deviations
// overflow (or vanish) for finite data; the scaling is exact, and values of
// ordinary magnitude are not scaled at all, so that their first pass's plain
// sum is the sum.
#include "zvkdump_stats.h"

#include <cfloat>
#include <cmath>
#include <cstring>

// The statistics are the same bits on every build only when each double
// operation is rounded to double at once, never held wider (x87).
static_assert(FLT_EVAL_METHOD == 0,
              "FLT_EVAL_METHOD is not 0: this target evaluates double arithmetic in wider "
              "registers (x87); on 32-bit x86 build with -msse2 -mfpmath=sse");

namespace {

// Magnitudes up to 2^400 and down to 2^-400 are summed as they are: 2^64
// squares of 2^401 still fit in a double.
const int kPlainExponent = 400;

// Orders two stored 64-bit integers of a part of type `type`.
int compareWide(uint32_t type, int64_t a, int64_t b) {
  if (type == ZD_ELEM_UINT64) {
    const uint64_t x = static_cast<uint64_t>(a);
    const uint64_t y = static_cast<uint64_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// The first pass over doubles: the loop that the large parts run through.
void firstPlain(ZdChain* c, const double* v, size_t n, size_t index) {
  double sum = c->sum;
  double min = c->min;
  double max = c->max;
  size_t minIndex = c->minIndex;
  size_t maxIndex = c->maxIndex;
  size_t nan = c->nanCount;
  const bool none = c->count == c->nanCount;
  bool first = none;
  for (size_t i = 0; i < n; i++) {
    const double x = v[i];
    if (x != x) {
      nan++;
      continue;
    }
    sum += x;
    if (first || x < min) {
      min = x;
      minIndex = index + i;
    }
    if (first || x > max) {
      max = x;
      maxIndex = index + i;
    }
    first = false;
  }
  c->sum = sum;
  c->min = min;
  c->max = max;
  c->minIndex = minIndex;
  c->maxIndex = maxIndex;
  c->nanCount = nan;
  c->count += n;
}

void firstWide(ZdChain* c, const double* v, const int64_t* wide, size_t n, size_t index) {
  for (size_t i = 0; i < n; i++) {
    const double x = v[i];
    const bool first = c->count == c->nanCount;
    c->count++;
    c->sum += x;
    if (first || compareWide(c->wideType, wide[i], c->minWide) < 0) {
      c->min = x;
      c->minIndex = index + i;
      c->minWide = wide[i];
    }
    if (first || compareWide(c->wideType, wide[i], c->maxWide) > 0) {
      c->max = x;
      c->maxIndex = index + i;
      c->maxWide = wide[i];
    }
  }
}

}  // namespace

void zd_ChainSum(ZdChain* chain, const double* v, size_t n) {
  // NaN adds +0, which changes no sum: a sum that starts from +0 is never -0.
  double sum = chain->sum;
  for (size_t i = 0; i < n; i++) {
    const double x = v[i];
    sum += x == x ? x : 0.0;
  }
  chain->sum = sum;
}

ZdExtent zd_ExtentOf(const double* v, size_t n, size_t index) {
  ZdExtent e = {n, 0, 0.0, 0.0, 0, 0};
  bool first = true;
  for (size_t i = 0; i < n; i++) {
    const double x = v[i];
    if (x != x) {
      e.nanCount++;
      continue;
    }
    if (first || x < e.min) {
      e.min = x;
      e.minIndex = index + i;
    }
    if (first || x > e.max) {
      e.max = x;
      e.maxIndex = index + i;
    }
    first = false;
  }
  return e;
}

void zd_ChainTakeExtent(ZdChain* chain, const ZdExtent* e) {
  const bool none = chain->count == chain->nanCount;
  if (e->count != e->nanCount) {
    if (none || e->min < chain->min) {
      chain->min = e->min;
      chain->minIndex = e->minIndex;
    }
    if (none || e->max > chain->max) {
      chain->max = e->max;
      chain->maxIndex = e->maxIndex;
    }
  }
  chain->count += e->count;
  chain->nanCount += e->nanCount;
}

void zd_ChainStart(ZdChain* chain, uint32_t elementType) {
  memset(chain, 0, sizeof *chain);
  chain->wideType = elementType == ZD_ELEM_INT64 || elementType == ZD_ELEM_UINT64 ? elementType : 0;
}

void zd_ChainFirst(ZdChain* chain, const double* v, const void* wide, size_t n, size_t index) {
  if (chain->wideType != 0 && wide != nullptr) {
    firstWide(chain, v, static_cast<const int64_t*>(wide), n, index);
  } else {
    firstPlain(chain, v, n, index);
  }
}

bool zd_ChainNeedsScaling(ZdChain* chain) {
  chain->shift = 0;
  if (chain->count == chain->nanCount) {
    return false;
  }
  // The exponent of the largest magnitude, brought to 0 when it is far
  // from it.
  int exponent = 0;
  const double largest = std::fmax(std::fabs(chain->min), std::fabs(chain->max));
  if (std::isfinite(largest) && largest != 0.0) {
    std::frexp(largest, &exponent);
  }
  chain->shift = exponent > kPlainExponent || exponent < -kPlainExponent ? -exponent : 0;
  if (chain->shift != 0) {
    chain->sum = 0.0;
  }
  return chain->shift != 0;
}

void zd_ChainScaled(ZdChain* chain, const double* v, size_t n) {
  double sum = chain->sum;
  for (size_t i = 0; i < n; i++) {
    if (!std::isnan(v[i])) {
      sum += std::ldexp(v[i], chain->shift);
    }
  }
  chain->sum = sum;
}

void zd_ChainMean(ZdChain* chain) {
  const size_t used = chain->count - chain->nanCount;
  chain->mean = used != 0 ? chain->sum / static_cast<double>(used) : NAN;
}

void zd_ChainSquares(ZdChain* chain, const double* v, size_t n) {
  double squares = chain->squares;
  const double mean = chain->mean;
  if (chain->shift == 0) {
    // NaN adds +0, which changes no sum of squares.
    for (size_t i = 0; i < n; i++) {
      const double x = v[i];
      const double d = x - mean;
      squares += x == x ? d * d : 0.0;
    }
  } else {
    for (size_t i = 0; i < n; i++) {
      if (!std::isnan(v[i])) {
        const double d = std::ldexp(v[i], chain->shift) - mean;
        squares += d * d;
      }
    }
  }
  chain->squares = squares;
}

ZdStats zd_ChainResult(const ZdChain* chain) {
  ZdStats s;
  memset(&s, 0, sizeof s);
  s.count = chain->count;
  s.nanCount = chain->nanCount;
  const size_t used = chain->count - chain->nanCount;
  if (used == 0) {
    s.min = s.max = s.mean = s.std = NAN;
    return s;
  }
  s.min = chain->min;
  s.max = chain->max;
  s.minIndex = chain->minIndex;
  s.maxIndex = chain->maxIndex;
  s.mean = std::ldexp(chain->mean, -chain->shift);
  s.std = used > 1
              ? std::ldexp(std::sqrt(chain->squares / static_cast<double>(used - 1)), -chain->shift)
              : 0.0;
  return s;
}

ZdStats zd_StatsOf(const double* v, const void* wide, size_t n, uint32_t elementType) {
  ZdChain chain;
  zd_ChainStart(&chain, elementType);
  zd_ChainFirst(&chain, v, wide, n, 0);
  if (zd_ChainNeedsScaling(&chain)) {
    zd_ChainScaled(&chain, v, n);
  }
  zd_ChainMean(&chain);
  zd_ChainSquares(&chain, v, n);
  return zd_ChainResult(&chain);
}

void zd_SpreadAdd(ZdSpread* spread, double v) {
  if (std::isnan(v)) {
    spread->nanCount++;
    return;
  }
  spread->count++;
  if (spread->count == 1) {
    spread->min = spread->max = spread->mean = v;
    spread->m2 = 0.0;
    return;
  }
  spread->min = v < spread->min ? v : spread->min;
  spread->max = v > spread->max ? v : spread->max;
  const double delta = v - spread->mean;
  spread->mean += delta / static_cast<double>(spread->count);
  spread->m2 += delta * (v - spread->mean);
}

double zd_SpreadStd(const ZdSpread* spread) {
  return spread->count > 1 ? std::sqrt(spread->m2 / static_cast<double>(spread->count - 1)) : 0.0;
}
