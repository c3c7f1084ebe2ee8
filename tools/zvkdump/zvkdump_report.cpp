// Tree, CSV and SVG views of a parsed result file.
//
// Paths: a variable is named by its array name, a field by its parent's path,
// a dot and the field name; the fields of element k of a structure array with
// other than one element hang below "name(k)" (1-based, column-major order).
// Bytes outside printable ASCII in names are shown as \xNN, in character data
// as \uXXXX, so every line of output is plain ASCII.
//
// Statistics leave NaN out (and say how many there were); the standard
// deviation is the sample one (n - 1). All values print with %.17g so that
// they read back to the same doubles.
//
// The picture draws each signal into a fixed number of pixel columns: a signal
// with more than two samples per column becomes a band from the smallest to
// the largest value in each column, so the SVG's size depends on the number of
// signals only. Non-finite values are left out of plots and histograms.
#include "zvkdump_report.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------- text buffer

struct Text {
  // NULL until the first successful reserve. The appenders write a terminating zero after the
  // contents, so the buffer can be read as a C string once something has been appended.
  char* data;
  // Excludes the terminating zero, so length + 1 bytes of the capacity are in use once data holds
  // a string.
  size_t length;
  size_t capacity;
  // Sticky: once set, each later append returns without effect, so a caller can build a whole item
  // and test this once at the end. textFree clears it.
  bool failed;
};

// Makes room for extra more bytes plus the terminating zero. It does not write that zero itself,
// so a buffer that has merely been reserved holds no valid string yet.
bool textReserve(Text* t, size_t extra) {
  if (t->failed) {
    return false;
  }
  // Compared by subtraction because length + extra + 1 could wrap around and look like a small
  // request that already fits.
  if (extra > SIZE_MAX - t->length - 1) {
    t->failed = true;
    return false;
  }
  const size_t needed = t->length + extra + 1;
  if (needed <= t->capacity) {
    return true;
  }
  // Capacity doubles from 64, which keeps the one-character appends cheap: a need of 200 bytes
  // goes 64, 128, 256. Where doubling would overflow, the exact need is taken instead.
  size_t grown = t->capacity < 64 ? 64 : t->capacity;
  while (grown < needed) {
    grown = grown > SIZE_MAX / 2 ? needed : grown * 2;
  }
  // Kept in a separate pointer because a failed realloc leaves the old block allocated; t->data
  // must still refer to it for textFree.
  char* bigger = (char*)realloc(t->data, grown);
  if (bigger == NULL) {
    t->failed = true;
    return false;
  }
  t->data = bigger;
  t->capacity = grown;
  return true;
}

// s must not point into t's own buffer, since the reserve may move that buffer before the copy.
// With n of 0 an empty text still gets allocated and terminated.
void textAppend(Text* t, const char* s, size_t n) {
  if (!textReserve(t, n)) {
    return;
  }
  memcpy(t->data + t->length, s, n);
  t->length += n;
  t->data[t->length] = '\0';
}

void textPuts(Text* t, const char* s) { textAppend(t, s, strlen(s)); }

void textPrintf(Text* t, const char* format, ...) __attribute__((format(printf, 2, 3)));

void textPrintf(Text* t, const char* format, ...) {
  // The result must fit in 255 characters. A longer one marks the text as failed instead of being
  // cut, so strings of unbounded length such as paths go through textPuts or appendXml.
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0 || (size_t)n >= sizeof buffer) {
    t->failed = true;  // every caller formats short, bounded items
    return;
  }
  textAppend(t, buffer, (size_t)n);
}

// Can only shorten: a length beyond the current one is ignored. The capacity is kept for reuse,
// and a failure stays recorded.
void textTruncate(Text* t, size_t length) {
  if (t->data != NULL && length <= t->length) {
    t->length = length;
    t->data[length] = '\0';
  }
}

void textPadTo(Text* t, size_t column) {
  // The column counts from the start of the buffer, not of a line. Without the failed test, a
  // failed append would leave the length unchanged and the loop would not end.
  while (t->length < column && !t->failed) {
    textAppend(t, " ", 1);
  }
}

void textFree(Text* t) {
  free(t->data);
  memset(t, 0, sizeof *t);
}

void setError(char* errorText, size_t errorSize, const char* message) {
  // With a size of 0 the text is left untouched, so the caller may pass no buffer. The message
  // goes through %s so that a percent sign in it would not be taken as a format.
  if (errorSize != 0) {
    snprintf(errorText, errorSize, "%s", message);
  }
}

// Takes a byte count, so a zero byte inside a name is shown as \x00 rather than ending it. A
// backslash is doubled to keep the escapes unambiguous: a newline byte gives \x0A, while a name
// spelled with a backslash, x, 0 and A gives \\x0A.
void appendName(Text* t, const unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      textAppend(t, (const char*)&c, 1);
    } else if (c == '\\') {
      textPuts(t, "\\\\");
    } else {
      textPrintf(t, "\\x%02X", c);
    }
  }
}

// Joins the dimensions with x, so 4, 3 and 2 print as 4x3x2. An array without dimensions adds
// nothing.
void appendDims(Text* t, const ZvkArray* a) {
  for (uint32_t i = 0; i < a->nDims; i++) {
    textPrintf(t, i == 0 ? "%u" : "x%u", (unsigned)a->dims[i]);
  }
}

void appendClass(Text* t, const ZvkArray* a) {
  // The logical flag takes precedence over the storage class, which is then not shown.
  textPuts(t, a->isLogical ? "logical" : zvk_ClassName(a->arrayClass));
  if (a->isComplex) {
    textPuts(t, " complex");
  }
}

// Row and column count of an array seen as a matrix: the first dimension
// against the product of the others.
size_t matrixRows(const ZvkArray* a) { return a->nDims == 0 ? 0 : a->dims[0]; }

size_t matrixCols(const ZvkArray* a) {
  const size_t rows = matrixRows(a);
  // Dimensions 4x3x2 with 24 elements give 4 rows and 6 columns. An array with no rows gets no
  // columns either, which also avoids dividing by zero.
  return rows == 0 ? 0 : a->count / rows;
}

// The longest finite result, such as -1.7976931348623157e+308, has 24 characters, so the callers'
// 32-byte buffers hold it with its terminator.
void formatValue(char* out, size_t size, double v) { snprintf(out, size, "%.17g", v); }

// ---------------------------------------------------------------- walking

