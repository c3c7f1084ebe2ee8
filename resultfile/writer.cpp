// Result file writer: the 128-byte header, tagged elements and the nested
// array and structure elements of the Level-5 matrix data file.
//
// An ELEM_ARRAY element's sizes and content come from the one walk of the
// logging (logging/layout.cpp), split by item kind: the sizes first, so that
// the tag can be written before the content, then the walk's sub-elements,
// each written as it comes. Any element that does not fit the format's
// 32-bit signed count fails before a byte of it is written.
//
// Every number goes out little-endian whatever the host: tags are built byte
// by byte, small data blocks (flags, dimensions, the small form) are encoded
// by shifting, and big data blocks go out straight from their buffers in one
// write on a little-endian host or as converted chunks on a big-endian one.
// The writer allocates nothing, and every byte passes through zvk_WriteAt so
// that a test can make any one write come out short. The seam also counts
// the bytes, and every element's bytes put out (with those it accounted for
// without a write) are compared with its size: a write pass that drifts
// from its size fails on the element where it happens.
//
// The rows of a streamed variable are not in memory. When a run's file is
// planned, the walk writes nothing and gives each stream the offset of its
// rows; at the end they are in the file at that offset, and are left there
// or moved down to where the element now puts them (a run stopped early
// leaves less before them), through the stream's own staging.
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

size_t zvk_WriteAt(RtFile* file, int64_t offset, const void* data, size_t bytes) {
  zvkWriteFaults.writeCount++;
  size_t written;
  if (zvkWriteFaults.failAt != 0 && zvkWriteFaults.writeCount == zvkWriteFaults.failAt &&
      bytes > 0) {
    // The planned failure: only the first half goes out, like a disk that fills up mid-write.
    written = rt_WriteAt(file, offset, data, bytes / 2);
  } else {
    written = rt_WriteAt(file, offset, data, bytes);
  }
  zvkWriteFaults.bytesWritten += static_cast<int64_t>(written);
  if (zvkWriteFaults.skewAt != 0 && zvkWriteFaults.writeCount == zvkWriteFaults.skewAt) {
    const uint8_t extra = 0;
    if (rt_WriteAt(file, offset + static_cast<int64_t>(written), &extra, 1) == 1) {
      zvkWriteFaults.bytesWritten += 1;
    }
  }
  return written;
}

ZvkOutput zvk_OutputAt(RtFile* file, int64_t offset) {
  return {file, offset, ZVK_ROWS_REFUSED, nullptr, 0};
}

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

// Writes `nBytes` bytes at the output's offset and moves past them; 0 when all went out.
int writeBytes(ZvkOutput* out, const void* data, size_t nBytes) {
  if (zvk_WriteAt(out->file, out->offset, data, nBytes) != nBytes) return 1;
  out->offset += static_cast<int64_t>(nBytes);
  return 0;
}

// Writes a data block of numbers of `width` bytes in little-endian order.
int writeData(ZvkOutput* out, const void* data, size_t nBytes, unsigned width) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  if (width == 1 || (rt_HostIsLittleEndian() && nBytes > smallBlockBytes))
    return writeBytes(out, in, nBytes);
  uint8_t chunk[chunkBytes];
  size_t done = 0;
  while (done < nBytes) {
    size_t part = nBytes - done < chunkBytes ? nBytes - done : chunkBytes;
    encodeLittleEndian(chunk, in + done, part, width);
    if (writeBytes(out, chunk, part) != 0) return 1;
    done += part;
  }
  return 0;
}

int writeTag(ZvkOutput* out, int32_t elementType, int64_t nBytes) {
  uint8_t tag[8];
  put32(tag, static_cast<uint32_t>(elementType));
  put32(tag + 4, static_cast<uint32_t>(nBytes));
  return writeBytes(out, tag, sizeof tag);
}

// Zero bytes after data of nBytes, up to the next multiple of 8.
int writeFill(ZvkOutput* out, int64_t nBytes) {
  static const uint8_t zeros[8] = {0};
  const size_t fill = static_cast<size_t>((8 - nBytes % 8) % 8);
  return fill > 0 ? writeBytes(out, zeros, fill) : 0;
}

// The small form: type and count in one word, then the data bytes and zeros up to 4.
int writeSmall(ZvkOutput* out, int32_t elementType, const void* data, int64_t nBytes) {
  uint8_t small[8] = {0};
  put32(small, static_cast<uint32_t>(elementType) | (static_cast<uint32_t>(nBytes) << 16));
  if (nBytes > 0) {
    encodeLittleEndian(small + 4, static_cast<const uint8_t*>(data), static_cast<size_t>(nBytes),
                       elementTypeWidth(elementType));
  }
  return writeBytes(out, small, sizeof small);
}

// One data element, in the small or the normal form.
int writeDataElement(ZvkOutput* out, int32_t elementType, int64_t nBytes, const void* data) {
  if (nBytes < 0 || nBytes > kZvkMaxElementBytes) return 1;
  if (data == nullptr && nBytes > 0) return 1;  // rows that are not in memory (a stream's)
  if (nBytes <= 4) return writeSmall(out, elementType, data, nBytes);
  if (writeTag(out, elementType, nBytes) != 0) return 1;
  if (writeData(out, data, static_cast<size_t>(nBytes), elementTypeWidth(elementType)) != 0)
    return 1;
  return writeFill(out, nBytes);
}

