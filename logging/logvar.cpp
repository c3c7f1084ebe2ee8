// Log variables: creation with buffer sizing, appending, growth and freeing.
//
// A variable's buffer is sized once from the run's final time, the signal's
// sampling period, frames, decimation and the row limit; the product is
// refused when it would reach 2^32 - 1 bytes, so every byte count computed
// afterwards fits in size_t. Appending is the hot path (several times per
// model step): a kept sample costs the decimation counter, a few byte copies
// at writeRow * nCols * elementSize and the row advance; the common one-copy
// cases (a real row, an 8-byte element) are taken without a per-element loop.
// A full buffer wraps to row 0, or grows by 1024 rows when its period is zero
// and no row limit was set; a growth that cannot be had ends the process,
// leaving the old buffer valid and owned.
//
// Arguments outside the callers' contract are kept harmless rather than
// diagnosed: decimation below 1 counts as 1, a row count below one as one
// row, negative column counts as zero, and at most two dims are kept.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "logging/logging.h"
#include "resultfile/resultfile.h"

static const char kMemoryError[] = "Memory allocation error";
static const int32_t kGrowthRows = 1024;
static const int32_t kDefaultRows = 1024;

// Rows a buffer needs, from the real-valued count of the sizing rule.
static int32_t clampedRowCount(double rows) {
  if (rows > 2147483647.0) return INT32_MAX;
  if (!(rows >= 1.0)) return 1;  // also catches NaN from a NaN period
  return static_cast<int32_t>(rows);
}

static void printBufferDetails(const char* varName, int32_t nRows, int32_t nCols,
                               size_t elementSize, double bytes) {
  fprintf(stderr,
          "*** Details:\n       varName         = %s\n       nRows           = %d\n"
          "       nCols           = %d\n       elementSize     = %lu\n"
          "       Bytes Requested = %.16g\n\n",
          varName, nRows, nCols, static_cast<unsigned long>(elementSize), bytes);
}

