// Result file writer: the 128-byte header, tagged elements and the nested
// array and structure elements of the Level-5 matrix data file.
//
// An ELEM_ARRAY element is handled in two passes by rt_ProcessZvkItem: the
// size pass adds up exactly the bytes the write pass will produce, so the
// tag can be written before its content; nothing is stored between calls.
// Sizes are added in 64 bits and any element that does not fit the format's
// 32-bit signed count fails before a byte of it is written.
//
// Every number goes out little-endian whatever the host: tags are built byte
// by byte, small data blocks (flags, dimensions, the small form) are encoded
// by shifting, and big data blocks go out straight from their buffers in one
// write on a little-endian host or as converted chunks on a big-endian one.
// The writer allocates nothing, and every byte passes through zvk_Fwrite so
// that a test can make any one write come out short. The seam also counts
// the bytes, and zvk_WriteItem compares the count with the size pass's
// figure after every element: a write pass that drifts from its size pass
// fails on the element where it happens.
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

size_t zvk_Fwrite(const void* data, size_t size, size_t count, FILE* file) {
  zvkWriteFaults.writeCount++;
  size_t written;
  if (zvkWriteFaults.failAt != 0 && zvkWriteFaults.writeCount == zvkWriteFaults.failAt &&
      count > 0) {
    // The planned failure: only the first half goes out, like a disk that fills up mid-write.
    written = fwrite(data, size, count / 2, file);
  } else {
    written = fwrite(data, size, count, file);
  }
  zvkWriteFaults.bytesWritten += static_cast<int64_t>(written * size);
  if (zvkWriteFaults.skewAt != 0 && zvkWriteFaults.writeCount == zvkWriteFaults.skewAt &&
      fputc(0, file) != EOF) {
    zvkWriteFaults.bytesWritten += 1;
  }
  return written;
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

// The tag's byte count is a signed 32-bit word.
const int64_t maxElementBytes = kZvkMaxElementBytes;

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
// little-endian bytes; a trailing partial number is copied as it stands.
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
  if (i < nBytes) memcpy(out + i, in + i, nBytes - i);
}

// 0 when all bytes went out.
int writeBytes(FILE* file, const void* data, size_t nBytes) {
  return zvk_Fwrite(data, 1, nBytes, file) == nBytes ? 0 : 1;
}

// Writes a data block of numbers of `width` bytes in little-endian order.
int writeData(FILE* file, const void* data, size_t nBytes, unsigned width) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  if (width == 1 || (rt_HostIsLittleEndian() && nBytes > smallBlockBytes))
    return writeBytes(file, in, nBytes);
  uint8_t chunk[chunkBytes];
  size_t done = 0;
  while (done < nBytes) {
    size_t part = nBytes - done < chunkBytes ? nBytes - done : chunkBytes;
    encodeLittleEndian(chunk, in + done, part, width);
    if (writeBytes(file, chunk, part) != 0) return 1;
    done += part;
  }
  return 0;
}

// Length of a name held in a 64-byte slot.
size_t nameLength(const char* name) {
  size_t n = 0;
  while (n < 64 && name[n] != '\0') n++;
  return n;
}

// Data bytes of an array descriptor's real (or imaginary) part, -1 when
// they do not fit a signed 32-bit count.
int64_t arrayDataBytes(const ArrayDescriptor* array) {
  if (array->nRows < 0 || array->nCols < 0) return -1;
  uint64_t elements = static_cast<uint64_t>(array->nRows) * static_cast<uint64_t>(array->nCols);
  uint64_t size = array->elementSize;
  if (size != 0 && elements > static_cast<uint64_t>(maxElementBytes) / size) return -1;
  return static_cast<int64_t>(elements * size);
}

// Writes one data sub-element (the write pass; the size pass counts these
// through the size rule of resultfile/typecodes.h).
int writeSubElement(FILE* file, int32_t elementType, const void* data, int64_t nBytes) {
  if (nBytes < 0 || nBytes > maxElementBytes) return 1;
  ZvkItem sub = {elementType, static_cast<int32_t>(nBytes), data};
  return zvk_WriteItem(file, &sub, DATA_ITEM) != 0 ? 1 : 0;
}

// One field of a structure: an ELEM_ARRAY element of its own kind, written,
// or in the size pass its content and tag added to *size.
int processField(FILE* file, const void* record, int itemKind, int doWrite, int64_t* size) {
  ZvkItem sub = {ELEM_ARRAY, 0, record};
  if (doWrite) return zvk_WriteItem(file, &sub, itemKind) != 0 ? 1 : 0;
  if (rt_ProcessZvkItem(file, &sub, itemKind, 0) != 0) return 1;
  *size += static_cast<int64_t>(sub.nBytes) + 8;
  return *size > maxElementBytes ? 1 : 0;
}

}  // namespace

