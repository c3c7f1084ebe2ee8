// Structure log variables: a logging point recorded as a nested structure.
//
// The samples live in ordinary log variables (one "values" variable per
// signal, and a "time" variable when the structure records time); everything
// else is built once at creation as ready-made array items for the writer.
// All items of one kind share one zero-filled allocation: the records first,
// then their data at the first offset after the records that is a multiple
// of the element size, so freeing the records frees the data. Texts become
// 16-bit character units, each byte sign-extended.
//
// A creation either succeeds whole or frees everything it made and leaves
// the logging context's list untouched. Signal descriptions whose optional
// texts the writer's field-name tables cannot name are refused at creation.
// A frame-based signal consumes the frameSize x nCols elements the update
// actually read, so the next signal's data follow the whole frame. A
// structure whose element the result file could not hold (its buffers fit
// one by one, but not together with the structure around them, by the
// sizes of the file's arrays and structures) is refused with the size
// refusal's texts.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fileformat/fileformat.h"
#include "logging/logging.h"

namespace {

size_t nonNegative(int32_t value) { return value > 0 ? static_cast<size_t>(value) : 0; }

// One zero-filled block of `count` item records followed by `dataElements`
// elements of `elementSize` bytes; *data receives the start of the data.
ArrayDescriptor* allocateItems(size_t count, size_t elementSize, size_t dataElements, char** data) {
  const size_t recordBytes = count * sizeof(ArrayDescriptor);
  const size_t dataOffset = (recordBytes + elementSize - 1) / elementSize * elementSize;
  size_t totalBytes = dataOffset + dataElements * elementSize;
  if (totalBytes == 0) totalBytes = 1;  // a zero-byte request may legally yield nullptr
  char* block = static_cast<char*>(log_Calloc(1, totalBytes));
  if (block == nullptr) return nullptr;
  *data = block + dataOffset;
  return reinterpret_cast<ArrayDescriptor*>(block);
}

void setItemName(ArrayDescriptor* item, const char* name) {
  std::strncpy(item->name, name, sizeof(item->name) - 1);  // the rest stays NUL from calloc
}

void setDoubleItemType(ArrayDescriptor* item) {
  const int dataType = log_DataTypeId(DTYPE_DOUBLE);
  item->dataType = dataType;
  item->elementSize = static_cast<uint32_t>(rt_DataTypeSize(dataType));
  item->arrayClass = rt_DataTypeToClass(dataType);
}

// Character items from `text`: with `lengths`, item k holds the next
// lengths[k] characters; without, every item holds the whole text. A length
// that would run past the text is cut at its end.
ArrayDescriptor* buildTextItems(const char* text, const int32_t* lengths, size_t count,
                                const char* itemName) {
  const size_t textLength = std::strlen(text);
  char* data = nullptr;
  ArrayDescriptor* items = allocateItems(count, sizeof(uint16_t), textLength, &data);
  if (items == nullptr) return nullptr;
  uint16_t* units = reinterpret_cast<uint16_t*>(data);
  log_TextToUnits(text, textLength, units);
  size_t start = 0;
  for (size_t k = 0; k < count; ++k) {
    size_t length = textLength;
    if (lengths != nullptr) {
      length = nonNegative(lengths[k]);
      if (length > textLength - start) length = textLength - start;
    }
    ArrayDescriptor* item = &items[k];
    setItemName(item, itemName);
    item->nRows = length != 0 ? 1 : 0;
    item->nCols = static_cast<int32_t>(length);
    item->nDims = 1;
    item->dims[0] = item->nCols;
    item->re = units + (lengths != nullptr ? start : 0);
    item->dataType = DTYPE_INT16;
    item->elementSize = 2;
    item->arrayClass = CLASS_CHAR;
    if (lengths != nullptr) start += length;
  }
  return items;
}

// The writer emits values, dimensions, label, title, plotStyle, blockName and
// names them from one of two tables; only these combinations match a table.
bool writableDescription(const SignalInfo* sigInfo) {
  if (sigInfo->labels == nullptr) return false;
  const bool titles = sigInfo->titles != nullptr;
  const bool plotStyles = sigInfo->plotStyles != nullptr;
  const bool blockNames = sigInfo->blockNames != nullptr;
  if (blockNames) return !titles && !plotStyles;
  return titles || !plotStyles;
}

// One "values" variable per signal, linked in signal order; false when one
// cannot be made (those made so far stay in the list for the caller to free).
bool createValueVars(LogInfo* logInfo, double tFinal, double stepSize, const char** errorStatus,
                     SignalsStruct* signals, int maxRows, int decimation, double sampleTime,
                     const SignalInfo* sigInfo) {
  size_t dimOffset = 0;
  for (size_t i = 0; i < nonNegative(sigInfo->numSignals); ++i) {
    const int dataType = sigInfo->dataTypes != nullptr ? sigInfo->dataTypes[i] : DTYPE_DOUBLE;
    const int isComplex = sigInfo->complexFlags != nullptr ? sigInfo->complexFlags[i] : 0;
    const int frameData = sigInfo->frameFlags != nullptr ? sigInfo->frameFlags[i] : 0;
    LogVariable* v =
        log_CreateVar(logInfo, tFinal, stepSize, errorStatus, "values", dataType, 0, isComplex,
                      frameData, sigInfo->widths[i], sigInfo->numDimsList[i],
                      &sigInfo->dimsList[dimOffset], maxRows, decimation, sampleTime, 0);
    if (v == nullptr) return false;
    log_AppendToList(&signals->values, v);
    dimOffset += nonNegative(sigInfo->numDimsList[i]);
  }
  return true;
}

// `numSignals` double items followed by their data: signal k's counts[k]
// entries of `source`, in turn, converted to doubles; *values receives the
// start of the data.
ArrayDescriptor* allocateDoubleItems(size_t numSignals, const int32_t* counts,
                                     const int32_t* source, double** values) {
  size_t total = 0;
  for (size_t k = 0; k < numSignals; ++k) total += nonNegative(counts[k]);
  char* data = nullptr;
  ArrayDescriptor* items = allocateItems(numSignals, sizeof(double), total, &data);
  if (items == nullptr) return nullptr;
  *values = reinterpret_cast<double*>(data);
  for (size_t e = 0; e < total; ++e) (*values)[e] = static_cast<double>(source[e]);
  return items;
}

// The "dimensions" items: signal k's dimensions as one row of doubles.
ArrayDescriptor* buildDimensionItems(const SignalInfo* sigInfo, size_t numSignals) {
  double* values = nullptr;
  ArrayDescriptor* items =
      allocateDoubleItems(numSignals, sigInfo->numDimsList, sigInfo->dimsList, &values);
  if (items == nullptr) return nullptr;
  for (size_t k = 0; k < numSignals; ++k) {
    ArrayDescriptor* item = &items[k];
    setItemName(item, "dimensions");
    item->nRows = 1;
    item->nCols = static_cast<int32_t>(nonNegative(sigInfo->numDimsList[k]));
    item->nDims = 1;
    item->dims[0] = item->nCols;
    item->re = values;
    setDoubleItemType(item);
    values += item->nCols;
  }
  return items;
}

// The "plotStyle" items: one double per element of signal k, shaped like it.
ArrayDescriptor* buildPlotStyleItems(const SignalInfo* sigInfo, size_t numSignals) {
  double* values = nullptr;
  ArrayDescriptor* items =
      allocateDoubleItems(numSignals, sigInfo->widths, sigInfo->plotStyles, &values);
  if (items == nullptr) return nullptr;
  size_t dimOffset = 0;
  for (size_t k = 0; k < numSignals; ++k) {
    ArrayDescriptor* item = &items[k];
    const int32_t numDims = sigInfo->numDimsList[k];
    setItemName(item, "plotStyle");
    item->nRows = sigInfo->widths[k] != 0 ? 1 : 0;
    item->nCols = static_cast<int32_t>(nonNegative(sigInfo->widths[k]));
    item->nDims = numDims > 2 ? 2 : numDims;
    if (numDims >= 1) item->dims[0] = sigInfo->dimsList[dimOffset];
    if (numDims >= 2) item->dims[1] = sigInfo->dimsList[dimOffset + 1];
    item->re = values;
    setDoubleItemType(item);
    values += item->nCols;
    dimOffset += nonNegative(numDims);
  }
  return items;
}

// Frees what a signals structure owns (freeing nothing twice: the pointers
// are cleared with the rest of the record).
void destroySignals(SignalsStruct* signals) {
  log_DestroyVarList(signals->values);
  log_Free(signals->dimensionItems);
  log_Free(signals->labelItems);
  log_Free(signals->plotStyleItems);
  log_Free(signals->titleItems);
  log_Free(signals->blockNameItems);
  std::memset(signals, 0, sizeof(*signals));
}

// Fills every part of the signals structure in field order; false at the
// first part that cannot be made.
bool buildSignals(LogInfo* logInfo, double tFinal, double stepSize, const char** errorStatus,
                  SignalsStruct* signals, int maxRows, int decimation, double sampleTime,
                  const SignalInfo* sigInfo) {
  const size_t numSignals = nonNegative(sigInfo->numSignals);
  if (!writableDescription(sigInfo)) return false;
  if (!createValueVars(logInfo, tFinal, stepSize, errorStatus, signals, maxRows, decimation,
                       sampleTime, sigInfo)) {
    return false;
  }
  signals->dimensionItems = buildDimensionItems(sigInfo, numSignals);
  if (signals->dimensionItems == nullptr) return false;
  signals->sigNumFields++;

  signals->labelItems = buildTextItems(sigInfo->labels, sigInfo->labelLengths, numSignals, "label");
  if (signals->labelItems == nullptr) return false;
  signals->sigNumFields++;

  if (sigInfo->plotStyles != nullptr) {
    signals->plotStyleItems = buildPlotStyleItems(sigInfo, numSignals);
    if (signals->plotStyleItems == nullptr) return false;
    signals->sigNumFields++;
  }
  if (sigInfo->titles != nullptr) {
    signals->titleItems =
        buildTextItems(sigInfo->titles, sigInfo->titleLengths, numSignals, "title");
    if (signals->titleItems == nullptr) return false;
    signals->sigNumFields++;
  }
  if (sigInfo->blockNames != nullptr) {
    signals->blockNameItems =
        buildTextItems(sigInfo->blockNames, sigInfo->blockNameLengths, numSignals, "blockName");
    if (signals->blockNameItems == nullptr) return false;
    signals->sigNumFields++;
    signals->sigFieldNames = signalsFieldNamesBlock;
  } else {
    signals->sigFieldNames = signalsFieldNamesPlot;
  }
  return true;
}

// The "time" field: a log variable when the structure records time, else
// the empty 0 x 0 double item named "time".
ArrayDescriptor* createTimeField(LogInfo* logInfo, double tFinal, double stepSize,
                                 const char** errorStatus, bool logTime, int maxRows,
                                 int decimation, double sampleTime) {
  if (logTime) {
    const int32_t dims[1] = {1};
    return log_CreateVar(logInfo, tFinal, stepSize, errorStatus, "time", DTYPE_DOUBLE, 0, 0, 0, 1,
                         1, dims, maxRows, decimation, sampleTime, 0);
  }
  char* unused = nullptr;
  ArrayDescriptor* item = allocateItems(1, sizeof(double), 0, &unused);
  if (item == nullptr) return nullptr;
  setItemName(item, "time");
  setDoubleItemType(item);  // 0 x 0, nDims 0, re nullptr: all zero from calloc
  return item;
}

// Adds an array field's element (its content and its tag), its rows as the
// buffer holds them, to *sum; false once a part or the sum is past what a
// tag can count.
bool addArrayField(int64_t* sum, const ArrayDescriptor* array) {
  const int64_t content =
      zvk_ArrayBytes(zvk_NameLength(array->name), array->nDims == 2, array->nRows, array->nCols,
                     array->elementSize, array->complexFlag != 0);
  if (content < 0 || *sum > kZvkMaxElementBytes) return false;
  *sum += content + 8;
  return true;
}

// The values variable with the largest buffer, for the size refusal's texts.
const LogVariable* largestValues(const SignalsStruct* signals) {
  const LogVariable* largest = signals->values;
  for (const LogVariable* v = signals->values; v != nullptr; v = v->next) {
    if (static_cast<double>(v->nRows) * v->nCols * v->elementSize >
        static_cast<double>(largest->nRows) * largest->nCols * largest->elementSize)
      largest = v;
  }
  return largest;
}

// Builds everything a structure variable owns; false at the first failure.
bool buildStructVar(LogInfo* logInfo, double tFinal, double stepSize, const char** errorStatus,
                    StructLogVariable* structVar, bool logTime, int maxRows, int decimation,
                    double sampleTime, const SignalInfo* sigInfo, const char* blockPath) {
  structVar->time = createTimeField(logInfo, tFinal, stepSize, errorStatus, logTime, maxRows,
                                    decimation, sampleTime);
  if (structVar->time == nullptr) return false;
  structVar->logTime = logTime;

  if (sigInfo != nullptr &&
      log_CreateSignalsStruct(logInfo, tFinal, stepSize, errorStatus, structVar, maxRows,
                              decimation, sampleTime, sigInfo) != nullptr) {
    return false;
  }
  if (blockPath != nullptr) {
    structVar->blockName = buildTextItems(blockPath, nullptr, 1, "blockName");
    if (structVar->blockName == nullptr) return false;
    structVar->numFields = 3;
  }
  // Each buffer fits on its own (log_CreateVar saw to that); together with
  // the structure around them they must fit as well.
  if (!log_StructVarFitsInFile(structVar)) {
    if (const LogVariable* v = largestValues(&structVar->signals)) {
      log_ReportTooBig("values", v->nRows, v->nCols, v->elementSize,
                       static_cast<double>(v->nRows) * v->nCols * v->elementSize);
    }
    return false;
  }
  return true;
}

}  // namespace