LogVariable* log_CreateVar(LogInfo* logInfo, double tFinal, double stepSize,
                           const char** errorStatus, const char* varName, int dataType,
                           int isLogical, int isComplex, int frameData, int nCols, int nDims,
                           const int32_t* dims, int maxRows, int decimation, double sampleTime,
                           int inContext) {
  const size_t elementSize = static_cast<size_t>(rt_DataTypeSize(dataType));
  int32_t frameSize = frameData ? dims[0] : 1;
  if (frameSize < 0) frameSize = 0;
  if (decimation < 1) decimation = 1;
  int32_t mayGrow = 0;
  int32_t defaultSizeUsed = 0;
  int32_t nRows;

  if (tFinal > 0.0 && tFinal != rtInf) {
    double period = stepSize;
    if (sampleTime == -2.0) {
      period = tFinal;
    } else if (sampleTime != -1.0 && sampleTime != 0.0) {
      period = sampleTime;
    }
    double rows;
    if (period == 0.0) {
      rows = static_cast<double>(maxRows) + 1.0;  // one row when unlimited; the buffer grows
      mayGrow = 1;
    } else {
      double k = floor(tFinal / period);
      double n = k + 1.0;
      if (tFinal > period * k) n = n + 1.0;
      if (frameData) n = n * static_cast<double>(frameSize);
      double q = n / static_cast<double>(decimation);
      rows = (floor(q) == q) ? q : q + 1.0;
    }
    nRows = clampedRowCount(rows);
    if (maxRows > 0 && maxRows < nRows) {
      nRows = maxRows;
      mayGrow = 0;
    }
  } else if (tFinal == 0.0) {
    nRows = frameSize;
    if (maxRows > 0 && maxRows < nRows) nRows = maxRows;
  } else {
    if (maxRows > 0) {
      nRows = maxRows;
    } else {
      nRows = kDefaultRows;
      defaultSizeUsed = 1;
      printf("*** Using a default buffer of size %d for logging variable %s\n", kDefaultRows,
             varName);
    }
  }
  if (nRows < 1) nRows = 1;  // every kept sample needs a row to land in

  if (frameData) nCols = dims[1];
  if (nCols < 0) nCols = 0;

  const double bytes =
      static_cast<double>(elementSize) * static_cast<double>(nRows) * static_cast<double>(nCols);
  if (!(bytes < 4294967295.0)) {
    fprintf(stderr,
            "\n*** Memory required to log variable '%s' is too\n"
            "    big. Use the 'Limit rows to last:' and (or)\n"
            "    'Decimation:' options to reduce the required\n"
            "    memory size.\n",
            varName);
    fprintf(stderr,
            "*** Details:\n       varName         = %s\n       nRows           = %d\n"
            "       nCols           = %d\n       elementSize     = %lu\n"
            "       Bytes Required  = %.16g\n\n",
            varName, nRows, nCols, static_cast<unsigned long>(elementSize), bytes);
    *errorStatus = kMemoryError;
    return nullptr;
  }
  const size_t bufferBytes = static_cast<size_t>(nRows) * static_cast<size_t>(nCols) * elementSize;

  LogVariable* var = static_cast<LogVariable*>(log_Calloc(1, sizeof(LogVariable)));
  if (var == nullptr) {
    fprintf(stderr, "*** Error allocating memory for logging %s\n", varName);
    *errorStatus = kMemoryError;
    return nullptr;
  }
  var->re = log_Malloc(bufferBytes);
  if (var->re == nullptr) {
    fprintf(stderr, "*** Error allocating memory for the circular buffer\n");
    printBufferDetails(varName, nRows, nCols, elementSize, bytes);
    log_Free(var);
    *errorStatus = kMemoryError;
    return nullptr;
  }
  if (isComplex) {
    var->im = log_Malloc(bufferBytes);
    if (var->im == nullptr) {
      fprintf(stderr,
              "*** Error allocating memory for the circular buffer for logging the "
              "imaginary part of %s\n",
              varName);
      printBufferDetails(varName, nRows, nCols, elementSize, bytes);
      log_Free(var->re);
      log_Free(var);
      *errorStatus = kMemoryError;
      return nullptr;
    }
  }

  if (inContext) {
    log_ApplyNameModifier(logInfo, varName, var->name);
  } else {
    strncpy(var->name, varName, sizeof(var->name) - 1);
    var->name[sizeof(var->name) - 1] = '\0';
  }
  var->nRows = nRows;
  var->nCols = nCols;
  if (frameData) {
    var->nDims = 1;
    var->dims[0] = nCols;
  } else {
    var->nDims = nDims > 2 ? 2 : nDims;
    for (int32_t d = 0; d < var->nDims; ++d) var->dims[d] = dims[d];
  }
  var->dataType = dataType;
  var->elementSize = static_cast<uint32_t>(elementSize);
  var->arrayClass = rt_DataTypeToClass(dataType);
  var->logicalFlag = isLogical ? 0x200 : 0;
  var->complexFlag = isComplex ? 0x800 : 0;
  var->frameData = frameData;
  var->frameSize = frameSize;
  var->writeRow = 0;
  var->wrapCount = 0;
  var->rowsLogged = 0;
  var->defaultSizeUsed = defaultSizeUsed;
  var->mayGrow = mayGrow;
  var->decimation = decimation;
  var->hitCount = -1;
  var->next = nullptr;

  if (inContext) {
    LogVariable** tail = &logInfo->context->varList;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = var;
  }
  return var;
}

// ---- Appending -------------------------------------------------------------

// Counts one offered sample; true when decimation keeps it. hitCount never
// passes `decimation`, and with decimation 1 every remainder is zero.
static inline bool sampleKept(LogVariable* var) {
  const int32_t hits = ++var->hitCount;
  if (var->decimation != 1 && hits % var->decimation != 0) return false;
  var->hitCount = 0;
  return true;
}