// Copies `nBytes` of the file from `from` down to the output's offset in
// pieces the size of `scratch`, each read before it is written over.
int moveDown(ZvkOutput* out, int64_t from, int64_t nBytes, char* scratch, size_t scratchBytes) {
  if (scratch == nullptr || scratchBytes == 0) return 1;
  int64_t done = 0;
  while (done < nBytes) {
    const size_t piece = nBytes - done < static_cast<int64_t>(scratchBytes)
                             ? static_cast<size_t>(nBytes - done)
                             : scratchBytes;
    if (rt_ReadAt(out->file, from + done, scratch, piece) != piece) return 1;
    if (writeBytes(out, scratch, piece) != 0) return 1;
    done += static_cast<int64_t>(piece);
  }
  return 0;
}

// The data element of a streamed variable's rows, as the output says.
int streamedRowsElement(ZvkOutput* out, int32_t elementType, int64_t nBytes,
                        const LogVariable* var) {
  const LogStream* stream = var->stream;
  switch (out->streamedRows) {
    case ZVK_ROWS_PLANNED:
      // Rows of a stream always take the normal form (more than 4 bytes are planned).
      if (nBytes <= 4) return 1;
      log_StreamRowsTo(const_cast<LogVariable*>(var), out->sink, out->offset + 8);
      out->offset += zvk_TaggedSize(nBytes);
      out->bytesNotWritten += zvk_TaggedSize(nBytes);
      return 0;
    case ZVK_ROWS_PLACED: {
      const int64_t from = stream->dataOffset;
      if (nBytes <= 4) {  // few enough rows left to go into the tag's word
        uint8_t bytes[4];
        if (nBytes > 0 && rt_ReadAt(out->file, from, bytes, static_cast<size_t>(nBytes)) !=
                              static_cast<size_t>(nBytes)) {
          return 1;
        }
        return writeSmall(out, elementType, bytes, nBytes);
      }
      if (writeTag(out, elementType, nBytes) != 0) return 1;
      // The rows never move up: nothing before them takes more room than planned.
      if (out->offset > from) return 1;
      if (out->offset == from) {
        out->offset += nBytes;
        out->bytesNotWritten += nBytes;
      } else {
        size_t scratchBytes = 0;
        char* scratch = log_StreamScratch(var, &scratchBytes);
        if (moveDown(out, from, nBytes, scratch, scratchBytes) != 0) return 1;
      }
      return writeFill(out, nBytes);
    }
    default:
      return 1;
  }
}

// The visitor of the walk: each nested tag and data element as it comes;
// in planning, only the offsets move.
int visitArrayTag(void* context, int64_t contentBytes) {
  ZvkOutput* out = static_cast<ZvkOutput*>(context);
  if (out->streamedRows == ZVK_ROWS_PLANNED) {
    out->offset += 8;
    out->bytesNotWritten += 8;
    return 0;
  }
  return writeTag(out, ELEM_ARRAY, contentBytes);
}

int visitData(void* context, int32_t elementType, int64_t nBytes, const void* bytes,
              const LogVariable* rowsOf) {
  ZvkOutput* out = static_cast<ZvkOutput*>(context);
  if (rowsOf != nullptr && rowsOf->stream != nullptr) {
    return streamedRowsElement(out, elementType, nBytes, rowsOf);
  }
  if (out->streamedRows == ZVK_ROWS_PLANNED) {
    out->offset += zvk_TaggedSize(nBytes);
    out->bytesNotWritten += zvk_TaggedSize(nBytes);
    return 0;
  }
  return writeDataElement(out, elementType, nBytes, bytes);
}

LogElementVisitor writerFor(ZvkOutput* out) { return {visitArrayTag, visitData, out}; }

// Where an element's bytes stand before it is written, to check them after.
struct ElementStart {
  int64_t seamBytes;
  int64_t notWritten;
  int64_t offset;
};

ElementStart elementStart(const ZvkOutput* out) {
  return {zvkWriteFaults.bytesWritten, out->bytesNotWritten, out->offset};
}

// The element must have put out exactly its tagged size, counting what was
// accounted for without a write: a change to the walk's sizes but not to
// what it hands over fails here, on this element, instead of leaving a
// file whose counts do not match its content.
int checkElement(const ZvkOutput* out, const ElementStart& start, int64_t contentBytes) {
  const int64_t expected = zvk_TaggedSize(contentBytes);
  const int64_t accounted =
      zvkWriteFaults.bytesWritten - start.seamBytes + (out->bytesNotWritten - start.notWritten);
  return accounted == expected && out->offset - start.offset == expected ? 0 : 1;
}

