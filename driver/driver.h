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

#include <csignal>
#include <cstddef>

struct SimModel;

// ---- Run state -------------------------------------------------------------

struct RunState {
  int stopRequested;         // nonzero ends the run loop
  int overrunCount;          // steps entered and not completed
  const char* errorMessage;  // text from log_StartLogging/log_UpdateLogging; NULL while all is well
};

extern RunState runState;

// Set on the first stop signal (SIGINT, SIGTERM, SIGHUP; rt_InstallStopHandlers
// in platform/); the run loop turns it into a stop request.
extern volatile std::sig_atomic_t rt_InterruptRequested;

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

// One or more base-rate steps with the effect of as many rt_StepOnce calls:
// a block of steps while the run loop would go on stepping (checked before
// each step after the first, which the caller has checked), else one
// ordinary step. Returns the number of steps run.
int rt_StepBlock(SimModel* model);
// Reads TRELVANE_THREADS (unset: one thread; a whole number from 1 to 64,
// or "auto" for the processors online) for the blocks of rt_StepBlock.
// Returns 0, or 1 after printing why the value is refused.
int rt_ConfigureThreads();

// The five usage lines, on standard output.
void print_usage();

// ---- Progress line ---------------------------------------------------------

// One self-updating line on standard error while a long run goes on, shown
// only when standard error is a terminal. The run loop only counts steps;
// the clock is read when the count reaches `nextCheckStep`, a few times a
// second at most.
struct ProgressMeter {
  int enabled;               // standard error is a terminal
  long long steps;           // steps counted so far
  long long nextCheckStep;   // read the clock when `steps` reaches this
  double tFinal;             // final time (s); -1.0 = no limit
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

// ---- Non-finite constants --------------------------------------------------

extern double rtInf;       // +infinity, built at start-up
extern double rtMinusInf;  // -infinity
extern double rtNaN;       // quiet NaN with every fraction bit set

// Builds the three constants for `realSize` bytes per real (4 or 8); any
// other size prints a message and ends the process with status 1.
void rt_SetupNonFinites(int realSize);

#endif
