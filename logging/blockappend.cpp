// Block appends: many samples into a log variable at once, with exactly the
// effect of as many single appends.
//
// A real, non-frame variable takes its kept rows in runs: with decimation 1
// every sample is a row, copied up to the end of the buffer (or of a
// stream's staging) in one move, where the buffer wraps or grows exactly as
// a single append would make it (log_RowsFilled) before the next run (rows
// the block would write over itself in a wrapping buffer are skipped, their
// wraps only counted); with decimation d the kept samples are every d-th
// from the first the counter keeps, and the counter is left where that many
// offers leave it. Frames and complex data are appended sample by sample
// through log_UpdateVar itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logging/logging.h"

namespace {

// Rows of a real, non-frame variable: kept samples in runs up to the end of
// the buffer, each run in one copy when the samples lie one after another.
// `src` holds the samples from `given` on (sample i at src + (i - given) x
// stride); the caller gives at least every sample the variable keeps.
void appendRows(LogVariable* var, const char* src, size_t stride, int count, int given) {
  const size_t rowBytes = static_cast<size_t>(var->nCols) * var->elementSize;
  const int32_t d = var->decimation;
  // The first sample the counter keeps: offers raise hitCount, and the one
  // that makes it a multiple of d is kept (with d = 1, every one).
  int64_t first = 0;
  if (d != 1) {
    const int64_t next = static_cast<int64_t>(var->hitCount) + 1;  // the first offer's count
    first = (d - next % d) % d;
  }
  if (first >= count) {
    var->hitCount += count;  // no sample kept: the counter only counts
    return;
  }
  int64_t i = first;
  // Rows the block writes over itself are only counted: the buffer's
  // position and its wraps advance as those appends would leave them.
  const int skipped = log_FirstKeptSample(var, count);
  if (skipped > 0) {
    const int64_t position = static_cast<int64_t>(var->writeRow) + skipped;
    var->wrapCount += position / var->nRows;
    var->writeRow = static_cast<int32_t>(position % var->nRows);
    i = skipped;
  }
  int64_t lastKept = i;
  while (i < count) {
    const int64_t kept = (count - 1 - i) / d + 1;  // kept samples from i on
    int32_t room = 0;
    char* row = log_NextRows(var, &room);
    if (row == nullptr) {  // a stream whose file has no room left: the rest is lost
      var->stream->lostRows = 1;
      lastKept = i + (kept - 1) * d;
      break;
    }
    const int64_t run = kept < room ? kept : room;
    const char* from = src + static_cast<size_t>(i - given) * stride;
    if (d == 1 && stride == rowBytes) {
      std::memcpy(row, from, static_cast<size_t>(run) * rowBytes);
    } else {
      const size_t step = static_cast<size_t>(d) * stride;
      for (int64_t r = 0; r < run; ++r) std::memcpy(row + r * rowBytes, from + r * step, rowBytes);
    }
    lastKept = i + (run - 1) * d;
    i = lastKept + d;
    log_RowsAppended(var, static_cast<int32_t>(run));
  }
  // Reset at the last kept sample, then raised by every offer after it.
  var->hitCount = static_cast<int32_t>(count - 1 - lastKept);
}

}  // namespace

int log_FirstKeptSample(const LogVariable* var, int count) {
  if (var->frameData != 0 || var->complexFlag != 0 || var->decimation != 1 || var->mayGrow != 0 ||
      var->stream != nullptr || var->nRows < 1 || count <= var->nRows) {
    return 0;
  }
  return count - var->nRows;
}

void log_UpdateVarBlock(LogVariable* var, const void* data, size_t stride, int count) {
  if (count <= 0) return;
  const char* src = static_cast<const char*>(data);
  if (var->frameData != 0 || var->complexFlag != 0) {
    for (int i = 0; i < count; ++i) log_UpdateVar(var, src + static_cast<size_t>(i) * stride);
    return;
  }
  appendRows(var, src, stride, count, 0);
}

void log_UpdateVarBlockFrom(LogVariable* var, const void* data, size_t stride, int count,
                            int first) {
  if (count <= 0) return;
  if (first <= 0 || first > log_FirstKeptSample(var, count)) {
    // Not the rows of a ring the block wraps: every sample is needed.
    if (first <= 0) log_UpdateVarBlock(var, data, stride, count);
    return;
  }
  appendRows(var, static_cast<const char*>(data), stride, count, first);
}

void* log_BlockRows(LogVariable* var, size_t rowBytes, int count, int* rows) {
  *rows = 0;
  if (var->frameData != 0 || var->complexFlag != 0 || var->decimation != 1 || count <= 0 ||
      static_cast<size_t>(var->nCols) * var->elementSize != rowBytes) {
    return nullptr;
  }
  int32_t room = 0;
  char* next = log_NextRows(var, &room);
  if (next == nullptr) return nullptr;
  *rows = count < room ? count : room;
  return next;
}

// As many appends with decimation 1: each sets the counter to 0 and
// advances the row; the last one may fill the buffer or a half of staging.
void log_CommitBlockRows(LogVariable* var, int rows) {
  if (rows <= 0) return;
  var->hitCount = 0;
  log_RowsAppended(var, rows);
}
