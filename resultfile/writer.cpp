// Result file writer: the 128-byte header, tagged elements and the nested
// array and structure elements of the Level-5 matrix data file, written
// from the plan of the file (resultfile/layout.cpp).
//
// An element is written where its placed plan puts it: the tags, flags,
// dimensions, names, field names and items are assembled in a buffer of
// fixed size and go out in one write per stretch of the file between rows
// that stay where they are; rows in memory too big for the buffer go out
// straight from their buffers. Any element that does not fit the format's
// 32-bit signed count is left unplaced by the plan and fails before a byte
// of it is written. The item writer of the base design (zvk_WriteItem,
// rt_ProcessZvkItem with its size pass and write pass) plans its one item
// and writes it the same way.
//
// Every number goes out little-endian whatever the host: tags and small
// data blocks are built byte by byte or by shifting, and big data blocks go
// out straight from their buffers on a little-endian host or converted
// through the buffer on a big-endian one. Every byte passes through
// zvk_WriteAt so that a test can make any one write come out short. The
// seam also counts the bytes, and every element's bytes put out (with those
// left in place) are compared with its placed size: a write that puts out
// more than it was given fails on the element where it happens.
//
// The rows of a streamed variable are not in memory: they are in the file
// at the offset the plan gave them before the first step. At the end they
// are left there, or moved down to where the element now puts them (a run
// stopped early leaves less before them), through the stream's own staging.
//
// One element, in its normal form (data of more than 4 bytes) and its small
// form (4 bytes or fewer, 0 included), offsets in bytes:
//
//   normal  0        4        8                8+n        8+n rounded up to 8
//           +--------+--------+----------------+----------+
//           |  type  |   n    |  n data bytes  | 0 fill   |
//           +--------+--------+----------------+----------+
//   small   0    2    4        8
//           +----+----+--------+
//           |type| n  | data,0 |
//           +----+----+--------+
//
// An ELEM_ARRAY element's data are sub-elements: array flags, dimensions,
// name, then the real (and imaginary) part, or for a structure the field
// name length, the field names and one ELEM_ARRAY per field. The empty
// 0 x 0 "time" item of a structure that does not record its time is 56
// bytes:
//
//   0e 00 00 00 30 00 00 00   ELEM_ARRAY, 48 bytes of content
//   06 00 00 00 08 00 00 00   flags: ELEM_UINT32, 8 bytes
//   06 00 00 00 00 00 00 00     CLASS_DOUBLE, no logical or complex flag; 0
//   05 00 00 00 08 00 00 00   dimensions: ELEM_INT32, 8 bytes
//   00 00 00 00 00 00 00 00     0 x 0
//   01 00 04 00 74 69 6d 65   name, small form: ELEM_INT8, 4 bytes, "time"
//   09 00 00 00 00 00 00 00   real part, small form: ELEM_DOUBLE, no bytes
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/platform.h"
#include "resultfile/resultfile.h"

WriteFaultPlan zvkWriteFaults = {0, 0, 0, 0};

void zvk_SetWriteFaults(long failAt) {
  zvkWriteFaults.failAt = failAt;
  zvkWriteFaults.writeCount = 0;
  zvkWriteFaults.skewAt = 0;
  zvkWriteFaults.bytesWritten = 0;
}

void zvk_SetWriteSkew(long skewAt) {
  zvkWriteFaults.skewAt = skewAt;
  zvkWriteFaults.writeCount = 0;
  zvkWriteFaults.bytesWritten = 0;
}

namespace {

// The seam's counters, kept by whichever thread writes.
std::mutex seamMutex;

}  // namespace

size_t zvk_WriteAt(RtFile* file, int64_t offset, const void* data, size_t bytes) {
  bool fail = false;
  bool skew = false;
  {
    std::lock_guard<std::mutex> counting(seamMutex);
    const long index = ++zvkWriteFaults.writeCount;
    fail = zvkWriteFaults.failAt != 0 && index == zvkWriteFaults.failAt && bytes > 0;
    skew = zvkWriteFaults.skewAt != 0 && index == zvkWriteFaults.skewAt;
  }
  // The planned failure: only the first half goes out, like a disk that fills up mid-write.
  size_t written = rt_WriteAt(file, offset, data, fail ? bytes / 2 : bytes);
  size_t extraWritten = 0;
  if (skew) {
    const uint8_t extra = 0;
    extraWritten = rt_WriteAt(file, offset + static_cast<int64_t>(written), &extra, 1);
  }
  std::lock_guard<std::mutex> counting(seamMutex);
  zvkWriteFaults.bytesWritten += static_cast<int64_t>(written + extraWritten);
  return written;
}

