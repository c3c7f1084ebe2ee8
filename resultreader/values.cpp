// The values of a parsed file: read from memory where they are there, read
// at offsets or inflated from their compressed element by a cursor where
// they are not.
//
// A cursor reads a part in pieces: the bytes of the piece at their offset
// (through the file's readAt, or from the file in memory), or, in a
// compressed variable, the inflated stream from the start of its element
// on to the piece, kept open so that the next piece forwards costs only its
// own bytes. The raw values are then put in the host's byte order and, for
// zd_ReadDoubles, converted, the doubles of a file of the host's byte order
// read straight into the caller's buffer.
//
// The inflation of a compressed element feeds the caller's inflater the
// compressed bytes in pieces of kInputBytes, so that neither the parse nor
// a cursor holds a compressed variable whole.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resultreader/resultreader.h"

struct ZdInflation {
  const ZdAccess* access;
  size_t packedOffset;  // of the compressed bytes in the file
  uint32_t packedBytes;
  size_t taken;  // compressed bytes handed to the inflater so far
  const unsigned char* input;
  size_t inputSize;
  size_t inputUsed;
  unsigned char* buffer;  // the input read from the file; nullptr for a file in memory
  void* stream;
  size_t position;  // inflated bytes given so far
  int status;
  const char* failure;  // why, when it failed outside the inflater
};

namespace {

const size_t kInputBytes = 64 * 1024;
const size_t kScratchBytes = 256 * 1024;

bool hostIsBigEndian() {
  const uint16_t one = 1;
  unsigned char first;
  memcpy(&first, &one, 1);
  return first == 0;
}

// Reverses the bytes of each of n values of `size` bytes.
void swapEach(unsigned char* bytes, size_t size, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char* v = bytes + i * size;
    for (size_t a = 0, b = size - 1; a < b; a++, b--) {
      const unsigned char t = v[a];
      v[a] = v[b];
      v[b] = t;
    }
  }
}

// Hands the inflater the next piece of compressed bytes; false when there
// is none left or it cannot be read.
bool refill(ZdInflation* in) {
  const size_t left = in->packedBytes - in->taken;
  if (left == 0) {
    return false;
  }
  const size_t n = left < kInputBytes ? left : kInputBytes;
  const size_t at = in->packedOffset + in->taken;
  if (in->access->bytes != nullptr) {
    in->input = in->access->bytes + at;
  } else {
    errno = 0;
    if (in->access->readAt(in->access->context, at, in->buffer, n) < n) {
      in->failure = "the file cannot be read (it ended or changed)";
      return false;
    }
    in->input = in->buffer;
  }
  in->inputSize = n;
  in->inputUsed = 0;
  in->taken += n;
  return true;
}

// Inflates up to n bytes into out; *got of them came. A status as the
// inflater's, STARVED only once every compressed byte was taken.
int inflateInto(ZdInflation* in, unsigned char* out, size_t n, size_t* got) {
  *got = 0;
  const ZdInflater* inflater = in->access->inflater;
  while (*got < n) {
    if (in->inputUsed == in->inputSize && !refill(in)) {
      return in->failure != nullptr ? ZD_INFLATE_BROKEN : ZD_INFLATE_STARVED;
    }
    size_t used = 0;
    size_t produced = 0;
    const int status =
        inflater->inflate(in->stream, in->input + in->inputUsed, in->inputSize - in->inputUsed,
                          &used, out + *got, n - *got, &produced);
    in->inputUsed += used;
    *got += produced;
    if (status == ZD_INFLATE_END || status == ZD_INFLATE_BROKEN) {
      return status;
    }
  }
  return ZD_INFLATE_FULL;
}

// Values of a part [first, first + n) as stored, read from the file or
// inflated, into out; err says why when they cannot be.
bool readStored(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, unsigned char* out,
                ZdError* err);

void setError(ZdError* err, const char* text) {
  err->hasOffset = false;
  err->offset = 0;
  snprintf(err->text, sizeof err->text, "%s", text);
}

