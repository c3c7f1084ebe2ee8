// Parser of Level-5 matrix data files.
//
// Layout read here: a 128-byte header, then top-level array elements one after
// another. Each array element holds, in order, its flags, dimensions and name,
// then either the real (and imaginary) data part or, for a structure, the
// field name length, the field names and one nested array per field of every
// structure element. Every tagged element has a small form (type and count in
// one 32-bit word, at most 4 data bytes) and a normal form (two words, then
// the data and zero fill up to a multiple of 8).
//
// Each parsing step works on a window [pos, end) of the buffer: a count is
// compared with the bytes left in the window before anything is read, sizes are
// multiplied only after an overflow test, and the parse stops at the first
// fault with the offset where it was found. Nesting is bounded so the
// recursion depth is too.
#include "zvkdump_reader.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvkdump_os.h"

namespace {

const char kHeaderText[] = "ZORVIK 5.0 ZVK-file";
const size_t kHeaderTextLength = sizeof(kHeaderText) - 1;

struct Parser {
  const unsigned char* bytes;
  size_t size;
  bool bigEndian;
  ZdError* err;
};

// One tagged element as found in the file.
struct Element {
  size_t offset;  // of its tag
  uint32_t type;
  uint32_t nBytes;
  size_t dataOffset;
  size_t next;  // first byte after the element and its fill
};

bool fail(Parser* p, size_t offset, const char* format, ...) __attribute__((format(printf, 3, 4)));

bool fail(Parser* p, size_t offset, const char* format, ...) {
  p->err->hasOffset = true;
  p->err->offset = offset;
  va_list args;
  va_start(args, format);
  vsnprintf(p->err->text, sizeof p->err->text, format, args);
  va_end(args);
  return false;
}

uint32_t readU16(const unsigned char* b, bool bigEndian) {
  return bigEndian ? static_cast<uint32_t>((b[0] << 8) | b[1])
                   : static_cast<uint32_t>(b[0] | (b[1] << 8));
}

uint32_t readU32(const unsigned char* b, bool bigEndian) {
  if (bigEndian) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
  }
  return (static_cast<uint32_t>(b[3]) << 24) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[1]) << 8) | static_cast<uint32_t>(b[0]);
}

uint64_t readU64(const unsigned char* b, bool bigEndian) {
  uint64_t first = readU32(b, bigEndian);
  uint64_t second = readU32(b + 4, bigEndian);
  return bigEndian ? (first << 32) | second : (second << 32) | first;
}

// Names the end that a count ran into, for the messages.
const char* windowName(const Parser* p, size_t end) {
  return end == p->size ? "the end of the file" : "the end of its enclosing element";
}