bool zvk_CountWindowWrite(size_t bytes) {
  std::lock_guard<std::mutex> counting(seamMutex);
  const long index = ++zvkWriteFaults.writeCount;
  if (zvkWriteFaults.failAt != 0 && index == zvkWriteFaults.failAt && bytes > 0) return false;
  zvkWriteFaults.bytesWritten += static_cast<int64_t>(bytes);
  return true;
}

ZvkOutput zvk_OutputAt(RtFile* file, int64_t offset) { return {file, offset}; }

namespace {

// The data blocks go out as the host holds them on a little-endian host, so
// a double must be the 8-byte IEEE 754 number the file declares, and the
// host must keep whole numbers in one of the two plain byte orders.
static_assert(sizeof(double) == 8, "the file's doubles are 8 bytes");
static_assert(std::numeric_limits<double>::is_iec559, "the file's doubles are IEEE 754");
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559,
              "the file's singles are 4-byte IEEE 754");
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && defined(__ORDER_BIG_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__,
              "the writer handles little- and big-endian hosts only");
#endif

// Data blocks up to this size are always encoded by shifting (flags, dims, the small form).
const size_t smallBlockBytes = 16;
// Chunk of the converting path for big blocks on a big-endian host.
const size_t chunkBytes = 64;

void put16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

void put64(uint8_t* out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out + 4, static_cast<uint32_t>(value >> 32));
}

// Bytes of one number of an element type; 1 for byte-wise data (names, field names).
unsigned elementTypeWidth(int32_t elementType) {
  switch (elementType) {
    case ELEM_INT16:
    case ELEM_UINT16:
      return 2;
    case ELEM_INT32:
    case ELEM_UINT32:
    case ELEM_SINGLE:
      return 4;
    case ELEM_DOUBLE:
      return 8;
    default:
      return 1;
  }
}

// Copies nBytes of host-order numbers of `width` bytes into `out` as
// little-endian bytes (`out` may be `in` itself); a trailing partial number
// is copied as it stands.
void encodeLittleEndian(uint8_t* out, const uint8_t* in, size_t nBytes, unsigned width) {
  size_t i = 0;
  if (width == 2) {
    for (; i + 2 <= nBytes; i += 2) {
      uint16_t v;
      memcpy(&v, in + i, 2);
      put16(out + i, v);
    }
  } else if (width == 4) {
    for (; i + 4 <= nBytes; i += 4) {
      uint32_t v;
      memcpy(&v, in + i, 4);
      put32(out + i, v);
    }
  } else if (width == 8) {
    for (; i + 8 <= nBytes; i += 8) {
      uint64_t v;
      memcpy(&v, in + i, 8);
      put64(out + i, v);
    }
  }
  if (i < nBytes && out != in) memcpy(out + i, in + i, nBytes - i);
}

}  // namespace

void zvk_PutInFileOrder(void* data, size_t bytes, unsigned width) {
  if (rt_HostIsLittleEndian()) return;
  uint8_t* numbers = static_cast<uint8_t*>(data);
  encodeLittleEndian(numbers, numbers, bytes, width);  // each number is read before it is written
}

