// Result file: the Level-5 matrix data file writer, the buffer fix-up and
// the end-of-run write. The type codes and name tables they share with the
// logging are in resultfile/typecodes.h.
//
// The file is a 128-byte header followed by one tagged ELEM_ARRAY element per
// variable, every multi-byte number little-endian whatever the host. The
// writer allocates nothing: tags and small words are built in local buffers
// and each data block goes out straight from the record that holds it. The
// fix-up puts a log variable's rows in time and file order just before it is
// written. Every write of the result file goes through one seam, so a test
// can make the n-th write fail.
#ifndef TRELVANE_RESULTFILE_H
#define TRELVANE_RESULTFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "logging/logging.h"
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

// 0 when all 128 header bytes were written, 1 otherwise.
int zvk_WriteHeader(FILE* file);
// One complete tagged element; 0 on success, 1 on any failure, including
// bytes put out that differ from what the size pass counted.
int zvk_WriteItem(FILE* file, ZvkItem* item, int itemKind);
// Size pass (doWrite 0: sets item->nBytes) or write pass of an ELEM_ARRAY
// element's content; 0, 1 when a nested step fails, -1 for an unhandled kind.
int rt_ProcessZvkItem(FILE* file, ZvkItem* item, int itemKind, int doWrite);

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
// fwrite through the seam: every byte of the result file passes here.
size_t zvk_Fwrite(const void* data, size_t size, size_t count, FILE* file);

// ---- Buffer fix-up ---------------------------------------------------------

// Puts the rows in time order and file order and trims nRows; NULL, or
// "unable to open data file\n" when the temporary file was needed and failed.
const char* log_FixupVar(LogVariable* var);

// ---- End of the run --------------------------------------------------------

// Writes every logged variable into a new temporary file beside `fileName`
// and frees the logging context. With `commit` nonzero (the run succeeded)
// a complete file is then renamed over `fileName`; with `commit` 0 the file
// is written all the same, with the same messages, and removed. Returns 1
// when the new file was committed under `fileName`; 0 when it was not (no
// file could be made, nothing was written, a failure, no commit wanted, or
// a later stop signal gave the write up), and then whatever stood under
// `fileName` is left exactly as it was.
int log_StopLogging(const char* fileName, LogInfo* logInfo, int commit);

// Test seam of the commit: steps made to fail, and a function called before
// each variable is written (a test slows the write down with it).
struct CommitFaultPlan {
  int failSync;              // nonzero: syncing the new file fails
  int failRename;            // nonzero: the rename over the name fails
  void (*beforeEachItem)();  // called before each variable is written; NULL none
};

extern CommitFaultPlan zvkCommitFaults;

#endif
