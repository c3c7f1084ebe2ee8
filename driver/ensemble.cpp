// An ensemble: realisations A ... B of one run in one process (-run A-B).
//
// Whatever does not depend on the random draws, the delayed and the
// filtered pulse of every step, is made once (model_NewPaths) and only read
// afterwards. A realisation then costs its two sources' draws and the
// weighted sums (model_RealiseSteps), computed by one thread of the pool in
// chunks of kChunkSteps steps into that thread's two buffers and written at
// once to the chunk's place in the file: memory stays about a MiB a thread
// whatever the number of realisations and their length. Each realisation is
// one piece of one job of the pool, taken by whichever thread is free, and
// starts from the states a -run K alone starts from, so its columns are the
// bits of that run whoever computes them, and when.
//
// The file is one of two kinds. The ensemble file holds a column of each
// signal for each realisation (resultfile/ensemblefile.cpp plans it on the
// shape of the run's own file): the columns go to their planned places
// while the job goes on, and the bytes around them, which the main thread
// renders at the end, in a few writes once it is over; the file is then
// committed as a run's is, once. With %d in -o, every realisation has a
// file of its own, byte for byte the file of -run K: the bytes around its
// columns are rendered once, for the first run, and each thread puts its
// run's three numbers of the record into its copy; the thread that made a
// realisation commits its file as soon as it is complete, so a sweep that
// is stopped or killed leaves only whole files.
//
// A stop (a stop signal, or a failed write of the ensemble file) lets the
// realisations in progress finish and begins no other. The ensemble file is
// then committed with the realisations A ... A + m - 1 that finished in
// order: placed again with m columns, the columns of the second signal
// moved down, the rest cut away; with %d the files of the finished ones
// are in place already. After each realisation its thread checks that
// each source stayed within its stretch of the generator's cycle (the
// discrete logarithm's table is made on the main thread before the job,
// for the one limit every check uses, and only read by them); one that did
// not fails the ensemble file, or with %d is not committed.
//
// The threads report failures into a short list; the main thread prints
// them, in the order they came, between its realisations and at the end,
// so that standard error holds whole lines and the progress line is erased
// before each.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "decimal/decimal.h"
#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "platform/platform.h"
#include "resultfile/resultfile.h"
#include "sim/sim.h"

int (*rtBeforeRealisation)(long finished) = nullptr;
int rtEnsembleWindows = -1;