int zvk_WriteHeader(FILE* file) {
  static const char headerText[] = "ZORVIK 5.0 ZVK-file";
  static const uint8_t versionAndEndian[4] = {0x00, 0x01, 0x49, 0x4D};
  char spaces[16];
  memset(spaces, ' ', sizeof spaces);

  // Any short write ends the header at once: padding after a cut text would
  // leave a wrong header that still adds up to 128 bytes.
  size_t textBytes = sizeof headerText - 1;
  if (zvk_Fwrite(headerText, 1, textBytes, file) != textBytes) return 1;
  size_t padBytes = 124 - textBytes;
  if (writeBytes(file, spaces, padBytes % 16) != 0) return 1;
  for (size_t block = 0; block < padBytes / 16; block++) {
    if (writeBytes(file, spaces, 16) != 0) return 1;
  }
  return writeBytes(file, versionAndEndian, sizeof versionAndEndian);
}

namespace {

// The element itself, tag, data and fill; zvk_WriteItem checks the count.
int writeElement(FILE* file, ZvkItem* item, int itemKind) {
  if (item->elementType == ELEM_ARRAY && rt_ProcessZvkItem(file, item, itemKind, 0) != 0) return 1;
  int32_t nBytes = item->nBytes;
  if (nBytes < 0) return 1;
  unsigned width = elementTypeWidth(item->elementType);

  if (nBytes <= 4) {
    uint8_t small[8] = {0};
    put32(small, static_cast<uint32_t>(item->elementType) | (static_cast<uint32_t>(nBytes) << 16));
    if (nBytes > 0)
      encodeLittleEndian(small + 4, static_cast<const uint8_t*>(item->data),
                         static_cast<size_t>(nBytes), width);
    return writeBytes(file, small, sizeof small);
  }

  uint8_t tag[8];
  put32(tag, static_cast<uint32_t>(item->elementType));
  put32(tag + 4, static_cast<uint32_t>(nBytes));
  if (writeBytes(file, tag, sizeof tag) != 0) return 1;
  if (item->elementType == ELEM_ARRAY) {
    if (rt_ProcessZvkItem(file, item, itemKind, 1) != 0) return 1;
  } else if (writeData(file, item->data, static_cast<size_t>(nBytes), width) != 0) {
    return 1;
  }

  size_t fill = (8 - static_cast<size_t>(nBytes) % 8) % 8;
  if (fill > 0) {
    static const uint8_t zeros[8] = {0};
    if (writeBytes(file, zeros, fill) != 0) return 1;
  }
  return 0;
}

}  // namespace

int zvk_WriteItem(FILE* file, ZvkItem* item, int itemKind) {
  const int64_t before = zvkWriteFaults.bytesWritten;
  if (writeElement(file, item, itemKind) != 0) return 1;
  // The write pass must have put out exactly the bytes the size pass
  // counted (item->nBytes is the size pass's figure for an ELEM_ARRAY):
  // a change to one pass but not the other fails here, on this item,
  // instead of leaving a file whose counts do not match its content.
  return zvkWriteFaults.bytesWritten - before == zvk_TaggedSize(item->nBytes) ? 0 : 1;
}

