// The plan of the result file: one walk over the logging's records that
// lists every element in file order, and the placement that gives each
// piece of it its size and offset.
//
// The walk (zvk_Plan*) records the shape of each element as pieces: an
// array piece is a whole numeric or character array element (a log
// variable, whose rows depend on the run, or an item with its own nRows);
// a structure piece is the head of a structure element (flags, dimensions,
// name, field names), followed by the pieces of its fields, in the order
// they stand in the file. It reads no data and sizes nothing, so one plan
// serves a run from its start to its end: placed with the most rows the
// run can leave each variable before the first step (where every stream's
// rows go), and placed again, element by element, with the rows the run
// actually left just before each is written (a run stopped early puts
// everything after its first streamed rows further up). The item writer
// of the base design plans its one item the same way.
//
// Placement (zvk_PlacePlan) adds the sizes of fileformat/fileformat.h, one
// function per kind of element, from the innermost field out: an array's
// tag counts zvk_ArrayBytes, a structure's its head and its fields' tagged
// sizes. Every size is added in 64 bits, and an element that a 32-bit
// signed count cannot hold is left unplaced, with every element after it.
//
// A placed array's data are at known offsets: the real part's first byte
// (zvk_PieceDataOffset) and, since the file keeps an array column after
// column, column j's first byte (zvk_PieceColumnOffset), so that writers
// of several columns of one variable (realisations of an ensemble, each on
// a thread of its own) can each put their column in its place.
#include <cstdint>

#include "resultfile/resultfile.h"

