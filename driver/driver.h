// Run driver: the command line, the step function and the non-finite
// constants.
//
// `main` (driver/main.cpp) parses the command line, brings the model record,
// the timing engine and the logging context up in a fixed order, runs the
// steps up to the final time (`rt_StepBlock`: a block of steps at a time, or
// one `rt_StepOnce` where a block cannot be used; the final step is one
// `rt_StepOnce`) and reports through messages and the exit status.
// `runState` and the run loop belong to the main thread; with
// TRELVANE_THREADS the worker threads compute parts of a block (model/) and
// touch neither. The interrupt flag is set by the signal handler.
#ifndef TRELVANE_DRIVER_H
#define TRELVANE_DRIVER_H

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "model/model.h"

struct SimModel;
struct LogInfo;

// The final time of a run without one (-tf inf): the model's tFinal, the
// command line's and the run record's "no limit".
const double kNoFinalTime = -1.0;

// ---- Run state -------------------------------------------------------------

struct RunState {
  int stopRequested;         // nonzero ends the run loop
  int overrunCount;          // steps entered and not completed
  const char* errorMessage;  // text from log_StartLogging/log_UpdateLogging; NULL while all is well
  double lastStepTime;       // the time of the last step logged (valid once a step was)
};

extern RunState runState;

// Set on the first stop signal (SIGINT, SIGTERM, SIGHUP; rt_InstallStopHandlers
// in platform/); the run loop turns it into a stop request.
extern std::atomic<int> rt_InterruptRequested;

// One base-rate step of the model; reports only through `runState`.
void rt_StepOnce(SimModel* model);

// The run loop's condition for one more step: the end of the run is not yet
// reached (t * 2^-52 still below tFinal - t, or no final time) and the model
// has not asked to stop. The run loop and the blocks both test it.
bool rt_LoopWouldStep(const SimModel* model);
// The same test at time t instead of the model's time. It holds at every
// time up to one at which it holds (t * 2^-52 only grows with t and
// tFinal - t only shrinks), so
// on a run of steps whose times only grow it holds before each of them when
// it holds before the first and before the last; likewise when they only
// shrink.
bool rt_LoopWouldStepAt(const SimModel* model, double t);

// The steps the run makes when nothing stops it early: the loop's steps,
// each before a time at which rt_LoopWouldStepAt holds (the times the
// timing engine will give, from the model's time now), and the final step.
// 0 when there is no final time (below 0, or NaN) or the count is past 2^32
// (more rows than any buffer could hold). Counted once, by the driver: it
// sizes -run's stretches and tells the logging what it can stream.
int64_t rt_RunStepsAtMost(const SimModel* model);

// One or more base-rate steps with the effect of as many rt_StepOnce calls:
// a block of steps while the run loop would go on stepping (checked before
// each step after the first, which the caller has checked), else one
// ordinary step. Returns the number of steps run.
int rt_StepBlock(SimModel* model);
// Reads TRELVANE_THREADS (unset: one thread; a whole number from 1 to 64,
// or "auto" for the processors online) for the blocks of rt_StepBlock.
// Returns 0, or 1 after printing why the value is refused.
int rt_ConfigureThreads();
// The same from -j's value when one was given (it overrides the
// environment; its refusal names -j), else from TRELVANE_THREADS.
int rt_ConfigureThreadsFrom(const char* option);
// The threads asked for: 1 when none were.
int rt_RequestedThreads();
// True when `text` is a thread count -j or TRELVANE_THREADS takes.
bool rt_ThreadCountValid(const char* text);
// After the model's start, before the first step: starts the threads asked
// for and obtains the block kernels' scratch for as many parts (a part the
// scratch cannot be had for is not used: the blocks run on fewer threads,
// with the same results).
void rt_PrepareBlocks();
// Nonzero when threads were asked for: the result file's rows are then
// written by a thread of their own while the blocks are computed.
int rt_ThreadsRequested();

// The run loop's time test: true while t * 2^-52 is below tFinal - t, or
// when there is no final time (kNoFinalTime).
bool rt_BeforeFinalTime(double t, double tFinal);

// ---- Command line ------------------------------------------------------------

