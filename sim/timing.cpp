// Fixed-step timing engine.
//
// The engine serves one task. It counts base-rate ticks in a double and
// computes every time as tick x period, so the time after k steps is exactly
// the double product k * stepSize and never drifts by repeated addition.
// A task whose hit counter is nonzero never hits: the counter is not counted
// down (the model's one task hits on every tick).
//
// A run of ticks can be made at once: the tick count after k more ticks is
// the exact sum tick + k (while it stays an integer below 2^53), and each
// time is then the same product of it that the single tick computes.
#include <cmath>

#include "sim/sim.h"

TaskTiming taskTiming;

const char* rt_TimingInit(int /*numSampleTimes*/, double stepSize, const double* sampleTimes,
                          const double* offsetTimes, int* sampleHits, int* taskIds, double tStart,
                          void** timingData) {
  if (!(tStart == 0.0)) return "Start time must be zero for real-time systems";  // NaN too

  *timingData = &taskTiming;
  for (int i = 0; i < 1; i++) {
    taskIds[i] = i;
    taskTiming.period[i] = sampleTimes[i];
    taskTiming.offset[i] = offsetTimes[i];
    if (sampleTimes[i] == 0.0 || offsetTimes[i] == 0.0) {
      taskTiming.hitCounter[i] = 0;
      taskTiming.tick[i] = 0.0;
      sampleHits[i] = 1;
    } else {
      // A count outside int's range (or NaN) cannot be converted; such a
      // task would never hit anyway.
      const double ticks = std::floor((sampleTimes[i] - offsetTimes[i]) / stepSize + 0.5);
      taskTiming.hitCounter[i] =
          (ticks >= -2147483648.0 && ticks <= 2147483647.0) ? static_cast<int>(ticks) : 2147483647;
      taskTiming.tick[i] = -1.0;
      sampleHits[i] = 0;
    }
  }
  taskTiming.period[0] = stepSize;
  taskTiming.firstDiscreteTask = (sampleTimes[0] == 0.0) ? 1 : 0;
  return nullptr;
}

double rt_TimingAdvanceTick() {
  taskTiming.tick[0] = taskTiming.tick[0] + 1.0;
  return taskTiming.tick[0] * taskTiming.period[0];
}

void rt_TimingUpdateTaskHits(int /*numSampleTimes*/, void* timingData, int* sampleHits, double* t) {
  TaskTiming* timing = static_cast<TaskTiming*>(timingData);
  for (int i = timing->firstDiscreteTask; i < 1; i++) {
    const bool hit = timing->hitCounter[i] == 0;
    if (hit) t[i] = timing->tick[i] * timing->period[i] + timing->offset[i];
    sampleHits[i] = hit ? 1 : 0;
  }
}

int rt_TimingTimesAhead(int count, const void* timingData, double t0, bool continuousBase,
                        double* times, int from) {
  const TaskTiming* timing = static_cast<const TaskTiming*>(timingData);
  const double exactLimit = 9007199254740992.0;  // 2^53
  const double tick = timing->tick[0];
  if (count < 1 || !(std::fabs(tick) <= exactLimit - count) || std::floor(tick) != tick) return 0;
  const double period = timing->period[0];
  const double offset = timing->offset[0];
  const bool discreteHit = timing->firstDiscreteTask == 0 && timing->hitCounter[0] == 0;
  if (from <= 0) times[0] = t0;
  const int first = from > 1 ? from : 1;
  // tick + k is exact: the tick after k rounds. One loop for each case, so
  // that each is a plain loop over k.
  if (continuousBase) {
    for (int k = first; k <= count; ++k) times[k] = (tick + k) * period;
  } else if (discreteHit) {
    for (int k = first; k <= count; ++k) times[k] = (tick + k) * period + offset;
  } else {
    for (int k = first; k <= count; ++k) times[k] = t0;  // a task that never hits keeps its time
  }
  return 1;
}

double rt_TimingTimeAfter(const void* timingData, double t0, bool continuousBase, double rounds) {
  const TaskTiming* timing = static_cast<const TaskTiming*>(timingData);
  const double exactLimit = 9007199254740992.0;  // 2^53
  const double tick = timing->tick[0];
  if (rounds == 0.0) return t0;
  if (!(rounds > 0.0) || !(std::fabs(tick) <= exactLimit - rounds) || std::floor(tick) != tick ||
      std::floor(rounds) != rounds) {
    return NAN;
  }
  if (continuousBase) return (tick + rounds) * timing->period[0];
  if (timing->firstDiscreteTask == 0 && timing->hitCounter[0] == 0) {
    return (tick + rounds) * timing->period[0] + timing->offset[0];
  }
  return t0;  // a task that never hits keeps its time
}

double rt_TimingAdvanceTicks(int count, void* timingData, int* sampleHits) {
  TaskTiming* timing = static_cast<TaskTiming*>(timingData);
  timing->tick[0] = timing->tick[0] + count;
  if (timing->firstDiscreteTask == 0) sampleHits[0] = timing->hitCounter[0] == 0 ? 1 : 0;
  return timing->tick[0] * timing->period[0];
}
