// End-of-run write: fixes up and writes every logged variable into the
// result file, then frees the whole logging context.
//
// The file receives the header, the plain log variables that hold rows in
// list order, then the structure log variables in list order. Each buffer is
// fixed up just before it is written, and the plain variables are freed
// before the first structure is fixed up, so at most one extra fix-up buffer
// exists at a time. Two flags decide the file's fate: it stays only when at
// least one variable went in and nothing failed. Stdio may report a full
// disk only when it flushes or closes, so both are checked before the file
// is announced. The logging memory is freed on every path, and the result
// tells the caller whether the file was created and kept.
#include <cstdio>

#include "resultfile/resultfile.h"

int log_StopLogging(const char* fileName, LogInfo* logInfo) {
  LogContext* context = logInfo->context;
  bool emptyFile = true;
  bool writeFailed = false;

  FILE* file = fopen(fileName, "wb");
  if (file == nullptr) {
    fprintf(stderr, "*** Error opening %s", fileName);
    log_DestroyContext(logInfo);
    return 0;
  }

  if (zvk_WriteHeader(file) != 0) {
    fprintf(stderr, "*** Error writing to %s", fileName);
    fclose(file);
    remove(fileName);
    log_DestroyContext(logInfo);
    return 0;
  }

  for (LogVariable* var = context->varList; var != nullptr; var = var->next) {
    const char* msg = log_FixupVar(var);
    if (msg != nullptr) {
      fprintf(stderr, "*** Error writing %s due to: %s\n", fileName, msg);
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

  for (StructLogVariable* structVar = context->structVarList; structVar != nullptr;
       structVar = structVar->next) {
    if (structVar->logTime) {
      const char* msg = log_FixupVar(static_cast<LogVariable*>(structVar->time));
      if (msg != nullptr) {
        fprintf(stderr, "*** Error writing %s due to: %s\n", fileName, msg);
        writeFailed = true;
        break;
      }
    }
    for (LogVariable* values = structVar->signals.values; values != nullptr;
         values = values->next) {
      const char* msg = log_FixupVar(values);
      if (msg != nullptr) {
        fprintf(stderr, "*** Error writing %s due to: %s\n", fileName, msg);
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

  // Buffered bytes reach the disk only now; a failure here is a write failure like any other.
  bool flushFailed = fflush(file) != 0;
  bool closeFailed = fclose(file) != 0;
  if ((flushFailed || closeFailed) && !emptyFile && !writeFailed) {
    fprintf(stderr, "*** Error writing to %s\n", fileName);
    writeFailed = true;
  }

  int created = 0;
  if (emptyFile || writeFailed) {
    remove(fileName);
  } else {
    printf("** created %s **\n\n", fileName);
    created = 1;
  }
  log_DestroyContext(logInfo);
  return created;
}