ZvkWalkResult walkArray(const ZvkArray* a, Text* path, int depth, ZvkVisitor visit, void* context) {
  // The path buffer is shared by the whole recursion: each level appends its own piece and cuts
  // back to this length before returning, so the next sibling starts from the parent's path.
  const size_t base = path->length;
  if (depth > 0) {
    textAppend(path, ".", 1);
  }
  appendName(path, a->label, a->labelLength);
  // Checked before the visitor runs, so that it is not handed a truncated or missing path.
  if (path->failed) {
    return ZVK_WALK_NO_MEMORY;
  }
  // The parent is visited before its fields. A false return ends the entire walk, not just this
  // branch.
  if (!visit(context, a, path->data, depth)) {
    return ZVK_WALK_STOPPED;
  }
  if (a->arrayClass == ZVK_CLASS_STRUCT && a->nFields != 0) {
    // A 1x2 structure s with one field x is visited as s, s(1).x, s(2).x; a single-element one as
    // s, s.x. A structure array with no elements shows none of its fields.
    for (size_t element = 0; element < a->count; element++) {
      const size_t elementBase = path->length;
      if (a->count != 1) {
        textPrintf(path, "(%zu)", element + 1);
        if (path->failed) {
          return ZVK_WALK_NO_MEMORY;
        }
      }
      for (uint32_t field = 0; field < a->nFields; field++) {
        // Children lie element by element, each with all its fields in order: with 3 fields, field
        // 2 of element 1 is child 5.
        const ZvkArray* child = &a->children[element * a->nFields + field];
        const ZvkWalkResult r = walkArray(child, path, depth + 1, visit, context);
        if (r != ZVK_WALK_DONE) {
          // Leaves the path uncut, which does no harm because each outer level returns at once too
          // and zvk_WalkArrays then stops.
          return r;
        }
      }
      textTruncate(path, elementBase);
    }
  }
  textTruncate(path, base);
  return ZVK_WALK_DONE;
}

// ---------------------------------------------------------------- statistics

struct Stats {
  // Counts all values, NaN included; the mean and deviation divide by the number of non-NaN values
  // instead.
  size_t count;
  size_t nanCount;
  double min;
  double max;
  double mean;
  double std;
  double first;
  double last;
};

// Reads the values twice: the mean must be complete before the squared distances from it can be
// summed. No values at all give a zeroed result.
Stats computeStats(const ZvkFile* file, const ZvkPart* part) {
  Stats s;
  memset(&s, 0, sizeof s);
  s.count = part->count;
  if (s.count == 0) {
    return s;
  }
  // Taken as stored, so first and last may be NaN even when the other figures are not.
  s.first = zvk_PartValue(file, part, 0);
  s.last = zvk_PartValue(file, part, s.count - 1);
  double sum = 0.0;
  size_t used = 0;
  for (size_t i = 0; i < s.count; i++) {
    const double v = zvk_PartValue(file, part, i);
    if (std::isnan(v)) {
      s.nanCount++;
      continue;
    }
    // The first usable value seeds both limits. Without the used test, the zero from memset would
    // remain the minimum of all-positive data.
    if (used == 0 || v < s.min) {
      s.min = v;
    }
    if (used == 0 || v > s.max) {
      s.max = v;
    }
    // Infinities are not skipped here: one of them makes the mean infinite or NaN and the
    // deviation NaN. drawSignal leaves both figures out in that case.
    sum += v;
    used++;
  }
  if (used == 0) {
    s.min = s.max = s.mean = s.std = NAN;
    return s;
  }
  s.mean = sum / (double)used;
  double squares = 0.0;
  for (size_t i = 0; i < s.count; i++) {
    const double v = zvk_PartValue(file, part, i);
    if (!std::isnan(v)) {
      squares += (v - s.mean) * (v - s.mean);
    }
  }
  // For 1, 2, 3, 4 the mean is 2.5 and the squares sum to 5, giving sqrt(5 / 3), about 1.29. A
  // single usable value has no spread to estimate and gets 0, avoiding a division by zero.
  s.std = used > 1 ? std::sqrt(squares / (double)(used - 1)) : 0.0;
  return s;
}

// ---------------------------------------------------------------- tree

struct TreeContext {
  // Shared by the two walks of zvk_PrintTree: measureColumns fills in the widths, then printArray
  // pads to them. The line buffer is scratch space that both reuse from array to array.
  FILE* out;
  const ZvkFile* file;
  size_t pathWidth;
  size_t classWidth;
  size_t dimsWidth;
  Text line;
};

// Longer paths or dimensions push the later columns of their line only.
const size_t kMaxPathWidth = 48;
const size_t kMaxDimsWidth = 16;

size_t atMost(size_t n, size_t limit) { return n < limit ? n : limit; }

// The column widths: the longest path, class and dimensions of the file.
bool measureColumns(void* context, const ZvkArray* a, const char* path, int) {
  // Builds each item with the same functions that printArray uses, so the measured lengths match
  // the printed ones. The class column has no cap, unlike the path and the dimensions.
  TreeContext* tree = (TreeContext*)context;
  const size_t n = atMost(strlen(path), kMaxPathWidth);
  tree->pathWidth = n > tree->pathWidth ? n : tree->pathWidth;
  Text* t = &tree->line;
  textTruncate(t, 0);
  appendClass(t, a);
  tree->classWidth = t->length > tree->classWidth ? t->length : tree->classWidth;
  textTruncate(t, 0);
  appendDims(t, a);
  const size_t dims = atMost(t->length, kMaxDimsWidth);
  tree->dimsWidth = dims > tree->dimsWidth ? dims : tree->dimsWidth;
  // A failed buffer stops the walk, and zvk_PrintTree takes any incomplete measuring walk as lack
  // of memory.
  return !t->failed;
}

// One quoted string per row; an empty array, whatever its shape, is "".
void appendCharText(Text* t, const ZvkFile* file, const ZvkArray* a) {
  if (a->count == 0) {
    textPuts(t, "\"\"");
    return;
  }
  const size_t rows = matrixRows(a);
  const size_t cols = matrixCols(a);
  // Several rows are bracketed, as in ["ab", "cd"]; a single row prints as a bare quoted string.
  const bool several = rows > 1;
  if (several) {
    textPuts(t, "[");
  }
  for (size_t r = 0; r < rows; r++) {
    textPuts(t, r == 0 ? "\"" : ", \"");
    for (size_t c = 0; c < cols; c++) {
      // Values are stored column by column, so row r is picked out with a stride of rows: the
      // 2-row text ab, cd lies as a, c, b, d, and row 1 reads indices 1 and 3. The mask keeps 16
      // bits, which is what four hex digits can show.
      const long code = (long)zvk_PartValue(file, &a->re, c * rows + r) & 0xFFFF;
      if (code == '"' || code == '\\') {
        const char escaped[2] = {'\\', (char)code};
        // The two characters have no terminator, so the length has to be passed.
        textAppend(t, escaped, 2);
      } else if (code >= 0x20 && code < 0x7F) {
        const char plain = (char)code;
        textAppend(t, &plain, 1);
      } else {
        textPrintf(t, "\\u%04lX", code);
      }
    }
    textPuts(t, "\"");
  }
  if (several) {
    textPuts(t, "]");
  }
}

void appendFieldList(Text* t, const ZvkArray* a) {
  if (a->nFields == 0) {
    textPuts(t, "no fields");
    return;
  }
  textPuts(t, "fields: ");
  for (uint32_t f = 0; f < a->nFields; f++) {
    // Names sit in slots of equal width, one after another. The cast makes the offset a size_t
    // product, so it is not limited to 32 bits.
    const unsigned char* name = a->fieldNames + (size_t)f * a->fieldNameLength;
    // The search is bounded by the slot, because a name that fills its slot has no zero byte; the
    // slot width is then its length.
    const void* nul = memchr(name, '\0', a->fieldNameLength);
    const size_t n = nul != NULL ? (size_t)((const unsigned char*)nul - name) : a->fieldNameLength;
    if (f != 0) {
      textPuts(t, ", ");
    }
    appendName(t, name, n);
  }
}

