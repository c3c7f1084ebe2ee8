// The passes of zvkdump's views, on the platform's thread pool.
//
// A block pass runs in rounds: round r reads block r + 1 into one buffer and
// computes block r from the other, one pool job of both kinds of pieces
// (the compute tasks first), then finishes block r alone. The reads of a block are cut into pieces
// of kReadPiece values, each read by whichever thread takes it through that thread's cursor; the
// reads of one compressed element are one piece read through the cursor the pass keeps for that
// element, so that it inflates forwards across the blocks (a read that overlaps the one before
// takes the values they share from it). A failed read is noted and ends the pass
// after its round. A pass of units runs each round as up to three pool jobs (the units, then
// each set of tasks) and the finish, the first failure kept.
#include "zvkdump_pass.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const int kMostThreads = 64;

// Values a read piece holds at most: 512 KB of doubles.
const size_t kReadPiece = 64 * 1024;

// Compressed elements a pass keeps a cursor for at once.
const int kMostPacked = 16;

struct WorkerCursor {
  const ZdAccess* access;
  ZdCursor cursor;
};

struct Buffer {
  void* bytes;
  size_t size;
};

// Buffer b, at least `bytes` long.
void* bufferOf(Buffer* b, size_t bytes) {
  if (b->size < bytes || b->bytes == nullptr) {
    rt_Free(b->bytes);
    b->bytes = rt_Calloc(bytes != 0 ? bytes : 1, 1);
    b->size = b->bytes != nullptr ? bytes : 0;
  }
  return b->bytes;
}

}  // namespace

struct ZdWorkers {
  RtThreadPool* pool;
  int count;
  WorkerCursor* cursors;
  Buffer* buffers;  // one per worker
  Buffer shared[ZD_SHARED_BUFFERS];
};

int zd_ThreadsWanted() {
  const char* text = getenv("ZVKDUMP_THREADS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long n = strtol(text, &end, 10);
    if (*end == '\0' && n >= 1 && n <= kMostThreads) {
      return static_cast<int>(n);
    }
  }
  const int usable = rt_UsableProcessors();
  return usable < kMostThreads ? usable : kMostThreads;
}

ZdWorkers* zd_WorkersStart(int threads) {
  threads = threads < 1 ? 1 : threads > kMostThreads ? kMostThreads : threads;
  ZdWorkers* workers = static_cast<ZdWorkers*>(rt_Calloc(1, sizeof(ZdWorkers)));
  if (workers == nullptr) {
    return nullptr;
  }
  workers->pool = threads > 1 ? rt_ThreadPoolStart(threads) : nullptr;
  workers->count = rt_ThreadPoolSize(workers->pool);
  workers->cursors = static_cast<WorkerCursor*>(
      rt_Calloc(static_cast<size_t>(workers->count), sizeof(WorkerCursor)));
  workers->buffers =
      static_cast<Buffer*>(rt_Calloc(static_cast<size_t>(workers->count), sizeof(Buffer)));
  if (workers->cursors == nullptr || workers->buffers == nullptr) {
    zd_WorkersStop(workers);
    return nullptr;
  }
  return workers;
}

void zd_WorkersStop(ZdWorkers* workers) {
  if (workers == nullptr) {
    return;
  }
  for (int i = 0; workers->cursors != nullptr && i < workers->count; i++) {
    if (workers->cursors[i].access != nullptr) {
      zd_CursorEnd(&workers->cursors[i].cursor);
    }
  }
  for (int i = 0; workers->buffers != nullptr && i < workers->count; i++) {
    rt_Free(workers->buffers[i].bytes);
  }
  for (Buffer& b : workers->shared) {
    rt_Free(b.bytes);
  }
  rt_Free(workers->buffers);
  rt_Free(workers->cursors);
  rt_ThreadPoolStop(workers->pool);
  rt_Free(workers);
}

int zd_WorkersCount(const ZdWorkers* workers) { return workers != nullptr ? workers->count : 1; }

void zd_WorkersScramble(ZdWorkers* workers, int on) {
  rt_ThreadPoolScramble(workers != nullptr ? workers->pool : nullptr, on);
}

void zd_WorkersRun(ZdWorkers* workers, RtPieceJob job, void* context, int pieces) {
  rt_ThreadPoolRun(workers != nullptr ? workers->pool : nullptr, job, context, pieces);
}

