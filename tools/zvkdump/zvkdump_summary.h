// The statistics of every array the tree shows, computed before it prints
// a line: the real (and imaginary) part's, and for a real matrix of two or
// more rows and columns the spread of its columns' means and standard
// deviations (zvkdump_stats.h says how each is computed).
//
// One pass reads every part in pieces on the threads the machine has, each
// piece summed exactly by the thread that read it while it is in its cache,
// so that the figures depend neither on the pieces nor on the threads. A
// matrix's pieces are whole columns (or the pieces of a column too long for
// one), whose statistics go to the spreads column after column.
#ifndef ZVKDUMP_SUMMARY_H
#define ZVKDUMP_SUMMARY_H

#include <cstddef>

#include "zvkdump_pass.h"
#include "zvkdump_stats.h"

struct ZdSummary {
  const ZdArray* array;
  ZdStats re;
  ZdStats im;  // complex arrays only
  bool hasColumns;
  size_t columns;
  ZdSpread means;  // of the columns, with hasColumns
  ZdSpread stds;
};

struct ZdSummaries {
  ZdSummary* items;  // in the order of zd_WalkArrays
  size_t count;
};

// True for the arrays the tree shows statistics of.
bool zd_HasStatistics(const ZdArray* a);

// The statistics of every such array of the file; false with errorText set
// when memory ran out or values could not be read.
bool zd_Summarise(const ZdFile* file, ZdWorkers* workers, ZdSummaries* summaries, char* errorText,
                  size_t errorSize);

void zd_FreeSummaries(ZdSummaries* summaries);

#endif