// Puts the cursor's inflation at inflated byte `at` of the part's element.
bool inflationAt(ZdCursor* cursor, const ZdPart* part, size_t at, ZdError* err) {
  ZdInflation* in = cursor->inflation;
  if (in != nullptr && (in->packedOffset != part->packedOffset || in->position > at)) {
    zd_InflationEnd(in);
    in = cursor->inflation = nullptr;
  }
  if (in == nullptr) {
    in = cursor->inflation =
        zd_InflationStart(cursor->access, part->packedOffset, part->packedBytes, err);
    if (in == nullptr) {
      return false;
    }
  }
  size_t got = 0;
  if (at > in->position && (zd_InflationRead(in, nullptr, at - in->position, &got), got == 0)) {
    snprintf(err->text, sizeof err->text, "the compressed data does not inflate again: %s",
             zd_InflationMessage(in));
    return false;
  }
  if (in->position != at) {
    setError(err, "the compressed data ends before the values it held");
    return false;
  }
  return true;
}

bool readStored(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, unsigned char* out,
                ZdError* err) {
  const size_t size = zd_ElementSize(part->elementType);
  const size_t bytes = n * size;
  const size_t at = part->offset + first * size;
  if (part->bytes != nullptr) {
    memcpy(out, part->bytes + first * size, bytes);
    return true;
  }
  const ZdAccess* access = cursor->access;
  if (part->packedOffset == 0) {
    if (access->bytes != nullptr) {
      memcpy(out, access->bytes + at, bytes);
      return true;
    }
    errno = 0;
    if (access->readAt(access->context, at, out, bytes) < bytes) {
      snprintf(err->text, sizeof err->text, "the file cannot be read at byte %zu (%s)", at,
               errno != 0 ? strerror(errno) : "it ended before its size");
      err->hasOffset = false;
      return false;
    }
    return true;
  }
  if (!inflationAt(cursor, part, at, err)) {
    return false;
  }
  size_t got = 0;
  zd_InflationRead(cursor->inflation, out, bytes, &got);
  if (got != bytes) {
    snprintf(err->text, sizeof err->text, "the compressed data does not inflate again: %s",
             zd_InflationMessage(cursor->inflation));
    return false;
  }
  return true;
}

// n raw values (the file's byte order) converted to doubles.
void convert(uint32_t type, const unsigned char* raw, bool bigEndian, size_t n, double* out) {
  const size_t size = zd_ElementSize(type);
  const bool swap = bigEndian != hostIsBigEndian() && type != ZD_ELEM_CODE_POINTS;
  for (size_t i = 0; i < n; i++) {
    unsigned char host[8];
    memcpy(host, raw + i * size, size);
    if (swap) {
      swapEach(host, size, 1);
    }
    out[i] = zd_RawValue(type, host);
  }
}

// The value of type T whose bytes begin at b, as a double.
template <typename T>
double loaded(const unsigned char* b) {
  T v;
  memcpy(&v, b, sizeof v);
  return static_cast<double>(v);
}

}  // namespace

// ---------------------------------------------------------------- inflation

ZdInflation* zd_InflationStart(const ZdAccess* access, size_t packedOffset, uint32_t packedBytes,
                               ZdError* err) {
  ZdInflation* in = static_cast<ZdInflation*>(calloc(1, sizeof(ZdInflation)));
  if (in == nullptr) {
    setError(err, "out of memory for inflating");
    return nullptr;
  }
  in->access = access;
  in->packedOffset = packedOffset;
  in->packedBytes = packedBytes;
  if (access->bytes == nullptr) {
    in->buffer = static_cast<unsigned char*>(malloc(kInputBytes));
  }
  in->stream = access->inflater != nullptr && access->inflater->begin != nullptr
                   ? access->inflater->begin()
                   : nullptr;
  if (in->stream == nullptr || (access->bytes == nullptr && in->buffer == nullptr)) {
    setError(err, access->inflater != nullptr && access->inflater->begin == nullptr
                      ? "a compressed variable, which this reader cannot inflate"
                      : "out of memory for inflating");
    zd_InflationEnd(in);
    return nullptr;
  }
  return in;
}

int zd_InflationRead(ZdInflation* in, unsigned char* out, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) {
    return in->status == ZD_INFLATE_END ? ZD_INFLATE_END : ZD_INFLATE_FULL;
  }
  if (in->status == ZD_INFLATE_END || in->status == ZD_INFLATE_BROKEN) {
    return in->status;
  }
  unsigned char scratch[4096];
  while (*got < n) {
    const size_t want =
        out != nullptr ? n - *got : (n - *got < sizeof scratch ? n - *got : sizeof scratch);
    size_t piece = 0;
    in->status = inflateInto(in, out != nullptr ? out + *got : scratch, want, &piece);
    *got += piece;
    in->position += piece;
    if (in->status != ZD_INFLATE_FULL) {
      return in->status;
    }
  }
  return ZD_INFLATE_FULL;
}

