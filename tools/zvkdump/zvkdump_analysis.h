// What the picture draws of one signal, computed in one pass over its values
// (and a pass over the few segments its spectrum takes), on the threads the
// machine has, in memory that grows with neither its length nor the number
// of its realisations beyond the 64 columns of the correlations.
//
// A signal is n rows of K columns: K = 1 is one run (a complex one has a
// second trace, its imaginary part), K >= 2 an ensemble of K realisations,
// whose columns may lie in several files (one file a column, or more). The
// pass reads blocks of rows of chunks of columns (zvkdump_pass.h) and
// computes, with a result that does not depend on the blocks or on the
// threads:
//   - the moments of every column (count, mean, sum of squared deviations,
//     least, largest) from groups of kGroupRows rows, each group's by two
//     passes over it (sums in four interleaved lanes), combined group after
//     group; those of all the values combined column after column;
//   - the histogram of all the values (zvkdump_histogram.h) but those of
//     the values that the first rows hold often (a candidate for a value
//     that holds a large share of the samples), which are counted apart,
//     and the moments of those others;
//   - one run: the least and the largest value of every pixel column of the
//     time plot, and the typical stretch of the detail window;
//   - an ensemble: each row's mean and standard deviation across the
//     realisations, from the moments of each chunk of kChunkColumns
//     realisations (a sum, then the squared deviations from its mean)
//     combined chunk after chunk, of which each pixel column keeps the
//     least and the largest mean and the band of mean -+ standard
//     deviation; the correlations of up to 64 realisations (all of them, or
//     64 spread evenly), from the co-moments of each group of rows combined
//     group after group;
//   - the spectrum: Welch's periodograms of at most kMostSegments segments
//     spread evenly over the realisations and the time, summed in order.
#ifndef ZVKDUMP_ANALYSIS_H
#define ZVKDUMP_ANALYSIS_H

#include <cstddef>
#include <cstdint>

#include "zvkdump_histogram.h"
#include "zvkdump_pass.h"
#include "zvkdump_psd.h"
#include "zvkdump_time.h"

enum {
  ZD_PLOT_COLUMNS = 840,      // pixel columns of the time plot
  ZD_DETAIL_SAMPLES = 300,    // samples of the detail window
  ZD_LINE_SAMPLES = 2 * 840,  // a run this short is drawn sample by sample
  ZD_MOST_SAMPLED = 64,       // realisations of the correlation picture
  ZD_MOST_HEAVY = 2           // values drawn apart in a histogram
};

// Where column j of a signal lies: values [first, first + n) of a part of
// the file of `access`.
struct ZdColumnRef {
  const ZdAccess* access;
  const ZdPart* part;
  size_t first;
};

struct ZdSignalSource {
  size_t rows;            // n
  size_t columns;         // K
  const ZdColumnRef* re;  // K columns
  const ZdColumnRef* im;  // one run's imaginary part, or nullptr
  ZdTimeAxis time;        // the rows' time axis, tout's values through `timeAccess`
  const ZdAccess* timeAccess;
  size_t detailStart;  // the first sample of the detail window
};

// Moments of finite values, as x * 2^shift (shift 0 but for values so large
// or small that their squares would overflow or vanish).
struct ZdMoments {
  double count;
  double mean;
  double m2;  // sum of squared deviations from the mean
  double min;
  double max;
  int shift;
};

double zd_MomentsMean(const ZdMoments* m);
double zd_MomentsStd(const ZdMoments* m);  // the sample one (count - 1)

struct ZdAnalysis {
  size_t rows;
  size_t columns;
  uint64_t finite;
  uint64_t nan;
  uint64_t infinite;
  ZdMoments all;
  // Clusters: values the first rows hold often, equal or all but equal
  // (within a billionth of the first rows' range), each an interval; they
  // are counted, kept out of the histogram and out of `rest`, the moments
  // of the other values.
  int nClusters;
  double clusterLow[ZD_MOST_HEAVY];
  double clusterHigh[ZD_MOST_HEAVY];
  double clusterValue[ZD_MOST_HEAVY];  // the mean of the first rows' values in it
  uint64_t clusterCount[ZD_MOST_HEAVY];
  ZdMoments rest;
  ZdHistogram histogram;  // of the values outside the clusters
  // The time plot's pixel columns: x from xLo to xHi.
  double xLo;
  double xHi;
  bool xIsTime;
  // One run: each trace's least and largest value per pixel column (NaN:
  // none), and the detail window.
  int traces;
  double low[2][ZD_PLOT_COLUMNS];
  double high[2][ZD_PLOT_COLUMNS];
  size_t detailStart;
  size_t detailCount;
  double detail[2][ZD_DETAIL_SAMPLES];
  double detailX[ZD_DETAIL_SAMPLES];
  // A run of at most ZD_LINE_SAMPLES samples: all of them (lineCount 0 for
  // a longer one).
  size_t lineCount;
  double line[2][ZD_LINE_SAMPLES];
  double lineX[ZD_LINE_SAMPLES];
  // An ensemble: per pixel column the least and the largest row mean, the
  // least of mean - std and the largest of mean + std, the mean of the
  // column's row means and the root of the mean of their variances (summed
  // row after row; NaN where the column has no row).
  double meanLow[ZD_PLOT_COLUMNS];
  double meanHigh[ZD_PLOT_COLUMNS];
  double bandLow[ZD_PLOT_COLUMNS];
  double bandHigh[ZD_PLOT_COLUMNS];
  double meanAverage[ZD_PLOT_COLUMNS];
  double stdAverage[ZD_PLOT_COLUMNS];
  double pixelRows[ZD_PLOT_COLUMNS];
  double* columnMean;  // K of each, the realisations' own
  double* columnStd;
  int nSampled;
  size_t sampled[ZD_MOST_SAMPLED];
  double correlation[ZD_MOST_SAMPLED][ZD_MOST_SAMPLED];
  uint64_t correlationRows;  // rows whose values were all finite in the sampled columns
  // The spectrum: the mean periodogram as a density, psdSegments of
  // psdAvailable segments of psdLength.
  size_t psdLength;
  size_t psdSegments;
  size_t psdAvailable;
  double psdRate;  // samples per second (or per sample)
  bool psdHertz;
  double psd[ZD_MOST_SEGMENT / 2 + 1];
};

// Analyses the signal; false with err set when values could not be read or
// memory ran out. The analysis is large: the caller allocates it.
bool zd_Analyse(ZdWorkers* workers, const ZdSignalSource* source, ZdAnalysis* analysis,
                ZdError* err);

void zd_FreeAnalysis(ZdAnalysis* analysis);

#endif
