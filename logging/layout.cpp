// The elements of the variables in the result file: one walk over the
// records that gives every tag's byte count and every sub-element in file
// order.
//
// An array's element is its flags, its dimensions, its name and its real
// (and imaginary) part; a structure's is its flags, dimensions and name,
// the field-name slot width, the field names, then one array or structure
// element per field. Sizes follow the size rule of resultfile/typecodes.h.
// A structure log variable nests one structure ("signals") whose fields are
// all arrays, so its two sizes are found in one pass over the fields
// (log_StructSizes) and the walk then visits each sub-element once, sizing
// each array field by its formula as it goes: no nested element is sized
// more than once. A record variable is a structure of array fields alone,
// sized the same way. Every size is added in 64 bits, and an element that a
// 32-bit signed count cannot hold is refused before any of it is visited.
//
// A log variable's element is laid out with the rows it holds now or with
// the most rows the run can leave it (the planning of a run's file); items
// always have their own nRows.
#include <cstdint>

#include "logging/logging.h"
#include "resultfile/typecodes.h"

namespace {

const int64_t kMaxBytes = kZvkMaxElementBytes;
const int32_t kFieldNameSlot = 64;

// Bytes of one part (real or imaginary) of `rows` rows; -1 past what a tag can count.
int64_t partBytes(const ArrayDescriptor* array, int64_t rows) {
  if (rows < 0 || array->nCols < 0) return -1;
  const uint64_t elements = static_cast<uint64_t>(rows) * static_cast<uint64_t>(array->nCols);
  if (array->nCols != 0 &&
      elements / static_cast<uint64_t>(array->nCols) != static_cast<uint64_t>(rows)) {
    return -1;
  }
  const uint64_t size = array->elementSize;
  if (size != 0 && elements > static_cast<uint64_t>(kMaxBytes) / size) return -1;
  return static_cast<int64_t>(elements * size);
}

// A matrix signal is written with three dimensions, rows last.
int dimensionCount(const ArrayDescriptor* array) { return array->nDims == 2 ? 3 : 2; }

// An array field with its tag, or -1.
int64_t fieldBytes(const ArrayDescriptor* array, int64_t rows) {
  const int64_t content = log_ArrayContentBytes(array, rows);
  return content < 0 ? -1 : content + 8;
}

// Adds a field's bytes to *sum; false once one is past the limit.
bool addField(int64_t* sum, int64_t field) {
  if (field < 0 || *sum > kMaxBytes) return false;
  *sum += field;
  return true;
}

// The flags, dimensions and name every array and structure element begins with.
int visitHead(const LogElementVisitor* v, uint32_t flags, const int32_t* dims, int numDims,
              const char* name) {
  const uint32_t flagWords[2] = {flags, 0};
  int result = v->data(v->context, ELEM_UINT32, sizeof flagWords, flagWords, nullptr);
  if (result == 0) result = v->data(v->context, ELEM_INT32, 4 * numDims, dims, nullptr);
  if (result == 0) {
    result =
        v->data(v->context, ELEM_INT8, static_cast<int64_t>(log_NameLength(name)), name, nullptr);
  }
  return result;
}

// The field-name slot width and `numFields` names from `names`.
int visitFieldNames(const LogElementVisitor* v, const FieldName* names, int32_t numFields) {
  const int32_t slot = kFieldNameSlot;
  const int result = v->data(v->context, ELEM_INT32, sizeof slot, &slot, nullptr);
  if (result != 0) return result;
  return v->data(v->context, ELEM_INT8, static_cast<int64_t>(kFieldNameSlot) * numFields, names,
                 nullptr);
}

// One array field: its tag, then its content.
int visitField(const LogElementVisitor* v, const ArrayDescriptor* array, int64_t rows,
               const LogVariable* rowsOf) {
  const int64_t content = log_ArrayContentBytes(array, rows);
  if (content < 0) return 1;
  const int result = v->arrayTag(v->context, content);
  return result != 0 ? result : log_VisitArray(array, rows, rowsOf, v);
}

// The "time" field: a log variable when the structure records time, else the empty item.
const LogVariable* timeVariable(const StructLogVariable* structVar) {
  return structVar->logTime ? static_cast<const LogVariable*>(structVar->time) : nullptr;
}

int64_t timeRows(const StructLogVariable* structVar, int basis) {
  const LogVariable* time = timeVariable(structVar);
  return time != nullptr ? log_FileRows(time, basis) : structVar->time->nRows;
}

}  // namespace

size_t log_NameLength(const char* name) {
  size_t n = 0;
  while (n < 64 && name[n] != '\0') n++;
  return n;
}

int64_t log_FileRows(const LogVariable* var, int basis) {
  return basis == LOG_ROWS_AT_MOST ? var->rowsAtMost : var->nRows;
}

int64_t log_ArrayContentBytes(const ArrayDescriptor* array, int64_t rows) {
  const int64_t part = partBytes(array, rows);
  if (part < 0) return -1;
  const int64_t content =
      zvk_ArrayContentBytes(static_cast<int64_t>(log_NameLength(array->name)),
                            dimensionCount(array), part, array->complexFlag != 0);
  return content > kMaxBytes ? -1 : content;
}