namespace {

// Room of a plan's first allocation: the model's file has some 40 pieces.
const int32_t kFirstRoom = 64;

// Makes room for one more entry of `size` bytes in *items (`count` used,
// *room allocated, of which the first `local` are the caller's storage);
// false when the memory cannot be had.
bool reserve(void** items, int32_t count, int32_t* room, int32_t local, size_t size) {
  if (count < *room) return true;
  if (*room > INT32_MAX / 2) return false;
  const int32_t grown = *room < kFirstRoom ? kFirstRoom : 2 * *room;
  void* bigger = nullptr;
  if (*room > local) {
    bigger = log_Realloc(*items, static_cast<size_t>(grown) * size);
  } else {
    bigger = log_Malloc(static_cast<size_t>(grown) * size);
    if (bigger != nullptr && count > 0) {
      std::memcpy(bigger, *items, static_cast<size_t>(count) * size);
    }
  }
  if (bigger == nullptr) return false;
  *items = bigger;
  *room = grown;
  return true;
}

ZvkPiece* addPiece(ZvkPlan* plan, int32_t kind) {
  void* pieces = plan->pieces;
  if (!reserve(&pieces, plan->numPieces, &plan->pieceRoom, plan->localPieces, sizeof(ZvkPiece))) {
    plan->outOfMemory = 1;
    return nullptr;
  }
  plan->pieces = static_cast<ZvkPiece*>(pieces);
  ZvkPiece* piece = &plan->pieces[plan->numPieces++];
  *piece = {};
  piece->kind = kind;
  piece->end = plan->numPieces;
  return piece;
}

// An array element: a log variable (`rowsOf`, its rows on the basis) or an item.
bool addArray(ZvkPlan* plan, const ArrayDescriptor* array, const LogVariable* rowsOf) {
  ZvkPiece* piece = addPiece(plan, ZVK_PIECE_ARRAY);
  if (piece == nullptr) return false;
  piece->array = array;
  piece->rowsOf = rowsOf;
  return true;
}

// The head of a 1 x numElements structure; zvk_EndStruct closes it after its fields.
int32_t beginStruct(ZvkPlan* plan, const char* name, const FieldName* fieldNames, int32_t numFields,
                    int32_t numElements) {
  ZvkPiece* piece = addPiece(plan, ZVK_PIECE_STRUCT);
  if (piece == nullptr) return -1;
  piece->name = name;
  piece->fieldNames = fieldNames;
  piece->numFields = numFields;
  piece->numElements = numElements;
  return plan->numPieces - 1;
}

bool endStruct(ZvkPlan* plan, int32_t head) {
  if (head < 0 || plan->outOfMemory) return false;
  plan->pieces[head].end = plan->numPieces;
  return true;
}

// The signals structure: for each signal its "values" variable, then the
// items present, in the order of the field-name tables.
bool addSignals(ZvkPlan* plan, const SignalsStruct* signals) {
  const int32_t head = beginStruct(plan, structFieldNames[1], signals->sigFieldNames,
                                   signals->sigNumFields, signals->numSignals);
  const LogVariable* values = signals->values;
  for (int32_t i = 0; head >= 0 && i < signals->numSignals && values != nullptr;
       i++, values = values->next) {
    if (!addArray(plan, values, values)) return false;
    const ArrayDescriptor* const items[] = {signals->dimensionItems, signals->labelItems,
                                            signals->titleItems, signals->plotStyleItems,
                                            signals->blockNameItems};
    for (const ArrayDescriptor* item : items) {
      if (item != nullptr && !addArray(plan, &item[i], nullptr)) return false;
    }
  }
  return endStruct(plan, head);
}

// The fields of a structure log variable: "time" (a log variable when it
// records time, else the empty item), "signals", and "blockName" when set.
bool addStructFields(ZvkPlan* plan, const StructLogVariable* structVar) {
  const LogVariable* time =
      structVar->logTime ? static_cast<const LogVariable*>(structVar->time) : nullptr;
  if (!addArray(plan, structVar->time, time) || !addSignals(plan, &structVar->signals)) {
    return false;
  }
  return structVar->blockName == nullptr || addArray(plan, structVar->blockName, nullptr);
}

// Opens one element of the plan for `record`.
int32_t beginElement(ZvkPlan* plan, const void* record, int32_t kind) {
  void* elements = plan->elements;
  if (!reserve(&elements, plan->numElements, &plan->elementRoom, plan->localElements,
               sizeof(ZvkPlannedElement))) {
    plan->outOfMemory = 1;
    return -1;
  }
  plan->elements = static_cast<ZvkPlannedElement*>(elements);
  ZvkPlannedElement* element = &plan->elements[plan->numElements];
  *element = {};
  element->record = record;
  element->kind = kind;
  element->firstPiece = plan->numPieces;
  element->offset = -1;
  element->roomEnd = -1;
  return plan->numElements++;
}

bool streamsRows(const ZvkPiece& piece) {
  return piece.rowsOf != nullptr && piece.rowsOf->stream != nullptr;
}

int endElement(ZvkPlan* plan, int32_t element, bool made) {
  if (element < 0 || !made || plan->outOfMemory) {
    plan->outOfMemory = 1;
    return 1;
  }
  ZvkPlannedElement* planned = &plan->elements[element];
  planned->endPiece = plan->numPieces;
  for (int32_t p = planned->firstPiece; p < planned->endPiece; p++) {
    planned->streams = planned->streams || streamsRows(plan->pieces[p]);
  }
  return 0;
}

int64_t rowsOn(const ZvkPiece& piece, int basis) {
  if (piece.rowsOf != nullptr && basis == ZVK_ROWS_AT_MOST) return piece.rowsOf->rowsAtMost;
  return piece.array->nRows;
}

// Places the piece at `index` and everything it holds at `offset`; returns
// the offset after it, or -1 when something of it is past what a tag can
// count.
int64_t placePiece(ZvkPlan* plan, int32_t index, int64_t offset, int basis) {
  ZvkPiece* piece = &plan->pieces[index];
  piece->offset = offset;
  if (piece->kind == ZVK_PIECE_ARRAY) {
    const ArrayDescriptor* array = piece->array;
    piece->rows = rowsOn(*piece, basis);
    piece->contentBytes =
        zvk_ArrayBytes(zvk_NameLength(array->name), array->nDims == 2, piece->rows, array->nCols,
                       array->elementSize, array->complexFlag != 0);
    return piece->contentBytes < 0 ? -1 : offset + 8 + piece->contentBytes;
  }
  if (piece->numFields < 0) return -1;
  const int64_t contentStart = offset + 8;
  int64_t at =
      contentStart + zvk_StructContentBytes(zvk_NameLength(piece->name), piece->numFields, 0);
  for (int32_t field = index + 1; field < piece->end; field = plan->pieces[field].end) {
    at = placePiece(plan, field, at, basis);
    if (at < 0 || at - contentStart > kZvkMaxElementBytes) return -1;
  }
  piece->contentBytes = at - contentStart;
  return at;
}

}  // namespace

void zvk_InitPlan(ZvkPlan* plan, ZvkPiece* pieces, int32_t numPieces, ZvkPlannedElement* elements,
                  int32_t numElements) {
  *plan = {};
  plan->pieces = pieces;
  plan->pieceRoom = plan->localPieces = pieces != nullptr ? numPieces : 0;
  plan->elements = elements;
  plan->elementRoom = plan->localElements = elements != nullptr ? numElements : 0;
}

