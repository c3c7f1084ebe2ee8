// Platform layer: the few operating-system services the program needs
// beyond the C and C++ standard libraries.
//
// Each function has a POSIX implementation and a portable fallback built
// from the standard library alone (or a safe "not available" answer), so the
// program still builds and runs correctly where there is no POSIX; only the
// service itself is then weaker. Nothing here keeps state between calls
// unless its comment says so.
#ifndef TRELVANE_PLATFORM_H
#define TRELVANE_PLATFORM_H

#include <atomic>
#include <cfloat>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---- Floating-point evaluation ---------------------------------------------

// The results are the same bits everywhere only if every double operation is
// rounded to double at once. x87 registers (32-bit x86 with the compiler's
// default flags) keep 80 bits and round twice, so such a build is refused
// here; the build files give 32-bit x86 -msse2 -mfpmath=sse instead.
static_assert(FLT_EVAL_METHOD == 0,
              "FLT_EVAL_METHOD is not 0: this target evaluates double arithmetic in wider "
              "registers (x87), which would change the results' bits; on 32-bit x86 build "
              "with -msse2 -mfpmath=sse");

// ---- Allocation seam ---------------------------------------------------------

// A plan of allocation failures. `failAt` 0: no failure; otherwise the
// `failAt`-th allocation counted from the last reset fails, and with
// `persistent` every later one too. `free` is never failed or counted.
struct RtAllocFaultPlan {
  long failAt;      // 1-based index of the first allocation to fail; 0 = none
  int persistent;   // nonzero: every allocation from `failAt` on fails
  long allocCount;  // allocations attempted since the plan was set
  long failures;    // allocations refused so far
};

extern RtAllocFaultPlan rtAllocFaults;

// Sets a new plan and clears the counters.
void rt_SetAllocFaults(long failAt, int persistent);

// malloc, calloc (NULL when count x size does not fit in size_t), realloc
// and free, each allocation refused when the plan says so.
void* rt_Malloc(size_t bytes);
void* rt_Calloc(size_t count, size_t size);
void* rt_Realloc(void* block, size_t bytes);
void rt_Free(void* block);

// ---- Terminal --------------------------------------------------------------

// 1 when standard error is a terminal; 0 otherwise and where it cannot be told.
int rt_StderrIsTerminal();

// Columns of the terminal on standard error; 0 when it cannot be told (not a
// terminal, or no way to ask), and the caller picks its own width then.
int rt_StderrColumns();

// ---- Open files --------------------------------------------------------------

// 1 when `stream` is open on a regular file, with its size in *size; 0 for
// anything else (a pipe, a terminal, a device, a folder) and where it cannot
// be told, *size then 0. Fallback: 0.
int rt_RegularFileSize(FILE* stream, uint64_t* size);

// ---- Byte order ------------------------------------------------------------

// True when the host stores the least significant byte of a number first.
// The one place the program decides it: the compiler's own answer where it
// gives one, else the first byte of a stored 16-bit 1 (folded to a constant
// by any optimiser).
inline bool rt_HostIsLittleEndian() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
#endif
}

// ---- Files -----------------------------------------------------------------
// The result file is written into a new file beside its final name, at
// offsets, and then renamed over the name: every byte of it goes through
// rt_WriteAt, and these are the steps, in their order (create, write, sync,
// close, rename, sync of the folder; remove instead of the rename).

// An open file, read and written at offsets: a plain record the caller
// owns. `handle` is the system's descriptor (-1 when there is none) and
// `stream` the standard I/O stream of the portable fallback (NULL then).
struct RtFile {
  int handle;
  FILE* stream;
};

// Creates `path` as a new file open for reading and writing, exclusively:
// fails (1) when anything stands under the name, and never follows a link
// there. The mode is 0666 less the umask, as fopen gives. *nameTaken is set
// to 1 when the failure was that the name exists (try another), else to 0.
// Returns 0 with *file open. Fallback: fopen(path, "w+bx").
int rt_CreateNewFile(const char* path, RtFile* file, int* nameTaken);

// The open stream `stream` as a file to read at offsets (its descriptor;
// the fallback reads the stream itself, from one thread only). The stream
// stays the caller's, to close; reading at offsets moves nothing of it.
RtFile rt_FileOfStream(FILE* stream);

