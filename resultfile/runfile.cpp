// The result file of a run, before the first step: the temporary file, its
// header, the plan of where each element goes, and the way the streams'
// rows get into it while the run computes them.
//
// The bytes go to a temporary file beside the result, ".NAME.PID.N.tmp"
// (NAME the result file's own name, PID this process, N a counter), created
// exclusively so that nothing standing under that name is touched; only the
// end of the run (stoplogging.cpp) renames it over the result. A NAME too
// long for that to fit the folder's longest name is cut (at a character's
// start): PID and N keep the name apart from every other process's.
//
// The plan (resultfile/layout.cpp) is made once, here: every element in
// file order, the record variables after the structures too (they are known
// whole at the start), placed with the most rows the run can leave each
// variable, and every streamed variable is given the offset of its rows.
// An element whose room cannot be found (a buffer that may grow without
// bound) ends the placement there without harm when no streamed rows lie
// at or after it, since nothing after it is written before the end; the
// end of the run places every element again with the rows the run left
// (resultfile/stoplogging.cpp), moving the streamed rows down when a run
// stopped early leaves less before them.
//
// The streams hand full staging to the sink, which writes it through the
// writer's seam at once or, when the run has threads, posts it to a thread
// of its own and returns a ticket. The first write that fails marks the run
// file failed (the run loop ends at once) and names the variable; later
// writes of the run are not tried. The failed mark is the one thing both
// threads touch while the run goes on; the named variable is read only
// after the writer thread has ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "resultfile/resultfile.h"

ZvkRunFile zvkRunFile;

namespace {

// Attempts at a fresh temporary name before giving up; each attempt that
// finds its name taken moves on to the next counter value.
const int maxNameAttempts = 100;

// The bytes of `base` that a name of at most `longest` bytes can keep when
// `added` bytes go with them, cut where a character begins.
size_t keptOfName(const char* base, size_t added, size_t longest) {
  size_t kept = strlen(base);
  if (kept + added <= longest) return kept;
  kept = longest > added ? longest - added : 0;
  while (kept > 0 && (static_cast<unsigned char>(base[kept]) & 0xC0) == 0x80) --kept;
  return kept;
}

// Builds the temporary file's name beside `fileName`; false when it does not fit.
bool temporaryName(const char* fileName, long processId, int counter, char* out, size_t size) {
  const char* slash = strrchr(fileName, '/');
  const int folderLength = slash == nullptr ? 0 : static_cast<int>(slash - fileName + 1);
  const char* base = fileName + folderLength;
  char tail[48];
  const int tailLength = snprintf(tail, sizeof tail, ".%ld.%d.tmp", processId, counter);
  if (tailLength <= 0) return false;
  const size_t kept =
      keptOfName(base, static_cast<size_t>(tailLength) + 1, rt_LongestNameBeside(fileName));
  const int written = snprintf(out, size, "%.*s.%.*s%s", folderLength, fileName,
                               static_cast<int>(kept), base, tail);
  return written > 0 && static_cast<size_t>(written) < size;
}

// Never reused within the process, even after a failure; the threads of an
// ensemble make their files at once.
std::atomic<int> temporaryCounter{0};

}  // namespace

int zvk_CreateTemporary(const char* fileName, RtFile* file, char* tempName, size_t size) {
  const long processId = rt_ProcessId();
  for (int attempt = 0; attempt < maxNameAttempts; attempt++) {
    if (!temporaryName(fileName, processId, temporaryCounter++, tempName, size)) return 1;
    int nameTaken = 0;
    if (rt_CreateNewFile(tempName, file, &nameTaken) == 0) return 0;
    if (!nameTaken) return 1;
  }
  return 1;
}