void zvk_FreePlan(ZvkPlan* plan) {
  if (plan->pieceRoom > plan->localPieces) log_Free(plan->pieces);
  if (plan->elementRoom > plan->localElements) log_Free(plan->elements);
  *plan = {};
}

int zvk_PlanVariable(ZvkPlan* plan, const LogVariable* var) {
  const int32_t element = beginElement(plan, var, ZVK_ELEMENT_VARIABLE);
  return endElement(plan, element, element >= 0 && addArray(plan, var, var));
}

int zvk_PlanArrayItem(ZvkPlan* plan, const ArrayDescriptor* array) {
  const int32_t element = beginElement(plan, array, ZVK_ELEMENT_ITEM);
  return endElement(plan, element, element >= 0 && addArray(plan, array, nullptr));
}

int zvk_PlanStruct(ZvkPlan* plan, const StructLogVariable* structVar) {
  const int32_t element = beginElement(plan, structVar, ZVK_ELEMENT_STRUCTURE);
  if (element < 0) return endElement(plan, element, false);
  const int32_t head =
      beginStruct(plan, structVar->name, structFieldNames, structVar->numFields, 1);
  const bool made = head >= 0 && addStructFields(plan, structVar) && endStruct(plan, head);
  return endElement(plan, element, made);
}

int zvk_PlanSignals(ZvkPlan* plan, const SignalsStruct* signals) {
  const int32_t element = beginElement(plan, signals, ZVK_ELEMENT_ITEM);
  return endElement(plan, element, element >= 0 && addSignals(plan, signals));
}

int zvk_PlanRecord(ZvkPlan* plan, const LogRecordVariable* record) {
  const int32_t element = beginElement(plan, record, ZVK_ELEMENT_RECORD);
  if (element < 0) return endElement(plan, element, false);
  const int32_t head = beginStruct(plan, record->name, record->fieldNames, record->numFields, 1);
  bool made = head >= 0;
  for (int32_t i = 0; made && i < record->numFields; i++) {
    made = addArray(plan, &record->fields[i], nullptr);
  }
  return endElement(plan, element, made && endStruct(plan, head));
}

int zvk_PlanContext(ZvkPlan* plan, const LogContext* context) {
  int failed = 0;
  for (const LogVariable* v = context->varList; v != nullptr && !failed; v = v->next) {
    failed = zvk_PlanVariable(plan, v);
  }
  for (const StructLogVariable* s = context->structVarList; s != nullptr && !failed; s = s->next) {
    failed = zvk_PlanStruct(plan, s);
  }
  for (const LogRecordVariable* r = context->recordVarList; r != nullptr && !failed; r = r->next) {
    failed = zvk_PlanRecord(plan, r);
  }
  return failed;
}

int zvk_PlacePlan(ZvkPlan* plan, int32_t first, int32_t end, int64_t start, int basis) {
  int64_t at = start;
  plan->unplaced = -1;
  for (int32_t e = first; e < end; e++) {
    ZvkPlannedElement* element = &plan->elements[e];
    element->offset = at;
    // A variable planned to hold no rows gets no element.
    if (element->kind == ZVK_ELEMENT_VARIABLE && basis == ZVK_ROWS_AT_MOST &&
        plan->pieces[element->firstPiece].rowsOf->rowsAtMost <= 0) {
      element->bytes = 0;
      continue;
    }
    const int64_t after = placePiece(plan, element->firstPiece, at, basis);
    if (after < 0) {
      element->bytes = -1;
      plan->unplaced = e;
      plan->placedEnd = at;
      return 1;
    }
    element->bytes = after - at;
    at = after;
  }
  plan->placedEnd = at;
  return 0;
}

int64_t zvk_PieceDataOffset(const ZvkPiece* piece) {
  const ArrayDescriptor* array = piece->array;
  return piece->offset + 8 + zvk_TaggedSize(8) + zvk_TaggedSize(array->nDims == 2 ? 12 : 8) +
         zvk_TaggedSize(zvk_NameLength(array->name)) + 8;
}

int64_t zvk_PiecePartBytes(const ZvkPiece* piece) {
  return zvk_PartBytes(piece->rows, piece->array->nCols, piece->array->elementSize);
}

int64_t zvk_PieceColumnOffset(const ZvkPiece* piece, int64_t column) {
  return zvk_PieceDataOffset(piece) + column * piece->rows * piece->array->elementSize;
}
