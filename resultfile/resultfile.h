// Result file: the Level-5 matrix data file writer, the plan of where each
// element goes, the buffer fix-up and the result file of a run, from its
// start before the first step to its commit at the end. The type codes,
// name tables and sizes they share with the logging are in
// fileformat/fileformat.h.
//
// The file is a 128-byte header followed by one tagged ELEM_ARRAY element per
// variable, every multi-byte number little-endian whatever the host. One
// walk over the logging's records makes the plan of the file (ZvkPlan):
// every element and every array and structure inside it, in file order,
// with its size and offset once placed. Every writer works from the plan:
// the streams of a run write their rows at the offsets it gives before the
// first step, the end of the run writes every element where the plan,
// placed again with the rows the run left, puts it, and the item writer of
// the base design plans its one item. The bytes around the rows are
// assembled in memory from the plan and go out in a few writes; rows in
// memory go out straight from their buffers. The fix-up puts a log
// variable's rows in time and file order just before it is written. Every
// write of the result file goes through one seam, so a test can make the
// n-th write fail.
#ifndef TRELVANE_RESULTFILE_H
#define TRELVANE_RESULTFILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fileformat/fileformat.h"
#include "logging/logging.h"
#include "platform/platform.h"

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

// Where the writer puts the bytes: a file written at offsets, and the
// offset of the next byte.
struct ZvkOutput {
  RtFile* file;
  int64_t offset;
};

// An output that writes at `offset` of `file`.
ZvkOutput zvk_OutputAt(RtFile* file, int64_t offset);

// 0 when all 128 header bytes were written (in one write), 1 otherwise.
int zvk_WriteHeader(ZvkOutput* out);
// One complete tagged element; 0 on success, 1 on any failure, including
// bytes put out that differ from what the size pass counted.
int zvk_WriteItem(ZvkOutput* out, ZvkItem* item, int itemKind);
// Size pass (doWrite 0: sets item->nBytes) or write pass of an ELEM_ARRAY
// element's content, each on the plan of the one item; 0, 1 when a nested
// step fails, -1 for an unhandled kind.
int rt_ProcessZvkItem(ZvkOutput* out, ZvkItem* item, int itemKind, int doWrite);
// The whole element of a record variable at the output's offset: 0, or 1
// on any failure.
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
// Bytes put into a mapped window of the file (rt_MapFileWindow) pass the
// seam as one write, counted here before the window is filled: false when
// the plan of failures makes this write fail (nothing is then to be put).
bool zvk_CountWindowWrite(size_t bytes);
// Writes through the seam are counted under a lock, so that threads may
// write files of their own (or their own parts of one file) at once; the
// n-th write of a plan is then whichever thread's write comes n-th.

// Rewrites `bytes` bytes of host-order numbers of `width` bytes (1, 2, 4 or
// 8) at `data` in place in the file's little-endian order; nothing on a
// little-endian host.
void zvk_PutInFileOrder(void* data, size_t bytes, unsigned width);

// ---- The plan of the file --------------------------------------------------

// The rows a log variable's element is placed with.
enum ZvkRowsBasis {
  ZVK_ROWS_HELD = 0,     // nRows as the record stands (after the fix-up: the rows to write)
  ZVK_ROWS_AT_MOST = 1,  // rowsAtMost: the most rows the run can leave it
};

enum ZvkPieceKind {
  ZVK_PIECE_ARRAY = 0,   // a numeric or character array element, whole
  ZVK_PIECE_STRUCT = 1,  // the head of a structure element; the pieces of its fields follow
};

// One array or structure element of the file. The walk sets what it is;
// placement sets its rows, size and offset.
struct ZvkPiece {
  int32_t kind;                  // ZVK_PIECE_...
  int32_t end;                   // index of the first piece after it (after its fields)
  const ArrayDescriptor* array;  // ARRAY: the array (a log variable, or an item)
  const LogVariable* rowsOf;     // ARRAY of a log variable: its rows come from the basis
  const char* name;              // STRUCT: its name, in a 64-byte slot
  const FieldName* fieldNames;   // STRUCT: numFields slots
  int32_t numFields;             // STRUCT: fields of each structure element
  int32_t numElements;           // STRUCT: a 1 x numElements structure
  int64_t rows;                  // ARRAY: the rows it is placed with
  int64_t offset;                // of its tag
  int64_t contentBytes;          // what its tag counts
  bool filed;  // ARRAY: its data (more than 4 bytes) lie in the file at its data offset
               // already, put there by others (an ensemble's columns): written around
};

