// Benchmarks of one model step against the bare arithmetic it performs, of
// the two kernels on their own, and of the end-of-run write.
//
// The full step is rt_StepOnce on a model and logging context brought up in
// the driver's own order. The bare loop does the same arithmetic into flat
// arrays with nothing around it: its own Schrage uniform and polar Gaussian,
// the 101-tap transposed-form update, the 50-sample delay line and one store
// per logged value (the time into a 1000-row ring, as "tout" keeps it). The
// first steps of both are compared bit for bit before anything is timed, and
// every interleaved round at the end compares all 1,000,000 steps, so the
// ratio compares equal work. Both start each run on freshly allocated,
// untouched buffers, so both pay the first-touch page faults a real run pays.
//
// The logarithm benchmarks time rt_Log against the C library's log over the
// same arrays of arguments: the sums of squares s in (0, 1] that the model's
// polar draws produce, and general doubles over the whole exponent range;
// rt_LogBlock over the same arrays, with its vector path and forced scalar.
//
// The realisation benchmark times one realisation at -tf 10 over the paths
// made once (model_RealiseSteps), as an ensemble makes each of its columns,
// after comparing one with the program's own steps bit for bit.
//
// The write benchmark times log_StopLogging of a 1,000,000-step run against
// one fwrite of as many bytes, both into a memory-backed folder when there is
// one. The final lines print the ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bare_draws.h"
#include "driver/driver.h"
#include "logging/logging.h"
#include "model/blocks.h"
#include "model/model.h"
#include "resultfile/resultfile.h"
#include "sim/sim.h"