ZdCursor* zd_WorkerCursor(ZdWorkers* workers, int worker, const ZdAccess* access) {
  WorkerCursor* w = &workers->cursors[worker];
  if (w->access != access) {
    if (w->access != nullptr) {
      zd_CursorEnd(&w->cursor);
    }
    zd_CursorStart(&w->cursor, access);
    w->access = access;
  }
  return &w->cursor;
}

void* zd_WorkerBuffer(ZdWorkers* workers, int worker, size_t bytes) {
  return bufferOf(&workers->buffers[worker], bytes);
}

void* zd_SharedBuffer(ZdWorkers* workers, int slot, size_t bytes) {
  return bufferOf(&workers->shared[slot], bytes);
}

namespace {

// A piece of a block's reads: one part's values [first, first + count)
// into the buffer at `at`, or every read of one compressed element.
struct ReadPiece {
  int read;       // the read it is a piece of (the first, for a compressed element)
  size_t offset;  // values into that read
  size_t count;
  int packed;  // the pass's cursor for its compressed element, or -1
};

struct Packed {
  const ZdAccess* access;
  size_t packedOffset;
  ZdCursor cursor;
};

struct Pass {
  ZdWorkers* workers;
  const ZdPassPlan* plan;
  double* buffers[2];
  ZdRead* reads;
  int nReads;
  ReadPiece* pieces;
  int nPieces;
  int capacity;
  Packed packed[kMostPacked];
  int nPacked;
  // The round being run.
  size_t computed;  // the block computed this round
  int nTasks;
  bool computing;
  double* computeBuffer;
  double* readBuffer;
  std::atomic<int> failed;
  ZdError error;
};

int packedCursor(Pass* pass, const ZdRead* read) {
  for (int i = 0; i < pass->nPacked; i++) {
    if (pass->packed[i].access == read->access &&
        pass->packed[i].packedOffset == read->part->packedOffset) {
      return i;
    }
  }
  if (pass->nPacked == kMostPacked) {
    return -1;
  }
  Packed* p = &pass->packed[pass->nPacked];
  p->access = read->access;
  p->packedOffset = read->part->packedOffset;
  zd_CursorStart(&p->cursor, read->access);
  return pass->nPacked++;
}

bool addPiece(Pass* pass, const ReadPiece& piece) {
  if (pass->nPieces == pass->capacity) {
    const int grown = pass->capacity == 0 ? 64 : pass->capacity * 2;
    ReadPiece* bigger = static_cast<ReadPiece*>(
        rt_Realloc(pass->pieces, static_cast<size_t>(grown) * sizeof(ReadPiece)));
    if (bigger == nullptr) {
      return false;
    }
    pass->pieces = bigger;
    pass->capacity = grown;
  }
  pass->pieces[pass->nPieces++] = piece;
  return true;
}

// Cuts block b's reads into pieces; false when memory is short.
bool planReads(Pass* pass, size_t block) {
  pass->nReads = pass->plan->describe != nullptr
                     ? pass->plan->describe(pass->plan->context, block, pass->reads)
                     : 0;
  pass->nPieces = 0;
  int lastPacked = -2;
  for (int r = 0; r < pass->nReads; r++) {
    const ZdRead* read = &pass->reads[r];
    const bool plain = read->part->bytes != nullptr || read->part->packedOffset == 0;
    if (!plain) {
      // Reads of one compressed element in a row are one piece, in order.
      const int packed = packedCursor(pass, read);
      if (packed >= 0 && packed == lastPacked) {
        continue;
      }
      lastPacked = packed;
      if (!addPiece(pass, {r, 0, read->count, packed})) {
        return false;
      }
      continue;
    }
    lastPacked = -2;
    for (size_t offset = 0; offset < read->count; offset += kReadPiece) {
      const size_t n = read->count - offset < kReadPiece ? read->count - offset : kReadPiece;
      if (!addPiece(pass, {r, offset, n, -1})) {
        return false;
      }
    }
  }
  return true;
}

void noteFailure(Pass* pass, const ZdError* err) {
  if (pass->failed.exchange(1) == 0) {
    pass->error = *err;
  }
}

bool readOne(Pass* pass, ZdCursor* cursor, const ZdRead* read, size_t offset, size_t count) {
  ZdError err;
  if (!zd_ReadDoubles(cursor, read->part, read->first + offset, count,
                      pass->readBuffer + read->at + offset, &err)) {
    noteFailure(pass, &err);
    return false;
  }
  return true;
}

void readPiece(Pass* pass, const ReadPiece* piece, int worker) {
  const ZdRead* first = &pass->reads[piece->read];
  if (piece->packed < 0) {
    ZdCursor* cursor = zd_WorkerCursor(pass->workers, worker, first->access);
    readOne(pass, cursor, first, piece->offset, piece->count);
    return;
  }
  // Every read of this compressed element that follows in the list. The
  // values a read shares with the one before (segments that overlap) are
  // copied from it: the cursor is past them, and reading them again would
  // inflate the element from its start at each read.
  ZdCursor* cursor = &pass->packed[piece->packed].cursor;
  const ZdRead* before = nullptr;
  for (int r = piece->read; r < pass->nReads; r++) {
    const ZdRead* read = &pass->reads[r];
    if (read->access != first->access || read->part->bytes != nullptr ||
        read->part->packedOffset != first->part->packedOffset) {
      break;
    }
    size_t shared = 0;
    if (before != nullptr && before->part == read->part && read->first >= before->first &&
        read->first < before->first + before->count) {
      shared = std::min(read->count, before->first + before->count - read->first);
      memmove(pass->readBuffer + read->at,
              pass->readBuffer + before->at + (read->first - before->first),
              shared * sizeof(double));
    }
    if (shared < read->count && !readOne(pass, cursor, read, shared, read->count - shared)) {
      return;
    }
    before = read;
  }
}

// The compute tasks come first: they are the round's longest (a chain
// over a whole block), and the reads fill in around them.
void runPiece(void* context, int piece, int worker) {
  Pass* pass = static_cast<Pass*>(context);
  if (piece >= pass->nTasks) {
    readPiece(pass, &pass->pieces[piece - pass->nTasks], worker);
  } else if (pass->failed.load() == 0) {
    pass->plan->compute(pass->plan->context, pass->computed, piece, pass->computeBuffer, worker);
  }
}

void runAfter(void* context, int piece, int worker) {
  Pass* pass = static_cast<Pass*>(context);
  pass->plan->after(pass->plan->context, pass->computed, piece, pass->computeBuffer, worker);
}

// One round: the reads of `readBlock` (when it is a block), the tasks of
// the block in computeBuffer (when computing), then its finish.
bool runRound(Pass* pass, size_t readBlock) {
  pass->nPieces = 0;
  if (readBlock < pass->plan->blocks && !planReads(pass, readBlock)) {
    ZdError err;
    memset(&err, 0, sizeof err);
    snprintf(err.text, sizeof err.text, "out of memory for reading values");
    noteFailure(pass, &err);
    return false;
  }
  pass->nTasks = pass->computing && pass->plan->tasks != nullptr && pass->plan->compute != nullptr
                     ? pass->plan->tasks(pass->plan->context, pass->computed)
                     : 0;
  const int pieces = pass->nPieces + pass->nTasks;
  if (pieces > 0) {
    zd_WorkersRun(pass->workers, runPiece, pass, pieces);
  }
  if (pass->failed.load() != 0) {
    return false;
  }
  const int after =
      pass->computing && pass->plan->afterTasks != nullptr && pass->plan->after != nullptr
          ? pass->plan->afterTasks(pass->plan->context, pass->computed)
          : 0;
  if (after > 0) {
    zd_WorkersRun(pass->workers, runAfter, pass, after);
  }
  if (pass->computing && pass->plan->finish != nullptr) {
    pass->plan->finish(pass->plan->context, pass->computed, pass->computeBuffer);
  }
  return true;
}

}  // namespace

