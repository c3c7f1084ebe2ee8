// The one-pass histogram of the picture's densities.
//
// The exponent in use is the least that keeps every value's index exact
// (|v| / 2^e below 2^53) and the values' indices within half the window,
// so that the window, placed with the occupied bins in its middle, has
// room around them: a value that does not fit moves the window (at most
// once per quarter window of new bins) or, when even half the window is too
// narrow, doubles the bins' width. Both the rule and the merge depend on
// the set of values only.
#include "zvkdump_histogram.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

const int64_t kWindow = ZD_FINE_BINS;
const int64_t kSpan = ZD_FINE_BINS / 2;  // the occupied bins, at most
const int kLeastExponent = -1074;
const double kRoundingConstant = 6755399441055744.0;  // 1.5 x 2^52
const double kRoundingLimit = 2251799813685248.0;     // 2^51

// floor(i / 2^m) for any i.
int64_t floorShift(int64_t i, int m) {
  if (m >= 63) {
    return i < 0 ? -1 : 0;
  }
  const int64_t d = int64_t{1} << m;
  return i >= 0 ? i / d : -((-(i + 1)) / d) - 1;
}

// The least exponent at which v's index is exact.
int leastExponentFor(double v) {
  if (v == 0.0) {
    return kLeastExponent;
  }
  const int e = std::ilogb(v) - 52;
  return e > kLeastExponent ? e : kLeastExponent;
}

// floor(v / 2^exponent), exact for |v| below 2^(exponent + 53): the
// scaling by a power of two is exact where it does not underflow, and a
// negative value whose quotient underflows to -0 lies in bin -1.
int64_t indexAt(double v, int exponent) {
  const double q = exponent >= -1022 && exponent <= 1022 ? v * std::ldexp(1.0, -exponent)
                                                         : std::ldexp(v, -exponent);
  const int64_t i = static_cast<int64_t>(std::floor(q));
  return i == 0 && v < 0.0 ? -1 : i;
}

// The index of v at the histogram's exponent, by its cached scale.
int64_t indexOf(const ZdHistogram* h, double v) {
  if (h->scale == 0.0) {
    return indexAt(v, h->exponent);
  }
  const int64_t i = static_cast<int64_t>(std::floor(v * h->scale));
  return i == 0 && v < 0.0 ? -1 : i;
}

void setExponent(ZdHistogram* h, int exponent) {
  h->exponent = exponent;
  h->scale = exponent >= -1022 && exponent <= 1022 ? std::ldexp(1.0, -exponent) : 0.0;
  h->limit = std::ldexp(1.0, exponent + 53);
}

// Places the window so that the occupied bins [lowest, highest] lie in its
// middle, moving the counts along.
void centre(ZdHistogram* h) {
  const int64_t span = h->highest - h->lowest + 1;
  const int64_t base = h->lowest - (kWindow - span) / 2;
  if (base == h->base) {
    return;
  }
  uint64_t moved[ZD_FINE_BINS];
  memset(moved, 0, sizeof moved);
  for (int64_t k = 0; k < kWindow; k++) {
    if (h->counts[k] != 0) {
      moved[h->base + k - base] += h->counts[k];
    }
  }
  memcpy(h->counts, moved, sizeof moved);
  h->base = base;
}

// Widens the bins by 2^m.
void widen(ZdHistogram* h, int m) {
  uint64_t merged[ZD_FINE_BINS];
  memset(merged, 0, sizeof merged);
  const int64_t lowest = floorShift(h->lowest, m);
  const int64_t highest = floorShift(h->highest, m);
  const int64_t base = lowest - (kWindow - (highest - lowest + 1)) / 2;
  for (int64_t k = 0; k < kWindow; k++) {
    if (h->counts[k] != 0) {
      merged[floorShift(h->base + k, m) - base] += h->counts[k];
    }
  }
  memcpy(h->counts, merged, sizeof merged);
  setExponent(h, h->exponent + m);
  h->base = base;
  h->lowest = lowest;
  h->highest = highest;
}