void appendStatsLines(Text* t, const Stats* s, const char* indent) {
  char left[32];
  char right[32];
  // Handled apart because min, max, mean and std are all NaN here. Both counts being 0 would also
  // match, but appendNumeric deals with empty arrays before it gets here.
  if (s->nanCount == s->count) {
    textPrintf(t, "%severy value is NaN\n", indent);
    return;
  }
  formatValue(left, sizeof left, s->min);
  formatValue(right, sizeof right, s->max);
  // The left value is padded to 24 characters, the longest that formatValue gives for a finite
  // number, so the right-hand names line up.
  textPrintf(t, "%smin   %-24s  max   %s\n", indent, left, right);
  formatValue(left, sizeof left, s->mean);
  formatValue(right, sizeof right, s->std);
  textPrintf(t, "%smean  %-24s  std   %s\n", indent, left, right);
  formatValue(left, sizeof left, s->first);
  formatValue(right, sizeof right, s->last);
  textPrintf(t, "%sfirst %-24s  last  %s\n", indent, left, right);
}

// Each way out ends with a newline, since printArray adds one for structures and text but not for
// numeric arrays.
void appendNumeric(Text* t, const ZvkFile* file, const ZvkArray* a) {
  char value[32];
  if (a->count == 0) {
    textPuts(t, "(empty)\n");
    return;
  }
  if (a->count == 1) {
    formatValue(value, sizeof value, zvk_PartValue(file, &a->re, 0));
    textPrintf(t, "value %s", value);
    if (a->isComplex) {
      formatValue(value, sizeof value, zvk_PartValue(file, &a->im, 0));
      textPrintf(t, ", imaginary %s", value);
    }
    textPuts(t, "\n");
    return;
  }
  const Stats re = computeStats(file, &a->re);
  textPrintf(t, "count %zu\n", a->count);
  if (!a->isComplex) {
    // When every value is NaN the note is dropped, as appendStatsLines says so itself.
    if (re.nanCount != 0 && re.nanCount != re.count) {
      textPrintf(t, "    (%zu NaN left out of min, max, mean and std)\n", re.nanCount);
    }
    appendStatsLines(t, &re, "    ");
    return;
  }
  const Stats im = computeStats(file, &a->im);
  textPuts(t, "    real part\n");
  appendStatsLines(t, &re, "      ");
  textPuts(t, "    imaginary part\n");
  appendStatsLines(t, &im, "      ");
}

// Drops the spaces that padding left before a line end.
void trimBeforeNewline(Text* t, size_t from) {
  // Compacts in place: w trails or equals r, so no unread character is overwritten. On a newline,
  // w backs up over the spaces just written, turning "x   \ny" into "x\ny"; it stops at any other
  // character, so earlier lines stay as they are.
  size_t w = from;
  for (size_t r = from; r < t->length; r++) {
    if (t->data[r] == '\n') {
      while (w > from && t->data[w - 1] == ' ') {
        w--;
      }
    }
    t->data[w++] = t->data[r];
  }
  t->length = w;
  if (t->data != NULL) {
    t->data[w] = '\0';
  }
}

bool printArray(void* context, const ZvkArray* a, const char* path, int) {
  TreeContext* tree = (TreeContext*)context;
  Text* t = &tree->line;
  textTruncate(t, 0);
  textPuts(t, path);
  textPadTo(t, tree->pathWidth);
  textPuts(t, "  ");
  // Later columns are padded from where this one really begins, so an overlong path shifts its own
  // line without swallowing the padding.
  const size_t classStart = t->length;
  appendClass(t, a);
  textPadTo(t, classStart + tree->classWidth);
  textPuts(t, "  ");
  const size_t dimsStart = t->length;
  appendDims(t, a);
  textPadTo(t, dimsStart + tree->dimsWidth);
  textPuts(t, "  ");
  if (a->arrayClass == ZVK_CLASS_STRUCT) {
    appendFieldList(t, a);
    textPuts(t, "\n");
  } else if (a->arrayClass == ZVK_CLASS_CHAR) {
    appendCharText(t, tree->file, a);
    textPuts(t, "\n");
  } else {
    appendNumeric(t, tree->file, a);
  }
  // Tested before the data is used, which may be NULL after a failure. The failed flag remains
  // set, and that is how zvk_PrintTree tells lack of memory from a failed write.
  if (t->failed) {
    return false;
  }
  trimBeforeNewline(t, 0);
  return fwrite(t->data, 1, t->length, tree->out) == t->length;
}

// ---------------------------------------------------------------- lookup

struct FindContext {
  // In the form the walk produces, with names escaped and elements numbered: a search for s(2).x
  // matches the path text exactly.
  const char* wanted;
  const ZvkArray* found;
};