bool zd_RunPass(ZdWorkers* workers, const ZdPassPlan* plan, ZdError* err) {
  memset(err, 0, sizeof *err);
  if (plan->blocks == 0) {
    return true;
  }
  if (workers == nullptr) {
    // The caller alone, with a cursor of its own for the pass.
    ZdWorkers* alone = zd_WorkersStart(1);
    if (alone == nullptr) {
      snprintf(err->text, sizeof err->text, "out of memory");
      return false;
    }
    const bool ok = zd_RunPass(alone, plan, err);
    zd_WorkersStop(alone);
    return ok;
  }
  Pass* pass = static_cast<Pass*>(rt_Calloc(1, sizeof(Pass)));
  if (pass == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory");
    return false;
  }
  new (&pass->failed) std::atomic<int>(0);
  pass->workers = workers;
  pass->plan = plan;
  const size_t values = plan->bufferValues != 0 ? plan->bufferValues : 1;
  pass->buffers[0] = static_cast<double*>(zd_SharedBuffer(workers, 0, values * sizeof(double)));
  pass->buffers[1] =
      plan->blocks > 1 ? static_cast<double*>(zd_SharedBuffer(workers, 1, values * sizeof(double)))
                       : pass->buffers[0];
  pass->reads = static_cast<ZdRead*>(
      rt_Calloc(static_cast<size_t>(plan->maxReads > 0 ? plan->maxReads : 1), sizeof(ZdRead)));
  bool ok = pass->buffers[0] != nullptr && pass->buffers[1] != nullptr && pass->reads != nullptr;
  if (!ok) {
    snprintf(err->text, sizeof err->text, "out of memory for the values of a pass");
  }
  // Round r reads block r into buffers[r % 2] and computes block r - 1.
  for (size_t round = 0; ok && round <= plan->blocks; round++) {
    pass->readBuffer = pass->buffers[round % 2];
    pass->computing = round > 0;
    pass->computed = round - 1;
    pass->computeBuffer = pass->buffers[(round + 1) % 2];
    ok = runRound(pass, round);
    if (!ok) {
      *err = pass->error;
    }
  }
  for (int i = 0; i < pass->nPacked; i++) {
    zd_CursorEnd(&pass->packed[i].cursor);
  }
  rt_Free(pass->reads);
  rt_Free(pass->pieces);
  pass->failed.~atomic();
  rt_Free(pass);
  return ok;
}

