// Log variables: creation with buffer sizing, appending, growth and freeing.
//
// A variable's buffer is sized once from the run's final time, the signal's
// sampling period, frames, decimation and the row limit; the product is
// refused when it would reach 2^32 - 1 bytes, so every byte count computed
// afterwards fits in size_t, and when the variable's element would be too
// big for the result file (the size rule, fileformat/fileformat.h),
// so that a run never ends with a buffer it cannot write. A run without a
// final time (a negative one, or an infinite one however it was spelt) gets
// the row limit or a default of 1024 rows. The common append of a real row
// kept at every sample is inlined from logging/logging.h; the general one
// here handles decimation, complex pairs, frames and streams. A full buffer wraps to row 0, or
// grows by 1024 rows when its period is zero and no row limit was set; a growth that cannot be had
// ends the process, leaving the old buffer valid and owned.
//
// When the logging context knows the most steps of the run, each variable
// also knows the most rows the run can leave it (every variable is appended
// to at most once a step). A real variable of plain rows that can hold all
// of them, and whose rows lie in the file in the order they come (one
// column, or a matrix signal), gets no buffer: its rows stream into the
// result file through a small staging (logging/stream.cpp). Its creation
// fails, with the buffer's messages, only when the staging cannot be had.
//
// Arguments outside the callers' contract are kept harmless rather than
// diagnosed: decimation below 1 counts as 1, a row count below one as one
// row, negative column counts as zero, and at most two dims are kept.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileformat/fileformat.h"
#include "logging/logging.h"

