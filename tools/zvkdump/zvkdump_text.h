// A growing text buffer for zvkdump's views, and the formatters the tree, the
// CSV and the picture share. A failed allocation sets failed, after which
// every append does nothing; the caller tests the flag once before writing.
#ifndef ZVKDUMP_TEXT_H
#define ZVKDUMP_TEXT_H

#include <cstddef>

#include "zvkdump_reader.h"

struct ZdText {
  char* data;
  size_t length;
  size_t capacity;
  bool failed;
};

bool zd_TextReserve(ZdText* t, size_t extra);
void zd_TextAppend(ZdText* t, const char* s, size_t n);
void zd_TextPuts(ZdText* t, const char* s);
// Formats one short, bounded item (at most 255 bytes).
void zd_TextPrintf(ZdText* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void zd_TextTruncate(ZdText* t, size_t length);
void zd_TextPadTo(ZdText* t, size_t column);
void zd_TextFree(ZdText* t);

void zd_SetError(char* errorText, size_t errorSize, const char* message);

// Name bytes with everything outside printable ASCII as \xNN.
void zd_AppendName(ZdText* t, const unsigned char* bytes, size_t n);
void zd_AppendDims(ZdText* t, const ZdArray* a);
void zd_AppendClass(ZdText* t, const ZdArray* a);

// Row and column count of an array seen as a matrix: the first dimension
// against the product of the others.
size_t zd_MatrixRows(const ZdArray* a);
size_t zd_MatrixCols(const ZdArray* a);

// %.17g, which reads back to the same double.
void zd_FormatValue(char* out, size_t size, double v);

#endif
