// Parser of Level-5 matrix data files.
//
// Layout read here: a 128-byte header (116 bytes of text, 8 bytes of
// subsystem data, a 16-bit version and the byte order mark "IM" or "MI"),
// then top-level elements one after another: arrays (type 14) and compressed
// elements (type 15, a zlib stream that inflates to one array element). An
// array element holds, in order, its flags, dimensions and name, then by
// class:
//
//   numeric, char   real part [, imaginary part]
//   sparse          row indices, column starts, real part [, imaginary part]
//   struct          field name length, field names, one array per field of
//                   every element
//   cell            one array per element
//   object          class name, then as a struct (listed, not read)
//
// Every tagged element has a small form (type and count in one 32-bit word, at
// most 4 data bytes) and a normal form (two words, then the data and zero fill
// up to a multiple of 8; a compressed element has no fill).
//
// Each parsing step works on a window [pos, end) of a space: a count is
// compared with the bytes left in the window before anything is read, sizes
// are multiplied only after an overflow test, and the parse of a variable
// stops at its first fault with the offset where it was found. Nesting is
// bounded so the recursion depth is too, and the number of arrays by the
// bytes they come from (ArrayBudget). An array's content is read sub-element
// after sub-element; its claimed size may exceed what it holds by a padding
// shortfall, as some writers' arrays do (parseArrayElement).
//
// A space is the bytes the parse walks: the file held in memory, the file
// read at offsets through the caller's function (a window of it at a time),
// or the inflated data of a compressed element (a window of the stream,
// inflated forwards; going back inflates it again from its start). The
// parse views the few bytes it needs and keeps what the records point at
// (names, text, sparse indices), so that a file read at offsets costs the
// memory of its structure only: the values of numeric parts are left where
// they are, for the cursors (values.cpp).
//
// A compressed variable is inflated through the caller's inflater
// (ZdInflater), so that the reader itself needs no compression library;
// without one each compressed variable is kept as unreadable with the
// caller's reason. Its stream is first inflated whole, to know how much it
// holds and that it ends with its check value; a small one is kept in
// memory then and parsed there, a large one parsed as it is inflated once
// more. Its faults are reported at the compressed element's offset with the
// inflated byte that holds them.
#include "resultreader/resultreader.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How many arrays a parse may still make. Each costs a ZdArray of a few
// hundred bytes while it may take less than one byte of a compressed file,
// so arrays are counted against the bytes they come from: a variable may
// hold kLeastArrays and one more per kBytesPerArray bytes it takes in the
// file, and the whole file as many for its size. A plain element needs 48
// bytes per array and never comes near either bound.
const size_t kLeastArrays = 65536;
const size_t kBytesPerArray = 4;

// The least a window of a space holds, so that the small steps of a parse
// read the file in pieces of a reasonable size.
const size_t kWindowBytes = 64 * 1024;

struct ArrayBudget {
  size_t fileBytes;
  size_t fileLeft;
  size_t variableBytes;  // the current variable's bytes in the file
  size_t variableLeft;
};

size_t arraysAllowed(size_t bytes) { return kLeastArrays + bytes / kBytesPerArray; }

// The bytes a parse walks (see the top of this file).
struct Space {
  const unsigned char* base;  // the whole space in memory, or nullptr
  size_t size;
  const ZdAccess* access;  // the file's bytes at offsets (with base nullptr)
  ZdInflation* inflation;  // an inflated space's stream; nullptr for the file
  size_t packedOffset;     // its compressed element's data in the file
  uint32_t packedBytes;
  size_t produced;        // bytes the stream gives; the rest up to size are zeros
  unsigned char* window;  // bytes [windowStart, windowStart + windowLength)
  size_t windowStart;
  size_t windowLength;
  size_t windowCapacity;
};

struct Parser {
  Space* space;
  size_t size;  // of the space
  bool bigEndian;
  ZdError* err;
  ZdFile* file;         // receives the buffers the parse allocates
  bool inflated;        // the space is the inflated data of a compressed element
  size_t compressedAt;  // that element's file offset
  ArrayBudget* budget;
  const ZdInflater* inflater;  // NULL: compressed variables are not read
  size_t keepInflated;         // the largest inflated variable held in memory
};

// One tagged element as found in the file.
struct Element {
  size_t offset;  // of its tag
  uint32_t type;
  uint32_t nBytes;
  size_t dataOffset;
  size_t next;  // first byte after the element and its fill
};

// Where the content of an array ended as it was read, element by element.
struct Content {
  size_t end;         // the byte after its last sub-element
  uint64_t owed;      // bytes its arrays claimed beyond what they hold
  const char* after;  // what it ends with, for the messages
};

bool fail(Parser* p, size_t offset, const char* format, ...) __attribute__((format(printf, 3, 4)));