size_t zd_InflationPosition(const ZdInflation* in) { return in->position; }

const char* zd_InflationMessage(ZdInflation* in) {
  if (in->failure != nullptr) {
    return in->failure;
  }
  const ZdInflater* inflater = in->access->inflater;
  const char* message = inflater->message != nullptr && in->stream != nullptr
                            ? inflater->message(in->stream)
                            : nullptr;
  return message != nullptr ? message : "the inflater gives no reason";
}

void zd_InflationEnd(ZdInflation* in) {
  if (in == nullptr) {
    return;
  }
  if (in->stream != nullptr) {
    in->access->inflater->end(in->stream);
  }
  free(in->buffer);
  free(in);
}

// ---------------------------------------------------------------- cursors

void zd_CursorStart(ZdCursor* cursor, const ZdAccess* access) {
  cursor->access = access;
  cursor->inflation = nullptr;
  cursor->scratch = nullptr;
}

void zd_CursorEnd(ZdCursor* cursor) {
  zd_InflationEnd(cursor->inflation);
  free(cursor->scratch);
  cursor->inflation = nullptr;
  cursor->scratch = nullptr;
}

bool zd_ReadRaw(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, void* out,
                ZdError* err) {
  memset(err, 0, sizeof *err);
  const size_t size = zd_ElementSize(part->elementType);
  if (size == 0 || first > part->count || n > part->count - first) {
    setError(err, "values asked for beyond the array");
    return false;
  }
  unsigned char* bytes = static_cast<unsigned char*>(out);
  if (!readStored(cursor, part, first, n, bytes, err)) {
    return false;
  }
  if (cursor->access->bigEndian != hostIsBigEndian() && part->elementType != ZD_ELEM_CODE_POINTS) {
    swapEach(bytes, size, n);
  }
  return true;
}

bool zd_ReadDoubles(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, double* out,
                    ZdError* err) {
  memset(err, 0, sizeof *err);
  const size_t size = zd_ElementSize(part->elementType);
  if (size == 0 || first > part->count || n > part->count - first) {
    setError(err, "values asked for beyond the array");
    return false;
  }
  const bool bigEndian = cursor->access->bigEndian;
  // Doubles in the host's byte order need no conversion: straight in.
  if (part->elementType == ZD_ELEM_DOUBLE && bigEndian == hostIsBigEndian()) {
    return readStored(cursor, part, first, n, reinterpret_cast<unsigned char*>(out), err);
  }
  if (cursor->scratch == nullptr) {
    cursor->scratch = static_cast<unsigned char*>(malloc(kScratchBytes));
    if (cursor->scratch == nullptr) {
      setError(err, "out of memory for reading values");
      return false;
    }
  }
  const size_t perPiece = kScratchBytes / size;
  for (size_t done = 0; done < n;) {
    const size_t piece = n - done < perPiece ? n - done : perPiece;
    if (!readStored(cursor, part, first + done, piece, cursor->scratch, err)) {
      return false;
    }
    convert(part->elementType, cursor->scratch, bigEndian, piece, out + done);
    done += piece;
  }
  return true;
}

size_t zd_ElementSize(uint32_t elementType) {
  switch (elementType) {
    case ZD_ELEM_INT8:
    case ZD_ELEM_UINT8:
    case ZD_ELEM_UTF8:
      return 1;
    case ZD_ELEM_INT16:
    case ZD_ELEM_UINT16:
    case ZD_ELEM_UTF16:
      return 2;
    case ZD_ELEM_INT32:
    case ZD_ELEM_UINT32:
    case ZD_ELEM_SINGLE:
    case ZD_ELEM_UTF32:
    case ZD_ELEM_CODE_POINTS:
      return 4;
    case ZD_ELEM_DOUBLE:
    case ZD_ELEM_INT64:
    case ZD_ELEM_UINT64:
      return 8;
    default:
      return 0;
  }
}

