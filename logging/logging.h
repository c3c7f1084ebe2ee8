// Data logging: log variables with circular buffers, structure log
// variables, and the logging context that owns them.
//
// A log variable is one heap record that owns its row-major buffers `re` and
// (complex data) `im`; it is sized once at creation and, when full, wraps to
// row 0 or grows by 1024 rows. The data arrive by byte copies at
// `writeRow * nCols * elementSize`; an append allocates only when it fills a
// buffer that grows (a failed growth ends the run). The logging
// context, hung off `LogInfo.context`, owns every log variable made for it
// (`varList`) and every structure log variable of the run (`structVarList`)
// until the end-of-run write (resultfile/) frees them.
//
// When the run's length is known at start (LogContext.runSteps), a variable
// whose rows never wrap or grow has no buffer of its rows at all: a stream
// (LogStream) takes them into a small staging buffer, and each full staging
// goes into the result file at the rows' place, which the writer planned
// before the first step. The block path asks for rows and hands them back
// committed through the same two calls for a buffer and for a stream.
//
// A record variable is a structure whose shape is known whole at the start
// (the run's account of its making): its fields are items standing alone,
// written after the structure log variables, at the end, since a number of
// it may be set only then (log_SetRecordNumbers).
//
// Where each variable's element goes in the result file is the result
// file's plan (resultfile/); the logging refuses at creation what the file
// could not hold with the sizes of fileformat/fileformat.h.
//
// Every heap call of the logging and the result file goes through the four
// wrappers below, so that a test can make the n-th allocation fail.
#ifndef TRELVANE_LOGGING_H
#define TRELVANE_LOGGING_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fileformat/fileformat.h"
#include "platform/platform.h"

// ---- Allocation seam -------------------------------------------------------

// The platform's allocation seam (platform/platform.h) under the logging's
// names: one plan of allocation failures counts the logging's allocations
// and those of the worker pool and the background writer alike.
typedef RtAllocFaultPlan AllocFaultPlan;

extern AllocFaultPlan& logAllocFaults;

// Sets a new plan and clears the counters.
void log_SetAllocFaults(long failAt, int persistent);

void* log_Malloc(size_t bytes);
void* log_Calloc(size_t count, size_t size);
void* log_Realloc(void* block, size_t bytes);
void log_Free(void* block);

// The text a creation leaves in its caller's error slot when memory or a
// size limit refuses it; the one definition of the program (alloc.cpp).
extern const char kMemoryAllocationError[];

// ---- Records ---------------------------------------------------------------

struct LogContext;
struct LogStream;
struct LogRecordVariable;

// The common head of every array the result file receives: each log
// variable begins with one, and the fixed items of a structure log variable
// are records of this type standing alone.
struct ArrayDescriptor {
  char name[64];         // NUL-terminated, at most 63 characters
  int32_t nRows;         // rows in the buffer
  int32_t nCols;         // elements in one row
  int32_t nDims;         // entries of `dims` in use (0 only for the empty "time" item)
  int32_t dims[2];       // dimensions of the signal that fills one row
  void* re;              // nRows x nCols elements (real parts)
  void* im;              // imaginary parts, same shape; NULL for real data
  int32_t dataType;      // DTYPE_... id
  uint32_t elementSize;  // bytes per element
  int32_t arrayClass;    // CLASS_... code written to the file
  int32_t logicalFlag;   // 0x200 when logical, else 0
  int32_t complexFlag;   // 0x800 when complex, else 0
};

