// The tree view, and the walk that gives every array its path.
//
// Paths: a variable is named by its array name, a field by its parent's path,
// a dot and the field name; the fields of element k of a structure array with
// other than one element hang below "name(k)", and cell k of a cell array is
// "name{k}" (1-based, column-major order). Bytes outside printable ASCII in
// names are shown as \xNN; character data is printed as UTF-8, with quotes,
// backslashes and control characters escaped, so that every array stays on
// its line.
//
// Statistics leave NaN out (and say how many there were); the standard
// deviation is the sample one (n - 1). Values print with %.17g so that they
// read back to the same doubles, and 64-bit integers exactly. The
// statistics of every array are computed before the first line is printed
// (zvkdump_summary.h); the few single values the lines show (a scalar, the
// first, last, least and largest of a part) are read through a cursor.
#include "zvkdump_report.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal/decimal.h"
#include "zvkdump_stats.h"
#include "zvkdump_summary.h"
#include "zvkdump_text.h"

namespace {

// ---------------------------------------------------------------- walking

// Visits a, whose path is in path already, and everything below it.
ZdWalkResult walkArray(const ZdArray* a, ZdText* path, int depth, ZdVisitor visit, void* context) {
  if (path->failed) {
    return ZD_WALK_NO_MEMORY;
  }
  if (!visit(context, a, path->data, depth)) {
    return ZD_WALK_STOPPED;
  }
  const size_t base = path->length;
  if (a->kind == ZD_ARRAY_STRUCT && a->nFields != 0) {
    for (size_t element = 0; element < a->count; element++) {
      if (a->count != 1) {
        zd_TextPrintf(path, "(%zu)", element + 1);
      }
      const size_t elementBase = path->length;
      for (uint32_t field = 0; field < a->nFields; field++) {
        const ZdArray* child = &a->children[element * a->nFields + field];
        zd_TextAppend(path, ".", 1);
        zd_AppendName(path, child->label, child->labelLength);
        const ZdWalkResult r = walkArray(child, path, depth + 1, visit, context);
        if (r != ZD_WALK_DONE) {
          return r;
        }
        zd_TextTruncate(path, elementBase);
      }
      zd_TextTruncate(path, base);
    }
  } else if (a->kind == ZD_ARRAY_CELL) {
    for (size_t element = 0; element < a->nChildren; element++) {
      zd_TextPrintf(path, "{%zu}", element + 1);
      const ZdWalkResult r = walkArray(&a->children[element], path, depth + 1, visit, context);
      if (r != ZD_WALK_DONE) {
        return r;
      }
      zd_TextTruncate(path, base);
    }
  }
  return ZD_WALK_DONE;
}

// ---------------------------------------------------------------- tree

struct TreeContext {
  FILE* out;
  const ZdFile* file;
  size_t pathWidth;
  size_t classWidth;
  size_t dimsWidth;
  ZdText line;
  ZdCursor cursor;
  const ZdSummaries* summaries;
  size_t nextSummary;  // the summary of the next array that has one
  bool unreadable;     // a value could not be read
};

// Longer paths or dimensions push the later columns of their line only.
const size_t kMaxPathWidth = 48;
const size_t kMaxDimsWidth = 16;

size_t atMost(size_t n, size_t limit) { return n < limit ? n : limit; }

// The column widths: the longest path, class and dimensions of the file.
bool measureColumns(void* context, const ZdArray* a, const char* path, int) {
  TreeContext* tree = static_cast<TreeContext*>(context);
  const size_t n = atMost(strlen(path), kMaxPathWidth);
  tree->pathWidth = n > tree->pathWidth ? n : tree->pathWidth;
  ZdText* t = &tree->line;
  zd_TextTruncate(t, 0);
  zd_AppendClass(t, a);
  tree->classWidth = t->length > tree->classWidth ? t->length : tree->classWidth;
  zd_TextTruncate(t, 0);
  zd_AppendDims(t, a);
  const size_t dims = atMost(t->length, kMaxDimsWidth);
  tree->dimsWidth = dims > tree->dimsWidth ? dims : tree->dimsWidth;
  return !t->failed;
}

// One code point as UTF-8; quote and backslash escaped, control characters,
// surrogates and non-characters as \uXXXX, so that every line stays one line.
void appendCodePoint(ZdText* t, uint32_t code) {
  if (code == '"' || code == '\\') {
    const char escaped[2] = {'\\', static_cast<char>(code)};
    zd_TextAppend(t, escaped, 2);
  } else if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) ||
             (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) {
    zd_TextPrintf(t, "\\u%04X", static_cast<unsigned>(code));
  } else {
    char u[4];
    size_t n;
    if (code < 0x80) {
      u[0] = static_cast<char>(code);
      n = 1;
    } else if (code < 0x800) {
      u[0] = static_cast<char>(0xC0 | (code >> 6));
      u[1] = static_cast<char>(0x80 | (code & 0x3F));
      n = 2;
    } else if (code < 0x10000) {
      u[0] = static_cast<char>(0xE0 | (code >> 12));
      u[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      u[2] = static_cast<char>(0x80 | (code & 0x3F));
      n = 3;
    } else {
      u[0] = static_cast<char>(0xF0 | (code >> 18));
      u[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      u[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      u[3] = static_cast<char>(0x80 | (code & 0x3F));
      n = 4;
    }
    zd_TextAppend(t, u, n);
  }
}

// One quoted string per row; an empty array, whatever its shape, is "".
// UTF-16 code units that form a surrogate pair along a row are one
// character.
void appendCharText(ZdText* t, const ZdFile* file, const ZdArray* a) {
  if (a->count == 0) {
    zd_TextPuts(t, "\"\"");
    return;
  }
  const size_t rows = zd_MatrixRows(a);
  const size_t cols = zd_MatrixCols(a);
  const bool several = rows > 1;
  const bool units = a->re.elementType == ZD_ELEM_UINT16 || a->re.elementType == ZD_ELEM_UTF16;
  if (several) {
    zd_TextPuts(t, "[");
  }
  for (size_t r = 0; r < rows; r++) {
    zd_TextPuts(t, r == 0 ? "\"" : ", \"");
    for (size_t c = 0; c < cols; c++) {
      uint32_t code = zd_PartCode(file, &a->re, c * rows + r);
      if (units && code >= 0xD800 && code < 0xDC00 && c + 1 < cols) {
        const uint32_t low = zd_PartCode(file, &a->re, (c + 1) * rows + r);
        if (low >= 0xDC00 && low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          c++;
        }
      }
      appendCodePoint(t, code);
    }
    zd_TextPuts(t, "\"");
  }
  if (several) {
    zd_TextPuts(t, "]");
  }
}

// A field list that would take its line past this many columns goes on
// over lines of its own, indented as the statistics are.
const size_t kFieldListColumns = 100;

void appendFieldList(ZdText* t, const ZdArray* a) {
  if (a->nFields == 0) {
    zd_TextPuts(t, "no fields");
    return;
  }
  zd_TextPuts(t, "fields: ");
  size_t lineStart = 0;
  for (uint32_t f = 0; f < a->nFields; f++) {
    const unsigned char* name = a->fieldNames + static_cast<size_t>(f) * a->fieldNameLength;
    const void* nul = memchr(name, '\0', a->fieldNameLength);
    const size_t n = nul != nullptr
                         ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - name)
                         : a->fieldNameLength;
    if (f != 0) {
      // The name's own width is at least n (escapes only widen it).
      if (t->length - lineStart + 2 + n > kFieldListColumns) {
        zd_TextPuts(t, ",\n");
        lineStart = t->length;
        zd_TextPuts(t, "    ");
      } else {
        zd_TextPuts(t, ", ");
      }
    }
    zd_AppendName(t, name, n);
  }
}

// Value i of a part exactly (64-bit integers as integers, %.17g otherwise),
// or, with `shortest`, a double in the shortest form that reads back to it
// (0.7071067811865476, not 0.70710678118654757). "?" when it cannot be read.
void formatValueAt(TreeContext* tree, const ZdPart* part, size_t i, bool shortest, char* out,
                   size_t size) {
  unsigned char raw[8];
  ZdError err;
  if (!zd_ReadRaw(&tree->cursor, part, i, 1, raw, &err)) {
    tree->unreadable = true;
    snprintf(out, size, "?");
    return;
  }
  if (part->elementType == ZD_ELEM_INT64) {
    int64_t v;
    memcpy(&v, raw, sizeof v);
    snprintf(out, size, "%" PRId64, v);
  } else if (part->elementType == ZD_ELEM_UINT64) {
    uint64_t v;
    memcpy(&v, raw, sizeof v);
    snprintf(out, size, "%" PRIu64, v);
  } else if (shortest) {
    dec_FormatShortest(out, size, zd_RawValue(part->elementType, raw));
  } else {
    zd_FormatValue(out, size, zd_RawValue(part->elementType, raw));
  }
}

void appendStatsLines(TreeContext* tree, const ZdPart* part, const ZdStats* s, const char* indent) {
  ZdText* t = &tree->line;
  char left[32];
  char right[32];
  if (s->nanCount == s->count) {
    zd_TextPrintf(t, "%severy value is NaN\n", indent);
    return;
  }
  formatValueAt(tree, part, s->minIndex, false, left, sizeof left);
  formatValueAt(tree, part, s->maxIndex, false, right, sizeof right);
  zd_TextPrintf(t, "%smin   %-24s  max   %s\n", indent, left, right);
  zd_FormatValue(left, sizeof left, s->mean);
  zd_FormatValue(right, sizeof right, s->std);
  zd_TextPrintf(t, "%smean  %-24s  std   %s\n", indent, left, right);
  formatValueAt(tree, part, 0, false, left, sizeof left);
  formatValueAt(tree, part, s->count - 1, false, right, sizeof right);
  zd_TextPrintf(t, "%sfirst %-24s  last  %s\n", indent, left, right);
}

// The spread of one statistic over a matrix's columns, on two lines.
void appendSpread(ZdText* t, const char* label, const ZdSpread* spread) {
  char left[32];
  char right[32];
  if (spread->count == 0) {
    zd_TextPrintf(t, "    %-12s  none: every column is NaN\n", label);
    return;
  }
  zd_FormatValue(left, sizeof left, spread->min);
  zd_FormatValue(right, sizeof right, spread->max);
  zd_TextPrintf(t, "    %-12s  min   %-24s  max   %s\n", label, left, right);
  zd_FormatValue(left, sizeof left, spread->mean);
  zd_FormatValue(right, sizeof right, zd_SpreadStd(spread));
  zd_TextPrintf(t, "    %-12s  mean  %-24s  std   %s\n", "", left, right);
}

// Statistics of the real part (and the imaginary part) of count values;
// for a matrix also the spread of its columns' means and deviations.
void appendValueStats(TreeContext* tree, const ZdArray* a, const ZdSummary* summary) {
  ZdText* t = &tree->line;
  const ZdStats* re = &summary->re;
  if (!a->isComplex) {
    if (re->nanCount != 0 && re->nanCount != re->count) {
      zd_TextPrintf(t, "    (%zu NaN left out of min, max, mean and std)\n", re->nanCount);
    }
    appendStatsLines(tree, &a->re, re, "    ");
    if (summary->hasColumns) {
      if (summary->means.nanCount != 0 && summary->means.count != 0) {
        zd_TextPrintf(t, "    (%zu columns of NaN only left out of the column spreads)\n",
                      summary->means.nanCount);
      }
      appendSpread(t, "column means", &summary->means);
      appendSpread(t, "column stds", &summary->stds);
    }
    return;
  }
  zd_TextPuts(t, "    real part\n");
  appendStatsLines(tree, &a->re, re, "      ");
  zd_TextPuts(t, "    imaginary part\n");
  appendStatsLines(tree, &a->im, &summary->im, "      ");
}

// The summary of array a, the next one in walk order.
const ZdSummary* summaryOf(TreeContext* tree, const ZdArray* a) {
  const ZdSummaries* all = tree->summaries;
  if (tree->nextSummary < all->count && all->items[tree->nextSummary].array == a) {
    return &all->items[tree->nextSummary++];
  }
  return nullptr;
}

void appendNumeric(TreeContext* tree, const ZdArray* a) {
  ZdText* t = &tree->line;
  char value[32];
  if (a->count == 0) {
    zd_TextPuts(t, "(empty)\n");
    return;
  }
  if (a->count == 1) {
    formatValueAt(tree, &a->re, 0, true, value, sizeof value);
    zd_TextPrintf(t, "value %s", value);
    if (a->isComplex) {
      formatValueAt(tree, &a->im, 0, true, value, sizeof value);
      zd_TextPrintf(t, ", imaginary %s", value);
    }
    zd_TextPuts(t, "\n");
    return;
  }
  const ZdSummary* summary = summaryOf(tree, a);
  if (summary == nullptr) {
    return;
  }
  if (summary->hasColumns) {
    zd_TextPrintf(t, "count %zu (%zu rows, %zu columns)\n", a->count, zd_MatrixRows(a),
                  zd_MatrixCols(a));
  } else {
    zd_TextPrintf(t, "count %zu\n", a->count);
  }
  appendValueStats(tree, a, summary);
}

// The non-zero count, then the statistics of the stored values.
void appendSparse(TreeContext* tree, const ZdArray* a) {
  zd_TextPrintf(&tree->line, "nnz %zu\n", a->nnz);
  const ZdSummary* summary = a->nnz != 0 ? summaryOf(tree, a) : nullptr;
  if (summary != nullptr) {
    appendValueStats(tree, a, summary);
  }
}

void appendSkipped(ZdText* t, const ZdArray* a) {
  if (a->className != nullptr) {
    zd_TextPuts(t, "class \"");
    zd_AppendName(t, a->className, a->classNameLength);
    zd_TextPuts(t, "\", ");
  }
  zd_TextPrintf(t, "skipped: %s\n", a->note);
}

// Drops the spaces that padding left before a line end.
void trimBeforeNewline(ZdText* t, size_t from) {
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
  if (t->data != nullptr) {
    t->data[w] = '\0';
  }
}

bool printArray(void* context, const ZdArray* a, const char* path, int) {
  TreeContext* tree = static_cast<TreeContext*>(context);
  ZdText* t = &tree->line;
  zd_TextTruncate(t, 0);
  zd_TextPuts(t, path);
  zd_TextPadTo(t, tree->pathWidth);
  zd_TextPuts(t, "  ");
  const size_t classStart = t->length;
  zd_AppendClass(t, a);
  zd_TextPadTo(t, classStart + tree->classWidth);
  zd_TextPuts(t, "  ");
  const size_t dimsStart = t->length;
  zd_AppendDims(t, a);
  zd_TextPadTo(t, dimsStart + tree->dimsWidth);
  zd_TextPuts(t, "  ");
  switch (a->kind) {
    case ZD_ARRAY_STRUCT:
      appendFieldList(t, a);
      zd_TextPuts(t, "\n");
      break;
    case ZD_ARRAY_CHAR:
      appendCharText(t, tree->file, a);
      zd_TextPuts(t, "\n");
      break;
    case ZD_ARRAY_CELL:
      zd_TextPrintf(t, a->count == 0 ? "(empty)\n" : "%zu cell%s\n", a->count,
                    a->count == 1 ? "" : "s");
      break;
    case ZD_ARRAY_SPARSE:
      appendSparse(tree, a);
      break;
    case ZD_ARRAY_SKIPPED:
      appendSkipped(t, a);
      break;
    case ZD_ARRAY_UNREADABLE:
      zd_TextPrintf(t, "offset %zu: ", a->errorOffset);
      zd_TextPuts(t, a->errorText != nullptr ? a->errorText : "out of memory");
      zd_TextPuts(t, "\n");
      break;
    case ZD_ARRAY_NUMERIC:
      appendNumeric(tree, a);
      break;
  }
  if (t->failed) {
    return false;
  }
  trimBeforeNewline(t, 0);
  return fwrite(t->data, 1, t->length, tree->out) == t->length;
}

}  // namespace

ZdWalkResult zd_WalkArrays(const ZdFile* file, ZdVisitor visit, void* context) {
  ZdText path;
  memset(&path, 0, sizeof path);
  zd_TextReserve(&path, 64);
  ZdWalkResult result = path.failed ? ZD_WALK_NO_MEMORY : ZD_WALK_DONE;
  for (size_t i = 0; i < file->nVars && result == ZD_WALK_DONE; i++) {
    const ZdArray* var = &file->vars[i];
    zd_TextTruncate(&path, 0);
    if (var->labelLength == 0 && var->kind == ZD_ARRAY_UNREADABLE) {
      zd_TextPrintf(&path, "(variable %zu)", i + 1);  // it failed before its name
    } else {
      zd_AppendName(&path, var->label, var->labelLength);
    }
    result = walkArray(var, &path, 0, visit, context);
  }
  zd_TextFree(&path);
  return result;
}

bool zd_PrintTree(FILE* out, const char* fileName, const ZdFile* file, ZdWorkers* workers,
                  char* errorText, size_t errorSize) {
  TreeContext tree;
  memset(&tree, 0, sizeof tree);
  tree.out = out;
  tree.file = file;
  if (zd_WalkArrays(file, measureColumns, &tree) != ZD_WALK_DONE) {
    zd_TextFree(&tree.line);
    zd_SetError(errorText, errorSize, "out of memory");
    return false;
  }
  ZdSummaries summaries;
  if (!zd_Summarise(file, workers, &summaries, errorText, errorSize)) {
    zd_FreeSummaries(&summaries);
    zd_TextFree(&tree.line);
    return false;
  }
  tree.summaries = &summaries;
  zd_CursorStart(&tree.cursor, &file->access);
  ZdText header;
  memset(&header, 0, sizeof header);
  zd_AppendName(&header, file->header, zd_HeaderTextLength(file));
  fprintf(out, "%s: %zu variable%s, %s, %zu bytes, header \"%s\"\n", fileName, file->nVars,
          file->nVars == 1 ? "" : "s", file->bigEndian ? "big-endian" : "little-endian", file->size,
          header.failed || header.data == nullptr ? "" : header.data);
  zd_TextFree(&header);
  const ZdWalkResult r = zd_WalkArrays(file, printArray, &tree);
  const bool memoryFailed = r == ZD_WALK_NO_MEMORY || tree.line.failed;
  zd_TextFree(&tree.line);
  zd_CursorEnd(&tree.cursor);
  zd_FreeSummaries(&summaries);
  if (memoryFailed) {
    zd_SetError(errorText, errorSize, "out of memory");
    return false;
  }
  if (r != ZD_WALK_DONE || fflush(out) != 0 || ferror(out)) {
    zd_SetError(errorText, errorSize, "cannot write the output");
    return false;
  }
  if (tree.unreadable) {
    zd_SetError(errorText, errorSize, "some values could not be read (shown as ?)");
    return false;
  }
  return true;
}