namespace {

// The bytes of a stretch of the file, put together before they are written.
const size_t kAssemblyBytes = 16384;

struct Assembly {
  ZvkOutput* out;           // out->offset: where the next byte put goes
  int64_t start;            // file offset of bytes[0]
  size_t used;              // bytes put and not yet written
  int64_t inPlace;          // rows found where they belong, not written again
  ZvkRendering* rendering;  // NULL: the bytes go into out->file; else they are kept here
  int64_t rendered;         // bytes kept in the rendering
  uint8_t bytes[kAssemblyBytes];
};

void startAssembly(Assembly* a, ZvkOutput* out, ZvkRendering* rendering = nullptr) {
  a->out = out;
  a->start = out->offset;
  a->used = 0;
  a->inPlace = 0;
  a->rendering = rendering;
  a->rendered = 0;
}

// Keeps `bytes` bytes for file offset `offset` in the rendering: after its
// last stretch when they follow it, else in a stretch of their own.
int keepRendered(ZvkRendering* r, int64_t offset, const void* data, size_t bytes) {
  if (r->used + bytes > r->room) {
    size_t room = r->room < 4096 ? 4096 : r->room;
    while (room < r->used + bytes) room *= 2;
    void* grown = log_Realloc(r->bytes, room);
    if (grown == nullptr) return 1;
    r->bytes = static_cast<uint8_t*>(grown);
    r->room = room;
  }
  ZvkStretch* last = r->numStretches > 0 ? &r->stretches[r->numStretches - 1] : nullptr;
  if (last == nullptr || last->offset + static_cast<int64_t>(last->bytes) != offset) {
    if (last != nullptr && last->offset + static_cast<int64_t>(last->bytes) > offset) return 1;
    if (r->numStretches == kZvkMostStretches) return 1;
    last = &r->stretches[r->numStretches++];
    last->offset = offset;
    last->at = r->used;
    last->bytes = 0;
  }
  std::memcpy(r->bytes + r->used, data, bytes);
  r->used += bytes;
  last->bytes += bytes;
  return 0;
}

// Writes (or keeps) what was put so far; 0 when all of it went out.
int flush(Assembly* a) {
  if (a->used > 0) {
    if (a->rendering != nullptr) {
      if (keepRendered(a->rendering, a->start, a->bytes, a->used) != 0) return 1;
      a->rendered += static_cast<int64_t>(a->used);
    } else if (zvk_WriteAt(a->out->file, a->start, a->bytes, a->used) != a->used) {
      return 1;
    }
  }
  a->used = 0;
  a->start = a->out->offset;
  return 0;
}

// Puts `nBytes` bytes of numbers of `width` bytes at the next offset, in the
// file's byte order. A block too big for what is left of the buffer goes
// out straight from `data` when no conversion is needed.
int put(Assembly* a, const void* data, size_t nBytes, unsigned width) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  if (nBytes > kAssemblyBytes - a->used && (width == 1 || rt_HostIsLittleEndian())) {
    if (flush(a) != 0) return 1;
    if (nBytes >= kAssemblyBytes && a->rendering != nullptr) {
      if (keepRendered(a->rendering, a->out->offset, in, nBytes) != 0) return 1;
      a->rendered += static_cast<int64_t>(nBytes);
      a->out->offset += static_cast<int64_t>(nBytes);
      a->start = a->out->offset;
      return 0;
    }
    if (nBytes >= kAssemblyBytes) {
      if (zvk_WriteAt(a->out->file, a->out->offset, in, nBytes) != nBytes) return 1;
      a->out->offset += static_cast<int64_t>(nBytes);
      a->start = a->out->offset;
      return 0;
    }
  }
  while (nBytes > 0) {
    if (a->used == kAssemblyBytes && flush(a) != 0) return 1;
    size_t part = kAssemblyBytes - a->used;
    if (part >= nBytes) {
      part = nBytes;
    } else {
      part -= part % width;  // no number is split between two writes
    }
    encodeLittleEndian(a->bytes + a->used, in, part, width);
    a->used += part;
    a->out->offset += static_cast<int64_t>(part);
    in += part;
    nBytes -= part;
  }
  return 0;
}

int putWords(Assembly* a, const uint32_t* words, size_t count) {
  return put(a, words, 4 * count, 4);
}

int putTag(Assembly* a, int32_t elementType, int64_t nBytes) {
  const uint32_t tag[2] = {static_cast<uint32_t>(elementType), static_cast<uint32_t>(nBytes)};
  return putWords(a, tag, 2);
}