namespace {

const char* const modelName = "trelvane";
const int kChunkSteps = 65536;        // a realisation's steps computed and written at once
const int kMostReported = 64;         // failures kept for their messages; later ones only counted
const size_t kNameBytes = 4096 + 32;  // a name of -o (at most 4000 bytes) with a run number

enum RunStatus : uint8_t {
  RUN_NOT_BEGUN = 0,
  RUN_DONE = 1,    // its columns are in place (with %d: its file committed)
  RUN_FAILED = 2,  // its columns or its file could not be written, or a source left its stretch
};

enum FailureKind { FAIL_OPEN, FAIL_WRITE, FAIL_COMMIT, FAIL_STRETCH };

struct Failure {
  uint64_t run;
  int kind;
  uint32_t ends[2];  // FAIL_STRETCH: each source's state after the run
};

// What one realisation's columns hold that is not finite (NaN, infinities),
// counted as each chunk is computed, when the run looks for such values.
struct NonFiniteTally {
  int64_t values;
  int64_t firstStep;  // of the first, when `values` is not 0
  int firstSignal;    // 0 the channel output, 1 the second gain
  bool committed;     // with %d: the realisation's file is in place
};

// Adds the chunk of `count` steps from step `first` of both columns to `tally`.
void tallyChunk(NonFiniteTally* tally, int64_t first, const double* outputs, const double* noise,
                int count) {
  const double* columns[2] = {outputs, noise};
  for (int s = 0; s < 2; ++s) {
    int64_t at = 0;
    const int64_t found = log_CountNonFinite(columns[s], count, &at);
    if (found == 0) continue;
    if (tally->values == 0 || first + at < tally->firstStep) {
      tally->firstStep = first + at;
      tally->firstSignal = s;
    }
    tally->values += found;
  }
}

struct Worker {
  RealisationScratch* scratch;
  double* outputs;  // kChunkSteps values of each signal
  double* noise;
  uint8_t* around;  // with %d: the bytes around the columns, this run's numbers put in
  char name[kNameBytes];
  char tempName[kNameBytes + 64];
};

struct Ensemble {
  const RunSetup* setup;
  const ModelPaths* paths;  // made once, then only read
  ModelPaths* ownPaths;     // the same, to free
  ZvkEnsembleLayout* layout;
  double* times;  // the time variable's kept rows, as the run loop would log them
  RtThreadPool* pool;
  bool fileOpen;  // the ensemble file's temporary file is open
  int64_t steps;
  int32_t count;
  bool perRun;
  bool windows;         // the ensemble file's columns are computed into mapped windows of it
  const char* pattern;  // with %d: the name of each run's file
  // With %d in the last part of the pattern only: every file goes into one
  // folder, synced once at the end for all the renames, not after each.
  bool oneFolder;
  // The ensemble file.
  RtFile file;
  char tempName[kNameBytes + 64];
  int64_t columnBase[kZvkEnsembleSignals];  // column 0 of each signal
  int numSignals;
  uint8_t* status;  // of each realisation: RunStatus
  // With the run looking for values that are not finite: one tally per
  // realisation, each written by the thread that makes it; NULL otherwise.
  NonFiniteTally* tallies;
  double stepSize;  // s, for the time of the first such value
  // With %d: one realisation's file around its columns.
  ZvkRendering around;
  size_t patchAt[3];  // where the record's per-run numbers lie in around.bytes
  Worker* workers;
  int numWorkers;
  std::atomic<int> stop;        // no realisation begins any more
  std::atomic<int> fileFailed;  // a write of the ensemble file failed
  std::atomic<long> finished;   // realisations done (with %d: committed)
  std::atomic<long> failedRuns;
  std::mutex failuresMutex;
  Failure failures[kMostReported];
  int numFailures;
  int numReported;  // of `failures`, by the main thread
  // The progress line, the main thread's alone.
  bool showProgress;
  double startSeconds;
  double lastCheckSeconds;
  long lastCheckFinished;
  double showAfterSeconds;
  int lineLength;
};

double wallSeconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The name of run `run`'s file: the pattern with its %d replaced.
void runFileName(const char* pattern, uint64_t run, char* out, size_t size) {
  const char* mark = std::strstr(pattern, "%d");
  std::snprintf(out, size, "%.*s%llu%s", static_cast<int>(mark - pattern), pattern,
                static_cast<unsigned long long>(run), mark + 2);
}

void recordFailure(Ensemble* e, uint64_t run, int kind, const uint32_t ends[2]) {
  e->failedRuns.fetch_add(1);
  std::lock_guard<std::mutex> one(e->failuresMutex);
  if (e->numFailures == kMostReported) return;
  Failure* f = &e->failures[e->numFailures++];
  f->run = run;
  f->kind = kind;
  f->ends[0] = ends != nullptr ? ends[0] : 0;
  f->ends[1] = ends != nullptr ? ends[1] : 0;
}

void eraseProgress(Ensemble* e) {
  if (e->lineLength == 0) return;
  std::fprintf(stderr, "\r%*s\r", e->lineLength, "");
  e->lineLength = 0;
}

// The messages of the failures not yet printed (the main thread's). While
// the job goes on, a source that left its stretch waits with the failures
// after it: how far it went is found on the whole cycle, with another table
// than the one the threads' checks read.
void reportFailures(Ensemble* e, bool jobOver) {
  Failure pending[kMostReported];
  int count = 0;
  {
    std::lock_guard<std::mutex> one(e->failuresMutex);
    for (; e->numReported < e->numFailures; e->numReported++) {
      if (!jobOver && e->failures[e->numReported].kind == FAIL_STRETCH) break;
      pending[count++] = e->failures[e->numReported];
    }
  }
  if (count > 0) eraseProgress(e);
  for (int i = 0; i < count; i++) {
    const Failure& f = pending[i];
    char name[kNameBytes];
    if (e->perRun) {
      runFileName(e->pattern, f.run, name, sizeof name);
    } else {
      std::snprintf(name, sizeof name, "%s", e->setup->resultFile);
    }
    if (f.kind == FAIL_OPEN) {
      std::fprintf(stderr, "*** Error opening %s\n", name);
    } else if (f.kind == FAIL_WRITE || f.kind == FAIL_COMMIT) {
      std::fprintf(stderr, "*** Error writing to %s\n", name);
    } else {
      RunSetup one = *e->setup;
      one.run = f.run;
      rt_RunSourceStarts(e->setup, f.run, one.sourceStart);
      const char* why = rt_RunStretchFailure(&one, f.ends[0], f.ends[1]);
      std::fprintf(stderr, "%s; %s was left as it was\n", why != nullptr ? why : modelName, name);
    }
  }
}

void checkProgress(Ensemble* e) {
  const double now = wallSeconds();
  if (now - e->lastCheckSeconds < 0.25) return;
  const long done = e->finished.load();
  const double rate = (done - e->lastCheckFinished) / (now - e->lastCheckSeconds);
  e->lastCheckSeconds = now;
  e->lastCheckFinished = done;
  if (now - e->startSeconds < e->showAfterSeconds) return;
  const double overall = done / (now - e->startSeconds);
  const double left = overall > 0.0 ? (e->count - done) / overall : -1.0;
  const int columns = rt_StderrColumns();
  char line[160];
  const int length = rt_ProgressFormatRuns(line, sizeof line, columns, done, e->count, rate, left);
  if (length == 0) return;
  const int pad = e->lineLength > length ? e->lineLength - length : 0;
  std::fprintf(stderr, "\r%s%*s", line, pad, "");
  e->lineLength = length + pad;
}

// Writes one chunk of `bytes` bytes of numbers at `offset`: true when all went out.
bool writeChunk(RtFile* file, int64_t offset, double* values, int count) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(double);
  zvk_PutInFileOrder(values, bytes, sizeof(double));
  return zvk_WriteAt(file, offset, values, bytes) == bytes;
}

