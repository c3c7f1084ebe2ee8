// End-of-run write: puts every logged variable's element where it belongs
// in the run's result file and commits the file under the result file's
// name, then frees the whole logging context.
//
// The file receives the header, the plain log variables that hold rows in
// list order, then the structure log variables in list order, then the
// record variables (known whole from the start), one after another. Each
// buffer kept in memory is fixed up just before it is written, and the
// plain variables are freed before the first structure is fixed up, so at
// most one extra fix-up buffer exists at a time. The rows of a streamed
// variable are in the file already, at the offset planned for them: when
// everything before them came out as planned they stay where they are,
// otherwise they move down (a run stopped before its final time), and the
// file is cut after its last element. Every element's tags are written
// now, with the rows the run actually left.
//
// Only when every variable went in, the file was synced and closed, and the
// caller says the run succeeded, is it renamed over the result file's name;
// that rename is the one moment the name changes, so the name holds the
// previous result or the complete new one, never a part. Every other ending
// removes the temporary file and leaves the previous result as it was. The
// messages name the result file, as the user knows it. A stop signal that
// comes during the write (rt_AbandonSignal) gives the write up before the
// next variable and again before the rename. The logging memory is freed on
// every path.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "resultfile/resultfile.h"

CommitFaultPlan zvkCommitFaults = {0, 0, nullptr};
int zvkAnnounceCreated = 1;

namespace {

// The variables of the file in order: the plain variables of varList, the
// structures of structVarList, then the records of recordVarList. Passing
// from the plain variables to the structures frees the plain variables.
struct ElementCursor {
  LogContext* context;
  LogVariable* var;
  StructLogVariable* structVar;
  LogRecordVariable* record;
  bool inStructures;
};

// One element of the file: exactly one of the three is set.
struct Element {
  LogVariable* var;
  StructLogVariable* structVar;
  LogRecordVariable* record;
};

// The next element; false after the last. With `skipPlain` the plain
// variables left are passed over.
bool nextElement(ElementCursor* cursor, bool skipPlain, Element* element) {
  *element = {nullptr, nullptr, nullptr};
  if (!cursor->inStructures) {
    if (cursor->var != nullptr && !skipPlain) {
      element->var = cursor->var;
      cursor->var = cursor->var->next;
      return true;
    }
    log_DestroyVarList(cursor->context->varList);
    cursor->context->varList = nullptr;
    cursor->inStructures = true;
  }
  if (cursor->structVar != nullptr) {
    element->structVar = cursor->structVar;
    cursor->structVar = cursor->structVar->next;
    return true;
  }
  if (cursor->record == nullptr) return false;
  element->record = cursor->record;
  cursor->record = cursor->record->next;
  return true;
}

void reportFixupFailure(const char* fileName, const char* msg) {
  fprintf(stderr, "*** Error writing %s due to: %s\n", fileName, msg);
}

// The one report of a variable that could not be written; a record
// variable is a structure of the file like the structure log variables.
void reportWriteFailure(const char* fileName, const Element& element) {
  if (element.var != nullptr) {
    fprintf(stderr, "*** Error writing log variable %s to file %s", element.var->name, fileName);
  } else {
    fprintf(stderr, "*** Error writing structure log variable %s to file %s",
            element.structVar != nullptr ? element.structVar->name : element.record->name,
            fileName);
  }
}

// True when a later stop signal asks to give the write up.
bool writeAbandoned() { return rt_AbandonSignal() != 0; }

void beforeItem() {
  if (zvkCommitFaults.beforeEachItem != nullptr) zvkCommitFaults.beforeEachItem();
}

// Fix-ups of a structure's log variables; NULL, or the text of a failed one
// (already reported). A failed time variable means the structure cannot be
// written; a failed "values" variable ends the fix-ups of this structure,
// which is written all the same (*writeAnyway).
const char* fixUpStructure(StructLogVariable* structVar, const char* fileName, bool* writeAnyway) {
  *writeAnyway = false;
  if (structVar->logTime) {
    const char* msg = log_FixupVar(static_cast<LogVariable*>(structVar->time));
    if (msg != nullptr) {
      reportFixupFailure(fileName, msg);
      return msg;
    }
  }
  for (LogVariable* values = structVar->signals.values; values != nullptr; values = values->next) {
    const char* msg = log_FixupVar(values);
    if (msg != nullptr) {
      reportFixupFailure(fileName, msg);
      *writeAnyway = true;
      return msg;
    }
  }
  return nullptr;
}

// The tagged bytes an element was planned to take; -1 when it has no bound.
int64_t plannedBytes(const Element& element) {
  if (element.var != nullptr) {
    const LogVariable* var = element.var;
    if (var->rowsAtMost <= 0) return 0;  // planned to hold no rows: no element
    const int64_t content = log_ArrayContentBytes(var, var->rowsAtMost);
    return content < 0 ? -1 : zvk_TaggedSize(content);
  }
  if (element.record != nullptr) {
    const int64_t content = log_RecordContentBytes(element.record);
    return content < 0 ? -1 : zvk_TaggedSize(content);
  }
  LogStructSizes sizes;
  return log_StructSizes(element.structVar, LOG_ROWS_AT_MOST, &sizes)
             ? zvk_TaggedSize(sizes.content)
             : -1;
}

// Writes the element as it stands now: 0, or 1 on any failure.
int writeElement(ZvkOutput* out, const Element& element) {
  if (element.var != nullptr) return zvk_WriteVariable(out, element.var, LOG_ROWS_NOW);
  if (element.structVar != nullptr) return zvk_WriteStruct(out, element.structVar, LOG_ROWS_NOW);
  return zvk_WriteRecord(out, element.record);
}

}  // namespace