const char* log_CreateSignalsStruct(LogInfo* logInfo, double tFinal, double stepSize,
                                    const char** errorStatus, StructLogVariable* structVar,
                                    int maxRows, int decimation, double sampleTime,
                                    const SignalInfo* sigInfo) {
  SignalsStruct* signals = &structVar->signals;
  *errorStatus = nullptr;
  signals->sigNumFields = 1;
  signals->numSignals = sigInfo->numSignals;
  if (buildSignals(logInfo, tFinal, stepSize, errorStatus, signals, maxRows, decimation, sampleTime,
                   sigInfo)) {
    return nullptr;
  }
  std::fprintf(stderr, "*** Error creating signals structure in the struct log variable %s\n",
               structVar->name);
  if (*errorStatus == nullptr) *errorStatus = kMemoryAllocationError;
  destroySignals(signals);
  return *errorStatus;
}

StructLogVariable* log_CreateStructVar(LogInfo* logInfo, double tFinal, double stepSize,
                                       const char** errorStatus, const char* varName, bool logTime,
                                       int maxRows, int decimation, double sampleTime,
                                       const SignalInfo* sigInfo, const char* blockPath) {
  *errorStatus = nullptr;
  StructLogVariable* structVar =
      static_cast<StructLogVariable*>(log_Calloc(1, sizeof(StructLogVariable)));
  if (structVar != nullptr) {
    structVar->numFields = 2;
    log_ApplyNameModifier(logInfo, varName, structVar->name);
    if (buildStructVar(logInfo, tFinal, stepSize, errorStatus, structVar, logTime, maxRows,
                       decimation, sampleTime, sigInfo, blockPath)) {
      log_AppendToList(&logInfo->context->structVarList, structVar);
      return structVar;
    }
  }
  std::fprintf(stderr, "*** Error creating log variable %s\n", varName);
  if (*errorStatus == nullptr) *errorStatus = kMemoryAllocationError;
  log_DestroyStructVarList(structVar);
  return nullptr;
}