// One chunk of a realisation computed straight into the file's windows.
struct WindowChunk {
  const RtFileWindow* windows;
  Ensemble* e;
  Worker* w;
  RealisationState* state;
  int64_t first;
  int count;
  double* outputs;
  double* noise;
  NonFiniteTally* tally;  // NULL: not counted
};

// Threads that take new pages of the ensemble file at once, at most: the
// file's pages are added to it one at a time under one lock of the system,
// so more threads than this only wait there, spinning, instead of computing.
const int kPageTakers = 4;

// The chunk's windows get their pages first (a store into each), a few
// threads at a time; the values are then computed into them at full speed.
void takePages(const RtFileWindow* windows, int count) {
  static std::mutex takers;
  static std::condition_variable slotFree;
  static int taking = 0;
  {
    std::unique_lock<std::mutex> lock(takers);
    slotFree.wait(lock, [] { return taking < kPageTakers; });
    ++taking;
  }
  const long pageBytes = 4096;
  for (int i = 0; i < count; i++) {
    volatile char* data = static_cast<volatile char*>(windows[i].data);
    for (size_t at = 0; at < windows[i].bytes; at += pageBytes) data[at] = 0;
    data[windows[i].bytes - 1] = 0;
  }
  {
    std::lock_guard<std::mutex> lock(takers);
    --taking;
  }
  slotFree.notify_one();
}

void fillWindowChunk(void* context) {
  WindowChunk* c = static_cast<WindowChunk*>(context);
  takePages(c->windows, 2);
  model_RealiseSteps(c->e->paths, c->state, c->first, c->count, c->outputs, c->noise,
                     c->w->scratch);
  if (c->tally != nullptr) tallyChunk(c->tally, c->first, c->outputs, c->noise, c->count);
  const size_t bytes = static_cast<size_t>(c->count) * sizeof(double);
  zvk_PutInFileOrder(c->outputs, bytes, sizeof(double));
  zvk_PutInFileOrder(c->noise, bytes, sizeof(double));
}

// The chunk's two columns computed into windows of the file at outputsAt and
// noiseAt: 1 written, 0 failed, -1 no windows to be had (write it instead).
int realiseChunkInWindows(Ensemble* e, Worker* w, RtFile* file, RealisationState* state,
                          int64_t first, int count, int64_t outputsAt, int64_t noiseAt,
                          NonFiniteTally* tally) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(double);
  RtFileWindow windows[2] = {};
  if (rt_MapFileWindow(file, outputsAt, bytes, &windows[0]) != 0) return -1;
  if (rt_MapFileWindow(file, noiseAt, bytes, &windows[1]) != 0) {
    rt_UnmapFileWindow(&windows[0]);
    return -1;
  }
  int result = 1;
  if (!zvk_CountWindowWrite(bytes) || !zvk_CountWindowWrite(bytes)) {
    result = 0;
  } else {
    WindowChunk chunk = {windows,
                         e,
                         w,
                         state,
                         first,
                         count,
                         reinterpret_cast<double*>(windows[0].data),
                         reinterpret_cast<double*>(windows[1].data),
                         tally};
    if (rt_FillWindows(windows, 2, fillWindowChunk, &chunk) != 0) result = 0;
  }
  rt_UnmapFileWindow(&windows[0]);
  rt_UnmapFileWindow(&windows[1]);
  return result;
}

