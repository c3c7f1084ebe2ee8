// End-of-run write: fixes up and writes every logged variable into a new
// file and commits it under the result file's name, then frees the whole
// logging context.
//
// The file receives the header, the plain log variables that hold rows in
// list order, then the structure log variables in list order. Each buffer is
// fixed up just before it is written, and the plain variables are freed
// before the first structure is fixed up, so at most one extra fix-up buffer
// exists at a time.
//
// The bytes go to a temporary file beside the result, ".NAME.PID.N.tmp"
// (NAME the result file's own name, PID this process, N a counter), created
// exclusively so that nothing standing under that name is touched. Only when
// every variable went in, stdio flushed, the file was synced and closed, and
// the caller says the run succeeded, is it renamed over the result file's
// name; that rename is the one moment the name changes, so the name holds
// the previous result or the complete new one, never a part. Every other
// ending removes the temporary file and leaves the previous result as it
// was. The messages name the result file, as the user knows it. A stop
// signal that comes during the write (rt_AbandonSignal) gives the write up
// before the next variable and again before the rename. The logging memory
// is freed on every path.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "resultfile/resultfile.h"

CommitFaultPlan zvkCommitFaults = {0, 0, nullptr};

namespace {

// Attempts at a fresh temporary name before giving up; each attempt that
// finds its name taken moves on to the next counter value.
const int maxNameAttempts = 100;

// Builds the temporary file's name beside `fileName`; false when it does not fit.
bool temporaryName(const char* fileName, long processId, int counter, char* out, size_t size) {
  const char* slash = strrchr(fileName, '/');
  const int folderLength = slash == nullptr ? 0 : static_cast<int>(slash - fileName + 1);
  const char* base = fileName + folderLength;
  const int written =
      snprintf(out, size, "%.*s.%s.%ld.%d.tmp", folderLength, fileName, base, processId, counter);
  return written > 0 && static_cast<size_t>(written) < size;
}

// Opens a new temporary file for `fileName`; NULL when none can be made.
FILE* createTemporary(const char* fileName, char* tempName, size_t size) {
  static int counter = 0;  // never reused within the process, even after a failure
  const long processId = rt_ProcessId();
  for (int attempt = 0; attempt < maxNameAttempts; attempt++) {
    if (!temporaryName(fileName, processId, counter++, tempName, size)) return nullptr;
    int nameTaken = 0;
    FILE* file = rt_CreateNewFile(tempName, &nameTaken);
    if (file != nullptr || !nameTaken) return file;
  }
  return nullptr;
}

void reportFixupFailure(const char* fileName, const char* msg) {
  fprintf(stderr, "*** Error writing %s due to: %s\n", fileName, msg);
}

// True when a later stop signal asks to give the write up.
bool writeAbandoned() { return rt_AbandonSignal() != 0; }

void beforeItem() {
  if (zvkCommitFaults.beforeEachItem != nullptr) zvkCommitFaults.beforeEachItem();
}

}  // namespace

int log_StopLogging(const char* fileName, LogInfo* logInfo, int commit) {
  LogContext* context = logInfo->context;
  bool emptyFile = true;
  bool writeFailed = false;
  bool abandoned = false;

  // A folder under the name can never be replaced: refused before any work, as an open would be.
  char tempName[4096];
  FILE* file =
      rt_IsFolder(fileName) ? nullptr : createTemporary(fileName, tempName, sizeof tempName);
  if (file == nullptr) {
    fprintf(stderr, "*** Error opening %s", fileName);
    log_DestroyContext(logInfo);
    return 0;
  }

  if (zvk_WriteHeader(file) != 0) {
    fprintf(stderr, "*** Error writing to %s", fileName);
    fclose(file);
    remove(tempName);
    log_DestroyContext(logInfo);
    return 0;
  }

  for (LogVariable* var = context->varList; var != nullptr; var = var->next) {
    beforeItem();
    if (writeAbandoned()) {
      abandoned = true;
      break;
    }
    const char* msg = log_FixupVar(var);
    if (msg != nullptr) {
      reportFixupFailure(fileName, msg);
      writeFailed = true;
      break;
    }
    if (var->rowsLogged > 0) {
      const ArrayDescriptor* head = var;
      ZvkItem item = {ELEM_ARRAY, 0, head};
      if (zvk_WriteItem(file, &item, ARRAY_ITEM) != 0) {
        fprintf(stderr, "*** Error writing log variable %s to file %s", var->name, fileName);
        writeFailed = true;
        break;
      }
      emptyFile = false;
    }
  }
  log_DestroyVarList(context->varList);
  context->varList = nullptr;

  for (StructLogVariable* structVar = abandoned ? nullptr : context->structVarList;
       structVar != nullptr; structVar = structVar->next) {
    beforeItem();
    if (writeAbandoned()) {
      abandoned = true;
      break;
    }
    if (structVar->logTime) {
      const char* msg = log_FixupVar(static_cast<LogVariable*>(structVar->time));
      if (msg != nullptr) {
        reportFixupFailure(fileName, msg);
        writeFailed = true;
        break;
      }
    }
    for (LogVariable* values = structVar->signals.values; values != nullptr;
         values = values->next) {
      const char* msg = log_FixupVar(values);
      if (msg != nullptr) {
        reportFixupFailure(fileName, msg);
        writeFailed = true;
        break;  // the structure is still written
      }
    }
    ZvkItem item = {ELEM_ARRAY, 0, structVar};
    if (zvk_WriteItem(file, &item, STRUCT_VAR_ITEM) != 0) {
      fprintf(stderr, "*** Error writing structure log variable %s to file %s", structVar->name,
              fileName);
      writeFailed = true;
      break;
    }
    emptyFile = false;
  }

  // Buffered bytes reach the file only now, and the disk only at the sync: a
  // failure of either is a write failure like any other. Only a file that is
  // going to be committed is synced.
  const bool committing = commit != 0 && !emptyFile && !writeFailed && !abandoned;
  const bool flushFailed = fflush(file) != 0;
  const bool syncFailed =
      committing && !flushFailed && (rt_SyncFile(file) != 0 || zvkCommitFaults.failSync != 0);
  const bool closeFailed = fclose(file) != 0;
  if ((flushFailed || syncFailed || closeFailed) && !emptyFile && !writeFailed && !abandoned) {
    fprintf(stderr, "*** Error writing to %s\n", fileName);
    writeFailed = true;
  }
  if (!abandoned && writeAbandoned()) abandoned = true;

  int created = 0;
  if (!committing || writeFailed || abandoned) {
    remove(tempName);
  } else if (zvkCommitFaults.failRename != 0 || rt_ReplaceFile(tempName, fileName) != 0) {
    // The name could not be taken over (a folder put there meanwhile, a
    // read-only entry): as if it could not be opened.
    fprintf(stderr, "*** Error opening %s", fileName);
    remove(tempName);
  } else {
    rt_SyncFolderOf(fileName);
    printf("** created %s **\n\n", fileName);
    created = 1;
  }
  log_DestroyContext(logInfo);
  return created;
}
