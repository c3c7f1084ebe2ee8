// Record variables: a 1 x 1 structure whose fields are known when it is
// made (the run's account of its making); a number known only at the end
// of the run may be set then, into the place the record already holds.
//
// One zero-filled allocation holds everything: the record, its field-name
// slots, its items, then the items' data, the doubles first and the 16-bit
// character units after them, each part at an offset its type can be read
// from. Freeing the record frees it all. The element's size is checked with
// the file's size rule (its fields' arrays inside one structure) before
// anything is allocated, so that a record made here can always be written.
#include <cstdint>
#include <cstring>

#include "fileformat/fileformat.h"
#include "logging/logging.h"

namespace {

size_t alignUp(size_t offset, size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

// A name of 1 to 63 characters.
bool validName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  return length > 0 && length < 64;
}

// The item a field becomes, without its data: a 1 x n character array (0 x 0
// for an empty text), a count x 1 column of doubles or a 1 x count row.
ArrayDescriptor fieldShape(const LogRecordField& field) {
  ArrayDescriptor item = {};
  std::strncpy(item.name, field.name, sizeof item.name - 1);
  if (field.text != nullptr) {
    const size_t length = std::strlen(field.text);
    item.nCols = length < INT32_MAX ? static_cast<int32_t>(length) : INT32_MAX;
    item.nRows = item.nCols != 0 ? 1 : 0;
    item.dataType = DTYPE_INT16;
    item.elementSize = 2;
    item.arrayClass = CLASS_CHAR;
  } else if (field.asRow != 0) {
    item.nRows = field.count > 0 ? 1 : 0;
    item.nCols = field.count;
    item.dataType = DTYPE_DOUBLE;
    item.elementSize = static_cast<uint32_t>(rt_DataTypeSize(DTYPE_DOUBLE));
    item.arrayClass = rt_DataTypeToClass(DTYPE_DOUBLE);
  } else {
    item.nRows = field.count;
    item.nCols = 1;
    item.dataType = DTYPE_DOUBLE;
    item.elementSize = static_cast<uint32_t>(rt_DataTypeSize(DTYPE_DOUBLE));
    item.arrayClass = rt_DataTypeToClass(DTYPE_DOUBLE);
  }
  item.nDims = 1;
  item.dims[0] = item.nCols;
  return item;
}

}  // namespace

void log_TextToUnits(const char* text, size_t length, uint16_t* units) {
  for (size_t c = 0; c < length; ++c) {
    units[c] = static_cast<uint16_t>(
        static_cast<int16_t>(static_cast<signed char>(text[c])));  // 0x80.. becomes 0xFF80..
  }
}

LogRecordVariable* log_CreateRecordVar(LogInfo* logInfo, const char** errorStatus, const char* name,
                                       const LogRecordField* fields, int numFields) {
  // The shapes first: names, counts and the element's size, before any memory.
  bool valid = validName(name) && numFields >= 0 && (numFields == 0 || fields != nullptr);
  int64_t fieldBytes = 0;
  size_t doubles = 0;
  size_t units = 0;
  for (int i = 0; valid && i < numFields; ++i) {
    const LogRecordField& field = fields[i];
    valid = validName(field.name) && (field.text != nullptr || field.count >= 0) &&
            (field.text != nullptr || field.count == 0 || field.values != nullptr);
    if (!valid) break;
    const ArrayDescriptor shape = fieldShape(field);
    const int64_t content = zvk_ArrayBytes(zvk_NameLength(shape.name), false, shape.nRows,
                                           shape.nCols, shape.elementSize, false);
    valid = content >= 0 && fieldBytes <= kZvkMaxElementBytes;
    fieldBytes += content + 8;
    if (field.text != nullptr) {
      units += static_cast<size_t>(shape.nCols);
    } else {
      doubles += static_cast<size_t>(field.count);
    }
  }
  valid = valid && fieldBytes <= kZvkMaxElementBytes &&
          zvk_StructContentBytes(static_cast<int64_t>(std::strlen(name)), numFields, fieldBytes) <=
              kZvkMaxElementBytes;
  if (!valid) {
    *errorStatus = kMemoryAllocationError;
    return nullptr;
  }

  const size_t count = static_cast<size_t>(numFields);
  const size_t namesAt = alignUp(sizeof(LogRecordVariable), alignof(FieldName));
  const size_t itemsAt = alignUp(namesAt + count * sizeof(FieldName), alignof(ArrayDescriptor));
  const size_t doublesAt = alignUp(itemsAt + count * sizeof(ArrayDescriptor), alignof(double));
  const size_t unitsAt = alignUp(doublesAt + doubles * sizeof(double), alignof(uint16_t));
  const size_t totalBytes = unitsAt + units * sizeof(uint16_t);
  char* block = static_cast<char*>(log_Calloc(1, totalBytes));
  if (block == nullptr) {
    *errorStatus = kMemoryAllocationError;
    return nullptr;
  }
  LogRecordVariable* record = reinterpret_cast<LogRecordVariable*>(block);
  FieldName* fieldNames = reinterpret_cast<FieldName*>(block + namesAt);
  record->fields = reinterpret_cast<ArrayDescriptor*>(block + itemsAt);
  double* nextDouble = reinterpret_cast<double*>(block + doublesAt);
  uint16_t* nextUnit = reinterpret_cast<uint16_t*>(block + unitsAt);
  std::strncpy(record->name, name, sizeof record->name - 1);
  record->numFields = numFields;
  record->fieldNames = fieldNames;
  for (size_t i = 0; i < count; ++i) {
    const LogRecordField& field = fields[i];
    ArrayDescriptor* item = &record->fields[i];
    *item = fieldShape(field);
    std::strncpy(fieldNames[i], field.name, sizeof(FieldName) - 1);
    if (field.text != nullptr) {
      log_TextToUnits(field.text, static_cast<size_t>(item->nCols), nextUnit);
      item->re = nextUnit;
      nextUnit += item->nCols;
    } else {
      if (field.count > 0) {
        std::memcpy(nextDouble, field.values, static_cast<size_t>(field.count) * sizeof(double));
      }
      item->re = nextDouble;
      nextDouble += field.count;
    }
  }
  if (logInfo != nullptr && logInfo->context != nullptr) {
    log_AppendToList(&logInfo->context->recordVarList, record);
  }
  return record;
}

void log_DestroyRecordVarList(LogRecordVariable* head) {
  while (head != nullptr) {
    LogRecordVariable* next = head->next;
    log_Free(head);
    head = next;
  }
}

int log_SetRecordNumbers(LogRecordVariable* record, const char* field, const double* values,
                         int32_t count) {
  for (int32_t i = 0; i < record->numFields; ++i) {
    ArrayDescriptor* item = &record->fields[i];
    if (std::strcmp(record->fieldNames[i], field) != 0) continue;
    if (item->dataType != DTYPE_DOUBLE || item->nRows != count || count <= 0) return 1;
    std::memcpy(item->re, values, static_cast<size_t>(count) * sizeof(double));
    return 0;
  }
  return 1;
}