bool fail(Parser* p, size_t offset, const char* format, ...) {
  p->err->hasOffset = true;
  size_t used = 0;
  if (p->inflated) {
    p->err->offset = p->compressedAt;
    const int n =
        snprintf(p->err->text, sizeof p->err->text, "in the inflated data, at byte %zu: ", offset);
    used = n > 0 && static_cast<size_t>(n) < sizeof p->err->text ? static_cast<size_t>(n) : 0;
  } else {
    p->err->offset = offset;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(p->err->text + used, sizeof p->err->text - used, format, args);
  va_end(args);
  return false;
}

uint32_t readU16(const unsigned char* b, bool bigEndian) {
  return bigEndian ? static_cast<uint32_t>((b[0] << 8) | b[1])
                   : static_cast<uint32_t>(b[0] | (b[1] << 8));
}

// ---------------------------------------------------------------- spaces

// Makes room for `n` bytes in the window; false when memory is short.
bool windowRoom(Space* s, size_t n) {
  if (n <= s->windowCapacity) {
    return true;
  }
  unsigned char* bigger = static_cast<unsigned char*>(realloc(s->window, n));
  if (bigger == nullptr) {
    return false;
  }
  s->window = bigger;
  s->windowCapacity = n;
  return true;
}

// The window of the file at [pos, pos + want), read through readAt.
bool fillFromFile(Parser* p, Space* s, size_t pos, size_t want) {
  if (!windowRoom(s, want)) {
    return fail(p, pos, "out of memory for %zu bytes of the file", want);
  }
  const size_t got = s->access->readAt(s->access->context, pos, s->window, want);
  if (got < want) {
    return fail(p, pos, "the file cannot be read here (%s)",
                errno != 0 ? strerror(errno) : "it ended before its size");
  }
  s->windowStart = pos;
  s->windowLength = want;
  return true;
}

// Inflates the stream on to `pos`: from its start again when pos lies
// before the window, keeping what the window holds from pos on otherwise.
bool inflateTo(Parser* p, Space* s, size_t pos) {
  if (pos < s->windowStart) {
    zd_InflationEnd(s->inflation);
    ZdError scratch;
    s->inflation = zd_InflationStart(s->access, s->packedOffset, s->packedBytes, &scratch);
    s->windowStart = 0;
    s->windowLength = 0;
    if (s->inflation == nullptr) {
      return fail(p, pos, "%s", scratch.text);
    }
  }
  const size_t end = s->windowStart + s->windowLength;
  if (pos >= end) {
    size_t got = 0;
    const size_t from = end < s->produced ? end : s->produced;
    const size_t skip = (pos < s->produced ? pos : s->produced) - from;
    if (skip != 0 && (zd_InflationRead(s->inflation, nullptr, skip, &got), got != skip)) {
      return fail(p, pos, "the compressed data does not inflate again: %s",
                  zd_InflationMessage(s->inflation));
    }
    s->windowLength = 0;
  } else {
    memmove(s->window, s->window + (pos - s->windowStart), end - pos);
    s->windowLength = end - pos;
  }
  s->windowStart = pos;
  return true;
}

// The window of an inflated space at [pos, pos + want): the stream's bytes
// up to `produced`, zeros after them.
bool fillFromStream(Parser* p, Space* s, size_t pos, size_t want) {
  if (!windowRoom(s, want)) {
    return fail(p, pos, "out of memory for %zu inflated bytes", want);
  }
  if (!inflateTo(p, s, pos)) {
    return false;
  }
  const size_t end = pos + want;
  const size_t streamEnd = end < s->produced ? end : s->produced;
  size_t at = pos + s->windowLength;
  if (at < streamEnd) {
    size_t got = 0;
    const int status =
        zd_InflationRead(s->inflation, s->window + s->windowLength, streamEnd - at, &got);
    if (got != streamEnd - at || status == ZD_INFLATE_BROKEN) {
      return fail(p, pos, "the compressed data does not inflate again: %s",
                  zd_InflationMessage(s->inflation));
    }
    at = streamEnd;
  }
  if (at < end) {
    memset(s->window + (at - pos), 0, end - at);
  }
  s->windowLength = want;
  return true;
}

// The n bytes of the space at pos, valid until the next view; nullptr after
// a failure (err set). The caller has checked that they lie in the space.
const unsigned char* view(Parser* p, size_t pos, size_t n) {
  Space* s = p->space;
  if (s->base != nullptr) {
    return s->base + pos;
  }
  if (pos >= s->windowStart && n <= s->windowLength &&
      pos - s->windowStart <= s->windowLength - n) {
    return s->window + (pos - s->windowStart);
  }
  size_t want = n > kWindowBytes ? n : kWindowBytes;
  want = want < s->size - pos ? want : s->size - pos;
  const bool filled =
      s->inflation != nullptr ? fillFromStream(p, s, pos, want) : fillFromFile(p, s, pos, want);
  return filled ? s->window : nullptr;
}

// Hands a malloc'ed buffer to the file, which frees it with itself.
bool keepBuffer(Parser* p, unsigned char* buffer, size_t at) {
  ZdFile* f = p->file;
  unsigned char** grown =
      static_cast<unsigned char**>(realloc(f->extra, (f->nExtra + 1) * sizeof(unsigned char*)));
  if (grown == nullptr) {
    free(buffer);
    return fail(p, at, "out of memory");
  }
  f->extra = grown;
  f->extra[f->nExtra++] = buffer;
  return true;
}

// The n bytes at pos where a record may point at them for as long as the
// file lives: in the space held in memory, or a copy the file keeps.
// nullptr after a failure (err set); for n 0 any pointer may come.
bool keep(Parser* p, size_t pos, size_t n, const unsigned char** kept) {
  if (p->space->base != nullptr || n == 0) {
    *kept = p->space->base != nullptr ? p->space->base + pos : nullptr;
    return true;
  }
  const unsigned char* b = view(p, pos, n);
  if (b == nullptr) {
    return false;
  }
  unsigned char* copy = static_cast<unsigned char*>(malloc(n));
  if (copy == nullptr) {
    return fail(p, pos, "out of memory for %zu bytes", n);
  }
  memcpy(copy, b, n);
  if (!keepBuffer(p, copy, pos)) {
    return false;
  }
  *kept = copy;
  return true;
}

// The 32-bit word at pos; false after a failure to read it.
bool wordAt(Parser* p, size_t pos, uint32_t* word) {
  const unsigned char* b = view(p, pos, 4);
  if (b == nullptr) {
    return false;
  }
  *word = zd_ReadU32(b, p->bigEndian);
  return true;
}

// Where a data part's values lie, in this space.
void placePart(const Parser* p, size_t dataOffset, ZdPart* part) {
  part->bytes = p->space->base != nullptr ? p->space->base + dataOffset : nullptr;
  part->offset = dataOffset;
  part->packedOffset = p->inflated ? p->space->packedOffset : 0;
  part->packedBytes = part->packedOffset != 0 ? p->space->packedBytes : 0;
}

// Names the end that a count ran into, for the messages.
const char* windowName(const Parser* p, size_t end) {
  if (end != p->size) {
    return "the end of its enclosing element";
  }
  return p->inflated ? "the end of the inflated data" : "the end of the file";
}

bool isNumericType(uint32_t type) {
  return zd_ElementSize(type) != 0 && type != ZD_ELEM_UTF8 && type != ZD_ELEM_UTF16 &&
         type != ZD_ELEM_UTF32 && type != ZD_ELEM_CODE_POINTS;
}

// Reads the tag at pos (type, byte count, where the data begins); neither
// the data nor the fill is checked against end.
bool readTag(Parser* p, size_t pos, size_t end, Element* e) {
  *e = Element();  // every field set, also on the paths that fail
  if (end - pos < 8) {
    return fail(p, pos, "the element tag runs past %s", windowName(p, end));
  }
  const unsigned char* tag = view(p, pos, 8);
  if (tag == nullptr) {
    return false;
  }
  const uint32_t first = zd_ReadU32(tag, p->bigEndian);
  e->offset = pos;
  if ((first >> 16) != 0) {
    e->type = first & 0xFFFFu;
    e->nBytes = first >> 16;
    if (e->nBytes > 4) {
      return fail(p, pos, "small element claims %u data bytes (at most 4 fit)",
                  static_cast<unsigned>(e->nBytes));
    }
    if (e->type == ZD_ELEM_ARRAY || e->type == ZD_ELEM_COMPRESSED) {
      return fail(p, pos, "an %s element in the small form",
                  e->type == ZD_ELEM_ARRAY ? "array" : "compressed");
    }
    e->dataOffset = pos + 4;
    e->next = pos + 8;
  } else {
    e->type = first;
    e->nBytes = zd_ReadU32(tag + 4, p->bigEndian);
    e->dataOffset = pos + 8;
  }
  return true;
}

// Reads the tag at pos and checks that the element, fill included, lies in
// [pos, end). Unknown element types are refused here, at their tag.
bool readElement(Parser* p, size_t pos, size_t end, Element* e) {
  if (!readTag(p, pos, end, e)) {
    return false;
  }
  if (e->dataOffset == pos + 8) {  // the normal form: data and fill after the tag
    const size_t room = end - e->dataOffset;
    if (e->nBytes > room) {
      return fail(p, e->dataOffset, "data of %u bytes runs past %s",
                  static_cast<unsigned>(e->nBytes), windowName(p, end));
    }
    // A compressed element ends with its stream: it has no fill.
    const size_t fill = e->type == ZD_ELEM_COMPRESSED ? 0 : (8 - e->nBytes % 8) % 8;
    if (fill > room - e->nBytes) {
      return fail(p, e->dataOffset + e->nBytes, "the fill after the data runs past %s",
                  windowName(p, end));
    }
    e->next = e->dataOffset + e->nBytes + fill;
  }
  if (e->type != ZD_ELEM_ARRAY && e->type != ZD_ELEM_COMPRESSED && zd_ElementSize(e->type) == 0) {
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

// Decodes UTF-8 text into code points; the number of characters must be what
// the dimensions need.
bool decodeUtf8(Parser* p, const Element& e, ZdArray* a, ZdPart* part) {
  const size_t n = e.nBytes;
  const unsigned char* s = n != 0 ? view(p, e.dataOffset, n) : nullptr;
  if (n != 0 && s == nullptr) {
    return false;
  }
  size_t characters = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    const size_t length = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (length == 0 || length > n - i) {
      return fail(p, e.dataOffset + i, "the UTF-8 text is not valid here");
    }
    for (size_t k = 1; k < length; k++) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return fail(p, e.dataOffset + i, "the UTF-8 text is not valid here");
      }
    }
    i += length;
    characters++;
  }
  if (characters != a->count) {
    char dims[ZD_MAX_DIMS * 11 + 1];
    formatDims(a, dims, sizeof dims);
    return fail(p, e.offset, "dimensions %s need %zu characters but the UTF-8 text holds %zu", dims,
                a->count, characters);
  }
  part->elementType = ZD_ELEM_CODE_POINTS;
  part->count = characters;
  part->bytes = nullptr;
  part->offset = e.dataOffset;
  if (characters == 0) {
    return true;
  }
  uint32_t* codes = static_cast<uint32_t*>(malloc(characters * sizeof(uint32_t)));
  if (codes == nullptr) {
    return fail(p, e.offset, "out of memory for %zu characters", characters);
  }
  size_t k = 0;
  for (size_t i = 0; i < n; k++) {
    const unsigned char c = s[i];
    const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t code = length == 1   ? c
                    : length == 2 ? (c & 0x1Fu)
                    : length == 3 ? (c & 0x0Fu)
                                  : (c & 0x07u);
    for (size_t j = 1; j < length; j++) {
      code = (code << 6) | (s[i + j] & 0x3Fu);
    }
    codes[k] = code;
    i += length;
  }
  unsigned char* buffer = reinterpret_cast<unsigned char*>(codes);
  if (!keepBuffer(p, buffer, e.offset)) {
    return false;
  }
  part->bytes = buffer;
  return true;
}