// Makes the bins and the window fit the occupied range [lo, hi] of indices
// at the current exponent (which may widen it first) and v's exponent.
void fitValue(ZdHistogram* h, double v) {
  const int needed = leastExponentFor(v);
  if (needed > h->exponent) {
    widen(h, needed - h->exponent);
  }
  int64_t i = indexAt(v, h->exponent);
  int64_t lo = i < h->lowest ? i : h->lowest;
  int64_t hi = i > h->highest ? i : h->highest;
  int m = 0;
  while (floorShift(hi, m) - floorShift(lo, m) + 1 > kSpan) {
    m++;
  }
  if (m != 0) {
    widen(h, m);
    i = indexAt(v, h->exponent);
    lo = i < h->lowest ? i : h->lowest;
    hi = i > h->highest ? i : h->highest;
  }
  h->lowest = lo;
  h->highest = hi;
  if (lo < h->base || hi >= h->base + kWindow) {
    centre(h);
  }
}

void addOne(ZdHistogram* h, double v, uint64_t count) {
  if (!h->any) {
    h->any = true;
    setExponent(h, leastExponentFor(v));
    h->lowest = h->highest = indexAt(v, h->exponent);
    h->base = h->lowest - kWindow / 2;
  }
  if (!(std::fabs(v) < h->limit)) {
    fitValue(h, v);
  }
  int64_t i = indexOf(h, v);
  if (i < h->base || i >= h->base + kWindow || (i < h->lowest && h->highest - i + 1 > kSpan) ||
      (i > h->highest && i - h->lowest + 1 > kSpan)) {
    fitValue(h, v);
    i = indexOf(h, v);
  }
  h->lowest = i < h->lowest ? i : h->lowest;
  h->highest = i > h->highest ? i : h->highest;
  h->counts[i - h->base] += count;
  h->total += count;
}

// floor(x 2^-e) by the cached scale, exact for |x 2^-e| below 2^51,
// without a call or an integer-to-double conversion: below 2^51,
// (q + 1.5 2^52) - 1.5 2^52 is q rounded to an integer, one less when that
// is above q; -0 from a tiny negative x is bin -1. Comparisons as
// integers, not as selects: a branch here would be taken at random.
inline int64_t fastIndex(double x, double scale) {
  const double q = x * scale;
  const double rounded = (q + kRoundingConstant) - kRoundingConstant;
  int64_t i = static_cast<int64_t>(rounded) - static_cast<int64_t>(rounded > q);
  i -= static_cast<int64_t>((i == 0) & (x < 0.0));
  return i;
}

// The least and the largest of v[0, n), n >= 1, in two lanes.
void extentOf(const double* v, size_t n, double* lo, double* hi) {
  double lo0 = v[0];
  double lo1 = v[0];
  double hi0 = v[0];
  double hi1 = v[0];
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    lo0 = v[k] < lo0 ? v[k] : lo0;
    hi0 = v[k] > hi0 ? v[k] : hi0;
    lo1 = v[k + 1] < lo1 ? v[k + 1] : lo1;
    hi1 = v[k + 1] > hi1 ? v[k + 1] : hi1;
  }
  if (k < n) {
    lo0 = v[k] < lo0 ? v[k] : lo0;
    hi0 = v[k] > hi0 ? v[k] : hi0;
  }
  *lo = std::min(lo0, lo1);
  *hi = std::max(hi0, hi1);
}

// Adds v[0, n) when every one's bin lies where the occupied bins may
// reach without moving the window or widening the bins (the bins rise
// with the values, so the least and the largest tell); false, adding
// nothing, otherwise.
bool addWithin(ZdHistogram* h, const double* v, size_t n) {
  if (!h->any || h->scale == 0.0 || n == 0) {
    return false;
  }
  double lo;
  double hi;
  extentOf(v, n, &lo, &hi);
  const int64_t from = std::max(h->base, h->highest - kSpan + 1);
  const int64_t to = std::min(h->base + kWindow - 1, h->lowest + kSpan - 1);
  if (!(std::fabs(lo * h->scale) < kRoundingLimit) ||
      !(std::fabs(hi * h->scale) < kRoundingLimit)) {
    return false;
  }
  const int64_t first = fastIndex(lo, h->scale);
  const int64_t last = fastIndex(hi, h->scale);
  if (first < from || last > to) {
    return false;
  }
  uint64_t* counts = h->counts - h->base;
  for (size_t k = 0; k < n; k++) {
    counts[fastIndex(v[k], h->scale)]++;
  }
  h->lowest = std::min(h->lowest, first);
  h->highest = std::max(h->highest, last);
  h->total += n;
  return true;
}

