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

namespace {

const char kHeaderText[] = "ZORVIK 5.0 ZVK-file";
const size_t kHeaderTextLength = sizeof(kHeaderText) - 1;

struct Parser {
  const unsigned char* bytes;
  size_t size;
  bool bigEndian;
  ZvkError* err;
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
  return bigEndian ? (uint32_t)((b[0] << 8) | b[1]) : (uint32_t)(b[0] | (b[1] << 8));
}

uint32_t readU32(const unsigned char* b, bool bigEndian) {
  if (bigEndian) {
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
  }
  return ((uint32_t)b[3] << 24) | ((uint32_t)b[2] << 16) | ((uint32_t)b[1] << 8) | (uint32_t)b[0];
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
    case ZVK_ELEM_INT8:
    case ZVK_ELEM_UINT8:
      return 1;
    case ZVK_ELEM_INT16:
    case ZVK_ELEM_UINT16:
      return 2;
    case ZVK_ELEM_INT32:
    case ZVK_ELEM_UINT32:
    case ZVK_ELEM_SINGLE:
      return 4;
    case ZVK_ELEM_DOUBLE:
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
                  (unsigned)e->nBytes);
    }
    if (e->type == ZVK_ELEM_ARRAY) {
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
      return fail(p, e->dataOffset, "data of %u bytes runs past %s", (unsigned)e->nBytes,
                  windowName(p, end));
    }
    const size_t fill = (8 - e->nBytes % 8) % 8;
    if (fill > room - e->nBytes) {
      return fail(p, e->dataOffset + e->nBytes, "the fill after the data runs past %s",
                  windowName(p, end));
    }
    e->next = e->dataOffset + e->nBytes + fill;
  }
  if (e->type != ZVK_ELEM_ARRAY && elementSize(e->type) == 0) {
    return fail(p, pos, "unsupported element type %u", (unsigned)e->type);
  }
  return true;
}

bool readTypedElement(Parser* p, size_t pos, size_t end, uint32_t wantedType, const char* what,
                      Element* e) {
  if (!readElement(p, pos, end, e)) {
    return false;
  }
  if (e->type != wantedType) {
    return fail(p, pos, "%s has element type %u, expected %u", what, (unsigned)e->type,
                (unsigned)wantedType);
  }
  return true;
}

void formatDims(const ZvkArray* a, char* out, size_t outSize) {
  size_t used = 0;
  out[0] = '\0';
  for (uint32_t i = 0; i < a->nDims && used < outSize; i++) {
    int n = snprintf(out + used, outSize - used, i == 0 ? "%u" : "x%u", (unsigned)a->dims[i]);
    if (n < 0) {
      break;
    }
    used += (size_t)n;
  }
}

// Reads one data part and checks that its byte count matches the dimensions.
bool readPart(Parser* p, size_t pos, size_t end, ZvkArray* a, const char* what, ZvkPart* part,
              size_t* next) {
  Element e;
  if (!readElement(p, pos, end, &e)) {
    return false;
  }
  if (e.type == ZVK_ELEM_ARRAY) {
    return fail(p, pos, "%s has element type %u, expected a numeric type", what, (unsigned)e.type);
  }
  if (a->arrayClass == ZVK_CLASS_CHAR && elementSize(e.type) > 2) {
    return fail(p, pos, "character data has element type %u, expected 8- or 16-bit codes",
                (unsigned)e.type);
  }
  const size_t size = elementSize(e.type);
  if (a->count > SIZE_MAX / size || a->count * size != e.nBytes) {
    char dims[ZVK_MAX_DIMS * 11 + 1];
    formatDims(a, dims, sizeof dims);
    return fail(p, pos,
                "dimensions %s need %zu values but the %s holds %u bytes of %zu-byte values", dims,
                a->count, what, (unsigned)e.nBytes, size);
  }
  part->bytes = e.nBytes != 0 ? p->bytes + e.dataOffset : NULL;
  part->elementType = e.type;
  part->count = a->count;
  *next = e.next;
  return true;
}

void freeArrays(ZvkArray* arrays, size_t n) {
  if (arrays == NULL) {
    return;
  }
  for (size_t i = 0; i < n; i++) {
    freeArrays(arrays[i].children, arrays[i].nChildren);
  }
  free(arrays);
}

bool parseArrayContent(Parser* p, size_t pos, size_t end, int depth, ZvkArray* a);

