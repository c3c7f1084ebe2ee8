// The tree's statistics of every numeric array, computed before printing.
//
// A part of fewer than kSmallValues values is read whole and its chains
// run over it in memory. A larger one (but for 64-bit integers, whose least
// and largest are compared on the stored integers and so read as stored, a
// piece at a time, on one thread) goes into a batch of at most kBatch parts
// whose passes read a block of every part at a time. A part's blocks are
// kChunk values, or for a matrix whole columns (as many as fill kChunk), or
// the pieces of a column longer than that. In each pass a part's lane 0 runs
// its chain's sum over the block, the one step that must go in order; in
// the first pass other lanes find the least and largest values of pieces of
// the block (combined in order when the block is done) and compute the
// block's columns.
#include "zvkdump_summary.h"

#include <cmath>
#include <cstring>

#include "zvkdump_report.h"
#include "zvkdump_text.h"

namespace {

const size_t kSmallValues = size_t{1} << 20;
const size_t kChunk = size_t{1} << 20;
const int kBatch = 2;
const int kExtentLanes = 4;  // lanes for the least and largest values of one block
const int kColumnLanes = 8;  // lanes for the columns of one block

enum PassKind { FIRST_PASS, SCALED_PASS, SQUARES_PASS };

// The work of one part.
struct Job {
  const ZdPart* part;
  ZdStats* out;
  ZdSummary* summary;  // the spreads go there, with hasColumns
  bool columns;
  size_t rows;
  size_t cols;
  // Blocks: whole columns (columnsPerBlock of them), pieces of long columns
  // (piecesPerColumn a column), or plain pieces of kChunk.
  size_t blocks;
  size_t columnsPerBlock;
  size_t piecesPerColumn;
  ZdChain all;
  ZdChain* columnChains;           // long columns: one chain each
  double* blockResults;            // whole columns of the block being computed: mean, std
  ZdExtent extents[kExtentLanes];  // of the pieces of the block being computed
  bool scale;                      // a chain of the part needs the scaled pass
};

// The values [first, first + count) of block b of a job; for whole
// columns also the first column.
void blockRange(const Job* job, size_t b, size_t* first, size_t* count, size_t* column) {
  if (job->columnsPerBlock != 0) {
    const size_t c0 = b * job->columnsPerBlock;
    const size_t c1 = c0 + job->columnsPerBlock < job->cols ? c0 + job->columnsPerBlock : job->cols;
    *first = c0 * job->rows;
    *count = (c1 - c0) * job->rows;
    *column = c0;
  } else if (job->piecesPerColumn != 0) {
    const size_t c = b / job->piecesPerColumn;
    const size_t offset = (b % job->piecesPerColumn) * kChunk;
    *first = c * job->rows + offset;
    *count = job->rows - offset < kChunk ? job->rows - offset : kChunk;
    *column = c;
  } else {
    *first = b * kChunk;
    *count = job->part->count - *first < kChunk ? job->part->count - *first : kChunk;
    *column = 0;
  }
}

struct Batch {
  const ZdFile* file;
  Job* jobs;
  int nJobs;
  PassKind kind;
};

bool jobTakesPart(const Batch* batch, const Job* job) {
  return batch->kind != SCALED_PASS || job->scale;
}

int describeBlock(void* context, size_t block, ZdRead* reads) {
  Batch* batch = static_cast<Batch*>(context);
  int n = 0;
  for (int j = 0; j < batch->nJobs; j++) {
    const Job* job = &batch->jobs[j];
    if (block >= job->blocks || !jobTakesPart(batch, job)) {
      continue;
    }
    size_t first;
    size_t count;
    size_t column;
    blockRange(job, block, &first, &count, &column);
    reads[n++] = {&batch->file->access, job->part, first, count, static_cast<size_t>(j) * kChunk};
  }
  return n;
}

// Lanes of a job's block: its chain's sum, in the first pass the extents
// of its pieces, then its columns'.
int lanesOf(const Batch* batch, const Job* job) {
  const int extents = batch->kind == FIRST_PASS ? kExtentLanes : 0;
  if (!job->columns) {
    return 1 + extents;
  }
  if (job->columnsPerBlock != 0) {
    return batch->kind == FIRST_PASS ? 1 + extents + kColumnLanes : 1;
  }
  return 2 + extents;
}

int blockTasks(void* context, size_t block) {
  Batch* batch = static_cast<Batch*>(context);
  int n = 0;
  for (int j = 0; j < batch->nJobs; j++) {
    if (block < batch->jobs[j].blocks && jobTakesPart(batch, &batch->jobs[j])) {
      n += lanesOf(batch, &batch->jobs[j]);
    }
  }
  return n;
}

// One pass's step of a chain over n values; the first pass's sum alone
// when `sumOnly` (its extent is found apart).
void runChain(PassKind kind, ZdChain* chain, const double* v, size_t n, size_t index,
              bool sumOnly = false) {
  switch (kind) {
    case FIRST_PASS:
      if (sumOnly) {
        zd_ChainSum(chain, v, n);
      } else {
        zd_ChainFirst(chain, v, nullptr, n, index);
      }
      break;
    case SCALED_PASS:
      if (chain->shift != 0) {
        zd_ChainScaled(chain, v, n);
      }
      break;
    case SQUARES_PASS:
      zd_ChainSquares(chain, v, n);
      break;
  }
}

// Lane `lane` (1 on) of the whole columns of a block: every kColumnLanes-th
// column of the block, from lane - 1 on.
void wholeColumns(const Job* job, int lane, const double* v, size_t count) {
  const size_t columns = count / job->rows;
  for (size_t c = static_cast<size_t>(lane - 1); c < columns; c += kColumnLanes) {
    const ZdStats s = zd_StatsOf(v + c * job->rows, nullptr, job->rows, job->part->elementType);
    job->blockResults[2 * c] = s.mean;
    job->blockResults[2 * c + 1] = s.std;
  }
}

void computeLane(void* context, size_t block, int task, const double* buffer, int) {
  Batch* batch = static_cast<Batch*>(context);
  for (int j = 0; j < batch->nJobs; j++) {
    Job* job = &batch->jobs[j];
    if (block >= job->blocks || !jobTakesPart(batch, job)) {
      continue;
    }
    const int lanes = lanesOf(batch, job);
    if (task >= lanes) {
      task -= lanes;
      continue;
    }
    size_t first;
    size_t count;
    size_t column;
    blockRange(job, block, &first, &count, &column);
    const double* v = buffer + static_cast<size_t>(j) * kChunk;
    const int extents = batch->kind == FIRST_PASS ? kExtentLanes : 0;
    if (task == 0) {
      runChain(batch->kind, &job->all, v, count, first, true);
    } else if (task <= extents) {
      const size_t from = count * static_cast<size_t>(task - 1) / kExtentLanes;
      const size_t to = count * static_cast<size_t>(task) / kExtentLanes;
      job->extents[task - 1] = zd_ExtentOf(v + from, to - from, first + from);
    } else if (job->columnsPerBlock != 0) {
      wholeColumns(job, task - extents, v, count);
    } else {
      runChain(batch->kind, &job->columnChains[column], v, count, first - column * job->rows);
    }
    return;
  }
}

// After a block of the first pass: its pieces' extents and its whole
// columns' results, in order.
void finishBlock(void* context, size_t block, const double*) {
  Batch* batch = static_cast<Batch*>(context);
  if (batch->kind != FIRST_PASS) {
    return;
  }
  for (int j = 0; j < batch->nJobs; j++) {
    Job* job = &batch->jobs[j];
    if (block >= job->blocks) {
      continue;
    }
    for (int e = 0; e < kExtentLanes; e++) {
      zd_ChainTakeExtent(&job->all, &job->extents[e]);
    }
    if (job->columnsPerBlock == 0) {
      continue;
    }
    size_t first;
    size_t count;
    size_t column;
    blockRange(job, block, &first, &count, &column);
    for (size_t c = 0; c < count / job->rows; c++) {
      zd_SpreadAdd(&job->summary->means, job->blockResults[2 * c]);
      zd_SpreadAdd(&job->summary->stds, job->blockResults[2 * c + 1]);
    }
  }
}

bool runBatchPass(ZdWorkers* workers, Batch* batch, PassKind kind, ZdError* err) {
  batch->kind = kind;
  size_t blocks = 0;
  for (int j = 0; j < batch->nJobs; j++) {
    if (jobTakesPart(batch, &batch->jobs[j]) && batch->jobs[j].blocks > blocks) {
      blocks = batch->jobs[j].blocks;
    }
  }
  ZdPassPlan plan;
  memset(&plan, 0, sizeof plan);
  plan.blocks = blocks;
  plan.bufferValues = static_cast<size_t>(batch->nJobs) * kChunk;
  plan.maxReads = batch->nJobs;
  plan.context = batch;
  plan.describe = describeBlock;
  plan.tasks = blockTasks;
  plan.compute = computeLane;
  plan.finish = finishBlock;
  return zd_RunPass(workers, &plan, err);
}

// The chains after the first (and scaled) pass: which need scaling, then
// their means.
bool needScaling(Job* job) {
  job->scale = zd_ChainNeedsScaling(&job->all);
  for (size_t c = 0; job->columnChains != nullptr && c < job->cols; c++) {
    job->scale = zd_ChainNeedsScaling(&job->columnChains[c]) || job->scale;
  }
  return job->scale;
}

void takeMeans(Job* job) {
  zd_ChainMean(&job->all);
  for (size_t c = 0; job->columnChains != nullptr && c < job->cols; c++) {
    zd_ChainMean(&job->columnChains[c]);
  }
}

void takeResults(Job* job) {
  *job->out = zd_ChainResult(&job->all);
  for (size_t c = 0; job->columnChains != nullptr && c < job->cols; c++) {
    const ZdStats s = zd_ChainResult(&job->columnChains[c]);
    zd_SpreadAdd(&job->summary->means, s.mean);
    zd_SpreadAdd(&job->summary->stds, s.std);
  }
}

// The block layout and the memory of a job of the batch.
bool prepareJob(Job* job) {
  job->columnsPerBlock = 0;
  job->piecesPerColumn = 0;
  if (job->columns && job->rows <= kChunk) {
    job->columnsPerBlock = kChunk / job->rows;
    job->blocks = (job->cols + job->columnsPerBlock - 1) / job->columnsPerBlock;
    job->blockResults = static_cast<double*>(rt_Calloc(2 * job->columnsPerBlock, sizeof(double)));
    if (job->blockResults == nullptr) {
      return false;
    }
  } else if (job->columns) {
    job->piecesPerColumn = (job->rows + kChunk - 1) / kChunk;
    job->blocks = job->cols * job->piecesPerColumn;
    job->columnChains = static_cast<ZdChain*>(rt_Calloc(job->cols, sizeof(ZdChain)));
    if (job->columnChains == nullptr) {
      return false;
    }
  } else {
    job->blocks = (job->part->count + kChunk - 1) / kChunk;
  }
  zd_ChainStart(&job->all, job->part->elementType);
  for (size_t c = 0; job->columnChains != nullptr && c < job->cols; c++) {
    zd_ChainStart(&job->columnChains[c], job->part->elementType);
  }
  return true;
}

// The passes of a batch of large parts.
bool summariseBatch(const ZdFile* file, ZdWorkers* workers, Job* jobs, int nJobs, ZdError* err) {
  Batch batch = {file, jobs, nJobs, FIRST_PASS};
  for (int j = 0; j < nJobs; j++) {
    if (!prepareJob(&jobs[j])) {
      snprintf(err->text, sizeof err->text, "out of memory");
      return false;
    }
  }
  if (!runBatchPass(workers, &batch, FIRST_PASS, err)) {
    return false;
  }
  bool scaled = false;
  for (int j = 0; j < nJobs; j++) {
    scaled = needScaling(&jobs[j]) || scaled;
  }
  if (scaled && !runBatchPass(workers, &batch, SCALED_PASS, err)) {
    return false;
  }
  for (int j = 0; j < nJobs; j++) {
    takeMeans(&jobs[j]);
  }
  if (!runBatchPass(workers, &batch, SQUARES_PASS, err)) {
    return false;
  }
  for (int j = 0; j < nJobs; j++) {
    takeResults(&jobs[j]);
  }
  return true;
}

// One pass of a chain over values [first, first + n) of a part read as
// stored, a piece at a time, through one cursor.
bool storedPass(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, PassKind kind,
                ZdChain* chain, double* v, int64_t* wide, ZdError* err) {
  const size_t piece = 64 * 1024;
  for (size_t done = 0; done < n; done += piece) {
    const size_t m = n - done < piece ? n - done : piece;
    if (!zd_ReadRaw(cursor, part, first + done, m, wide, err)) {
      return false;
    }
    for (size_t i = 0; i < m; i++) {
      v[i] = zd_RawValue(part->elementType, wide + i);
    }
    if (kind == FIRST_PASS) {
      zd_ChainFirst(chain, v, wide, m, done);
    } else {
      runChain(kind, chain, v, m, done);
    }
  }
  return true;
}

// The passes of a 64-bit integer part, or of one column of it, as stored.
bool chainOverStored(ZdCursor* cursor, const ZdPart* part, size_t first, size_t n, ZdStats* out,
                     ZdError* err) {
  double* v = static_cast<double*>(rt_Malloc(64 * 1024 * sizeof(double)));
  int64_t* wide = static_cast<int64_t*>(rt_Malloc(64 * 1024 * sizeof(int64_t)));
  ZdChain chain;
  zd_ChainStart(&chain, part->elementType);
  bool ok = v != nullptr && wide != nullptr;
  if (!ok) {
    snprintf(err->text, sizeof err->text, "out of memory");
  }
  ok = ok && storedPass(cursor, part, first, n, FIRST_PASS, &chain, v, wide, err);
  ok = ok && (!zd_ChainNeedsScaling(&chain) ||
              storedPass(cursor, part, first, n, SCALED_PASS, &chain, v, wide, err));
  if (ok) {
    zd_ChainMean(&chain);
  }
  ok = ok && storedPass(cursor, part, first, n, SQUARES_PASS, &chain, v, wide, err);
  if (ok) {
    *out = zd_ChainResult(&chain);
  }
  rt_Free(v);
  rt_Free(wide);
  return ok;
}

// A small part, read whole, or a 64-bit integer one, read as stored.
bool summariseAlone(ZdCursor* cursor, Job* job, ZdError* err) {
  const ZdPart* part = job->part;
  const size_t n = part->count;
  if (part->elementType == ZD_ELEM_INT64 || part->elementType == ZD_ELEM_UINT64) {
    if (!chainOverStored(cursor, part, 0, n, job->out, err)) {
      return false;
    }
    for (size_t c = 0; job->columns && c < job->cols; c++) {
      ZdStats s;
      if (!chainOverStored(cursor, part, c * job->rows, job->rows, &s, err)) {
        return false;
      }
      zd_SpreadAdd(&job->summary->means, s.mean);
      zd_SpreadAdd(&job->summary->stds, s.std);
    }
    return true;
  }
  double* v = static_cast<double*>(rt_Malloc((n != 0 ? n : 1) * sizeof(double)));
  if (v == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory");
    return false;
  }
  const bool ok = zd_ReadDoubles(cursor, part, 0, n, v, err);
  if (ok) {
    *job->out = zd_StatsOf(v, nullptr, n, part->elementType);
    for (size_t c = 0; job->columns && c < job->cols; c++) {
      const ZdStats s = zd_StatsOf(v + c * job->rows, nullptr, job->rows, part->elementType);
      zd_SpreadAdd(&job->summary->means, s.mean);
      zd_SpreadAdd(&job->summary->stds, s.std);
    }
  }
  rt_Free(v);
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
    }
  }
  *nJobs = n;
  return jobs;
}