bool findPath(void* context, const ZvkArray* a, const char* path, int) {
  FindContext* find = (FindContext*)context;
  if (strcmp(path, find->wanted) == 0) {
    find->found = a;
    // Stops at the first match, so of several arrays with the same path the earliest in the file
    // is the one found.
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- svg

const int kSvgWidth = 960;
const int kHeaderHeight = 74;
// Must leave room below the plot: the axis title sits at 56 + 156 + 34 = 246 from the top of the
// panel, and the next panel starts at 272.
const int kPanelHeight = 272;
const int kPlotLeft = 84;
// Also the number of envelope slots: zvk_WriteSvg allocates this many Column entries and drawTrace
// indexes them by pixel column.
const int kPlotWidth = 560;
const int kHistLeft = 724;
const int kHistWidth = 208;
const int kPlotTop = 56;  // from the top of a panel
const int kPlotHeight = 156;
const int kHistBins = 40;
const int kMaxTraces = 8;
// Needs as many colours as kMaxTraces: a shorter list would leave null pointers that are then
// formatted as strings.
const char* const kTraceColors[kMaxTraces] = {"#1f5fa8", "#c4352b", "#2e8b3e", "#d9821e",
                                              "#7a4fb0", "#7f5a3a", "#c2478f", "#1a9aa8"};

struct Signal {
  // Borrowed from the ZvkFile, which must outlive the list.
  const ZvkArray* array;
  // A heap copy owned by the list and released at the end of zvk_WriteSvg.
  char* path;
};

struct SvgContext {
  // Set by the first walk; the second walk needs it to keep the time base out of the signals. NULL
  // when the file has none.
  const ZvkArray* timeBase;
  Signal* signals;
  size_t nSignals;
  size_t capacity;
  bool noMemory;
};

bool isTimeBaseCandidate(const ZvkArray* a, int depth) {
  // Only a top-level, real, numeric array labelled exactly tout qualifies. The label is compared
  // by length and bytes, without relying on a terminator.
  return depth == 0 && zvk_IsNumericClass(a->arrayClass) && !a->isComplex && a->count >= 2 &&
         a->labelLength == 4 && memcmp(a->label, "tout", 4) == 0;
}

bool findTimeBase(void* context, const ZvkArray* a, const char*, int depth) {
  SvgContext* svg = (SvgContext*)context;
  // The first candidate is kept. The walk carries on to its end even so, because stopping it would
  // give ZVK_WALK_STOPPED, which zvk_WriteSvg treats as a failure.
  if (svg->timeBase == NULL && isTimeBaseCandidate(a, depth)) {
    svg->timeBase = a;
  }
  return true;
}

bool collectSignal(void* context, const ZvkArray* a, const char* path, int) {
  SvgContext* svg = (SvgContext*)context;
  // A single value makes no curve. Skipped arrays still return true, so that the walk goes on.
  if (!zvk_IsNumericClass(a->arrayClass) || a->count < 2 || a == svg->timeBase) {
    return true;
  }
  // Numeric arrays labelled exactly "dimensions" are left out at whatever depth they occur.
  if (a->labelLength == 10 && memcmp(a->label, "dimensions", 10) == 0) {
    return true;
  }
  if (svg->nSignals == svg->capacity) {
    const size_t grown = svg->capacity == 0 ? 8 : svg->capacity * 2;
    Signal* bigger = (Signal*)realloc(svg->signals, grown * sizeof(Signal));
    if (bigger == NULL) {
      svg->noMemory = true;
      return false;
    }
    svg->signals = bigger;
    svg->capacity = grown;
  }
  const size_t n = strlen(path);
  // The path passed in is the walk's own buffer, which changes as soon as this visitor returns, so
  // the signal needs a copy.
  char* copy = (char*)malloc(n + 1);
  if (copy == NULL) {
    svg->noMemory = true;
    return false;
  }
  memcpy(copy, path, n + 1);
  svg->signals[svg->nSignals].array = a;
  svg->signals[svg->nSignals].path = copy;
  // Counted only once both members are filled in, so the cleanup loop in zvk_WriteSvg meets
  // complete entries even after a failed allocation.
  svg->nSignals++;
  return true;
}

// Escapes the characters that would be read as markup in text or in a quoted attribute. Other
// bytes pass through one at a time, so the UTF-8 middle dots of the summary line stay intact.
void appendXml(Text* t, const char* s) {
  for (; *s != '\0'; s++) {
    switch (*s) {
      case '&':
        textPuts(t, "&amp;");
        break;
      case '<':
        textPuts(t, "&lt;");
        break;
      case '>':
        textPuts(t, "&gt;");
        break;
      case '"':
        textPuts(t, "&quot;");
        break;
      default:
        textAppend(t, s, 1);
        break;
    }
  }
}

// A step of 1, 2 or 5 times a power of ten that splits range into about
// target intervals.
double niceStep(double range, int target) {
  // range must be above zero for the logarithm. A range of 30 with target 8 gives raw 3.75,
  // magnitude 1 and so step 5; a range of 100 gives raw 12.5, magnitude 10, f 1.25 and step 10.
  // The number of intervals is therefore near the target, not equal to it.
  const double raw = range / target;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  const double nice = f < 1.5 ? 1.0 : f < 3.0 ? 2.0 : f < 7.0 ? 5.0 : 10.0;
  return nice * magnitude;
}

void formatTick(char* out, size_t size, double v, double step) {
  if (std::fabs(v) < step * 1e-6) {
    v = 0.0;  // no "-0" from rounding
  }
  const double largest = std::fabs(v);
  // Large values and very fine steps use four significant digits; the rest get a fixed number of
  // decimals, at most 5, because step is then no smaller than 1e-5.
  if (largest >= 1e6 || step < 1e-5) {
    snprintf(out, size, "%.4g", v);
    return;
  }
  int decimals = 0;
  if (step < 1.0) {
    // As many decimals as the step needs: 0.05 gives 1.30, rounded up to 2. The small deduction
    // keeps a step of 0.1 at one decimal if its logarithm comes out a hair above 1.
    decimals = (int)std::ceil(-std::log10(step) - 1e-9);
  }
  snprintf(out, size, "%.*f", decimals, v);
}

// A data range widened when it is empty so that it can be scaled.
void widenRange(double* lo, double* hi) {
  // Equal ends would make scale divide by zero. A constant 5 becomes 4.5 to 5.5, and a constant 0
  // becomes -1 to 1.
  if (*hi > *lo) {
    return;
  }
  const double pad = *lo == 0.0 ? 1.0 : std::fabs(*lo) * 0.1;
  *lo -= pad;
  *hi += pad;
}

struct Axis {
  // Value at the left or bottom edge of a plot; hi is the one at the right or top. step is the
  // distance between ticks, which fall on multiples of it even when the ends do not.
  double lo;
  double hi;
  double step;
};

// An axis whose ends are rounded out to whole steps.
Axis roundedAxis(double lo, double hi, int target) {
  // From 0.3 to 9.7 with target 5 the step is 2, so the axis runs from 0 to 10.
  widenRange(&lo, &hi);
  Axis axis;
  axis.step = niceStep(hi - lo, target);
  axis.lo = std::floor(lo / axis.step) * axis.step;
  axis.hi = std::ceil(hi / axis.step) * axis.step;
  // Written as a negation so that NaN is caught as well as ends that rounding made equal; the
  // unrounded ends are used instead.
  if (!(axis.hi > axis.lo)) {
    axis.lo = lo;
    axis.hi = hi;
  }
  return axis;
}

// An axis that keeps the data's own ends.
Axis exactAxis(double lo, double hi, int target) {
  // Used for the horizontal axis of the signals, so that the curve fills the plot from edge to
  // edge.
  widenRange(&lo, &hi);
  Axis axis;
  axis.lo = lo;
  axis.hi = hi;
  axis.step = niceStep(hi - lo, target);
  return axis;
}

// An axis can be drawn when its ends, their distance and its step are
// finite numbers; values near the ends of the double range are not.
bool axisUsable(const Axis* axis) {
  // Both ends can be finite while their distance is not: from -1e308 to 1e308 the difference
  // overflows. Fewer than 64 steps also matches the 64 passes that each tick loop of drawAxes
  // makes at most.
  return std::isfinite(axis->lo) && std::isfinite(axis->hi) && axis->hi > axis->lo &&
         std::isfinite(axis->hi - axis->lo) && std::isfinite(axis->step) && axis->step > 0.0 &&
         (axis->hi - axis->lo) / axis->step < 64.0;
}

// Linear map onto pixels: on an axis from 0 to 10, the value 2.5 with from 84 and length 560 lands
// at 224. Vertical axes pass the bottom edge and a negative length, because y grows downwards in
// SVG.
double scale(double v, const Axis* axis, double from, double length) {
  return from + (v - axis->lo) / (axis->hi - axis->lo) * length;
}

// The k-th round tick value of an axis, counting from the first at or above
// its low end; false once past its high end.
bool tickValue(const Axis* axis, int k, double* v) {
  *v = std::ceil(axis->lo / axis->step - 1e-9) * axis->step + k * axis->step;
  // An axis from 0.3 with step 1 has its first tick at 1. The tolerance of a billionth of a step,
  // here and in the line above, keeps a tick that falls on an end from being lost to rounding.
  return *v <= axis->hi + axis->step * 1e-9;
}

// Grid lines, tick marks and tick labels of both axes of one plot area.
void drawAxes(Text* t, const Axis* xAxis, const Axis* yAxis, int left, int top, int width,
              int height) {
  // Expects an axis that passed axisUsable. The grid is written first so that the frame, the tick
  // marks and, later, the data are painted over it.
  char label[48];
  const int bottom = top + height;
  textPrintf(t, "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n");
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(xAxis, k, &v)) {
      break;
    }
    const double x = scale(v, xAxis, left, width);
    textPrintf(t, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x, top, x, bottom);
  }
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(yAxis, k, &v)) {
      break;
    }
    const double y = scale(v, yAxis, bottom, -height);
    textPrintf(t, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", left, y, left + width,
               y);
  }
  textPuts(t, "</g>\n");
  textPrintf(
      t, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#8c8c8c\"/>\n",
      left, top, width, height);
  textPuts(t, "<g font-size=\"11\" fill=\"#333\" stroke=\"none\">\n");
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(xAxis, k, &v)) {
      break;
    }
    const double x = scale(v, xAxis, left, width);
    formatTick(label, sizeof label, v, xAxis->step);
    textPrintf(t, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#8c8c8c\"/>\n", x,
               bottom, x, bottom + 4);
    textPrintf(t, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, bottom + 16,
               label);
  }
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(yAxis, k, &v)) {
      break;
    }
    const double y = scale(v, yAxis, bottom, -height);
    formatTick(label, sizeof label, v, yAxis->step);
    textPrintf(t, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#8c8c8c\"/>\n",
               left - 4, y, left, y);
    // The text is placed by its baseline, so 4 pixels down roughly centres the 11-pixel label on
    // its tick.
    textPrintf(t, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 7, y + 4,
               label);
  }
  textPuts(t, "</g>\n");
}