// Zero bytes after data of nBytes, up to the next multiple of 8.
int putFill(Assembly* a, int64_t nBytes) {
  static const uint8_t zeros[8] = {0};
  return put(a, zeros, static_cast<size_t>((8 - nBytes % 8) % 8), 1);
}

// The small form: type and count in one word, then the data bytes and zeros up to 4.
int putSmall(Assembly* a, int32_t elementType, const void* data, int64_t nBytes) {
  uint8_t small[8] = {0};
  put32(small, static_cast<uint32_t>(elementType) | (static_cast<uint32_t>(nBytes) << 16));
  if (nBytes > 0) {
    encodeLittleEndian(small + 4, static_cast<const uint8_t*>(data), static_cast<size_t>(nBytes),
                       elementTypeWidth(elementType));
  }
  return put(a, small, sizeof small, 1);
}

// One data element, in the small or the normal form.
int putData(Assembly* a, int32_t elementType, int64_t nBytes, const void* data) {
  if (nBytes < 0 || nBytes > kZvkMaxElementBytes) return 1;
  if (data == nullptr && nBytes > 0) return 1;  // rows that are not in memory (a stream's)
  if (nBytes <= 4) return putSmall(a, elementType, data, nBytes);
  if (putTag(a, elementType, nBytes) != 0) return 1;
  if (put(a, data, static_cast<size_t>(nBytes), elementTypeWidth(elementType)) != 0) return 1;
  return putFill(a, nBytes);
}

// Copies `nBytes` of the file from `from` down to the output's offset in
// pieces the size of `scratch`, each read before it is written over.
int moveDown(Assembly* a, int64_t from, int64_t nBytes, char* scratch, size_t scratchBytes) {
  if (scratch == nullptr || scratchBytes == 0) return 1;
  int64_t done = 0;
  while (done < nBytes) {
    const size_t piece = nBytes - done < static_cast<int64_t>(scratchBytes)
                             ? static_cast<size_t>(nBytes - done)
                             : scratchBytes;
    if (rt_ReadAt(a->out->file, from + done, scratch, piece) != piece) return 1;
    if (zvk_WriteAt(a->out->file, a->out->offset, scratch, piece) != piece) return 1;
    a->out->offset += static_cast<int64_t>(piece);
    done += static_cast<int64_t>(piece);
  }
  a->start = a->out->offset;
  return 0;
}

// The rows of a streamed variable, in the file at the stream's offset: left
// there when the element puts them there, else moved down to the output's
// offset; never up, since nothing before them takes more room than planned.
int putStreamedRows(Assembly* a, int32_t elementType, int64_t nBytes, const LogVariable* var) {
  if (a->rendering != nullptr) return 1;  // rows of a run's stream are not rendered
  const int64_t from = log_StreamOffset(var);
  if (nBytes <= 4) {  // few enough rows left to go into the tag's word
    uint8_t bytes[4];
    if (nBytes > 0 && rt_ReadAt(a->out->file, from, bytes, static_cast<size_t>(nBytes)) !=
                          static_cast<size_t>(nBytes)) {
      return 1;
    }
    return putSmall(a, elementType, bytes, nBytes);
  }
  if (putTag(a, elementType, nBytes) != 0 || flush(a) != 0) return 1;
  const int64_t to = a->out->offset;
  if (to > from) return 1;
  if (to == from) {
    a->out->offset += nBytes;
    a->start = a->out->offset;
    a->inPlace += nBytes;
  } else {
    size_t scratchBytes = 0;
    char* scratch = log_StreamScratch(var, &scratchBytes);
    if (moveDown(a, from, nBytes, scratch, scratchBytes) != 0) return 1;
  }
  return putFill(a, nBytes);
}

// Data that lie in the file at the output's offset already, put there by
// others: the tag, then the offset moves past them.
int putFiledData(Assembly* a, int32_t elementType, int64_t nBytes) {
  if (nBytes <= 4 || nBytes > kZvkMaxElementBytes) return 1;  // the normal form only
  if (putTag(a, elementType, nBytes) != 0 || flush(a) != 0) return 1;
  a->out->offset += nBytes;
  a->start = a->out->offset;
  a->inPlace += nBytes;
  return putFill(a, nBytes);
}

