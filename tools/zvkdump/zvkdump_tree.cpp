// The tree and CSV views, and the walk that gives every array its path.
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
#include "zvkdump_report.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvkdump_stats.h"
#include "zvkdump_text.h"

namespace {

// ---------------------------------------------------------------- walking

ZdWalkResult walkArray(const ZdArray* a, ZdText* path, int depth, ZdVisitor visit, void* context) {
  const size_t base = path->length;
  if (depth > 0) {
    zd_TextAppend(path, ".", 1);
  }
  zd_AppendName(path, a->label, a->labelLength);
  if (path->failed) {
    return ZD_WALK_NO_MEMORY;
  }
  if (!visit(context, a, path->data, depth)) {
    return ZD_WALK_STOPPED;
  }
  if (a->arrayClass == ZD_CLASS_STRUCT && a->nFields != 0) {
    for (size_t element = 0; element < a->count; element++) {
      const size_t elementBase = path->length;
      if (a->count != 1) {
        zd_TextPrintf(path, "(%zu)", element + 1);
        if (path->failed) {
          return ZD_WALK_NO_MEMORY;
        }
      }
      for (uint32_t field = 0; field < a->nFields; field++) {
        const ZdArray* child = &a->children[element * a->nFields + field];
        const ZdWalkResult r = walkArray(child, path, depth + 1, visit, context);
        if (r != ZD_WALK_DONE) {
          return r;
        }
      }
      zd_TextTruncate(path, elementBase);
    }
  }
  zd_TextTruncate(path, base);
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

// One quoted string per row; an empty array, whatever its shape, is "".
void appendCharText(ZdText* t, const ZdFile* file, const ZdArray* a) {
  if (a->count == 0) {
    zd_TextPuts(t, "\"\"");
    return;
  }
  const size_t rows = zd_MatrixRows(a);
  const size_t cols = zd_MatrixCols(a);
  const bool several = rows > 1;
  if (several) {
    zd_TextPuts(t, "[");
  }
  for (size_t r = 0; r < rows; r++) {
    zd_TextPuts(t, r == 0 ? "\"" : ", \"");
    for (size_t c = 0; c < cols; c++) {
      const long code = static_cast<long>(zd_PartValue(file, &a->re, c * rows + r)) & 0xFFFF;
      if (code == '"' || code == '\\') {
        const char escaped[2] = {'\\', static_cast<char>(code)};
        zd_TextAppend(t, escaped, 2);
      } else if (code >= 0x20 && code < 0x7F) {
        const char plain = static_cast<char>(code);
        zd_TextAppend(t, &plain, 1);
      } else {
        zd_TextPrintf(t, "\\u%04lX", code);
      }
    }
    zd_TextPuts(t, "\"");
  }
  if (several) {
    zd_TextPuts(t, "]");
  }
}

void appendFieldList(ZdText* t, const ZdArray* a) {
  if (a->nFields == 0) {
    zd_TextPuts(t, "no fields");
    return;
  }
  zd_TextPuts(t, "fields: ");
  for (uint32_t f = 0; f < a->nFields; f++) {
    const unsigned char* name = a->fieldNames + static_cast<size_t>(f) * a->fieldNameLength;
    const void* nul = memchr(name, '\0', a->fieldNameLength);
    const size_t n = nul != nullptr
                         ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - name)
                         : a->fieldNameLength;
    if (f != 0) {
      zd_TextPuts(t, ", ");
    }
    zd_AppendName(t, name, n);
  }
}

void appendStatsLines(ZdText* t, const ZdStats* s, const char* indent) {
  char left[32];
  char right[32];
  if (s->nanCount == s->count) {
    zd_TextPrintf(t, "%severy value is NaN\n", indent);
    return;
  }
  zd_FormatValue(left, sizeof left, s->min);
  zd_FormatValue(right, sizeof right, s->max);
  zd_TextPrintf(t, "%smin   %-24s  max   %s\n", indent, left, right);
  zd_FormatValue(left, sizeof left, s->mean);
  zd_FormatValue(right, sizeof right, s->std);
  zd_TextPrintf(t, "%smean  %-24s  std   %s\n", indent, left, right);
  zd_FormatValue(left, sizeof left, s->first);
  zd_FormatValue(right, sizeof right, s->last);
  zd_TextPrintf(t, "%sfirst %-24s  last  %s\n", indent, left, right);
}

void appendNumeric(ZdText* t, const ZdFile* file, const ZdArray* a) {
  char value[32];
  if (a->count == 0) {
    zd_TextPuts(t, "(empty)\n");
    return;
  }
  if (a->count == 1) {
    zd_FormatValue(value, sizeof value, zd_PartValue(file, &a->re, 0));
    zd_TextPrintf(t, "value %s", value);
    if (a->isComplex) {
      zd_FormatValue(value, sizeof value, zd_PartValue(file, &a->im, 0));
      zd_TextPrintf(t, ", imaginary %s", value);
    }
    zd_TextPuts(t, "\n");
    return;
  }
  const ZdStats re = zd_ComputeStats(file, &a->re);
  zd_TextPrintf(t, "count %zu\n", a->count);
  if (!a->isComplex) {
    if (re.nanCount != 0 && re.nanCount != re.count) {
      zd_TextPrintf(t, "    (%zu NaN left out of min, max, mean and std)\n", re.nanCount);
    }
    appendStatsLines(t, &re, "    ");
    return;
  }
  const ZdStats im = zd_ComputeStats(file, &a->im);
  zd_TextPuts(t, "    real part\n");
  appendStatsLines(t, &re, "      ");
  zd_TextPuts(t, "    imaginary part\n");
  appendStatsLines(t, &im, "      ");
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
  if (a->arrayClass == ZD_CLASS_STRUCT) {
    appendFieldList(t, a);
    zd_TextPuts(t, "\n");
  } else if (a->arrayClass == ZD_CLASS_CHAR) {
    appendCharText(t, tree->file, a);
    zd_TextPuts(t, "\n");
  } else {
    appendNumeric(t, tree->file, a);
  }
  if (t->failed) {
    return false;
  }
  trimBeforeNewline(t, 0);
  return fwrite(t->data, 1, t->length, tree->out) == t->length;
}

// ---------------------------------------------------------------- lookup

struct FindContext {
  const char* wanted;
  const ZdArray* found;
};

bool findPath(void* context, const ZdArray* a, const char* path, int) {
  FindContext* find = static_cast<FindContext*>(context);
  if (strcmp(path, find->wanted) == 0) {
    find->found = a;
    return false;
  }
  return true;
}

}  // namespace

