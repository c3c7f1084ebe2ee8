// Passes over values of a file, read and computed on the threads the
// machine has, in bounded memory, of two kinds: in blocks (zd_RunPass),
// for reads that are few and scattered, such as the spectrum's segments;
// and in rounds of units (zd_RunRounds), each read and computed by one
// thread while it is in its cache, for the views' pass over every value.
//
// A block pass is a sequence of blocks. Each block is a list of reads (values of
// parts into the block's buffer, as doubles) and a number of compute tasks
// on the buffer; once they are done, the block's finish step runs alone.
// While block b is computed, block b + 1 is read into the other buffer, so
// the reading and the computing overlap. The tasks of one block may run on
// any threads in any order: a result that must not depend on that is
// combined in the finish step, in a fixed order. A read of a part in the
// file's bytes is split into pieces read in parallel; the reads of one
// compressed element go in order through one cursor kept for it, which so
// inflates it forwards from block to block.
//
// Memory: the two buffers, of the largest block (the workers' shared
// buffers 0 and 1), and a cursor per thread.
#ifndef ZVKDUMP_PASS_H
#define ZVKDUMP_PASS_H

#include <cstddef>

#include "platform/platform.h"
#include "zvkdump_reader.h"

// The threads of zvkdump's passes: a pool and a cursor for each thread.
struct ZdWorkers;

// Threads for the passes: ZVKDUMP_THREADS when set (1 to 64), else one per
// processor the process may use (at most 64). Without thread support, one.
int zd_ThreadsWanted();

// A pool of `threads` threads (1: the caller alone); NULL when memory is short.
ZdWorkers* zd_WorkersStart(int threads);
void zd_WorkersStop(ZdWorkers* workers);
int zd_WorkersCount(const ZdWorkers* workers);

// For tests: the pool hands the pieces of every job out in a scrambled
// order (nothing a pass computes may depend on it).
void zd_WorkersScramble(ZdWorkers* workers, int on);

// Runs job(context, piece, worker) for every piece, on the workers.
void zd_WorkersRun(ZdWorkers* workers, RtPieceJob job, void* context, int pieces);

// The cursor of thread `worker` on the file of `access`.
ZdCursor* zd_WorkerCursor(ZdWorkers* workers, int worker, const ZdAccess* access);

// Buffers kept with the workers from pass to pass: fresh memory costs a
// fault per page, which threads that take it at once wait on each other
// for, and a pass after the first finds them in place. Worker `worker`'s
// own, or one of ZD_SHARED_BUFFERS of the passes' (`slot`), of at least
// `bytes`; what is in it is what the last pass left there (zeros at
// first); NULL when memory is short. Valid until a larger one is asked
// for in its place, or the workers stop.
enum { ZD_SHARED_BUFFERS = 4 };
void* zd_WorkerBuffer(ZdWorkers* workers, int worker, size_t bytes);
void* zd_SharedBuffer(ZdWorkers* workers, int slot, size_t bytes);

// One read of a block: values [first, first + count) of `part` into the
// buffer from `at` on.
struct ZdRead {
  const ZdAccess* access;
  const ZdPart* part;
  size_t first;
  size_t count;
  size_t at;
};

// What a pass reads and computes, block by block. `describe` lists block
// b's reads (at most `maxReads`, into a buffer of at most `bufferValues`
// values) and returns how many; `tasks` says how many compute tasks block b
// has; `compute` runs one of them; `afterTasks` and `after` are a second
// set of tasks that run once the first are all done (for what needs their
// results); `finish` runs once they are all done, alone, in block order.
// Any of the functions may be NULL.
struct ZdPassPlan {
  size_t blocks;
  size_t bufferValues;
  int maxReads;
  void* context;
  int (*describe)(void* context, size_t block, ZdRead* reads);
  int (*tasks)(void* context, size_t block);
  void (*compute)(void* context, size_t block, int task, const double* buffer, int worker);
  void (*finish)(void* context, size_t block, const double* buffer);
  int (*afterTasks)(void* context, size_t block);
  void (*after)(void* context, size_t block, int task, const double* buffer, int worker);
};

// Runs the pass; false with err set when a read failed or memory ran out
// (the blocks after it are not computed).
bool zd_RunPass(ZdWorkers* workers, const ZdPassPlan* plan, ZdError* err);

// A pass in rounds of units, for work whose reading and computing go
// together: each unit is read and computed by one thread, into buffers of
// its own while they are in its cache. Round r: `plan` readies it and says
// how many units it has (0: the pass is over); its units run on any
// threads in any order (`unit` false with err set ends the pass after
// them); then the `after` tasks, then the `last` tasks (each set on any
// threads, any order, once the set before is done); then `finish`, alone.
// Any of the functions but `plan` and `unit` may be NULL.
struct ZdRoundPlan {
  void* context;
  int (*plan)(void* context, size_t round);
  bool (*unit)(void* context, int unit, int worker, ZdError* err);
  int (*afterTasks)(void* context);
  void (*after)(void* context, int task, int worker);
  int (*lastTasks)(void* context);
  void (*last)(void* context, int task, int worker);
  void (*finish)(void* context);
};

bool zd_RunRounds(ZdWorkers* workers, const ZdRoundPlan* plan, ZdError* err);

#endif