// What the command line asked for. The -p values go straight into
// `modelParams`, in order, so a later one wins.
struct CommandLine {
  double finalTime;        // -tf: -2.0 not given, kNoFinalTime no limit, else seconds
  const char* resultFile;  // -o FILE; NULL: "trelvane.zvk"; kStandardOutputName: standard
                           // output; with one %d in an ensemble: a file per run
  uint64_t run;            // -run K, or A of -run A-B; 0 when not given
  uint64_t lastRun;        // B of -run A-B (an ensemble); 0 for -run K or none
  const char* runText;     // -run's value as given, for the messages
  int parametersSet;       // a -p was given
  int quiet;               // -q: nothing on standard output
  const char* threads;     // -j's value as given; NULL: TRELVANE_THREADS decides
};

// The -o value that puts the result on standard output: "-".
extern const char kStandardOutputName[];

// What a first look at the command line finds, before anything is read,
// refused or printed: whether --help or --version answers (the first of
// them, wherever it stands but as another option's value), and where the
// texts go: -q, and the last -o (standard output for "-").
enum EarlyAnswer { EARLY_NO_ANSWER = 0, EARLY_HELP = 1, EARLY_VERSION = 2 };
struct EarlyOptions {
  int answer;              // EarlyAnswer
  int quiet;               // -q was given
  const char* resultFile;  // the last -o's value, NULL without one
};

void rt_ScanEarlyOptions(int argc, char** argv, EarlyOptions* early);
// The help text (the parameters' defaults as they stand) or the version
// line, on standard output.
void rt_PrintAnswer(int answer);

enum CommandLineOutcome {
  COMMAND_LINE_RUN = 0,     // accepted: run the model
  COMMAND_LINE_REFUSED = 1  // refused, and why printed: exit status 1
};

// Reads the command line (after rt_ScanEarlyOptions found nothing to
// answer). The final time's refusals keep their texts on standard output;
// the other options' go to standard error, one line that names the option
// and its value. Nothing is created or written; a parameter file is read.
int rt_ParseCommandLine(int argc, char** argv, CommandLine* line);
// The five usage lines of the original command line, on standard output.
void print_usage();

// The refusal of an option's value, on standard error: one line,
// "trelvane: OPTION "VALUE": REASON", the value quoted with control
// characters, quotes and backslashes escaped.
void rt_RefuseOption(const char* option, const char* value, const char* reason);
// `length` bytes of `text` quoted and escaped as the refusals show a value,
// cut to fit `size` bytes (the closing quote always there).
void rt_QuoteText(const char* text, size_t length, char* out, size_t size);

// -p FILE: the parameter file's variables, in file order, through the
// parameter table (driver/paramfile.cpp). Returns true with every one
// stored in `params`, or false after printing the refusal, `params` then
// unchanged.
bool rt_ApplyParameterFile(const char* path, ModelParams* params);

// "1.2.0", followed by " (commit 0123456789ab)" when the build knew the
// git commit of its sources (", modified" when they had changes of their
// own), as built into the program.
const char* rt_VersionText();

// ---- Run setup ---------------------------------------------------------------
//
// -run K gives the two random sources stretches of the generator's cycle
// of their own. With n the steps of the run uninterrupted and V = n + 1 the
// Gaussian values each source draws, a stretch is L = 2 floor(7 V / 5) + 256
// uniform draws (the mean need is 8 V / pi, about 2.55 V). From the
// prepared seeds, source 1 of run K starts 2 (K - 1) L draws on and source 2
// (2 K - 1) L draws on, so with equal seeds the stretches of runs 1, 2, ...
// lie end to end: 1, 2 of run 1, then 1, 2 of run 2, and so on.

// Everything a run is made with, in one record: what the result file's
// account of its making needs.
struct RunSetup {
  const char* version;      // rt_VersionText()
  const char* resultFile;   // the file the run writes and commits (with files per run,
                            // the name with %d in it)
  const char* resultName;   // that file as the messages name it ("standard output" for -o -)
  double finalTime;         // the run's final time (s); kNoFinalTime = no limit
  uint64_t run;             // -run K, or the first run A of an ensemble; 0 when not given
  uint64_t lastRun;         // an ensemble's last run B; 0 for a single run
  bool filePerRun;          // an ensemble's realisations each in a file of its own (-o with %d)
  int fromDefaults;         // neither -p nor -run was given
  uint64_t stretchDraws;    // with -run: each source's stretch, in uniform draws; else 0
  uint32_t sourceStart[2];  // the two sources' start states (modelSourceStarts, once started)
  ModelParams params;       // every parameter as used
};

