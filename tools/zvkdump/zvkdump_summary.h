// The statistics of every array the tree shows, computed before it prints
// a line: the real (and imaginary) part's, and for a real matrix of two or
// more rows and columns the spread of its columns' means and standard
// deviations (zvkdump_stats.h says how each is computed).
//
// Small parts are read whole, one after another; the large ones together
// in passes of blocks (zvkdump_pass.h): the first pass counts, finds the
// least and largest values and sums, a second one sums the squares of the
// deviations, each part's chain taking its blocks in order while the
// blocks are read on the other threads. A matrix's blocks are whole columns
// (or the pieces of a column too long for one), so that each column's
// statistics come from one chain as well, whatever the block and the thread.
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