namespace {

const long kRunSteps = 1000000;
const double kRunFinalTime = 200.0;  // 1,000,001 rows: room for every step of a run
const int kTimeRows = 1000;          // "tout" keeps its latest 1000 rows
const long kCheckSteps = 2500;       // past the delay line, the filter span and two wraps of "tout"
const int kInterleavedRounds = 15;

// The model's constants, as the bare loop uses them.
const uint32_t kPreparedSeed41 = 41u << 16;  // seed 41 after preparation
const double kGain = 0.7071067811865476;
const double kBias = 0.0;
const double kStdDev = 1.0;
const double kMean = 0.0;
const double kStepSize = 0.0002;
const int kDelayLength = 50;
const int kTaps = 101;

char scratchFolder[256];
char resultPath[300];

// Every failure ends the run; the scratch folder goes with it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "trelvane_bench: %s\n", what);
  if (resultPath[0] != '\0') std::remove(resultPath);
  if (scratchFolder[0] != '\0') rmdir(scratchFolder);
  std::exit(1);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long minorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// ---- The program, set up as the driver does --------------------------------

SimModel* startProgramRun(double finalTime) {
  std::memset(&runState, 0, sizeof runState);
  rt_SetupNonFinites(8);
  SimModel* model = model_Register();
  if (model->errorStatus != nullptr) fail("model registration failed");
  model->tFinal = finalTime;
  model_InitSizes();
  model_InitSampleTimes();
  const char* timingError =
      rt_TimingInit(model->numSampleTimes, model->stepSize, model->sampleTimes, model->offsetTimes,
                    model->sampleHits, model->taskIds, model->tStart, &model->timingData);
  if (timingError != nullptr) fail(timingError);
  model->solver->solverName = "FixedStepDiscrete";
  runState.errorMessage =
      log_StartLogging(model->logInfo, model->tFinal, model->stepSize, &model->errorStatus);
  if (runState.errorMessage != nullptr) fail(runState.errorMessage);
  model_Start();
  if (model->errorStatus != nullptr) fail(model->errorStatus);
  return model;
}

void runProgramSteps(SimModel* model, long steps) {
  for (long k = 0; k < steps; ++k) rt_StepOnce(model);
  if (runState.stopRequested != 0 || runState.overrunCount != 0) fail("a step stopped the run");
}

// Frees the logging context without writing the result file.
void discardProgramRun(SimModel* model) { log_DestroyContext(model->logInfo); }

const double* loggedSignal(const SimModel* model, const char* name) {
  for (const StructLogVariable* v = model->logInfo->context->structVarList; v != nullptr;
       v = v->next) {
    if (std::strcmp(v->name, name) == 0) return static_cast<const double*>(v->signals.values->re);
  }
  fail("logging point missing");
}

// ---- The bare loop -----------------------------------------------------------

struct BareBuffers {
  double* output;  // y of every step
  double* noise;   // weight2 of every step
  double* time;    // ring of kTimeRows times
};

BareBuffers allocateBareBuffers(long steps) {
  BareBuffers b;
  b.output = static_cast<double*>(std::malloc(static_cast<size_t>(steps + 1) * sizeof(double)));
  b.noise = static_cast<double*>(std::malloc(static_cast<size_t>(steps + 1) * sizeof(double)));
  b.time = static_cast<double*>(std::malloc(kTimeRows * sizeof(double)));
  if (b.output == nullptr || b.noise == nullptr || b.time == nullptr) fail("out of memory");
  return b;
}

void freeBareBuffers(BareBuffers* b) {
  std::free(b->output);
  std::free(b->noise);
  std::free(b->time);
}

// Kept out of line so that the checked and the timed loop are the same code.
__attribute__((noinline)) void runBareLoop(long steps, const BareBuffers& out) {
  double taps[kTaps];
  std::memcpy(taps, modelParams.filterNum, sizeof taps);
  double z[kTaps] = {};  // z[100] stays 0.0
  double delay[kDelayLength + 1] = {};
  int delayIndex = kDelayLength - 1;
  int pulseCounter = 0;
  uint32_t seed1 = kPreparedSeed41;
  uint32_t seed2 = kPreparedSeed41;
  double noise1 = bareGaussian(&seed1) * kStdDev + kMean;
  double noise2 = bareGaussian(&seed2) * kStdDev + kMean;
  double tick = 0.0;
  double t = 0.0;
  int timeRow = 0;

  for (long k = 0; k < steps; ++k) {
    const double weight1 = kGain * noise1 + kBias;
    const double delayed = delay[delayIndex];
    const double pulse = (pulseCounter < 1 && pulseCounter >= 0) ? 1.0 : 0.0;  // width 1
    pulseCounter = pulseCounter < 1 ? pulseCounter + 1 : 0;                    // period 2
    const double filtered = pulse * taps[0] + z[0];
    for (int j = 0; j < kTaps - 1; ++j) z[j] = z[j + 1] + pulse * taps[j + 1];
    const double weight2 = kGain * noise2 + kBias;

    out.output[k] = (weight1 * delayed) + (filtered * weight2);
    out.noise[k] = weight2;
    out.time[timeRow] = t;
    if (++timeRow == kTimeRows) timeRow = 0;

    noise1 = bareGaussian(&seed1) * kStdDev + kMean;
    delay[delayIndex] = pulse;
    if (++delayIndex >= kDelayLength) delayIndex -= kDelayLength;
    noise2 = bareGaussian(&seed2) * kStdDev + kMean;
    tick += 1.0;
    t = tick * kStepSize + 0.0;
  }
}

// ---- Honesty check -------------------------------------------------------------

void compareDoubles(const double* program, const double* bare, long count, const char* what) {
  for (long k = 0; k < count; ++k) {
    if (std::memcmp(&program[k], &bare[k], sizeof(double)) != 0) {
      std::fprintf(stderr,
                   "trelvane_bench: %s differs at row %ld: %.17g (program) vs %.17g (bare)\n", what,
                   k, program[k], bare[k]);
      fail("the bare loop does not compute what the program logs");
    }
  }
}

void compareRuns(const SimModel* model, const BareBuffers& bare, long steps) {
  compareDoubles(loggedSignal(model, "RayleighPDFOutput"), bare.output, steps, "RayleighPDFOutput");
  compareDoubles(loggedSignal(model, "AWGN"), bare.noise, steps, "AWGN");
  const LogVariable* tout = model->logInfo->context->timeVar;
  if (tout == nullptr || tout->nRows != kTimeRows) fail("tout is not a 1000-row ring");
  if (tout->writeRow != static_cast<int32_t>(steps % kTimeRows)) fail("tout write row differs");
  compareDoubles(static_cast<const double*>(tout->re), bare.time,
                 steps < kTimeRows ? steps : kTimeRows, "tout");
}

// Runs the first steps of both and aborts on the first differing bit; the
// known first weight anchors both against an error they could share.
void checkBareLoopMatchesProgram() {
  SimModel* model = startProgramRun(kRunFinalTime);
  runProgramSteps(model, kCheckSteps);
  BareBuffers bare = allocateBareBuffers(kCheckSteps);
  runBareLoop(kCheckSteps, bare);
  compareRuns(model, bare, kCheckSteps);
  if (!(std::fabs(bare.noise[0] - -0.190153557368) < 1e-12)) fail("first AWGN value is wrong");
  // After 2500 steps the ring's oldest row, 500, holds the time of step 1500.
  if (!(std::fabs(bare.time[500] - 0.3) < 1e-12)) fail("logged time is wrong");
  freeBareBuffers(&bare);
  discardProgramRun(model);
}

// ---- Timed runs ------------------------------------------------------------------

double bestFullRunSeconds = 0.0;
double bestBareRunSeconds = 0.0;
double bestWriteSeconds = 0.0;
double bestFwriteSeconds = 0.0;
double bestFreeSeconds = 0.0;

void keepBest(double* best, double seconds) {
  if (*best == 0.0 || seconds < *best) *best = seconds;
}

size_t resultFileBytes = 0;
long resultFileWrites = 0;

void makeScratchFolder() {
  struct stat info;
  const char* base = (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode)) ? "/dev/shm" : "/tmp";
  std::snprintf(scratchFolder, sizeof scratchFolder, "%s/trelvane_bench.XXXXXX", base);
  if (mkdtemp(scratchFolder) == nullptr) fail("cannot make a scratch folder");
  std::snprintf(resultPath, sizeof resultPath, "%s/trelvane.zvk", scratchFolder);
}