// Reads one data part of count values and checks that its byte count matches.
bool readPart(Parser* p, size_t pos, size_t end, ZdArray* a, size_t count, const char* what,
              ZdPart* part, size_t* next) {
  Element e;
  if (!readElement(p, pos, end, &e)) {
    return false;
  }
  const bool text = a->kind == ZD_ARRAY_CHAR;
  if (text) {
    if (!isNumericType(e.type) && e.type != ZD_ELEM_UTF8 && e.type != ZD_ELEM_UTF16 &&
        e.type != ZD_ELEM_UTF32) {
      return fail(p, pos, "character data has element type %u, expected character codes",
                  static_cast<unsigned>(e.type));
    }
    if (e.type == ZD_ELEM_UTF8) {
      *next = e.next;
      return decodeUtf8(p, e, a, part);
    }
  } else if (!isNumericType(e.type)) {
    return fail(p, pos, "%s has element type %u, expected a numeric type", what,
                static_cast<unsigned>(e.type));
  }
  const size_t size = zd_ElementSize(e.type);
  if (count > SIZE_MAX / size || count * size != e.nBytes) {
    char dims[ZD_MAX_DIMS * 11 + 1];
    formatDims(a, dims, sizeof dims);
    return fail(p, pos,
                "dimensions %s need %zu values but the %s holds %u bytes of %zu-byte values", dims,
                count, what, static_cast<unsigned>(e.nBytes), size);
  }
  part->elementType = e.type;
  part->count = count;
  *next = e.next;
  if (text) {
    // Text is read now, for the tree to show; numbers stay where they are.
    part->offset = e.dataOffset;
    return keep(p, e.dataOffset, e.nBytes, &part->bytes);
  }
  placePart(p, e.dataOffset, part);
  if (e.nBytes == 0) {
    part->bytes = nullptr;
  }
  return true;
}

void freeArrays(ZdArray* arrays, size_t n) {
  if (arrays == nullptr) {
    return;
  }
  for (size_t i = 0; i < n; i++) {
    freeArrays(arrays[i].children, arrays[i].nChildren);
    free(arrays[i].errorText);
  }
  free(arrays);
}

bool parseArrayElement(Parser* p, size_t pos, size_t end, int depth, const char* what, ZdArray* a,
                       size_t* next, uint64_t* shortfall, bool* overshot);

// Allocates n children once it is sure that n elements of at least 8 bytes
// fit in the room left, and that the variable and the file may hold them.
bool allocateChildren(Parser* p, size_t pos, size_t end, size_t n, const char* what, ZdArray* a) {
  if (n > (end - pos) / 8) {
    return fail(p, pos, "the %s of %zu elements do not fit in the %zu bytes left", what, a->count,
                end - pos);
  }
  ArrayBudget* budget = p->budget;
  if (n > budget->variableLeft) {
    return fail(p, pos,
                "%zu %s would take the variable past %zu arrays, the most read for its %zu bytes "
                "in the file",
                n, what, arraysAllowed(budget->variableBytes), budget->variableBytes);
  }
  if (n > budget->fileLeft) {
    return fail(p, pos,
                "%zu %s would take the file past %zu arrays, the most read for its %zu bytes", n,
                what, arraysAllowed(budget->fileBytes), budget->fileBytes);
  }
  budget->variableLeft -= n;
  budget->fileLeft -= n;
  a->nChildren = n;
  if (n != 0) {
    a->children = static_cast<ZdArray*>(calloc(n, sizeof(ZdArray)));
    if (a->children == nullptr) {
      return fail(p, pos, "out of memory for %zu %s", n, what);
    }
  }
  return true;
}

// Parses one nested array element at pos into child; *next is the byte
// after it, and what it claimed beyond that is owed by its parent too.
bool parseChild(Parser* p, size_t pos, size_t end, int depth, const char* what, ZdArray* child,
                size_t* next, Content* parent) {
  child->offset = pos;
  uint64_t shortfall = 0;
  bool overshot = false;
  if (!parseArrayElement(p, pos, end, depth + 1, what, child, next, &shortfall, &overshot)) {
    return false;
  }
  parent->owed += shortfall;
  return true;
}

// Parses the fields of a structure from pos, inside [pos, end).
bool parseStructContent(Parser* p, size_t pos, size_t end, int depth, ZdArray* a, Content* c) {
  Element e;
  if (!readTypedElement(p, pos, end, ZD_ELEM_INT32, "the field name length", &e)) {
    return false;
  }
  if (e.nBytes != 4) {
    return fail(p, pos, "the field name length holds %u bytes, expected 4",
                static_cast<unsigned>(e.nBytes));
  }
  uint32_t slot = 0;
  if (!wordAt(p, e.dataOffset, &slot)) {
    return false;
  }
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
  if (!keep(p, e.dataOffset, a->nFields != 0 ? e.nBytes : 0, &a->fieldNames)) {
    return false;
  }
  pos = e.next;

  // Every field is an element of at least 8 bytes: refuse counts that
  // cannot fit before allocating anything for them.
  const size_t room = (end - pos) / 8;
  if (a->nFields != 0 && a->count > room / a->nFields) {
    return fail(p, pos, "the fields of %zu structure elements do not fit in the %zu bytes left",
                a->count, end - pos);
  }
  if (!allocateChildren(p, pos, end, a->count * a->nFields, "fields", a)) {
    return false;
  }
  for (size_t i = 0; i < a->nChildren; i++) {
    ZdArray* child = &a->children[i];
    const unsigned char* fieldName = a->fieldNames + static_cast<size_t>(i % a->nFields) * slot;
    const void* nul = memchr(fieldName, '\0', slot);
    child->label = fieldName;
    child->labelLength =
        nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - fieldName)
                       : slot;
    if (!parseChild(p, pos, end, depth, "a structure field", child, &pos, c)) {
      return false;
    }
  }
  c->end = pos;
  c->after = "the last field";
  return true;
}

