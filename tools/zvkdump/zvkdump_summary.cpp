// The tree's statistics of every numeric array, computed before printing,
// in one pass over the values.
//
// Every part is cut into pieces of at most kPieceValues values: for a
// matrix whose columns' spread is shown, whole columns (at most
// kPieceColumns of them) or the pieces of a column longer than that. The
// pieces go in rounds of at most kRoundPieces: a thread takes a piece,
// reads it into its own buffer and sums it while it is in its cache
// (zd_ExactAdd), the whole columns of a piece each apart; when the round is
// done, the pieces' sums are merged into their parts' (and long columns')
// in order, and the columns' means and standard deviations go to the
// spreads in column order. The sums are exact, so the figures do not
// depend on the pieces, the rounds or the threads. The pieces of a
// compressed element are read in order through a cursor kept for it, one
// task of the round taking all of them.
#include "zvkdump_summary.h"

#include <cmath>
#include <cstring>

#include "zvkdump_report.h"
#include "zvkdump_text.h"

namespace {

const size_t kPieceValues = size_t{64} * 1024;  // 512 KB of doubles, within a core's cache
const int kRoundPieces = 256;
const size_t kPieceColumns = 256;

// The work of one part.
struct Job {
  const ZdPart* part;
  ZdStats* out;
  ZdSummary* summary;  // the spreads go there, with columns
  bool columns;
  size_t rows;
  size_t cols;
  // Pieces: whole columns (columnsPerPiece of them), pieces of long columns
  // (piecesPerColumn a column), or plain pieces.
  size_t pieces;
  size_t columnsPerPiece;
  size_t piecesPerColumn;
  bool streamed;  // a compressed element inflated forwards through `cursor`
  ZdCursor cursor;
  ZdExact all;
  ZdExact column;  // the long column being summed
};

// A piece's results.
struct Slot {
  Job* job;
  size_t piece;
  ZdExact sums;
  size_t nColumns;  // whole columns: their means and standard deviations
  double mean[kPieceColumns];
  double std[kPieceColumns];
};

// Slots [first, first + count) of a round: one piece, or consecutive
// pieces of a streamed part.
struct Task {
  int first;
  int count;
};

// What one thread reads into and sums with.
struct Scratch {
  double* values;
  ZdBins* bins;
};

struct Runner {
  const ZdFile* file;
  ZdWorkers* workers;
  Scratch* scratch;  // one per worker
  Job* jobs;
  size_t nJobs;
  size_t nextJob;  // where the next round begins
  size_t nextPiece;
  Slot* slots;
  int nSlots;
  Task tasks[kRoundPieces];
  int nTasks;
};

// The values [first, first + count) of piece p of a job, and its first column.
void pieceRange(const Job* job, size_t p, size_t* first, size_t* count, size_t* column) {
  if (job->columnsPerPiece != 0) {
    const size_t c0 = p * job->columnsPerPiece;
    const size_t c1 = c0 + job->columnsPerPiece < job->cols ? c0 + job->columnsPerPiece : job->cols;
    *first = c0 * job->rows;
    *count = (c1 - c0) * job->rows;
    *column = c0;
  } else if (job->piecesPerColumn != 0) {
    const size_t c = p / job->piecesPerColumn;
    const size_t offset = (p % job->piecesPerColumn) * kPieceValues;
    *first = c * job->rows + offset;
    *count = job->rows - offset < kPieceValues ? job->rows - offset : kPieceValues;
    *column = c;
  } else {
    *first = p * kPieceValues;
    *count = job->part->count - *first < kPieceValues ? job->part->count - *first : kPieceValues;
    *column = 0;
  }
}

// Reads piece values [first, first + count) into v, as doubles; for a
// 64-bit integer part also as stored, into `wide` (which may be v itself:
// the integers are then turned into doubles where they lie).
bool readPiece(ZdCursor* cursor, const Job* job, size_t first, size_t count, double* v,
               ZdError* err) {
  const uint32_t type = job->part->elementType;
  if (type != ZD_ELEM_INT64 && type != ZD_ELEM_UINT64) {
    return zd_ReadDoubles(cursor, job->part, first, count, v, err);
  }
  return zd_ReadRaw(cursor, job->part, first, count, v, err);
}

// Sums n values of a job's piece held in v (as stored, for a 64-bit
// integer part, turned into doubles in place after its extent).
void sumValues(const Job* job, ZdExact* x, ZdBins* bins, double* v, size_t n, size_t index) {
  const uint32_t type = job->part->elementType;
  if (type != ZD_ELEM_INT64 && type != ZD_ELEM_UINT64) {
    zd_ExactAdd(x, bins, v, nullptr, n, index);
    return;
  }
  // The extent on the stored integers, a piece of kWidePiece at a time,
  // before they are turned into doubles.
  const size_t kWidePiece = 1024;
  int64_t wide[kWidePiece];
  for (size_t done = 0; done < n; done += kWidePiece) {
    const size_t m = n - done < kWidePiece ? n - done : kWidePiece;
    memcpy(wide, v + done, m * sizeof(int64_t));
    for (size_t i = 0; i < m; i++) {
      v[done + i] = zd_RawValue(type, &wide[i]);
    }
    zd_ExactAdd(x, bins, v + done, wide, m, index + done);
  }
}

void computePiece(Slot* slot, const Scratch* s, size_t first, size_t count, size_t column) {
  const Job* job = slot->job;
  zd_ExactStart(&slot->sums, job->part->elementType);
  slot->nColumns = 0;
  if (job->columnsPerPiece == 0) {
    const size_t index = job->piecesPerColumn != 0 ? first - column * job->rows : first;
    sumValues(job, &slot->sums, s->bins, s->values, count, index);
    if (job->piecesPerColumn != 0) {
      // Indices within the column: the part's are put right below.
      slot->sums.minIndex += column * job->rows;
      slot->sums.maxIndex += column * job->rows;
    }
    return;
  }
  slot->nColumns = count / job->rows;
  for (size_t c = 0; c < slot->nColumns; c++) {
    ZdExact x;
    zd_ExactStart(&x, job->part->elementType);
    sumValues(job, &x, s->bins, s->values + c * job->rows, job->rows, first + c * job->rows);
    const ZdStats stats = zd_ExactResult(&x);
    slot->mean[c] = stats.mean;
    slot->std[c] = stats.std;
    zd_ExactMerge(&slot->sums, &x);
  }
}

bool runTask(void* context, int t, int worker, ZdError* err) {
  Runner* r = static_cast<Runner*>(context);
  const Task* task = &r->tasks[t];
  const Scratch* s = &r->scratch[worker];
  for (int i = task->first; i < task->first + task->count; i++) {
    Slot* slot = &r->slots[i];
    Job* job = slot->job;
    ZdCursor* cursor =
        job->streamed ? &job->cursor : zd_WorkerCursor(r->workers, worker, &r->file->access);
    size_t first;
    size_t count;
    size_t column;
    pieceRange(job, slot->piece, &first, &count, &column);
    if (!readPiece(cursor, job, first, count, s->values, err)) {
      return false;
    }
    computePiece(slot, s, first, count, column);
  }
  return true;
}

void addColumn(ZdSummary* summary, double mean, double std) {
  zd_SpreadAdd(&summary->means, mean);
  zd_SpreadAdd(&summary->stds, std);
}

// The round's results into their parts, in order.
void mergeRound(void* context) {
  Runner* r = static_cast<Runner*>(context);
  for (int i = 0; i < r->nSlots; i++) {
    const Slot* slot = &r->slots[i];
    Job* job = slot->job;
    zd_ExactMerge(&job->all, &slot->sums);
    if (job->streamed && slot->piece + 1 == job->pieces) {
      zd_CursorEnd(&job->cursor);  // its inflation's memory, at once
    }
    for (size_t c = 0; c < slot->nColumns; c++) {
      addColumn(job->summary, slot->mean[c], slot->std[c]);
    }
    if (job->piecesPerColumn == 0) {
      continue;
    }
    zd_ExactMerge(&job->column, &slot->sums);
    if ((slot->piece + 1) % job->piecesPerColumn == 0) {
      const ZdStats stats = zd_ExactResult(&job->column);
      addColumn(job->summary, stats.mean, stats.std);
      zd_ExactStart(&job->column, job->part->elementType);
    }
  }
}

// Fills the next round with the pieces that follow; 0 when none is left.
int planRound(void* context, size_t) {
  Runner* r = static_cast<Runner*>(context);
  r->nSlots = 0;
  r->nTasks = 0;
  while (r->nextJob < r->nJobs && r->nSlots < kRoundPieces) {
    Job* job = &r->jobs[r->nextJob];
    if (r->nextPiece == job->pieces) {
      r->nextJob++;
      r->nextPiece = 0;
      continue;
    }
    Slot* slot = &r->slots[r->nSlots];
    slot->job = job;
    slot->piece = r->nextPiece++;
    const bool joins = job->streamed && r->nTasks > 0 && r->slots[r->nSlots - 1].job == job;
    if (joins) {
      r->tasks[r->nTasks - 1].count++;
    } else {
      r->tasks[r->nTasks++] = {r->nSlots, 1};
    }
    r->nSlots++;
  }
  return r->nTasks;
}

// The piece layout of a job.
void prepareJob(Job* job) {
  job->columnsPerPiece = 0;
  job->piecesPerColumn = 0;
  if (job->columns && job->rows <= kPieceValues) {
    const size_t fit = kPieceValues / job->rows;
    job->columnsPerPiece = fit < kPieceColumns ? fit : kPieceColumns;
    job->pieces = (job->cols + job->columnsPerPiece - 1) / job->columnsPerPiece;
  } else if (job->columns) {
    job->piecesPerColumn = (job->rows + kPieceValues - 1) / kPieceValues;
    job->pieces = job->cols * job->piecesPerColumn;
  } else {
    job->pieces = (job->part->count + kPieceValues - 1) / kPieceValues;
  }
  zd_ExactStart(&job->all, job->part->elementType);
  zd_ExactStart(&job->column, job->part->elementType);
}

void freeScratch(Scratch* scratch, int n) {
  for (int i = 0; scratch != nullptr && i < n; i++) {
    zd_BinsFree(scratch[i].bins);
  }
  rt_Free(scratch);
}

// The workers' buffers for the values (kept with them), and bins of their own.
Scratch* newScratch(ZdWorkers* workers) {
  const int n = zd_WorkersCount(workers);
  Scratch* scratch = static_cast<Scratch*>(rt_Calloc(static_cast<size_t>(n), sizeof(Scratch)));
  for (int i = 0; scratch != nullptr && i < n; i++) {
    scratch[i].values =
        static_cast<double*>(zd_WorkerBuffer(workers, i, kPieceValues * sizeof(double)));
    scratch[i].bins = zd_BinsNew();
    if (scratch[i].values == nullptr || scratch[i].bins == nullptr) {
      freeScratch(scratch, n);
      return nullptr;
    }
  }
  return scratch;
}

// Every piece of every job, round after round, then the parts' results.
bool runJobs(const ZdFile* file, ZdWorkers* workers, Job* jobs, size_t nJobs, ZdError* err) {
  Runner* r = static_cast<Runner*>(rt_Calloc(1, sizeof(Runner)));
  const int threads = zd_WorkersCount(workers);
  Scratch* scratch = newScratch(workers);
  Slot* slots = static_cast<Slot*>(rt_Malloc(kRoundPieces * sizeof(Slot)));
  bool ok = r != nullptr && scratch != nullptr && slots != nullptr;
  if (!ok) {
    snprintf(err->text, sizeof err->text, "out of memory");
  } else {
    *r = {file, workers, scratch, jobs, nJobs, 0, 0, slots, 0, {}, 0};
    for (size_t i = 0; i < nJobs; i++) {
      prepareJob(&jobs[i]);
      if (jobs[i].streamed) {
        zd_CursorStart(&jobs[i].cursor, &file->access);
      }
    }
    ZdRoundPlan plan;
    memset(&plan, 0, sizeof plan);
    plan.context = r;
    plan.plan = planRound;
    plan.unit = runTask;
    plan.finish = mergeRound;
    ok = zd_RunRounds(workers, &plan, err);
    for (size_t i = 0; i < nJobs; i++) {
      if (jobs[i].streamed) {
        zd_CursorEnd(&jobs[i].cursor);
      }
      *jobs[i].out = zd_ExactResult(&jobs[i].all);
    }
  }
  rt_Free(slots);
  freeScratch(scratch, threads);
  rt_Free(r);
  return ok;
}

struct Collect {
  ZdSummary* items;
  size_t count;
  size_t capacity;
  bool noMemory;
};

bool collectArray(void* context, const ZdArray* a, const char*, int) {
  Collect* c = static_cast<Collect*>(context);
  if (!zd_HasStatistics(a)) {
    return true;
  }
  if (c->count == c->capacity) {
    const size_t grown = c->capacity == 0 ? 16 : c->capacity * 2;
    ZdSummary* bigger = static_cast<ZdSummary*>(rt_Realloc(c->items, grown * sizeof(ZdSummary)));
    if (bigger == nullptr) {
      c->noMemory = true;
      return false;
    }
    c->items = bigger;
    c->capacity = grown;
  }
  ZdSummary* s = &c->items[c->count++];
  memset(s, 0, sizeof *s);
  s->array = a;
  const size_t rows = zd_MatrixRows(a);
  const size_t cols = zd_MatrixCols(a);
  s->hasColumns =
      a->kind == ZD_ARRAY_NUMERIC && !a->isComplex && a->nDims == 2 && rows >= 2 && cols >= 2;
  s->columns = s->hasColumns ? cols : 0;
  return true;
}

// The jobs of the summaries: a part each.
Job* jobsOf(ZdSummaries* summaries, size_t* nJobs) {
  Job* jobs = static_cast<Job*>(rt_Calloc(2 * summaries->count + 1, sizeof(Job)));
  if (jobs == nullptr) {
    return nullptr;
  }
  size_t n = 0;
  for (size_t i = 0; i < summaries->count; i++) {
    ZdSummary* s = &summaries->items[i];
    const ZdArray* a = s->array;
    for (int imaginary = 0; imaginary < (a->isComplex ? 2 : 1); imaginary++) {
      Job* job = &jobs[n++];
      job->part = imaginary != 0 ? &a->im : &a->re;
      job->out = imaginary != 0 ? &s->im : &s->re;
      job->summary = s;
      job->columns = s->hasColumns;
      job->rows = zd_MatrixRows(a);
      job->cols = zd_MatrixCols(a);
      job->streamed = job->part->bytes == nullptr && job->part->packedOffset != 0;
    }
  }
  *nJobs = n;
  return jobs;
}

}  // namespace