void log_RowsFilled(LogVariable* var) {
  if (var->mayGrow == 1) {
    log_GrowVar(var);  // writing goes on at the first new row
  } else {
    var->writeRow = 0;
    ++var->wrapCount;
  }
}

static inline void advanceRow(LogVariable* var) {
  if (++var->writeRow == var->nRows) log_RowsFilled(var);
}

// One element copy; fixed sizes let the compiler use a single move.
static inline void copyElement(char* dst, const char* src, size_t elementSize) {
  switch (elementSize) {
    case 8:
      memcpy(dst, src, 8);
      break;
    case 4:
      memcpy(dst, src, 4);
      break;
    case 2:
      memcpy(dst, src, 2);
      break;
    case 1:
      *dst = *src;
      break;
    default:
      memcpy(dst, src, elementSize);
      break;
  }
}

// The general append: decimation, complex pairs and frames, element by
// element where the parts must be split. The common real row kept at every
// sample never comes here (log_UpdateVar in the header copies it).
void log_UpdateVarElementwise(LogVariable* var, const void* data) {
  const size_t elementSize = var->elementSize;
  const size_t nCols = static_cast<size_t>(var->nCols);
  const size_t rowBytes = nCols * elementSize;
  const char* src = static_cast<const char*>(data);
  const bool isComplex = var->complexFlag != 0;

  if (!var->frameData) {
    if (!sampleKept(var)) return;
    const size_t rowOffset = static_cast<size_t>(var->writeRow) * rowBytes;
    char* re = static_cast<char*>(var->re) + rowOffset;
    if (!isComplex) {
      memcpy(re, src, rowBytes);  // a real row is nCols consecutive elements
    } else {
      char* im = static_cast<char*>(var->im) + rowOffset;
      for (size_t j = 0; j < nCols; ++j) {
        const char* pair = src + j * 2 * elementSize;
        copyElement(re + j * elementSize, pair, elementSize);
        copyElement(im + j * elementSize, pair + elementSize, elementSize);
      }
    }
    advanceRow(var);
    return;
  }

  // A frame holds frameSize rows channel by channel: element (i, j) of the
  // frame lies at (i + frameSize * j) elements (pairs for complex data).
  const size_t frameRows = static_cast<size_t>(var->frameSize);
  const size_t stride = isComplex ? 2 * elementSize : elementSize;
  for (size_t i = 0; i < frameRows; ++i) {
    if (!sampleKept(var)) continue;
    const size_t rowOffset = static_cast<size_t>(var->writeRow) * rowBytes;
    char* re = static_cast<char*>(var->re) + rowOffset;
    char* im = isComplex ? static_cast<char*>(var->im) + rowOffset : nullptr;
    for (size_t j = 0; j < nCols; ++j) {
      const char* element = src + (i + frameRows * j) * stride;
      copyElement(re + j * elementSize, element, elementSize);
      if (isComplex) copyElement(im + j * elementSize, element + elementSize, elementSize);
    }
    advanceRow(var);  // may wrap or grow in the middle of a frame
  }
}

void log_UpdateVarMultiPort(LogVariable* var, const void* const* signalPtrs, const int32_t* widths,
                            int numSignals) {
  if (!sampleKept(var)) return;
  const size_t elementSize = var->elementSize;
  const size_t nCols = static_cast<size_t>(var->nCols);
  const size_t rowOffset = static_cast<size_t>(var->writeRow) * nCols * elementSize;
  char* re = static_cast<char*>(var->re) + rowOffset;
  char* im = var->complexFlag != 0 ? static_cast<char*>(var->im) + rowOffset : nullptr;
  // Widths that add up to more than a row are cut at the row's end.
  size_t room = nCols;
  for (int i = 0; i < numSignals; ++i) {
    size_t width = widths[i] > 0 ? static_cast<size_t>(widths[i]) : 0;
    if (width > room) width = room;
    room -= width;
    const char* src = static_cast<const char*>(signalPtrs[i]);
    if (im == nullptr) {
      memcpy(re, src, width * elementSize);
      re += width * elementSize;
    } else {
      for (size_t e = 0; e < width; ++e) {
        copyElement(re, src, elementSize);
        copyElement(im, src + elementSize, elementSize);
        re += elementSize;
        im += elementSize;
        src += 2 * elementSize;
      }
    }
  }
  advanceRow(var);
}