bool parseCellContent(Parser* p, size_t pos, size_t end, int depth, ZdArray* a, Content* c) {
  if (!allocateChildren(p, pos, end, a->count, "cells", a)) {
    return false;
  }
  for (size_t i = 0; i < a->nChildren; i++) {
    if (!parseChild(p, pos, end, depth, "a cell", &a->children[i], &pos, c)) {
      return false;
    }
  }
  c->end = pos;
  c->after = "the last cell";
  return true;
}

// The row indices and the column starts of a sparse matrix at pos, checked
// to lie in order within its rows; *next is where its values begin.
bool parseSparseIndices(Parser* p, size_t pos, size_t end, ZdArray* a, size_t* next) {
  Element rows;
  if (!readTypedElement(p, pos, end, ZD_ELEM_INT32, "the row indices", &rows)) {
    return false;
  }
  if (rows.nBytes % 4 != 0) {
    return fail(p, pos, "the row indices hold %u bytes, not whole 4-byte indices",
                static_cast<unsigned>(rows.nBytes));
  }
  pos = rows.next;
  Element starts;
  if (!readTypedElement(p, pos, end, ZD_ELEM_INT32, "the column starts", &starts)) {
    return false;
  }
  const size_t columns = a->dims[1];
  if (starts.nBytes / 4 != columns + 1 || starts.nBytes % 4 != 0) {
    return fail(p, pos, "%zu columns need %zu column starts but the element holds %u bytes",
                columns, columns + 1, static_cast<unsigned>(starts.nBytes));
  }
  a->columnStart = {nullptr, ZD_ELEM_INT32, columns + 1, starts.dataOffset, 0, 0};
  if (!keep(p, starts.dataOffset, starts.nBytes, &a->columnStart.bytes)) {
    return false;
  }
  const size_t nRows = rows.nBytes / 4;
  uint32_t previous = 0;
  for (size_t c = 0; c <= columns; c++) {
    const uint32_t s = zd_ReadU32(a->columnStart.bytes + 4 * c, p->bigEndian);
    if (s < previous || s > nRows || (c == 0 && s != 0)) {
      return fail(p, starts.dataOffset + 4 * c,
                  "column start %u of column %zu is out of order or past the %zu row indices",
                  static_cast<unsigned>(s), c + 1, nRows);
    }
    previous = s;
  }
  a->nnz = previous;
  a->rowIndex = {nullptr, ZD_ELEM_INT32, a->nnz, rows.dataOffset, 0, 0};
  if (!keep(p, rows.dataOffset, 4 * a->nnz, &a->rowIndex.bytes)) {
    return false;
  }
  for (size_t k = 0; k < a->nnz; k++) {
    const uint32_t r = zd_ReadU32(a->rowIndex.bytes + 4 * k, p->bigEndian);
    if (r >= a->dims[0]) {
      return fail(p, rows.dataOffset + 4 * k, "row index %u is past the %u rows",
                  static_cast<unsigned>(r), static_cast<unsigned>(a->dims[0]));
    }
  }
  *next = starts.next;
  return true;
}

// The stored values of a sparse matrix at pos, its real and imaginary parts.
bool parseSparseValues(Parser* p, size_t pos, size_t end, ZdArray* a, size_t* next) {
  // Writers may store more values than there are non-zeros (room kept for
  // growth); only the first nnz are used.
  for (int part = 0; part < (a->isComplex ? 2 : 1); part++) {
    Element e;
    if (!readElement(p, pos, end, &e)) {
      return false;
    }
    const char* what = part == 0 ? "real part" : "imaginary part";
    if (!isNumericType(e.type)) {
      return fail(p, pos, "%s has element type %u, expected a numeric type", what,
                  static_cast<unsigned>(e.type));
    }
    const size_t size = zd_ElementSize(e.type);
    if (e.nBytes % size != 0 || e.nBytes / size < a->nnz) {
      return fail(p, pos,
                  "%zu non-zeros need %zu values but the %s holds %u bytes of %zu-byte values",
                  a->nnz, a->nnz, what, static_cast<unsigned>(e.nBytes), size);
    }
    ZdPart* target = part == 0 ? &a->re : &a->im;
    target->elementType = e.type;
    target->count = a->nnz;
    placePart(p, e.dataOffset, target);
    if (a->nnz == 0) {
      target->bytes = nullptr;
    }
    pos = e.next;
  }
  *next = pos;
  return true;
}

// Row indices, column starts and the stored values of a sparse matrix.
bool parseSparseContent(Parser* p, size_t pos, size_t end, ZdArray* a, Content* c) {
  if (a->nDims != 2) {
    return fail(p, a->offset, "a sparse matrix has %u dimensions, expected 2",
                static_cast<unsigned>(a->nDims));
  }
  if (!parseSparseIndices(p, pos, end, a, &pos) || !parseSparseValues(p, pos, end, a, &pos)) {
    return false;
  }
  c->end = pos;
  c->after = "the data";
  return true;
}

// The name element of an INT8 string at pos, if there is one; for the notes
// of classes that are listed only.
void peekName(Parser* p, size_t pos, size_t end, const unsigned char** name, size_t* length,
              size_t* next) {
  ZdError scratch;
  ZdError* saved = p->err;
  p->err = &scratch;
  Element e;
  const unsigned char* kept = nullptr;
  if (readElement(p, pos, end, &e) && e.type == ZD_ELEM_INT8 &&
      keep(p, e.dataOffset, e.nBytes, &kept)) {
    *name = kept;
    *length = e.nBytes;
    *next = e.next;
  }
  p->err = saved;
}

// Objects, function handles and opaque values are listed with their class
// and what the file says of it; their content is not read.
void describeSkipped(Parser* p, size_t pos, size_t end, ZdArray* a) {
  a->kind = ZD_ARRAY_SKIPPED;
  if (a->arrayClass == ZD_CLASS_OBJECT) {
    a->note = "objects are not read";
    peekName(p, pos, end, &a->className, &a->classNameLength, &pos);
  } else if (a->arrayClass == ZD_CLASS_FUNCTION) {
    a->note = "function handles are not read";
  } else {
    // After the type system's name comes the class name.
    a->note = "opaque values are not read";
    size_t next = pos;
    const unsigned char* system = nullptr;
    size_t systemLength = 0;
    peekName(p, pos, end, &system, &systemLength, &next);
    if (system != nullptr) {
      peekName(p, next, end, &a->className, &a->classNameLength, &next);
    }
  }
}

