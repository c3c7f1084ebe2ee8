// End-of-run write: puts every logged variable's element where it belongs
// in the run's result file and commits the file under the result file's
// name, then frees the whole logging context.
//
// The file receives the header, the plain log variables that hold rows in
// list order, then the structure log variables in list order, then the
// record variables (known whole from the start), one after another: the
// elements of the plan made at the start (resultfile/runfile.cpp). Each
// buffer kept in memory is fixed up just before it is written, and the
// plain variables are freed before the first structure is fixed up, so at
// most one extra fix-up buffer exists at a time. Each element is then
// placed again, after the one before it, with the rows the run actually
// left, and written there, the bytes around its rows in one write each.
// The rows of a streamed variable are in the file already, at the offset
// the start gave them: when everything before them came out as planned
// they stay where they are, otherwise they move down (a run stopped before
// its final time), and the file is cut after its last element.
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

// How the elements' write went.
struct WriteOutcome {
  bool emptyFile;    // nothing was written
  bool writeFailed;  // a fix-up or a write failed (reported)
  bool abandoned;    // a stop signal gave the write up
  int64_t end;       // where the last element written ends
};

void reportFixupFailure(const char* fileName, const char* msg) {
  fprintf(stderr, "*** Error writing %s due to: %s\n", fileName, msg);
}