namespace {

const int32_t kGrowthRows = 1024;
const int32_t kDefaultRows = 1024;

// The buffer size chosen at creation and how a full buffer behaves.
struct RowPlan {
  int32_t nRows;
  int32_t mayGrow;          // a full buffer grows instead of wrapping
  int32_t defaultSizeUsed;  // no final time and no row limit: the default size
};

// Rows a buffer needs, from the real-valued count of the sizing rule.
int32_t clampedRowCount(double rows) {
  if (rows > 2147483647.0) return INT32_MAX;
  if (!(rows >= 1.0)) return 1;  // also catches NaN from a NaN period
  return static_cast<int32_t>(rows);
}

// Rows for the sample times 0, P, 2P, ... up to a finite final time, one
// more when the final time falls between two of them, times the frame
// length, then divided by the decimation and rounded up.
double rowsForPeriod(double tFinal, double period, int frameData, int32_t frameSize,
                     int decimation) {
  const double k = std::floor(tFinal / period);
  double n = k + 1.0;
  if (tFinal > period * k) n = n + 1.0;
  if (frameData) n = n * static_cast<double>(frameSize);
  const double q = n / static_cast<double>(decimation);
  return (std::floor(q) == q) ? q : q + 1.0;
}

// The sizing rule. An infinite final time counts as no final time, and is
// told by its value alone, so the answer does not depend on any constant
// being set up first.
RowPlan planRows(double tFinal, double stepSize, double sampleTime, int frameData,
                 int32_t frameSize, int maxRows, int decimation, const char* varName) {
  RowPlan plan = {0, 0, 0};
  if (tFinal > 0.0 && !std::isinf(tFinal)) {
    double period = stepSize;
    if (sampleTime == -2.0) {
      period = tFinal;
    } else if (sampleTime != -1.0 && sampleTime != 0.0) {
      period = sampleTime;
    }
    if (period == 0.0) {
      // No count of samples to size by: the row limit, which then wraps,
      // or one row that grows. (The limit is taken as it is: limit + 1 rows
      // clamped first would turn the largest limit into a growing buffer.)
      if (maxRows > 0) {
        plan.nRows = maxRows;
      } else {
        plan.nRows = 1;
        plan.mayGrow = 1;
      }
    } else {
      plan.nRows = clampedRowCount(rowsForPeriod(tFinal, period, frameData, frameSize, decimation));
      if (maxRows > 0 && maxRows < plan.nRows) plan.nRows = maxRows;
    }
  } else if (tFinal == 0.0) {
    plan.nRows = frameSize;
    if (maxRows > 0 && maxRows < plan.nRows) plan.nRows = maxRows;
  } else if (maxRows > 0) {
    plan.nRows = maxRows;
  } else {
    plan.nRows = kDefaultRows;
    plan.defaultSizeUsed = 1;
    std::printf("*** Using a default buffer of size %d for logging variable %s\n", kDefaultRows,
                varName);
  }
  if (plan.nRows < 1) plan.nRows = 1;  // every kept sample needs a row to land in
  return plan;
}

// The details block of the size refusal ("Bytes Required") and of a failed
// buffer allocation ("Bytes Requested").
void printBufferDetails(const char* varName, int32_t nRows, int32_t nCols, size_t elementSize,
                        const char* bytesLabel, double bytes) {
  std::fprintf(stderr,
               "*** Details:\n       varName         = %s\n       nRows           = %d\n"
               "       nCols           = %d\n       elementSize     = %lu\n"
               "       %-15s = %.16g\n\n",
               varName, nRows, nCols, static_cast<unsigned long>(elementSize), bytesLabel, bytes);
}

// The zero-filled record with its buffers (or, for a variable that streams
// its rows, its stream), or nullptr after the message of the allocation that
// failed (nothing stays allocated then).
LogVariable* allocateVar(const char* varName, int isComplex, int32_t nRows, int32_t nCols,
                         size_t elementSize, double bytes, int64_t streamRows) {
  const size_t bufferBytes = static_cast<size_t>(nRows) * static_cast<size_t>(nCols) * elementSize;
  LogVariable* var = static_cast<LogVariable*>(log_Calloc(1, sizeof(LogVariable)));
  if (var == nullptr) {
    std::fprintf(stderr, "*** Error allocating memory for logging %s\n", varName);
    return nullptr;
  }
  if (streamRows > 0) {
    const size_t rowBytes = static_cast<size_t>(nCols) * elementSize;
    var->stream = log_NewStream(rowBytes, streamRows);
    if (var->stream == nullptr) {
      std::fprintf(stderr, "*** Error allocating memory for the circular buffer\n");
      const double stagingBytes =
          2.0 * static_cast<double>(log_StreamStagingRows(rowBytes, streamRows)) * rowBytes;
      printBufferDetails(varName, nRows, nCols, elementSize, "Bytes Requested", stagingBytes);
      log_Free(var);
      return nullptr;
    }
    return var;
  }
  var->re = log_Malloc(bufferBytes);
  if (var->re == nullptr) {
    std::fprintf(stderr, "*** Error allocating memory for the circular buffer\n");
    printBufferDetails(varName, nRows, nCols, elementSize, "Bytes Requested", bytes);
    log_Free(var);
    return nullptr;
  }
  if (isComplex) {
    var->im = log_Malloc(bufferBytes);
    if (var->im == nullptr) {
      std::fprintf(stderr,
                   "*** Error allocating memory for the circular buffer for logging the "
                   "imaginary part of %s\n",
                   varName);
      printBufferDetails(varName, nRows, nCols, elementSize, "Bytes Requested", bytes);
      log_Free(var->re);
      log_Free(var);
      return nullptr;
    }
  }
  return var;
}

// Every field but the name and the buffers, from the request and the plan.
void fillFields(LogVariable* var, const RowPlan& plan, int dataType, int isLogical, int isComplex,
                int frameData, int32_t frameSize, int nCols, int nDims, const int32_t* dims,
                int decimation) {
  var->nRows = plan.nRows;
  var->nCols = nCols;
  if (frameData) {
    var->nDims = 1;
    var->dims[0] = nCols;
  } else {
    var->nDims = nDims > 2 ? 2 : nDims;
    for (int32_t d = 0; d < var->nDims; ++d) var->dims[d] = dims[d];
  }
  var->dataType = dataType;
  var->elementSize = static_cast<uint32_t>(rt_DataTypeSize(dataType));
  var->arrayClass = rt_DataTypeToClass(dataType);
  var->logicalFlag = isLogical ? 0x200 : 0;
  var->complexFlag = isComplex ? 0x800 : 0;
  var->frameData = frameData;
  var->frameSize = frameSize;
  var->writeRow = 0;
  var->wrapCount = 0;
  var->rowsLogged = 0;
  var->defaultSizeUsed = plan.defaultSizeUsed;
  var->mayGrow = plan.mayGrow;
  var->decimation = decimation;
  var->hitCount = -1;
  var->next = nullptr;
}

// Rows kept of `runSteps` offers (frame rows for a frame); -1 when the run's
// length is not known.
int64_t rowsOfRun(int64_t runSteps, int frameData, int32_t frameSize, int decimation) {
  if (runSteps <= 0) return -1;
  const int64_t rowsPerStep = frameData ? static_cast<int64_t>(frameSize) : 1;
  if (rowsPerStep > 0 && runSteps > INT64_MAX / rowsPerStep) return INT64_MAX;
  const int64_t offered = runSteps * rowsPerStep;
  return offered / decimation + (offered % decimation != 0 ? 1 : 0);
}

// The most rows the run can leave a variable: the rows of the run, no more
// than a buffer that wraps holds. Without a known run length, the buffer's
// size, or no bound for one that grows.
int64_t rowsAtMostOf(const RowPlan& plan, int64_t runRows) {
  if (runRows < 0) return plan.mayGrow ? INT64_MAX : plan.nRows;
  return plan.mayGrow || runRows < plan.nRows ? runRows : plan.nRows;
}

// True when the variable's rows can go into the file as they come: the run
// cannot wrap or grow its buffer, its rows are plain rows (real, not frames)
// that the file keeps in their order (one column, or a matrix signal stored
// sample after sample), and they need the normal form of a data element
// (more than 4 bytes), whose tag can be written before them.
bool streamsItsRows(const RowPlan& plan, int64_t runRows, int isComplex, int frameData, int nCols,
                    int nDims, size_t elementSize) {
  if (runRows < 0 || runRows > plan.nRows || plan.mayGrow) return false;
  if (isComplex || frameData || nCols < 1 || elementSize == 0) return false;
  if (nCols != 1 && nDims < 2) return false;
  return static_cast<double>(runRows) * static_cast<double>(nCols) *
             static_cast<double>(elementSize) >
         4.0;
}

}  // namespace