// Reads the array flags at pos into a: class, logical and complex.
bool readArrayFlags(Parser* p, size_t pos, size_t end, ZdArray* a, size_t* next) {
  Element e;
  if (!readTypedElement(p, pos, end, ZD_ELEM_UINT32, "the array flags", &e)) {
    return false;
  }
  if (e.nBytes != 8) {
    return fail(p, pos, "the array flags hold %u bytes, expected 8",
                static_cast<unsigned>(e.nBytes));
  }
  uint32_t flags = 0;
  if (!wordAt(p, e.dataOffset, &flags)) {
    return false;
  }
  a->arrayClass = flags & 0xFFu;
  a->isLogical = (flags & 0x200u) != 0;
  a->isComplex = (flags & 0x800u) != 0;
  if (zd_ClassName(a->arrayClass) == nullptr) {
    return fail(p, e.dataOffset, "unsupported array class %u",
                static_cast<unsigned>(a->arrayClass));
  }
  const bool numericLike = zd_IsNumericClass(a->arrayClass) || a->arrayClass == ZD_CLASS_SPARSE;
  if (a->isComplex && !numericLike) {
    return fail(p, e.dataOffset, "a %s array cannot be complex", zd_ClassName(a->arrayClass));
  }
  *next = e.next;
  return true;
}