struct LogVariable : ArrayDescriptor {
  int32_t frameData;        // nonzero: frame-based signal
  int32_t frameSize;        // rows offered by one update
  int32_t writeRow;         // next row to write; 0 <= writeRow < nRows between updates
  int64_t wrapCount;        // times writing restarted at row 0 (64 bits: a run may go on for days)
  int64_t rowsLogged;       // rows appended in all; set by the fix-up
  int32_t defaultSizeUsed;  // 1: the buffer got the default 1024 rows
  int32_t mayGrow;          // 1: a full buffer grows by 1024 rows instead of wrapping
  int32_t decimation;       // one sample in this many is stored
  int32_t hitCount;         // samples offered since the last kept one; starts at -1
  LogVariable* next;        // next variable of the owning list
  int64_t rowsAtMost;       // the most rows the run can leave it (INT64_MAX: no bound known)
  LogStream* stream;        // its rows go into the result file as they come; NULL: in `re`
  int64_t nonFinite;        // of a stream: values not finite among the rows it took
  int64_t firstNonFinite;   // the row of the first of them (valid when nonFinite > 0)
};

// Describes the signals of one logging point; owned by the caller, only read.
struct SignalInfo {
  int32_t numSignals;               // number of signals
  const int32_t* widths;            // elements of each signal
  const int32_t* numDimsList;       // dimensions of each signal (1 or 2)
  const int32_t* dimsList;          // all signals' dimensions one after another
  const int32_t* dataTypes;         // NULL: all DTYPE_DOUBLE
  const int32_t* complexFlags;      // NULL: all real
  const int32_t* frameFlags;        // NULL: none frame-based
  const char* labels;               // NULL: no "label" field
  const int32_t* labelLengths;      // NULL: each label is the whole text
  const char* titles;               // NULL: no "title" field
  const int32_t* titleLengths;      // as labelLengths
  const int32_t* plotStyles;        // one per element of every signal; NULL: no "plotStyle"
  const char* blockNames;           // NULL: no "blockName" field in the signals
  const int32_t* blockNameLengths;  // as labelLengths
};

struct SignalsStruct {
  int32_t sigNumFields;  // fields of each signals element
  const FieldName*
      sigFieldNames;    // signalsFieldNamesPlot or signalsFieldNamesBlock; NULL without signals
  int32_t numSignals;   // elements of the signals structure array
  LogVariable* values;  // one "values" variable per signal, linked by `next`
  ArrayDescriptor* dimensionItems;  // numSignals "dimensions" items
  ArrayDescriptor* labelItems;      // numSignals "label" items, or NULL
  ArrayDescriptor* plotStyleItems;  // numSignals "plotStyle" items, or NULL
  ArrayDescriptor* titleItems;      // numSignals "title" items, or NULL
  ArrayDescriptor* blockNameItems;  // numSignals "blockName" items, or NULL
};

struct StructLogVariable {
  char name[64];               // requested name with the name modifier applied
  int32_t numFields;           // 2 ("time", "signals"), 3 with "blockName"
  bool logTime;                // the structure records the time of each kept sample
  ArrayDescriptor* time;       // the "time" LogVariable, or the empty 0 x 0 "time" item
  SignalsStruct signals;       // the signals sub-structure
  ArrayDescriptor* blockName;  // "blockName" character item, or NULL
  StructLogVariable* next;     // next of the logging context's structVarList
};

// The model's logging configuration; the logging only writes `context`.
struct LogInfo {
  LogContext* context;             // the running logging context, or NULL
  const void* const* xSignalPtrs;  // one data pointer per state signal
  const void* const* ySignalPtrs;  // one per output port; NULL = port not logged
  int32_t format;                  // 0 arrays, 1 structures, 2 structures with time
  int32_t maxRows;                 // row limit of every variable; 0 = none
  int32_t decimation;              // decimation of every variable, at least 1
  const char* nameModifier;        // prefix or suffix; NULL or "none" = none
  const char* timeName;            // "" = time not logged
  const char* stateName;           // "" = not logged
  const char* finalStateName;      // "" = not logged
  const char* outputNames;         // comma-separated; "" = not logged
  const SignalInfo* xSignalInfo;   // the state signals
  const SignalInfo* ySignalInfo;   // array of descriptions of the outputs
  // Entries of ySignalPtrs; 0 = the count each layout implies: one per
  // output name, except that one structure output name has one port per
  // signal of ySignalInfo[0]. No search for a logged port goes past it.
  int32_t numOutputPorts;
};