enum ZvkElementKind {
  ZVK_ELEMENT_VARIABLE = 0,   // a plain log variable
  ZVK_ELEMENT_STRUCTURE = 1,  // a structure log variable
  ZVK_ELEMENT_RECORD = 2,     // a record variable
  ZVK_ELEMENT_ITEM = 3,       // an array item or a signals structure of the item writer
};

// One top-level element: its record and its pieces [firstPiece, endPiece).
struct ZvkPlannedElement {
  const void* record;
  int32_t kind;  // ZVK_ELEMENT_...
  int32_t firstPiece;
  int32_t endPiece;
  bool streams;     // rows of it go into the file while the run computes them
  int64_t offset;   // of its tag once placed
  int64_t bytes;    // the whole tagged element once placed; 0 for none, -1 unplaced
  int64_t roomEnd;  // where the room the run's first placement gave it ends; -1 none
};

// The plan: pieces and elements in file order. Storage the caller gives
// (`localPieces`, `localElements` entries) is used first; beyond it the
// plan grows on the logging's heap.
struct ZvkPlan {
  ZvkPiece* pieces;
  int32_t numPieces;
  int32_t pieceRoom;
  int32_t localPieces;
  ZvkPlannedElement* elements;
  int32_t numElements;
  int32_t elementRoom;
  int32_t localElements;
  int outOfMemory;    // nonzero: the walk could not keep an element
  int32_t unplaced;   // the first element placement could not place; -1 none
  int64_t placedEnd;  // where the placed elements end
};

// An empty plan with the caller's storage (NULL and 0 for none).
void zvk_InitPlan(ZvkPlan* plan, ZvkPiece* pieces, int32_t numPieces, ZvkPlannedElement* elements,
                  int32_t numElements);
// Frees what the plan took from the heap.
void zvk_FreePlan(ZvkPlan* plan);
// The walk: appends the element of one record, or of every variable of the
// context in file order (the plain variables, the structures, the records).
// 0, or 1 when the memory for the plan cannot be had.
int zvk_PlanContext(ZvkPlan* plan, const LogContext* context);
int zvk_PlanVariable(ZvkPlan* plan, const LogVariable* var);
int zvk_PlanStruct(ZvkPlan* plan, const StructLogVariable* structVar);
int zvk_PlanRecord(ZvkPlan* plan, const LogRecordVariable* record);
int zvk_PlanArrayItem(ZvkPlan* plan, const ArrayDescriptor* array);
int zvk_PlanSignals(ZvkPlan* plan, const SignalsStruct* signals);
// Places elements [first, end) one after another from `start`, a log
// variable's rows on `basis`: 0, or 1 when one is past what a tag can count
// (plan->unplaced; it and those after it stay unplaced). plan->placedEnd is
// where the placed ones end. With ZVK_ROWS_AT_MOST a plain variable that can
// hold no rows gets no element.
int zvk_PlacePlan(ZvkPlan* plan, int32_t first, int32_t end, int64_t start, int basis);
// The file offset of a placed array piece's real part data in the normal
// form (its tag, flags, dimensions, name and real part tag before it).
int64_t zvk_PieceDataOffset(const ZvkPiece* piece);
// The file offset of column `column` of a placed array piece's real part
// (of a one-dimensional signal, whose columns the file keeps one after
// another, each of `rows` elements).
int64_t zvk_PieceColumnOffset(const ZvkPiece* piece, int64_t column);
// The bytes of one part (real or imaginary) of a placed array piece.
int64_t zvk_PiecePartBytes(const ZvkPiece* piece);
// Writes a placed element where the plan puts it, the bytes around its rows
// assembled in memory: 0, or 1 on any failure. Rows of a stream are in the
// file already: left where they are, or moved down to where the element now
// puts them (never up). `withTag` 0 leaves out the element's own tag.
int zvk_WritePlanned(ZvkOutput* out, const ZvkPlan* plan, int32_t element, int withTag);