// How one signal's values are laid out as traces of samples.
struct Layout {
  size_t nSamples;
  size_t nTraces;  // columns of the real part, then of the imaginary part
  size_t nColumns;
  size_t totalTraces;  // before the cap at kMaxTraces
};

Layout signalLayout(const ZvkArray* a) {
  // A 1x5 array is one trace of 5 samples. A 100x6 complex array has 6 columns and 12 traces, of
  // which 8 are kept: all six real parts and the first two imaginary ones.
  Layout l;
  const size_t rows = matrixRows(a);
  if (rows <= 1) {
    l.nSamples = a->count;  // a row vector is one trace along its columns
    l.nColumns = 1;
  } else {
    l.nSamples = rows;
    l.nColumns = matrixCols(a);
  }
  l.totalTraces = l.nColumns * (a->isComplex ? 2 : 1);
  l.nTraces = l.totalTraces < (size_t)kMaxTraces ? l.totalTraces : (size_t)kMaxTraces;
  return l;
}

double traceValue(const ZvkFile* file, const ZvkArray* a, const Layout* l, size_t trace,
                  size_t sample) {
  // Trace numbers run through the real columns first: with 3 complex columns, trace 4 is column 1
  // of the imaginary part. The samples of a column are adjacent, so the index is the column times
  // nSamples plus the sample.
  const bool imaginary = trace >= l->nColumns;
  const size_t column = imaginary ? trace - l->nColumns : trace;
  return zvk_PartValue(file, imaginary ? &a->im : &a->re, column * l->nSamples + sample);
}

struct Range {
  // Meaningful only when finite is not 0. A Range starts zeroed, and extend lets the first finite
  // value replace both ends.
  double lo;
  double hi;
  size_t finite;
};

void extend(Range* r, double v) {
  if (!std::isfinite(v)) {
    return;
  }
  if (r->finite == 0 || v < r->lo) {
    r->lo = v;
  }
  if (r->finite == 0 || v > r->hi) {
    r->hi = v;
  }
  r->finite++;
}

// The envelope needs one min/max slot per pixel column.
struct Column {
  // Valid only while used is set. One array of these serves all traces and panels, so drawTrace
  // clears the flags before filling it.
  double lo;
  double hi;
  bool used;
};

void drawTrace(Text* t, const ZvkFile* file, const ZvkArray* a, const Layout* l, size_t trace,
               const ZvkArray* timeBase, const Axis* xAxis, const Axis* yAxis, int top,
               Column* columns) {
  const char* color = kTraceColors[trace % kMaxTraces];
  const int bottom = top + kPlotHeight;
  // Up to 1120 samples are joined point by point; above that the envelope is drawn.
  if (l->nSamples <= (size_t)(2 * kPlotWidth)) {
    textPrintf(
        t, "<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"",
        color);
    bool penDown = false;
    for (size_t s = 0; s < l->nSamples; s++) {
      // Without a time base, samples are numbered from 1, matching the axis that drawSignal sets
      // up.
      const double x = timeBase != NULL ? zvk_PartValue(file, &timeBase->re, s) : (double)(s + 1);
      const double y = traceValue(file, a, l, trace, s);
      if (!std::isfinite(x) || !std::isfinite(y)) {
        // Lifting the pen makes the next good point start a new subpath, so a gap shows instead of
        // a line across the missing values.
        penDown = false;
        continue;
      }
      textPrintf(t, "%s%.1f,%.1f", penDown ? " L" : (s == 0 ? "M" : " M"),
                 scale(x, xAxis, kPlotLeft, kPlotWidth), scale(y, yAxis, bottom, -kPlotHeight));
      penDown = true;
    }
    textPuts(t, "\"/>\n");
    return;
  }
  for (int c = 0; c < kPlotWidth; c++) {
    columns[c].used = false;
  }
  for (size_t s = 0; s < l->nSamples; s++) {
    const double x = timeBase != NULL ? zvk_PartValue(file, &timeBase->re, s) : (double)(s + 1);
    const double y = traceValue(file, a, l, trace, s);
    if (!std::isfinite(x) || !std::isfinite(y) || x < xAxis->lo || x > xAxis->hi) {
      continue;
    }
    // With samples numbered 1 to 1401, sample 701 falls at 700 / 1400 * 560 = column 280. The last
    // sample gives 560, one past the end, and is clamped to 559. Placement goes by x alone, so the
    // times need not be in order.
    int c = (int)((x - xAxis->lo) / (xAxis->hi - xAxis->lo) * kPlotWidth);
    c = c < 0 ? 0 : c >= kPlotWidth ? kPlotWidth - 1 : c;
    Column* col = &columns[c];
    if (!col->used) {
      col->lo = col->hi = y;
      col->used = true;
    } else {
      col->lo = y < col->lo ? y : col->lo;
      col->hi = y > col->hi ? y : col->hi;
    }
  }
  textPrintf(t, "<path fill=\"%s\" fill-opacity=\"0.45\" stroke=\"%s\" stroke-width=\"0.8\" d=\"",
             color, color);
  bool started = false;
  // The outline follows the maxima from left to right, then the minima back, and Z closes it into
  // a filled band. Half a pixel centres each point in its column; empty columns are passed over,
  // so the band runs straight across them.
  for (int c = 0; c < kPlotWidth; c++) {
    if (columns[c].used) {
      textPrintf(t, "%s%.1f,%.1f", started ? " L" : "M", kPlotLeft + c + 0.5,
                 scale(columns[c].hi, yAxis, bottom, -kPlotHeight));
      started = true;
    }
  }
  for (int c = kPlotWidth - 1; c >= 0; c--) {
    if (columns[c].used) {
      textPrintf(t, " L%.1f,%.1f", kPlotLeft + c + 0.5,
                 scale(columns[c].lo, yAxis, bottom, -kPlotHeight));
    }
  }
  // With no column used the path stays empty, as Z without a starting M would not be a valid path.
  textPuts(t, started ? " Z\"/>\n" : "\"/>\n");
}