// Writes `bytes` bytes from `data` at `offset` (pwrite; interrupted and
// partial writes are carried on); returns how many were written, fewer only
// when the system refused the rest (disk full, I/O error, file-size limit).
// Fallback: fseek and fwrite.
size_t rt_WriteAt(RtFile* file, int64_t offset, const void* data, size_t bytes);

// Reads `bytes` bytes at `offset` into `data`; returns how many were read
// (fewer at the end of the file or on an error). Fallback: fseek and fread.
size_t rt_ReadAt(RtFile* file, int64_t offset, void* data, size_t bytes);

// Cuts the file to its first `size` bytes; 0 on success. Fallback: only a
// file no longer than that already succeeds.
int rt_TruncateFile(RtFile* file, int64_t size);

// Waits until the system has put the file's bytes on stable storage
// (fsync); 0 on success. Fallback: fflush only.
int rt_SyncFile(RtFile* file);

// Closes the file; 0 when every byte written reached the system.
int rt_CloseFile(RtFile* file);

// Removes the file named `path` (the name, not what a link there points
// at); 0 on success.
int rt_RemoveFile(const char* path);

// Renames `from` to `to` in one step, replacing whatever stands under `to`
// (a file, a link, a pipe): the link or file there is never opened or
// written through; 0 on success. Fallback: std::rename.
int rt_ReplaceFile(const char* from, const char* to);

// Puts the folder entry changes of the folder that holds `path` on stable
// storage, so that a rename there survives a crash; best effort, nothing is
// reported. Fallback: nothing.
void rt_SyncFolderOf(const char* path);

// 1 when `path` itself is a folder (a link at `path` is not followed); 0
// otherwise and where it cannot be told.
int rt_IsFolder(const char* path);

// 1 when `path` itself is a character or block device (a link at `path` is
// not followed); 0 otherwise and where it cannot be told.
int rt_IsDevice(const char* path);

// 1 when `path` is a folder or a link to one; 0 otherwise. Fallback: 1 (the
// end-of-run write finds out).
int rt_FolderExists(const char* path);

// Lets the process hold at least `files` files open at once, raising its
// soft limit up to the hard one where it is lower; 0 when it may, -1 when
// the hard limit is lower. Fallback: 0 (the opens find out).
int rt_AllowOpenFiles(size_t files);

// ---- Windows of a file, mapped ---------------------------------------------
// A stretch of a file mapped into memory shared, so that a thread computes
// straight into the file's pages: on a file system held in memory (tmpfs)
// the pages are then allocated by every thread at once, where writes into
// one file are taken one at a time. The file must be long enough first
// (rt_ExtendFile). A page the file system cannot give (it filled up) would
// end the process with SIGBUS: rt_FillWindows turns that into a failure of
// the call that touched it. Only the POSIX build maps; the fallback says no
// and the caller writes instead.

struct RtFileWindow {
  void* base;     // the mapping, from a page boundary at or before `data`
  size_t length;  // of the mapping
  char* data;     // the byte at the offset asked for
  int handle;     // the file's descriptor, for the record of the call
  int64_t offset;
  size_t bytes;
};

// 1 when the file lies on a file system held in memory (tmpfs, ramfs),
// where mapped windows are worth it; 0 otherwise and where it cannot be
// told. Fallback: 0.
int rt_FileInMemory(RtFile* file);
// Makes the file `size` bytes long when it is shorter (its new bytes read
// as zeros and take no room until written): 0, or 1. Fallback: 1.
int rt_ExtendFile(RtFile* file, int64_t size);
// Maps `bytes` bytes of the file from `offset` (within its length) for
// reading and writing: 0 with *window set, or 1. Fallback: 1.
int rt_MapFileWindow(RtFile* file, int64_t offset, size_t bytes, RtFileWindow* window);
// Unmaps the window; its bytes are the file's (reported to the file
// recorder, when one is set, as a write of them at its offset).
void rt_UnmapFileWindow(RtFileWindow* window);
// Runs fill(context), which writes into windows of this thread given in
// windows[0 ... count - 1]: 0, or 1 when a page of them could not be had
// (fill was cut short there and its bytes are not all in the file).
int rt_FillWindows(const RtFileWindow* windows, int count, void (*fill)(void*), void* context);

// The id of this process, which tells it apart from every other process
// running now; 0 where there is none.
long rt_ProcessId();

