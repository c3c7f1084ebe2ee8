// The growing text buffer of zvkdump's views and the small formatters they
// share: names, dimensions and class words as the tree and the picture show
// them.
//
// A failed allocation sets the buffer's failed flag and makes every later
// append a no-op, so a view builds its text without checking each step and
// tests the flag once before it writes.
#include "zvkdump_text.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool zd_TextReserve(ZdText* t, size_t extra) {
  if (t->failed) {
    return false;
  }
  if (extra > SIZE_MAX - t->length - 1) {
    t->failed = true;
    return false;
  }
  const size_t needed = t->length + extra + 1;
  if (needed <= t->capacity) {
    return true;
  }
  size_t grown = t->capacity < 64 ? 64 : t->capacity;
  while (grown < needed) {
    grown = grown > SIZE_MAX / 2 ? needed : grown * 2;
  }
  char* bigger = static_cast<char*>(realloc(t->data, grown));
  if (bigger == nullptr) {
    t->failed = true;
    return false;
  }
  t->data = bigger;
  t->capacity = grown;
  return true;
}

void zd_TextAppend(ZdText* t, const char* s, size_t n) {
  if (!zd_TextReserve(t, n)) {
    return;
  }
  memcpy(t->data + t->length, s, n);
  t->length += n;
  t->data[t->length] = '\0';
}

void zd_TextPuts(ZdText* t, const char* s) { zd_TextAppend(t, s, strlen(s)); }

void zd_TextPrintf(ZdText* t, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
    t->failed = true;  // every caller formats short, bounded items
    return;
  }
  zd_TextAppend(t, buffer, static_cast<size_t>(n));
}

void zd_TextTruncate(ZdText* t, size_t length) {
  if (t->data != nullptr && length <= t->length) {
    t->length = length;
    t->data[length] = '\0';
  }
}

void zd_TextPadTo(ZdText* t, size_t column) {
  while (t->length < column && !t->failed) {
    zd_TextAppend(t, " ", 1);
  }
}

void zd_TextFree(ZdText* t) {
  free(t->data);
  memset(t, 0, sizeof *t);
}

void zd_SetError(char* errorText, size_t errorSize, const char* message) {
  if (errorSize != 0) {
    snprintf(errorText, errorSize, "%s", message);
  }
}

void zd_AppendName(ZdText* t, const unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      zd_TextAppend(t, reinterpret_cast<const char*>(&c), 1);
    } else if (c == '\\') {
      zd_TextPuts(t, "\\\\");
    } else {
      zd_TextPrintf(t, "\\x%02X", c);
    }
  }
}

void zd_AppendDims(ZdText* t, const ZdArray* a) {
  for (uint32_t i = 0; i < a->nDims; i++) {
    zd_TextPrintf(t, i == 0 ? "%u" : "x%u", static_cast<unsigned>(a->dims[i]));
  }
}

void zd_AppendClass(ZdText* t, const ZdArray* a) {
  if (a->kind == ZD_ARRAY_UNREADABLE) {
    zd_TextPuts(t, "unreadable");
    return;
  }
  if (a->kind == ZD_ARRAY_SPARSE) {
    zd_TextPuts(t, a->isLogical ? "sparse logical" : "sparse");
  } else {
    zd_TextPuts(t, a->isLogical ? "logical" : zd_ClassName(a->arrayClass));
  }
  if (a->isComplex) {
    zd_TextPuts(t, " complex");
  }
}

// Row and column count of an array seen as a matrix: the first dimension
// against the product of the others.
size_t zd_MatrixRows(const ZdArray* a) { return a->nDims == 0 ? 0 : a->dims[0]; }

size_t zd_MatrixCols(const ZdArray* a) {
  const size_t rows = zd_MatrixRows(a);
  return rows == 0 ? 0 : a->count / rows;
}

void zd_FormatValue(char* out, size_t size, double v) { snprintf(out, size, "%.17g", v); }