void log_ReportTooBig(const char* varName, int32_t nRows, int32_t nCols, size_t elementSize,
                      double bytes) {
  std::fprintf(stderr,
               "\n*** Memory required to log variable '%s' is too\n"
               "    big. Use the 'Limit rows to last:' and (or)\n"
               "    'Decimation:' options to reduce the required\n"
               "    memory size.\n",
               varName);
  printBufferDetails(varName, nRows, nCols, elementSize, "Bytes Required", bytes);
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
  const RowPlan plan =
      planRows(tFinal, stepSize, sampleTime, frameData, frameSize, maxRows, decimation, varName);
  if (frameData) nCols = dims[1];
  if (nCols < 0) nCols = 0;

  // Refused: a buffer of 2^32 - 1 bytes or more, and one whose element the
  // file could not hold (past what a tag can count, by the array's size in
  // the file), so that every buffer accepted here can be written.
  const double bytes = static_cast<double>(elementSize) * static_cast<double>(plan.nRows) *
                       static_cast<double>(nCols);
  char name[64] = {};
  if (inContext) {
    log_ApplyNameModifier(logInfo, varName, name);
  } else {
    std::strncpy(name, varName, sizeof name - 1);
  }
  const bool matrix = !frameData && nDims >= 2;
  if (!(bytes < 4294967295.0) ||
      zvk_ArrayBytes(zvk_NameLength(name), matrix, plan.nRows, nCols,
                     static_cast<int64_t>(elementSize), isComplex != 0) < 0) {
    log_ReportTooBig(varName, plan.nRows, nCols, elementSize, bytes);
    *errorStatus = kMemoryAllocationError;
    return nullptr;
  }
  const LogContext* context = logInfo != nullptr ? logInfo->context : nullptr;
  const int64_t runSteps = context != nullptr ? context->runSteps : 0;
  const int64_t runRows = rowsOfRun(runSteps, frameData, frameSize, decimation);
  const int64_t rowsAtMost = rowsAtMostOf(plan, runRows);
  const bool streams =
      streamsItsRows(plan, runRows, isComplex, frameData, nCols, nDims, elementSize);
  LogVariable* var = allocateVar(varName, isComplex, plan.nRows, nCols, elementSize, bytes,
                                 streams ? rowsAtMost : 0);
  if (var == nullptr) {
    *errorStatus = kMemoryAllocationError;
    return nullptr;
  }
  var->rowsAtMost = rowsAtMost;

  std::memcpy(var->name, name, sizeof var->name);
  fillFields(var, plan, dataType, isLogical, isComplex, frameData, frameSize, nCols, nDims, dims,
             decimation);
  if (inContext) log_AppendToList(&logInfo->context->varList, var);
  return var;
}

// ---- Appending -------------------------------------------------------------