// The one report of a variable that could not be written; a record
// variable is a structure of the file like the structure log variables.
void reportWriteFailure(const char* fileName, const ZvkPlannedElement& element) {
  if (element.kind == ZVK_ELEMENT_VARIABLE) {
    fprintf(stderr, "*** Error writing log variable %s to file %s",
            static_cast<const LogVariable*>(element.record)->name, fileName);
  } else {
    const char* name = element.kind == ZVK_ELEMENT_STRUCTURE
                           ? static_cast<const StructLogVariable*>(element.record)->name
                           : static_cast<const LogRecordVariable*>(element.record)->name;
    fprintf(stderr, "*** Error writing structure log variable %s to file %s", name, fileName);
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

// True when the plan lists the context's variables as they stand, in file
// order; a context changed after its file was started is planned anew.
bool planMatches(const ZvkPlan* plan, const LogContext* context) {
  int32_t e = 0;
  for (const LogVariable* v = context->varList; v != nullptr; v = v->next, e++) {
    if (e >= plan->numElements || plan->elements[e].record != v) return false;
  }
  for (const StructLogVariable* s = context->structVarList; s != nullptr; s = s->next, e++) {
    if (e >= plan->numElements || plan->elements[e].record != s) return false;
  }
  for (const LogRecordVariable* r = context->recordVarList; r != nullptr; r = r->next, e++) {
    if (e >= plan->numElements || plan->elements[e].record != r) return false;
  }
  return e == plan->numElements;
}

// A streamed element after this one still lies where the start put it.
bool streamsAfter(const ZvkPlan* plan, int32_t element) {
  for (int32_t e = element + 1; e < plan->numElements; e++) {
    if (plan->elements[e].streams) return true;
  }
  return false;
}

// Places the element after the one before it with the rows the run left
// and writes it there: 0, or 1 when it does not fit its count, would reach
// into the room of streamed rows still to come, or a write fails.
int placeAndWrite(ZvkOutput* out, ZvkPlan* plan, int32_t element) {
  if (zvk_PlacePlan(plan, element, element + 1, out->offset, ZVK_ROWS_HELD) != 0) return 1;
  const ZvkPlannedElement& placed = plan->elements[element];
  if (placed.roomEnd >= 0 && placed.offset + placed.bytes > placed.roomEnd &&
      streamsAfter(plan, element)) {
    return 1;
  }
  return zvk_WritePlanned(out, plan, element, 1);
}

// Fixes up and writes every element of the plan, in file order; the plain
// variables are freed once the structures begin (or all of them were
// passed over). After a write of the run failed (`givenUp`) nothing more is
// written (the file is removed): only the variable whose write failed is
// reported.
WriteOutcome writeElements(const char* fileName, LogContext* context, ZvkRunFile* run,
                           bool givenUp) {
  WriteOutcome outcome = {true, false, false, 128};
  ZvkOutput out = zvk_OutputAt(&run->file, 128);
  ZvkPlan* plan = &run->plan;
  for (int32_t e = 0; e < plan->numElements; e++) plan->elements[e].bytes = 0;  // none written yet
  zvk_RecordPlan(plan, "written");
  bool plainFailed = false;  // the rest of varList is freed unwritten; structures go on
  bool plainFreed = false;
  for (int32_t e = 0; e < plan->numElements; e++) {
    const ZvkPlannedElement& element = plan->elements[e];
    const bool plain = element.kind == ZVK_ELEMENT_VARIABLE;
    if (plain && plainFailed) continue;
    if (!plain && !plainFreed) {
      log_DestroyVarList(context->varList);
      context->varList = nullptr;
      plainFreed = true;
    }
    beforeItem();
    if (writeAbandoned()) {
      outcome.abandoned = true;
      break;
    }
    LogVariable* var =
        plain ? const_cast<LogVariable*>(static_cast<const LogVariable*>(element.record)) : nullptr;
    StructLogVariable* structVar =
        element.kind == ZVK_ELEMENT_STRUCTURE
            ? const_cast<StructLogVariable*>(static_cast<const StructLogVariable*>(element.record))
            : nullptr;
    bool writeAnyway = false;
    // A record holds no buffer: nothing to fix up.
    const char* msg = plain                  ? log_FixupVar(var)
                      : structVar != nullptr ? fixUpStructure(structVar, fileName, &writeAnyway)
                                             : nullptr;
    if (msg != nullptr) {
      if (plain) reportFixupFailure(fileName, msg);
      outcome.writeFailed = true;
      if (plain) {
        plainFailed = true;
        continue;
      }
      if (!writeAnyway) break;
    }
    // Only a variable with rows can have failed during the run.
    const bool failedHere =
        element.kind != ZVK_ELEMENT_RECORD && zvk_ElementFailed(element.record, plain);
    // A variable without rows is passed over, unless its write already failed.
    if (plain && var->rowsLogged <= 0 && !failedHere) continue;

    const bool written = !failedHere && (givenUp || placeAndWrite(&out, plan, e) == 0);
    if (!written) {
      reportWriteFailure(fileName, element);
      outcome.writeFailed = true;
      if (plain) {
        plainFailed = true;
        continue;
      }
      break;
    }
    outcome.emptyFile = false;
    zvk_RecordElement(plan, e);
  }
  if (!plainFreed) {  // the loop ended among the plain variables
    log_DestroyVarList(context->varList);
    context->varList = nullptr;
  }
  outcome.end = out.offset;
  return outcome;
}

// The file ends with its last element: what the plan reserved past it
// (rows of a stopped run) is cut away. Then the bytes must reach the disk:
// a failure of either is a write failure like any other. Only a file that
// is going to be committed is cut and synced. True when the file is ready
// to be committed.
bool finishFile(const char* fileName, ZvkRunFile* run, int commit, WriteOutcome* outcome) {
  const bool committing =
      commit != 0 && !outcome->emptyFile && !outcome->writeFailed && !outcome->abandoned;
  const bool cutFailed = committing && outcome->end < run->plannedEnd &&
                         rt_TruncateFile(&run->file, outcome->end) != 0;
  const bool syncFailed =
      committing && !cutFailed && (rt_SyncFile(&run->file) != 0 || zvkCommitFaults.failSync != 0);
  const bool closeFailed = rt_CloseFile(&run->file) != 0;
  if ((cutFailed || syncFailed || closeFailed) && !outcome->emptyFile && !outcome->writeFailed &&
      !outcome->abandoned) {
    fprintf(stderr, "*** Error writing to %s\n", fileName);
    outcome->writeFailed = true;
  }
  if (!outcome->abandoned && writeAbandoned()) outcome->abandoned = true;
  return committing && !outcome->writeFailed && !outcome->abandoned;
}

// Renames the finished file over `fileName`, or removes it: 1 when the
// name now holds the new file.
int commitOrRemove(const char* fileName, ZvkRunFile* run, bool ready) {
  if (!ready) {
    rt_RemoveFile(run->tempName);
    return 0;
  }
  if (zvkCommitFaults.failRename != 0 || rt_ReplaceFile(run->tempName, fileName) != 0) {
    // The name could not be taken over (a folder put there meanwhile, a
    // read-only entry): as if it could not be opened.
    fprintf(stderr, "*** Error opening %s", fileName);
    rt_RemoveFile(run->tempName);
    return 0;
  }
  rt_SyncFolderOf(fileName);
  if (zvkAnnounceCreated != 0) printf("** created %s **\n\n", fileName);
  return 1;
}

// The file could not be started: the report of why, and everything freed.
void giveUpUnstartedFile(const char* fileName, LogInfo* logInfo, int state) {
  if (state == ZVK_FILE_NOT_OPENED) {
    fprintf(stderr, "*** Error opening %s", fileName);
  } else if (state == ZVK_FILE_PLAN_FAILED) {
    reportFixupFailure(fileName, kMemoryAllocationError);
  } else {
    fprintf(stderr, "*** Error writing to %s", fileName);
  }
  zvk_DiscardRunFile();
  log_DestroyContext(logInfo);
}

}  // namespace

int log_StopLogging(const char* fileName, LogInfo* logInfo, int commit) {
  LogContext* context = logInfo->context;
  ZvkRunFile* run = &zvkRunFile;
  // A caller that never started the file (a run without steps) starts it now.
  if (run->state == ZVK_FILE_NONE || run->context != context) {
    log_StartResultFile(fileName, logInfo, 0);
  }
  if (run->state == ZVK_FILE_OPEN && !planMatches(&run->plan, context)) {
    zvk_FreePlan(&run->plan);
    zvk_InitPlan(&run->plan, run->pieces, kZvkRunFilePieces, run->elements, kZvkRunFileElements);
    if (zvk_PlanContext(&run->plan, context) != 0) run->state = ZVK_FILE_PLAN_FAILED;
  }
  if (run->state != ZVK_FILE_OPEN) {
    giveUpUnstartedFile(fileName, logInfo, run->state);
    return 0;
  }
  zvk_FinishStreams(context);

  const bool givenUp = run->failed.load() != 0;  // a write of the run failed already
  WriteOutcome outcome = writeElements(fileName, context, run, givenUp);
  if (givenUp && !outcome.writeFailed && !outcome.abandoned) {  // the failed one was never reached
    fprintf(stderr, "*** Error writing to %s\n", fileName);
    outcome.writeFailed = true;
  }
  const bool ready = finishFile(fileName, run, commit, &outcome);
  const int created = commitOrRemove(fileName, run, ready);
  zvk_FreePlan(&run->plan);
  run->state = ZVK_FILE_NONE;  // closed, and renamed or removed
  run->context = nullptr;
  log_DestroyContext(logInfo);
  return created;
}
