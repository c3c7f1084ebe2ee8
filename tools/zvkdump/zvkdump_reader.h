// Reader of Level-5 matrix data files for zvkdump.
//
// The whole file is read into memory and parsed into a tree of ZvkArray
// records that point into that buffer: names, field names and data parts are
// never copied. Every step checks its bounds against the end of the enclosing
// element before it reads, so a truncated or corrupted file yields a ZvkError
// (byte offset plus a one-line text) instead of an out-of-bounds read.
//
// Little-endian files ("IM") and byte-swapped ones ("MI") are both read; all
// multi-byte numbers go through the byte-order aware accessors below.
//
// Everything is plain records and free functions; memory comes from malloc and
// is released by zvk_FreeFile. Nothing here throws.
#ifndef ZVKDUMP_READER_H
#define ZVKDUMP_READER_H

#include <cstddef>
#include <cstdint>

// Element type codes that may appear in a file.
enum {
  ZVK_ELEM_INT8 = 1,
  ZVK_ELEM_UINT8 = 2,
  ZVK_ELEM_INT16 = 3,
  ZVK_ELEM_UINT16 = 4,
  ZVK_ELEM_INT32 = 5,
  ZVK_ELEM_UINT32 = 6,
  ZVK_ELEM_SINGLE = 7,
  ZVK_ELEM_DOUBLE = 9,
  ZVK_ELEM_ARRAY = 14
};

// Array class codes (bits 0 to 7 of the flags word).
enum {
  ZVK_CLASS_STRUCT = 2,
  ZVK_CLASS_CHAR = 4,
  ZVK_CLASS_DOUBLE = 6,
  ZVK_CLASS_SINGLE = 7,
  ZVK_CLASS_INT8 = 8,
  ZVK_CLASS_UINT8 = 9,
  ZVK_CLASS_INT16 = 10,
  ZVK_CLASS_UINT16 = 11,
  ZVK_CLASS_INT32 = 12,
  ZVK_CLASS_UINT32 = 13
};

enum {
  ZVK_HEADER_SIZE = 128,
  ZVK_MAX_DIMS = 32,  // more dimensions than this are refused
  ZVK_MAX_DEPTH = 32  // deepest nesting of arrays inside structures
};

// One data part (real or imaginary) of a numeric or character array.
struct ZvkPart {
  const unsigned char* bytes;  // into the file buffer; NULL when count is 0
  uint32_t elementType;        // storage type of the values
  size_t count;                // number of values
};

struct ZvkArray {
  size_t offset;              // file offset of the element's tag
  const unsigned char* name;  // array name bytes as stored (no NUL)
  size_t nameLength;
  const unsigned char* label;  // name used in paths: the parent's field
  size_t labelLength;          // name, or the array name at top level
  uint32_t arrayClass;
  bool isComplex;
  bool isLogical;
  uint32_t nDims;
  uint32_t dims[ZVK_MAX_DIMS];
  size_t count;  // product of dims
  ZvkPart re;    // numeric and character arrays only
  ZvkPart im;    // complex arrays only
  // Structures: nFields field names in slots of fieldNameLength bytes, and
  // count * nFields children, element by element, fields in order.
  uint32_t nFields;
  uint32_t fieldNameLength;
  const unsigned char* fieldNames;
  ZvkArray* children;
  size_t nChildren;
};

struct ZvkFile {
  unsigned char* owned;  // buffer freed by zvk_FreeFile, or NULL
  const unsigned char* bytes;
  size_t size;
  bool bigEndian;
  ZvkArray* vars;
  size_t nVars;
};

struct ZvkError {
  bool hasOffset;  // false for failures not tied to a byte
  size_t offset;
  char text[256];
};

// Parses size bytes that stay owned by the caller and must outlive file.
// Returns true on success; on failure file holds nothing and err says why.
bool zvk_ParseBuffer(const unsigned char* bytes, size_t size, ZvkFile* file, ZvkError* err);

// Reads the file at path into memory and parses it; file then owns the buffer.
bool zvk_ReadFile(const char* path, ZvkFile* file, ZvkError* err);

void zvk_FreeFile(ZvkFile* file);

// Value i (0-based, column-major) of a data part, converted to double.
double zvk_PartValue(const ZvkFile* file, const ZvkPart* part, size_t i);

bool zvk_IsNumericClass(uint32_t arrayClass);

// "double", "char", "struct", ... or NULL for a code the reader refuses.
const char* zvk_ClassName(uint32_t arrayClass);

#endif