namespace {

// The first failure names its variable; the others change nothing.
void markFailed(const void* record) {
  int expected = 0;
  if (zvkRunFile.failed.compare_exchange_strong(expected, 1)) zvkRunFile.failedAt = record;
}

// The sink's write, on the writer thread or at once; `context` is the variable.
void writeRowsTask(void* context, int64_t offset, const void* data, size_t bytes) {
  if (zvkRunFile.failed.load(std::memory_order_relaxed) != 0) return;  // the file is given up
  if (zvk_WriteAt(&zvkRunFile.file, offset, data, bytes) != bytes) markFailed(context);
}

uint64_t submitRows(void* context, LogVariable* var, int64_t offset, void* data, size_t bytes) {
  ZvkRunFile* run = static_cast<ZvkRunFile*>(context);
  // The staged rows are numbers in the host's byte order; the file's are
  // little-endian. The staging is the sink's until the write is done, so
  // a big-endian host turns them around in place.
  zvk_PutInFileOrder(data, bytes, var->elementSize);
  if (run->writer != nullptr) {
    return rt_BackgroundWriterPost(run->writer, writeRowsTask, var, offset, data, bytes);
  }
  writeRowsTask(var, offset, data, bytes);
  return 0;
}

void waitRows(void* context, uint64_t ticket) {
  rt_BackgroundWriterWait(static_cast<ZvkRunFile*>(context)->writer, ticket);
}

bool streams(const LogVariable* var) { return var != nullptr && var->stream != nullptr; }

// Places the plan with the most rows the run can leave each variable and
// gives every stream its rows' offset. 0, or 1 when an element at or
// before streamed rows cannot be placed (the run fails on it).
int placeStreams(ZvkRunFile* run) {
  ZvkPlan* plan = &run->plan;
  const bool placed = zvk_PlacePlan(plan, 0, plan->numElements, 128, ZVK_ROWS_AT_MOST) == 0;
  run->plannedEnd = plan->placedEnd;
  const int32_t placedElements = placed ? plan->numElements : plan->unplaced;
  for (int32_t e = 0; e < plan->numElements; e++) {
    ZvkPlannedElement* element = &plan->elements[e];
    element->roomEnd = e < placedElements ? element->offset + element->bytes : -1;
    if (e >= placedElements) {
      if (element->streams) {
        markFailed(plan->elements[plan->unplaced].record);
        return 1;
      }
      continue;
    }
    for (int32_t p = element->firstPiece; p < element->endPiece && element->bytes > 0; p++) {
      const ZvkPiece* piece = &plan->pieces[p];
      if (piece->kind == ZVK_PIECE_ARRAY && streams(piece->rowsOf)) {
        // Rows of a stream always take the normal form (more than 4 bytes are planned).
        if (zvk_PiecePartBytes(piece) <= 4) {
          markFailed(element->record);
          return 1;
        }
        log_StreamRowsTo(const_cast<LogVariable*>(piece->rowsOf), &run->sink,
                         zvk_PieceDataOffset(piece));
      }
    }
  }
  return 0;
}

// A process that ends before the run's end (a failed growth of a buffer
// ends it at once) takes its temporary file with it.
extern "C" void discardAtExit() { zvk_DiscardRunFile(); }

}  // namespace

int log_StartResultFile(const char* fileName, LogInfo* logInfo, int background) {
  static bool exitHandlerSet = false;
  ZvkRunFile* run = &zvkRunFile;
  zvk_DiscardRunFile();  // one started earlier and never finished is given up
  run->context = logInfo->context;
  run->failed.store(0);
  run->failedAt = nullptr;
  run->writer = nullptr;
  run->plannedEnd = 128;
  run->sink = {submitRows, waitRows, run};
  zvk_InitPlan(&run->plan, run->pieces, kZvkRunFilePieces, run->elements, kZvkRunFileElements);

  // A folder under the name can never be replaced: refused before any work, as an open would be.
  if (rt_IsFolder(fileName) ||
      zvk_CreateTemporary(fileName, &run->file, run->tempName, sizeof run->tempName) != 0) {
    run->state = ZVK_FILE_NOT_OPENED;
    return 1;
  }
  run->state = ZVK_FILE_OPEN;
  if (!exitHandlerSet) {
    exitHandlerSet = true;
    std::atexit(discardAtExit);
  }
  ZvkOutput out = zvk_OutputAt(&run->file, 0);
  if (zvk_WriteHeader(&out) != 0) {
    run->state = ZVK_FILE_HEADER_FAILED;
    return 1;
  }
  if (run->context == nullptr) return 0;
  if (zvk_PlanContext(&run->plan, run->context) != 0) {
    run->state = ZVK_FILE_PLAN_FAILED;
    return 1;
  }
  if (placeStreams(run) != 0) return 1;
  zvk_RecordPlan(&run->plan, "planned");
  if (background && run->writer == nullptr) {
    for (int32_t e = 0; e < run->plan.numElements; e++) {
      if (run->plan.elements[e].streams) {
        run->writer = rt_BackgroundWriterStart();
        break;
      }
    }
  }
  return 0;
}