// Reads the dimensions at pos into a, and their product, the count.
bool readDimensions(Parser* p, size_t pos, size_t end, ZdArray* a, size_t* next) {
  Element e;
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
  const unsigned char* dims = view(p, e.dataOffset, e.nBytes);
  if (dims == nullptr) {
    return false;
  }
  bool anyZero = false;
  for (uint32_t i = 0; i < a->nDims; i++) {
    const uint32_t d = zd_ReadU32(dims + 4 * static_cast<size_t>(i), p->bigEndian);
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
  *next = e.next;
  return true;
}

// Reads the array name at pos into a.
bool readArrayName(Parser* p, size_t pos, size_t end, ZdArray* a, size_t* next) {
  Element e;
  if (!readTypedElement(p, pos, end, ZD_ELEM_INT8, "the array name", &e) ||
      !keep(p, e.dataOffset, e.nBytes, &a->name)) {
    return false;
  }
  a->nameLength = e.nBytes;
  *next = e.next;
  return true;
}

// Some writers store a sparse logical matrix under the logical class
// instead of the sparse one: row indices, column starts and values then
// follow in place of one dense part, and fill the element exactly. A dense
// part cannot be read so. True when a is such a matrix, read as sparse.
bool readAsLogicalSparse(Parser* p, size_t pos, size_t end, ZdArray* a, Content* c) {
  if (!a->isLogical || a->nDims != 2) {
    return false;
  }
  ZdError* saved = p->err;
  ZdError scratch;
  p->err = &scratch;
  ZdArray sparse = *a;
  Content sparseEnd = *c;
  const bool isSparse =
      parseSparseContent(p, pos, end, &sparse, &sparseEnd) && sparseEnd.end == end;
  p->err = saved;
  if (isSparse) {
    *a = sparse;
    a->kind = ZD_ARRAY_SPARSE;
    *c = sparseEnd;
  }
  return isSparse;
}

// The content after the name, by the array's class.
bool parseContentOfClass(Parser* p, size_t pos, size_t end, int depth, ZdArray* a, Content* c) {
  switch (a->arrayClass) {
    case ZD_CLASS_STRUCT:
      a->kind = ZD_ARRAY_STRUCT;
      return parseStructContent(p, pos, end, depth, a, c);
    case ZD_CLASS_CELL:
      a->kind = ZD_ARRAY_CELL;
      return parseCellContent(p, pos, end, depth, a, c);
    case ZD_CLASS_SPARSE:
      a->kind = ZD_ARRAY_SPARSE;
      return parseSparseContent(p, pos, end, a, c);
    case ZD_CLASS_OBJECT:
    case ZD_CLASS_FUNCTION:
      describeSkipped(p, pos, end, a);
      return true;  // taken whole
    default:
      break;
  }
  if (readAsLogicalSparse(p, pos, end, a, c)) {
    return true;
  }
  a->kind = a->arrayClass == ZD_CLASS_CHAR ? ZD_ARRAY_CHAR : ZD_ARRAY_NUMERIC;
  if (!readPart(p, pos, end, a, a->count, "real part", &a->re, &pos)) {
    return false;
  }
  if (a->isComplex && !readPart(p, pos, end, a, a->count, "imaginary part", &a->im, &pos)) {
    return false;
  }
  c->end = pos;
  return true;
}

// Parses the content of one array element from pos, inside [pos, end), into
// a; c says where it ended.
bool parseArrayContent(Parser* p, size_t pos, size_t end, int depth, ZdArray* a, Content* c) {
  c->end = end;
  c->owed = 0;
  c->after = "the data";
  if (depth > ZD_MAX_DEPTH) {
    return fail(p, pos, "arrays nested deeper than %d levels", ZD_MAX_DEPTH);
  }
  if (!readArrayFlags(p, pos, end, a, &pos)) {
    return false;
  }
  // An opaque value carries no dimensions: its name follows the flags.
  if (a->arrayClass == ZD_CLASS_OPAQUE) {
    const size_t before = pos;
    peekName(p, pos, end, &a->name, &a->nameLength, &pos);
    if (pos == before) {
      return fail(p, pos, "the name of an opaque value is missing");
    }
    describeSkipped(p, pos, end, a);
    return true;  // taken whole
  }
  return readDimensions(p, pos, end, a, &pos) && readArrayName(p, pos, end, a, &pos) &&
         parseContentOfClass(p, pos, end, depth, a, c);
}

// True when an array element's tag (or at the top level a compressed
// element's) begins at pos, inside [pos, end).
bool arrayTagAt(Parser* p, size_t pos, size_t end, bool topLevel) {
  if (pos > end || end - pos < 8) {
    return false;
  }
  ZdError* saved = p->err;
  ZdError scratch;
  p->err = &scratch;
  uint32_t type = 0;
  const bool read = wordAt(p, pos, &type);
  p->err = saved;
  return read && (type == ZD_ELEM_ARRAY || (topLevel && type == ZD_ELEM_COMPRESSED));
}

// Reads the array element whose tag is at pos, inside [pos, end), into a;
// depth 0 is a variable. Its content is read element by element as it
// stands. Some writers claim more bytes for an array than they write (GNU
// Octave, for a character matrix of 4 bytes, 4 more): readers read such an
// array all the same, so a claim may exceed the content by less than 8
// bytes of the array's own, on top of what its arrays inside claimed beyond
// theirs, and then run past end by as much. What follows begins where the
// claim ends or, when no array begins there, where the content ended;
// *shortfall is what the claim exceeds that by. *overshot says that the
// claim runs past end: a failure then means the element does not fit.
bool parseArrayElement(Parser* p, size_t pos, size_t end, int depth, const char* what, ZdArray* a,
                       size_t* next, uint64_t* shortfall, bool* overshot) {
  *overshot = false;
  Element e;
  if (!readTag(p, pos, end, &e)) {
    return false;
  }
  if (e.type != ZD_ELEM_ARRAY) {
    return fail(p, pos, "%s has element type %u, expected %u", what, static_cast<unsigned>(e.type),
                static_cast<unsigned>(ZD_ELEM_ARRAY));
  }
  const uint64_t claimedEnd = static_cast<uint64_t>(e.dataOffset) + e.nBytes;
  *overshot = claimedEnd > end;
  const size_t limit = *overshot ? end : static_cast<size_t>(claimedEnd);
  Content c;
  const bool read = parseArrayContent(p, e.dataOffset, limit, depth, a, &c);
  if (!read && !*overshot) {
    return false;
  }
  const uint64_t gap = claimedEnd - c.end;
  if (!read || gap >= c.owed + 8) {
    if (*overshot) {
      return fail(p, e.dataOffset, "data of %u bytes runs past %s", static_cast<unsigned>(e.nBytes),
                  windowName(p, end));
    }
    return fail(p, c.end, "%zu unexpected bytes after %s", limit - c.end, c.after);
  }
  const uint64_t claimedNext = claimedEnd + (8 - e.nBytes % 8) % 8;
  if (gap == 0) {
    if (claimedNext > end) {
      return fail(p, static_cast<size_t>(claimedEnd), "the fill after the data runs past %s",
                  windowName(p, end));
    }
    *next = static_cast<size_t>(claimedNext);
  } else if (claimedNext == end ||
             (claimedNext < end && arrayTagAt(p, claimedNext, end, depth == 0))) {
    *next = static_cast<size_t>(claimedNext);
  } else {
    *next = c.end;
  }
  *shortfall = claimedEnd > *next ? claimedEnd - *next : 0;
  return true;
}

// zlib gives at most about 1032 bytes for one compressed byte.
const uint64_t kMostInflatedPerByte = 1032;
const uint64_t kMostInflated = static_cast<uint64_t>(1) << 40;

// What the first inflation of a compressed element found: the array it
// claims to hold and how much of it the stream gives.
struct Measure {
  uint64_t claimed;       // the array's byte count, from its tag
  size_t total;           // the array element with its fill
  size_t wanted;          // 8 + claimed: the bytes the stream should give
  size_t got;             // the bytes after the tag it gave, up to wanted - 8
  int status;             // how the stream went on after them
  unsigned char* buffer;  // the whole element in memory when kept, else nullptr
};

// Reads the inflated array's tag and checks its claim against what the
// compressed element can hold.
bool measureTag(Parser* p, const Element& e, ZdInflation* in, Measure* m) {
  unsigned char tag[8];
  size_t got = 0;
  m->status = zd_InflationRead(in, tag, 8, &got);
  if (m->status == ZD_INFLATE_BROKEN) {
    return fail(p, e.offset, "the compressed data does not inflate: %s", zd_InflationMessage(in));
  }
  if (got < 8) {
    return fail(p, e.offset,
                "the compressed data ends after %zu inflated bytes, inside the first tag", got);
  }
  const uint32_t type = zd_ReadU32(tag, p->bigEndian);
  m->claimed = zd_ReadU32(tag + 4, p->bigEndian);
  if (type != ZD_ELEM_ARRAY) {
    return fail(p, e.offset, "the compressed data holds an element of type %u, expected an array",
                static_cast<unsigned>(type));
  }
  const uint64_t total = 8 + m->claimed + (8 - m->claimed % 8) % 8;
  if (m->claimed > kMostInflatedPerByte * e.nBytes + 64 || total > kMostInflated ||
      total > SIZE_MAX) {
    return fail(p, e.offset,
                "the compressed element of %u bytes claims %" PRIu64
                " inflated bytes, more than it can hold",
                static_cast<unsigned>(e.nBytes), m->claimed);
  }
  m->total = static_cast<size_t>(total);
  m->wanted = static_cast<size_t>(8 + m->claimed);
  if (m->total <= p->keepInflated) {
    m->buffer = static_cast<unsigned char*>(calloc(m->total, 1));
    if (m->buffer == nullptr) {
      return fail(p, e.offset, "out of memory for %zu inflated bytes", m->total);
    }
    memcpy(m->buffer, tag, 8);
  }
  return true;
}

// Inflates the rest of the claimed array (into the buffer, or only counted)
// and on to the stream's check value, so that damaged data is found even
// where it still inflates to something.
bool measureRest(Parser* p, const Element& e, ZdInflation* in, Measure* m) {
  m->got = 0;
  if (m->status != ZD_INFLATE_END) {
    m->status = zd_InflationRead(in, m->buffer != nullptr ? m->buffer + 8 : nullptr, m->wanted - 8,
                                 &m->got);
  }
  uint64_t beyond = 0;
  while (m->status == ZD_INFLATE_FULL && m->got == m->wanted - 8) {
    size_t more = 0;
    m->status = zd_InflationRead(in, nullptr, 4096, &more);
    beyond += more;
    if (m->status == ZD_INFLATE_STARVED ||
        (m->status == ZD_INFLATE_FULL && beyond > kMostInflatedPerByte * e.nBytes)) {
      return fail(p, e.offset, "the compressed data ends before its check value");
    }
  }
  if (m->status == ZD_INFLATE_BROKEN) {
    return fail(p, e.offset, "the compressed data does not inflate: %s", zd_InflationMessage(in));
  }
  return true;
}

// Inflates the compressed element e once, whole: what its array claims and
// how much of it the stream holds. The caller frees m->buffer.
bool measureCompressed(Parser* p, const Element& e, Measure* m) {
  memset(m, 0, sizeof *m);
  ZdError scratch;
  ZdInflation* in = zd_InflationStart(&p->file->access, e.dataOffset, e.nBytes, &scratch);
  if (in == nullptr) {
    return fail(p, e.offset, "%s", scratch.text);
  }
  const bool measured = measureTag(p, e, in, m) && measureRest(p, e, in, m);
  zd_InflationEnd(in);
  return measured;
}

// Parses the array of a measured compressed element into var: in its
// buffer, or in its stream inflated once more.
bool parseInflated(Parser* p, const Element& e, const Measure* m, ZdArray* var) {
  // A stream that ended whole before the claimed size may hold an array
  // that claims more than it holds; the array's parse tells.
  const bool whole = m->got == m->wanted - 8;
  if (!whole && m->status != ZD_INFLATE_END) {
    return fail(p, e.offset, "the compressed data ends after %zu of the %zu bytes its array claims",
                8 + m->got, m->wanted);
  }
  Space inner;
  memset(&inner, 0, sizeof inner);
  inner.base = m->buffer;
  inner.size = whole ? m->total : 8 + m->got;
  inner.access = &p->file->access;
  inner.packedOffset = e.dataOffset;
  inner.packedBytes = e.nBytes;
  inner.produced = whole ? m->wanted : inner.size;
  if (inner.base == nullptr) {
    ZdError scratch;
    inner.inflation = zd_InflationStart(inner.access, e.dataOffset, e.nBytes, &scratch);
    if (inner.inflation == nullptr) {
      return fail(p, e.offset, "%s", scratch.text);
    }
  }
  Parser innerParser = *p;
  innerParser.space = &inner;
  innerParser.size = inner.size;
  innerParser.inflated = true;
  innerParser.compressedAt = e.offset;
  size_t next = 0;
  uint64_t shortfall = 0;
  bool overshot = false;
  bool parsed = parseArrayElement(&innerParser, 0, inner.size, 0, "the compressed element", var,
                                  &next, &shortfall, &overshot);
  if (!parsed && overshot) {
    parsed =
        fail(p, e.offset, "the compressed data ends after %zu of the %zu bytes its array claims",
             8 + m->got, m->wanted);
  }
  zd_InflationEnd(inner.inflation);
  free(inner.window);
  return parsed;
}

// Inflates the compressed element e and parses the array it holds into var.
// Without an inflater the variable is kept as unreadable, with the text the
// caller gave for it.
bool parseCompressed(Parser* p, const Element& e, ZdArray* var) {
  var->compressed = true;
  const ZdInflater* inflater = p->inflater;
  if (inflater == nullptr || inflater->begin == nullptr) {
    const char* why = inflater != nullptr && inflater->unavailable != nullptr
                          ? inflater->unavailable
                          : "a compressed variable, which this reader cannot inflate";
    return fail(p, e.offset, "%s", why);
  }
  Measure m;
  const bool measured = measureCompressed(p, e, &m);
  if (m.buffer != nullptr && !keepBuffer(p, m.buffer, e.offset)) {
    return false;
  }
  return measured && parseInflated(p, e, &m, var);
}

bool checkHeader(Parser* p, const unsigned char* header, size_t size) {
  if (size == 0) {
    return fail(p, 0, "the file is empty");
  }
  if (size < ZD_HEADER_SIZE) {
    return fail(p, size, "the file ends inside the %d-byte header", ZD_HEADER_SIZE);
  }
  const unsigned char* tail = header + 124;
  if (tail[2] == 'I' && tail[3] == 'M') {
    p->bigEndian = false;
  } else if (tail[2] == 'M' && tail[3] == 'I') {
    p->bigEndian = true;
  } else {
    return fail(p, 126, "unknown byte order mark 0x%02X 0x%02X (expected \"IM\" or \"MI\")",
                tail[2], tail[3]);
  }
  return true;
}

// Keeps a variable whose content could not be read, with the reason.
void markUnreadable(ZdArray* var, const ZdError* err) {
  freeArrays(var->children, var->nChildren);
  var->children = nullptr;
  var->nChildren = 0;
  var->kind = ZD_ARRAY_UNREADABLE;
  var->errorOffset = err->offset;
  const size_t n = strlen(err->text);
  var->errorText = static_cast<char*>(malloc(n + 1));
  if (var->errorText != nullptr) {
    memcpy(var->errorText, err->text, n + 1);
  }
}

// A new variable record at the end of the file's list.
ZdArray* addVariable(Parser* p, size_t pos, size_t* capacity) {
  ZdFile* file = p->file;
  if (file->nVars == *capacity) {
    const size_t grown = *capacity == 0 ? 8 : *capacity * 2;
    ZdArray* vars = static_cast<ZdArray*>(realloc(file->vars, grown * sizeof(ZdArray)));
    if (vars == nullptr) {
      fail(p, pos, "out of memory for %zu variables", grown);
      return nullptr;
    }
    file->vars = vars;
    *capacity = grown;
  }
  ZdArray* var = &file->vars[file->nVars++];
  memset(var, 0, sizeof *var);
  var->offset = pos;
  return var;
}

// Parses the top-level array at pos into var; *next is where the next
// variable begins. False with *fatal when nothing after it can be found.
bool parseVariable(Parser* p, const Element& e, ZdArray* var, size_t* next, bool* fatal) {
  const size_t pos = e.offset;
  const uint64_t claimedEnd = static_cast<uint64_t>(e.dataOffset) + e.nBytes;
  uint64_t shortfall = 0;
  bool overshot = false;
  *next = e.next;
  const bool ok =
      parseArrayElement(p, pos, p->size, 0, "a variable", var, next, &shortfall, &overshot);
  if (!ok && overshot) {
    *fatal = true;  // it does not fit the file: nothing after it can be found
    return false;
  }
  if (!ok) {
    *next = static_cast<size_t>(claimedEnd) + (8 - e.nBytes % 8) % 8;
    if (*next > p->size) {
      *fatal = true;
      return fail(p, static_cast<size_t>(claimedEnd), "the fill after the data runs past %s",
                  windowName(p, p->size));
    }
  }
  return ok;
}

bool parseFile(Parser* p, ZdFile* file) {
  size_t capacity = 0;
  size_t pos = ZD_HEADER_SIZE;
  ArrayBudget* budget = p->budget;
  budget->fileBytes = p->size;
  budget->fileLeft = arraysAllowed(p->size);
  while (pos < p->size) {
    // An array's claim may exceed its content (parseArrayElement); any
    // other element must fit the file.
    Element e;
    if (!readTag(p, pos, p->size, &e)) {
      return false;
    }
    const bool isArray = e.type == ZD_ELEM_ARRAY && e.dataOffset == pos + 8;
    if (!isArray && !readElement(p, pos, p->size, &e)) {
      return false;
    }
    if (!isArray && e.type != ZD_ELEM_COMPRESSED) {
      return fail(p, pos, "a top-level element of type %u where an array (14) belongs",
                  static_cast<unsigned>(e.type));
    }
    ZdArray* var = addVariable(p, pos, &capacity);
    if (var == nullptr) {
      return false;
    }
    const uint64_t claimedEnd = static_cast<uint64_t>(e.dataOffset) + e.nBytes;
    const size_t stored =
        claimedEnd < p->size ? static_cast<size_t>(claimedEnd) - pos : p->size - pos;
    budget->variableBytes = stored;
    budget->variableLeft = arraysAllowed(stored);
    size_t next = e.next;
    bool fatal = false;
    const bool ok = isArray ? parseVariable(p, e, var, &next, &fatal) : parseCompressed(p, e, var);
    if (fatal) {
      return false;
    }
    if (!ok) {
      markUnreadable(var, p->err);
      file->nUnreadable++;
      memset(p->err, 0, sizeof *p->err);
      // Its arrays are freed: the file may hold others instead.
      budget->fileLeft += arraysAllowed(stored) - budget->variableLeft;
    }
    var->label = var->name;
    var->labelLength = var->nameLength;
    pos = next;
  }
  return true;
}

// Parses the file whose bytes the space gives, `file->access` already set
// but for the byte order.
bool parseSpace(Space* space, const unsigned char* header, const ZdInflater* inflater,
                size_t keepInflated, ZdFile* file, ZdError* err) {
  ArrayBudget budget;
  memset(&budget, 0, sizeof budget);
  Parser p = {space, space->size, false, err, file, false, 0, &budget, inflater, keepInflated};
  if (!checkHeader(&p, header, space->size)) {
    return false;
  }
  memcpy(file->header, header, ZD_HEADER_SIZE);
  file->bigEndian = p.bigEndian;
  file->access.bigEndian = p.bigEndian;
  file->access.inflater = inflater;
  file->version = readU16(header + 124, p.bigEndian);
  file->subsystemData = zd_ReadU64(header + 116, p.bigEndian);
  return parseFile(&p, file);
}

// Bytes read into memory so far.
struct ReadBuffer {
  unsigned char* bytes;
  size_t size;
  size_t capacity;
  size_t limit;  // the file's size, or the bound for a pipe or device
  bool ended;
  bool bigEndian;
};

bool headerAcceptable(const unsigned char* bytes, size_t size, bool* bigEndian, ZdError* err) {
  Parser p;
  memset(&p, 0, sizeof p);
  p.err = err;
  if (!checkHeader(&p, bytes, size)) {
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
    const uint32_t type = zd_ReadU32(b->bytes + tag, b->bigEndian);
    if (type != ZD_ELEM_ARRAY && type != ZD_ELEM_COMPRESSED) {
      return true;
    }
    const uint32_t nBytes = zd_ReadU32(b->bytes + tag + 4, b->bigEndian);
    const size_t fill = type == ZD_ELEM_COMPRESSED ? 0 : (8 - nBytes % 8) % 8;
    if (!readMore(in, b, static_cast<size_t>(nBytes) + fill, err)) {
      return false;
    }
  }
  if (!b->ended && b->size == b->limit) {
    snprintf(err->text, sizeof err->text,
             "more than %zu bytes from a pipe or device, the most read from one", b->limit);
    return false;
  }
  return true;
}

// A copy of a stream in progress: zd_CopyStream's ReadBuffer, without the
// bytes, which go through `write` a piece at a time.
struct StreamCopy {
  FILE* in;
  ZdWriteAt write;
  void* context;
  uint64_t size;  // copied so far
  uint64_t limit;
  bool ended;
  unsigned char* piece;  // the last bytes read: a whole tag after an 8-byte read
};

const size_t kCopyPiece = size_t{1} << 20;

// Copies up to n bytes more, as readMore reads them into its buffer.
bool copyMore(StreamCopy* c, uint64_t n, ZdError* err) {
  if (n > c->limit - c->size) {
    n = c->limit - c->size;
  }
  while (n > 0) {
    const size_t want = n < kCopyPiece ? static_cast<size_t>(n) : kCopyPiece;
    const size_t got = fread(c->piece, 1, want, c->in);
    if (got < want && ferror(c->in)) {
      snprintf(err->text, sizeof err->text, "read error after %" PRIu64 " bytes: %s", c->size + got,
               strerror(errno));
      return false;
    }
    errno = 0;
    if (got > 0 && c->write(c->context, c->size, c->piece, got) != got) {
      snprintf(err->text, sizeof err->text, "cannot keep the bytes read after %" PRIu64 ": %s",
               c->size, errno != 0 ? strerror(errno) : "the write took nothing");
      return false;
    }
    c->size += got;
    n -= got;
    c->ended = got < want;
    if (c->ended) {
      break;
    }
  }
  return true;
}

}  // namespace