bool log_StructVarFitsInFile(const StructLogVariable* structVar) {
  // The signals structure: each signal's "values" and items, in its slots.
  const SignalsStruct* signals = &structVar->signals;
  int64_t signalFields = 0;
  bool fits = signals->sigNumFields >= 0 && structVar->numFields >= 0;
  const LogVariable* values = signals->values;
  for (int32_t i = 0; fits && i < signals->numSignals && values != nullptr;
       i++, values = values->next) {
    fits = addArrayField(&signalFields, values);
    const ArrayDescriptor* const items[] = {signals->dimensionItems, signals->labelItems,
                                            signals->titleItems, signals->plotStyleItems,
                                            signals->blockNameItems};
    for (const ArrayDescriptor* item : items) {
      if (fits && item != nullptr) fits = addArrayField(&signalFields, &item[i]);
    }
  }
  if (!fits) return false;
  const int64_t signalsContent = zvk_StructContentBytes(zvk_NameLength(structFieldNames[1]),
                                                        signals->sigNumFields, signalFields);
  if (signalsContent > kZvkMaxElementBytes) return false;
  // The structure: "time", "signals" and "blockName" when it has one.
  int64_t fields = signalsContent + 8;
  fits = addArrayField(&fields, structVar->time) &&
         (structVar->blockName == nullptr || addArrayField(&fields, structVar->blockName));
  return fits && zvk_StructContentBytes(zvk_NameLength(structVar->name), structVar->numFields,
                                        fields) <= kZvkMaxElementBytes;
}

LogVariable* log_OnlySignal(StructLogVariable* structVar) {
  if (structVar->logTime) return nullptr;
  LogVariable* values = structVar->signals.values;
  return (values != nullptr && values->next == nullptr) ? values : nullptr;
}

void log_DestroyStructVarList(StructLogVariable* head) {
  while (head != nullptr) {
    StructLogVariable* next = head->next;
    if (head->logTime) {
      log_DestroyVarList(static_cast<LogVariable*>(head->time));
    } else {
      log_Free(head->time);
    }
    destroySignals(&head->signals);
    log_Free(head->blockName);
    log_Free(head);
    head = next;
  }
}