// What a name stands for, links followed.
enum RtPathKind {
  RT_PATH_MISSING = 0,  // nothing under the name
  RT_PATH_REGULAR = 1,  // a regular file
  RT_PATH_OTHER = 2,    // a pipe, terminal, device, socket or folder
  RT_PATH_UNKNOWN = 3   // it cannot be told (no permission; no way to ask)
};

// The kind of what `path` names. Fallback: a name that opens for reading
// is a regular file, one that does not is missing or unknown by errno.
int rt_PathKind(const char* path);

// 1 when `path` names (links followed) the very file open on standard
// output or standard error, such as /dev/stdout redirected to a file; 0
// otherwise and where it cannot be told.
int rt_NamesStandardStream(const char* path);

// Opens `path` for appending, creating a file when nothing is there: what
// stands under the name (a pipe, a terminal, a device, a file) is written
// as it is, after what it holds. 0 with *file open; 1 with errno set.
// Fallback: fopen(path, "ab").
int rt_OpenAppend(const char* path, RtFile* file);

// Appends `bytes` bytes from `data` to a file opened by rt_OpenAppend
// (write; interrupted and partial writes are carried on); returns how many
// were written, fewer only when the system refused the rest (errno then
// says why: ENOSPC for a write that took nothing and named no error).
// Fallback: fwrite.
size_t rt_Append(RtFile* file, const void* data, size_t bytes);

// ---- A record of the file calls (the tests) -----------------------------------
// Each system call the file steps above make is made in one place, and when
// a recorder is set that place reports the call once it has returned, in
// order, with its arguments, its result and the bytes a write put out: the
// record of every call that reached the system and of nothing else, from
// which the tests build every state a crash could leave on the disk. The
// program never sets a recorder; only its test build does (asked to by the
// environment) and the tests. The portable fallback reports nothing.

enum RtFileCall {
  RT_CALL_CREATE = 0,       // a new file (open, O_CREAT | O_EXCL): `result` its descriptor or -1
  RT_CALL_OPEN_FOLDER = 1,  // the folder of a folder sync: `result` its descriptor or -1
  RT_CALL_WRITE = 2,        // pwrite of `bytes` at `offset`: `result` the bytes written or -1
  RT_CALL_TRUNCATE = 3,     // ftruncate to `offset` bytes
  RT_CALL_SYNC = 4,         // fsync of a file or of a folder's descriptor
  RT_CALL_CLOSE = 5,        // close
  RT_CALL_RENAME = 6,       // rename of `path` over `path2`
  RT_CALL_REMOVE = 7,       // unlink of `path`
  RT_CALL_OPEN_APPEND = 8,  // open of `path` for appending: `result` its descriptor or -1
  RT_CALL_APPEND = 9,       // write of `bytes` at the end: `result` the bytes written or -1
};

struct RtFileCallRecord {
  int call;           // RT_CALL_...
  int handle;         // the descriptor the call was made on; -1 for the calls on names
  const char* path;   // the opens and create, rename's source, remove; NULL otherwise
  const char* path2;  // rename's target; NULL otherwise
  int64_t offset;     // write: where (append: -1); truncate: the new size; 0 otherwise
  int64_t bytes;      // write, append: the bytes asked for; 0 otherwise
  int64_t result;     // what the call returned: -1 a failure (for a write, the bytes written)
  const void* data;   // write, append: the bytes asked for; the first `result` went out
};

typedef void (*RtFileRecorder)(void* context, const RtFileCallRecord* record);

// Sets the recorder of every later file call (NULL: none, as in the
// program). Set it before any thread of the run starts: the writer thread
// reports its writes too, and the recorder must take calls from two threads.
void rt_SetFileRecorder(RtFileRecorder recorder, void* context);

// Sets a recorder that appends every later file call to a new file at
// `path` (replacing one there), flushed after each call so that a process
// that ends by a signal leaves the record complete. Each call is a line
// "CALL HANDLE OFFSET BYTES RESULT P1 P2 D" (CALL one of create,
// open-folder, write, truncate, sync, close, rename, remove, open-append,
// append; P1, P2 and D
// the lengths of the two paths and of the data) followed by those bytes:
// the paths and, for a write, the `result` bytes that went out. 0, or 1 when
// the record cannot be made. The recorder is the process's until it ends.
int rt_RecordFileCallsTo(const char* path);

// ---- Standard descriptors and stop signals ---------------------------------

