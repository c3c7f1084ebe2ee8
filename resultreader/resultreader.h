// Reader of Level-5 matrix data files, shared by the program (its parameter
// files, -p FILE) and zvkdump.
//
// A parse reads the file's structure into a tree of ZdArray records: every
// tag, flag, dimension and name, the text of character arrays and the
// indices of sparse matrices. The values of numeric arrays are not read by
// the parse: each data part records where they lie, and a cursor
// (ZdCursor) reads them afterwards, piece by piece, in as many passes and
// on as many threads as the caller likes, compressed variables included.
// Held in memory (zd_Parse, zd_ReadStream), the file's own bytes are the
// values too, and zd_PartValue reads them; read at offsets (zd_ParseSource)
// the file takes no more memory than its structure, whatever its size.
//
// Every step checks its bounds against the end of the enclosing element
// before it reads, so a damaged file yields a ZdError (byte offset plus a
// one-line text) instead of an out-of-bounds read.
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
// zvkdump fills with zlib and the program leaves empty, and it reads a
// stream the caller has opened, or bytes at offsets through the caller's
// function (ZdSource).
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

// The file's unsigned words of 32 and 64 bits at `b`, in its byte order;
// both the parse and the cursors read its tags, sizes and integers so.
inline uint32_t zd_ReadU32(const unsigned char* b, bool bigEndian) {
  if (bigEndian) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
  }
  return (static_cast<uint32_t>(b[3]) << 24) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[1]) << 8) | static_cast<uint32_t>(b[0]);
}

inline uint64_t zd_ReadU64(const unsigned char* b, bool bigEndian) {
  const uint64_t first = zd_ReadU32(b, bigEndian);
  const uint64_t second = zd_ReadU32(b + 4, bigEndian);
  return bigEndian ? (first << 32) | second : (second << 32) | first;
}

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

