// Result file: type codes and name tables, the Level-5 matrix data file
// writer, the buffer fix-up and the end-of-run write.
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

// ---- Type codes and name tables --------------------------------------------

enum DataTypeId {
  DTYPE_DOUBLE = 0,
  DTYPE_SINGLE = 1,
  DTYPE_INT8 = 2,
  DTYPE_UINT8 = 3,
  DTYPE_INT16 = 4,
  DTYPE_UINT16 = 5,
  DTYPE_INT32 = 6,
  DTYPE_UINT32 = 7,
  DTYPE_BOOLEAN = 8
};

enum ElementType {
  ELEM_INT8 = 1,
  ELEM_UINT8 = 2,
  ELEM_INT16 = 3,
  ELEM_UINT16 = 4,
  ELEM_INT32 = 5,
  ELEM_UINT32 = 6,
  ELEM_SINGLE = 7,
  ELEM_DOUBLE = 9,
  ELEM_ARRAY = 14
};

enum ArrayClass {
  CLASS_STRUCT = 2,
  CLASS_CHAR = 4,
  CLASS_DOUBLE = 6,
  CLASS_SINGLE = 7,
  CLASS_INT8 = 8,
  CLASS_UINT8 = 9,
  CLASS_INT16 = 10,
  CLASS_UINT16 = 11,
  CLASS_INT32 = 12,
  CLASS_UINT32 = 13
};

// Bytes per element of a data type id; 0 outside 0 to 8.
int rt_DataTypeSize(int dataType);
// Array class of a data type id; -1 outside 0 to 8.
int rt_DataTypeToClass(int dataType);
// Element type of an array class's data; ELEM_UINT16 for CLASS_CHAR, -1 for
// 1, 2 and 3, 0 for 5 and anything outside 1 to 13.
int zvk_ClassToElementType(int arrayClass);

// 64-byte NUL-filled slots, written to the file slot by slot.
extern const FieldName structFieldNames[3];  // "time", "signals", "blockName"
extern const FieldName
    signalsFieldNamesPlot[5];  // "values", "dimensions", "label", "title", "plotStyle"
extern const FieldName signalsFieldNamesBlock[4];  // "values", "dimensions", "label", "blockName"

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
// One complete tagged element; 0 on success, 1 on any failure.
int zvk_WriteItem(FILE* file, ZvkItem* item, int itemKind);
// Size pass (doWrite 0: sets item->nBytes) or write pass of an ELEM_ARRAY
// element's content; 0, 1 when a nested step fails, -1 for an unhandled kind.
int rt_ProcessZvkItem(FILE* file, ZvkItem* item, int itemKind, int doWrite);

// A plan of write failures for the result file: `failAt` 0 none; otherwise
// the `failAt`-th write through the seam comes out short.
struct WriteFaultPlan {
  long failAt;      // 1-based index of the write that fails; 0 = none
  long writeCount;  // writes attempted since the plan was set
};

extern WriteFaultPlan zvkWriteFaults;

// Sets a new plan and clears the counter.
void zvk_SetWriteFaults(long failAt);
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