// A numeric or character array element's content: flags, dimensions (a
// matrix signal's with its rows last), name, real and imaginary part.
int putArrayContent(Assembly* a, const ZvkPiece& piece) {
  const ArrayDescriptor* array = piece.array;
  const uint32_t flags[2] = {
      static_cast<uint32_t>(array->arrayClass | array->logicalFlag | array->complexFlag), 0};
  const uint32_t rows = static_cast<uint32_t>(piece.rows);
  const bool matrix = array->nDims == 2;
  const uint32_t dims[3] = {matrix ? static_cast<uint32_t>(array->dims[0]) : rows,
                            static_cast<uint32_t>(matrix ? array->dims[1] : array->nCols), rows};
  if (putData(a, ELEM_UINT32, sizeof flags, flags) != 0) return 1;
  if (putData(a, ELEM_INT32, matrix ? 12 : 8, dims) != 0) return 1;
  if (putData(a, ELEM_INT8, zvk_NameLength(array->name), array->name) != 0) return 1;
  const int32_t elementType = zvk_ClassToElementType(array->arrayClass);
  const int64_t partBytes = zvk_PiecePartBytes(&piece);
  const void* const parts[2] = {array->re, array->im};
  for (int part = 0; part < (array->complexFlag != 0 ? 2 : 1); part++) {
    int result;
    if (piece.filed) {
      result = putFiledData(a, elementType, partBytes);
    } else if (piece.rowsOf != nullptr && piece.rowsOf->stream != nullptr) {
      result = putStreamedRows(a, elementType, partBytes, piece.rowsOf);
    } else {
      result = putData(a, elementType, partBytes, parts[part]);
    }
    if (result != 0) return 1;
  }
  return 0;
}

// The piece at `index` (its tag unless `withTag` is 0) and, for a
// structure, all of its fields.
int putPiece(Assembly* a, const ZvkPlan* plan, int32_t index, bool withTag) {
  const ZvkPiece& piece = plan->pieces[index];
  if (withTag && putTag(a, ELEM_ARRAY, piece.contentBytes) != 0) return 1;
  if (piece.kind == ZVK_PIECE_ARRAY) return putArrayContent(a, piece);
  const uint32_t flags[2] = {CLASS_STRUCT, 0};
  const uint32_t dims[2] = {1, static_cast<uint32_t>(piece.numElements)};
  const int32_t slot = 64;
  if (putData(a, ELEM_UINT32, sizeof flags, flags) != 0) return 1;
  if (putData(a, ELEM_INT32, sizeof dims, dims) != 0) return 1;
  if (putData(a, ELEM_INT8, zvk_NameLength(piece.name), piece.name) != 0) return 1;
  if (putData(a, ELEM_INT32, sizeof slot, &slot) != 0) return 1;
  if (putData(a, ELEM_INT8, int64_t{64} * piece.numFields, piece.fieldNames) != 0) return 1;
  for (int32_t field = index + 1; field < piece.end; field = plan->pieces[field].end) {
    if (putPiece(a, plan, field, true) != 0) return 1;
  }
  return 0;
}

// Prints the diagnostic of an item kind the writer does not handle; -1 for
// those, 0 for the kinds it handles.
int refuseUnhandledKind(int itemKind) {
  switch (itemKind) {
    case ARRAY_ITEM:
    case STRUCT_VAR_ITEM:
    case SIGNALS_ITEM:
      return 0;
    case DATA_ITEM:
      fprintf(stderr, "Unexpected itemKind = DATA_ITEM in rt_ProcessZvkItem @A\n");
      return -1;
    default:
      fprintf(stderr, "Unexpected itemKind=%d in rt_ProcessZvkItem @B\n", itemKind);
      return -1;
  }
}

// Room for the plan of one item on the stack; a larger item (a signals
// structure of many signals) takes the heap.
const int32_t kItemPieces = 64;

struct ItemPlan {
  ZvkPiece pieces[kItemPieces];
  ZvkPlannedElement element[1];
  ZvkPlan plan;
};