// Per-run logging state; one zero-filled allocation.
struct LogContext {
  LogVariable* timeVar;              // the time variable, or NULL
  void* stateVar;                    // LogVariable* (format 0) or StructLogVariable*
  int32_t numOutputVars;             // names in outputNames; 0 when not logged
  void** outputVars;                 // numOutputVars pointers of the stateVar kind, or NULL
  void* finalStateVar;               // as stateVar
  LogVariable* varList;              // every log variable made for the context
  StructLogVariable* structVarList;  // every structure log variable of the run
  int64_t runSteps;                  // the most steps the run makes; 0 = not known
  LogRecordVariable* recordVarList;  // every record variable, written after the structures
};

// Where the rows of a streamed variable go: `submit` hands `bytes` bytes at
// `data` over to be written at `offset` of the result file and returns a
// ticket; `wait` returns once the write of a ticket is done, so that its
// bytes may be used again. Ticket 0 (a write already done) needs no wait.
// The bytes are the sink's until then: it may rewrite them in place (into
// the file's byte order), since nothing reads them again.
struct LogRowSink {
  uint64_t (*submit)(void* context, LogVariable* var, int64_t offset, void* data, size_t bytes);
  void (*wait)(void* context, uint64_t ticket);
  void* context;
};

// The rows of a streamed log variable: no buffer of them, only staging in two
// halves. Rows are written into the current half; a full half goes to the
// sink at the rows' place in the file, and while it is being written the
// other half takes the next rows. One allocation: the record, then the halves.
struct LogStream {
  const LogRowSink* sink;  // NULL until the result file is planned
  int64_t dataOffset;      // file offset of the first row's bytes
  int64_t rowsAtMost;      // rows the file has room for (the variable's rowsAtMost)
  int64_t rowsFiled;       // rows taken in all, the staged ones included
  size_t rowBytes;
  int32_t stagingRows;  // rows of one half
  int32_t staged;       // rows in the current half
  int32_t current;      // the half being filled
  int32_t lostRows;     // nonzero: rows came that the file had no room (or no sink) for
  uint64_t pending[2];  // the write under way of each half; 0 none
  char* halves[2];
};

// Appends `record` at the end of the list that begins at *head, following
// `next` (an empty list gets it as its head).
template <typename Record>
void log_AppendToList(Record** head, Record* record) {
  while (*head != nullptr) head = &(*head)->next;
  *head = record;
}

// ---- Log variables ---------------------------------------------------------

// Makes one log variable; NULL (with "Memory allocation error" in
// *errorStatus and nothing left allocated) when it cannot be made.
LogVariable* log_CreateVar(LogInfo* logInfo, double tFinal, double stepSize,
                           const char** errorStatus, const char* varName, int dataType,
                           int isLogical, int isComplex, int frameData, int nCols, int nDims,
                           const int32_t* dims, int maxRows, int decimation, double sampleTime,
                           int inContext);
// The size refusal's texts of log_CreateVar for a buffer too big to log or
// to store, on standard error.
void log_ReportTooBig(const char* varName, int32_t nRows, int32_t nCols, size_t elementSize,
                      double bytes);
// Appends one sample (a row, or frameSize rows), subject to decimation.
// Defined at the end of this header so that the per-step callers inline the
// common case.
inline void log_UpdateVar(LogVariable* var, const void* data);
// The general append behind log_UpdateVar: decimation, complex data, frames.
void log_UpdateVarElementwise(LogVariable* var, const void* data);
// Writing has reached the last row: wrap to row 0, or grow by 1024 rows.
void log_RowsFilled(LogVariable* var);
// Appends one row gathered from `numSignals` sources of widths[i] elements.
void log_UpdateVarMultiPort(LogVariable* var, const void* const* signalPtrs, const int32_t* widths,
                            int numSignals);
