// Program entry: start-up, the run loop and shutdown.
//
// The command line (driver/options.cpp) is read first; nothing runs when
// it is refused or only asks for the help or the version. Start-up then
// runs in a fixed order: run state, non-finite constants, model
// registration, the final-time override, sizes and sample times, the
// timing engine, the run's steps counted once and its setup (driver/
// runplan.cpp: a run number's stretches of the generator's cycle), the
// logging context (told how many steps the run makes, so that the logging
// points of a finite run stream their rows into the result file) with, for
// a run made with -p or -run, the record of its making (driver/
// provenance.cpp), the model's start, the block threads, then the result
// file itself, planned before the first step. The loop steps until
// t * 2^-52 is no longer below tFinal - t, a stop is requested or a write
// of the result file fails, then runs one extra step at the final time
// itself. Shutdown writes the result file whatever way the run ended and
// commits it only when the run succeeded (with -run, neither random source
// may have left its stretch), then reports; the exit status is 1 whenever
// something failed or the result file is not there, and a finite run cut
// short by a stop signal ends by that signal once its file is committed.
//
// Built a second time with TRELVANE_FAULT_HOOKS for the tests only: that
// build reads a plan of injected allocation and write failures from the
// environment, can keep every variable in memory as a run of unknown length
// does, can stop a run after a number of steps (quietly or by a signal),
// and can record every file call it makes.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef TRELVANE_FAULT_HOOKS
#include <thread>
#endif

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "platform/platform.h"
#include "resultfile/resultfile.h"
#include "sim/sim.h"