// Plans `item` of `itemKind` and places it at `offset` (its tag there): 0,
// or 1 when it cannot be planned or does not fit its count.
int planItem(ItemPlan* storage, const ZvkItem* item, int itemKind, int64_t offset) {
  ZvkPlan* plan = &storage->plan;
  zvk_InitPlan(plan, storage->pieces, kItemPieces, storage->element, 1);
  int result = 1;
  switch (itemKind) {
    case ARRAY_ITEM:
      result = zvk_PlanArrayItem(plan, static_cast<const ArrayDescriptor*>(item->data));
      break;
    case STRUCT_VAR_ITEM:
      result = zvk_PlanStruct(plan, static_cast<const StructLogVariable*>(item->data));
      break;
    default:  // SIGNALS_ITEM
      result = zvk_PlanSignals(plan, static_cast<const SignalsStruct*>(item->data));
      break;
  }
  if (result == 0) result = zvk_PlacePlan(plan, 0, 1, offset, ZVK_ROWS_HELD);
  return result;
}

}  // namespace

namespace {

// The writer's one buffer: elements are written one at a time, on one thread.
Assembly theAssembly;

}  // namespace

int zvk_WritePlanned(ZvkOutput* out, const ZvkPlan* plan, int32_t element, int withTag) {
  const ZvkPlannedElement& planned = plan->elements[element];
  if (planned.bytes < 0) return 1;
  if (planned.bytes == 0) return 0;
  const int64_t tagBytes = withTag != 0 ? 0 : 8;
  if (out->offset != planned.offset + tagBytes) return 1;
  const int64_t seamBefore = zvkWriteFaults.bytesWritten;
  Assembly* a = &theAssembly;
  startAssembly(a, out);
  if (putPiece(a, plan, planned.firstPiece, withTag != 0) != 0 || flush(a) != 0) return 1;
  // Exactly the placed size must have gone out, counting the rows left in place.
  const int64_t expected = planned.bytes - tagBytes;
  const int64_t accounted = zvkWriteFaults.bytesWritten - seamBefore + a->inPlace;
  return accounted == expected && out->offset == planned.offset + planned.bytes ? 0 : 1;
}

namespace {

void fillHeader(uint8_t header[128]) {
  static const char headerText[] = "ZORVIK 5.0 ZVK-file";
  static const uint8_t versionAndEndian[4] = {0x00, 0x01, 0x49, 0x4D};
  memset(header, ' ', 124);
  memcpy(header, headerText, sizeof headerText - 1);
  memcpy(header + 124, versionAndEndian, sizeof versionAndEndian);
}

}  // namespace

void zvk_InitRendering(ZvkRendering* rendering) { *rendering = {}; }

void zvk_FreeRendering(ZvkRendering* rendering) {
  log_Free(rendering->bytes);
  *rendering = {};
}

int zvk_RenderHeader(ZvkRendering* rendering) {
  uint8_t header[128];
  fillHeader(header);
  return keepRendered(rendering, 0, header, sizeof header);
}

int zvk_RenderPlanned(ZvkRendering* rendering, const ZvkPlan* plan, int32_t element) {
  const ZvkPlannedElement& planned = plan->elements[element];
  if (planned.bytes < 0) return 1;
  if (planned.bytes == 0) return 0;
  const ZvkStretch* last =
      rendering->numStretches > 0 ? &rendering->stretches[rendering->numStretches - 1] : nullptr;
  if (last != nullptr && last->offset + static_cast<int64_t>(last->bytes) > planned.offset) {
    return 1;
  }
  ZvkOutput out = {nullptr, planned.offset};
  Assembly* a = &theAssembly;
  startAssembly(a, &out, rendering);
  if (putPiece(a, plan, planned.firstPiece, true) != 0 || flush(a) != 0) return 1;
  return a->rendered + a->inPlace == planned.bytes && out.offset == planned.offset + planned.bytes
             ? 0
             : 1;
}

uint8_t* zvk_RenderedAt(ZvkRendering* rendering, int64_t offset, size_t bytes) {
  for (int32_t i = 0; i < rendering->numStretches; i++) {
    const ZvkStretch& stretch = rendering->stretches[i];
    if (offset >= stretch.offset && offset + static_cast<int64_t>(bytes) <=
                                        stretch.offset + static_cast<int64_t>(stretch.bytes)) {
      return rendering->bytes + stretch.at + static_cast<size_t>(offset - stretch.offset);
    }
  }
  return nullptr;
}