// Enlarges the buffers by 1024 rows; on failure prints and exits with status 1.
void log_GrowVar(LogVariable* var);
// Frees every variable of the list from `head` (NULL allowed).
void log_DestroyVarList(LogVariable* head);
// Writes `name` with the configured prefix or suffix into out[64].
void log_ApplyNameModifier(const LogInfo* logInfo, const char* name, char* out);
// The data type id of a built-in type number (the numberings coincide).
int log_DataTypeId(int typeNumber);

// ---- Structure log variables -----------------------------------------------

// Makes one structure log variable and appends it to the context's
// structVarList; NULL after a failure, with nothing left allocated.
StructLogVariable* log_CreateStructVar(LogInfo* logInfo, double tFinal, double stepSize,
                                       const char** errorStatus, const char* varName, bool logTime,
                                       int maxRows, int decimation, double sampleTime,
                                       const SignalInfo* sigInfo, const char* blockPath);
// Fills structVar->signals from `sigInfo`; NULL or the error text.
const char* log_CreateSignalsStruct(LogInfo* logInfo, double tFinal, double stepSize,
                                    const char** errorStatus, StructLogVariable* structVar,
                                    int maxRows, int decimation, double sampleTime,
                                    const SignalInfo* sigInfo);
// Appends one sample; `time` is read only with logTime, `data` holds all
// signals' values one after another. Defined at the end of this header.
inline void log_UpdateStructVar(StructLogVariable* structVar, const double* time, const void* data);
// Frees every structure variable of the list from `head` with all it owns.
void log_DestroyStructVarList(StructLogVariable* head);
// True when the structure's element, its buffers as big as they are now,
// can be stored in the result file: its byte count by the writer's size rule
// (fileformat/fileformat.h) fits a tag. log_CreateStructVar refuses a
// structure that does not.
bool log_StructVarFitsInFile(const StructLogVariable* structVar);

// ---- Record variables ------------------------------------------------------

// One field of a record variable as its maker describes it: a text, or
// `count` doubles that the file holds as a count x 1 column (1 x 1 for one),
// or with `asRow` as a 1 x count row (an ensemble's entry for each of its
// realisations, one a column of its signals).
struct LogRecordField {
  const char* name;      // 1 to 63 characters
  const char* text;      // a 1 x n character field (0 x 0 when empty); NULL for numbers
  const double* values;  // `count` doubles when `text` is NULL
  int32_t count;
  int32_t asRow = 0;  // nonzero: the doubles as a 1 x count row (0 x 0 for none)
};

// A 1 x 1 structure of fields that are known whole when it is made. One
// allocation holds the record, its field-name slots, its items and their
// data; the items are character items (16-bit units) or double columns.
struct LogRecordVariable {
  char name[64];
  int32_t numFields;
  const FieldName* fieldNames;  // numFields slots: the items' names
  ArrayDescriptor* fields;      // numFields items, in field order
  LogRecordVariable* next;      // next of the logging context's recordVarList
};

// Makes a record variable named `name` of `numFields` fields, copying every
// name, text and value, and appends it to the context's recordVarList.
// NULL, with "Memory allocation error" in *errorStatus and nothing
// allocated, when the memory cannot be had, a name is empty or longer than
// 63 characters, or the element would be more than the file can hold.
LogRecordVariable* log_CreateRecordVar(LogInfo* logInfo, const char** errorStatus, const char* name,
                                       const LogRecordField* fields, int numFields);
// Frees every record variable of the list from `head` (NULL allowed).
void log_DestroyRecordVarList(LogRecordVariable* head);
// Replaces the `count` numbers of the field `field` (a field of as many
// doubles): a record's shape is fixed when it is made, but a number known
// only at the end of the run (the time of its last step) is set then, so
// the record's element is written at the end, never earlier. 0, or 1 when
// there is no such field of that many numbers (nothing changed).
int log_SetRecordNumbers(LogRecordVariable* record, const char* field, const double* values,
                         int32_t count);