// Computes realisation `column` (run A + column) into `file`, its columns
// of each signal from columnBase[s] + column x steps x 8: true when every
// write went out. The sources' states after the run go into ends[].
bool realiseInto(Ensemble* e, Worker* w, RtFile* file, const int64_t* columnBase, int64_t column,
                 const uint32_t starts[2], uint32_t ends[2], NonFiniteTally* tally) {
  RealisationState state;
  model_StartRealisation(e->paths, starts[0], starts[1], &state);
  const int64_t columnBytes = e->steps * static_cast<int64_t>(sizeof(double));
  bool written = true;
  for (int64_t first = 0; first < e->steps; first += kChunkSteps) {
    const int count =
        e->steps - first < kChunkSteps ? static_cast<int>(e->steps - first) : kChunkSteps;
    const int64_t at = column * columnBytes + first * static_cast<int64_t>(sizeof(double));
    if (e->windows && !e->perRun) {
      const int done = realiseChunkInWindows(e, w, file, &state, first, count, columnBase[0] + at,
                                             columnBase[1] + at, tally);
      if (done == 0) {
        written = false;
        break;
      }
      if (done == 1) continue;
    }
    model_RealiseSteps(e->paths, &state, first, count, w->outputs, w->noise, w->scratch);
    if (tally != nullptr) tallyChunk(tally, first, w->outputs, w->noise, count);
    if (!writeChunk(file, columnBase[0] + at, w->outputs, count) ||
        !writeChunk(file, columnBase[1] + at, w->noise, count)) {
      written = false;
      break;
    }
  }
  ends[0] = state.seed[0];
  ends[1] = state.seed[1];
  return written;
}

bool withinStretches(const RunSetup* setup, const uint32_t starts[2], const uint32_t ends[2]) {
  for (int source = 0; source < 2; ++source) {
    if (rt_UniformDistanceWithin(starts[source], ends[source], setup->stretchDraws) == UINT64_MAX) {
      return false;
    }
  }
  return true;
}

// With %d: the realisation's own file, committed when complete.
void realiseFile(Ensemble* e, Worker* w, uint64_t run, const uint32_t starts[2],
                 NonFiniteTally* tally) {
  runFileName(e->pattern, run, w->name, sizeof w->name);
  RtFile file;
  if (zvk_CreateTemporary(w->name, &file, w->tempName, sizeof w->tempName) != 0) {
    recordFailure(e, run, FAIL_OPEN, nullptr);
    return;
  }
  uint32_t ends[2];
  if (!realiseInto(e, w, &file, e->columnBase, 0, starts, ends, tally)) {
    zvk_AbandonTemporary(&file, w->tempName);
    recordFailure(e, run, FAIL_WRITE, nullptr);
    return;
  }
  if (!withinStretches(e->setup, starts, ends)) {
    zvk_AbandonTemporary(&file, w->tempName);
    recordFailure(e, run, FAIL_STRETCH, ends);
    return;
  }
  // The record's numbers of this run, in the file's byte order.
  const double numbers[3] = {static_cast<double>(run), static_cast<double>(starts[0]),
                             static_cast<double>(starts[1])};
  std::memcpy(w->around, e->around.bytes, e->around.used);
  for (int f = 0; f < 3; ++f) {
    uint8_t* at = w->around + e->patchAt[f];
    std::memcpy(at, &numbers[f], sizeof(double));
    zvk_PutInFileOrder(at, sizeof(double), sizeof(double));
  }
  for (int32_t i = 0; i < e->around.numStretches; i++) {
    const ZvkStretch& stretch = e->around.stretches[i];
    if (zvk_WriteAt(&file, stretch.offset, w->around + stretch.at, stretch.bytes) !=
        stretch.bytes) {
      zvk_AbandonTemporary(&file, w->tempName);
      recordFailure(e, run, FAIL_WRITE, nullptr);
      return;
    }
  }
  if (zvk_CommitTemporary(&file, w->tempName, w->name, 0, false, !e->oneFolder) != 0) {
    recordFailure(e, run, FAIL_COMMIT, nullptr);
    return;
  }
  if (tally != nullptr) tally->committed = true;
  e->finished.fetch_add(1);
}

// One piece of the job: realisation A + piece, on thread `worker`.
void realiseOne(void* context, int piece, int worker) {
  Ensemble* e = static_cast<Ensemble*>(context);
  if (rtBeforeRealisation != nullptr && rtBeforeRealisation(e->finished.load()) != 0) {
    e->stop.store(1);
  }
  if (rt_InterruptRequested.load(std::memory_order_acquire) != 0) e->stop.store(1);
  if (e->stop.load() != 0) return;  // not begun: a stop came, or the file failed
  Worker* w = &e->workers[worker];
  const uint64_t run = e->setup->run + static_cast<uint64_t>(piece);
  uint32_t starts[2];
  rt_RunSourceStarts(e->setup, run, starts);
  NonFiniteTally* tally = e->tallies != nullptr ? &e->tallies[piece] : nullptr;
  if (e->perRun) {
    realiseFile(e, w, run, starts, tally);
  } else {
    uint32_t ends[2];
    if (!realiseInto(e, w, &e->file, e->columnBase, piece, starts, ends, tally)) {
      e->fileFailed.store(1);
      e->stop.store(1);
      e->status[piece] = RUN_FAILED;
      recordFailure(e, run, FAIL_WRITE, nullptr);
    } else if (!withinStretches(e->setup, starts, ends)) {
      e->stop.store(1);
      e->status[piece] = RUN_FAILED;
      recordFailure(e, run, FAIL_STRETCH, ends);
    } else {
      e->status[piece] = RUN_DONE;
      e->finished.fetch_add(1);
    }
  }
  if (worker == 0) {
    reportFailures(e, false);
    if (e->showProgress) checkProgress(e);
  }
}