bool zd_HasStatistics(const ZdArray* a) {
  return (a->kind == ZD_ARRAY_NUMERIC && a->count >= 2) ||
         (a->kind == ZD_ARRAY_SPARSE && a->nnz != 0);
}

bool zd_Summarise(const ZdFile* file, ZdWorkers* workers, ZdSummaries* summaries, char* errorText,
                  size_t errorSize) {
  memset(summaries, 0, sizeof *summaries);
  Collect collect;
  memset(&collect, 0, sizeof collect);
  const ZdWalkResult walked = zd_WalkArrays(file, collectArray, &collect);
  summaries->items = collect.items;
  summaries->count = collect.count;
  if (walked != ZD_WALK_DONE || collect.noMemory) {
    zd_SetError(errorText, errorSize, "out of memory");
    return false;
  }
  if (summaries->count == 0) {
    return true;
  }
  size_t nJobs = 0;
  Job* jobs = jobsOf(summaries, &nJobs);
  // Without the caller's threads, the caller alone, with a cursor of its own.
  ZdWorkers* alone = workers == nullptr ? zd_WorkersStart(1) : nullptr;
  if (jobs == nullptr || (workers == nullptr && alone == nullptr)) {
    rt_Free(jobs);
    zd_WorkersStop(alone);
    zd_SetError(errorText, errorSize, "out of memory");
    return false;
  }
  ZdError err;
  memset(&err, 0, sizeof err);
  const bool ok = runJobs(file, workers != nullptr ? workers : alone, jobs, nJobs, &err);
  rt_Free(jobs);
  zd_WorkersStop(alone);
  if (!ok) {
    snprintf(errorText, errorSize, "%s", err.text);
  }
  return ok;
}

void zd_FreeSummaries(ZdSummaries* summaries) {
  rt_Free(summaries->items);
  memset(summaries, 0, sizeof *summaries);
}