bool zd_CopyStream(FILE* in, uint64_t streamLimit, ZdWriteAt write, void* context, uint64_t* size,
                   ZdError* err) {
  memset(err, 0, sizeof *err);
  *size = 0;
  StreamCopy c = {
      in, write, context, 0, streamLimit, false, static_cast<unsigned char*>(malloc(kCopyPiece))};
  if (c.piece == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory");
    return false;
  }
  bool bigEndian = false;
  bool ok = copyMore(&c, ZD_HEADER_SIZE, err) &&
            headerAcceptable(c.piece, static_cast<size_t>(c.size), &bigEndian, err);
  // Element by element, as readStream goes: a short tag or one that begins
  // no element ends the input, wherever it stands.
  bool lastTag = false;
  while (ok && !lastTag && !c.ended && c.size < c.limit) {
    const uint64_t tag = c.size;
    ok = copyMore(&c, 8, err);
    lastTag = ok && c.size - tag < 8;
    const uint32_t type = ok && !lastTag ? zd_ReadU32(c.piece, bigEndian) : 0;
    lastTag = lastTag || (ok && type != ZD_ELEM_ARRAY && type != ZD_ELEM_COMPRESSED);
    if (ok && !lastTag) {
      const uint32_t nBytes = zd_ReadU32(c.piece + 4, bigEndian);
      const uint64_t fill = type == ZD_ELEM_COMPRESSED ? 0 : (8 - nBytes % 8) % 8;
      ok = copyMore(&c, uint64_t{nBytes} + fill, err);
    }
  }
  if (ok && !lastTag && !c.ended && c.size == c.limit) {
    snprintf(err->text, sizeof err->text,
             "more than %" PRIu64 " bytes from a pipe or device, the most read from one", c.limit);
    ok = false;
  }
  free(c.piece);
  *size = c.size;
  return ok;
}