namespace {

struct Rounds {
  const ZdRoundPlan* plan;
  std::atomic<int> failed;
  ZdError error;
};

void runUnit(void* context, int unit, int worker) {
  Rounds* r = static_cast<Rounds*>(context);
  if (r->failed.load() != 0) {
    return;
  }
  ZdError err;
  memset(&err, 0, sizeof err);
  if (!r->plan->unit(r->plan->context, unit, worker, &err) && r->failed.exchange(1) == 0) {
    r->error = err;
  }
}

void runAfterTask(void* context, int task, int worker) {
  const ZdRoundPlan* plan = static_cast<Rounds*>(context)->plan;
  plan->after(plan->context, task, worker);
}

void runLastTask(void* context, int task, int worker) {
  const ZdRoundPlan* plan = static_cast<Rounds*>(context)->plan;
  plan->last(plan->context, task, worker);
}

// Runs a set of tasks when the plan has it.
void runStage(ZdWorkers* workers, Rounds* r, int (*count)(void*), RtPieceJob job, bool has) {
  const int n = has && count != nullptr ? count(r->plan->context) : 0;
  if (n > 0) {
    zd_WorkersRun(workers, job, r, n);
  }
}

}  // namespace

bool zd_RunRounds(ZdWorkers* workers, const ZdRoundPlan* plan, ZdError* err) {
  memset(err, 0, sizeof *err);
  if (workers == nullptr) {
    // The caller alone, with a cursor of its own for the pass.
    ZdWorkers* alone = zd_WorkersStart(1);
    if (alone == nullptr) {
      snprintf(err->text, sizeof err->text, "out of memory");
      return false;
    }
    const bool ok = zd_RunRounds(alone, plan, err);
    zd_WorkersStop(alone);
    return ok;
  }
  Rounds* r = static_cast<Rounds*>(rt_Calloc(1, sizeof(Rounds)));
  if (r == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory");
    return false;
  }
  new (&r->failed) std::atomic<int>(0);
  r->plan = plan;
  bool ok = true;
  for (size_t round = 0; ok; round++) {
    const int units = plan->plan(plan->context, round);
    if (units == 0) {
      break;
    }
    zd_WorkersRun(workers, runUnit, r, units);
    if (r->failed.load() != 0) {
      *err = r->error;
      ok = false;
      break;
    }
    runStage(workers, r, plan->afterTasks, runAfterTask, plan->after != nullptr);
    runStage(workers, r, plan->lastTasks, runLastTask, plan->last != nullptr);
    if (plan->finish != nullptr) {
      plan->finish(plan->context);
    }
  }
  r->failed.~atomic();
  rt_Free(r);
  return ok;
}
