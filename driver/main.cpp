// Program entry: start-up, the run loop and shutdown.
//
// A first look at the command line answers --help and --version wherever
// they stand and settles where the texts go (-q, -o -: driver/output.cpp);
// then the command line (driver/options.cpp) is read, and nothing runs
// when it is refused. Start-up then runs in a fixed order: run state,
// non-finite constants, model registration, the final-time override, sizes
// and sample times, the timing engine, the run's steps counted once and its
// setup (driver/runplan.cpp: a run number's stretches of the generator's
// cycle), the logging context (told how many steps the run makes, so that
// the logging points of a finite run stream their rows into the result
// file) with, for a run made with -p or -run, the record of its making
// (driver/provenance.cpp), the model's start, the block threads, then the
// result file itself, planned before the first step. The loop steps until
// t * 2^-52 is no longer below tFinal - t, a stop is requested or a write
// of the result file fails, then runs one extra step at the final time
// itself. Shutdown completes the record (the time of the last step
// written), counts the logged values that are not finite, writes the
// result file whatever way the run ended and commits it only when the run
// succeeded (with -run, neither random source may have left its stretch),
// then reports (with -o -, once the file is on standard output); the exit
// status is 1 whenever something failed or the result file is not there,
// and a finite run cut short by a stop signal ends by that signal once its
// file is committed.
//
// Built a second time with TRELVANE_FAULT_HOOKS for the tests only: that
// build reads a plan of injected allocation and write failures from the
// environment, can keep every variable in memory as a run of unknown length
// does, can stop a run after a number of steps (quietly or by a signal),
// can pause at named points of the run until the test that runs it lets it
// go on (so that a test signals or kills it at a known point, never at a
// moment of a clock), and can record every file call it makes.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef TRELVANE_FAULT_HOOKS
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <unistd.h>
#endif

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "platform/platform.h"
#include "resultfile/resultfile.h"
#include "sim/sim.h"