// Parses the fields of a structure from pos to end.
bool parseStructContent(Parser* p, size_t pos, size_t end, int depth, ZvkArray* a) {
  Element e;
  if (!readTypedElement(p, pos, end, ZVK_ELEM_INT32, "the field name length", &e)) {
    return false;
  }
  if (e.nBytes != 4) {
    return fail(p, pos, "the field name length holds %u bytes, expected 4", (unsigned)e.nBytes);
  }
  const uint32_t slot = readU32(p->bytes + e.dataOffset, p->bigEndian);
  if (slot == 0 || slot > 0x7FFFFFFFu) {
    return fail(p, e.dataOffset, "field name length %d is not positive", (int)(int32_t)slot);
  }
  pos = e.next;
  if (!readTypedElement(p, pos, end, ZVK_ELEM_INT8, "the field names", &e)) {
    return false;
  }
  if (e.nBytes % slot != 0) {
    return fail(p, pos, "%u bytes of field names are not a whole number of %u-byte names",
                (unsigned)e.nBytes, (unsigned)slot);
  }
  a->fieldNameLength = slot;
  a->nFields = e.nBytes / slot;
  a->fieldNames = a->nFields != 0 ? p->bytes + e.dataOffset : NULL;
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
    a->children = (ZvkArray*)calloc(a->nChildren, sizeof(ZvkArray));
    if (a->children == NULL) {
      return fail(p, pos, "out of memory for %zu fields", a->nChildren);
    }
  }
  for (size_t i = 0; i < a->nChildren; i++) {
    if (!readTypedElement(p, pos, end, ZVK_ELEM_ARRAY, "a structure field", &e)) {
      return false;
    }
    ZvkArray* child = &a->children[i];
    child->offset = pos;
    const unsigned char* fieldName = a->fieldNames + (size_t)(i % a->nFields) * slot;
    const void* nul = memchr(fieldName, '\0', slot);
    child->label = fieldName;
    child->labelLength = nul != NULL ? (size_t)((const unsigned char*)nul - fieldName) : slot;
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
bool parseArrayContent(Parser* p, size_t pos, size_t end, int depth, ZvkArray* a) {
  if (depth > ZVK_MAX_DEPTH) {
    return fail(p, pos, "arrays nested deeper than %d levels", ZVK_MAX_DEPTH);
  }
  Element e;
  if (!readTypedElement(p, pos, end, ZVK_ELEM_UINT32, "the array flags", &e)) {
    return false;
  }
  if (e.nBytes != 8) {
    return fail(p, pos, "the array flags hold %u bytes, expected 8", (unsigned)e.nBytes);
  }
  const uint32_t flags = readU32(p->bytes + e.dataOffset, p->bigEndian);
  a->arrayClass = flags & 0xFFu;
  a->isLogical = (flags & 0x200u) != 0;
  a->isComplex = (flags & 0x800u) != 0;
  if (zvk_ClassName(a->arrayClass) == NULL) {
    return fail(p, e.dataOffset, "unsupported array class %u", (unsigned)a->arrayClass);
  }
  if (a->isComplex && !zvk_IsNumericClass(a->arrayClass)) {
    return fail(p, e.dataOffset, "a %s array cannot be complex", zvk_ClassName(a->arrayClass));
  }
  pos = e.next;

  if (!readTypedElement(p, pos, end, ZVK_ELEM_INT32, "the dimensions", &e)) {
    return false;
  }
  if (e.nBytes % 4 != 0 || e.nBytes < 8) {
    return fail(p, pos, "the dimensions hold %u bytes, expected at least two 4-byte counts",
                (unsigned)e.nBytes);
  }
  if (e.nBytes / 4 > ZVK_MAX_DIMS) {
    return fail(p, pos, "%u dimensions are more than the %d supported", (unsigned)(e.nBytes / 4),
                ZVK_MAX_DIMS);
  }
  a->nDims = e.nBytes / 4;
  bool anyZero = false;
  for (uint32_t i = 0; i < a->nDims; i++) {
    const uint32_t d = readU32(p->bytes + e.dataOffset + 4 * (size_t)i, p->bigEndian);
    if (d > 0x7FFFFFFFu) {
      return fail(p, e.dataOffset + 4 * (size_t)i, "dimension %u is negative (%d)",
                  (unsigned)(i + 1), (int)(int32_t)d);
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

  if (!readTypedElement(p, pos, end, ZVK_ELEM_INT8, "the array name", &e)) {
    return false;
  }
  a->name = p->bytes + e.dataOffset;
  a->nameLength = e.nBytes;
  pos = e.next;

  if (a->arrayClass == ZVK_CLASS_STRUCT) {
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
  if (p->size < ZVK_HEADER_SIZE) {
    return fail(p, p->size, "the file ends inside the %d-byte header", ZVK_HEADER_SIZE);
  }
  for (size_t i = 0; i < kHeaderTextLength; i++) {
    if (p->bytes[i] != (unsigned char)kHeaderText[i]) {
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
    return fail(p, 124, "unsupported version 0x%04X (expected 0x0100)", (unsigned)version);
  }
  return true;
}

bool parseFile(Parser* p, ZvkFile* file) {
  if (!checkHeader(p)) {
    return false;
  }
  file->bigEndian = p->bigEndian;
  size_t capacity = 0;
  size_t pos = ZVK_HEADER_SIZE;
  while (pos < p->size) {
    Element e;
    if (!readElement(p, pos, p->size, &e)) {
      return false;
    }
    if (e.type != ZVK_ELEM_ARRAY) {
      return fail(p, pos, "a top-level element of type %u where an array (14) belongs",
                  (unsigned)e.type);
    }
    if (file->nVars == capacity) {
      const size_t grown = capacity == 0 ? 8 : capacity * 2;
      ZvkArray* vars = (ZvkArray*)realloc(file->vars, grown * sizeof(ZvkArray));
      if (vars == NULL) {
        return fail(p, pos, "out of memory for %zu variables", grown);
      }
      file->vars = vars;
      capacity = grown;
    }
    ZvkArray* var = &file->vars[file->nVars++];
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

bool zvk_IsNumericClass(uint32_t arrayClass) {
  return arrayClass >= ZVK_CLASS_DOUBLE && arrayClass <= ZVK_CLASS_UINT32;
}

const char* zvk_ClassName(uint32_t arrayClass) {
  switch (arrayClass) {
    case ZVK_CLASS_STRUCT:
      return "struct";
    case ZVK_CLASS_CHAR:
      return "char";
    case ZVK_CLASS_DOUBLE:
      return "double";
    case ZVK_CLASS_SINGLE:
      return "single";
    case ZVK_CLASS_INT8:
      return "int8";
    case ZVK_CLASS_UINT8:
      return "uint8";
    case ZVK_CLASS_INT16:
      return "int16";
    case ZVK_CLASS_UINT16:
      return "uint16";
    case ZVK_CLASS_INT32:
      return "int32";
    case ZVK_CLASS_UINT32:
      return "uint32";
    default:
      return NULL;
  }
}

bool zvk_ParseBuffer(const unsigned char* bytes, size_t size, ZvkFile* file, ZvkError* err) {
  memset(file, 0, sizeof *file);
  memset(err, 0, sizeof *err);
  file->bytes = bytes;
  file->size = size;
  Parser p = {bytes, size, false, err};
  if (!parseFile(&p, file)) {
    // The variable that failed is counted in nVars; its children, as far
    // as they were allocated, are freed with it.
    zvk_FreeFile(file);
    return false;
  }
  return true;
}

bool zvk_ReadFile(const char* path, ZvkFile* file, ZvkError* err) {
  memset(file, 0, sizeof *file);
  memset(err, 0, sizeof *err);
  FILE* in = fopen(path, "rb");
  if (in == NULL) {
    snprintf(err->text, sizeof err->text, "cannot open: %s", strerror(errno));
    return false;
  }
  unsigned char* buffer = NULL;
  size_t size = 0;
  size_t capacity = 0;
  bool ok = true;
  for (;;) {
    if (size == capacity) {
      const size_t grown = capacity == 0 ? 65536 : capacity * 2;
      unsigned char* bigger = grown > capacity ? (unsigned char*)realloc(buffer, grown) : NULL;
      if (bigger == NULL) {
        snprintf(err->text, sizeof err->text, "out of memory after reading %zu bytes", size);
        ok = false;
        break;
      }
      buffer = bigger;
      capacity = grown;
    }
    const size_t got = fread(buffer + size, 1, capacity - size, in);
    size += got;
    if (got == 0) {
      if (ferror(in)) {
        snprintf(err->text, sizeof err->text, "read error after %zu bytes: %s", size,
                 strerror(errno));
        ok = false;
      }
      break;
    }
  }
  fclose(in);
  if (!ok) {
    free(buffer);
    return false;
  }
  if (!zvk_ParseBuffer(buffer, size, file, err)) {
    free(buffer);
    return false;
  }
  file->owned = buffer;
  return true;
}

void zvk_FreeFile(ZvkFile* file) {
  freeArrays(file->vars, file->nVars);
  free(file->owned);
  memset(file, 0, sizeof *file);
}

double zvk_PartValue(const ZvkFile* file, const ZvkPart* part, size_t i) {
  const bool be = file->bigEndian;
  const unsigned char* b = part->bytes + i * elementSize(part->elementType);
  switch (part->elementType) {
    case ZVK_ELEM_INT8:
      return (double)(int8_t)b[0];
    case ZVK_ELEM_UINT8:
      return (double)b[0];
    case ZVK_ELEM_INT16:
      return (double)(int16_t)(uint16_t)readU16(b, be);
    case ZVK_ELEM_UINT16:
      return (double)readU16(b, be);
    case ZVK_ELEM_INT32:
      return (double)(int32_t)readU32(b, be);
    case ZVK_ELEM_UINT32:
      return (double)readU32(b, be);
    case ZVK_ELEM_SINGLE: {
      const uint32_t bits = readU32(b, be);
      float value;
      memcpy(&value, &bits, sizeof value);
      return (double)value;
    }
    case ZVK_ELEM_DOUBLE: {
      const uint64_t bits = readU64(b, be);
      double value;
      memcpy(&value, &bits, sizeof value);
      return value;
    }
    default:
      return 0.0;
  }
}