// The kept rows of the time variable: the times of the run's last steps, as
// the timing engine gives them (tick x step), before any step is taken.
void fillTimes(const SimModel* model, int64_t steps, double* times, int32_t rows) {
  for (int32_t i = 0; i < rows; ++i) {
    const double rounds = static_cast<double>(steps - rows + i);
    times[i] =
        rt_TimingTimeAfter(model->timingData, model->t[0], model->sampleTimes[0] == 0.0, rounds);
  }
}

void freeWorkers(Ensemble* e) {
  for (int i = 0; i < e->numWorkers; ++i) {
    Worker* w = &e->workers[i];
    model_FreeRealisationScratch(w->scratch);
    log_Free(w->outputs);
    log_Free(w->noise);
    log_Free(w->around);
  }
  log_Free(e->workers);
  e->workers = nullptr;
  e->numWorkers = 0;
}

// Each thread's scratch, all obtained here, on the main thread: false when
// some cannot be had.
bool prepareWorkers(Ensemble* e, int count) {
  e->workers = static_cast<Worker*>(log_Calloc(static_cast<size_t>(count), sizeof(Worker)));
  if (e->workers == nullptr) return false;
  e->numWorkers = count;
  for (int i = 0; i < count; ++i) {
    Worker* w = &e->workers[i];
    w->scratch = model_NewRealisationScratch();
    w->outputs = static_cast<double*>(log_Malloc(kChunkSteps * sizeof(double)));
    w->noise = static_cast<double*>(log_Malloc(kChunkSteps * sizeof(double)));
    if (e->perRun) w->around = static_cast<uint8_t*>(log_Malloc(e->around.used));
    if (w->scratch == nullptr || w->outputs == nullptr || w->noise == nullptr ||
        (e->perRun && w->around == nullptr)) {
      return false;
    }
  }
  return true;
}

// Realisations A ... A + m - 1 all done: the ensemble file's columns.
int32_t finishedInOrder(const Ensemble* e) {
  int32_t m = 0;
  while (m < e->count && e->status[m] == RUN_DONE) ++m;
  return m;
}

// The ensemble file's end: placed with the m columns that finished in
// order, the later signals' columns moved down, the bytes around them
// written, cut, synced and renamed. True once the name holds it.
bool commitEnsembleFile(Ensemble* e, ZvkEnsembleLayout* layout, int32_t m) {
  const char* name = e->setup->resultFile;
  int64_t from[kZvkEnsembleSignals];
  for (int s = 0; s < e->numSignals; ++s) from[s] = zvk_EnsembleColumnOffset(layout, s, 0);
  bool ok = zvk_PlaceEnsembleColumns(layout, m) == 0;
  const int64_t columnsBytes = e->steps * m * static_cast<int64_t>(sizeof(double));
  for (int s = 0; ok && s < e->numSignals; ++s) {
    const int64_t to = zvk_EnsembleColumnOffset(layout, s, 0);
    ok = zvk_MoveFileBytesDown(&e->file, from[s], to, columnsBytes,
                               reinterpret_cast<char*>(e->workers[0].outputs),
                               kChunkSteps * sizeof(double)) == 0;
  }
  ZvkRendering rendering;
  zvk_InitRendering(&rendering);
  ok = ok && zvk_RenderEnsemble(layout, &rendering) == 0 &&
       zvk_WriteRendering(&e->file, &rendering) == 0;
  zvk_FreeRendering(&rendering);
  if (!ok) {
    zvk_AbandonTemporary(&e->file, e->tempName);
    std::fprintf(stderr, "*** Error writing to %s\n", name);
    return false;
  }
  if (rt_AbandonSignal() != 0) {
    zvk_AbandonTemporary(&e->file, e->tempName);
    return false;
  }
  if (zvk_CommitTemporary(&e->file, e->tempName, name, zvk_EnsembleFileBytes(layout), m < e->count,
                          true) != 0) {
    std::fprintf(stderr, "*** Error writing to %s\n", name);
    return false;
  }
  if (zvkAnnounceCreated != 0) std::printf("** created %s **\n\n", name);
  return true;
}

