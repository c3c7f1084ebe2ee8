// Statistics of the tree: of one data part, NaN left out and counted, the
// sample standard deviation (n - 1); of a matrix, also the spread of its
// columns' means and standard deviations.
//
// The sums are exact, so that they come out the same whatever order, pieces
// and threads the values come in: each value's significand is added, by its
// exponent, into a bin of 64-bit integers (its square, in three pieces, into
// three more), and every 1024 values the bins are carried into two
// integers of 32-bit digits that span every double and every square of one,
// in units of 2^-1074 and 2^-2148. Sums of pieces merge by adding them. From
// the count n of values that are not NaN, the sum S and the sum Q of squares:
//   - the mean is S / n rounded once to the nearest double (ties to even);
//   - M2, the sum of squared deviations from that exact mean, is
//     (n Q - S^2) / n, rounded once to 53 bits (in a range of exponents
//     that never overflows);
//   - std is sqrt(M2 / (n - 1)), the quotient and the root each rounded to
//     the nearest double at a scale of a power of four where they neither
//     overflow nor underflow, then scaled back (rounded again only where the
//     result is below the normal range); 0 for one value.
// An infinity makes the mean that infinity (NaN with both) and std NaN
// (0 when it is the only value); min and max are the least and the largest
// value (the first where several are equal), infinities included.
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

enum {
  ZD_SUM_DIGITS = 70,     // 32-bit digits of a sum of up to 2^64 doubles
  ZD_SQUARE_DIGITS = 136  // and of their squares
};

// The exact sums of a set of values, and its extent. For 64-bit integer
// parts the least and the largest are compared on the stored integers.
struct ZdExact {
  size_t count;  // values taken, NaN included
  size_t nanCount;
  size_t positiveInfinities;
  size_t negativeInfinities;
  double min;
  double max;
  size_t minIndex;
  size_t maxIndex;
  int64_t minWide;  // the stored integers of min and max, for 64-bit integer parts
  int64_t maxWide;
  uint32_t wideType;  // ZD_ELEM_INT64, ZD_ELEM_UINT64 or 0
  // The sums as digits of 32 bits whose carries are taken now and then:
  // digit i weighs 2^(32 i) units. Digits outside [low, high) are 0 (and
  // left unwritten).
  int64_t sum[ZD_SUM_DIGITS];
  int64_t squares[ZD_SQUARE_DIGITS];
  int sumLow;
  int sumHigh;
  int squaresLow;
  int squaresHigh;
  uint32_t pending;  // additions into the digits since their carries were taken
};

// The bins of one thread, reused from call to call (zeroed after each).
struct ZdBins;

ZdBins* zd_BinsNew();  // NULL when memory is short
void zd_BinsFree(ZdBins* bins);

void zd_ExactStart(ZdExact* exact, uint32_t elementType);

// Takes values v[0, n), those at `index` onwards of the part; `wide` holds
// their stored 64-bit integers for a 64-bit integer part (NULL otherwise).
void zd_ExactAdd(ZdExact* exact, ZdBins* bins, const double* v, const void* wide, size_t n,
                 size_t index);

// Adds the values of `from` to those of `into` (any order gives the same).
void zd_ExactMerge(ZdExact* into, const ZdExact* from);

ZdStats zd_ExactResult(const ZdExact* exact);

// M2 of the values, as exactly as it is rounded: M2 = mantissa * 2^exponent,
// the mantissa an integer below 2^53 + 1 (0 for no spread). For tests.
void zd_ExactSpread(const ZdExact* exact, uint64_t* mantissa, int* exponent);

// The statistics of values held in memory.
ZdStats zd_StatsOf(ZdBins* bins, const double* v, const void* wide, size_t n, uint32_t elementType);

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