// The 16-bit character units of the file for `length` bytes of text, each
// byte sign-extended as the structure items' texts are.
void log_TextToUnits(const char* text, size_t length, uint16_t* units);

// ---- Logging context -------------------------------------------------------

// Creates the logging context and its variables; NULL or the error text
// (also left in *errorStatus). `runSteps`: the most base steps the run makes
// (0 when not known); every variable is appended to at most once a step,
// and one that can hold every row the run gives it streams its rows into the
// result file instead of keeping them (LogStream).
const char* log_StartLogging(LogInfo* logInfo, double tFinal, double stepSize,
                             const char** errorStatus, int64_t runSteps = 0);
// Records one sample of every variable of the logging context; returns NULL.
const char* log_UpdateLogging(LogInfo* logInfo, const double* t);
// Frees the logging context with every variable it owns and clears
// logInfo->context; nothing happens when there is no context.
void log_DestroyContext(LogInfo* logInfo);
// True when the logging context logs nothing a block of steps cannot give
// it: no states, no outputs, and at most a time variable of one column.
bool log_LogsTimeAlone(const LogInfo* logInfo);
// The logging context's time variable, or NULL.
LogVariable* log_TimeVariable(const LogInfo* logInfo);
// The one "values" variable of a structure log variable that does not log
// its own time, or NULL when it does or has another number of signals.
LogVariable* log_OnlySignal(StructLogVariable* structVar);

// ---- Block appends ---------------------------------------------------------

// Appends `count` samples, sample i at data + i x stride (each as
// log_UpdateVar reads it), with exactly the effect of as many log_UpdateVar
// calls: rows, wrapping, growth, decimation and the counters.
void log_UpdateVarBlock(LogVariable* var, const void* data, size_t stride, int count);
// The first of `count` samples about to be appended to `var` whose row the
// buffer still holds after all of them: in a buffer that wraps, with every
// sample kept, the samples before the last nRows are written over by the
// block itself, so their values are never read and need not be computed.
// 0 whenever every sample may count.
int log_FirstKeptSample(const LogVariable* var, int count);
// The same, with the samples before `first` left out: data holds sample
// first + i at data + i x stride. `first` is at most log_FirstKeptSample
// (var, count), the rows the block writes over, which are only counted; a
// larger one appends nothing (the samples it would need are not there).
void log_UpdateVarBlockFrom(LogVariable* var, const void* data, size_t stride, int count,
                            int first);
// Rows written in place, the block path's way in: the address of the next
// row, with in *rows how many rows (at most `count`) can be written there
// one after another before they must be handed back: to the end of the
// buffer, or of the stream's staging. NULL (and 0 rows) for a variable whose
// appends are not plain rows of `rowBytes` bytes (decimation, frames,
// complex data, another row size) or that has no room left.
void* log_BlockRows(LogVariable* var, size_t rowBytes, int count, int* rows);
// Appends the `rows` rows written at log_BlockRows' address, with the
// effect of as many single appends of them.
void log_CommitBlockRows(LogVariable* var, int rows);
// The same two steps for the logging's own appends, decimation or not: the
// place of the next row and the rows that fit there (NULL and 0 when a
// stream's file has no room left), and the advance past `rows` rows written
// there, wrapping or growing a buffer and handing full staging to the file.
char* log_NextRows(LogVariable* var, int32_t* room);
void log_RowsAppended(LogVariable* var, int32_t rows);

// ---- Streams ------------------------------------------------------------------

// Rows of one half of the staging of a stream with rows of `rowBytes` bytes
// and room for `rowsAtMost` rows in the file.
size_t log_StreamStagingRows(size_t rowBytes, int64_t rowsAtMost);
// A stream without a sink yet, its staging allocated with it; NULL when the
// memory cannot be had. log_DestroyVarList frees it with its variable.
LogStream* log_NewStream(size_t rowBytes, int64_t rowsAtMost);

