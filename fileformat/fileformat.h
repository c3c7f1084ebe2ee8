// The file format's numbers, below both the logging and the result file:
// type codes, the field-name tables and the size of each kind of element.
//
// The logging describes its data by small data type ids; the result file
// describes arrays by an array class and writes their data under an element
// type code. This header holds those numbers, the three lookups between them,
// the 64-byte field-name slots of the structures and the size rule (one
// function per kind of element: a data element, a numeric or character
// array, a structure), and nothing else, so that the logging can size and
// label its records without seeing the writer, and the result file's plan
// (resultfile/layout.cpp) sizes every element with the same functions.
// It includes nothing of the project.
#ifndef TRELVANE_FILEFORMAT_H
#define TRELVANE_FILEFORMAT_H

#include <cstdint>

enum DataTypeId {
  DTYPE_DOUBLE = 0,
  DTYPE_SINGLE = 1,
  DTYPE_INT8 = 2,
  DTYPE_UINT8 = 3,
  DTYPE_INT16 = 4,
  DTYPE_UINT16 = 5,
  DTYPE_INT32 = 6,
  DTYPE_UINT32 = 7,
  DTYPE_BOOLEAN = 8
};

enum ElementType {
  ELEM_INT8 = 1,
  ELEM_UINT8 = 2,
  ELEM_INT16 = 3,
  ELEM_UINT16 = 4,
  ELEM_INT32 = 5,
  ELEM_UINT32 = 6,
  ELEM_SINGLE = 7,
  ELEM_DOUBLE = 9,
  ELEM_ARRAY = 14
};

enum ArrayClass {
  CLASS_STRUCT = 2,
  CLASS_CHAR = 4,
  CLASS_DOUBLE = 6,
  CLASS_SINGLE = 7,
  CLASS_INT8 = 8,
  CLASS_UINT8 = 9,
  CLASS_INT16 = 10,
  CLASS_UINT16 = 11,
  CLASS_INT32 = 12,
  CLASS_UINT32 = 13
};

// Bytes per element of a data type id; 0 outside 0 to 8.
int rt_DataTypeSize(int dataType);
// Array class of a data type id; -1 outside 0 to 8.
int rt_DataTypeToClass(int dataType);
// Element type of an array class's data; ELEM_UINT16 for CLASS_CHAR, -1 for
// 1, 2 and 3, 0 for 5 and anything outside 1 to 13.
int zvk_ClassToElementType(int arrayClass);

// One field name in a 64-byte slot, filled with NUL bytes after the name;
// the writer copies the slots into the file as they stand.
using FieldName = char[64];

extern const FieldName structFieldNames[3];  // "time", "signals", "blockName"
extern const FieldName
    signalsFieldNamesPlot[5];  // "values", "dimensions", "label", "title", "plotStyle"
extern const FieldName signalsFieldNamesBlock[4];  // "values", "dimensions", "label", "blockName"

// ---- Sizes in the file -----------------------------------------------------
// The size rule. The result file's plan computes every element's byte count
// with these, and the logging refuses at creation a buffer or a structure
// whose element they say cannot be stored, so that every buffer accepted at
// the start can be written at the end.

// The largest byte count a tag can hold: it is a signed 32-bit word.
constexpr int64_t kZvkMaxElementBytes = 2147483647;

// Bytes a tagged element of n data bytes occupies: tag, data and fill to a
// multiple of 8 (the 8-byte small form for n up to 4).
constexpr int64_t zvk_TaggedSize(int64_t n) { return n <= 4 ? 8 : 8 + (n + 7) / 8 * 8; }

// What the tag of a numeric or character array element counts: its flags,
// `numDims` dimensions (2 or 3), a name of `nameLength` characters, the real
// part of `partBytes` bytes and, for complex data, an imaginary part as big.
constexpr int64_t zvk_ArrayContentBytes(int64_t nameLength, int numDims, int64_t partBytes,
                                        bool isComplex) {
  return zvk_TaggedSize(8) + zvk_TaggedSize(4 * static_cast<int64_t>(numDims)) +
         zvk_TaggedSize(nameLength) + zvk_TaggedSize(partBytes) * (isComplex ? 2 : 1);
}

// What the tag of a structure element counts: its flags, its two
// dimensions, a name of `nameLength` characters, the field-name slot width,
// the names of `numFields` fields in 64-byte slots, and then the field
// elements, `fieldElementBytes` in all (each field's content plus its tag).
constexpr int64_t zvk_StructContentBytes(int64_t nameLength, int64_t numFields,
                                         int64_t fieldElementBytes) {
  return zvk_TaggedSize(8) + zvk_TaggedSize(8) + zvk_TaggedSize(nameLength) + zvk_TaggedSize(4) +
         zvk_TaggedSize(64 * numFields) + fieldElementBytes;
}

// Bytes of one part (real or imaginary) of `rows` x `cols` elements of
// `elementSize` bytes; -1 when negative or past what a tag can count.
constexpr int64_t zvk_PartBytes(int64_t rows, int64_t cols, int64_t elementSize) {
  if (rows < 0 || cols < 0 || elementSize < 0) return -1;
  if (cols != 0 && rows > INT64_MAX / cols) return -1;
  const int64_t elements = rows * cols;
  if (elementSize != 0 && elements > kZvkMaxElementBytes / elementSize) return -1;
  return elements * elementSize;
}

// What the tag of an array element of `rows` rows counts, the one size
// function of the arrays: `matrix` for a signal of two dimensions (written
// with three, rows last), otherwise two dimensions; -1 when a part or the
// whole is past what a tag can count.
constexpr int64_t zvk_ArrayBytes(int64_t nameLength, bool matrix, int64_t rows, int64_t cols,
                                 int64_t elementSize, bool isComplex) {
  const int64_t part = zvk_PartBytes(rows, cols, elementSize);
  if (part < 0) return -1;
  const int64_t content = zvk_ArrayContentBytes(nameLength, matrix ? 3 : 2, part, isComplex);
  return content > kZvkMaxElementBytes ? -1 : content;
}

// Characters of a name held in a 64-byte slot.
constexpr int64_t zvk_NameLength(const char* name) {
  int64_t n = 0;
  while (n < 64 && name[n] != '\0') n++;
  return n;
}

#endif