bool zd_IsNumericClass(uint32_t arrayClass) {
  return arrayClass >= ZD_CLASS_DOUBLE && arrayClass <= ZD_CLASS_UINT64;
}

const char* zd_ClassName(uint32_t arrayClass) {
  static const char* const kNames[] = {
      nullptr,  "cell",   "struct",          "object", "char",   "sparse", "double",
      "single", "int8",   "uint8",           "int16",  "uint16", "int32",  "uint32",
      "int64",  "uint64", "function_handle", "opaque"};
  return arrayClass < sizeof kNames / sizeof kNames[0] ? kNames[arrayClass] : nullptr;
}

bool zd_Parse(const unsigned char* bytes, size_t size, const ZdInflater* inflater, ZdFile* file,
              ZdError* err) {
  memset(file, 0, sizeof *file);
  memset(err, 0, sizeof *err);
  file->bytes = bytes;
  file->size = size;
  file->access.bytes = bytes;
  file->access.size = size;
  Space space;
  memset(&space, 0, sizeof space);
  space.base = bytes;
  space.size = size;
  space.access = &file->access;
  // Held in memory whole, a file keeps its inflated variables in memory too.
  if (!parseSpace(&space, bytes, inflater, SIZE_MAX, file, err)) {
    // The variable that failed is counted in nVars; its children, as far
    // as they were allocated, are freed with it.
    zd_FreeFile(file);
    return false;
  }
  return true;
}

bool zd_ParseSource(const ZdSource* source, const ZdInflater* inflater, ZdFile* file,
                    ZdError* err) {
  memset(file, 0, sizeof *file);
  memset(err, 0, sizeof *err);
  if (source->size > SIZE_MAX) {
    snprintf(err->text, sizeof err->text, "%" PRIu64 " bytes, more than this build can address",
             source->size);
    return false;
  }
  const size_t size = static_cast<size_t>(source->size);
  unsigned char header[ZD_HEADER_SIZE];
  const size_t headerBytes = size < sizeof header ? size : sizeof header;
  errno = 0;
  if (source->readAt(source->context, 0, header, headerBytes) < headerBytes) {
    snprintf(err->text, sizeof err->text, "read error: %s",
             errno != 0 ? strerror(errno) : "the file ended before its size");
    return false;
  }
  file->size = size;
  file->access.size = size;
  file->access.readAt = source->readAt;
  file->access.context = source->context;
  Space space;
  memset(&space, 0, sizeof space);
  space.size = size;
  space.access = &file->access;
  const bool parsed = parseSpace(&space, header, inflater, source->keepInflated, file, err);
  free(space.window);
  if (!parsed) {
    zd_FreeFile(file);
  }
  return parsed;
}

bool zd_ReadStream(FILE* in, const uint64_t* regularSize, size_t streamLimit,
                   const ZdInflater* inflater, ZdFile* file, ZdError* err) {
  memset(file, 0, sizeof *file);
  memset(err, 0, sizeof *err);
  const bool regular = regularSize != nullptr;
  ReadBuffer b;
  memset(&b, 0, sizeof b);
  b.limit = regular ? (*regularSize < SIZE_MAX ? static_cast<size_t>(*regularSize) : SIZE_MAX)
                    : streamLimit;
  // The header is checked before anything more is read, so an endless
  // input that is no result file costs 128 bytes.
  bool ok = readMore(in, &b, ZD_HEADER_SIZE, err);
  if (ok && !headerAcceptable(b.bytes, b.size, &b.bigEndian, err)) {
    ok = false;
  }
  if (ok) {
    ok = regular ? readMore(in, &b, b.limit - b.size, err) : readStream(in, &b, err);
  }
  if (ok && !zd_Parse(b.bytes, b.size, inflater, file, err)) {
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
  for (size_t i = 0; i < file->nExtra; i++) {
    free(file->extra[i]);
  }
  free(file->extra);
  free(file->owned);
  memset(file, 0, sizeof *file);
}

size_t zd_HeaderTextLength(const ZdFile* file) {
  const size_t textSize = ZD_HEADER_TEXT_SIZE;
  size_t n = file->size < textSize ? file->size : textSize;
  while (n > 0 && (file->header[n - 1] == ' ' || file->header[n - 1] == '\0')) {
    n--;
  }
  return n;
}