extern RunSetup runSetup;

// The test build's seam: a stretch (in draws) to use instead of the one
// computed, so that a test can make a source leave it; 0 = none.
extern uint64_t rtStretchOverride;

// Fills `setup` from the command line and the registered model (its final
// time set) and sets `modelSourceJumps` for the run number, whose stretches
// follow from the run's steps (rt_RunStepsAtMost; 0: not known); the start
// states follow once the model has started. The result goes to
// `resultFile` (for -o -, the file in the private folder). Returns 0, or 1
// after printing on standard error why the run number cannot be had.
int rt_SetUpRun(const CommandLine* line, const SimModel* model, int64_t runSteps,
                const char* resultFile, RunSetup* setup);

// Adds the record "trelvaneRun" of the run's making to the logging context
// (driver/provenance.cpp): the version, the final time (inf without one),
// the time of the last step written, the run number, every parameter as
// used and the two sources' start states, each a field. For the file of an
// ensemble (-run A-B without %d) the run number and the two start states
// are 1 x K rows, one entry for each realisation A ... B, set when the
// record is made. The last time and a single run's start states are known
// later: rt_CompleteRunRecord sets them before the file is written. NULL,
// or the error text when it cannot be made.
const char* rt_AddRunRecord(const RunSetup* setup, LogInfo* logInfo);
// Sets the record's last time (the final time for a run that reached it,
// else the time of the last step written, NaN when there was none) and,
// but for an ensemble file's rows, its start states (from `setup`).
// Nothing without a record.
void rt_CompleteRunRecord(const RunSetup* setup, LogInfo* logInfo, double lastTime);
// The record's fields that have an entry for each realisation of an ensemble.
extern const char* const rtRunRecordRowFields[3];
// The two sources' start states of run `run` under `setup` (its seeds and
// stretch): those a -run `run` alone starts from.
void rt_RunSourceStarts(const RunSetup* setup, uint64_t run, uint32_t starts[2]);

// After the run: NULL when each source stayed within its stretch (always
// without -run), else the line that says which left it (without a
// newline), in a static buffer. `end1` and `end2` are the sources' states.
const char* rt_RunStretchFailure(const RunSetup* setup, uint32_t end1, uint32_t end2);

// Each source's stretch for a run of `steps` steps (0: too many to count):
// 2 floor(7 (steps + 1) / 5) + 256 draws; UINT64_MAX when that is more
// than the cycle.
uint64_t rt_RunStretch(uint64_t steps);
// The largest K, up to `limit`, for which the 2 K stretches of `stretch`
// draws of runs 1 ... K share no state, when the prepared seed of source 2
// lies `offset` draws past that of source 1 on the cycle (0 for equal
// seeds: then floor((2^31 - 2) / (2 stretch))). About K steps.
uint64_t rt_LargestRun(uint64_t stretch, uint64_t offset, uint64_t limit);

// ---- Ensembles -------------------------------------------------------------
//
// -run A-B makes realisations A ... B in one process (driver/ensemble.cpp):
// the deterministic paths of the run once, then each realisation on one
// thread of the pool (one realisation a thread at a time), its columns
// streamed into their places in the file: one ensemble file of a column per
// realisation, or with %d in -o a file per realisation, each committed as
// soon as it is complete. What a thread computes depends on the run number
// alone, so every thread count gives the same bytes.

// The ensemble of `setup` (lastRun set) on the registered model whose final
// time and timing engine are set; `runSteps` its steps. Brings the logging
// and the model up, runs, commits and reports: the process's exit status
// (0, or 1 after the messages), or it ends by the stop signal that cut the
// ensemble short. The progress line (with `showProgress`: standard error
// is a terminal and -q was not given) appears after `progressAfterSeconds`.
int rt_RunEnsemble(SimModel* model, int64_t runSteps, const RunSetup* setup,
                   double progressAfterSeconds, bool showProgress);

// The test build's seam: called on the thread about to begin a
// realisation, with the number finished so far; nonzero asks the ensemble
// to stop (the realisations in progress finish, this one does not begin).
// So a stop once k have finished leaves k to k + threads - 1. NULL: none.
extern int (*rtBeforeRealisation)(long finished);
// The test build's seam: -1 (the program's choice) computes the columns of
// an ensemble file into mapped windows of it when it lies on a file system
// held in memory, 0 never, 1 always (wherever the system can map them).
extern int rtEnsembleWindows;