// The one line that says what the committed files hold that is not finite:
// the realisations A ... A + m - 1 of the ensemble file, or with %d the
// files in place. Nothing when they hold none, or nobody looked.
void reportNonFinite(const Ensemble* e, int32_t m) {
  if (e->tallies == nullptr) return;
  int64_t values = 0;
  int64_t firstStep = 0;
  int32_t firstRun = 0;
  for (int32_t k = 0; k < e->count; ++k) {
    const NonFiniteTally* t = &e->tallies[k];
    const bool inFile = e->perRun ? t->committed : k < m;
    if (!inFile || t->values == 0) continue;
    if (values == 0 || t->firstStep < firstStep) {
      firstStep = t->firstStep;
      firstRun = k;
    }
    values += t->values;
  }
  if (values == 0) return;
  const char* const signalNames[2] = {"RayleighPDFOutput", "AWGN"};
  std::fprintf(stderr,
               "%s: %lld logged value%s not finite (NaN or infinite), the first at t = %.10g s "
               "in %s of run %llu; the file%s as computed\n",
               modelName, static_cast<long long>(values), values == 1 ? " is" : "s are",
               static_cast<double>(firstStep) * e->stepSize,
               signalNames[e->tallies[firstRun].firstSignal],
               static_cast<unsigned long long>(e->setup->run + static_cast<uint64_t>(firstRun)),
               e->perRun ? "s hold them" : " holds them");
}

// Refuses an ensemble file that cannot hold the runs asked for, naming the
// most it can hold and the way out.
void refuseTooBig(const RunSetup* setup, ZvkEnsembleLayout* layout, int32_t count, int64_t steps) {
  const int32_t most = zvk_EnsembleColumnsThatFit(layout, count);
  char shortest[32];
  dec_FormatShortest(shortest, sizeof shortest, setup->finalTime);
  std::fprintf(stderr,
               "%s: -run \"%llu-%llu\": at -tf %s an ensemble file holds at most %ld runs of "
               "%lld samples (-run %llu-%llu); give -o a name with %%d, as -o run_%%d.zvk, for a "
               "file per run\n",
               modelName, static_cast<unsigned long long>(setup->run),
               static_cast<unsigned long long>(setup->lastRun), shortest, static_cast<long>(most),
               static_cast<long long>(steps), static_cast<unsigned long long>(setup->run),
               static_cast<unsigned long long>(setup->run + (most > 0 ? most - 1 : 0)));
}

// The process's one ensemble: its lock and counters live for the process.
Ensemble theEnsemble;

}  // namespace