int rt_ProcessZvkItem(FILE* file, ZvkItem* item, int itemKind, int doWrite) {
  int64_t size = 0;
  uint32_t flags[2] = {0, 0};
  int32_t dims[3] = {0, 0, 0};
  int numDims = 2;
  const char* name = nullptr;
  const ArrayDescriptor* array = nullptr;
  const StructLogVariable* structVar = nullptr;
  const SignalsStruct* signals = nullptr;

  switch (itemKind) {
    case ARRAY_ITEM:
      array = static_cast<const ArrayDescriptor*>(item->data);
      flags[0] = static_cast<uint32_t>(array->arrayClass | array->logicalFlag | array->complexFlag);
      if (array->nDims == 2) {
        dims[0] = array->dims[0];
        dims[1] = array->dims[1];
        dims[2] = array->nRows;
        numDims = 3;
      } else {
        dims[0] = array->nRows;
        dims[1] = array->nCols;
      }
      name = array->name;
      break;
    case STRUCT_VAR_ITEM:
      structVar = static_cast<const StructLogVariable*>(item->data);
      flags[0] = CLASS_STRUCT;
      dims[0] = 1;
      dims[1] = 1;
      name = structVar->name;
      break;
    case SIGNALS_ITEM:
      signals = static_cast<const SignalsStruct*>(item->data);
      flags[0] = CLASS_STRUCT;
      dims[0] = 1;
      dims[1] = signals->numSignals;
      name = structFieldNames[1];  // "signals"
      break;
    case DATA_ITEM:
      fprintf(stderr, "Unexpected itemKind = DATA_ITEM in rt_ProcessZvkItem @A\n");
      return -1;
    default:
      fprintf(stderr, "Unexpected itemKind=%d in rt_ProcessZvkItem @B\n", itemKind);
      return -1;
  }

  // The size pass counts the element's own sub-elements through the size
  // rule and adds up only the fields; the write pass writes them all.
  const int64_t nameBytes = static_cast<int64_t>(nameLength(name));
  if (doWrite) {
    if (writeSubElement(file, ELEM_UINT32, flags, sizeof flags) != 0) return 1;
    if (writeSubElement(file, ELEM_INT32, dims, 4 * numDims) != 0) return 1;
    if (writeSubElement(file, ELEM_INT8, name, nameBytes) != 0) return 1;
  }

  if (itemKind == ARRAY_ITEM) {
    int64_t dataBytes = arrayDataBytes(array);
    if (dataBytes < 0) return 1;
    const bool isComplex = array->complexFlag != 0;
    if (!doWrite) {
      size = zvk_ArrayContentBytes(nameBytes, numDims, dataBytes, isComplex);
    } else {
      int32_t dataType = zvk_ClassToElementType(array->arrayClass);
      if (writeSubElement(file, dataType, array->re, dataBytes) != 0) return 1;
      if (isComplex && writeSubElement(file, dataType, array->im, dataBytes) != 0) return 1;
    }
  } else {
    // Field names: the slot width, then count x 64 bytes straight from a table.
    const FieldName* fieldNames;
    int32_t numFields;
    switch (itemKind) {
      case STRUCT_VAR_ITEM:
        fieldNames = structFieldNames;
        numFields = structVar->numFields;
        break;
      case SIGNALS_ITEM:
        fieldNames = signals->sigFieldNames;
        numFields = signals->sigNumFields;
        break;
      default:
        fprintf(stderr, "Unexpected itemKind=%d in rt_ProcessZvkItem @C\n", itemKind);
        return -1;
    }
    if (numFields < 0) return 1;
    const int32_t slotWidth = 64;
    if (doWrite) {
      if (writeSubElement(file, ELEM_INT32, &slotWidth, 4) != 0) return 1;
      if (writeSubElement(file, ELEM_INT8, fieldNames, 64 * static_cast<int64_t>(numFields)) != 0)
        return 1;
    }

    switch (itemKind) {
      case STRUCT_VAR_ITEM:
        if (processField(file, structVar->time, ARRAY_ITEM, doWrite, &size) != 0) return 1;
        if (processField(file, &structVar->signals, SIGNALS_ITEM, doWrite, &size) != 0) return 1;
        if (structVar->blockName != nullptr &&
            processField(file, structVar->blockName, ARRAY_ITEM, doWrite, &size) != 0)
          return 1;
        break;
      case SIGNALS_ITEM: {
        const LogVariable* values = signals->values;
        for (int32_t i = 0; i < signals->numSignals; i++, values = values->next) {
          // Each signal's fields in file order: values, dimensions, label, title, plotStyle,
          // blockName.
          const ArrayDescriptor* valuesHead = values;
          if (processField(file, valuesHead, ARRAY_ITEM, doWrite, &size) != 0) return 1;
          if (signals->dimensionItems != nullptr &&
              processField(file, &signals->dimensionItems[i], ARRAY_ITEM, doWrite, &size) != 0)
            return 1;
          if (processField(file, &signals->labelItems[i], ARRAY_ITEM, doWrite, &size) != 0)
            return 1;
          if (signals->titleItems != nullptr &&
              processField(file, &signals->titleItems[i], ARRAY_ITEM, doWrite, &size) != 0)
            return 1;
          if (signals->plotStyleItems != nullptr &&
              processField(file, &signals->plotStyleItems[i], ARRAY_ITEM, doWrite, &size) != 0)
            return 1;
          if (signals->blockNameItems != nullptr &&
              processField(file, &signals->blockNameItems[i], ARRAY_ITEM, doWrite, &size) != 0)
            return 1;
        }
        break;
      }
      default:
        fprintf(stderr, "Unexpected itemKind=%d in rt_ProcessZvkItem @D\n", itemKind);
        return -1;
    }
    if (!doWrite) size = zvk_StructContentBytes(nameBytes, numFields, size);
  }

  if (!doWrite) {
    if (size > maxElementBytes) return 1;
    item->nBytes = static_cast<int32_t>(size);
  }
  return 0;
}