namespace {

const char* const modelName = "trelvane";  // fixed text of the overrun message
const double overrideNoLimit = -1.0;       // the final time of a run without end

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
// TRELVANE_FAULT_REPORT=path: at exit, "allocations refused writes" go there,
// so a sweep knows when it has passed the last allocation or write.
// TRELVANE_FAIL_COMMIT=sync|rename: that step of the commit fails.
// TRELVANE_WRITE_PAUSE=seconds: the end-of-run write pauses before each
// variable, so that a test can send a signal while it is under way.
// TRELVANE_RUN_STRETCH=draws: -run's stretch of each source, instead of the
// one computed from the final time, so that a source can be made to leave it.
// TRELVANE_IN_MEMORY=1: the logging is not told the run's length, so every
// variable keeps its rows in memory and the file is written at the end.
// TRELVANE_STOP_AFTER=n: a stop is requested once n steps have run, looked
// at between blocks as a stop signal is.
// TRELVANE_SIGNAL_AFTER=n: once n steps have run the process sends itself
// SIGTERM, so that a run is stopped by a real signal at a known step.
// TRELVANE_FILE_RECORD=path: every file call is recorded there.
// TRELVANE_PLAN_RECORD=path: the plan of the result file, as placed at the
// start and as written at the end, is recorded there.
// TRELVANE_SCALAR_KERNELS=1: the block kernels' scalar forms only, never
// their vector forms (the same bits either way).
const char* faultReportPath = nullptr;
double writePauseSeconds = 0.0;
bool keepRowsInMemory = false;
long long stopAfterSteps = 0;
long long signalAfterSteps = 0;
long long stepsRun = 0;

void pauseBeforeItem() {
  std::this_thread::sleep_for(std::chrono::duration<double>(writePauseSeconds));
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
  if (const char* pause = std::getenv("TRELVANE_WRITE_PAUSE")) {
    writePauseSeconds = std::strtod(pause, nullptr);
    zvkCommitFaults.beforeEachItem = pauseBeforeItem;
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
}
#endif

// How a run ends once its file has been dealt with. A stop signal that
// came during the write gave it up: the process ends by that signal. A
// finite run cut short by a stop signal ends by it as well, once its file is
// committed, so that callers see it was interrupted; a run without a final
// time is meant to end by a signal and returns 0. A failure returns 1.
int endRun(SimModel* model, int status, int fileCreated) {
  const char* resultFileName = runSetup.resultFile;
  const int abandonSignal = rt_AbandonSignal();
  if (abandonSignal != 0 && fileCreated == 0) {
    std::fprintf(stderr, "%s: %s during the write; %s was left as it was\n", modelName,
                 rt_SignalName(abandonSignal), resultFileName);
    rt_EndBySignal(abandonSignal);
  }
  if (status != 0) return status;
  model_Terminate();
  if (fileCreated == 0) return 1;
  const int stopSignal = rt_StopSignal();
  if (stopSignal == 0 || model->tFinal < 0.0 || std::isinf(model->tFinal)) return 0;
  // t[0] is the time of the step that would have come next.
  const double reached = model->t[0];
  if (reached > 0.0) {
    std::fprintf(stderr, "%s: stopped by %s at t = %.10g s; %s holds the steps up to there\n",
                 modelName, rt_SignalName(stopSignal), reached - model->stepSize, resultFileName);
  } else {
    std::fprintf(stderr, "%s: stopped by %s before the first step; %s holds no steps\n", modelName,
                 rt_SignalName(stopSignal), resultFileName);
  }
  rt_EndBySignal(stopSignal);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would be handed
  // to it, and the texts printed there would land in the file.
  rt_OpenStandardDescriptors();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // From here on a stop signal is a stop request; one that comes during
  // start-up ends the run before its first step, and the file is still written.
  rt_InstallStopHandlers(&rt_InterruptRequested);
#ifdef TRELVANE_FAULT_HOOKS
  applyFaultPlanFromEnvironment();
#endif

  CommandLine line;
  const int parsed = rt_ParseCommandLine(argc, argv, &line);
  if (parsed == COMMAND_LINE_ANSWERED) return 0;  // --help, --version
  if (parsed != COMMAND_LINE_RUN) return 1;
  if (rt_ConfigureThreads() != 0) return 1;  // TRELVANE_THREADS, refused before anything runs

  std::memset(&runState, 0, sizeof runState);
  rt_SetupNonFinites(8);

  SimModel* model = model_Register();
  if (model->errorStatus != nullptr) {
    std::fprintf(stderr, "Error during model registration: %s\n", model->errorStatus);
    return 1;
  }
  if (line.finalTime >= 0.0 || line.finalTime == overrideNoLimit) model->tFinal = line.finalTime;
  model_InitSizes();
  model_InitSampleTimes();

  const char* timingError =
      rt_TimingInit(model->numSampleTimes, model->stepSize, model->sampleTimes, model->offsetTimes,
                    model->sampleHits, model->taskIds, model->tStart, &model->timingData);
  if (timingError != nullptr) {
    std::fprintf(stderr, "Failed to initialize sample time engine: %s\n", timingError);
    return 1;
  }
  model->solver->solverName = "FixedStepDiscrete";

  // The run's steps, counted once: they size the run number's stretches,
  // settled before anything runs, and tell the logging what it can stream.
  const int64_t runSteps = rt_RunStepsAtMost(model);
  if (rt_SetUpRun(&line, model, runSteps, &runSetup) != 0) return 1;
  int64_t loggedSteps = runSteps;
#ifdef TRELVANE_FAULT_HOOKS
  if (keepRowsInMemory) loggedSteps = 0;
#endif
  runState.errorMessage = log_StartLogging(model->logInfo, model->tFinal, model->stepSize,
                                           &model->errorStatus, loggedSteps);
  // A run made with -p or -run says so in its file: the record is known now,
  // so the file's plan places it with the rest.
  if (runState.errorMessage == nullptr && !runSetup.fromDefaults) {
    runState.errorMessage = rt_AddRunRecord(&runSetup, model->logInfo);
    if (runState.errorMessage != nullptr) log_DestroyContext(model->logInfo);
  }
  if (runState.errorMessage != nullptr) {
    std::fprintf(stderr, "Error starting data logging: %s\n", runState.errorMessage);
    return 1;
  }

  std::printf("\n** starting the model **\n");
  model_Start();
  if (model->errorStatus != nullptr) runState.stopRequested = 1;
  if (model->tFinal == overrideNoLimit)
    std::printf("\n**May run forever. Model stop time set to infinity.**\n");
  rt_PrepareBlocks();
  // The rows of the run go into the file as they are computed: a file that
  // cannot be made or written ends the run before its first step.
  bool fileFailed =
      log_StartResultFile(runSetup.resultFile, model->logInfo, rt_ThreadsRequested()) != 0;

  ProgressMeter progress;
  rt_ProgressStart(&progress, model->tFinal, rt_StderrIsTerminal(), progressDelaySeconds());

  while (runState.stopRequested == 0 && !fileFailed) {
    if (rt_InterruptRequested.load(std::memory_order_acquire) != 0) {
      runState.stopRequested = 1;
      break;
    }
#ifdef TRELVANE_FAULT_HOOKS
    if (stopAfterSteps > 0 && progress.steps >= stopAfterSteps) {
      runState.stopRequested = 1;
      break;
    }
    if (signalAfterSteps > 0 && progress.steps >= signalAfterSteps) {
      signalAfterSteps = 0;
      std::raise(SIGTERM);  // the stop handler takes it at once; seen at the loop's next test
      continue;
    }
#endif
    if (!rt_LoopWouldStep(model)) break;
    progress.steps += rt_StepBlock(model);  // a block while the end is far, else one step
    if (progress.steps >= progress.nextCheckStep) rt_ProgressCheck(&progress, model->t[0]);
    fileFailed = log_ResultFileFailed(model->logInfo) != 0;  // a failed write ends the run at once
  }
  if (runState.stopRequested == 0 && model->stopRequested == 0 && !fileFailed) {
    rt_StepOnce(model);
    progress.steps++;
  }
#ifdef TRELVANE_FAULT_HOOKS
  stepsRun = progress.steps;
#endif
  rt_ProgressErase(&progress);

  // The outcome is settled before the write: a run that is going to report
  // an error writes its file (with the same messages) but commits nothing.
  // With -run, a source that drew past its stretch may have met another
  // run's states: such a run commits nothing.
  const char* stretchFailure =
      rt_RunStretchFailure(&runSetup, modelStates.seed1, modelStates.seed2);
  const bool runFailed = runState.errorMessage != nullptr || runState.overrunCount != 0 ||
                         model->errorStatus != nullptr || stretchFailure != nullptr;
  const int fileCreated = log_StopLogging(runSetup.resultFile, model->logInfo, runFailed ? 0 : 1);

  int status = 0;
  if (runState.errorMessage != nullptr) {
    std::fprintf(stderr, "%s\n", runState.errorMessage);
    status = 1;
  } else if (runState.overrunCount != 0) {
    std::fprintf(stderr, "%s: ISR overrun - base sampling rate is too fast\n", modelName);
    status = 1;
  } else if (model->errorStatus != nullptr) {
    std::fprintf(stderr, "%s\n", model->errorStatus);
    status = 1;
  } else if (stretchFailure != nullptr) {
    std::fprintf(stderr, "%s; %s was left as it was\n", stretchFailure, runSetup.resultFile);
    status = 1;
  }
  return endRun(model, status, fileCreated);
}