// Gives a streamed variable its sink and the file offset of its first row.
void log_StreamRowsTo(LogVariable* var, const LogRowSink* sink, int64_t dataOffset);
// Hands the staged rows over and waits until every write of the stream is
// done; afterwards its staging is free (the writer reuses it to move data).
void log_FlushStream(LogVariable* var);
// The stream's staging as scratch once it is flushed: its address, and in
// *bytes its size (0 and NULL for a variable without a stream).
char* log_StreamScratch(const LogVariable* var, size_t* bytes);
// The file offset of a streamed variable's first row; -1 without a stream.
int64_t log_StreamOffset(const LogVariable* var);
// True when rows came to a streamed variable that its file had no room (or
// no sink) for: its element cannot be written whole.
bool log_StreamLostRows(const LogVariable* var);

// ---- Values that are not finite ---------------------------------------------------
// NaN and infinities among the rows of real doubles a log variable puts into
// the result file (logging/nonfinite.cpp), counted where the rows pass
// anyway: a stream's rows as they are appended, a buffer's rows at the
// end. Other variables have none.

// Whether the rows are looked at (1, as at the start): a run whose values
// cannot leave the finite doubles sets 0, and has nothing counted.
void log_LookForNonFinite(int on);
// Whether the rows are looked at (log_LookForNonFinite's last word).
int log_LooksForNonFinite();
// How many of the `count` doubles at `values` are not finite, and the index
// of the first in *first (left alone when there is none).
int64_t log_CountNonFinite(const double* values, int64_t count, int64_t* first);
// Counts `count` rows just written into a stream's staging, from row number
// `firstRow` on, into the variable's count (log_RowsAppended).
void log_NoteNonFiniteRows(LogVariable* var, const char* rows, int64_t firstRow, int32_t count);
// The values not finite among the rows the variable puts into the file:
// those a stream took so far, or those a buffer holds now; the row number
// (0 the first sample logged) of the first in *firstRow. 0 for a variable
// that holds no real doubles.
int64_t log_NonFiniteRows(const LogVariable* var, int64_t* firstRow);

// ---- Appending, inlined into the per-step callers ---------------------------

// A real row kept at every sample is one copy and a row count; everything
// else (decimation, complex pairs, frames, a stream) takes the general path. With
// decimation 1 every sample is kept, which leaves hitCount at 0.
inline void log_UpdateVar(LogVariable* var, const void* data) {
  if (var->frameData != 0 || var->complexFlag != 0 || var->decimation != 1 ||
      var->stream != nullptr) {
    log_UpdateVarElementwise(var, data);
    return;
  }
  var->hitCount = 0;
  const size_t rowBytes = static_cast<size_t>(var->nCols) * var->elementSize;
  char* row = static_cast<char*>(var->re) + static_cast<size_t>(var->writeRow) * rowBytes;
  if (rowBytes == sizeof(double)) {
    std::memcpy(row, data, sizeof(double));  // the common scalar double: one move
  } else {
    std::memcpy(row, data, rowBytes);
  }
  if (++var->writeRow == var->nRows) log_RowsFilled(var);
}

// Each signal's values follow those of the signals before it: nCols
// elements, frameSize times that for a frame (the rows log_UpdateVar read),
// twice that for (real, imaginary) pairs.
inline void log_UpdateStructVar(StructLogVariable* structVar, const double* time,
                                const void* data) {
  if (structVar->logTime) log_UpdateVar(static_cast<LogVariable*>(structVar->time), time);
  const char* readPosition = static_cast<const char*>(data);
  for (LogVariable* v = structVar->signals.values; v != nullptr; v = v->next) {
    log_UpdateVar(v, readPosition);
    if (v->next == nullptr) break;  // the last signal needs no next read position
    size_t elements = static_cast<size_t>(v->nCols);
    if (v->frameData) elements *= static_cast<size_t>(v->frameSize);
    if (v->complexFlag != 0) elements *= 2;
    readPosition += elements * v->elementSize;
  }
}

#endif