ZdWalkResult zd_WalkArrays(const ZdFile* file, ZdVisitor visit, void* context) {
  ZdText path;
  memset(&path, 0, sizeof path);
  zd_TextReserve(&path, 64);
  ZdWalkResult result = path.failed ? ZD_WALK_NO_MEMORY : ZD_WALK_DONE;
  for (size_t i = 0; i < file->nVars && result == ZD_WALK_DONE; i++) {
    zd_TextTruncate(&path, 0);
    result = walkArray(&file->vars[i], &path, 0, visit, context);
  }
  zd_TextFree(&path);
  return result;
}

bool zd_PrintTree(FILE* out, const char* fileName, const ZdFile* file, char* errorText,
                  size_t errorSize) {
  TreeContext tree;
  memset(&tree, 0, sizeof tree);
  tree.out = out;
  tree.file = file;
  if (zd_WalkArrays(file, measureColumns, &tree) != ZD_WALK_DONE) {
    zd_TextFree(&tree.line);
    zd_SetError(errorText, errorSize, "out of memory");
    return false;
  }
  fprintf(out, "%s: %zu variable%s, %s, %zu bytes\n", fileName, file->nVars,
          file->nVars == 1 ? "" : "s", file->bigEndian ? "big-endian" : "little-endian",
          file->size);
  const ZdWalkResult r = zd_WalkArrays(file, printArray, &tree);
  const bool memoryFailed = r == ZD_WALK_NO_MEMORY || tree.line.failed;
  zd_TextFree(&tree.line);
  if (memoryFailed) {
    zd_SetError(errorText, errorSize, "out of memory");
    return false;
  }
  if (r != ZD_WALK_DONE || fflush(out) != 0 || ferror(out)) {
    zd_SetError(errorText, errorSize, "cannot write the output");
    return false;
  }
  return true;
}

ZdCsvResult zd_WriteCsv(FILE* out, const ZdFile* file, const char* path, char* errorText,
                        size_t errorSize) {
  FindContext find = {path, nullptr};
  if (zd_WalkArrays(file, findPath, &find) == ZD_WALK_NO_MEMORY) {
    zd_SetError(errorText, errorSize, "out of memory");
    return ZD_CSV_FAILED;
  }
  const ZdArray* a = find.found;
  if (a == nullptr) {
    snprintf(errorText, errorSize, "no array at path \"%s\"", path);
    return ZD_CSV_NOT_FOUND;
  }
  if (!zd_IsNumericClass(a->arrayClass)) {
    snprintf(errorText, errorSize, "\"%s\" is a %s array, not a numeric one", path,
             zd_ClassName(a->arrayClass));
    return ZD_CSV_NOT_NUMERIC;
  }
  const size_t rows = zd_MatrixRows(a);
  const size_t cols = zd_MatrixCols(a);
  char value[32];
  for (size_t r = 0; r < rows && cols != 0; r++) {
    for (size_t c = 0; c < cols; c++) {
      zd_FormatValue(value, sizeof value, zd_PartValue(file, &a->re, c * rows + r));
      fprintf(out, c == 0 ? "%s" : ",%s", value);
      if (a->isComplex) {
        zd_FormatValue(value, sizeof value, zd_PartValue(file, &a->im, c * rows + r));
        fprintf(out, ",%s", value);
      }
    }
    fputc('\n', out);
    if (ferror(out)) {
      break;
    }
  }
  if (fflush(out) != 0 || ferror(out)) {
    zd_SetError(errorText, errorSize, "cannot write the output");
    return ZD_CSV_FAILED;
  }
  return ZD_CSV_OK;
}
