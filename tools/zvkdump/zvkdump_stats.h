// Statistics of the tree: of one data part, NaN left out and counted, the
// sample standard deviation (n - 1); of a matrix, also the spread of its
// columns' means and standard deviations.
//
// A chain takes the values in their order, a piece at a time, in two or
// three passes: the first counts, finds the least and the largest and sums;
// a second one, only for values so large or so small that a sum of them
// could overflow or vanish, sums them again scaled by a power of two; the
// last sums the squares of the deviations from the mean. Each sum is the
// plain one in index order, so a part's statistics are the same bits
// whatever pieces its values come in, on every build.
#ifndef ZVKDUMP_STATS_H
#define ZVKDUMP_STATS_H

#include <cstddef>
#include <cstdint>

#include "zvkdump_reader.h"

struct ZdStats {
  size_t count;
  size_t nanCount;
  double min;
  double max;
  double mean;
  double std;
  size_t minIndex;  // where min and max are, for printing them exactly
  size_t maxIndex;
};

// One chain of values (see above). For 64-bit integer parts the least and
// the largest are compared exactly, on the stored integers.
struct ZdChain {
  size_t count;  // values taken by the first pass
  size_t nanCount;
  double min;
  double max;
  size_t minIndex;
  size_t maxIndex;
  int64_t minWide;  // the stored integers of min and max, for 64-bit integer parts
  int64_t maxWide;
  uint32_t wideType;  // ZD_ELEM_INT64, ZD_ELEM_UINT64 or 0
  double sum;
  int shift;  // the power of two the values are scaled by, -exponent or 0
  double mean;
  double squares;
};

void zd_ChainStart(ZdChain* chain, uint32_t elementType);

// The first pass: values v[0, n), the chain's values `index` onwards;
// `wide` holds their stored 64-bit integers for a 64-bit integer part
// (NULL otherwise).
void zd_ChainFirst(ZdChain* chain, const double* v, const void* wide, size_t n, size_t index);

// The first pass in two halves that may run apart: the plain sum, a chain
// in index order, and the extent (the count, NaN count, least and largest
// with the first index of each) of a piece, which pieces combine in index
// order. zd_ChainFirst is both at once.
struct ZdExtent {
  size_t count;
  size_t nanCount;
  double min;
  double max;
  size_t minIndex;
  size_t maxIndex;
};

void zd_ChainSum(ZdChain* chain, const double* v, size_t n);
ZdExtent zd_ExtentOf(const double* v, size_t n, size_t index);
// The extent of the next piece of the chain's values.
void zd_ChainTakeExtent(ZdChain* chain, const ZdExtent* extent);

// After the first pass: true when the values need the scaled second pass.
bool zd_ChainNeedsScaling(ZdChain* chain);

// The scaled second pass (only when asked for), then the mean.
void zd_ChainScaled(ZdChain* chain, const double* v, size_t n);
void zd_ChainMean(ZdChain* chain);

// The last pass: the squares of the deviations from the mean.
void zd_ChainSquares(ZdChain* chain, const double* v, size_t n);

ZdStats zd_ChainResult(const ZdChain* chain);

// All three passes over values held in memory.
ZdStats zd_StatsOf(const double* v, const void* wide, size_t n, uint32_t elementType);

// The spread of a matrix's column means (or standard deviations): the least,
// the largest, their mean and their sample standard deviation, NaN left out
// (and counted), taken column after column.
struct ZdSpread {
  size_t count;
  size_t nanCount;
  double min;
  double max;
  double mean;
  double m2;  // the sum of squared deviations from the mean, as it grows
};

void zd_SpreadAdd(ZdSpread* spread, double v);
double zd_SpreadStd(const ZdSpread* spread);

#endif