// ---- Where the texts and the result go (driver/output.cpp) -------------------
//
// -q sends every text meant for standard output to nothing once the command
// line is accepted; -o - keeps standard output for the finished file alone,
// every text meant for it going to standard error. With either, the
// command line's own texts (its refusals) go to standard error.

// Before the command line is read: standard output made standard error for
// -q or -o - (the descriptor of the real one kept for -o -). False after
// refusing -o - on a terminal, or when the descriptors cannot be had.
bool rt_RouteTexts(const EarlyOptions* early);
// Once the line is accepted: -q silences standard output; -o - makes the
// private folder ($TMPDIR) the run commits its file into. The file the run
// writes in *resultFile (NULL: the command line's or the default name).
// False after saying why not.
bool rt_PrepareResult(const CommandLine* line, const char** resultFile);
// Whether the result goes to standard output (-o -).
bool rt_ResultToStandardOutput();
// After the commit of the run's file: copies it to standard output and
// removes it and its folder. A stop signal during the copy gives it up at
// once (a regular file there is cut back). True when the whole file went
// there; false after saying why not.
bool rt_DeliverResult(const char* resultFile);
// Removes the private folder and what the run left in it; nothing without
// one. Run at exit, and before the process ends by a signal.
void rt_RemovePrivateFolder();

// ---- Values that are not finite -------------------------------------------

// What the logged signals will hold that is not finite (NaN, infinities),
// counted before the file is written: the values, and the time and signal
// of the first.
struct NonFiniteCount {
  int64_t values;
  double firstTime;      // s
  char firstSignal[64];  // the logging point's name (the logging is freed before it is shown)
};
void rt_CountNonFinite(const SimModel* model, NonFiniteCount* count);
// The one line on standard error that says so; nothing when there are none.
void rt_ReportNonFinite(const NonFiniteCount* count);

// ---- Progress line ---------------------------------------------------------

// One self-updating line on standard error while a long run goes on, shown
// only when standard error is a terminal. The run loop only counts steps;
// the clock is read when the count reaches `nextCheckStep`, a few times a
// second at most.
struct ProgressMeter {
  int enabled;               // standard error is a terminal
  long long steps;           // steps counted so far
  long long nextCheckStep;   // read the clock when `steps` reaches this
  double tFinal;             // final time (s); kNoFinalTime = no limit
  double showAfterSeconds;   // wall time before the line first appears
  double startSeconds;       // wall clock at the start of the run
  double lastCheckSeconds;   // wall clock at the last check
  long long lastCheckSteps;  // steps at the last check
  double lastCheckTime;      // simulated time at the last check (s)
  int lineLength;            // characters of the line on screen; 0 = none shown
};

void rt_ProgressStart(ProgressMeter* meter, double tFinal, int enabled, double showAfterSeconds);
// Reads the clock and redraws the line if it is due; `t` is the simulated time.
void rt_ProgressCheck(ProgressMeter* meter, double t);
// Removes the line, so that the end-of-run messages start on a clean line.
void rt_ProgressErase(ProgressMeter* meter);
// The progress line for a terminal of `columns` columns (0: not known),
// at most columns - 1 characters; `tFinal` 0 or less means no limit, and
// `secondsLeft` below 0 is shown as "--:--". Returns the length written.
int rt_ProgressFormat(char* out, size_t size, int columns, double t, double tFinal, double rate,
                      double secondsLeft);
// The line of an ensemble: realisations done of `total`, the rate in
// realisations a second and the time left, fitted as rt_ProgressFormat fits.
int rt_ProgressFormatRuns(char* out, size_t size, int columns, long long done, long long total,
                          double rate, double secondsLeft);

// ---- Non-finite constants --------------------------------------------------

extern double rtInf;       // +infinity, built at start-up
extern double rtMinusInf;  // -infinity
extern double rtNaN;       // quiet NaN with every fraction bit set

// Builds the three constants for `realSize` bytes per real (4 or 8); any
// other size prints a message and ends the process with status 1.
void rt_SetupNonFinites(int realSize);

#endif