// Each signal's fields in file order: values, dimensions, label, title,
// plotStyle, blockName, each one present when its items are.
int64_t log_SignalsContentBytes(const SignalsStruct* signals, int basis) {
  if (signals->sigNumFields < 0) return -1;
  int64_t fields = 0;
  const LogVariable* values = signals->values;
  for (int32_t i = 0; i < signals->numSignals && values != nullptr; i++, values = values->next) {
    bool fits = addField(&fields, fieldBytes(values, log_FileRows(values, basis)));
    const ArrayDescriptor* const items[] = {signals->dimensionItems, signals->labelItems,
                                            signals->titleItems, signals->plotStyleItems,
                                            signals->blockNameItems};
    for (const ArrayDescriptor* item : items) {
      if (fits && item != nullptr) fits = addField(&fields, fieldBytes(&item[i], item[i].nRows));
    }
    if (!fits) return -1;
  }
  const int64_t content = zvk_StructContentBytes(
      static_cast<int64_t>(log_NameLength(structFieldNames[1])), signals->sigNumFields, fields);
  return content > kMaxBytes ? -1 : content;
}

int64_t log_RecordContentBytes(const LogRecordVariable* record) {
  if (record->numFields < 0) return -1;
  int64_t fields = 0;
  for (int32_t i = 0; i < record->numFields; i++) {
    const ArrayDescriptor* field = &record->fields[i];
    if (!addField(&fields, fieldBytes(field, field->nRows))) return -1;
  }
  const int64_t content = zvk_StructContentBytes(static_cast<int64_t>(log_NameLength(record->name)),
                                                 record->numFields, fields);
  return content > kMaxBytes ? -1 : content;
}

bool log_StructSizes(const StructLogVariable* structVar, int basis, LogStructSizes* sizes) {
  if (structVar->numFields < 0) return false;
  sizes->signalsContent = log_SignalsContentBytes(&structVar->signals, basis);
  if (sizes->signalsContent < 0) return false;
  int64_t fields = 0;
  bool fits = addField(&fields, fieldBytes(structVar->time, timeRows(structVar, basis))) &&
              addField(&fields, sizes->signalsContent + 8);
  if (fits && structVar->blockName != nullptr) {
    fits = addField(&fields, fieldBytes(structVar->blockName, structVar->blockName->nRows));
  }
  if (!fits) return false;
  sizes->content = zvk_StructContentBytes(static_cast<int64_t>(log_NameLength(structVar->name)),
                                          structVar->numFields, fields);
  return sizes->content <= kMaxBytes;
}

int log_VisitArray(const ArrayDescriptor* array, int64_t rows, const LogVariable* rowsOf,
                   const LogElementVisitor* visitor) {
  const int64_t part = partBytes(array, rows);
  if (part < 0 || log_ArrayContentBytes(array, rows) < 0) return 1;
  int32_t dims[3] = {static_cast<int32_t>(rows), array->nCols, 0};
  if (array->nDims == 2) {
    dims[0] = array->dims[0];
    dims[1] = array->dims[1];
    dims[2] = static_cast<int32_t>(rows);
  }
  const uint32_t flags =
      static_cast<uint32_t>(array->arrayClass | array->logicalFlag | array->complexFlag);
  int result = visitHead(visitor, flags, dims, dimensionCount(array), array->name);
  if (result != 0) return result;
  const int32_t dataType = zvk_ClassToElementType(array->arrayClass);
  result = visitor->data(visitor->context, dataType, part, array->re, rowsOf);
  if (result == 0 && array->complexFlag != 0) {
    result = visitor->data(visitor->context, dataType, part, array->im, rowsOf);
  }
  return result;
}

// The caller has sized the structure (its tag comes first), so every field fits.
int log_VisitSignals(const SignalsStruct* signals, int basis, const LogElementVisitor* visitor) {
  const int32_t dims[2] = {1, signals->numSignals};
  int result = visitHead(visitor, CLASS_STRUCT, dims, 2, structFieldNames[1]);
  if (result == 0) result = visitFieldNames(visitor, signals->sigFieldNames, signals->sigNumFields);
  const LogVariable* values = signals->values;
  for (int32_t i = 0; result == 0 && i < signals->numSignals && values != nullptr;
       i++, values = values->next) {
    result = visitField(visitor, values, log_FileRows(values, basis), values);
    const ArrayDescriptor* const items[] = {signals->dimensionItems, signals->labelItems,
                                            signals->titleItems, signals->plotStyleItems,
                                            signals->blockNameItems};
    for (const ArrayDescriptor* item : items) {
      if (result == 0 && item != nullptr) {
        result = visitField(visitor, &item[i], item[i].nRows, nullptr);
      }
    }
  }
  return result;
}

int log_VisitStruct(const StructLogVariable* structVar, int basis, const LogStructSizes* sizes,
                    const LogElementVisitor* visitor) {
  const int32_t dims[2] = {1, 1};
  int result = visitHead(visitor, CLASS_STRUCT, dims, 2, structVar->name);
  if (result == 0) result = visitFieldNames(visitor, structFieldNames, structVar->numFields);
  if (result == 0) {
    result =
        visitField(visitor, structVar->time, timeRows(structVar, basis), timeVariable(structVar));
  }
  if (result == 0) result = visitor->arrayTag(visitor->context, sizes->signalsContent);
  if (result == 0) result = log_VisitSignals(&structVar->signals, basis, visitor);
  if (result == 0 && structVar->blockName != nullptr) {
    result = visitField(visitor, structVar->blockName, structVar->blockName->nRows, nullptr);
  }
  return result;
}

int log_VisitRecord(const LogRecordVariable* record, const LogElementVisitor* visitor) {
  const int32_t dims[2] = {1, 1};
  int result = visitHead(visitor, CLASS_STRUCT, dims, 2, record->name);
  if (result == 0) result = visitFieldNames(visitor, record->fieldNames, record->numFields);
  for (int32_t i = 0; result == 0 && i < record->numFields; i++) {
    const ArrayDescriptor* field = &record->fields[i];
    result = visitField(visitor, field, field->nRows, nullptr);
  }
  return result;
}