// Stands in for a plot and covers the same rectangle. The reason is inserted without escaping, so
// it must hold no markup characters.
void drawNoData(Text* t, int left, int top, int width, int height, const char* why) {
  textPrintf(
      t,
      "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fafafa\" stroke=\"#8c8c8c\"/>\n",
      left, top, width, height);
  textPrintf(
      t,
      "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#666\" text-anchor=\"middle\">%s</text>\n",
      left + width / 2, top + height / 2, why);
}

const char kNoFiniteValues[] = "no finite values";
const char kOutOfRange[] = "values out of the plotting range";

void drawHistogram(Text* t, const ZvkFile* file, const ZvkArray* a, const Layout* l,
                   const Range* values, int top) {
  const int bottom = top + kPlotHeight;
  textPrintf(t,
             "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\">histogram, %d bins</text>\n",
             kHistLeft, top - 6, kHistBins);
  if (values->finite == 0) {
    drawNoData(t, kHistLeft, top, kHistWidth, kPlotHeight, kNoFiniteValues);
    return;
  }
  double lo = values->lo;
  double hi = values->hi;
  widenRange(&lo, &hi);
  // The axis is rounded outwards, but the bins divide the data's own range from lo to hi, so the
  // bars may start and end inside the frame.
  const Axis xAxis = roundedAxis(lo, hi, 4);
  if (!std::isfinite(hi - lo) || !axisUsable(&xAxis)) {
    drawNoData(t, kHistLeft, top, kHistWidth, kPlotHeight, kOutOfRange);
    return;
  }
  size_t counts[kHistBins] = {0};
  for (size_t trace = 0; trace < l->nTraces; trace++) {
    for (size_t s = 0; s < l->nSamples; s++) {
      const double v = traceValue(file, a, l, trace, s);
      if (!std::isfinite(v)) {
        continue;
      }
      // From 0 to 10, the value 2.6 gives 10.4 and so bin 10. The largest value gives 40 and is
      // clamped into the last bin, 39.
      int bin = (int)((v - lo) / (hi - lo) * kHistBins);
      bin = bin < 0 ? 0 : bin >= kHistBins ? kHistBins - 1 : bin;
      counts[bin]++;
    }
  }
  size_t largest = 0;
  for (int b = 0; b < kHistBins; b++) {
    largest = counts[b] > largest ? counts[b] : largest;
  }
  Axis yAxis = roundedAxis(0.0, (double)largest, 4);
  // Counts are whole numbers: a largest count of 1 would otherwise get a step of 0.2 and
  // fractional ticks.
  if (yAxis.step < 1.0) {
    yAxis.step = 1.0;
    yAxis.hi = std::ceil(yAxis.hi);
  }
  yAxis.lo = 0.0;
  drawAxes(t, &xAxis, &yAxis, kHistLeft, top, kHistWidth, kPlotHeight);
  textPrintf(t, "<g fill=\"%s\" fill-opacity=\"0.8\" stroke=\"none\">\n", kTraceColors[0]);
  const double binSpan = (hi - lo) / kHistBins;
  for (int b = 0; b < kHistBins; b++) {
    if (counts[b] == 0) {
      continue;
    }
    const double x0 = scale(lo + b * binSpan, &xAxis, kHistLeft, kHistWidth);
    const double x1 = scale(lo + (b + 1) * binSpan, &xAxis, kHistLeft, kHistWidth);
    // Bars wider than 2 pixels are drawn 0.3 in from both sides so that neighbours stay distinct;
    // narrower ones touch, since the gap would take up too much of them.
    const double gap = x1 - x0 > 2.0 ? 0.3 : 0.0;
    const double y = scale((double)counts[b], &yAxis, bottom, -kPlotHeight);
    textPrintf(t, "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n", x0 + gap, y,
               x1 - x0 - 2 * gap, bottom - y);
  }
  textPuts(t, "</g>\n");
  textPrintf(t,
             "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#333\" "
             "text-anchor=\"middle\">value</text>\n",
             kHistLeft + kHistWidth / 2, bottom + 34);
}

// Generous width of one character of the 11-pixel text, for placing texts
// side by side without measuring them.
const double kCharWidth11 = 6.6;

// Colour keys of the traces, left to right above the plot, as far as they
// fit before limit.
void drawLegend(Text* t, const ZvkArray* a, const Layout* l, int baseline, int limit) {
  double x = kPlotLeft;
  textPrintf(t, "<g font-size=\"11\" fill=\"#555\">\n");
  for (size_t trace = 0; trace < l->nTraces; trace++) {
    char label[48];
    const bool imaginary = trace >= l->nColumns;
    const size_t column = (imaginary ? trace - l->nColumns : trace) + 1;
    // Called only when there are several traces, so a single column here means the two parts of a
    // complex signal.
    if (l->nColumns == 1) {
      snprintf(label, sizeof label, "%s", imaginary ? "imaginary" : "real");
    } else if (a->isComplex) {
      snprintf(label, sizeof label, "%s %zu", imaginary ? "im" : "re", column);
    } else {
      snprintf(label, sizeof label, "column %zu", column);
    }
    // 16 pixels for the colour key, the estimated text and 12 of spacing: "column 1" takes 80.8.
    // From 84 to a limit of 644, six such keys fit and the seventh is replaced by dots.
    const double width = 16 + strlen(label) * kCharWidth11 + 12;
    if (x + width > limit) {
      textPrintf(t, "<text x=\"%.1f\" y=\"%d\">...</text>\n", x, baseline);
      break;
    }
    textPrintf(t, "<rect x=\"%.1f\" y=\"%d\" width=\"12\" height=\"3\" fill=\"%s\"/>\n", x,
               baseline - 4, kTraceColors[trace % kMaxTraces]);
    textPrintf(t, "<text x=\"%.1f\" y=\"%d\">%s</text>\n", x + 16, baseline, label);
    x += width;
  }
  textPuts(t, "</g>\n");
}