// Opens the null device on each of the descriptors 0, 1 and 2 that is
// closed, so that no file the program opens can land on one of them.
// Fallback: nothing.
void rt_OpenStandardDescriptors();

// Ignores SIGXFSZ, so that a write past the file-size limit (ulimit -f)
// fails with EFBIG and is said, rather than ending the process with the
// file half written. Fallback: nothing (no such signal).
void rt_IgnoreFileSizeSignal();

// For a tool that writes a new file beside its name and renames it over
// the name: SIGINT, SIGTERM and SIGHUP (those not ignored when it started)
// end the process as their default action does, but first remove the file
// named by rt_RemoveOnStop, so that a stopped tool leaves nothing beside
// the name. rt_RemoveOnStop(NULL) names none again. Fallback: nothing.
void rt_InstallRemovingStopHandlers();
void rt_RemoveOnStop(const char* path);

// Installs the stop handlers (sigaction; the other stop signals are blocked
// while one runs, and interrupted system calls restart). SIGINT, SIGTERM and
// SIGHUP that were not ignored when the program started ask the run to stop:
// the first one sets *stopFlag to 1 and becomes the stop request; any stop
// signal within one second of it is the same request; one that comes later
// is recorded for rt_AbandonSignal. The handler runs on the main thread:
// the threads the program starts block the stop signals. The stop flag is
// set last, after the signal and its time are recorded (release), so that
// rt_StopSignal already answers when the flag is seen. SIGPIPE and SIGXFSZ
// are ignored, so a vanished reader or a file-size limit is a failed write,
// not a killed process. Fallback: std::signal for SIGINT and SIGTERM, every
// repeat the same request.
void rt_InstallStopHandlers(std::atomic<int>* stopFlag);

// The signal of the stop request; 0 while there is none.
int rt_StopSignal();

// A stop signal that came more than a second after the stop request; 0
// while there is none. The end-of-run write gives up when it sees one.
int rt_AbandonSignal();

// Ends the process by `signalNumber` with the signal's default action, so
// that the caller sees what ended it; never returns.
[[noreturn]] void rt_EndBySignal(int signalNumber);

// "SIGINT", "SIGTERM", "SIGHUP", or "signal" for any other number.
const char* rt_SignalName(int signalNumber);

// For a step that can wait without end (a read from a pipe, a write to one):
// until rt_StopEndsAtOnceOff, a stop signal ends the process from the
// handler, at once, whatever call it interrupts. It first cuts the file
// `cutHandle` back to `cutTo` bytes (cutHandle -1: nothing is cut), then
// writes `before`, the signal's name and `after` on standard error and ends
// by the signal. A repeat of the stop request within its second is still
// that request and changes nothing. The texts must live until the mode
// ends. Returns the stop request's signal when one came before the call
// (0 when none): the caller decides whether that ends it too
// (rt_EndAtOnce). Fallback: the handler of std::signal does the same with
// standard I/O.
int rt_StopEndsAtOnce(const char* before, const char* after, int cutHandle, int64_t cutTo);
void rt_StopEndsAtOnceOff();
// Ends the process as a stop signal does in that mode; never returns.
[[noreturn]] void rt_EndAtOnce(int signalNumber);

// ---- Where the result goes: names, links and standard output -----------------
// The checks of a result file's name before anything runs, and the run that
// hands its file to standard output (platform/output.cpp).

// The folder part of `path`: "." when it has none, "/" for "/name".
void rt_FolderOf(const char* path, char* out, size_t size);

// The system's reason (an errno value) why `path` cannot be looked up: 0
// when it names something or nothing stands there yet (ENOENT), else the
// lookup's error (ENAMETOOLONG for a name longer than its folder takes,
// EACCES, ELOOP, ...). Fallback: 0.
int rt_NameLookupError(const char* path);

// The most bytes one name in the folder of `path` may have (a path
// component, as a file system limits it); 255 where it cannot be told.
size_t rt_LongestNameBeside(const char* path);

