// A histogram built in one pass over values whose range is not known in
// advance, the same counts whatever order the values come in.
//
// Its bins are 2^e wide and lie at the multiples of 2^e: bin i holds the
// values v with floor(v / 2^e) = i. e is the least exponent for which the
// values seen fit in kFineBins bins and that is no finer than a unit in
// the last place of the largest of them: when a value falls outside, the
// bins are merged pairwise (a bin of 2^(e+1) is exactly two of 2^e) until
// it fits. So the bins and counts are those of the set of values alone,
// and two histograms of parts of a set merge into the histogram of the
// whole. Values are grouped into display bins of 2^(e+m), m chosen so that
// at most kMostDisplayBins hold the values.
#ifndef ZVKDUMP_HISTOGRAM_H
#define ZVKDUMP_HISTOGRAM_H

#include <cstddef>
#include <cstdint>

enum { ZD_FINE_BINS = 4096, ZD_MOST_DISPLAY_BINS = 48 };

struct ZdHistogram {
  bool any;        // a value was added
  int exponent;    // bins 2^exponent wide
  double scale;    // 2^-exponent where a double holds it, else 0
  double limit;    // 2^(exponent + 53): the magnitudes whose index is exact are below it
  int64_t base;    // the index of counts[0]
  int64_t lowest;  // the least and largest index holding a value
  int64_t highest;
  uint64_t counts[ZD_FINE_BINS];
  uint64_t total;
};

void zd_HistogramStart(ZdHistogram* h);

// Adds n values; non-finite ones are left out (the caller counts them).
void zd_HistogramAdd(ZdHistogram* h, const double* v, size_t n);

// Adds n values, every one finite.
void zd_HistogramAddFinite(ZdHistogram* h, const double* v, size_t n);

// Adds `count` values v (finite).
void zd_HistogramAddCount(ZdHistogram* h, double v, uint64_t count);

// Adds the counts of `other` (a histogram of other values).
void zd_HistogramMerge(ZdHistogram* h, const ZdHistogram* other);

// The fine bin that holds v (finite) at the histogram's exponent.
int64_t zd_HistogramIndex(const ZdHistogram* h, double v);

// Display bins: `count` bins of `width`, the first from `first`; counts[k]
// the values of bin k. count 0 when the histogram holds nothing.
struct ZdDisplayBins {
  int count;
  double first;
  double width;
  uint64_t counts[ZD_MOST_DISPLAY_BINS];
};

void zd_HistogramDisplay(const ZdHistogram* h, ZdDisplayBins* bins);

#endif