namespace {

// The process's ensemble record, reset for `setup`.
void resetEnsemble(Ensemble* e, const SimModel* model, int64_t runSteps, const RunSetup* setup) {
  e->stop.store(0);
  e->fileFailed.store(0);
  e->finished.store(0);
  e->failedRuns.store(0);
  e->numFailures = 0;
  e->numReported = 0;
  e->lineLength = 0;
  e->workers = nullptr;
  e->numWorkers = 0;
  e->status = nullptr;
  e->tallies = nullptr;
  e->paths = e->ownPaths = nullptr;
  e->layout = nullptr;
  e->times = nullptr;
  e->pool = nullptr;
  e->fileOpen = false;
  e->stepSize = model->stepSize;
  e->windows = false;
  zvk_InitRendering(&e->around);
  e->setup = setup;
  e->steps = runSteps;
  e->count = static_cast<int32_t>(setup->lastRun - setup->run + 1);
  e->perRun = setup->filePerRun;
  e->pattern = setup->resultFile;
  const char* mark = std::strstr(e->pattern, "%d");
  e->oneFolder = e->perRun && mark != nullptr && std::strchr(mark, '/') == nullptr;
}

// The logging, the record and the model brought up for the shape of the
// run's file, the deterministic paths, and the plan of the file: the
// ensemble's, or with %d one run's, rendered with the places of its three
// numbers of each run. NULL, or the error text; *tooBig (said already)
// when an ensemble file cannot hold the runs asked for.
const char* planEnsemble(Ensemble* e, SimModel* model, bool* tooBig) {
  *tooBig = false;
  LogInfo* logInfo = model->logInfo;
  const int64_t steps = e->steps;
  const char* error =
      log_StartLogging(logInfo, model->tFinal, model->stepSize, &model->errorStatus, steps);
  if (error == nullptr) error = rt_AddRunRecord(e->setup, logInfo);
  if (error == nullptr) {
    model_Start();
    error = model->errorStatus;
  }
  if (error != nullptr) return error;
  // Every realisation the file holds is whole: its last time is the final time.
  rt_CompleteRunRecord(e->setup, logInfo, e->setup->finalTime);
  const LogVariable* timeVar = log_TimeVariable(logInfo);
  const int32_t timeRows =
      timeVar == nullptr
          ? 0
          : static_cast<int32_t>(timeVar->rowsAtMost < steps ? timeVar->rowsAtMost : steps);
  e->layout = static_cast<ZvkEnsembleLayout*>(log_Calloc(1, sizeof(ZvkEnsembleLayout)));
  e->times = static_cast<double*>(log_Malloc((timeRows > 0 ? timeRows : 1) * sizeof(double)));
  e->ownPaths = model_NewPaths(&modelParams, model_StartCounter(&modelParams, 0.0), steps);
  e->paths = e->ownPaths;
  if (e->layout == nullptr || e->times == nullptr || e->paths == nullptr) {
    return kMemoryAllocationError;
  }
  fillTimes(model, steps, e->times, timeRows);
  const int planned = zvk_PlanEnsemble(e->layout, logInfo->context, e->times, timeRows, steps,
                                       e->perRun ? 1 : e->count, rtRunRecordRowFields, 3);
  if (planned == 2 && !e->perRun) {
    refuseTooBig(e->setup, e->layout, e->count, steps);
    *tooBig = true;
    return nullptr;
  }
  if (planned != 0) return kMemoryAllocationError;
  e->numSignals = e->layout->numSignals;
  if (e->numSignals != 2) return kMemoryAllocationError;
  for (int s = 0; s < e->numSignals; ++s) {
    e->columnBase[s] = zvk_EnsembleColumnOffset(e->layout, s, 0);
  }
  if (!e->perRun) return nullptr;
  if (zvk_RenderEnsemble(e->layout, &e->around) != 0) return kMemoryAllocationError;
  for (int f = 0; f < 3; ++f) {
    uint8_t* at = zvk_RenderedAt(&e->around, zvk_EnsembleRowFieldOffset(e->layout, f), 8);
    if (at == nullptr) return kMemoryAllocationError;
    e->patchAt[f] = static_cast<size_t>(at - e->around.bytes);
  }
  return nullptr;
}

// What the realisations need besides the plan: each one's status and
// tally, the pool and each thread's scratch. NULL, or the error text.
const char* prepareRealisations(Ensemble* e) {
  const size_t count = static_cast<size_t>(e->count);
  if (!e->perRun) {
    e->status = static_cast<uint8_t*>(log_Calloc(count, 1));
    if (e->status == nullptr) return kMemoryAllocationError;
  }
  if (log_LooksForNonFinite() != 0) {
    e->tallies = static_cast<NonFiniteTally*>(log_Calloc(count, sizeof(NonFiniteTally)));
    if (e->tallies == nullptr) return kMemoryAllocationError;
  }
  if (rt_RequestedThreads() > 1) e->pool = rt_ThreadPoolStart(rt_RequestedThreads());
  rt_ThreadPoolEveryThread(e->pool);
  return prepareWorkers(e, rt_ThreadPoolSize(e->pool)) ? nullptr : kMemoryAllocationError;
}

// The ensemble file's temporary file beside its name (nothing with %d):
// false after saying it cannot be made. Into a file held in memory the
// columns are computed into windows of it, so that its pages are had on
// several threads at once; one thread writes faster than it maps and unmaps.
bool openEnsembleFile(Ensemble* e) {
  if (e->perRun) return true;
  const char* name = e->setup->resultFile;
  if (rt_IsFolder(name) ||
      zvk_CreateTemporary(name, &e->file, e->tempName, sizeof e->tempName) != 0) {
    std::fprintf(stderr, "*** Error opening %s\n", name);
    return false;
  }
  e->fileOpen = true;
  e->windows = rtEnsembleWindows == 1 ||
               (rtEnsembleWindows != 0 && e->numWorkers > 1 && rt_FileInMemory(&e->file));
  if (e->windows && rt_ExtendFile(&e->file, zvk_EnsembleFileBytes(e->layout)) != 0) {
    e->windows = false;
  }
  return true;
}

// Every realisation, a piece of one job of the pool; then the failures
// reported and the progress line erased.
void runRealisations(Ensemble* e, double progressAfterSeconds, bool showProgress) {
  // The discrete logarithm's table for the stretch, made here once: the
  // threads' checks only read it.
  rt_UniformDistanceWithin(1, 1, e->setup->stretchDraws);
  e->showProgress = showProgress;
  e->startSeconds = e->lastCheckSeconds = wallSeconds();
  e->showAfterSeconds = progressAfterSeconds;
  rt_ThreadPoolRun(e->pool, realiseOne, e, e->count);
  rt_ThreadPoolStop(e->pool);
  e->pool = nullptr;
  reportFailures(e, true);
  eraseProgress(e);
}

// The line of an ensemble that a stop signal cut short, then the end by
// that signal.
[[noreturn]] void endStoppedEnsemble(const Ensemble* e, int stopSignal, int32_t m) {
  const RunSetup* setup = e->setup;
  if (e->perRun) {
    std::fprintf(
        stderr, "%s: stopped by %s after %ld of %ld runs, each committed in a file of its own\n",
        modelName, rt_SignalName(stopSignal), e->finished.load(), static_cast<long>(e->count));
  } else if (m > 0) {
    std::fprintf(stderr, "%s: stopped by %s after %ld of %ld runs; %s holds runs %llu to %llu\n",
                 modelName, rt_SignalName(stopSignal), static_cast<long>(m),
                 static_cast<long>(e->count), setup->resultName,
                 static_cast<unsigned long long>(setup->run),
                 static_cast<unsigned long long>(setup->run + m - 1));
  } else {
    std::fprintf(stderr, "%s: stopped by %s before the first run ended; %s holds no runs\n",
                 modelName, rt_SignalName(stopSignal), setup->resultName);
  }
  rt_EndBySignal(stopSignal);
}

// The end: the ensemble file committed with the realisations that finished
// in order (with -o -, then copied to standard output), the count of the
// values not finite, and the stop line. The exit status, or the end by the
// stop signal that cut the ensemble short (or gave its write up).
int finishEnsemble(Ensemble* e) {
  const long failures = e->failedRuns.load();
  const long finished = e->finished.load();
  bool committed = true;
  int32_t m = 0;
  if (!e->perRun) {
    m = finishedInOrder(e);
    if (failures != 0) {
      zvk_AbandonTemporary(&e->file, e->tempName);
      committed = false;
    } else {
      committed = commitEnsembleFile(e, e->layout, m);
    }
    e->fileOpen = false;
  } else if (finished > 0) {
    // The renames of the files are on the disk before the program says so.
    if (e->oneFolder) rt_SyncFolderOf(e->pattern);
    std::printf("** created %ld files %s **\n\n", finished, e->pattern);
  }
  const int abandonSignal = rt_AbandonSignal();
  if (abandonSignal != 0 && !e->perRun && failures == 0 && !committed) {
    std::fprintf(stderr, "%s: %s during the write; %s was left as it was\n", modelName,
                 rt_SignalName(abandonSignal), e->setup->resultName);
    rt_RemovePrivateFolder();
    rt_EndBySignal(abandonSignal);
  }
  if (committed && !e->perRun && rt_ResultToStandardOutput() &&
      !rt_DeliverResult(e->setup->resultFile)) {
    committed = false;
  }
  if ((e->perRun && finished > 0) || (!e->perRun && committed)) reportNonFinite(e, m);
  const int status = failures != 0 || !committed ? 1 : 0;
  const int stopSignal = rt_StopSignal();
  if (status == 0 && stopSignal != 0) endStoppedEnsemble(e, stopSignal, m);
  return status;
}

// Everything the ensemble holds, freed, and the logging context with it.
void freeEnsemble(Ensemble* e, LogInfo* logInfo) {
  if (e->fileOpen) zvk_AbandonTemporary(&e->file, e->tempName);
  e->fileOpen = false;
  rt_ThreadPoolStop(e->pool);
  e->pool = nullptr;
  freeWorkers(e);
  zvk_FreeRendering(&e->around);
  log_Free(e->status);
  log_Free(e->tallies);
  if (e->layout != nullptr) zvk_FreeEnsemble(e->layout);
  log_Free(e->layout);
  model_FreePaths(e->ownPaths);
  log_Free(e->times);
  e->status = nullptr;
  e->tallies = nullptr;
  e->layout = nullptr;
  e->ownPaths = nullptr;
  e->paths = nullptr;
  e->times = nullptr;
  log_DestroyContext(logInfo);
}

}  // namespace

int rt_RunEnsemble(SimModel* model, int64_t runSteps, const RunSetup* setup,
                   double progressAfterSeconds, bool showProgress) {
  Ensemble* e = &theEnsemble;
  resetEnsemble(e, model, runSteps, setup);
  bool tooBig = false;
  const char* error = planEnsemble(e, model, &tooBig);
  if (error == nullptr && !tooBig) error = prepareRealisations(e);
  int status = 1;
  if (error != nullptr) {
    std::fprintf(stderr, "Error starting data logging: %s\n", error);
  } else if (!tooBig) {
    std::printf("\n** starting the model **\n");
    if (openEnsembleFile(e)) {
      runRealisations(e, progressAfterSeconds, showProgress);
      status = finishEnsemble(e);
    }
  }
  freeEnsemble(e, model->logInfo);
  return status;
}