// What a symbolic link leads to, at the end of its chain of links.
enum RtLinkTarget {
  RT_NOT_A_LINK = 0,       // `path` itself is no link
  RT_LINK_TO_FILE = 1,     // a regular file
  RT_LINK_TO_NOTHING = 2,  // nothing stands at the end (a dangling link)
  RT_LINK_TO_FOLDER = 3,
  RT_LINK_TO_DEVICE = 4,
  RT_LINK_TO_TERMINAL = 5,
  RT_LINK_TO_PIPE = 6,
  RT_LINK_TO_SOCKET = 7,
  RT_LINK_TO_DESCRIPTOR = 8,  // passes through a process's descriptor (/proc/PID/fd/N, /dev/fd/N)
  RT_LINK_UNREADABLE = 9,     // the chain cannot be followed (a loop, no permission)
};
// Follows the links from `path` and says where they lead, RtLinkTarget;
// `shown` receives the name the chain ends at (for a descriptor, the
// descriptor's entry; "" for a name that is no link). Fallback:
// RT_NOT_A_LINK.
int rt_LinkTarget(const char* path, char* shown, size_t size);
// For RT_LINK_TO_DESCRIPTOR: what the descriptor is (RT_LINK_TO_FILE,
// _PIPE, _TERMINAL, ...; RT_LINK_TO_NOTHING for a closed one).
int rt_DescriptorKind(const char* entry);

// 1 when standard output is a terminal; 0 otherwise and where it cannot be told.
int rt_StdoutIsTerminal();
// Makes standard output a copy of standard error, so that every text meant
// for it goes there. With `keep`, a new descriptor of standard output as it
// stood (closed on exec) is made first and returned; else 0. -1 when it
// cannot be done (nothing changed). Fallback: -1.
int rt_DivertStandardOutput(int keep);
// Makes standard output the null device; 0, or 1 when it cannot be done.
int rt_SilenceStandardOutput();

// A new folder only this user can use, "trelvane-XXXXXX" in $TMPDIR (or
// /tmp), its name into `path`; 0, or the errno of the failure (then
// `path` holds the folder it was to be made in). rt_RemoveFolder removes
// an empty one. Fallback: ENOSYS.
int rt_MakePrivateFolder(char* path, size_t size);
void rt_RemoveFolder(const char* path);

// A file without a name in $TMPDIR (or /tmp), open for reading and
// writing at offsets, only this user's, gone once it is closed or the
// process ends: room for bytes that arrive once and are read again. 0, or
// the errno of the failure. A system without unnamed files gets a new name
// (mkstemp) that is removed at once. Fallback: tmpfile().
int rt_OpenScratchFile(RtFile* file);

// Opens `path` to be read; 0, or 1. The file is read with rt_ReadAt.
int rt_OpenToRead(const char* path, RtFile* file);
// 1 when `handle` is a regular file written at its end (its position is
// its size), with that size in *size: what is written there can be cut
// away again. 0 otherwise (a pipe, a terminal, a socket, a position
// within the file). Fallback: 0.
int rt_EndOfFileAt(int handle, int64_t* size);
// Copies the whole of `from` to descriptor `handle`, from where it stands
// (interrupted and partial writes are carried on): 0, or the errno of the
// failure; then, with `cutTo` 0 or more, the file under `handle` is cut
// back to that size, so that it holds all of `from` or nothing of it.
// Fallback: ENOSYS.
int rt_CopyToDescriptor(RtFile* from, int handle, int64_t cutTo);

// ---- A writer in the background ---------------------------------------------

// One thread of its own that runs write tasks one after another, in the
// order they were posted, while the poster goes on with its work. Without
// thread support (or when no thread can be had) there is none, and the
// caller writes itself.
struct RtBackgroundWriter;

// A task: write `bytes` bytes from `data` at `offset`, on behalf of `context`.
typedef void (*RtWriteTask)(void* context, int64_t offset, const void* data, size_t bytes);

// Starts the thread; NULL when it cannot be had.
RtBackgroundWriter* rt_BackgroundWriterStart();
// Queues a task behind those posted before it (waiting while the queue is
// full) and returns its ticket, 1 for the first and one more for each later
// one. The bytes must stay untouched until the task is done.
uint64_t rt_BackgroundWriterPost(RtBackgroundWriter* writer, RtWriteTask task, void* context,
                                 int64_t offset, const void* data, size_t bytes);
// Returns once the task of `ticket` and every task before it are done;
// at once for ticket 0.
void rt_BackgroundWriterWait(RtBackgroundWriter* writer, uint64_t ticket);
// Runs what is queued, ends the thread and frees it (NULL allowed).
void rt_BackgroundWriterStop(RtBackgroundWriter* writer);

// ---- Worker threads --------------------------------------------------------

