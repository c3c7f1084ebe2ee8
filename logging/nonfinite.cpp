// Values that are not finite among the rows of real doubles a log variable
// puts into the result file, counted where the rows pass anyway.
//
// A stream's rows are counted as they are appended to its staging, while
// the values just written are still in the caches (every row a stream
// takes goes into the file); the rows of a buffer kept in memory are
// counted at the end, over what the buffer holds then, which is what its
// element will hold. The count itself is first one pass that only ORs
// the bits of x - x for every value, +0 for any finite x and a NaN for an
// infinity or a NaN, which the compiler turns into vector code (AVX2 where
// the processor has it); only a range in which it finds something is then
// counted value by value. Either way the count is exact. A run whose
// parameters keep its values finite (model_SignalsStayFinite) switches the
// looking off, and pays nothing.
#include <cstdint>
#include <cstring>

#include "fileformat/fileformat.h"
#include "logging/logging.h"

namespace {

const uint64_t kExponent = 0x7FF0000000000000ull;
int lookForNonFinite = 1;

bool notFinite(uint64_t bits) { return (bits & kExponent) == kExponent; }

// Nonzero when one of the `count` doubles is not finite.
inline uint64_t anyNotFiniteLoop(const double* values, int64_t count) {
  uint64_t found = 0;
  for (int64_t i = 0; i < count; ++i) {
    const double difference = values[i] - values[i];
    uint64_t bits;
    std::memcpy(&bits, &difference, sizeof bits);
    found |= bits;
  }
  return found;
}

uint64_t anyNotFinitePlain(const double* values, int64_t count) {
  return anyNotFiniteLoop(values, count);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t anyNotFiniteAvx2(const double* values, int64_t count) {
  return anyNotFiniteLoop(values, count);
}

uint64_t anyNotFinite(const double* values, int64_t count) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? anyNotFiniteAvx2(values, count) : anyNotFinitePlain(values, count);
}
#else
uint64_t anyNotFinite(const double* values, int64_t count) {
  return anyNotFinitePlain(values, count);
}
#endif

// True when a variable's rows are real doubles, and how many doubles a row has.
bool realDoubles(const LogVariable* var, int64_t* perRow) {
  if (var->dataType != DTYPE_DOUBLE || var->complexFlag != 0 || var->elementSize != 8) return false;
  *perRow = var->nCols;
  return var->nCols > 0;
}

// Adds `rows` rows at `data`, the first of them row `firstRow`, to the tally.
void tally(const void* data, int64_t rows, int64_t perRow, int64_t firstRow, int64_t* count,
           int64_t* first) {
  int64_t firstValue = 0;
  const int64_t found =
      log_CountNonFinite(static_cast<const double*>(data), rows * perRow, &firstValue);
  if (found > 0 && *count == 0) *first = firstRow + firstValue / perRow;
  *count += found;
}

}  // namespace

int64_t log_CountNonFinite(const double* values, int64_t count, int64_t* first) {
  if (count <= 0 || anyNotFinite(values, count) == 0) return 0;
  int64_t found = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    if (!notFinite(bits)) continue;
    if (found == 0) *first = i;
    ++found;
  }
  return found;
}

void log_LookForNonFinite(int on) { lookForNonFinite = on; }

int log_LooksForNonFinite() { return lookForNonFinite; }

void log_NoteNonFiniteRows(LogVariable* var, const char* rows, int64_t firstRow, int32_t count) {
  int64_t perRow = 0;
  if (lookForNonFinite == 0 || var->stream == nullptr || !realDoubles(var, &perRow)) return;
  tally(rows, count, perRow, firstRow, &var->nonFinite, &var->firstNonFinite);
}

int64_t log_NonFiniteRows(const LogVariable* var, int64_t* firstRow) {
  int64_t perRow = 0;
  if (lookForNonFinite == 0 || !realDoubles(var, &perRow)) return 0;
  int64_t count = 0;
  int64_t first = 0;
  if (var->stream != nullptr) {
    count = var->nonFinite;
    first = var->firstNonFinite;
  } else if (var->re != nullptr) {
    const char* rows = static_cast<const char*>(var->re);
    const size_t rowBytes = static_cast<size_t>(perRow) * sizeof(double);
    if (var->wrapCount > 0) {
      // Oldest first: the rows from writeRow to the end, then those before it.
      const int64_t before = var->wrapCount * var->nRows + var->writeRow - var->nRows;
      const int64_t tail = var->nRows - var->writeRow;
      tally(rows + static_cast<size_t>(var->writeRow) * rowBytes, tail, perRow, before, &count,
            &first);
      tally(rows, var->writeRow, perRow, before + tail, &count, &first);
    } else {
      tally(rows, var->writeRow, perRow, 0, &count, &first);
    }
  }
  if (count > 0) *firstRow = first;
  return count;
}