// An array's element: its tag and content, the rows of a log variable (`rowsOf`) on `rows`.
int writeArrayElement(ZvkOutput* out, const ArrayDescriptor* array, int64_t rows,
                      const LogVariable* rowsOf, int64_t* contentBytes) {
  const int64_t content = log_ArrayContentBytes(array, rows);
  if (content < 0) return 1;
  *contentBytes = content;
  const LogElementVisitor visitor = writerFor(out);
  if (visitor.arrayTag(out, content) != 0) return 1;
  return log_VisitArray(array, rows, rowsOf, &visitor) != 0 ? 1 : 0;
}

int writeStructElement(ZvkOutput* out, const StructLogVariable* structVar, int basis,
                       int64_t* contentBytes) {
  LogStructSizes sizes;
  if (!log_StructSizes(structVar, basis, &sizes)) return 1;
  *contentBytes = sizes.content;
  const LogElementVisitor visitor = writerFor(out);
  if (visitor.arrayTag(out, sizes.content) != 0) return 1;
  return log_VisitStruct(structVar, basis, &sizes, &visitor) != 0 ? 1 : 0;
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

}  // namespace

int zvk_WriteHeader(ZvkOutput* out) {
  static const char headerText[] = "ZORVIK 5.0 ZVK-file";
  static const uint8_t versionAndEndian[4] = {0x00, 0x01, 0x49, 0x4D};
  char spaces[16];
  memset(spaces, ' ', sizeof spaces);

  // Any short write ends the header at once: padding after a cut text would
  // leave a wrong header that still adds up to 128 bytes.
  const size_t textBytes = sizeof headerText - 1;
  if (writeBytes(out, headerText, textBytes) != 0) return 1;
  const size_t padBytes = 124 - textBytes;
  if (writeBytes(out, spaces, padBytes % 16) != 0) return 1;
  for (size_t block = 0; block < padBytes / 16; block++) {
    if (writeBytes(out, spaces, 16) != 0) return 1;
  }
  return writeBytes(out, versionAndEndian, sizeof versionAndEndian);
}

int zvk_WriteItem(ZvkOutput* out, ZvkItem* item, int itemKind) {
  const ElementStart start = elementStart(out);
  if (item->elementType != ELEM_ARRAY) {
    if (writeDataElement(out, item->elementType, item->nBytes, item->data) != 0) return 1;
    return checkElement(out, start, item->nBytes);
  }
  if (rt_ProcessZvkItem(out, item, itemKind, 0) != 0) return 1;
  if (writeTag(out, ELEM_ARRAY, item->nBytes) != 0) return 1;
  if (rt_ProcessZvkItem(out, item, itemKind, 1) != 0) return 1;
  return checkElement(out, start, item->nBytes);
}

int rt_ProcessZvkItem(ZvkOutput* out, ZvkItem* item, int itemKind, int doWrite) {
  if (refuseUnhandledKind(itemKind) != 0) return -1;
  const LogElementVisitor visitor = writerFor(out);
  int64_t content = -1;
  int result = 0;
  switch (itemKind) {
    case ARRAY_ITEM: {
      const ArrayDescriptor* array = static_cast<const ArrayDescriptor*>(item->data);
      content = log_ArrayContentBytes(array, array->nRows);
      if (doWrite && content >= 0) result = log_VisitArray(array, array->nRows, nullptr, &visitor);
      break;
    }
    case STRUCT_VAR_ITEM: {
      const StructLogVariable* structVar = static_cast<const StructLogVariable*>(item->data);
      LogStructSizes sizes;
      if (log_StructSizes(structVar, LOG_ROWS_NOW, &sizes)) content = sizes.content;
      if (doWrite && content >= 0)
        result = log_VisitStruct(structVar, LOG_ROWS_NOW, &sizes, &visitor);
      break;
    }
    default: {  // SIGNALS_ITEM
      const SignalsStruct* signals = static_cast<const SignalsStruct*>(item->data);
      content = log_SignalsContentBytes(signals, LOG_ROWS_NOW);
      if (doWrite && content >= 0) result = log_VisitSignals(signals, LOG_ROWS_NOW, &visitor);
      break;
    }
  }
  if (content < 0 || result != 0) return 1;
  if (!doWrite) item->nBytes = static_cast<int32_t>(content);
  return 0;
}

int zvk_WriteVariable(ZvkOutput* out, const LogVariable* var, int basis) {
  const ElementStart start = elementStart(out);
  int64_t content = 0;
  if (writeArrayElement(out, var, log_FileRows(var, basis), var, &content) != 0) return 1;
  return checkElement(out, start, content);
}

int zvk_WriteStruct(ZvkOutput* out, const StructLogVariable* structVar, int basis) {
  const ElementStart start = elementStart(out);
  int64_t content = 0;
  if (writeStructElement(out, structVar, basis, &content) != 0) return 1;
  return checkElement(out, start, content);
}

int zvk_WriteRecord(ZvkOutput* out, const LogRecordVariable* record) {
  const ElementStart start = elementStart(out);
  const int64_t content = log_RecordContentBytes(record);
  if (content < 0) return 1;
  const LogElementVisitor visitor = writerFor(out);
  if (visitor.arrayTag(out, content) != 0) return 1;
  if (log_VisitRecord(record, &visitor) != 0) return 1;
  return checkElement(out, start, content);
}
