// Reader of Level-5 matrix data files for zvkdump.
//
// The whole file is read into memory and parsed into a tree of ZdArray
// records that point into that buffer: names, field names and data parts are
// never copied. Every step checks its bounds against the end of the enclosing
// element before it reads, so a truncated or corrupted file yields a ZdError
// (byte offset plus a one-line text) instead of an out-of-bounds read.
//
// Little-endian files ("IM") and byte-swapped ones ("MI") are both read; all
// multi-byte numbers go through the byte-order aware accessors below.
//
// Everything is plain records and free functions; memory comes from malloc and
// is released by zd_FreeFile. Nothing here throws.
#ifndef ZVKDUMP_READER_H
#define ZVKDUMP_READER_H

#include <cstddef>
#include <cstdint>

// Element type codes that may appear in a file.
enum {
  ZD_ELEM_INT8 = 1,
  ZD_ELEM_UINT8 = 2,
  ZD_ELEM_INT16 = 3,
  ZD_ELEM_UINT16 = 4,
  ZD_ELEM_INT32 = 5,
  ZD_ELEM_UINT32 = 6,
  ZD_ELEM_SINGLE = 7,
  ZD_ELEM_DOUBLE = 9,
  ZD_ELEM_ARRAY = 14
};

// Array class codes (bits 0 to 7 of the flags word).
enum {
  ZD_CLASS_STRUCT = 2,
  ZD_CLASS_CHAR = 4,
  ZD_CLASS_DOUBLE = 6,
  ZD_CLASS_SINGLE = 7,
  ZD_CLASS_INT8 = 8,
  ZD_CLASS_UINT8 = 9,
  ZD_CLASS_INT16 = 10,
  ZD_CLASS_UINT16 = 11,
  ZD_CLASS_INT32 = 12,
  ZD_CLASS_UINT32 = 13
};

enum {
  ZD_HEADER_SIZE = 128,
  ZD_MAX_DIMS = 32,  // more dimensions than this are refused
  ZD_MAX_DEPTH = 32  // deepest nesting of arrays inside structures
};

// One data part (real or imaginary) of a numeric or character array.
struct ZdPart {
  const unsigned char* bytes;  // into the file buffer; nullptr when count is 0
  uint32_t elementType;        // storage type of the values
  size_t count;                // number of values
};

struct ZdArray {
  size_t offset;              // file offset of the element's tag
  const unsigned char* name;  // array name bytes as stored (no NUL)
  size_t nameLength;
  const unsigned char* label;  // name used in paths: the parent's field
  size_t labelLength;          // name, or the array name at top level
  uint32_t arrayClass;
  bool isComplex;
  bool isLogical;
  uint32_t nDims;
  uint32_t dims[ZD_MAX_DIMS];
  size_t count;  // product of dims
  ZdPart re;     // numeric and character arrays only
  ZdPart im;     // complex arrays only
  // Structures: nFields field names in slots of fieldNameLength bytes, and
  // count * nFields children, element by element, fields in order.
  uint32_t nFields;
  uint32_t fieldNameLength;
  const unsigned char* fieldNames;
  ZdArray* children;
  size_t nChildren;
};

struct ZdFile {
  unsigned char* owned;  // buffer freed by zd_FreeFile, or nullptr
  const unsigned char* bytes;
  size_t size;
  bool bigEndian;
  ZdArray* vars;
  size_t nVars;
};

struct ZdError {
  bool hasOffset;  // false for failures not tied to a byte
  size_t offset;
  char text[256];
};

// Parses size bytes that stay owned by the caller and must outlive file.
// Returns true on success; on failure file holds nothing and err says why.
bool zd_ParseBuffer(const unsigned char* bytes, size_t size, ZdFile* file, ZdError* err);

// Reads the file at path into memory and parses it; file then owns the buffer.
bool zd_ReadFile(const char* path, ZdFile* file, ZdError* err);

void zd_FreeFile(ZdFile* file);

// Value i (0-based, column-major) of a data part, converted to double.
double zd_PartValue(const ZdFile* file, const ZdPart* part, size_t i);

bool zd_IsNumericClass(uint32_t arrayClass);

// "double", "char", "struct", ... or nullptr for a code the reader refuses.
const char* zd_ClassName(uint32_t arrayClass);

#endif
