// The CSV view: one numeric array, one line per row (a sparse matrix one
// line per stored non-zero), or one column of it.
//
// The values are read as stored, a block of rows of every column written
// at a time (at most kBlockValues values in memory), so that 64-bit
// integers print exactly and the memory does not grow with the array. The
// times of --time come from the array's time axis (zvkdump_time.h),
// through a cursor of their own.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal/decimal.h"
#include "zvkdump_report.h"
#include "zvkdump_text.h"
#include "zvkdump_time.h"

namespace {

const size_t kBlockValues = 256 * 1024;

// One CSV header cell: quoted when it holds a comma, a quote or a blank.
void appendCsvCell(ZdText* t, const char* cell) {
  if (strpbrk(cell, ",\" ") == nullptr) {
    zd_TextPuts(t, cell);
    return;
  }
  zd_TextPuts(t, "\"");
  for (const char* c = cell; *c != '\0'; c++) {
    zd_TextAppend(t, c, 1);
    if (*c == '"') {
      zd_TextAppend(t, c, 1);
    }
  }
  zd_TextPuts(t, "\"");
}

// The columns written: all (first 0, count cols) or the one asked for.
struct Columns {
  size_t first;
  size_t count;
  size_t total;
};

// The header line of a dense array: the path for a single column, path(:,k)
// for each of several, with " re" and " im" for complex ones.
bool writeDenseHeader(FILE* out, const ZdArray* a, const char* path, const Columns* columns,
                      bool time) {
  ZdText t;
  memset(&t, 0, sizeof t);
  if (time) {
    zd_TextPuts(&t, "\"time (s)\"");
  }
  for (size_t c = columns->first; c < columns->first + columns->count; c++) {
    for (int part = 0; part < (a->isComplex ? 2 : 1); part++) {
      if (t.length != 0) {
        zd_TextPuts(&t, ",");
      }
      ZdText cell;
      memset(&cell, 0, sizeof cell);
      zd_TextPuts(&cell, path);
      if (columns->total != 1) {
        zd_TextPrintf(&cell, "(:,%zu)", c + 1);
      }
      if (a->isComplex) {
        zd_TextPuts(&cell, part == 0 ? " re" : " im");
      }
      if (cell.failed) {
        t.failed = true;
      } else {
        appendCsvCell(&t, cell.data);
      }
      zd_TextFree(&cell);
    }
  }
  zd_TextPuts(&t, "\n");
  const bool ok = !t.failed && fwrite(t.data, 1, t.length, out) == t.length;
  zd_TextFree(&t);
  return ok;
}

// A stored value exactly: 64-bit integers as integers, %.17g otherwise.
void formatStored(uint32_t type, const unsigned char* raw, char* out, size_t size) {
  if (type == ZD_ELEM_INT64) {
    int64_t v;
    memcpy(&v, raw, sizeof v);
    snprintf(out, size, "%" PRId64, v);
  } else if (type == ZD_ELEM_UINT64) {
    uint64_t v;
    memcpy(&v, raw, sizeof v);
    snprintf(out, size, "%" PRIu64, v);
  } else {
    zd_FormatValue(out, size, zd_RawValue(type, raw));
  }
}

// Writing one array: its cursors and the buffers of a block.
struct CsvWriter {
  FILE* out;
  const ZdArray* a;
  ZdCursor values;
  ZdCursor times;
  unsigned char* re;  // a block of rows of every written column, as stored
  unsigned char* im;
  double* time;
  ZdError err;
  bool failed;
};

// Rows [r0, r0 + n) of the columns, column after column, into the buffers.
bool readRows(CsvWriter* w, const Columns* columns, size_t rows, size_t r0, size_t n) {
  const size_t size = zd_ElementSize(w->a->re.elementType);
  for (size_t c = 0; c < columns->count; c++) {
    const size_t first = (columns->first + c) * rows + r0;
    if (!zd_ReadRaw(&w->values, &w->a->re, first, n, w->re + c * n * size, &w->err) ||
        (w->a->isComplex &&
         !zd_ReadRaw(&w->values, &w->a->im, first, n, w->im + c * n * size, &w->err))) {
      return false;
    }
  }
  return true;
}

void writeRows(CsvWriter* w, const Columns* columns, size_t n, bool time) {
  const size_t size = zd_ElementSize(w->a->re.elementType);
  char value[32];
  for (size_t r = 0; r < n && !ferror(w->out); r++) {
    if (time) {
      dec_FormatShortest(value, sizeof value, w->time[r]);
      fprintf(w->out, "%s,", value);
    }
    for (size_t c = 0; c < columns->count; c++) {
      formatStored(w->a->re.elementType, w->re + (c * n + r) * size, value, sizeof value);
      fprintf(w->out, c == 0 ? "%s" : ",%s", value);
      if (w->a->isComplex) {
        formatStored(w->a->im.elementType, w->im + (c * n + r) * size, value, sizeof value);
        fprintf(w->out, ",%s", value);
      }
    }
    fputc('\n', w->out);
  }
}

// One line per row of the columns, a block of rows at a time.
bool writeDense(CsvWriter* w, const Columns* columns, const ZdTimeAxis* time) {
  const size_t rows = zd_MatrixRows(w->a);
  const size_t size = zd_ElementSize(w->a->re.elementType);
  size_t block = kBlockValues / columns->count;
  block = block == 0 ? 1 : block < rows ? block : rows;
  w->re = static_cast<unsigned char*>(rt_Malloc(block * columns->count * size));
  w->im = w->a->isComplex ? static_cast<unsigned char*>(rt_Malloc(block * columns->count * size))
                          : nullptr;
  w->time = time != nullptr ? static_cast<double*>(rt_Malloc(block * sizeof(double))) : nullptr;
  if (w->re == nullptr || (w->a->isComplex && w->im == nullptr) ||
      (time != nullptr && w->time == nullptr)) {
    snprintf(w->err.text, sizeof w->err.text, "out of memory");
    return false;
  }
  for (size_t r0 = 0; r0 < rows && !ferror(w->out); r0 += block) {
    const size_t n = rows - r0 < block ? rows - r0 : block;
    if (!readRows(w, columns, rows, r0, n) ||
        (time != nullptr && !zd_SampleTimes(&w->times, time, r0, n, w->time))) {
      if (w->err.text[0] == '\0') {
        snprintf(w->err.text, sizeof w->err.text, "tout cannot be read");
      }
      return false;
    }
    writeRows(w, columns, n, time != nullptr);
  }
  return true;
}

// One line per stored non-zero of the columns, in column order: row,
// column (both 1-based), value (real, imaginary).
bool writeSparse(CsvWriter* w, const ZdFile* file, const Columns* columns, bool header) {
  const ZdArray* a = w->a;
  if (header) {
    fputs(a->isComplex ? "row,column,re,im\n" : "row,column,value\n", w->out);
  }
  unsigned char raw[8];
  char value[32];
  for (size_t c = columns->first; c < columns->first + columns->count && !ferror(w->out); c++) {
    const uint32_t from = zd_PartIndex(file, &a->columnStart, c);
    const uint32_t to = zd_PartIndex(file, &a->columnStart, c + 1);
    for (uint32_t k = from; k < to; k++) {
      if (!zd_ReadRaw(&w->values, &a->re, k, 1, raw, &w->err)) {
        return false;
      }
      formatStored(a->re.elementType, raw, value, sizeof value);
      fprintf(w->out, "%u,%zu,%s", static_cast<unsigned>(zd_PartIndex(file, &a->rowIndex, k) + 1),
              c + 1, value);
      if (a->isComplex) {
        if (!zd_ReadRaw(&w->values, &a->im, k, 1, raw, &w->err)) {
          return false;
        }
        formatStored(a->im.elementType, raw, value, sizeof value);
        fprintf(w->out, ",%s", value);
      }
      fputc('\n', w->out);
    }
  }
  return true;
}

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

// The array at path, or the reason there is none to write.
ZdCsvResult findArray(const ZdFile* file, const char* path, const ZdArray** found, char* errorText,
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
  if (a->kind == ZD_ARRAY_UNREADABLE) {
    snprintf(errorText, errorSize, "\"%s\" cannot be read (offset %zu: %s)", path, a->errorOffset,
             a->errorText != nullptr ? a->errorText : "out of memory");
    return ZD_CSV_NOT_NUMERIC;
  }
  if (a->kind != ZD_ARRAY_NUMERIC && a->kind != ZD_ARRAY_SPARSE) {
    snprintf(errorText, errorSize, "\"%s\" is a %s array, not a numeric one", path,
             zd_ClassName(a->arrayClass));
    return ZD_CSV_NOT_NUMERIC;
  }
  *found = a;
  return ZD_CSV_OK;
}

// The columns to write: every one, or the one of --column.
ZdCsvResult columnsOf(const ZdArray* a, const char* path, size_t column, Columns* columns,
                      char* errorText, size_t errorSize) {
  columns->total = a->kind == ZD_ARRAY_SPARSE ? a->dims[1] : zd_MatrixCols(a);
  columns->first = 0;
  columns->count = columns->total;
  if (column == 0) {
    return ZD_CSV_OK;
  }
  if (column > columns->total) {
    snprintf(errorText, errorSize, "\"%s\" has %zu column%s: there is no column %zu", path,
             columns->total, columns->total == 1 ? "" : "s", column);
    return ZD_CSV_NO_COLUMN;
  }
  columns->first = column - 1;
  columns->count = 1;
  return ZD_CSV_OK;
}

ZdCsvResult writeArray(FILE* out, const ZdFile* file, const ZdArray* a, const char* path,
                       const ZdCsvOptions* options, const Columns* columns, const ZdTimeAxis* time,
                       char* errorText, size_t errorSize) {
  CsvWriter w;
  memset(&w, 0, sizeof w);
  w.out = out;
  w.a = a;
  zd_CursorStart(&w.values, &file->access);
  zd_CursorStart(&w.times, &file->access);
  bool ok = true;
  if (a->kind == ZD_ARRAY_SPARSE) {
    ok = writeSparse(&w, file, columns, options->header);
  } else if (columns->count != 0 && zd_MatrixRows(a) != 0) {
    if (options->header && !writeDenseHeader(out, a, path, columns, options->time)) {
      snprintf(w.err.text, sizeof w.err.text, "out of memory");
      ok = false;
    }
    ok = ok && writeDense(&w, columns, options->time ? time : nullptr);
  }
  zd_CursorEnd(&w.values);
  zd_CursorEnd(&w.times);
  rt_Free(w.re);
  rt_Free(w.im);
  rt_Free(w.time);
  if (!ok) {
    snprintf(errorText, errorSize, "%s", w.err.text);
    return ZD_CSV_FAILED;
  }
  if (fflush(out) != 0 || ferror(out)) {
    zd_SetError(errorText, errorSize, "cannot write the output");
    return ZD_CSV_FAILED;
  }
  return ZD_CSV_OK;
}

}  // namespace

ZdCsvResult zd_WriteCsv(FILE* out, const ZdFile* file, const char* path,
                        const ZdCsvOptions* options, char* errorText, size_t errorSize) {
  const ZdArray* a = nullptr;
  ZdCsvResult result = findArray(file, path, &a, errorText, errorSize);
  if (result != ZD_CSV_OK) {
    return result;
  }
  Columns columns;
  result = columnsOf(a, path, options->column, &columns, errorText, errorSize);
  if (result != ZD_CSV_OK) {
    return result;
  }
  const size_t rows = zd_MatrixRows(a);
  ZdTimeAxis time = {ZD_TIME_NONE, nullptr, 0.0};
  if (options->time) {
    time = a->kind == ZD_ARRAY_SPARSE ? time : zd_TimeAxis(file, rows);
    if (time.rule == ZD_TIME_NONE) {
      snprintf(errorText, errorSize,
               "no time axis for \"%s\": its %zu rows match no rule of the file's tout", path,
               rows);
      return ZD_CSV_NO_TIME;
    }
  }
  return writeArray(out, file, a, path, options, &columns, &time, errorText, errorSize);
}