// log_StopLogging announces the file on standard output; the benchmark's
// own report must not be interleaved with it.
int savedStdout = -1;

void silenceStdout() {
  std::fflush(stdout);
  savedStdout = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  if (savedStdout < 0 || devNull < 0) fail("cannot redirect standard output");
  dup2(devNull, 1);
  close(devNull);
}

void restoreStdout() {
  std::fflush(stdout);
  dup2(savedStdout, 1);
  close(savedStdout);
}

size_t fileBytes(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) fail("result file missing");
  return static_cast<size_t>(info.st_size);
}

// Writes the result file of a finished 1,000,000-step run; returns the time.
double timeResultFileWrite(SimModel* model) {
  std::remove(resultPath);
  const long writesBefore = zvkWriteFaults.writeCount;
  silenceStdout();
  const auto start = std::chrono::steady_clock::now();
  const int kept = log_StopLogging(resultPath, model->logInfo, 1);
  const double seconds = secondsSince(start);
  restoreStdout();
  if (!kept) fail("the result file was not written");
  resultFileWrites = zvkWriteFaults.writeCount - writesBefore;
  resultFileBytes = fileBytes(resultPath);
  return seconds;
}

void BM_FullStep(benchmark::State& state) {
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SimModel* model = startProgramRun(kRunFinalTime);
    const long faultsBefore = minorFaults();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (long k = 0; k < kRunSteps; ++k) rt_StepOnce(model);
    const double seconds = secondsSince(start);
    state.PauseTiming();
    faults += minorFaults() - faultsBefore;
    keepBest(&bestFullRunSeconds, seconds);
    if (runState.stopRequested != 0 || runState.overrunCount != 0) fail("a step stopped the run");
    discardProgramRun(model);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRunSteps);
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_BareLoop(benchmark::State& state) {
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BareBuffers bare = allocateBareBuffers(kRunSteps);
    const long faultsBefore = minorFaults();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    runBareLoop(kRunSteps, bare);
    const double seconds = secondsSince(start);
    state.PauseTiming();
    faults += minorFaults() - faultsBefore;
    keepBest(&bestBareRunSeconds, seconds);
    benchmark::DoNotOptimize(bare.output[kRunSteps - 1]);
    freeBareBuffers(&bare);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRunSteps);
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_GaussianDraw(benchmark::State& state) {
  uint32_t seed = rt_PrepareSeed(41);
  for (auto _ : state) benchmark::DoNotOptimize(rt_GaussianDraw(&seed));
}

void BM_BareGaussianDraw(benchmark::State& state) {
  uint32_t seed = kPreparedSeed41;
  for (auto _ : state) benchmark::DoNotOptimize(bareGaussian(&seed));
}

// ---- The logarithm ---------------------------------------------------------------

const int kLogArgs = 4096;

// The model's own sums of squares, from the first accepted pairs of seed 41.
const double* modelLogArgs() {
  static double args[kLogArgs];
  static bool made = false;
  if (!made) {
    uint32_t seed = kPreparedSeed41;
    for (int n = 0; n < kLogArgs;) {
      const double x = 2.0 * bareUniform(&seed) - 1.0;
      const double y = 2.0 * bareUniform(&seed) - 1.0;
      const double s = x * x + y * y;
      if (s <= 1.0) args[n++] = s;
    }
    made = true;
  }
  return args;
}