// Room in the run file for the plan of a file of up to so many pieces and
// elements (the model's file has some 40 and 4); a larger one grows on the heap.
constexpr int32_t kZvkRunFilePieces = 96;
constexpr int32_t kZvkRunFileElements = 16;

// ---- A file's bytes in memory -------------------------------------------------

// The bytes of placed elements assembled in memory instead of written: the
// stretches of the file between the data that lie in it already (pieces
// `filed`, and a stream's rows), each its offset and its bytes, in file
// order, the bytes of all of them one after another in one block of the
// logging's heap. Made once and written many times, or patched first (the
// files of an ensemble's realisations differ in a few numbers only).
constexpr int32_t kZvkMostStretches = 16;

struct ZvkStretch {
  int64_t offset;  // in the file
  size_t at;       // of its first byte in `bytes`
  size_t bytes;
};

struct ZvkRendering {
  uint8_t* bytes;
  size_t used;
  size_t room;
  int32_t numStretches;
  ZvkStretch stretches[kZvkMostStretches];
};

void zvk_InitRendering(ZvkRendering* rendering);
void zvk_FreeRendering(ZvkRendering* rendering);
// Appends the 128 bytes of the header, at offset 0: 0, or 1 when the memory
// cannot be had.
int zvk_RenderHeader(ZvkRendering* rendering);
// Appends the placed element `element` of `plan` (its tag included) where
// the plan puts it, after what the rendering holds: 0, or 1 when it is not
// placed, lies before the rendering's end, or the memory cannot be had.
// The main thread's alone (the writer's one buffer).
int zvk_RenderPlanned(ZvkRendering* rendering, const ZvkPlan* plan, int32_t element);
// The byte at file offset `offset` in the rendering, or NULL when no stretch
// holds it; `bytes` more bytes must lie in the same stretch.
uint8_t* zvk_RenderedAt(ZvkRendering* rendering, int64_t offset, size_t bytes);
// Writes every stretch into `file` at its offset, one write each: 0, or 1
// when a write comes out short.
int zvk_WriteRendering(RtFile* file, const ZvkRendering* rendering);

// ---- The file of an ensemble ------------------------------------------------
//
// An ensemble of realisations of one run has the file of that run with a
// column for each realisation: the run's logging context (the time
// variable, the structure log variables of one signal each, the record)
// gives the shape, each signal's values become rows x columns, its
// "dimensions" the number of columns, and the record's fields named as
// per-column fields 1 x columns rows. The columns are written by others
// (the realisations' threads) straight into their places; the layout says
// where they go and renders the bytes around them. With one column it is
// the plan of the run's own file, byte for byte.

constexpr int kZvkEnsembleSignals = 2;    // structure log variables of one signal each, at most
constexpr int kZvkEnsembleRowFields = 4;  // the record's per-column fields, at most

struct ZvkEnsembleLayout {
  ZvkPlan plan;  // placed from byte 128 with `columns` columns
  ZvkPiece pieces[kZvkRunFilePieces];
  ZvkPlannedElement elements[kZvkRunFileElements];
  int64_t rows;           // of each column: the run's steps
  int32_t columns;        // as placed now
  int32_t columnsAtMost;  // as planned at first; the per-column fields hold so many
  int32_t numSignals;
  int32_t numRowFields;
  ArrayDescriptor time;  // the time variable's kept rows, as an item
  ArrayDescriptor values[kZvkEnsembleSignals];
  ArrayDescriptor dimensions[kZvkEnsembleSignals];
  double dimensionValue[kZvkEnsembleSignals];
  ArrayDescriptor rowFields[kZvkEnsembleRowFields];
  int32_t valuesPiece[kZvkEnsembleSignals];
  int32_t rowFieldPiece[kZvkEnsembleRowFields];
};