// A pool of worker threads, started once and reused for every job. A job is
// a number of pieces that the threads take one after another from a shared
// counter, the calling thread among them; which thread computes a piece is
// left to chance, so a piece's result must not depend on it. Without thread
// support a pool has one thread and the caller runs every piece.
struct RtThreadPool;

// One piece of a job: `piece` from 0 to the job's pieces - 1, computed on
// thread `worker` (0 the caller, 1 ... size - 1 the workers), which tells
// only whose scratch memory to use.
typedef void (*RtPieceJob)(void* context, int piece, int worker);

// Starts `count` - 1 workers (the caller is the first thread); fewer when
// threads cannot be had, so the pool's size is what rt_ThreadPoolSize says.
// No more threads work on a job at once than there are processors free for
// the process (rt_ProcessorsFreeNow when the pool starts, then a look every
// tenth of a second, rt_LookAtProcessors), the caller always among them;
// the others wait without a processor. With more threads than
// rt_UsableProcessors the pool is oversubscribed: a thread that waits never
// spins. NULL only when the pool's own record cannot be allocated. The
// workers start with the stop signals blocked.
RtThreadPool* rt_ThreadPoolStart(int count);
// Threads of the pool (1 for NULL).
int rt_ThreadPoolSize(const RtThreadPool* pool);
// Threads that may work on a job at once, at most (1 for NULL): the size, or
// the processors usable when there are fewer (fewer still work while the
// machine is busy).
int rt_ThreadPoolConcurrency(const RtThreadPool* pool);
// Runs job(context, piece, worker) for every piece from 0 to `pieces` - 1
// and returns when all are done. NULL runs them in order on the caller.
void rt_ThreadPoolRun(RtThreadPool* pool, RtPieceJob job, void* context, int pieces);
// For tests: a nonzero `on` makes the pool hand the pieces of every job out
// in a fixed scrambled order instead of 0, 1, 2, ... (NULL allowed: no effect).
void rt_ThreadPoolScramble(RtThreadPool* pool, int on);
// From now on every thread of the pool, up to the processors usable, takes
// part in every job, however busy the machine: for jobs whose pieces never
// wait for each other (whole realisations), where a thread that is switched
// out only finishes fewer of them (NULL allowed: no effect).
void rt_ThreadPoolEveryThread(RtThreadPool* pool);
// Ends the workers and frees the pool (NULL allowed).
void rt_ThreadPoolStop(RtThreadPool* pool);

// ---- Processors ---------------------------------------------------------------

// The processors this process may use: those online, no more than its
// affinity mask holds (taskset, a batch system's cores), nor than the CPU
// quota of its control groups grants; at least 1. Fallback: the processors
// online, or 1 without POSIX.
int rt_UsableProcessors();
// The processors a CPU quota of this process's control groups grants,
// rounded up (a quota of 2.5 processors' time gives 3); 0 when none is set
// or none can be read. `root` is put before every path read ("" reads this
// system's /proc/self/cgroup, /proc/self/mountinfo and the group files; a
// test gives a folder holding the same files).
int rt_CpuQuotaProcessors(const char* root);

// What two looks at the processors, some time apart, tell: how many of the
// processors this process may use were free for it in between, those that
// sat idle and those its own threads kept busy (a processor that other
// processes keep busy is not free). A plain record the caller owns.
struct RtProcessorLook {
  double wallSeconds;  // the monotonic clock
  double idleSeconds;  // idle time of the processors of the affinity mask, summed
  double ownSeconds;   // CPU time of this process, all its threads
  int valid;           // 0: this look could not be taken
};
// Takes a look now: 0, or 1 (and `valid` 0) where it cannot be told (no
// /proc/stat; other systems). About ten microseconds: a few a second at most.
int rt_LookAtProcessors(RtProcessorLook* look);
// The processors free for this process between two looks, `earlier` taken
// before `later`, as a real number (idle time is counted in clock ticks, so
// over less than a tenth of a second it is rough); -1 when either look is
// not valid.
double rt_ProcessorsFreeBetween(const RtProcessorLook* earlier, const RtProcessorLook* later);
// A first guess, from one moment: the processors this process may use less
// its share of the threads of other processes runnable right now (those of
// the whole machine, taken as spread evenly over it), this process having
// `ownRunnable` threads runnable itself; rounded down, 0 or more. -1 where it
// cannot be told.
int rt_ProcessorsFreeNow(int ownRunnable);

#endif