namespace {

// Counts one offered sample; true when decimation keeps it. hitCount never
// passes `decimation`, and with decimation 1 every remainder is zero.
inline bool sampleKept(LogVariable* var) {
  const int32_t hits = ++var->hitCount;
  if (var->decimation != 1 && hits % var->decimation != 0) return false;
  var->hitCount = 0;
  return true;
}

inline void advanceRow(LogVariable* var) { log_RowsAppended(var, 1); }

// The place of the next row; NULL when a stream's file has no room for it,
// and the row is counted as lost.
inline char* nextRow(LogVariable* var) {
  int32_t room = 0;
  char* row = log_NextRows(var, &room);
  if (row == nullptr) var->stream->lostRows = 1;
  return row;
}

// One element copy; fixed sizes let the compiler use a single move.
inline void copyElement(char* dst, const char* src, size_t elementSize) {
  switch (elementSize) {
    case 8:
      std::memcpy(dst, src, 8);
      break;
    case 4:
      std::memcpy(dst, src, 4);
      break;
    case 2:
      std::memcpy(dst, src, 2);
      break;
    case 1:
      *dst = *src;
      break;
    default:
      std::memcpy(dst, src, elementSize);
      break;
  }
}

}  // namespace

void log_RowsFilled(LogVariable* var) {
  if (var->mayGrow == 1) {
    log_GrowVar(var);  // writing goes on at the first new row
  } else {
    var->writeRow = 0;
    ++var->wrapCount;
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
    char* re = nextRow(var);
    if (re == nullptr) return;
    if (!isComplex) {
      std::memcpy(re, src, rowBytes);  // a real row is nCols consecutive elements
    } else {
      char* im = static_cast<char*>(var->im) + rowOffset;  // complex data never streams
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
  char* re = nextRow(var);
  if (re == nullptr) return;
  char* im = var->complexFlag != 0 ? static_cast<char*>(var->im) + rowOffset : nullptr;
  // Widths that add up to more than a row are cut at the row's end.
  size_t room = nCols;
  for (int i = 0; i < numSignals; ++i) {
    size_t width = widths[i] > 0 ? static_cast<size_t>(widths[i]) : 0;
    if (width > room) width = room;
    room -= width;
    const char* src = static_cast<const char*>(signalPtrs[i]);
    if (im == nullptr) {
      std::memcpy(re, src, width * elementSize);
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

namespace {

// Prints the refused growth of one part of the buffer and ends the process.
[[noreturn]] void exitAfterFailedGrowth(const LogVariable* var, const char* part,
                                        double currentBytes, double newBytes) {
  std::fprintf(stderr, "*** Memory allocation error.\n");
  std::fprintf(stderr,
               "    varName          = %s%s\n    nRows            = %d\n    nCols            = %d\n"
               "    elementSize      = %lu\n    Current Size     = %.16g\n"
               "    Failed resize    = %.16g\n\n",
               var->name, part, var->nRows, var->nCols,
               static_cast<unsigned long>(var->elementSize), currentBytes, newBytes);
  std::exit(1);
}

// Reallocates one buffer into a temporary so that a refusal leaves the old
// block in the record; false when the new size cannot be had.
bool growBuffer(void** buffer, size_t newBytes) {
  if (newBytes == 0) return true;  // nothing to hold; realloc(p, 0) would free p
  void* grown = log_Realloc(*buffer, newBytes);
  if (grown == nullptr) return false;
  *buffer = grown;
  return true;
}

}  // namespace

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
    exitAfterFailedGrowth(var, isComplex ? " (real part)" : "", currentBytes, newBytesReal);
  }
  if (isComplex && !growBuffer(&var->im, newBytes)) {
    exitAfterFailedGrowth(var, " (complex part)", currentBytes, newBytesReal);
  }
  var->nRows = static_cast<int32_t>(newRows);
}

// ---- Freeing and names -----------------------------------------------------

void log_DestroyVarList(LogVariable* head) {
  while (head != nullptr) {
    LogVariable* next = head->next;
    if (head->re != nullptr) log_Free(head->re);
    if (head->im != nullptr) log_Free(head->im);
    if (head->stream != nullptr) log_Free(head->stream);
    log_Free(head);
    head = next;
  }
}

void log_ApplyNameModifier(const LogInfo* logInfo, const char* name, char* out) {
  const char* modifier = logInfo != nullptr ? logInfo->nameModifier : nullptr;
  if (modifier != nullptr && std::strcmp(modifier, "none") == 0) modifier = nullptr;
  const size_t maxLength = 63;
  out[maxLength] = '\0';
  if (modifier == nullptr) {
    std::strncpy(out, name, maxLength);
  } else if (modifier[0] == '_') {
    std::strncpy(out, name, maxLength);
    std::strncat(out, modifier, maxLength - std::strlen(out));
  } else {
    std::strncpy(out, modifier, maxLength);
    std::strncat(out, name, maxLength - std::strlen(out));
  }
}

int log_DataTypeId(int typeNumber) { return typeNumber; }
