// The file of an ensemble: the layout of a run's file with a column for
// each realisation, and the commit of a file whose bytes others wrote.
//
// The walk of the run's logging context (resultfile/layout.cpp) gives the
// pieces of the run's file; the layout then puts its own descriptors in
// place of those that change with the number of columns: each signal's
// values (rows x columns, filed: their data are written by the
// realisations' threads straight into the file, never held here), each
// signal's "dimensions" (the number of columns), the record's per-column
// fields (1 x columns rows of the values the record holds) and the time
// variable, whose kept rows the caller computed (an item: no ring, no
// stream). Everything else (names, field names, labels, block names, the
// record's other fields) is the run's own, so a layout of one column is
// the plan of the run's file, byte for byte. A stopped ensemble is placed
// again with fewer columns: everything before the first signal's columns
// stays where it was, everything after them moves down.
//
// The commit is the run's: the bytes written, the file synced and closed,
// renamed over its name, the folder synced; every other ending removes the
// temporary file.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "resultfile/resultfile.h"

namespace {

bool named(const char* name, const char* const* names, int32_t count, int32_t* which) {
  for (int32_t i = 0; i < count; i++) {
    if (std::strncmp(name, names[i], 64) == 0) {
      *which = i;
      return true;
    }
  }
  return false;
}

// Puts the number of columns into the layout's own descriptors.
void setColumns(ZvkEnsembleLayout* layout, int32_t columns) {
  layout->columns = columns;
  for (int32_t s = 0; s < layout->numSignals; s++) {
    layout->values[s].nCols = columns;
    layout->values[s].dims[0] = columns;
    layout->dimensionValue[s] = static_cast<double>(columns);
  }
  for (int32_t f = 0; f < layout->numRowFields; f++) {
    layout->rowFields[f].nRows = columns > 0 ? 1 : 0;
    layout->rowFields[f].nCols = columns;
    layout->rowFields[f].dims[0] = columns;
  }
}

int place(ZvkEnsembleLayout* layout) {
  return zvk_PlacePlan(&layout->plan, 0, layout->plan.numElements, 128, ZVK_ROWS_HELD) == 0 ? 0 : 2;
}

// The pieces of one structure log variable: its values filed, its
// dimensions the layout's; false for another shape.
bool takeStructure(ZvkEnsembleLayout* layout, const ZvkPlannedElement& element) {
  const StructLogVariable* structVar = static_cast<const StructLogVariable*>(element.record);
  const LogVariable* values = structVar->signals.values;
  if (layout->numSignals == kZvkEnsembleSignals || structVar->logTime || values == nullptr ||
      values->next != nullptr || structVar->signals.numSignals != 1 || values->nCols != 1 ||
      values->nDims != 1 || values->complexFlag != 0 || values->frameData != 0 ||
      values->dataType != DTYPE_DOUBLE || structVar->signals.dimensionItems == nullptr) {
    return false;
  }
  const int32_t s = layout->numSignals++;
  layout->values[s] = *values;  // the ArrayDescriptor part: name, class, sizes
  layout->values[s].nRows = static_cast<int32_t>(layout->rows);
  layout->values[s].re = nullptr;
  layout->values[s].im = nullptr;
  layout->dimensions[s] = structVar->signals.dimensionItems[0];
  layout->dimensions[s].re = &layout->dimensionValue[s];
  layout->valuesPiece[s] = -1;
  for (int32_t p = element.firstPiece; p < element.endPiece; p++) {
    ZvkPiece* piece = &layout->plan.pieces[p];
    if (piece->kind != ZVK_PIECE_ARRAY) continue;
    if (piece->rowsOf == values) {
      piece->array = &layout->values[s];
      piece->filed = true;
      layout->valuesPiece[s] = p;
    } else if (piece->array == &structVar->signals.dimensionItems[0]) {
      piece->array = &layout->dimensions[s];
    }
    piece->rowsOf = nullptr;
  }
  return layout->valuesPiece[s] >= 0;
}

bool takeRecord(ZvkEnsembleLayout* layout, const ZvkPlannedElement& element,
                const char* const* rowFieldNames, int32_t numRowFieldNames) {
  for (int32_t p = element.firstPiece; p < element.endPiece; p++) {
    ZvkPiece* piece = &layout->plan.pieces[p];
    int32_t which = 0;
    if (piece->kind != ZVK_PIECE_ARRAY ||
        !named(piece->array->name, rowFieldNames, numRowFieldNames, &which)) {
      continue;
    }
    const ArrayDescriptor* field = piece->array;
    const int64_t held = static_cast<int64_t>(field->nRows) * field->nCols;
    if (field->dataType != DTYPE_DOUBLE || held < layout->columnsAtMost ||
        layout->rowFieldPiece[which] >= 0) {
      return false;
    }
    layout->rowFields[which] = *field;
    piece->array = &layout->rowFields[which];
    layout->rowFieldPiece[which] = p;
  }
  return true;
}

}  // namespace