// Adds v[0, n) value by value: the run of values whose bins lie where the
// occupied bins may reach without moving the window or widening the bins
// at once, each other one apart.
void addEach(ZdHistogram* h, const double* v, size_t n) {
  size_t k = 0;
  while (k < n) {
    if (!h->any || h->scale == 0.0) {
      addOne(h, v[k++], 1);
      continue;
    }
    // The values whose bin lies where the occupied bins may reach without
    // moving the window or widening the bins: counted here, the others
    // one by one.
    const int64_t from = std::max(h->base, h->highest - kSpan + 1);
    const int64_t to = std::min(h->base + kWindow - 1, h->lowest + kSpan - 1);
    const double scale = h->scale;
    const int64_t base = h->base;
    uint64_t* counts = h->counts;
    int64_t lowest = h->lowest;
    int64_t highest = h->highest;
    uint64_t added = 0;
    for (; k < n; k++) {
      const int64_t i = fastIndex(v[k], scale);
      if (!(std::fabs(v[k] * scale) < kRoundingLimit) || i < from || i > to) {
        break;
      }
      lowest = i < lowest ? i : lowest;
      highest = i > highest ? i : highest;
      counts[i - base]++;
      added++;
    }
    h->lowest = lowest;
    h->highest = highest;
    h->total += added;
    if (k < n) {
      addOne(h, v[k++], 1);
    }
  }
}

}  // namespace

void zd_HistogramStart(ZdHistogram* h) { memset(h, 0, sizeof *h); }

void zd_HistogramAddFinite(ZdHistogram* h, const double* v, size_t n) {
  // Pieces whose bins are all in reach at once; the others value by value.
  const size_t kPiece = 512;
  for (size_t done = 0; done < n; done += kPiece) {
    const size_t m = n - done < kPiece ? n - done : kPiece;
    if (!addWithin(h, v + done, m)) {
      addEach(h, v + done, m);
    }
  }
}

void zd_HistogramAdd(ZdHistogram* h, const double* v, size_t n) {
  for (size_t k = 0; k < n; k++) {
    if (std::isfinite(v[k])) {
      addOne(h, v[k], 1);
    }
  }
}

void zd_HistogramMerge(ZdHistogram* h, const ZdHistogram* other) {
  if (!other->any) {
    return;
  }
  if (!h->any) {
    *h = *other;
    return;
  }
  ZdHistogram copy = *other;
  if (copy.exponent > h->exponent) {
    widen(h, copy.exponent - h->exponent);
  } else if (copy.exponent < h->exponent) {
    widen(&copy, h->exponent - copy.exponent);
  }
  int64_t lo = copy.lowest < h->lowest ? copy.lowest : h->lowest;
  int64_t hi = copy.highest > h->highest ? copy.highest : h->highest;
  int m = 0;
  while (floorShift(hi, m) - floorShift(lo, m) + 1 > kSpan) {
    m++;
  }
  if (m != 0) {
    widen(h, m);
    widen(&copy, m);
    lo = copy.lowest < h->lowest ? copy.lowest : h->lowest;
    hi = copy.highest > h->highest ? copy.highest : h->highest;
  }
  h->lowest = lo;
  h->highest = hi;
  centre(h);
  for (int64_t k = 0; k < kWindow; k++) {
    if (copy.counts[k] != 0) {
      h->counts[copy.base + k - h->base] += copy.counts[k];
    }
  }
  h->total += copy.total;
}

void zd_HistogramAddCount(ZdHistogram* h, double v, uint64_t count) {
  if (std::isfinite(v) && count != 0) {
    addOne(h, v, count);
  }
}

int64_t zd_HistogramIndex(const ZdHistogram* h, double v) { return indexAt(v, h->exponent); }

void zd_HistogramDisplay(const ZdHistogram* h, ZdDisplayBins* bins) {
  memset(bins, 0, sizeof *bins);
  if (!h->any) {
    return;
  }
  int m = 0;
  while (floorShift(h->highest, m) - floorShift(h->lowest, m) + 1 > ZD_MOST_DISPLAY_BINS) {
    m++;
  }
  const int64_t first = floorShift(h->lowest, m);
  bins->count = static_cast<int>(floorShift(h->highest, m) - first + 1);
  bins->width = std::ldexp(1.0, h->exponent + m);
  bins->first = std::ldexp(static_cast<double>(first), h->exponent + m);
  for (int64_t k = 0; k < kWindow; k++) {
    if (h->counts[k] != 0) {
      bins->counts[floorShift(h->base + k, m) - first] += h->counts[k];
    }
  }
}