int zvk_WriteRendering(RtFile* file, const ZvkRendering* rendering) {
  for (int32_t i = 0; i < rendering->numStretches; i++) {
    const ZvkStretch& stretch = rendering->stretches[i];
    if (zvk_WriteAt(file, stretch.offset, rendering->bytes + stretch.at, stretch.bytes) !=
        stretch.bytes) {
      return 1;
    }
  }
  return 0;
}

int zvk_WriteHeader(ZvkOutput* out) {
  uint8_t header[128];
  fillHeader(header);
  // One write: a short one leaves a prefix of the header and fails it.
  if (zvk_WriteAt(out->file, out->offset, header, sizeof header) != sizeof header) return 1;
  out->offset += static_cast<int64_t>(sizeof header);
  return 0;
}

int zvk_WriteItem(ZvkOutput* out, ZvkItem* item, int itemKind) {
  if (item->elementType != ELEM_ARRAY) {
    Assembly* a = &theAssembly;
    const int64_t start = out->offset;
    const int64_t seamBefore = zvkWriteFaults.bytesWritten;
    startAssembly(a, out);
    int result = putData(a, item->elementType, item->nBytes, item->data) != 0 || flush(a) != 0;
    const int64_t expected = zvk_TaggedSize(item->nBytes);
    if (result == 0 &&
        (zvkWriteFaults.bytesWritten - seamBefore != expected || out->offset - start != expected)) {
      result = 1;
    }
    return result;
  }
  if (rt_ProcessZvkItem(out, item, itemKind, 0) != 0) return 1;
  uint8_t tag[8];
  put32(tag, ELEM_ARRAY);
  put32(tag + 4, static_cast<uint32_t>(item->nBytes));
  const int64_t seamBefore = zvkWriteFaults.bytesWritten;
  if (zvk_WriteAt(out->file, out->offset, tag, sizeof tag) != sizeof tag) return 1;
  out->offset += 8;
  if (zvkWriteFaults.bytesWritten - seamBefore != 8) return 1;
  return rt_ProcessZvkItem(out, item, itemKind, 1) != 0 ? 1 : 0;
}

int rt_ProcessZvkItem(ZvkOutput* out, ZvkItem* item, int itemKind, int doWrite) {
  if (refuseUnhandledKind(itemKind) != 0) return -1;
  ItemPlan itemPlan;
  ItemPlan* storage = &itemPlan;
  // The write pass comes after the tag: the element's tag stands 8 bytes before.
  const int64_t tagOffset = doWrite && out != nullptr ? out->offset - 8 : 0;
  int result = planItem(storage, item, itemKind, tagOffset);
  // Rows of a stream are not in memory: a plain write of them fails.
  if (result == 0 && storage->plan.elements[0].streams) result = 1;
  if (result == 0) {
    const ZvkPlannedElement& planned = storage->plan.elements[0];
    const int64_t content = planned.bytes - 8;
    if (!doWrite) {
      item->nBytes = static_cast<int32_t>(content);
    } else {
      result = out == nullptr || content != item->nBytes ||
               zvk_WritePlanned(out, &storage->plan, 0, 0) != 0;
    }
  }
  zvk_FreePlan(&storage->plan);
  return result != 0 ? 1 : 0;
}

int zvk_WriteRecord(ZvkOutput* out, const LogRecordVariable* record) {
  ZvkPiece pieces[kItemPieces];
  ZvkPlannedElement element[1];
  ZvkPlan plan;
  zvk_InitPlan(&plan, pieces, kItemPieces, element, 1);
  int result = zvk_PlanRecord(&plan, record);
  if (result == 0) result = zvk_PlacePlan(&plan, 0, 1, out->offset, ZVK_ROWS_HELD);
  if (result == 0) result = zvk_WritePlanned(out, &plan, 0, 1);
  zvk_FreePlan(&plan);
  return result;
}