// ---- Growth ----------------------------------------------------------------

static void reportFailedGrowth(const LogVariable* var, const char* part, double currentBytes,
                               double newBytes) {
  fprintf(stderr, "*** Memory allocation error.\n");
  fprintf(stderr,
          "    varName          = %s%s\n    nRows            = %d\n    nCols            = %d\n"
          "    elementSize      = %lu\n    Current Size     = %.16g\n"
          "    Failed resize    = %.16g\n\n",
          var->name, part, var->nRows, var->nCols, static_cast<unsigned long>(var->elementSize),
          currentBytes, newBytes);
  exit(1);
}

// Reallocates one buffer into a temporary so that a refusal leaves the old
// block in the record; false when the new size cannot be had.
static bool growBuffer(void** buffer, size_t newBytes) {
  if (newBytes == 0) return true;  // nothing to hold; realloc(p, 0) would free p
  void* grown = log_Realloc(*buffer, newBytes);
  if (grown == nullptr) return false;
  *buffer = grown;
  return true;
}

void log_GrowVar(LogVariable* var) {
  const int64_t newRows = static_cast<int64_t>(var->nRows) + kGrowthRows;
  const double currentBytes = static_cast<double>(var->nRows) * static_cast<double>(var->nCols) *
                              static_cast<double>(var->elementSize);
  const double newBytesReal = static_cast<double>(newRows) * static_cast<double>(var->nCols) *
                              static_cast<double>(var->elementSize);
  const bool isComplex = var->complexFlag != 0;
  // Past 2^31 - 1 rows the row count itself cannot grow: a refused resize.
  const bool representable = newRows <= INT32_MAX && newBytesReal < static_cast<double>(SIZE_MAX);
  const size_t newBytes = representable ? static_cast<size_t>(newRows) *
                                              static_cast<size_t>(var->nCols) * var->elementSize
                                        : 0;

  if (!representable || !growBuffer(&var->re, newBytes)) {
    reportFailedGrowth(var, isComplex ? " (real part)" : "", currentBytes, newBytesReal);
  }
  if (isComplex && !growBuffer(&var->im, newBytes)) {
    reportFailedGrowth(var, " (complex part)", currentBytes, newBytesReal);
  }
  var->nRows = static_cast<int32_t>(newRows);
}

// ---- Freeing and names -----------------------------------------------------

void log_DestroyVarList(LogVariable* head) {
  while (head != nullptr) {
    LogVariable* next = head->next;
    if (head->re != nullptr) log_Free(head->re);
    if (head->im != nullptr) log_Free(head->im);
    log_Free(head);
    head = next;
  }
}

void log_ApplyNameModifier(const LogInfo* logInfo, const char* name, char* out) {
  const char* modifier = logInfo != nullptr ? logInfo->nameModifier : nullptr;
  if (modifier != nullptr && strcmp(modifier, "none") == 0) modifier = nullptr;
  const size_t maxLength = 63;
  out[maxLength] = '\0';
  if (modifier == nullptr) {
    strncpy(out, name, maxLength);
  } else if (modifier[0] == '_') {
    strncpy(out, name, maxLength);
    strncat(out, modifier, maxLength - strlen(out));
  } else {
    strncpy(out, modifier, maxLength);
    strncat(out, name, maxLength - strlen(out));
  }
}

int log_DataTypeId(int typeNumber) { return typeNumber; }