// One data part (real or imaginary) of a numeric or character array. Its
// values lie at `offset`: in the file, or, when `packedOffset` is not 0, in
// the inflated data of the compressed element whose data begin at that file
// offset (`packedBytes` bytes). `bytes` points at them where they are in
// memory: in a file held in memory, and always for the text of character
// arrays and the indices of sparse matrices, which the parse reads.
struct ZdPart {
  const unsigned char* bytes;  // nullptr when count is 0 or the values stay in the file
  uint32_t elementType;        // storage type of the values
  size_t count;                // number of values
  size_t offset;               // of the first value
  size_t packedOffset;         // of the data of their compressed element; 0 for none
  uint32_t packedBytes;        // its data bytes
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

struct ZdInflater;

// Reads `n` bytes at `offset` of a file into `out`; returns how many were
// read (fewer only at the end of the file or after an error). Called from
// several threads at once when the caller reads values on several.
typedef size_t (*ZdReadAt)(void* context, uint64_t offset, void* out, size_t n);

// How a parsed file's bytes are reached again, to read its values: in
// memory, or through readAt (which must stay usable while values are read).
struct ZdAccess {
  const unsigned char* bytes;  // the whole file, or nullptr
  size_t size;
  ZdReadAt readAt;
  void* context;
  bool bigEndian;
  const ZdInflater* inflater;  // for the values of compressed variables
};

struct ZdFile {
  unsigned char* owned;        // buffer freed by zd_FreeFile, or nullptr
  const unsigned char* bytes;  // the whole file in memory, or nullptr when read at offsets
  size_t size;
  unsigned char header[128];  // the file's first 128 bytes
  bool bigEndian;
  uint32_t version;        // header bytes 124-125, as they come
  uint64_t subsystemData;  // header bytes 116-123, as they come
  ZdArray* vars;
  size_t nVars;
  size_t nUnreadable;  // variables kept as ZD_ARRAY_UNREADABLE
  // Names, text and indices read from the file, inflated variables and
  // decoded text, freed with the file.
  unsigned char** extra;
  size_t nExtra;
  ZdAccess access;
};

struct ZdError {
  bool hasOffset;  // false for failures not tied to a byte
  size_t offset;
  char text[256];
};

// The inflater of compressed variables (zlib streams), given by the caller.
// `begin` starts a stream and returns its state (NULL when memory is
// short); `inflate` takes compressed bytes from `in` (inSize of them, *used
// taken) and puts up to outSize inflated bytes into `out` (*got of them),
// and returns a ZdInflateStatus; `message` says why after
// ZD_INFLATE_BROKEN (NULL: no reason); `end` frees the state. A reader
// without an inflater leaves `begin` NULL and says in `unavailable` why
// compressed variables are not read: each is then kept as unreadable, with
// that text as its reason.
enum ZdInflateStatus {
  ZD_INFLATE_FULL = 0,     // all outSize bytes came out; the stream goes on
  ZD_INFLATE_END = 1,      // the stream ended, its check value included
  ZD_INFLATE_STARVED = 2,  // every input byte was taken before the stream's end
  ZD_INFLATE_BROKEN = 3    // the data do not inflate
};

struct ZdInflater {
  void* (*begin)();
  int (*inflate)(void* stream, const unsigned char* in, size_t inSize, size_t* used,
                 unsigned char* out, size_t outSize, size_t* got);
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

// Writes `n` bytes at `offset`; returns how many were written.
typedef size_t (*ZdWriteAt)(void* context, uint64_t offset, const void* bytes, size_t n);

// Copies a pipe or device `in` through `write`, the bytes that zd_ReadStream
// would read from it and hold, no more and in the same steps: the header,
// checked before anything more is read, then each top-level tag and what it
// says follows, up to the first tag that begins no element, the end, or
// `streamLimit` bytes (refused). *size is the bytes copied. False on a read
// or write error, a header that is not one, the limit or no memory for the
// piece buffer, with err set. What was copied is then parsed as a file of
// *size bytes, read at offsets: memory stays that of one piece, however
// long the input.
bool zd_CopyStream(FILE* in, uint64_t streamLimit, ZdWriteAt write, void* context, uint64_t* size,
                   ZdError* err);

// A file read at offsets: `size` bytes through readAt, which must stay
// usable for as long as the parsed file's values are read. A compressed
// variable that inflates to at most `keepInflated` bytes is held in memory
// once inflated; a larger one is inflated again whenever its values are
// read, so that no variable takes more memory than its structure.
struct ZdSource {
  ZdReadAt readAt;
  void* context;
  uint64_t size;
  size_t keepInflated;
};

// Parses the file of `source` through its readAt: only the structure is
// read (and each compressed variable inflated once, to check it whole);
// the values stay in the file. As zd_Parse otherwise.
bool zd_ParseSource(const ZdSource* source, const ZdInflater* inflater, ZdFile* file, ZdError* err);

void zd_FreeFile(ZdFile* file);

// The header text without its trailing blanks and NULs.
size_t zd_HeaderTextLength(const ZdFile* file);

// ---- Values held in memory -------------------------------------------------
// The functions below read parts whose `bytes` are set: the text and the
// indices of any file, the values of a file held in memory.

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

// ---- Reading values with a cursor ---------------------------------------------
// A cursor reads the values of any part of a parsed file, in the file's
// bytes or inflated from its compressed element, wherever they lie. One
// cursor serves one thread; it reads fastest forwards through a compressed
// variable, whose data it inflates from its start again to go back.

struct ZdInflation;

struct ZdCursor {
  const ZdAccess* access;
  ZdInflation* inflation;  // the compressed element being inflated, or nullptr
  unsigned char* scratch;  // raw values before their conversion
};

void zd_CursorStart(ZdCursor* cursor, const ZdAccess* access);
void zd_CursorEnd(ZdCursor* cursor);

// Values [first, first + n) of `part` converted to doubles; false with err
// set when they cannot be read (a read error, memory, a file that changed).
bool zd_ReadDoubles(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, double* out,
                    ZdError* err);

// The same values as they are stored, in the host's byte order: n values of
// the part's element size each (64-bit integers exactly, for instance).
bool zd_ReadRaw(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, void* out,
                ZdError* err);

// ---- Inflating a compressed element (the parse and the cursors) --------------

// A stream of the inflated data of the compressed element whose packedBytes
// bytes begin at packedOffset in the file of `access`; NULL with err set
// when memory is short or there is no inflater.
ZdInflation* zd_InflationStart(const ZdAccess* access, size_t packedOffset, uint32_t packedBytes,
                               ZdError* err);
// The next n inflated bytes into out (NULL: past them), *got of them came;
// a ZdInflateStatus: FULL when all n came, END when the stream ended,
// STARVED when every compressed byte was taken before it ended, BROKEN when
// the data do not inflate or cannot be read.
int zd_InflationRead(ZdInflation* in, unsigned char* out, size_t n, size_t* got);
// Inflated bytes given so far.
size_t zd_InflationPosition(const ZdInflation* in);
// Why the stream broke.
const char* zd_InflationMessage(ZdInflation* in);
void zd_InflationEnd(ZdInflation* in);

// One value of the raw bytes that zd_ReadRaw gives, of the part's element
// type, converted to double.
double zd_RawValue(uint32_t elementType, const void* raw);

// Bytes a value of the element type takes (0 for a type that holds none).
size_t zd_ElementSize(uint32_t elementType);

bool zd_IsNumericClass(uint32_t arrayClass);

// "double", "char", "struct", ... or nullptr for a code the reader refuses.
const char* zd_ClassName(uint32_t arrayClass);

#endif