int log_StopLogging(const char* fileName, LogInfo* logInfo, int commit) {
  LogContext* context = logInfo->context;
  ZvkRunFile* run = &zvkRunFile;
  // A caller that never started the file (a run without steps) starts it now.
  if (run->state == ZVK_FILE_NONE || run->context != context) {
    log_StartResultFile(fileName, logInfo, 0);
  }
  if (run->state == ZVK_FILE_NOT_OPENED) {
    fprintf(stderr, "*** Error opening %s", fileName);
    zvk_DiscardRunFile();
    log_DestroyContext(logInfo);
    return 0;
  }
  if (run->state == ZVK_FILE_HEADER_FAILED) {
    fprintf(stderr, "*** Error writing to %s", fileName);
    zvk_DiscardRunFile();
    log_DestroyContext(logInfo);
    return 0;
  }
  zvk_FinishStreams(context);

  bool emptyFile = true;
  bool writeFailed = false;
  bool abandoned = false;
  bool plainFailed = false;
  const bool givenUp = run->failed.load() != 0;  // a write of the run failed already
  ZvkOutput out = zvk_OutputAt(&run->file, 128);
  out.streamedRows = ZVK_ROWS_PLACED;
  // The planned end of each element, as long as the plan is known: nothing
  // written may reach past it while streamed rows lie ahead of it.
  int64_t plannedEnd = 128;
  ElementCursor cursor = {context, context->varList, context->structVarList, context->recordVarList,
                          false};
  Element element;
  while (nextElement(&cursor, plainFailed, &element)) {
    beforeItem();
    if (writeAbandoned()) {
      abandoned = true;
      break;
    }
    LogVariable* var = element.var;
    StructLogVariable* structVar = element.structVar;
    const bool plain = var != nullptr;
    bool writeAnyway = false;
    // A record holds no buffer: nothing to fix up.
    const char* msg = plain                  ? log_FixupVar(var)
                      : structVar != nullptr ? fixUpStructure(structVar, fileName, &writeAnyway)
                                             : nullptr;
    if (msg != nullptr) {
      if (plain) reportFixupFailure(fileName, msg);
      writeFailed = true;
      if (plain) {
        plainFailed = true;  // the rest of varList is freed unwritten; structures go on
        continue;
      }
      if (!writeAnyway) break;
    }
    const int64_t planned = plannedBytes(element);
    plannedEnd = planned < 0 || plannedEnd < 0 ? -1 : plannedEnd + planned;
    // Only a variable with rows can have failed during the run.
    const bool failedHere =
        element.record == nullptr &&
        zvk_ElementFailed(plain ? static_cast<const void*>(var) : structVar, plain);
    // A variable without rows is passed over, unless its write already failed.
    if (plain && var->rowsLogged <= 0 && !failedHere) continue;

    // After a failed write of the run nothing more is written (the file is
    // removed): only the variable whose write failed is reported.
    bool written = !failedHere && (givenUp || writeElement(&out, element) == 0);
    // Nothing may reach past the room planned for it while streamed rows lie beyond.
    if (written && !givenUp && !writeFailed && plannedEnd >= 0 && plannedEnd < run->plannedEnd &&
        out.offset > plannedEnd) {
      written = false;
    }
    if (!written) {
      reportWriteFailure(fileName, element);
      writeFailed = true;
      if (plain) {
        plainFailed = true;
        continue;
      }
      break;
    }
    emptyFile = false;
  }
  if (!cursor.inStructures) {  // the loop ended among the plain variables
    log_DestroyVarList(context->varList);
    context->varList = nullptr;
  }
  if (givenUp && !writeFailed && !abandoned) {  // the failed variable was never reached
    fprintf(stderr, "*** Error writing to %s\n", fileName);
    writeFailed = true;
  }

  // The file ends with its last element: what the plan reserved past it
  // (rows of a stopped run) is cut away. Then the bytes must reach the disk:
  // a failure of either is a write failure like any other. Only a file that
  // is going to be committed is cut and synced.
  const bool committing = commit != 0 && !emptyFile && !writeFailed && !abandoned;
  const bool cutFailed =
      committing && out.offset < run->plannedEnd && rt_TruncateFile(&run->file, out.offset) != 0;
  const bool syncFailed =
      committing && !cutFailed && (rt_SyncFile(&run->file) != 0 || zvkCommitFaults.failSync != 0);
  const bool closeFailed = rt_CloseFile(&run->file) != 0;
  if ((cutFailed || syncFailed || closeFailed) && !emptyFile && !writeFailed && !abandoned) {
    fprintf(stderr, "*** Error writing to %s\n", fileName);
    writeFailed = true;
  }
  if (!abandoned && writeAbandoned()) abandoned = true;

  int created = 0;
  if (!committing || writeFailed || abandoned) {
    rt_RemoveFile(run->tempName);
  } else if (zvkCommitFaults.failRename != 0 || rt_ReplaceFile(run->tempName, fileName) != 0) {
    // The name could not be taken over (a folder put there meanwhile, a
    // read-only entry): as if it could not be opened.
    fprintf(stderr, "*** Error opening %s", fileName);
    rt_RemoveFile(run->tempName);
  } else {
    rt_SyncFolderOf(fileName);
    if (zvkAnnounceCreated != 0) printf("** created %s **\n\n", fileName);
    created = 1;
  }
  run->state = ZVK_FILE_NONE;  // closed, and renamed or removed
  run->context = nullptr;
  log_DestroyContext(logInfo);
  return created;
}