bool isLarge(const Job* job, const ZdWorkers* workers) {
  const uint32_t type = job->part->elementType;
  return job->part->count >= kSmallValues && type != ZD_ELEM_INT64 && type != ZD_ELEM_UINT64 &&
         workers != nullptr;
}

void freeBatch(Job* batch, int n) {
  for (int b = 0; b < n; b++) {
    rt_Free(batch[b].columnChains);
    rt_Free(batch[b].blockResults);
  }
}

// Every job: the small ones alone, the large ones in batches.
bool runJobs(const ZdFile* file, ZdWorkers* workers, Job* jobs, size_t nJobs, ZdError* err) {
  ZdCursor cursor;
  zd_CursorStart(&cursor, &file->access);
  bool ok = true;
  Job batch[kBatch];
  int nBatch = 0;
  for (size_t j = 0; ok && j <= nJobs; j++) {
    const bool last = j == nJobs;
    if (!last && !isLarge(&jobs[j], workers)) {
      ok = summariseAlone(&cursor, &jobs[j], err);
      continue;
    }
    if (!last) {
      batch[nBatch++] = jobs[j];
    }
    if (nBatch == kBatch || (last && nBatch != 0)) {
      ok = summariseBatch(file, workers, batch, nBatch, err);
      freeBatch(batch, nBatch);
      nBatch = 0;
    }
  }
  freeBatch(batch, nBatch);
  zd_CursorEnd(&cursor);
  return ok;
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
  size_t nJobs = 0;
  Job* jobs = jobsOf(summaries, &nJobs);
  if (jobs == nullptr) {
    zd_SetError(errorText, errorSize, "out of memory");
    return false;
  }
  ZdError err;
  memset(&err, 0, sizeof err);
  const bool ok = runJobs(file, workers, jobs, nJobs, &err);
  rt_Free(jobs);
  if (!ok) {
    snprintf(errorText, errorSize, "%s", err.text);
  }
  return ok;
}

void zd_FreeSummaries(ZdSummaries* summaries) {
  rt_Free(summaries->items);
  memset(summaries, 0, sizeof *summaries);
}