size_t elementSize(uint32_t type) {
  switch (type) {
    case ZD_ELEM_INT8:
    case ZD_ELEM_UINT8:
      return 1;
    case ZD_ELEM_INT16:
    case ZD_ELEM_UINT16:
      return 2;
    case ZD_ELEM_INT32:
    case ZD_ELEM_UINT32:
    case ZD_ELEM_SINGLE:
      return 4;
    case ZD_ELEM_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// Reads the tag at pos and checks that the element, fill included, lies in
// [pos, end). Unknown element types are refused here, at their tag.
bool readElement(Parser* p, size_t pos, size_t end, Element* e) {
  if (end - pos < 8) {
    return fail(p, pos, "the element tag runs past %s", windowName(p, end));
  }
  const uint32_t first = readU32(p->bytes + pos, p->bigEndian);
  e->offset = pos;
  if ((first >> 16) != 0) {
    e->type = first & 0xFFFFu;
    e->nBytes = first >> 16;
    if (e->nBytes > 4) {
      return fail(p, pos, "small element claims %u data bytes (at most 4 fit)",
                  static_cast<unsigned>(e->nBytes));
    }
    if (e->type == ZD_ELEM_ARRAY) {
      return fail(p, pos, "an array element in the small form");
    }
    e->dataOffset = pos + 4;
    e->next = pos + 8;
  } else {
    e->type = first;
    e->nBytes = readU32(p->bytes + pos + 4, p->bigEndian);
    e->dataOffset = pos + 8;
    const size_t room = end - e->dataOffset;
    if (e->nBytes > room) {
      return fail(p, e->dataOffset, "data of %u bytes runs past %s",
                  static_cast<unsigned>(e->nBytes), windowName(p, end));
    }
    const size_t fill = (8 - e->nBytes % 8) % 8;
    if (fill > room - e->nBytes) {
      return fail(p, e->dataOffset + e->nBytes, "the fill after the data runs past %s",
                  windowName(p, end));
    }
    e->next = e->dataOffset + e->nBytes + fill;
  }
  if (e->type != ZD_ELEM_ARRAY && elementSize(e->type) == 0) {
    return fail(p, pos, "unsupported element type %u", static_cast<unsigned>(e->type));
  }
  return true;
}

bool readTypedElement(Parser* p, size_t pos, size_t end, uint32_t wantedType, const char* what,
                      Element* e) {
  if (!readElement(p, pos, end, e)) {
    return false;
  }
  if (e->type != wantedType) {
    return fail(p, pos, "%s has element type %u, expected %u", what, static_cast<unsigned>(e->type),
                static_cast<unsigned>(wantedType));
  }
  return true;
}

void formatDims(const ZdArray* a, char* out, size_t outSize) {
  size_t used = 0;
  out[0] = '\0';
  for (uint32_t i = 0; i < a->nDims && used < outSize; i++) {
    int n = snprintf(out + used, outSize - used, i == 0 ? "%u" : "x%u",
                     static_cast<unsigned>(a->dims[i]));
    if (n < 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
}

// Reads one data part and checks that its byte count matches the dimensions.
bool readPart(Parser* p, size_t pos, size_t end, ZdArray* a, const char* what, ZdPart* part,
              size_t* next) {
  Element e;
  if (!readElement(p, pos, end, &e)) {
    return false;
  }
  if (e.type == ZD_ELEM_ARRAY) {
    return fail(p, pos, "%s has element type %u, expected a numeric type", what,
                static_cast<unsigned>(e.type));
  }
  if (a->arrayClass == ZD_CLASS_CHAR && elementSize(e.type) > 2) {
    return fail(p, pos, "character data has element type %u, expected 8- or 16-bit codes",
                static_cast<unsigned>(e.type));
  }
  const size_t size = elementSize(e.type);
  if (a->count > SIZE_MAX / size || a->count * size != e.nBytes) {
    char dims[ZD_MAX_DIMS * 11 + 1];
    formatDims(a, dims, sizeof dims);
    return fail(p, pos,
                "dimensions %s need %zu values but the %s holds %u bytes of %zu-byte values", dims,
                a->count, what, static_cast<unsigned>(e.nBytes), size);
  }
  part->bytes = e.nBytes != 0 ? p->bytes + e.dataOffset : nullptr;
  part->elementType = e.type;
  part->count = a->count;
  *next = e.next;
  return true;
}

void freeArrays(ZdArray* arrays, size_t n) {
  if (arrays == nullptr) {
    return;
  }
  for (size_t i = 0; i < n; i++) {
    freeArrays(arrays[i].children, arrays[i].nChildren);
  }
  free(arrays);
}

bool parseArrayContent(Parser* p, size_t pos, size_t end, int depth, ZdArray* a);

// Parses the fields of a structure from pos to end.
bool parseStructContent(Parser* p, size_t pos, size_t end, int depth, ZdArray* a) {
  Element e;
  if (!readTypedElement(p, pos, end, ZD_ELEM_INT32, "the field name length", &e)) {
    return false;
  }
  if (e.nBytes != 4) {
    return fail(p, pos, "the field name length holds %u bytes, expected 4",
                static_cast<unsigned>(e.nBytes));
  }
  const uint32_t slot = readU32(p->bytes + e.dataOffset, p->bigEndian);
  if (slot == 0 || slot > 0x7FFFFFFFu) {
    return fail(p, e.dataOffset, "field name length %d is not positive",
                static_cast<int>(static_cast<int32_t>(slot)));
  }
  pos = e.next;
  if (!readTypedElement(p, pos, end, ZD_ELEM_INT8, "the field names", &e)) {
    return false;
  }
  if (e.nBytes % slot != 0) {
    return fail(p, pos, "%u bytes of field names are not a whole number of %u-byte names",
                static_cast<unsigned>(e.nBytes), static_cast<unsigned>(slot));
  }
  a->fieldNameLength = slot;
  a->nFields = e.nBytes / slot;
  a->fieldNames = a->nFields != 0 ? p->bytes + e.dataOffset : nullptr;
  pos = e.next;

  // Every field is an element of at least 8 bytes: refuse counts that
  // cannot fit before allocating anything for them.
  const size_t room = (end - pos) / 8;
  if (a->nFields != 0 && a->count > room / a->nFields) {
    return fail(p, pos, "the fields of %zu structure elements do not fit in the %zu bytes left",
                a->count, end - pos);
  }
  a->nChildren = a->count * a->nFields;
  if (a->nChildren != 0) {
    a->children = static_cast<ZdArray*>(calloc(a->nChildren, sizeof(ZdArray)));
    if (a->children == nullptr) {
      return fail(p, pos, "out of memory for %zu fields", a->nChildren);
    }
  }
  for (size_t i = 0; i < a->nChildren; i++) {
    if (!readTypedElement(p, pos, end, ZD_ELEM_ARRAY, "a structure field", &e)) {
      return false;
    }
    ZdArray* child = &a->children[i];
    child->offset = pos;
    const unsigned char* fieldName = a->fieldNames + static_cast<size_t>(i % a->nFields) * slot;
    const void* nul = memchr(fieldName, '\0', slot);
    child->label = fieldName;
    child->labelLength =
        nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - fieldName)
                       : slot;
    if (!parseArrayContent(p, e.dataOffset, e.dataOffset + e.nBytes, depth + 1, child)) {
      return false;
    }
    pos = e.next;
  }
  if (pos != end) {
    return fail(p, pos, "%zu unexpected bytes after the last field", end - pos);
  }
  return true;
}

// Parses the content of one array element, [pos, end), into a.
bool parseArrayContent(Parser* p, size_t pos, size_t end, int depth, ZdArray* a) {
  if (depth > ZD_MAX_DEPTH) {
    return fail(p, pos, "arrays nested deeper than %d levels", ZD_MAX_DEPTH);
  }
  Element e;
  if (!readTypedElement(p, pos, end, ZD_ELEM_UINT32, "the array flags", &e)) {
    return false;
  }
  if (e.nBytes != 8) {
    return fail(p, pos, "the array flags hold %u bytes, expected 8",
                static_cast<unsigned>(e.nBytes));
  }
  const uint32_t flags = readU32(p->bytes + e.dataOffset, p->bigEndian);
  a->arrayClass = flags & 0xFFu;
  a->isLogical = (flags & 0x200u) != 0;
  a->isComplex = (flags & 0x800u) != 0;
  if (zd_ClassName(a->arrayClass) == nullptr) {
    return fail(p, e.dataOffset, "unsupported array class %u",
                static_cast<unsigned>(a->arrayClass));
  }
  if (a->isComplex && !zd_IsNumericClass(a->arrayClass)) {
    return fail(p, e.dataOffset, "a %s array cannot be complex", zd_ClassName(a->arrayClass));
  }
  pos = e.next;

  if (!readTypedElement(p, pos, end, ZD_ELEM_INT32, "the dimensions", &e)) {
    return false;
  }
  if (e.nBytes % 4 != 0 || e.nBytes < 8) {
    return fail(p, pos, "the dimensions hold %u bytes, expected at least two 4-byte counts",
                static_cast<unsigned>(e.nBytes));
  }
  if (e.nBytes / 4 > ZD_MAX_DIMS) {
    return fail(p, pos, "%u dimensions are more than the %d supported",
                static_cast<unsigned>(e.nBytes / 4), ZD_MAX_DIMS);
  }
  a->nDims = e.nBytes / 4;
  bool anyZero = false;
  for (uint32_t i = 0; i < a->nDims; i++) {
    const uint32_t d = readU32(p->bytes + e.dataOffset + 4 * static_cast<size_t>(i), p->bigEndian);
    if (d > 0x7FFFFFFFu) {
      return fail(p, e.dataOffset + 4 * static_cast<size_t>(i), "dimension %u is negative (%d)",
                  static_cast<unsigned>(i + 1), static_cast<int>(static_cast<int32_t>(d)));
    }
    a->dims[i] = d;
    anyZero = anyZero || d == 0;
  }
  a->count = anyZero ? 0 : 1;
  for (uint32_t i = 0; i < a->nDims && !anyZero; i++) {
    if (a->count > SIZE_MAX / a->dims[i]) {
      return fail(p, e.dataOffset, "the product of the dimensions overflows");
    }
    a->count *= a->dims[i];
  }
  pos = e.next;

  if (!readTypedElement(p, pos, end, ZD_ELEM_INT8, "the array name", &e)) {
    return false;
  }
  a->name = p->bytes + e.dataOffset;
  a->nameLength = e.nBytes;
  pos = e.next;

  if (a->arrayClass == ZD_CLASS_STRUCT) {
    return parseStructContent(p, pos, end, depth, a);
  }
  if (!readPart(p, pos, end, a, "real part", &a->re, &pos)) {
    return false;
  }
  if (a->isComplex && !readPart(p, pos, end, a, "imaginary part", &a->im, &pos)) {
    return false;
  }
  if (pos != end) {
    return fail(p, pos, "%zu unexpected bytes after the data", end - pos);
  }
  return true;
}

bool checkHeader(Parser* p) {
  if (p->size == 0) {
    return fail(p, 0, "the file is empty");
  }
  if (p->size < ZD_HEADER_SIZE) {
    return fail(p, p->size, "the file ends inside the %d-byte header", ZD_HEADER_SIZE);
  }
  for (size_t i = 0; i < kHeaderTextLength; i++) {
    if (p->bytes[i] != static_cast<unsigned char>(kHeaderText[i])) {
      return fail(p, i, "not a result file: the header does not begin with \"%s\"", kHeaderText);
    }
  }
  for (size_t i = kHeaderTextLength; i < 124; i++) {
    if (p->bytes[i] != ' ') {
      return fail(p, i, "the header text is followed by byte 0x%02X where only spaces belong",
                  p->bytes[i]);
    }
  }
  const unsigned char* tail = p->bytes + 124;
  if (tail[2] == 'I' && tail[3] == 'M') {
    p->bigEndian = false;
  } else if (tail[2] == 'M' && tail[3] == 'I') {
    p->bigEndian = true;
  } else {
    return fail(p, 126, "unknown byte order mark 0x%02X 0x%02X (expected \"IM\" or \"MI\")",
                tail[2], tail[3]);
  }
  const uint32_t version = readU16(tail, p->bigEndian);
  if (version != 0x0100) {
    return fail(p, 124, "unsupported version 0x%04X (expected 0x0100)",
                static_cast<unsigned>(version));
  }
  return true;
}

bool parseFile(Parser* p, ZdFile* file) {
  if (!checkHeader(p)) {
    return false;
  }
  file->bigEndian = p->bigEndian;
  size_t capacity = 0;
  size_t pos = ZD_HEADER_SIZE;
  while (pos < p->size) {
    Element e;
    if (!readElement(p, pos, p->size, &e)) {
      return false;
    }
    if (e.type != ZD_ELEM_ARRAY) {
      return fail(p, pos, "a top-level element of type %u where an array (14) belongs",
                  static_cast<unsigned>(e.type));
    }
    if (file->nVars == capacity) {
      const size_t grown = capacity == 0 ? 8 : capacity * 2;
      ZdArray* vars = static_cast<ZdArray*>(realloc(file->vars, grown * sizeof(ZdArray)));
      if (vars == nullptr) {
        return fail(p, pos, "out of memory for %zu variables", grown);
      }
      file->vars = vars;
      capacity = grown;
    }
    ZdArray* var = &file->vars[file->nVars++];
    memset(var, 0, sizeof *var);
    var->offset = pos;
    if (!parseArrayContent(p, e.dataOffset, e.dataOffset + e.nBytes, 0, var)) {
      return false;
    }
    var->label = var->name;
    var->labelLength = var->nameLength;
    pos = e.next;
  }
  return true;
}

}  // namespace

bool zd_IsNumericClass(uint32_t arrayClass) {
  return arrayClass >= ZD_CLASS_DOUBLE && arrayClass <= ZD_CLASS_UINT32;
}

const char* zd_ClassName(uint32_t arrayClass) {
  switch (arrayClass) {
    case ZD_CLASS_STRUCT:
      return "struct";
    case ZD_CLASS_CHAR:
      return "char";
    case ZD_CLASS_DOUBLE:
      return "double";
    case ZD_CLASS_SINGLE:
      return "single";
    case ZD_CLASS_INT8:
      return "int8";
    case ZD_CLASS_UINT8:
      return "uint8";
    case ZD_CLASS_INT16:
      return "int16";
    case ZD_CLASS_UINT16:
      return "uint16";
    case ZD_CLASS_INT32:
      return "int32";
    case ZD_CLASS_UINT32:
      return "uint32";
    default:
      return nullptr;
  }
}

bool zd_ParseBuffer(const unsigned char* bytes, size_t size, ZdFile* file, ZdError* err) {
  memset(file, 0, sizeof *file);
  memset(err, 0, sizeof *err);
  file->bytes = bytes;
  file->size = size;
  Parser p = {bytes, size, false, err};
  if (!parseFile(&p, file)) {
    // The variable that failed is counted in nVars; its children, as far
    // as they were allocated, are freed with it.
    zd_FreeFile(file);
    return false;
  }
  return true;
}

namespace {

// Bytes read into memory so far.
struct ReadBuffer {
  unsigned char* bytes;
  size_t size;
  size_t capacity;
  size_t limit;  // the file's size, or the bound for a pipe or device
  bool ended;
  bool bigEndian;
};

// An input that is no regular file is read up to this many bytes.
const size_t kStreamLimit = static_cast<size_t>(1) << 31;

bool headerAcceptable(const unsigned char* bytes, size_t size, bool* bigEndian, ZdError* err) {
  Parser p = {bytes, size, false, err};
  if (!checkHeader(&p)) {
    return false;
  }
  *bigEndian = p.bigEndian;
  return true;
}

// Reads up to n bytes more into the buffer, growing it as needed; false
// after a read error or when memory runs out, with err set.
bool readMore(FILE* in, ReadBuffer* b, size_t n, ZdError* err) {
  if (n > b->limit - b->size) {
    n = b->limit - b->size;
  }
  if (n == 0) {
    return true;
  }
  if (b->size + n > b->capacity) {
    size_t grown = b->capacity < 65536 ? 65536 : b->capacity;
    while (grown < b->size + n) {
      grown = grown > SIZE_MAX / 2 ? b->size + n : grown * 2;
    }
    unsigned char* bigger = static_cast<unsigned char*>(realloc(b->bytes, grown));
    if (bigger == nullptr) {
      snprintf(err->text, sizeof err->text, "out of memory after reading %zu bytes", b->size);
      return false;
    }
    b->bytes = bigger;
    b->capacity = grown;
  }
  const size_t got = fread(b->bytes + b->size, 1, n, in);
  b->size += got;
  if (got < n && ferror(in)) {
    snprintf(err->text, sizeof err->text, "read error after %zu bytes: %s", b->size,
             strerror(errno));
    return false;
  }
  b->ended = got < n;
  return true;
}

// A pipe or device is read element by element: each top-level tag says how
// much follows, so reading stops at the first tag that cannot begin a
// variable (the parse then names it) and at the end of the last element.
bool readStream(FILE* in, ReadBuffer* b, ZdError* err) {
  while (!b->ended && b->size < b->limit) {
    const size_t tag = b->size;
    if (!readMore(in, b, 8, err)) {
      return false;
    }
    if (b->size - tag < 8) {
      return true;
    }
    const uint32_t type = readU32(b->bytes + tag, b->bigEndian);
    if (type != ZD_ELEM_ARRAY) {
      return true;
    }
    const uint32_t nBytes = readU32(b->bytes + tag + 4, b->bigEndian);
    if (!readMore(in, b, static_cast<size_t>(nBytes) + (8 - nBytes % 8) % 8, err)) {
      return false;
    }
  }
  if (!b->ended && b->size == b->limit) {
    snprintf(err->text, sizeof err->text,
             "more than %zu bytes from a pipe or device; only regular files may be larger",
             b->limit);
    return false;
  }
  return true;
}

}  // namespace

bool zd_ReadFile(const char* path, ZdFile* file, ZdError* err) {
  memset(file, 0, sizeof *file);
  memset(err, 0, sizeof *err);
  FILE* in = fopen(path, "rb");
  if (in == nullptr) {
    snprintf(err->text, sizeof err->text, "cannot open: %s", strerror(errno));
    return false;
  }
  uint64_t regularSize = 0;
  const bool regular = zd_OsStreamKind(in, &regularSize) == ZD_KIND_REGULAR;
  ReadBuffer b;
  memset(&b, 0, sizeof b);
  b.limit = regular ? (regularSize < SIZE_MAX ? static_cast<size_t>(regularSize) : SIZE_MAX)
                    : kStreamLimit;
  // The header is checked before anything more is read, so an endless
  // input that is no result file costs 128 bytes.
  bool ok = readMore(in, &b, ZD_HEADER_SIZE, err);
  if (ok && !headerAcceptable(b.bytes, b.size, &b.bigEndian, err)) {
    ok = false;
  }
  if (ok) {
    ok = regular ? readMore(in, &b, b.limit - b.size, err) : readStream(in, &b, err);
  }
  fclose(in);
  if (ok && !zd_ParseBuffer(b.bytes, b.size, file, err)) {
    ok = false;
  }
  if (!ok) {
    free(b.bytes);
    return false;
  }
  file->owned = b.bytes;
  return true;
}

void zd_FreeFile(ZdFile* file) {
  freeArrays(file->vars, file->nVars);
  free(file->owned);
  memset(file, 0, sizeof *file);
}

double zd_PartValue(const ZdFile* file, const ZdPart* part, size_t i) {
  const bool be = file->bigEndian;
  const unsigned char* b = part->bytes + i * elementSize(part->elementType);
  switch (part->elementType) {
    case ZD_ELEM_INT8:
      return static_cast<double>(static_cast<int8_t>(b[0]));
    case ZD_ELEM_UINT8:
      return static_cast<double>(b[0]);
    case ZD_ELEM_INT16:
      return static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(readU16(b, be))));
    case ZD_ELEM_UINT16:
      return static_cast<double>(readU16(b, be));
    case ZD_ELEM_INT32:
      return static_cast<double>(static_cast<int32_t>(readU32(b, be)));
    case ZD_ELEM_UINT32:
      return static_cast<double>(readU32(b, be));
    case ZD_ELEM_SINGLE: {
      const uint32_t bits = readU32(b, be);
      float value;
      memcpy(&value, &bits, sizeof value);
      return static_cast<double>(value);
    }
    case ZD_ELEM_DOUBLE: {
      const uint64_t bits = readU64(b, be);
      double value;
      memcpy(&value, &bits, sizeof value);
      return value;
    }
    default:
      return 0.0;
  }
}