// Positive normal doubles with random exponents and mantissas.
const double* generalLogArgs() {
  static double args[kLogArgs];
  static bool made = false;
  if (!made) {
    uint64_t r = 0x9E3779B97F4A7C15ull;
    for (int n = 0; n < kLogArgs; ++n) {
      r ^= r << 13;
      r ^= r >> 7;
      r ^= r << 17;
      const uint64_t bits = ((1 + (r >> 52) % 2046) << 52) | (r & 0x000FFFFFFFFFFFFFull);
      std::memcpy(&args[n], &bits, sizeof bits);
    }
    made = true;
  }
  return args;
}

template <double (*Log)(double)>
void timeLog(benchmark::State& state, const double* args) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Log(args[i]));
    i = (i + 1) & (kLogArgs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

double stdLog(double x) { return std::log(x); }

void BM_StdLog_ModelArgs(benchmark::State& state) { timeLog<stdLog>(state, modelLogArgs()); }
void BM_RtLog_ModelArgs(benchmark::State& state) { timeLog<rt_Log>(state, modelLogArgs()); }
void BM_StdLog_GeneralArgs(benchmark::State& state) { timeLog<stdLog>(state, generalLogArgs()); }
void BM_RtLog_GeneralArgs(benchmark::State& state) { timeLog<rt_Log>(state, generalLogArgs()); }

// rt_LogBlock over the whole array per iteration; items are elements.
void timeLogBlock(benchmark::State& state, const double* args, int forceScalar) {
  static double out[kLogArgs];
  rt_BlockUseVectorCode(forceScalar != 0 ? 0 : 1);
  for (auto _ : state) {
    rt_LogBlock(args, out, kLogArgs);
    benchmark::DoNotOptimize(out[kLogArgs - 1]);
    benchmark::ClobberMemory();
  }
  state.counters["vectors"] = model_Kernels().vector;
  rt_BlockUseVectorCode(1);
  state.SetItemsProcessed(state.iterations() * kLogArgs);
}

void BM_RtLogBlock_ModelArgs(benchmark::State& state) { timeLogBlock(state, modelLogArgs(), 0); }
void BM_RtLogBlockScalar_ModelArgs(benchmark::State& state) {
  timeLogBlock(state, modelLogArgs(), 1);
}
void BM_RtLogBlock_GeneralArgs(benchmark::State& state) {
  timeLogBlock(state, generalLogArgs(), 0);
}

// Orders 100 and 0 on one sample of one channel, as the model calls it; the
// input alternates 1, 0 like the pulse train.
void BM_TransposedFilter_100_0(benchmark::State& state) {
  double z[kTaps] = {};
  double x = 1.0;
  double y = 0.0;
  for (auto _ : state) {
    rt_TransposedFilter(&x, &y, z, kTaps, 1, 1, modelParams.filterNum, 100, modelParams.filterDen,
                        0, 1);
    benchmark::DoNotOptimize(y);
    x = 1.0 - x;
  }
}

void BM_BareFilter101(benchmark::State& state) {
  double taps[kTaps];
  std::memcpy(taps, modelParams.filterNum, sizeof taps);
  double z[kTaps] = {};
  double x = 1.0;
  for (auto _ : state) {
    double y = x * taps[0] + z[0];
    for (int j = 0; j < kTaps - 1; ++j) z[j] = z[j + 1] + x * taps[j + 1];
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
    x = 1.0 - x;
  }
}

// ---- A realisation over the deterministic paths ------------------------------------

// One realisation at -tf 10 (50,001 steps) as an ensemble makes it: the
// paths made once beforehand, then each iteration the realisation of
// another run number (its sources' start states as -run K gives them),
// streamed in pieces of 16,384 steps into one thread's buffers. Before
// anything is timed, realisation 0 is compared bit for bit with the
// program's own steps.
const int64_t kRealisationSteps = 50001;
const int kRealisationPiece = 16384;
double bestRealisationSeconds = 0.0;

ModelPaths* realisationPaths() {
  static ModelPaths* paths = nullptr;
  if (paths == nullptr) {
    paths = model_NewPaths(&modelParams, 0, kRealisationSteps);
    if (paths == nullptr) fail("out of memory");
  }
  return paths;
}

// Realisation `run` (0: the default seeds) into y[] and w[].
void realise(uint64_t run, RealisationScratch* scratch, double* y, double* w) {
  const uint64_t stretch = 2 * (7 * (kRealisationSteps + 1) / 5) + 256;
  const uint64_t jump1 = run == 0 ? 0 : 2 * (run - 1) * stretch;
  const uint64_t jump2 = run == 0 ? 0 : (2 * run - 1) * stretch;
  RealisationState r;
  model_StartRealisation(realisationPaths(), model_SourceStart(modelParams.noise1Seed, jump1),
                         model_SourceStart(modelParams.noise2Seed, jump2), &r);
  for (int64_t k = 0; k < kRealisationSteps; k += kRealisationPiece) {
    const int64_t left = kRealisationSteps - k;
    const int count = left < kRealisationPiece ? static_cast<int>(left) : kRealisationPiece;
    model_RealiseSteps(realisationPaths(), &r, k, count, y, w, scratch);
  }
}

void checkRealisationMatchesProgram() {
  RealisationScratch* scratch = model_NewRealisationScratch();
  double* y = static_cast<double*>(std::malloc(kRealisationSteps * sizeof(double)));
  double* w = static_cast<double*>(std::malloc(kRealisationSteps * sizeof(double)));
  if (scratch == nullptr || y == nullptr || w == nullptr) fail("out of memory");
  SimModel* model = startProgramRun(kRunFinalTime);
  runProgramSteps(model, kRealisationSteps);
  // Whole pieces into the same buffers: compare piece by piece.
  RealisationState r;
  model_StartRealisation(realisationPaths(), model_SourceStart(modelParams.noise1Seed, 0),
                         model_SourceStart(modelParams.noise2Seed, 0), &r);
  for (int64_t k = 0; k < kRealisationSteps; k += kRealisationPiece) {
    const int64_t left = kRealisationSteps - k;
    const int count = left < kRealisationPiece ? static_cast<int>(left) : kRealisationPiece;
    model_RealiseSteps(realisationPaths(), &r, k, count, y, w, scratch);
    compareDoubles(loggedSignal(model, "RayleighPDFOutput") + k, y, count, "realisation output");
    compareDoubles(loggedSignal(model, "AWGN") + k, w, count, "realisation AWGN");
  }
  discardProgramRun(model);
  std::free(y);
  std::free(w);
  model_FreeRealisationScratch(scratch);
}

void BM_Realisation(benchmark::State& state) {
  RealisationScratch* scratch = model_NewRealisationScratch();
  double* y = static_cast<double*>(std::malloc(kRealisationPiece * sizeof(double)));
  double* w = static_cast<double*>(std::malloc(kRealisationPiece * sizeof(double)));
  if (scratch == nullptr || y == nullptr || w == nullptr) fail("out of memory");
  uint64_t run = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    realise(run++, scratch, y, w);
    keepBest(&bestRealisationSeconds, secondsSince(start));
    benchmark::DoNotOptimize(y[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  std::free(y);
  std::free(w);
  model_FreeRealisationScratch(scratch);
}

// Making the paths of a -tf 10 run, once per ensemble.
void BM_MakePaths(benchmark::State& state) {
  for (auto _ : state) {
    ModelPaths* paths = model_NewPaths(&modelParams, 0, kRealisationSteps);
    if (paths == nullptr) fail("out of memory");
    benchmark::DoNotOptimize(paths);
    model_FreePaths(paths);
  }
}

void BM_WriteResultFile(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    SimModel* model = startProgramRun(kRunFinalTime);
    runProgramSteps(model, kRunSteps);
    state.ResumeTiming();
    const double seconds = timeResultFileWrite(model);
    state.PauseTiming();
    keepBest(&bestWriteSeconds, seconds);
    std::remove(resultPath);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(resultFileBytes));
  state.counters["bytes"] = static_cast<double>(resultFileBytes);
  state.counters["writes"] = static_cast<double>(resultFileWrites);
}

// The part of log_StopLogging that is not writing: handing the buffers of a
// 1,000,000-step run back to the system.
void BM_FreeLoggingContext(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    SimModel* model = startProgramRun(kRunFinalTime);
    runProgramSteps(model, kRunSteps);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    discardProgramRun(model);
    const double seconds = secondsSince(start);
    state.PauseTiming();
    keepBest(&bestFreeSeconds, seconds);
    state.ResumeTiming();
  }
}

// The same number of bytes as the result file, in one fwrite of a buffer that
// is already in memory; fopen and fclose are timed as in the real write.
void BM_OneFwrite(benchmark::State& state) {
  const size_t bytes = resultFileBytes;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(bytes));
  if (block == nullptr) fail("out of memory");
  std::memset(block, 0x5a, bytes);
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(resultPath);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    FILE* file = std::fopen(resultPath, "wb");
    if (file == nullptr) fail("cannot open the scratch file");
    if (std::fwrite(block, 1, bytes, file) != bytes) fail("short write");
    if (std::fclose(file) != 0) fail("close failed");
    const double seconds = secondsSince(start);
    state.PauseTiming();
    keepBest(&bestFwriteSeconds, seconds);
    state.ResumeTiming();
  }
  std::free(block);
  std::remove(resultPath);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Full and bare runs one after the other, each pair compared over all steps.
