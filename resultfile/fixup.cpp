// Buffer fix-up: puts a log variable's rows in time order and file order
// just before the variable is written.
//
// A one-dimensional signal with several columns is reordered from row-major
// to column-major through one extra buffer of one part's size; the old real
// buffer is reused for the imaginary part. When that buffer cannot be had,
// a temporary file in the working directory holds the reordered real part
// instead; it is created exclusively (never following or overwriting
// something that already stands under its name), every byte written to and
// read from it is counted, and it is removed before the fix-up returns.
//
// A wrapped buffer is then rotated in place, column by column, following the
// cycles of the rotation so that every element moves once with one element
// of scratch; the oldest row comes first afterwards. Buffers of the default
// size that wrapped draw a warning on standard output. The wrap count and
// the rows appended are 64-bit: an endless run wraps a small buffer far more
// than 2^31 times. The rows of a streamed variable are in the result file
// already, in time and file order: only its counts are set.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "resultfile/resultfile.h"

namespace {

const char* const openFailedText = "unable to open data file\n";

// Moves element (r + shift) mod n to row r for the n elements that start at
// `base` and lie `rowStride` bytes apart.
void rotateColumn(uint8_t* base, size_t n, size_t shift, size_t rowStride, size_t elementSize) {
  uint8_t scratch[8];
  size_t moved = 0;
  for (size_t start = 0; moved < n; start++) {
    memcpy(scratch, base + start * rowStride, elementSize);
    size_t current = start;
    for (;;) {
      size_t next = current + shift;
      if (next >= n) next -= n;
      if (next == start) {
        memcpy(base + current * rowStride, scratch, elementSize);
        moved++;
        break;
      }
      memcpy(base + current * rowStride, base + next * rowStride, elementSize);
      current = next;
      moved++;
    }
  }
}

// Element i of a row-major buffer of n rows goes to index (i / nCols) + n * (i % nCols).
void reorderToColumns(uint8_t* dest, const uint8_t* src, size_t n, size_t nCols,
                      size_t elementSize) {
  size_t total = n * nCols;
  for (size_t i = 0; i < total; i++) {
    size_t destIndex = i / nCols + n * (i % nCols);
    memcpy(dest + destIndex * elementSize, src + i * elementSize, elementSize);
  }
}

// The reorder through the temporary file, when no second buffer can be had.
// NULL on success; on any failure the file is gone and the error text returned.
const char* reorderThroughFile(LogVariable* var, size_t n, size_t nCols, size_t elementSize) {
  char tempName[64 + 16];
  snprintf(tempName, sizeof tempName, "%.63s%s", var->name, "_qhx_jdv.jdv");

  // "x": fail rather than follow or overwrite anything that stands under this name.
  FILE* temp = fopen(tempName, "w+bx");
  if (temp == nullptr) {
    fprintf(stderr, "*** Error opening %s", tempName);
    return openFailedText;
  }

  const uint8_t* re = static_cast<const uint8_t*>(var->re);
  size_t total = n * nCols;
  bool failed = false;
  for (size_t i = 0; i < total && !failed; i++) {
    size_t srcIndex = (i % n) * nCols + i / n;
    failed = fwrite(re + srcIndex * elementSize, elementSize, 1, temp) != 1;
  }
  if (!failed) failed = fflush(temp) != 0;
  if (failed) {
    fprintf(stderr, "*** Error writing to %s", tempName);
    fclose(temp);
    remove(tempName);
    return openFailedText;
  }

  // The real part is safe in the file: the old real buffer takes the reordered imaginary part.
  if (var->complexFlag != 0) {
    reorderToColumns(static_cast<uint8_t*>(var->re), static_cast<const uint8_t*>(var->im), n, nCols,
                     elementSize);
    void* oldRe = var->re;
    var->re = var->im;
    var->im = oldRe;
  }

  rewind(temp);
  bool readFailed = fread(var->re, elementSize, total, temp) != total;
  fclose(temp);
  remove(tempName);
  if (readFailed) {
    fprintf(stderr, "*** Error reading %s", tempName);
    return openFailedText;
  }
  return nullptr;
}

// writeRow + wrapCount x nRows in 64 bits, from the values before any
// change; a product past the largest count (only a preset counter gets
// there) stays at that count.
int64_t rowsAppended(const LogVariable* var) {
  const int64_t rows = var->nRows > 0 ? var->nRows : 0;
  const int64_t written = var->writeRow > 0 ? var->writeRow : 0;
  const int64_t wraps = var->wrapCount > 0 ? var->wrapCount : 0;
  if (rows > 0 && wraps > (INT64_MAX - written) / rows) return INT64_MAX;
  return written + wraps * rows;
}

}  // namespace

const char* log_FixupVar(LogVariable* var) {
  var->rowsLogged = rowsAppended(var);
  int32_t rowsHeld = var->wrapCount != 0 ? var->nRows : var->writeRow;

  // No rows, or rows that went into the file as they came (a stream never
  // wraps and keeps only layouts that need no reordering): only the count.
  if (rowsHeld <= 0 || var->stream != nullptr) {
    if (var->rowsLogged < var->nRows) var->nRows = static_cast<int32_t>(var->rowsLogged);
    return nullptr;
  }

  size_t n = static_cast<size_t>(rowsHeld);
  size_t nCols = var->nCols > 0 ? static_cast<size_t>(var->nCols) : 0;
  size_t elementSize = var->elementSize;
  bool columnMajor = var->nDims == 1;

  if (columnMajor && nCols > 1) {
    void* reordered = log_Malloc(n * nCols * elementSize);
    if (reordered != nullptr) {
      reorderToColumns(static_cast<uint8_t*>(reordered), static_cast<const uint8_t*>(var->re), n,
                       nCols, elementSize);
      if (var->complexFlag != 0) {
        reorderToColumns(static_cast<uint8_t*>(var->re), static_cast<const uint8_t*>(var->im), n,
                         nCols, elementSize);
        log_Free(var->im);
        var->im = var->re;
      } else {
        log_Free(var->re);
      }
      var->re = reordered;
    } else {
      const char* failure = reorderThroughFile(var, n, nCols, elementSize);
      if (failure != nullptr) return failure;
    }
  }

  if (var->wrapCount > 0 && var->writeRow != 0 && elementSize <= 8) {
    size_t shift = static_cast<size_t>(var->writeRow);
    size_t rowStride = columnMajor ? elementSize : elementSize * nCols;
    size_t columnStride = columnMajor ? n * elementSize : elementSize;
    void* parts[2] = {var->re, var->im};
    for (void* part : parts) {
      if (part == nullptr) continue;
      for (size_t j = 0; j < nCols; j++) {
        rotateColumn(static_cast<uint8_t*>(part) + j * columnStride, n, shift, rowStride,
                     elementSize);
      }
    }
    var->writeRow = 0;
  }

  if (var->wrapCount > 0 && var->defaultSizeUsed != 0) {
    printf("*** Log variable %s has wrapped %lld times\n    using a circular buffer of size %d\n",
           var->name, static_cast<long long>(var->wrapCount), var->nRows);
    printf(
        "*** To avoid wrapping, explicitly specify a\n    buffer size of %lld in your Plendrix "
        "model.\n",
        static_cast<long long>(var->rowsLogged));
  }

  if (var->rowsLogged < var->nRows) var->nRows = static_cast<int32_t>(var->rowsLogged);
  return nullptr;
}
