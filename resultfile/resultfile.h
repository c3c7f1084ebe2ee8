// Result file: the Level-5 matrix data file writer, the buffer fix-up and
// the result file of a run, from its start before the first step to its
// commit at the end. The type codes and name tables they share with the
// logging are in resultfile/typecodes.h, the layout of the variables'
// elements in logging/logging.h.
//
// The file is a 128-byte header followed by one tagged ELEM_ARRAY element per
// variable, every multi-byte number little-endian whatever the host. The
// writer writes at offsets of a platform file; it allocates nothing: tags
// and small words are built in local buffers and each data block goes out
// straight from the record that holds it. The fix-up puts a log variable's
// rows in time and file order just before it is written. Every write of the
// result file goes through one seam, so a test can make the n-th write fail.
#ifndef TRELVANE_RESULTFILE_H
#define TRELVANE_RESULTFILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "logging/logging.h"
#include "platform/platform.h"
#include "resultfile/typecodes.h"

// ---- Writer ----------------------------------------------------------------

struct ZvkItem {
  int32_t elementType;  // element type code
  int32_t nBytes;       // byte count of the data (computed by the writer for ELEM_ARRAY)
  const void* data;     // the bytes, or for ELEM_ARRAY the record the item kind names
};

enum ZvkItemKind {
  DATA_ITEM = 0,        // raw data bytes
  ARRAY_ITEM = 1,       // an ArrayDescriptor (log variable or item)
  STRUCT_VAR_ITEM = 2,  // a StructLogVariable, written as a 1 x 1 structure
  SIGNALS_ITEM = 3      // a SignalsStruct, written as a 1 x numSignals structure
};

// What the writer does with the rows of a streamed variable, which are in
// the file already (or will be) rather than in memory.
enum ZvkStreamedRows {
  ZVK_ROWS_REFUSED = 0,  // a plain write: such rows fail it
  ZVK_ROWS_PLANNED = 1,  // planning: nothing is written; each stream is given its rows' offset
  ZVK_ROWS_PLACED = 2,   // the rows are moved from their planned offset to where they belong
};

// Where the writer puts the bytes: a file written at offsets, the offset of
// the next byte, and what becomes of streamed rows.
struct ZvkOutput {
  RtFile* file;
  int64_t offset;           // where the next byte goes
  int streamedRows;         // ZVK_ROWS_...
  const LogRowSink* sink;   // ZVK_ROWS_PLANNED: the sink the streams are given
  int64_t bytesNotWritten;  // element bytes accounted for without a write (planned, or in place)
};

// An output that writes at `offset` of `file` and refuses streamed rows.
ZvkOutput zvk_OutputAt(RtFile* file, int64_t offset);

// 0 when all 128 header bytes were written, 1 otherwise.
int zvk_WriteHeader(ZvkOutput* out);
// One complete tagged element; 0 on success, 1 on any failure, including
// bytes put out that differ from what the size pass counted.
int zvk_WriteItem(ZvkOutput* out, ZvkItem* item, int itemKind);
// Size pass (doWrite 0: sets item->nBytes) or write pass of an ELEM_ARRAY
// element's content; 0, 1 when a nested step fails, -1 for an unhandled kind.
int rt_ProcessZvkItem(ZvkOutput* out, ZvkItem* item, int itemKind, int doWrite);
// The whole element of a plain log variable or of a structure log
// variable, its rows taken on `basis`: 0, or 1 on any failure. The output
// says what becomes of streamed rows.
int zvk_WriteVariable(ZvkOutput* out, const LogVariable* var, int basis);
int zvk_WriteStruct(ZvkOutput* out, const StructLogVariable* structVar, int basis);
// The whole element of a record variable: 0, or 1 on any failure.
int zvk_WriteRecord(ZvkOutput* out, const LogRecordVariable* record);

// A plan of write failures for the result file: `failAt` 0 none; otherwise
// the `failAt`-th write through the seam comes out short. `skewAt` makes a
// write put out one byte more than it was given while reporting success, as
// a write pass that disagrees with its size pass would.
struct WriteFaultPlan {
  long failAt;           // 1-based index of the write that fails; 0 = none
  long writeCount;       // writes attempted since the plan was set
  long skewAt;           // 1-based index of the write that adds a byte; 0 = none
  int64_t bytesWritten;  // bytes that went out through the seam since the plan was set
};