// Plans the file of `columns` realisations (0 or more) on the shape of
// `context`: its time variable's kept rows are `times[0 ... timeRows - 1]`,
// each signal's values `rows` rows a column, and the record fields named
// in rowFieldNames (each holding at least `columns` values) rows of
// `columns`. Nothing is copied: the context, the times and the record must
// outlive the layout. 0; 1 when the context has another shape (plain
// variables besides the time variable, a structure of more than one
// signal or of one that is not a double column, a named field missing or
// too short) or the plan's memory cannot be had; 2 when an element of
// that many columns is past what the file can hold.
int zvk_PlanEnsemble(ZvkEnsembleLayout* layout, const LogContext* context, const double* times,
                     int32_t timeRows, int64_t rows, int32_t columns,
                     const char* const* rowFieldNames, int32_t numRowFieldNames);
// Places the layout again with `columns` columns (at most columnsAtMost):
// 0, or 2 when an element is past what the file can hold.
int zvk_PlaceEnsembleColumns(ZvkEnsembleLayout* layout, int32_t columns);
// The most columns, up to `limit`, whose file can be held; the layout is
// left placed as it was.
int32_t zvk_EnsembleColumnsThatFit(ZvkEnsembleLayout* layout, int32_t limit);
// Where column `column` of signal `signal` (0 the first structure) begins.
int64_t zvk_EnsembleColumnOffset(const ZvkEnsembleLayout* layout, int signal, int64_t column);
// The file offset of the first value of per-column field `field` (in the
// order of rowFieldNames), placed with one column: the 8 bytes a file of
// one realisation holds of it.
int64_t zvk_EnsembleRowFieldOffset(const ZvkEnsembleLayout* layout, int field);
// The file's size as placed.
int64_t zvk_EnsembleFileBytes(const ZvkEnsembleLayout* layout);
// The header and every element, around the columns: 0, or 1.
int zvk_RenderEnsemble(const ZvkEnsembleLayout* layout, ZvkRendering* rendering);
void zvk_FreeEnsemble(ZvkEnsembleLayout* layout);

// Copies `bytes` bytes of `file` from offset `from` down to `to` (to <=
// from), in pieces of the scratch's size, each read before it is written
// over: 0, or 1 on a short read or write.
int zvk_MoveFileBytesDown(RtFile* file, int64_t from, int64_t to, int64_t bytes, char* scratch,
                          size_t scratchBytes);
// The end of a file made with zvk_CreateTemporary whose bytes are all
// written: cut to `size` bytes when `cut`, synced, closed, renamed over
// `fileName` and, with `syncFolder`, the folder synced (without, the
// caller syncs it later, once for many files, before it says they are
// there). 0 once the name holds it; 1 when a step failed (the test seam's
// failures of zvkCommitFaults included) and the temporary file was
// removed, the name left as it was.
int zvk_CommitTemporary(RtFile* file, const char* tempName, const char* fileName, int64_t size,
                        bool cut, bool syncFolder);
// Closes and removes a temporary file that is not to be committed.
void zvk_AbandonTemporary(RtFile* file, const char* tempName);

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

// Creates a new temporary file beside `fileName`, ".NAME.PID.N.tmp" (N a
// counter of the process, never used twice, so threads may call it at
// once), exclusively: nothing standing under a name is opened. Its name
// goes into tempName[size]. 0, or 1 when none can be made.
int zvk_CreateTemporary(const char* fileName, RtFile* file, char* tempName, size_t size);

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
  ZVK_FILE_PLAN_FAILED = 4,    // the memory for the plan of the file could not be had
};

struct ZvkRunFile {
  const LogContext* context;  // the logging context it was started for
  int state;                  // ZVK_FILE_...
  RtFile file;
  char tempName[4096];
  ZvkPlan plan;  // every element of the file; placed with the most rows at the start
  ZvkPiece pieces[kZvkRunFilePieces];  // the plan's first room: the model's file takes no heap
  ZvkPlannedElement elements[kZvkRunFileElements];
  int64_t plannedEnd;          // the end of the last element placed (the file's size so far)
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

// Test seam: a text file that receives the plan of the run's file, placed
// at the start ("planned") and as written at the end ("written"), one line
// a piece: its depth, name, offset, content bytes and, for an array, the
// offset of its real part's data. NULL: no record.
extern FILE* zvkPlanRecord;
// Appends the placed elements of `plan` to zvkPlanRecord under `label`, or
// the one placed element `element`.
void zvk_RecordPlan(const ZvkPlan* plan, const char* label);
void zvk_RecordElement(const ZvkPlan* plan, int32_t element);

#endif