void runInterleavedRounds() {
  for (int round = 0; round < kInterleavedRounds; ++round) {
    SimModel* model = startProgramRun(kRunFinalTime);
    auto start = std::chrono::steady_clock::now();
    for (long k = 0; k < kRunSteps; ++k) rt_StepOnce(model);
    keepBest(&bestFullRunSeconds, secondsSince(start));
    if (runState.stopRequested != 0 || runState.overrunCount != 0) fail("a step stopped the run");

    BareBuffers bare = allocateBareBuffers(kRunSteps);
    start = std::chrono::steady_clock::now();
    runBareLoop(kRunSteps, bare);
    keepBest(&bestBareRunSeconds, secondsSince(start));

    compareRuns(model, bare, kRunSteps);
    freeBareBuffers(&bare);
    discardProgramRun(model);
  }
}

}  // namespace

BENCHMARK(BM_FullStep)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoop)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianDraw);
BENCHMARK(BM_BareGaussianDraw);
BENCHMARK(BM_StdLog_ModelArgs);
BENCHMARK(BM_RtLog_ModelArgs);
BENCHMARK(BM_StdLog_GeneralArgs);
BENCHMARK(BM_RtLog_GeneralArgs);
BENCHMARK(BM_RtLogBlock_ModelArgs);
BENCHMARK(BM_RtLogBlockScalar_ModelArgs);
BENCHMARK(BM_RtLogBlock_GeneralArgs);
BENCHMARK(BM_TransposedFilter_100_0);
BENCHMARK(BM_BareFilter101);
BENCHMARK(BM_Realisation)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakePaths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteResultFile)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeLoggingContext)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFwrite)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // A fixed threshold keeps every large buffer coming fresh from the system,
  // as in a new process, for the program and the bare loop alike; the default
  // sliding threshold would let later runs reuse touched pages unevenly.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  makeScratchFolder();
  checkBareLoopMatchesProgram();
  checkRealisationMatchesProgram();
  {
    // The size of a 1,000,000-step result file, for the fwrite comparison.
    SimModel* model = startProgramRun(kRunFinalTime);
    runProgramSteps(model, kRunSteps);
    timeResultFileWrite(model);
    std::remove(resultPath);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    std::remove(resultPath);
    rmdir(scratchFolder);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  runInterleavedRounds();
  std::printf("\nbest of the timed runs of %ld steps (all steps compared bit for bit):\n",
              kRunSteps);
  std::printf("full step: %.2f ns/step, bare loop: %.2f ns/step\n",
              bestFullRunSeconds / kRunSteps * 1e9, bestBareRunSeconds / kRunSteps * 1e9);
  std::printf("full step / bare loop = %.2f\n", bestFullRunSeconds / bestBareRunSeconds);
  if (bestWriteSeconds > 0.0 && bestFwriteSeconds > 0.0) {
    std::printf("result file: %zu bytes in %ld writes, %.2f ms; one fwrite: %.2f ms\n",
                resultFileBytes, resultFileWrites, bestWriteSeconds * 1e3, bestFwriteSeconds * 1e3);
    std::printf("result file write / one fwrite = %.2f\n", bestWriteSeconds / bestFwriteSeconds);
    if (bestFreeSeconds > 0.0) {
      std::printf("of which freeing the logging buffers: %.2f ms\n", bestFreeSeconds * 1e3);
    }
  }

  if (bestRealisationSeconds > 0.0) {
    std::printf(
        "one realisation of %lld steps (-tf 10) over the paths: %.1f us, %.0f a second "
        "on one thread\n",
        static_cast<long long>(kRealisationSteps), bestRealisationSeconds * 1e6,
        1.0 / bestRealisationSeconds);
  }

  std::remove(resultPath);
  rmdir(scratchFolder);
  return 0;
}