extern WriteFaultPlan zvkWriteFaults;

// Sets a new plan (no skew) and clears the counters.
void zvk_SetWriteFaults(long failAt);
// Sets the skew of the plan (0 = none) and clears the counters.
void zvk_SetWriteSkew(long skewAt);
// rt_WriteAt through the seam: every byte of the result file passes here.
// Returns the bytes written.
size_t zvk_WriteAt(RtFile* file, int64_t offset, const void* data, size_t bytes);
// Rewrites `bytes` bytes of host-order numbers of `width` bytes (1, 2, 4 or
// 8) at `data` in place in the file's little-endian order; nothing on a
// little-endian host.
void zvk_PutInFileOrder(void* data, size_t bytes, unsigned width);

// ---- Buffer fix-up ---------------------------------------------------------

// Puts the rows in time order and file order and trims nRows; NULL, or
// "unable to open data file\n" when the temporary file was needed and failed.
const char* log_FixupVar(LogVariable* var);

// ---- The result file of a run ------------------------------------------------

// Creates the new temporary file beside `fileName` and writes its header,
// before the first step; then plans where the element of every variable
// goes and gives each variable that streams its rows (LogStream) its place
// in the file. With `background` nonzero the rows are written by a thread
// of their own while the run computes; otherwise as each staging fills.
// Returns 0, or 1 when the run should not begin: the file could not be made
// or written (log_StopLogging reports it).
int log_StartResultFile(const char* fileName, LogInfo* logInfo, int background);

// Nonzero once a write of the run's result file has failed: the run ends at
// once, and log_StopLogging reports the variable whose write failed.
int log_ResultFileFailed(const LogInfo* logInfo);

// Writes every logged variable of the context into the new temporary file
// (started by log_StartResultFile, or now) and frees the logging context.
// With `commit` nonzero (the run succeeded) a complete file is then renamed
// over `fileName`; with `commit` 0 the file is written all the same, with
// the same messages, and removed. Returns 1 when the new file was committed
// under `fileName`; 0 when it was not (no file could be made, nothing was
// written, a failure, no commit wanted, or a later stop signal gave the
// write up), and then whatever stood under `fileName` is left exactly as it
// was.
int log_StopLogging(const char* fileName, LogInfo* logInfo, int commit);

// Test seam of the commit: steps made to fail, and a function called before
// each variable is written (a test slows the write down with it).
struct CommitFaultPlan {
  int failSync;              // nonzero: syncing the new file fails
  int failRename;            // nonzero: the rename over the name fails
  void (*beforeEachItem)();  // called before each variable is written; NULL none
};

extern CommitFaultPlan zvkCommitFaults;

// Nonzero (as it starts): a committed file is announced on standard output,
// "** created NAME **". The caller sets 0 when it says itself where the
// file went (a result handed on to standard output).
extern int zvkAnnounceCreated;

// The one result file of the process, from log_StartResultFile to the end
// of log_StopLogging (resultfile/runfile.cpp).
enum ZvkRunFileState {
  ZVK_FILE_NONE = 0,           // no file started for a logging context
  ZVK_FILE_OPEN = 1,           // open, header written
  ZVK_FILE_NOT_OPENED = 2,     // the temporary file could not be made
  ZVK_FILE_HEADER_FAILED = 3,  // its header could not be written
};

struct ZvkRunFile {
  const LogContext* context;  // the logging context it was started for
  int state;                  // ZVK_FILE_...
  RtFile file;
  char tempName[4096];
  int64_t plannedEnd;          // the end of the last element planned (the file's size so far)
  RtBackgroundWriter* writer;  // writes the streams' rows in the background; NULL: at once
  LogRowSink sink;             // the streams' way into the file
  std::atomic<int> failed;     // a write of the run failed
  const void* failedAt;        // the variable (or structure) whose write failed first
};

extern ZvkRunFile zvkRunFile;

// Nonzero when the element of a plain variable (`plain` true) or of a
// structure holds the variable whose write failed.
int zvk_ElementFailed(const void* record, bool plain);
// Hands every stream's staged rows over, waits for all writes, ends the
// background writer.
void zvk_FinishStreams(LogContext* context);
// Ends the file: closes it and removes it; the run file is then NONE.
void zvk_DiscardRunFile();

#endif