int log_ResultFileFailed(const LogInfo* logInfo) {
  const ZvkRunFile* run = &zvkRunFile;
  return run->context != nullptr && run->context == logInfo->context &&
                 run->failed.load(std::memory_order_relaxed) != 0
             ? 1
             : 0;
}

int zvk_ElementFailed(const void* record, bool plain) {
  const ZvkRunFile* run = &zvkRunFile;
  const void* failedAt = run->failed.load() != 0 ? run->failedAt : nullptr;
  if (plain) {
    const LogVariable* var = static_cast<const LogVariable*>(record);
    return var == failedAt || log_StreamLostRows(var);
  }
  const StructLogVariable* structVar = static_cast<const StructLogVariable*>(record);
  if (structVar == failedAt) return 1;
  if (structVar->logTime) {
    const LogVariable* time = static_cast<const LogVariable*>(structVar->time);
    if (time == failedAt || log_StreamLostRows(time)) return 1;
  }
  for (const LogVariable* v = structVar->signals.values; v != nullptr; v = v->next) {
    if (v == failedAt || log_StreamLostRows(v)) return 1;
  }
  return 0;
}

void zvk_FinishStreams(LogContext* context) {
  for (LogVariable* v = context->varList; v != nullptr; v = v->next) log_FlushStream(v);
  for (StructLogVariable* s = context->structVarList; s != nullptr; s = s->next) {
    if (s->logTime) log_FlushStream(static_cast<LogVariable*>(s->time));
    for (LogVariable* v = s->signals.values; v != nullptr; v = v->next) log_FlushStream(v);
  }
  rt_BackgroundWriterStop(zvkRunFile.writer);
  zvkRunFile.writer = nullptr;
}

void zvk_DiscardRunFile() {
  ZvkRunFile* run = &zvkRunFile;
  rt_BackgroundWriterStop(run->writer);
  run->writer = nullptr;
  if (run->state == ZVK_FILE_OPEN || run->state == ZVK_FILE_HEADER_FAILED ||
      run->state == ZVK_FILE_PLAN_FAILED) {
    rt_CloseFile(&run->file);
    rt_RemoveFile(run->tempName);
  }
  zvk_FreePlan(&run->plan);
  run->state = ZVK_FILE_NONE;
  run->context = nullptr;
}

FILE* zvkPlanRecord = nullptr;

namespace {

void recordPiece(const ZvkPlan* plan, int32_t index, int depth) {
  const ZvkPiece* piece = &plan->pieces[index];
  if (piece->kind == ZVK_PIECE_ARRAY) {
    std::fprintf(zvkPlanRecord, "%d %.64s %lld %lld %lld\n", depth, piece->array->name,
                 static_cast<long long>(piece->offset), static_cast<long long>(piece->contentBytes),
                 static_cast<long long>(zvk_PieceDataOffset(piece)));
    return;
  }
  std::fprintf(zvkPlanRecord, "%d %.64s %lld %lld -1\n", depth, piece->name,
               static_cast<long long>(piece->offset), static_cast<long long>(piece->contentBytes));
  for (int32_t field = index + 1; field < piece->end; field = plan->pieces[field].end) {
    recordPiece(plan, field, depth + 1);
  }
}

}  // namespace

void zvk_RecordPlan(const ZvkPlan* plan, const char* label) {
  if (zvkPlanRecord == nullptr) return;
  std::fprintf(zvkPlanRecord, "%s\n", label);
  for (int32_t e = 0; e < plan->numElements; e++) zvk_RecordElement(plan, e);
}

void zvk_RecordElement(const ZvkPlan* plan, int32_t element) {
  if (zvkPlanRecord == nullptr || plan->elements[element].bytes <= 0) return;
  recordPiece(plan, plan->elements[element].firstPiece, 0);
  std::fflush(zvkPlanRecord);
}
