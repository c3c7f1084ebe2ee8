// Reader of Level-5 matrix data files, shared by the program (its parameter
// files, -p FILE) and zvkdump.
//
// The whole file is read into memory and parsed into a tree of ZdArray
// records that point into that buffer (or into the inflated copy of a
// compressed variable): names, field names and data parts are never copied,
// except UTF-8 text, which is decoded once into code points. Every step
// checks its bounds against the end of the enclosing element before it
// reads, so a damaged file yields a ZdError (byte offset plus a one-line
// text) instead of an out-of-bounds read.
//
// Two kinds of fault: a broken file structure (a top-level tag or size that
// does not fit the file) ends the parse, since nothing after it can be
// found; a variable whose own content cannot be read is kept as an
// unreadable entry with its reason, and the parse goes on with the next.
// A variable of more arrays than the bytes it takes in the file allow is
// such a variable, so that a small compressed file cannot take gigabytes.
//
// Little-endian files ("IM") and byte-swapped ones ("MI") are both read; all
// multi-byte numbers go through the byte-order aware accessors below.
//
// The reader needs nothing but the C and C++ standard libraries: it takes
// its inflater of compressed variables from the caller (ZdInflater), which
// zvkdump fills with zlib and the program leaves empty, and it reads from a
// stream the caller has opened, told whether it is a regular file.
//
// Everything is plain records and free functions; memory comes from malloc and
// is released by zd_FreeFile. Nothing here throws.
#ifndef TRELVANE_RESULTREADER_H
#define TRELVANE_RESULTREADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
  ZD_ELEM_INT64 = 12,
  ZD_ELEM_UINT64 = 13,
  ZD_ELEM_ARRAY = 14,
  ZD_ELEM_COMPRESSED = 15,
  ZD_ELEM_UTF8 = 16,
  ZD_ELEM_UTF16 = 17,
  ZD_ELEM_UTF32 = 18,
  // Not a file code: UTF-8 text decoded into code points, uint32 in the
  // machine's own byte order, in a buffer the file owns.
  ZD_ELEM_CODE_POINTS = 0x10000
};

// Array class codes (bits 0 to 7 of the flags word).
enum {
  ZD_CLASS_CELL = 1,
  ZD_CLASS_STRUCT = 2,
  ZD_CLASS_OBJECT = 3,
  ZD_CLASS_CHAR = 4,
  ZD_CLASS_SPARSE = 5,
  ZD_CLASS_DOUBLE = 6,
  ZD_CLASS_SINGLE = 7,
  ZD_CLASS_INT8 = 8,
  ZD_CLASS_UINT8 = 9,
  ZD_CLASS_INT16 = 10,
  ZD_CLASS_UINT16 = 11,
  ZD_CLASS_INT32 = 12,
  ZD_CLASS_UINT32 = 13,
  ZD_CLASS_INT64 = 14,
  ZD_CLASS_UINT64 = 15,
  ZD_CLASS_FUNCTION = 16,
  ZD_CLASS_OPAQUE = 17
};

enum {
  ZD_HEADER_SIZE = 128,
  ZD_HEADER_TEXT_SIZE = 116,
  ZD_MAX_DIMS = 32,  // more dimensions than this are refused
  ZD_MAX_DEPTH = 32  // deepest nesting of arrays inside structures and cells
};

// What an array record holds.
enum ZdArrayKind {
  ZD_ARRAY_NUMERIC = 0,  // re (and im) hold count values
  ZD_ARRAY_CHAR,         // re holds count character codes
  ZD_ARRAY_STRUCT,       // fields, children element by element
  ZD_ARRAY_CELL,         // count children
  ZD_ARRAY_SPARSE,       // nnz values in re (and im), rows and column starts
  ZD_ARRAY_SKIPPED,      // a class that is listed but not read (note says why)
  ZD_ARRAY_UNREADABLE    // a variable whose content is damaged (errorText)
};

// One data part (real or imaginary) of a numeric or character array.
struct ZdPart {
  const unsigned char* bytes;  // nullptr when count is 0
  uint32_t elementType;        // storage type of the values
  size_t count;                // number of values
};

struct ZdArray {
  size_t offset;  // file offset of the element's tag
  ZdArrayKind kind;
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
  ZdPart re;     // numeric, character and sparse arrays
  ZdPart im;     // complex arrays only
  // Sparse matrices: nnz stored values, their 0-based rows, and the index of
  // each column's first value (dims[1] + 1 entries, int32).
  size_t nnz;
  ZdPart rowIndex;
  ZdPart columnStart;
  // Structures: nFields field names in slots of fieldNameLength bytes, and
  // count * nFields children, element by element, fields in order. Cells:
  // count children, one per element.
  uint32_t nFields;
  uint32_t fieldNameLength;
  const unsigned char* fieldNames;
  ZdArray* children;
  size_t nChildren;
  // Skipped classes: why, and the class name the file gives (if any).
  const char* note;
  const unsigned char* className;
  size_t classNameLength;
  // Unreadable variables: where and why (malloc'ed, freed with the file).
  size_t errorOffset;
  char* errorText;
  // A variable stored in a compressed element (readable or not).
  bool compressed;
};

