// Simulation record and timing: the one model record that all code of the
// run shares, and the fixed-step clock. It knows no model: the model
// registers itself in the record (model/registration.cpp).
//
// `simModel` is the single static instance. The model's registration
// (`model_Register`, model/model.h) clears and fills it, links its
// companion `SolverRecord` and points it at the model's parameter, output
// and state records and at the model's `LogInfo` (logging/logging.h). The
// timing engine counts base-rate ticks in a double and computes every time
// as tick x step, so times never drift by repeated addition.
#ifndef TRELVANE_SIM_H
#define TRELVANE_SIM_H

#include <cstdint>

#include "platform/platform.h"  // refuses a build that evaluates doubles wider

struct LogInfo;
struct ModelBlockIO;
struct ModelParams;
struct ModelStates;
struct SolverRecord;

// ---- Model record ----------------------------------------------------------

struct SimModel {
  const char* modelName;        // "trelvane"
  const char* path;             // "trelvane"
  const char* errorStatus;      // error text set by model code; NULL = no error
  LogInfo* logInfo;             // the model's logging configuration
  SolverRecord* solver;         // solver and timing companion
  ModelBlockIO* blockIO;        // block output signals
  ModelParams* params;          // parameters
  uint32_t checksums[4];        // identify the model's structure
  int numContStates;            // continuous states
  int numInputPorts;            // root inputs
  int numOutputPorts;           // root outputs
  int numSampleTimes;           // sample times (tasks)
  int numBlocks;                // blocks
  int numBlockIO;               // block output signals
  int numBlockParams;           // parameters
  double* t;                    // task times; t[0] is the simulation time (s)
  double tStart;                // start time (s)
  double tFinal;                // final time (s); -1.0 = no limit
  double stepSize;              // fixed base step (s)
  void* timingData;             // the timing engine's TaskTiming
  int* sampleHits;              // per-task sample-hit flags
  unsigned char stopRequested;  // stop request from model code (never set by this model)
  double* sampleTimes;          // per-task sample times (s)
  double* offsetTimes;          // per-task offsets (s)
  int* taskIds;                 // per-task ids
  ModelStates* dwork;           // model states
};

struct SolverRecord {
  SimModel* model;              // back link
  const char* solverName;       // set by the driver to "FixedStepDiscrete"
  double tNext;                 // time of the next base-rate hit (s)
  double fixedStepSize;         // 0.0002 s
  int isFixedStep;              // 1: fixed-step solver
  double** tPtr;                // -> SimModel.t
  double* stepSizePtr;          // -> SimModel.stepSize
  const char** errorStatusPtr;  // -> SimModel.errorStatus
};

extern SimModel simModel;
extern SolverRecord simSolver;

// ---- Fixed-step timing engine ----------------------------------------------

struct TaskTiming {
  double period[1];       // the task's sample time; the base step after init (s)
  double offset[1];       // the task's offset (s)
  double tick[1];         // base-rate tick count, counted in a double
  int hitCounter[1];      // ticks until the next hit; 0 = hits on every tick
  int firstDiscreteTask;  // 1 when task 0 is continuous (sample time 0.0), else 0
};

extern TaskTiming taskTiming;

// NULL on success, else "Start time must be zero for real-time systems".
// `numSampleTimes` is not consulted: the engine serves one task.
const char* rt_TimingInit(int numSampleTimes, double stepSize, const double* sampleTimes,
                          const double* offsetTimes, int* sampleHits, int* taskIds, double tStart,
                          void** timingData);
// Advances the base tick and returns tick x period.
double rt_TimingAdvanceTick();
// Sets each discrete task's hit flag and, on a hit, its time.
void rt_TimingUpdateTaskHits(int numSampleTimes, void* timingData, int* sampleHits, double* t);
// The times of the next `count` rounds of what the run loop does around a
// step (rt_TimingAdvanceTick, rt_TimingUpdateTaskHits and, for a continuous
// base rate, t[0] = the tick's time), without making them: times[k] is
// t[0] before round k, starting from t0 (times[0]), and times[count] is
// t[0] after the last; only those from times[from] on are written (from
// at most count). Each is computed from the tick count as the round
// computes it, so they are the same bits. Returns 0 when the count would
// leave the integers a double holds exactly (|tick| + count above 2^53);
// the rounds must then be made one by one.
int rt_TimingTimesAhead(int count, const void* timingData, double t0, bool continuousBase,
                        double* times, int from);
// The time t[0] holds after `rounds` more such rounds from now (t0 before
// them), computed as those rounds compute it; NaN when the count would
// leave the integers a double holds exactly.
double rt_TimingTimeAfter(const void* timingData, double t0, bool continuousBase, double rounds);
// Makes `count` such rounds at once after rt_TimingTimesAhead accepted
// them: the tick and the hit flags end as after them, and the last tick's
// time is returned; t[0] is the caller's to set (to times[count]).
double rt_TimingAdvanceTicks(int count, void* timingData, int* sampleHits);

#endif