void drawSignal(Text* t, const ZvkFile* file, const Signal* signal, const ZvkArray* timeBase,
                int panelTop, Column* columns) {
  const ZvkArray* a = signal->array;
  const Layout l = signalLayout(a);
  // The time base applies only to signals with as many samples as it has; others are drawn against
  // their sample index.
  const bool againstTime = timeBase != NULL && timeBase->count == l.nSamples;
  const int top = panelTop + kPlotTop;

  textPuts(t, "<text x=\"24\" font-size=\"15\" font-weight=\"bold\" fill=\"#111\" y=\"");
  textPrintf(t, "%d\">", panelTop + 18);
  appendXml(t, signal->path);
  textPuts(t, "</text>\n");

  // Covers the drawn traces only, real and imaginary together, and then sets both the vertical
  // axis and the histogram's range.
  Range values;
  memset(&values, 0, sizeof values);
  for (size_t trace = 0; trace < l.nTraces; trace++) {
    for (size_t s = 0; s < l.nSamples; s++) {
      extend(&values, traceValue(file, a, &l, trace, s));
    }
  }
  // Built in a buffer of its own so that the finished line can pass through appendXml as a whole.
  Text summary;
  memset(&summary, 0, sizeof summary);
  appendClass(&summary, a);
  textPuts(&summary, " ");
  appendDims(&summary, a);
  if (values.finite != 0) {
    const Stats s = computeStats(file, &a->re);
    textPrintf(&summary, "  \xC2\xB7  min %.6g  \xC2\xB7  max %.6g", values.lo, values.hi);
    // The statistics are those of the real part, so they are not shown for a complex signal; nor
    // are they when infinities or overflow make them non-finite.
    if (!a->isComplex && std::isfinite(s.mean) && std::isfinite(s.std)) {
      textPrintf(&summary, "  \xC2\xB7  mean %.6g  \xC2\xB7  std %.6g", s.mean, s.std);
    }
  }
  if (l.totalTraces > l.nTraces) {
    textPrintf(&summary, "  \xC2\xB7  first %zu of %zu traces shown", l.nTraces, l.totalTraces);
  } else if (l.nColumns > 1) {
    textPrintf(&summary, "  \xC2\xB7  %zu columns", l.nColumns);
  }
  textPrintf(t, "<text x=\"24\" y=\"%d\" font-size=\"12\" fill=\"#555\">", panelTop + 35);
  if (summary.failed) {
    // The data may be NULL after a failure, so it is not read; the failure is handed on to the
    // main text, which zvk_WriteSvg checks.
    t->failed = true;
  } else {
    appendXml(t, summary.data);
  }
  textFree(&summary);
  textPuts(t, "</text>\n");

  Range xs;
  memset(&xs, 0, sizeof xs);
  if (againstTime) {
    for (size_t s = 0; s < l.nSamples; s++) {
      extend(&xs, zvk_PartValue(file, &timeBase->re, s));
    }
  } else {
    xs.lo = 1.0;
    xs.hi = (double)l.nSamples;
    xs.finite = l.nSamples;
  }
  Axis xAxis = exactAxis(xs.lo, xs.hi, 8);
  // Three samples span a range of 2, for which a target of 8 would give a step of 0.2.
  if (!againstTime && xAxis.step < 1.0) {
    xAxis.step = 1.0;  // sample indices are whole numbers
  }
  // Computed before the test for finite values: a range without any is still zeroed, widens to -1
  // to 1, and is turned away by the next condition.
  const Axis yAxis = roundedAxis(values.lo, values.hi, 5);
  if (values.finite == 0 || xs.finite == 0) {
    drawNoData(t, kPlotLeft, top, kPlotWidth, kPlotHeight, kNoFiniteValues);
  } else if (!axisUsable(&xAxis) || !axisUsable(&yAxis)) {
    drawNoData(t, kPlotLeft, top, kPlotWidth, kPlotHeight, kOutOfRange);
  } else {
    drawAxes(t, &xAxis, &yAxis, kPlotLeft, top, kPlotWidth, kPlotHeight);
    // The panel's top offset differs from panel to panel, which makes the clip identifier unique
    // within the picture.
    textPrintf(
        t,
        "<clipPath id=\"clip%d\"><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/></clipPath>\n",
        panelTop, kPlotLeft, top, kPlotWidth, kPlotHeight);
    textPrintf(t, "<g clip-path=\"url(#clip%d)\">\n", panelTop);
    for (size_t trace = 0; trace < l.nTraces; trace++) {
      drawTrace(t, file, a, &l, trace, againstTime ? timeBase : NULL, &xAxis, &yAxis, top, columns);
    }
    textPuts(t, "</g>\n");
    int noteLeft = kPlotLeft + kPlotWidth;
    if (l.nSamples > (size_t)(2 * kPlotWidth)) {
      char note[96];
      snprintf(note, sizeof note, "%zu samples: band from min to max per pixel column", l.nSamples);
      textPrintf(
          t,
          "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\" text-anchor=\"end\">%s</text>\n",
          kPlotLeft + kPlotWidth, top - 6, note);
      // The note ends at the plot's right edge, so the legend has to stop before it: a note of 51
      // characters takes 336 + 16 pixels and moves the legend's limit from 644 to 292.
      noteLeft -= (int)(strlen(note) * kCharWidth11) + 16;
    }
    if (l.nTraces > 1) {
      drawLegend(t, a, &l, top - 6, noteLeft);
    }
  }
  textPrintf(
      t,
      "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#333\" text-anchor=\"middle\">%s</text>\n",
      kPlotLeft + kPlotWidth / 2, top + kPlotHeight + 34,
      againstTime ? "time (s), from tout" : "sample index");
  // Drawn whether or not the curve could be; it makes its own checks on the range.
  drawHistogram(t, file, a, &l, &values, top);
}

}  // namespace

// Visits the variables in file order, each followed by its fields. The path given to the visitor
// is valid only during that call. ZVK_WALK_STOPPED means that the visitor returned false, which
// may be a success, as in a search.
ZvkWalkResult zvk_WalkArrays(const ZvkFile* file, ZvkVisitor visit, void* context) {
  Text path;
  memset(&path, 0, sizeof path);
  textReserve(&path, 64);
  ZvkWalkResult result = path.failed ? ZVK_WALK_NO_MEMORY : ZVK_WALK_DONE;
  for (size_t i = 0; i < file->nVars && result == ZVK_WALK_DONE; i++) {
    // Besides clearing the previous path, this writes the terminator that the reserve above does
    // not: a variable with an empty label appends nothing, yet its visitor still gets an empty
    // string.
    textTruncate(&path, 0);
    result = walkArray(&file->vars[i], &path, 0, visit, context);
  }
  textFree(&path);
  return result;
}

bool zvk_PrintTree(FILE* out, const char* fileName, const ZvkFile* file, char* errorText,
                   size_t errorSize) {
  TreeContext tree;
  memset(&tree, 0, sizeof tree);
  tree.out = out;
  tree.file = file;
  // Measuring comes first and writes nothing, so running out of memory here leaves the output
  // untouched.
  if (zvk_WalkArrays(file, measureColumns, &tree) != ZVK_WALK_DONE) {
    textFree(&tree.line);
    setError(errorText, errorSize, "out of memory");
    return false;
  }
  fprintf(out, "%s: %zu variable%s, %s, %zu bytes\n", fileName, file->nVars,
          file->nVars == 1 ? "" : "s", file->bigEndian ? "big-endian" : "little-endian",
          file->size);
  const ZvkWalkResult r = zvk_WalkArrays(file, printArray, &tree);
  // printArray returns false both for a failed buffer and for a short write, so the walk's result
  // alone cannot tell them apart. The flag has to be read before textFree clears it.
  const bool memoryFailed = r == ZVK_WALK_NO_MEMORY || tree.line.failed;
  textFree(&tree.line);
  if (memoryFailed) {
    setError(errorText, errorSize, "out of memory");
    return false;
  }
  // The flush brings out errors that buffering had delayed, and ferror also covers the heading,
  // whose fprintf result is not checked.
  if (r != ZVK_WALK_DONE || fflush(out) != 0 || ferror(out)) {
    setError(errorText, errorSize, "cannot write the output");
    return false;
  }
  return true;
}