int zvk_PlanEnsemble(ZvkEnsembleLayout* layout, const LogContext* context, const double* times,
                     int32_t timeRows, int64_t rows, int32_t columns,
                     const char* const* rowFieldNames, int32_t numRowFieldNames) {
  std::memset(static_cast<void*>(layout), 0, sizeof *layout);
  zvk_InitPlan(&layout->plan, layout->pieces, kZvkRunFilePieces, layout->elements,
               kZvkRunFileElements);
  layout->rows = rows;
  layout->columnsAtMost = columns;
  layout->numRowFields = numRowFieldNames;
  for (int32_t f = 0; f < kZvkEnsembleRowFields; f++) layout->rowFieldPiece[f] = -1;
  if (numRowFieldNames < 0 || numRowFieldNames > kZvkEnsembleRowFields || columns < 0 || rows < 0 ||
      rows > INT32_MAX || timeRows < 0 || zvk_PlanContext(&layout->plan, context) != 0) {
    return 1;
  }
  ZvkPlan* plan = &layout->plan;
  for (int32_t e = 0; e < plan->numElements; e++) {
    const ZvkPlannedElement& element = plan->elements[e];
    bool taken = false;
    if (element.kind == ZVK_ELEMENT_VARIABLE) {
      // The time variable alone, as an item of its kept rows.
      const LogVariable* var = static_cast<const LogVariable*>(element.record);
      ZvkPiece* piece = &plan->pieces[element.firstPiece];
      taken = var == context->timeVar && var->nCols == 1 && var->complexFlag == 0;
      if (taken) {
        layout->time = *var;
        layout->time.nRows = timeRows;
        layout->time.re = const_cast<double*>(times);
        piece->array = &layout->time;
        piece->rowsOf = nullptr;
      }
    } else if (element.kind == ZVK_ELEMENT_STRUCTURE) {
      taken = takeStructure(layout, element);
    } else if (element.kind == ZVK_ELEMENT_RECORD) {
      taken = takeRecord(layout, element, rowFieldNames, numRowFieldNames);
    }
    if (!taken) return 1;
  }
  for (int32_t f = 0; f < numRowFieldNames; f++) {
    if (layout->rowFieldPiece[f] < 0) return 1;
  }
  setColumns(layout, columns);
  return place(layout);
}

int zvk_PlaceEnsembleColumns(ZvkEnsembleLayout* layout, int32_t columns) {
  if (columns < 0 || columns > layout->columnsAtMost) return 2;
  setColumns(layout, columns);
  return place(layout);
}

int32_t zvk_EnsembleColumnsThatFit(ZvkEnsembleLayout* layout, int32_t limit) {
  const int32_t placed = layout->columns;
  const int32_t most = layout->columnsAtMost;
  layout->columnsAtMost = limit;  // the descriptors are only sized, never read, here
  int32_t low = 0;                // fits
  int32_t high = limit;
  setColumns(layout, high);
  if (place(layout) == 0) {
    low = high;
  } else {
    while (high - low > 1) {
      const int32_t middle = low + (high - low) / 2;
      setColumns(layout, middle);
      if (place(layout) == 0) {
        low = middle;
      } else {
        high = middle;
      }
    }
  }
  layout->columnsAtMost = most;
  setColumns(layout, placed);
  place(layout);
  return low;
}

int64_t zvk_EnsembleColumnOffset(const ZvkEnsembleLayout* layout, int signal, int64_t column) {
  return zvk_PieceColumnOffset(&layout->plan.pieces[layout->valuesPiece[signal]], column);
}

int64_t zvk_EnsembleRowFieldOffset(const ZvkEnsembleLayout* layout, int field) {
  return zvk_PieceDataOffset(&layout->plan.pieces[layout->rowFieldPiece[field]]);
}

int64_t zvk_EnsembleFileBytes(const ZvkEnsembleLayout* layout) { return layout->plan.placedEnd; }

int zvk_RenderEnsemble(const ZvkEnsembleLayout* layout, ZvkRendering* rendering) {
  if (zvk_RenderHeader(rendering) != 0) return 1;
  for (int32_t e = 0; e < layout->plan.numElements; e++) {
    if (zvk_RenderPlanned(rendering, &layout->plan, e) != 0) return 1;
  }
  return 0;
}

void zvk_FreeEnsemble(ZvkEnsembleLayout* layout) { zvk_FreePlan(&layout->plan); }

int zvk_MoveFileBytesDown(RtFile* file, int64_t from, int64_t to, int64_t bytes, char* scratch,
                          size_t scratchBytes) {
  if (to > from || scratch == nullptr || scratchBytes == 0) return 1;
  if (to == from) return 0;
  for (int64_t done = 0; done < bytes;) {
    const size_t piece = bytes - done < static_cast<int64_t>(scratchBytes)
                             ? static_cast<size_t>(bytes - done)
                             : scratchBytes;
    if (rt_ReadAt(file, from + done, scratch, piece) != piece) return 1;
    if (zvk_WriteAt(file, to + done, scratch, piece) != piece) return 1;
    done += static_cast<int64_t>(piece);
  }
  return 0;
}

int zvk_CommitTemporary(RtFile* file, const char* tempName, const char* fileName, int64_t size,
                        bool cut, bool syncFolder) {
  bool failed = cut && rt_TruncateFile(file, size) != 0;
  failed = failed || rt_SyncFile(file) != 0 || zvkCommitFaults.failSync != 0;
  failed = rt_CloseFile(file) != 0 || failed;
  if (failed || zvkCommitFaults.failRename != 0 || rt_ReplaceFile(tempName, fileName) != 0) {
    rt_RemoveFile(tempName);
    return 1;
  }
  if (syncFolder) rt_SyncFolderOf(fileName);
  return 0;
}

void zvk_AbandonTemporary(RtFile* file, const char* tempName) {
  rt_CloseFile(file);
  rt_RemoveFile(tempName);
}