struct ZdFile {
  unsigned char* owned;  // buffer freed by zd_FreeFile, or nullptr
  const unsigned char* bytes;
  size_t size;
  bool bigEndian;
  uint32_t version;        // header bytes 124-125, as they come
  uint64_t subsystemData;  // header bytes 116-123, as they come
  ZdArray* vars;
  size_t nVars;
  size_t nUnreadable;  // variables kept as ZD_ARRAY_UNREADABLE
  // Inflated variables and decoded text, freed with the file.
  unsigned char** extra;
  size_t nExtra;
};

struct ZdError {
  bool hasOffset;  // false for failures not tied to a byte
  size_t offset;
  char text[256];
};

// The inflater of compressed variables (zlib streams), given by the caller.
// `begin` starts inflating the n bytes at `in` and returns the stream's
// state (NULL when memory is short); `inflate` puts up to n inflated bytes
// into `out`, *got of them, and returns a ZdInflateStatus; `message` says
// why after ZD_INFLATE_BROKEN (NULL: no reason); `end` frees the state. A
// reader without an inflater leaves `begin` NULL and says in `unavailable`
// why compressed variables are not read: each is then kept as unreadable,
// with that text as its reason.
enum ZdInflateStatus {
  ZD_INFLATE_FULL = 0,     // all n bytes came out; the stream goes on
  ZD_INFLATE_END = 1,      // the stream ended, its check value included
  ZD_INFLATE_STARVED = 2,  // the input ran out before the stream's end
  ZD_INFLATE_BROKEN = 3    // the data do not inflate
};

struct ZdInflater {
  void* (*begin)(const unsigned char* in, size_t n);
  int (*inflate)(void* stream, unsigned char* out, size_t n, size_t* got);
  const char* (*message)(void* stream);
  void (*end)(void* stream);
  const char* unavailable;  // with `begin` NULL: why no compressed variable is read
};

// Parses size bytes that stay owned by the caller and must outlive file,
// inflating compressed variables through `inflater` (NULL: none is read).
// Returns true when the file's structure holds (some variables may still be
// unreadable: file->nUnreadable); on failure file holds nothing and err says
// why.
bool zd_Parse(const unsigned char* bytes, size_t size, const ZdInflater* inflater, ZdFile* file,
              ZdError* err);

// Reads the open stream `in` into memory and parses it; file then owns the
// buffer. A regular file (`regularSize` its size) is read whole; any other
// input (`regularSize` NULL: a pipe, a device) element by element, as each
// top-level tag says how much follows, and refused past `streamLimit`
// bytes. The header is checked before anything more is read. The caller
// opens and closes the stream.
bool zd_ReadStream(FILE* in, const uint64_t* regularSize, size_t streamLimit,
                   const ZdInflater* inflater, ZdFile* file, ZdError* err);

void zd_FreeFile(ZdFile* file);

// The header text without its trailing blanks and NULs.
size_t zd_HeaderTextLength(const ZdFile* file);

// Value i (0-based, column-major) of a data part, converted to double.
double zd_PartValue(const ZdFile* file, const ZdPart* part, size_t i);

// The same, and whether the double is the stored value exactly: false only
// for a 64-bit integer that no double holds (beyond 2^53, odd enough).
bool zd_PartValueExact(const ZdFile* file, const ZdPart* part, size_t i, double* value);

// Value i exactly: as an integer for 64-bit integer parts (which a double
// may round), as %.17g otherwise. out needs 32 bytes.
void zd_FormatPartValue(const ZdFile* file, const ZdPart* part, size_t i, char* out, size_t size);

// Orders values i and j of a part (NaN excluded by the caller): negative,
// zero or positive, exactly also for 64-bit integers.
int zd_ComparePartValues(const ZdFile* file, const ZdPart* part, size_t i, size_t j);

// Character code i of a character part (a UTF-16 code unit or a code point).
uint32_t zd_PartCode(const ZdFile* file, const ZdPart* part, size_t i);

// Rows and column starts of sparse matrices.
uint32_t zd_PartIndex(const ZdFile* file, const ZdPart* part, size_t i);

bool zd_IsNumericClass(uint32_t arrayClass);

// "double", "char", "struct", ... or nullptr for a code the reader refuses.
const char* zd_ClassName(uint32_t arrayClass);

#endif