double zd_RawValue(uint32_t elementType, const void* raw) {
  const unsigned char* b = static_cast<const unsigned char*>(raw);
  switch (elementType) {
    case ZD_ELEM_INT8:
      return loaded<int8_t>(b);
    case ZD_ELEM_UINT8:
    case ZD_ELEM_UTF8:
      return loaded<uint8_t>(b);
    case ZD_ELEM_INT16:
      return loaded<int16_t>(b);
    case ZD_ELEM_UINT16:
    case ZD_ELEM_UTF16:
      return loaded<uint16_t>(b);
    case ZD_ELEM_INT32:
      return loaded<int32_t>(b);
    case ZD_ELEM_UINT32:
    case ZD_ELEM_UTF32:
    case ZD_ELEM_CODE_POINTS:
      return loaded<uint32_t>(b);
    case ZD_ELEM_INT64:
      return loaded<int64_t>(b);
    case ZD_ELEM_UINT64:
      return loaded<uint64_t>(b);
    case ZD_ELEM_SINGLE:
      return loaded<float>(b);
    case ZD_ELEM_DOUBLE:
      return loaded<double>(b);
    default:
      return 0.0;
  }
}

// ---------------------------------------------------------------- values in memory

double zd_PartValue(const ZdFile* file, const ZdPart* part, size_t i) {
  const size_t size = zd_ElementSize(part->elementType);
  unsigned char host[8];
  memcpy(host, part->bytes + i * size, size);
  if (file->bigEndian != hostIsBigEndian() && part->elementType != ZD_ELEM_CODE_POINTS) {
    swapEach(host, size, 1);
  }
  return zd_RawValue(part->elementType, host);
}

bool zd_PartValueExact(const ZdFile* file, const ZdPart* part, size_t i, double* value) {
  *value = zd_PartValue(file, part, i);
  const unsigned char* b = part->bytes + i * zd_ElementSize(part->elementType);
  // 2^63 and 2^64 as doubles: a value that rounded up to them is no integer of the part.
  if (part->elementType == ZD_ELEM_INT64) {
    const int64_t stored = static_cast<int64_t>(zd_ReadU64(b, file->bigEndian));
    return *value < 9223372036854775808.0 && static_cast<int64_t>(*value) == stored;
  }
  if (part->elementType == ZD_ELEM_UINT64) {
    const uint64_t stored = zd_ReadU64(b, file->bigEndian);
    return *value < 18446744073709551616.0 && static_cast<uint64_t>(*value) == stored;
  }
  return true;  // every other type converts to double exactly
}

void zd_FormatPartValue(const ZdFile* file, const ZdPart* part, size_t i, char* out, size_t size) {
  const unsigned char* b = part->bytes + i * zd_ElementSize(part->elementType);
  if (part->elementType == ZD_ELEM_INT64) {
    snprintf(out, size, "%" PRId64, static_cast<int64_t>(zd_ReadU64(b, file->bigEndian)));
  } else if (part->elementType == ZD_ELEM_UINT64) {
    snprintf(out, size, "%" PRIu64, zd_ReadU64(b, file->bigEndian));
  } else {
    snprintf(out, size, "%.17g", zd_PartValue(file, part, i));
  }
}

int zd_ComparePartValues(const ZdFile* file, const ZdPart* part, size_t i, size_t j) {
  const size_t size = zd_ElementSize(part->elementType);
  if (part->elementType == ZD_ELEM_INT64) {
    const int64_t x = static_cast<int64_t>(zd_ReadU64(part->bytes + i * size, file->bigEndian));
    const int64_t y = static_cast<int64_t>(zd_ReadU64(part->bytes + j * size, file->bigEndian));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (part->elementType == ZD_ELEM_UINT64) {
    const uint64_t x = zd_ReadU64(part->bytes + i * size, file->bigEndian);
    const uint64_t y = zd_ReadU64(part->bytes + j * size, file->bigEndian);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const double x = zd_PartValue(file, part, i);
  const double y = zd_PartValue(file, part, j);
  return x < y ? -1 : x > y ? 1 : 0;
}

uint32_t zd_PartCode(const ZdFile* file, const ZdPart* part, size_t i) {
  const double v = zd_PartValue(file, part, i);
  // Codes stored as signed or floating-point numbers: anything that is no
  // code point shows as the replacement character.
  return v >= 0.0 && v <= 1114111.0 ? static_cast<uint32_t>(v) : 0xFFFDu;
}

uint32_t zd_PartIndex(const ZdFile* file, const ZdPart* part, size_t i) {
  return zd_ReadU32(part->bytes + 4 * i, file->bigEndian);
}