ZvkCsvResult zvk_WriteCsv(FILE* out, const ZvkFile* file, const char* path, char* errorText,
                          size_t errorSize) {
  FindContext find = {path, NULL};
  // Finding the array stops the walk, so ZVK_WALK_STOPPED is the normal outcome here and only lack
  // of memory counts as an error.
  if (zvk_WalkArrays(file, findPath, &find) == ZVK_WALK_NO_MEMORY) {
    setError(errorText, errorSize, "out of memory");
    return ZVK_CSV_FAILED;
  }
  const ZvkArray* a = find.found;
  if (a == NULL) {
    snprintf(errorText, errorSize, "no array at path \"%s\"", path);
    return ZVK_CSV_NOT_FOUND;
  }
  if (!zvk_IsNumericClass(a->arrayClass)) {
    snprintf(errorText, errorSize, "\"%s\" is a %s array, not a numeric one", path,
             zvk_ClassName(a->arrayClass));
    return ZVK_CSV_NOT_NUMERIC;
  }
  const size_t rows = matrixRows(a);
  const size_t cols = matrixCols(a);
  char value[32];
  // An empty array writes no lines and still counts as success.
  for (size_t r = 0; r < rows && cols != 0; r++) {
    for (size_t c = 0; c < cols; c++) {
      formatValue(value, sizeof value, zvk_PartValue(file, &a->re, c * rows + r));
      fprintf(out, c == 0 ? "%s" : ",%s", value);
      // Each complex column takes two fields, real then imaginary, so a 2x2 complex array gives
      // two lines of four fields.
      if (a->isComplex) {
        formatValue(value, sizeof value, zvk_PartValue(file, &a->im, c * rows + r));
        fprintf(out, ",%s", value);
      }
    }
    fputc('\n', out);
    // Ends a long export early once the output has failed; the check after the loop reports it.
    if (ferror(out)) {
      break;
    }
  }
  if (fflush(out) != 0 || ferror(out)) {
    setError(errorText, errorSize, "cannot write the output");
    return ZVK_CSV_FAILED;
  }
  return ZVK_CSV_OK;
}

bool zvk_WriteSvg(FILE* out, const char* fileName, const ZvkFile* file, char* errorText,
                  size_t errorSize) {
  SvgContext svg;
  memset(&svg, 0, sizeof svg);
  // The order matters: collectSignal compares each array with the time base that the first walk
  // found.
  bool ok = zvk_WalkArrays(file, findTimeBase, &svg) == ZVK_WALK_DONE &&
            zvk_WalkArrays(file, collectSignal, &svg) == ZVK_WALK_DONE && !svg.noMemory;
  Column* columns = ok ? (Column*)malloc(sizeof(Column) * kPlotWidth) : NULL;
  ok = ok && columns != NULL;

  Text t;
  memset(&t, 0, sizeof t);
  // Panel offsets are int coordinates; a file can hold far fewer signals.
  if (ok && svg.nSignals > (size_t)((INT_MAX - kHeaderHeight - 100) / kPanelHeight)) {
    svg.noMemory = true;
    ok = false;
  }
  bool writeFailed = false;
  if (ok) {
    // Three signals give 74 + 3 * 272 + 10 = 900; with none, 60 pixels are kept for the message
    // that says so.
    const int height =
        kHeaderHeight + (svg.nSignals == 0 ? 60 : (int)svg.nSignals * kPanelHeight) + 10;
    textPrintf(&t,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 "
               "%d %d\" "
               "font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\">\n",
               kSvgWidth, height, kSvgWidth, height);
    textPrintf(&t, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", kSvgWidth, height);
    Text name;
    memset(&name, 0, sizeof name);
    // Escaped twice, first to printable ASCII and then for XML, so a file name cannot break the
    // markup.
    appendName(&name, (const unsigned char*)fileName, strlen(fileName));
    textPuts(&t, "<text x=\"24\" y=\"32\" font-size=\"19\" font-weight=\"bold\" fill=\"#111\">");
    if (name.failed) {
      t.failed = true;
    } else {
      appendXml(&t, name.data);
    }
    textPuts(&t, "</text>\n");
    textFree(&name);
    textPrintf(&t, "<text x=\"24\" y=\"54\" font-size=\"12\" fill=\"#555\">%zu variable%s, %s",
               file->nVars, file->nVars == 1 ? "" : "s",
               file->bigEndian ? "big-endian" : "little-endian");
    if (svg.timeBase != NULL) {
      char lo[32];
      char hi[32];
      snprintf(lo, sizeof lo, "%.6g", zvk_PartValue(file, &svg.timeBase->re, 0));
      snprintf(hi, sizeof hi, "%.6g",
               zvk_PartValue(file, &svg.timeBase->re, svg.timeBase->count - 1));
      textPrintf(&t, "  \xC2\xB7  time base tout: %zu samples from %s to %s s", svg.timeBase->count,
                 lo, hi);
    }
    textPrintf(&t, "  \xC2\xB7  %zu signal%s</text>\n", svg.nSignals, svg.nSignals == 1 ? "" : "s");
    textPrintf(&t, "<line x1=\"24\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#cccccc\"/>\n",
               kHeaderHeight - 8, kSvgWidth - 24, kHeaderHeight - 8);
    if (svg.nSignals == 0) {
      textPrintf(
          &t,
          "<text x=\"24\" y=\"%d\" font-size=\"13\" fill=\"#555\">no numeric arrays of 2 or more "
          "samples to plot</text>\n",
          kHeaderHeight + 30);
    }
    // Panels go out one by one so the text buffer stays small.
    for (size_t i = 0; i <= svg.nSignals && !t.failed && !writeFailed; i++) {
      if (i < svg.nSignals) {
        drawSignal(&t, file, &svg.signals[i], svg.timeBase, kHeaderHeight + (int)i * kPanelHeight,
                   columns);
      } else {
        textPuts(&t, "</svg>\n");
      }
      if (!t.failed) {
        writeFailed = fwrite(t.data, 1, t.length, out) != t.length;
        // Empties the buffer but keeps its capacity, so the next panel rarely has to grow it.
        textTruncate(&t, 0);
      }
    }
    writeFailed = writeFailed || fflush(out) != 0 || ferror(out);
  }
  // columns is also NULL when a walk failed, because it is then not allocated; that covers a walk
  // that ran out of memory for its path without setting noMemory.
  if (svg.noMemory || columns == NULL || t.failed) {
    setError(errorText, errorSize, "out of memory");
    ok = false;
  } else if (writeFailed) {
    setError(errorText, errorSize, "cannot write the picture");
    ok = false;
  }
  textFree(&t);
  free(columns);
  // Reached on success and failure alike. nSignals counts just the completed entries, and an empty
  // list leaves a NULL pointer that free accepts.
  for (size_t i = 0; i < svg.nSignals; i++) {
    free(svg.signals[i].path);
  }
  free(svg.signals);
  return ok;
}