namespace {

const char* const modelName = "trelvane";  // fixed text of the overrun message

// The progress line appears once a run has taken this long; the test build
// can shorten it (TRELVANE_PROGRESS_AFTER, seconds).
double progressDelaySeconds() {
#ifdef TRELVANE_FAULT_HOOKS
  if (const char* text = std::getenv("TRELVANE_PROGRESS_AFTER")) return std::strtod(text, nullptr);
#endif
  return 1.0;
}

#ifdef TRELVANE_FAULT_HOOKS
// TRELVANE_FAIL_ALLOC=n[p]: the n-th allocation fails (p: and every later one).
// TRELVANE_FAIL_WRITE=n: the n-th write of the result file comes out short.
// TRELVANE_FAULT_REPORT=path: at exit, "allocations refused writes steps"
// go there, so a sweep knows when it has passed the last allocation or write.
// TRELVANE_FAIL_COMMIT=sync|rename: that step of the commit fails.
// TRELVANE_RUN_STRETCH=draws: -run's stretch of each source, instead of the
// one computed from the final time, so that a source can be made to leave it.
// TRELVANE_IN_MEMORY=1: the logging is not told the run's length, so every
// variable keeps its rows in memory and the file is written at the end.
// TRELVANE_STOP_AFTER=n: a stop is requested once n steps have run (0:
// before the first), looked at between blocks as a stop signal is.
// TRELVANE_SIGNAL_AFTER=n: once n steps have run the process sends itself
// SIGTERM, so that a run is stopped by a real signal at a known step.
// TRELVANE_PAUSE_AT=POINT[,POINT...] with TRELVANE_PAUSE_FDS=W,R: at each
// point the run writes "POINT\n" on descriptor W and waits on descriptor R
// for its caller: 'r' lets it go on (so does the end of R); 'a' is answered
// with "a\n" on W, and since a signal sent to the process is handled on the
// main thread before that thread's read returns, the answer tells the
// caller that every stop signal it sent before has been handled when the
// pause is on the main thread. The points:
//   before-file   start-up is done, the result file is next (main thread)
//   step:N        N steps have run, looked at between blocks (main thread)
//   end           the run loop is over, the end-of-run write is next (main thread)
//   item:K        the end-of-run write's K-th element is next (main thread)
//   after:CALL:K  the K-th file call of kind CALL (create, open-folder, write,
//                 truncate, sync, close, rename, remove) has returned, on the
//                 thread that made it (a write during a threaded run: the
//                 writer's); not with TRELVANE_FILE_RECORD
// TRELVANE_HOLD_AT=n: once n steps have run, the stop signals are let in (a
// caller may start the process with them blocked, so that one sent at any
// time is taken there) and the run waits there until a stop is requested.
// TRELVANE_FILE_RECORD=path: every file call is recorded there.
// TRELVANE_PLAN_RECORD=path: the plan of the result file, as placed at the
// start and as written at the end, is recorded there.
// TRELVANE_SCALAR_KERNELS=1: the block kernels' scalar forms only, never
// their vector forms (the same bits either way).
// TRELVANE_FILE_WINDOWS=0|1: an ensemble file's columns are never (0) or
// always (1) computed into mapped windows of the file, wherever it lies.
// TRELVANE_STOP_AFTER_RUNS=k: an ensemble is asked to stop once k of its
// realisations have finished, quietly, as TRELVANE_STOP_AFTER stops a run
// (looked at before each realisation begins).
// TRELVANE_SIGNAL_AFTER_RUNS=k: once k realisations have finished the
// process sends itself SIGTERM and waits until the main thread has taken it,
// so that an ensemble is stopped by a real signal at a known realisation.
// TRELVANE_LOOK_FOR_NON_FINITE=1: the logged values are looked at for ones
// that are not finite even when the parameters keep them all finite.
const char* faultReportPath = nullptr;
long stopAfterRuns = 0;
long signalAfterRuns = 0;
std::atomic<bool> signalSent{false};

int beforeRealisation(long finished) {
  if (signalAfterRuns > 0 && finished >= signalAfterRuns) {
    bool expected = false;
    if (signalSent.compare_exchange_strong(expected, true)) {
      kill(getpid(), SIGTERM);  // to the process: the thread that takes it is the main thread
    }
    // Handled before any realisation begins past the k-th.
    while (rt_InterruptRequested.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }
  return stopAfterRuns > 0 && finished >= stopAfterRuns ? 1 : 0;
}
bool keepRowsInMemory = false;
long long stopAfterSteps = -1;  // unset; 0 stops before the first step
long long signalAfterSteps = -1;
long long holdAtSteps = 0;
long long stepsRun = 0;
bool alwaysLookForNonFinite = false;

enum PauseKind { PAUSE_BEFORE_FILE, PAUSE_STEP, PAUSE_END, PAUSE_ITEM, PAUSE_AFTER_CALL };

struct PausePoint {
  int kind;         // PAUSE_...
  long long count;  // step: the steps; item: the element; after: the call's number
  int call;         // after: RT_CALL_...
  bool reached;     // paused there already: each point pauses once
  char name[64];    // as the caller wrote it, and as it is reported back
};

const int maxPausePoints = 16;
PausePoint pausePoints[maxPausePoints];
int pausePointCount = 0;
int pauseOut = -1;      // to the caller
int pauseIn = -1;       // from the caller
std::mutex pauseMutex;  // a pause of the writer thread and one of the main thread, one at a time
long itemsBegun = 0;
const char* const fileCallNames[] = {"create", "open-folder", "write",  "truncate",
                                     "sync",   "close",       "rename", "remove"};
const int fileCallKinds = sizeof fileCallNames / sizeof fileCallNames[0];
std::atomic<long> fileCallsMade[fileCallKinds];

[[noreturn]] void refuseHooks(const char* variable, const char* value) {
  std::fprintf(stderr, "trelvane: the test hook %s cannot take \"%s\"\n", variable, value);
  std::exit(1);
}

bool writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t done = write(fd, text, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    text += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

// Tells the caller that the run is at `point` and waits until it says go on.
void pauseAt(PausePoint* point) {
  std::lock_guard<std::mutex> one(pauseMutex);
  point->reached = true;
  char line[72];
  const int length = std::snprintf(line, sizeof line, "%s\n", point->name);
  if (!writeAll(pauseOut, line, static_cast<size_t>(length))) return;
  for (;;) {
    char command = 0;
    const ssize_t got = read(pauseIn, &command, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || command != 'a' || !writeAll(pauseOut, "a\n", 2)) return;
  }
}

// Pauses at every point of `kind` that `count` has reached; true when it paused.
bool pauseAtEach(int kind, long long count) {
  bool paused = false;
  for (int i = 0; i < pausePointCount; i++) {
    PausePoint* point = &pausePoints[i];
    if (point->kind != kind || point->reached) continue;
    if ((kind == PAUSE_STEP && count < point->count) ||
        (kind == PAUSE_ITEM && count != point->count)) {
      continue;
    }
    pauseAt(point);
    paused = true;
  }
  return paused;
}

void pauseBeforeItem() { pauseAtEach(PAUSE_ITEM, ++itemsBegun); }

void watchFileCall(void*, const RtFileCallRecord* record) {
  if (record->call < 0 || record->call >= fileCallKinds) return;
  const long made = ++fileCallsMade[record->call];
  for (int i = 0; i < pausePointCount; i++) {
    PausePoint* point = &pausePoints[i];
    if (point->kind == PAUSE_AFTER_CALL && point->call == record->call && point->count == made) {
      pauseAt(point);
    }
  }
}

// A whole positive number, all of `text`; -1 otherwise.
long long wholeNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && errno == 0 && value > 0 ? value : -1;
}

bool readPausePoint(const char* text, PausePoint* point) {
  *point = {};
  if (std::strlen(text) >= sizeof point->name) return false;
  std::strcpy(point->name, text);
  if (std::strcmp(text, "before-file") == 0) {
    point->kind = PAUSE_BEFORE_FILE;
    return true;
  }
  if (std::strcmp(text, "end") == 0) {
    point->kind = PAUSE_END;
    return true;
  }
  if (std::strncmp(text, "step:", 5) == 0 || std::strncmp(text, "item:", 5) == 0) {
    point->kind = text[0] == 's' ? PAUSE_STEP : PAUSE_ITEM;
    point->count = wholeNumber(text + 5);
    return point->count > 0;
  }
  if (std::strncmp(text, "after:", 6) != 0) return false;
  const char* call = text + 6;
  const char* colon = std::strchr(call, ':');
  if (colon == nullptr) return false;
  point->kind = PAUSE_AFTER_CALL;
  point->call = -1;
  for (int k = 0; k < fileCallKinds; k++) {
    if (std::strlen(fileCallNames[k]) == static_cast<size_t>(colon - call) &&
        std::strncmp(call, fileCallNames[k], static_cast<size_t>(colon - call)) == 0) {
      point->call = k;
    }
  }
  point->count = wholeNumber(colon + 1);
  return point->call >= 0 && point->count > 0;
}

void readPausePlan(const char* plan) {
  const char* fds = std::getenv("TRELVANE_PAUSE_FDS");
  if (fds == nullptr || std::sscanf(fds, "%d,%d", &pauseOut, &pauseIn) != 2 || pauseOut < 0 ||
      pauseIn < 0) {
    refuseHooks("TRELVANE_PAUSE_FDS", fds != nullptr ? fds : "");
  }
  bool watchCalls = false;
  for (const char* at = plan; *at != '\0';) {
    const char* comma = std::strchr(at, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - at) : std::strlen(at);
    char text[64];
    if (length >= sizeof text || pausePointCount == maxPausePoints) {
      refuseHooks("TRELVANE_PAUSE_AT", plan);
    }
    std::memcpy(text, at, length);
    text[length] = '\0';
    if (!readPausePoint(text, &pausePoints[pausePointCount])) {
      refuseHooks("TRELVANE_PAUSE_AT", plan);
    }
    watchCalls |= pausePoints[pausePointCount].kind == PAUSE_AFTER_CALL;
    if (pausePoints[pausePointCount].kind == PAUSE_ITEM) {
      zvkCommitFaults.beforeEachItem = pauseBeforeItem;
    }
    pausePointCount++;
    at += length + (comma != nullptr ? 1 : 0);
  }
  if (watchCalls) {
    if (std::getenv("TRELVANE_FILE_RECORD") != nullptr) {
      refuseHooks("TRELVANE_PAUSE_AT", "after: with TRELVANE_FILE_RECORD");
    }
    rt_SetFileRecorder(watchFileCall, nullptr);
  }
}

// The stop signals let in, and the run held until one has asked it to stop.
void holdUntilStopped() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  while (rt_InterruptRequested.load(std::memory_order_acquire) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

extern "C" void writeFaultReport() {
  if (FILE* report = std::fopen(faultReportPath, "w")) {
    std::fprintf(report, "%ld %ld %ld %lld\n", logAllocFaults.allocCount, logAllocFaults.failures,
                 zvkWriteFaults.writeCount, stepsRun);
    std::fclose(report);
  }
}

void applyFaultPlanFromEnvironment() {
  faultReportPath = std::getenv("TRELVANE_FAULT_REPORT");
  if (faultReportPath != nullptr) std::atexit(writeFaultReport);
  if (const char* plan = std::getenv("TRELVANE_FAIL_ALLOC")) {
    char* end = nullptr;
    const long failAt = std::strtol(plan, &end, 10);
    log_SetAllocFaults(failAt, end != nullptr && *end == 'p');
  }
  if (const char* plan = std::getenv("TRELVANE_FAIL_WRITE")) {
    zvk_SetWriteFaults(std::strtol(plan, nullptr, 10));
  }
  if (const char* step = std::getenv("TRELVANE_FAIL_COMMIT")) {
    zvkCommitFaults.failSync = std::strcmp(step, "sync") == 0;
    zvkCommitFaults.failRename = std::strcmp(step, "rename") == 0;
  }
  if (const char* stretch = std::getenv("TRELVANE_RUN_STRETCH")) {
    rtStretchOverride = std::strtoull(stretch, nullptr, 10);
  }
  if (const char* inMemory = std::getenv("TRELVANE_IN_MEMORY")) {
    keepRowsInMemory = std::strcmp(inMemory, "1") == 0;
  }
  if (const char* steps = std::getenv("TRELVANE_STOP_AFTER")) {
    stopAfterSteps = std::strtoll(steps, nullptr, 10);
  }
  if (const char* steps = std::getenv("TRELVANE_SIGNAL_AFTER")) {
    signalAfterSteps = std::strtoll(steps, nullptr, 10);
  }
  if (const char* windows = std::getenv("TRELVANE_FILE_WINDOWS")) {
    rtEnsembleWindows = std::strcmp(windows, "1") == 0 ? 1 : 0;
  }
  if (const char* runs = std::getenv("TRELVANE_STOP_AFTER_RUNS")) {
    stopAfterRuns = std::strtol(runs, nullptr, 10);
    rtBeforeRealisation = beforeRealisation;
  }
  if (const char* runs = std::getenv("TRELVANE_SIGNAL_AFTER_RUNS")) {
    signalAfterRuns = std::strtol(runs, nullptr, 10);
    rtBeforeRealisation = beforeRealisation;
  }
  if (const char* steps = std::getenv("TRELVANE_HOLD_AT")) {
    holdAtSteps = wholeNumber(steps);
    if (holdAtSteps <= 0) refuseHooks("TRELVANE_HOLD_AT", steps);
  }
  if (const char* plan = std::getenv("TRELVANE_PAUSE_AT")) readPausePlan(plan);
  if (const char* record = std::getenv("TRELVANE_FILE_RECORD")) {
    if (rt_RecordFileCallsTo(record) != 0) {
      std::fprintf(stderr, "trelvane: cannot record the file calls in %s\n", record);
      std::exit(1);
    }
  }
  if (const char* plan = std::getenv("TRELVANE_PLAN_RECORD")) {
    zvkPlanRecord = std::fopen(plan, "w");
    if (zvkPlanRecord == nullptr) {
      std::fprintf(stderr, "trelvane: cannot record the plan in %s\n", plan);
      std::exit(1);
    }
  }
  if (const char* scalar = std::getenv("TRELVANE_SCALAR_KERNELS")) {
    if (std::strcmp(scalar, "1") == 0) rt_BlockUseVectorCode(0);
  }
  if (const char* look = std::getenv("TRELVANE_LOOK_FOR_NON_FINITE")) {
    alwaysLookForNonFinite = std::strcmp(look, "1") == 0;
  }
}
#endif

// Whether the run looks for logged values that are not finite: when its
// parameters allow them (the test build can make every run look).
int lookForNonFinite(bool signalsStayFinite) {
#ifdef TRELVANE_FAULT_HOOKS
  if (alwaysLookForNonFinite) return 1;
#endif
  return signalsStayFinite ? 0 : 1;
}

// The run's own texts name the result file as the user knows it.
const char* resultName() { return runSetup.resultName; }

// How a run ends once its file has been dealt with. A stop signal that
// came during the write gave it up: the process ends by that signal. A
// finite run cut short by a stop signal ends by it as well, once its file is
// committed (and with -o -, on standard output), so that callers see it was
// interrupted; a run without a final time is meant to end by a signal and
// returns 0. A failure returns 1.
int endRun(SimModel* model, int status, int fileCreated) {
  const int abandonSignal = rt_AbandonSignal();
  if (abandonSignal != 0 && fileCreated == 0) {
    std::fprintf(stderr, "%s: %s during the write; %s was left as it was\n", modelName,
                 rt_SignalName(abandonSignal), resultName());
    rt_RemovePrivateFolder();
    rt_EndBySignal(abandonSignal);
  }
  if (status != 0) return status;
  model_Terminate();
  if (fileCreated == 0) return 1;
  if (rt_ResultToStandardOutput() && !rt_DeliverResult(runSetup.resultFile)) return 1;
  const int stopSignal = rt_StopSignal();
  if (stopSignal == 0 || model->tFinal < 0.0 || std::isinf(model->tFinal)) return 0;
  // t[0] is the time of the step that would have come next.
  const double reached = model->t[0];
  if (reached > 0.0) {
    std::fprintf(stderr, "%s: stopped by %s at t = %.10g s; %s holds the steps up to there\n",
                 modelName, rt_SignalName(stopSignal), reached - model->stepSize, resultName());
  } else {
    std::fprintf(stderr, "%s: stopped by %s before the first step; %s holds no steps\n", modelName,
                 rt_SignalName(stopSignal), resultName());
  }
  rt_EndBySignal(stopSignal);
}

// Start-up after the command line, in its fixed order, up to the logging:
// run state, non-finite constants, registration, the final-time override,
// sizes and sample times, the timing engine, the run's steps counted once
// (in *runSteps) and its setup. NULL after printing why the run cannot
// start.
SimModel* setUpModel(const CommandLine* line, const char* resultFile, int64_t* runSteps) {
  std::memset(&runState, 0, sizeof runState);
  rt_SetupNonFinites(8);

  SimModel* model = model_Register();
  if (model->errorStatus != nullptr) {
    std::fprintf(stderr, "Error during model registration: %s\n", model->errorStatus);
    return nullptr;
  }
  if (line->finalTime >= 0.0 || line->finalTime == kNoFinalTime) model->tFinal = line->finalTime;
  model_InitSizes();
  model_InitSampleTimes();

  const char* timingError =
      rt_TimingInit(model->numSampleTimes, model->stepSize, model->sampleTimes, model->offsetTimes,
                    model->sampleHits, model->taskIds, model->tStart, &model->timingData);
  if (timingError != nullptr) {
    std::fprintf(stderr, "Failed to initialize sample time engine: %s\n", timingError);
    return nullptr;
  }
  model->solver->solverName = "FixedStepDiscrete";

  // The run's steps, counted once: they size the run number's stretches,
  // settled before anything runs, and tell the logging what it can stream.
  *runSteps = rt_RunStepsAtMost(model);
  if (rt_SetUpRun(line, model, *runSteps, resultFile, &runSetup) != 0) return nullptr;
  // Parameters that keep every value finite need no look for other ones.
  log_LookForNonFinite(lookForNonFinite(model_SignalsStayFinite(&modelParams)));
  return model;
}

// The logging context of a single run, with the record of its making for a
// run made with -p or -run. False after saying why it cannot start.
bool startLogging(SimModel* model, int64_t runSteps) {
  int64_t loggedSteps = runSteps;
#ifdef TRELVANE_FAULT_HOOKS
  if (keepRowsInMemory) loggedSteps = 0;
#endif
  runState.errorMessage = log_StartLogging(model->logInfo, model->tFinal, model->stepSize,
                                           &model->errorStatus, loggedSteps);
  // A run made with -p or -run says so in its file: the record's shape is
  // known now, so the file's plan places it with the rest.
  if (runState.errorMessage == nullptr && !runSetup.fromDefaults) {
    runState.errorMessage = rt_AddRunRecord(&runSetup, model->logInfo);
    if (runState.errorMessage != nullptr) log_DestroyContext(model->logInfo);
  }
  if (runState.errorMessage != nullptr) {
    std::fprintf(stderr, "Error starting data logging: %s\n", runState.errorMessage);
    return false;
  }
  return true;
}

// The model's start, the block threads and the result file, planned
// before the first step. False when the file cannot be made or written:
// the run then makes no step.
bool startModel(SimModel* model) {
  std::printf("\n** starting the model **\n");
  model_Start();
  runSetup.sourceStart[0] = modelSourceStarts.source1;
  runSetup.sourceStart[1] = modelSourceStarts.source2;
  if (model->errorStatus != nullptr) runState.stopRequested = 1;
  if (model->tFinal == kNoFinalTime)
    std::printf("\n**May run forever. Model stop time set to infinity.**\n");
  rt_PrepareBlocks();
#ifdef TRELVANE_FAULT_HOOKS
  pauseAtEach(PAUSE_BEFORE_FILE, 0);
#endif
  return log_StartResultFile(runSetup.resultFile, model->logInfo, rt_ThreadsRequested()) == 0;
}

// The run loop: steps until the end of the run is reached, a stop is
// requested or a write of the result file fails, then one extra step at
// the final time itself. True when that final step ran (the run finished).
bool runLoop(SimModel* model, ProgressMeter* progress, bool fileFailed) {
  while (runState.stopRequested == 0 && !fileFailed) {
    if (rt_InterruptRequested.load(std::memory_order_acquire) != 0) {
      runState.stopRequested = 1;
      break;
    }
#ifdef TRELVANE_FAULT_HOOKS
    if (stopAfterSteps >= 0 && progress->steps >= stopAfterSteps) {
      runState.stopRequested = 1;
      break;
    }
    if (signalAfterSteps >= 0 && progress->steps >= signalAfterSteps) {
      signalAfterSteps = -1;
      std::raise(SIGTERM);  // the stop handler takes it at once; seen at the loop's next test
      continue;
    }
    // After a pause the loop looks at once at what the caller did there.
    if (pausePointCount > 0 && pauseAtEach(PAUSE_STEP, progress->steps)) continue;
    if (holdAtSteps > 0 && progress->steps >= holdAtSteps) {
      holdAtSteps = 0;
      holdUntilStopped();
      continue;
    }
#endif
    if (!rt_LoopWouldStep(model)) break;
    progress->steps += rt_StepBlock(model);  // a block while the end is far, else one step
    if (progress->steps >= progress->nextCheckStep) rt_ProgressCheck(progress, model->t[0]);
    fileFailed = log_ResultFileFailed(model->logInfo) != 0;  // a failed write ends the run at once
  }
  if (runState.stopRequested != 0 || model->stopRequested != 0 || fileFailed) return false;
  rt_StepOnce(model);
  progress->steps++;
  return runState.stopRequested == 0;
}

// The messages of a run that failed, after its file was written (and not
// committed); 0 when it did not fail, else 1.
int reportFailure(const SimModel* model, const char* stretchFailure) {
  if (runState.errorMessage != nullptr) {
    std::fprintf(stderr, "%s\n", runState.errorMessage);
  } else if (runState.overrunCount != 0) {
    std::fprintf(stderr, "%s: ISR overrun - base sampling rate is too fast\n", modelName);
  } else if (model->errorStatus != nullptr) {
    std::fprintf(stderr, "%s\n", model->errorStatus);
  } else if (stretchFailure != nullptr) {
    std::fprintf(stderr, "%s; %s was left as it was\n", stretchFailure, resultName());
  } else {
    return 0;
  }
  return 1;
}

// The end of the run: the outcome settled before the write (a run that is
// going to report an error writes its file, with the same messages, but
// commits nothing; with -run, a source that drew past its stretch may have
// met another run's states, and such a run commits nothing either), the
// record completed, the file written, then the messages.
int finishRun(SimModel* model, bool finished, long long steps) {
  const char* stretchFailure =
      rt_RunStretchFailure(&runSetup, modelStates.seed1, modelStates.seed2);
  const bool runFailed = runState.errorMessage != nullptr || runState.overrunCount != 0 ||
                         model->errorStatus != nullptr || stretchFailure != nullptr;
  const double lastTime = finished ? runSetup.finalTime : steps > 0 ? runState.lastStepTime : NAN;
  rt_CompleteRunRecord(&runSetup, model->logInfo, lastTime);
  NonFiniteCount nonFinite;
  rt_CountNonFinite(model, &nonFinite);
#ifdef TRELVANE_FAULT_HOOKS
  pauseAtEach(PAUSE_END, 0);
#endif
  const int fileCreated = log_StopLogging(runSetup.resultFile, model->logInfo, runFailed ? 0 : 1);
  const int status = reportFailure(model, stretchFailure);
  if (fileCreated != 0) rt_ReportNonFinite(&nonFinite);
  return endRun(model, status, fileCreated);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would be handed
  // to it, and the texts printed there would land in the file.
  rt_OpenStandardDescriptors();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // From here on a stop signal is a stop request; one that comes during
  // start-up ends the run before its first step, and the file is still
  // written (one that comes while a parameter file is read ends the
  // program at once).
  rt_InstallStopHandlers(&rt_InterruptRequested);
#ifdef TRELVANE_FAULT_HOOKS
  applyFaultPlanFromEnvironment();
#endif

  // --help and --version answer wherever they stand; -q and -o - say where
  // the texts go before any is printed.
  EarlyOptions early;
  rt_ScanEarlyOptions(argc, argv, &early);
  if (early.answer != EARLY_NO_ANSWER) {
    rt_PrintAnswer(early.answer);
    return 0;
  }
  if (!rt_RouteTexts(&early)) return 1;
  CommandLine line;
  if (rt_ParseCommandLine(argc, argv, &line) != COMMAND_LINE_RUN) return 1;
  // -j or TRELVANE_THREADS, refused before anything runs.
  if (rt_ConfigureThreadsFrom(line.threads) != 0) return 1;
  const char* resultFile = nullptr;
  if (!rt_PrepareResult(&line, &resultFile)) return 1;

  int64_t runSteps = 0;
  SimModel* model = setUpModel(&line, resultFile, &runSteps);
  if (model == nullptr) return 1;
  // An ensemble (-run A-B) brings up its logging and runs its realisations
  // on the pool's threads itself.
  if (runSetup.lastRun != 0) {
    return rt_RunEnsemble(model, runSteps, &runSetup, progressDelaySeconds(),
                          rt_StderrIsTerminal() != 0 && line.quiet == 0);
  }
  if (!startLogging(model, runSteps)) return 1;
  // The rows of the run go into the file as they are computed: a file that
  // cannot be made or written ends the run before its first step.
  const bool fileFailed = !startModel(model);
  ProgressMeter progress;
  rt_ProgressStart(&progress, model->tFinal, rt_StderrIsTerminal() != 0 && line.quiet == 0,
                   progressDelaySeconds());
  const bool finished = runLoop(model, &progress, fileFailed);
#ifdef TRELVANE_FAULT_HOOKS
  stepsRun = progress.steps;
#endif
  rt_ProgressErase(&progress);
  return finishRun(model, finished, progress.steps);
}
