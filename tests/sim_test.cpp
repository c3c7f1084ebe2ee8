// The model record, the timing engine and the step function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "sim/sim.h"
#include "support/bits.h"

namespace {

// The size and sample-time checks come last because they read what model_InitSizes and
// model_InitSampleTimes leave in the record, in that order after registration.
TEST(Registration, FillsTheRecord) {
  SimModel* model = model_Register();
  ASSERT_EQ(model, &simModel);
  EXPECT_STREQ(model->modelName, "trelvane");
  EXPECT_STREQ(model->path, "trelvane");
  EXPECT_EQ(model->errorStatus, nullptr);
  EXPECT_EQ(model->t[0], 0.0);
  EXPECT_EQ(model->tStart, 0.0);
  EXPECT_EQ(model->tFinal, 10.0);
  EXPECT_EQ(model->stepSize, 0.0002);
  EXPECT_EQ(model->solver->fixedStepSize, 0.0002);
  EXPECT_EQ(model->solver->model, model);
  // The solver holds addresses inside the model instead of copies, so a later change of the time
  // or the error status is seen through either one.
  EXPECT_EQ(*model->solver->tPtr, model->t);
  EXPECT_EQ(model->solver->errorStatusPtr, &model->errorStatus);
  EXPECT_EQ(model->stopRequested, 0);
  EXPECT_EQ(model->sampleHits[0], 0);
  EXPECT_EQ(model->taskIds[0], 0);

  const LogInfo* info = model->logInfo;
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->context, nullptr);
  EXPECT_EQ(info->format, 0);
  EXPECT_EQ(info->maxRows, 1000);
  EXPECT_EQ(info->decimation, 1);
  EXPECT_STREQ(info->nameModifier, "none");
  EXPECT_STREQ(info->timeName, "tout");
  EXPECT_STREQ(info->stateName, "");
  EXPECT_STREQ(info->finalStateName, "");
  EXPECT_STREQ(info->outputNames, "");
  EXPECT_EQ(info->xSignalInfo, nullptr);
  EXPECT_EQ(info->ySignalPtrs, nullptr);

  model_InitSizes();
  EXPECT_EQ(model->numSampleTimes, 1);
  EXPECT_EQ(model->numBlockParams, 124);
  model_InitSampleTimes();
  EXPECT_EQ(model->sampleTimes[0], 0.0002);
  EXPECT_EQ(model->offsetTimes[0], 0.0);
}

// Registration returns the one global record, so values from an earlier run would survive unless
// it reset them. The three fields are spoilt by hand here and must come back to their starting
// values.
TEST(Registration, ClearsWhatAnEarlierRunLeft) {
  SimModel* model = model_Register();
  model->t[0] = 3.0;
  model->tFinal = 2.5;
  model->errorStatus = "stale";
  model = model_Register();
  EXPECT_EQ(model->t[0], 0.0);
  EXPECT_EQ(model->tFinal, 10.0);
  EXPECT_EQ(model->errorStatus, nullptr);
}

// Stands in for the model's own timing arrays in calls to rt_TimingInit. The 7 and 9 are values
// the tests expect no call to produce, so a flag or task id that was left untouched can be told
// from one that was set.
struct Clock {
  double sampleTimes[1];
  double offsetTimes[1];
  int sampleHits[1] = {7};
  int taskIds[1] = {9};
  double t[1] = {0.0};
  void* timingData = nullptr;
};

// A null return means success, so the text is the refusal. NaN belongs in the list because it
// compares unequal to zero, yet a check written as less than or greater than would let it through.
TEST(Timing, RefusesANonzeroStartTime) {
  for (double tStart : {0.1, -0.0002, std::nan("")}) {
    SCOPED_TRACE(tStart);
    Clock clock{{0.0002}, {0.0}};
    EXPECT_STREQ(rt_TimingInit(1, 0.0002, clock.sampleTimes, clock.offsetTimes, clock.sampleHits,
                               clock.taskIds, tStart, &clock.timingData),
                 "Start time must be zero for real-time systems");
    EXPECT_EQ(clock.timingData, nullptr);  // nothing else changed
    EXPECT_EQ(clock.sampleHits[0], 7);
  }
}

TEST(Timing, TimesAreTickTimesStep) {
  Clock clock{{0.0002}, {0.0}};
  ASSERT_EQ(rt_TimingInit(1, 0.0002, clock.sampleTimes, clock.offsetTimes, clock.sampleHits,
                          clock.taskIds, 0.0, &clock.timingData),
            nullptr);
  // All clocks share the global taskTiming. Each rt_TimingInit prepares it anew, so two clocks
  // can't run side by side.
  EXPECT_EQ(clock.timingData, &taskTiming);
  EXPECT_EQ(clock.sampleHits[0], 1);
  EXPECT_EQ(clock.taskIds[0], 0);
  EXPECT_EQ(taskTiming.firstDiscreteTask, 0);
  double summed = 0.0;
  double next = 0.0;
  for (int k = 1; k <= 50000; k++) {
    // The advance returns the time of the new tick, and the hit update then writes a discrete
    // task's time into t. Both must give the tick count times the step, so rounding errors don't
    // pile up.
    next = rt_TimingAdvanceTick();
    rt_TimingUpdateTaskHits(1, clock.timingData, clock.sampleHits, clock.t);
    summed += 0.0002;
    if (k == 3) {
      EXPECT_EQ(clock.t[0], 3 * 0.0002);
    }
  }
  EXPECT_EQ(next, 10.0);
  EXPECT_EQ(clock.t[0], 10.0);
  EXPECT_NE(summed, 10.0);  // what repeated addition would have given
}

// A sample time of 0 makes the base rate continuous: its period becomes the step size, and the
// first discrete task is 1, past the only task. The hit update then has nothing to do, and the
// caller must store the time in t itself.
TEST(Timing, ContinuousBaseRateIsSkippedByTheHitUpdate) {
  Clock clock{{0.0}, {0.0}};
  ASSERT_EQ(rt_TimingInit(1, 0.0002, clock.sampleTimes, clock.offsetTimes, clock.sampleHits,
                          clock.taskIds, 0.0, &clock.timingData),
            nullptr);
  EXPECT_EQ(taskTiming.firstDiscreteTask, 1);
  EXPECT_EQ(taskTiming.period[0], 0.0002);
  EXPECT_EQ(rt_TimingAdvanceTick(), 0.0002);
  clock.sampleHits[0] = 5;
  rt_TimingUpdateTaskHits(1, clock.timingData, clock.sampleHits, clock.t);
  EXPECT_EQ(clock.t[0], 0.0);
  EXPECT_EQ(clock.sampleHits[0], 5);
}

TEST(Timing, OffsetTaskNeverHits) {
  Clock clock{{0.001}, {0.0004}};
  ASSERT_EQ(rt_TimingInit(1, 0.0002, clock.sampleTimes, clock.offsetTimes, clock.sampleHits,
                          clock.taskIds, 0.0, &clock.timingData),
            nullptr);
  // From the offset to the end of the period is 0.001 - 0.0004 = 0.0006, which is 3 steps of
  // 0.0002.
  EXPECT_EQ(taskTiming.hitCounter[0], 3);
  EXPECT_EQ(taskTiming.tick[0], -1.0);
  EXPECT_EQ(clock.sampleHits[0], 0);
  rt_TimingAdvanceTick();
  rt_TimingUpdateTaskHits(1, clock.timingData, clock.sampleHits, clock.t);
  EXPECT_EQ(clock.sampleHits[0], 0);
  EXPECT_EQ(clock.t[0], 0.0);
}

// Rounds made at once against the same rounds made one by one, as the run
// loop makes them: the same times (bit for bit), tick, hit flags and last
// tick time, for general step sizes, offsets and tick counts, and a refusal
// where the tick count leaves the exactly counted integers.
TEST(Timing, TicksAtOnceEqualTicksOneByOne) {
  // startTick and t0 are put in place after rt_TimingInit, which accepts only a zero start time.
  // continuousBase must agree with a sampleTime of 0, as it tells whether the caller stores the
  // time itself.
  struct Case {
    double sampleTime, offset, stepSize, startTick, t0;
    bool continuousBase;
    int count;
  };
  // From here on a double can't hold every integer: 2^53 + 1 rounds back to 2^53, so a tick count
  // would stand still.
  const double big = 9007199254740992.0;  // 2^53
  const Case cases[] = {
      {0.0002, 0.0, 0.0002, 0.0, 0.0, false, 1},
      {0.0002, 0.0, 0.0002, 0.0, 0.0, false, 32768},
      {0.0002, 0.0, 0.0002, 1234567.0, 246.9134, false, 5000},
      {0.0, 0.0, 0.0002, 0.0, 0.0, true, 4000},  // continuous base rate
      {0.0, 0.0, 1e-7, 3e9, 300.0, true, 100},
      {0.001, 0.0004, 0.0002, -1.0, 0.25, false, 300},      // never hits: t stays
      {0.3, 0.0, 0.3, 0.0, 0.0, false, 777},                // 0.3 is inexact
      {-0.0002, 0.0, -0.0002, 0.0, 0.0, false, 200},        // times shrink
      {1e308, 0.0, 1e308, 0.0, 0.0, false, 10},             // the product overflows
      {0.0002, 0.0, 0.0002, big - 100.0, 0.0, false, 100},  // the last exact count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sampleTime << " " << c.startTick << " " << c.count);
    Clock single{{c.sampleTime}, {c.offset}};
    ASSERT_EQ(rt_TimingInit(1, c.stepSize, single.sampleTimes, single.offsetTimes,
                            single.sampleHits, single.taskIds, 0.0, &single.timingData),
              nullptr);
    taskTiming.tick[0] = c.startTick;
    single.t[0] = c.t0;
    const int hitsBefore = single.sampleHits[0];
    // Both ways of counting work on the global taskTiming, so its state is saved here and put back
    // before the rounds at once.
    const TaskTiming before = taskTiming;
    std::vector<double> expected;
    double next = 0.0;
    for (int k = 0; k < c.count; ++k) {
      // Entry k is the time after k rounds, so count rounds give count + 1 entries. In the 1e308
      // case these are 0, 1e308 and then infinity.
      expected.push_back(single.t[0]);
      next = rt_TimingAdvanceTick();
      rt_TimingUpdateTaskHits(1, single.timingData, single.sampleHits, single.t);
      if (c.continuousBase) single.t[0] = next;
    }
    expected.push_back(single.t[0]);
    const TaskTiming after = taskTiming;

    taskTiming = before;
    // rt_TimingInit isn't called for this clock: the restored taskTiming already holds the start
    // tick, which a new init would overwrite.
    Clock batch{{c.sampleTime}, {c.offset}};
    // A discrete task's flag starts wrong, so the rounds must set it; a
    // continuous one's is left as it was.
    batch.sampleHits[0] = before.firstDiscreteTask == 0 ? 1 - hitsBefore : hitsBefore;
    std::vector<double> times(c.count + 1);
    // The look-ahead starts from the current tick, so it has to come before rt_TimingAdvanceTicks
    // moves it.
    ASSERT_EQ(rt_TimingTimesAhead(c.count, &taskTiming, c.t0, c.continuousBase, times.data(), 0),
              1);
    EXPECT_EQ(bitsOf(taskTiming.tick[0]), bitsOf(before.tick[0]));  // only looked ahead
    const double batchNext = rt_TimingAdvanceTicks(c.count, &taskTiming, batch.sampleHits);
    for (int k = 0; k <= c.count; ++k) {
      // Comparing bits also tells 0.0 from -0.0, which == would not.
      ASSERT_EQ(bitsOf(times[k]), bitsOf(expected[k])) << "round " << k;
    }
    // Only the times from `from` on, the others left as they were.
    const int from = c.count / 2;
    // With count 777, from is 388: entries 0 to 387 must keep the -7.0 and entries 388 to 777 must
    // be filled.
    std::vector<double> some(c.count + 1, -7.0);
    // Reads the saved state, since taskTiming has already moved on by count ticks.
    ASSERT_EQ(rt_TimingTimesAhead(c.count, &before, c.t0, c.continuousBase, some.data(), from), 1);
    for (int k = 0; k <= c.count; ++k) {
      ASSERT_EQ(bitsOf(some[k]), bitsOf(k < from ? -7.0 : expected[k])) << "round " << k;
    }
    EXPECT_EQ(bitsOf(batchNext), bitsOf(next));
    EXPECT_EQ(bitsOf(taskTiming.tick[0]), bitsOf(after.tick[0]));
    EXPECT_EQ(batch.sampleHits[0], single.sampleHits[0]);
  }
}

TEST(Timing, TicksAtOnceAreRefusedPastTheExactCount) {
  Clock clock{{0.0002}, {0.0}};
  ASSERT_EQ(rt_TimingInit(1, 0.0002, clock.sampleTimes, clock.offsetTimes, clock.sampleHits,
                          clock.taskIds, 0.0, &clock.timingData),
            nullptr);
  double times[3];
  // Two ticks from 2^53 - 1 would reach 2^53 + 1, which a double can't hold. A tick that is
  // fractional or NaN is no count at all.
  for (double tick : {9007199254740992.0 - 1.0, -9007199254740992.0, 0.5, std::nan("")}) {
    taskTiming.tick[0] = tick;
    EXPECT_EQ(rt_TimingTimesAhead(2, &taskTiming, 0.0, false, times, 0), 0) << tick;
  }
  taskTiming.tick[0] = 0.0;
  // A count of zero is refused too, even from a valid tick.
  EXPECT_EQ(rt_TimingTimesAhead(0, &taskTiming, 0.0, false, times, 0), 0);
}

TEST(StepOnce, AModelErrorLeavesTheOverrunCountRaised) {
  SimModel* model = model_Register();
  // runState is global, so it is cleared before the counts are checked and again at the end, to
  // keep the raised count out of other tests.
  std::memset(&runState, 0, sizeof runState);
  model->errorStatus = "Memory allocation error";
  const double tickBefore = taskTiming.tick[0];
  rt_StepOnce(model);
  EXPECT_EQ(runState.overrunCount, 1);
  EXPECT_EQ(runState.stopRequested, 1);
  // A step entered while the count is raised stops at once as well.
  model->errorStatus = nullptr;
  // With the error and the stop request both cleared, only the count left at 1 can stop the second
  // step, which raises it to 2.
  runState.stopRequested = 0;
  rt_StepOnce(model);
  EXPECT_EQ(runState.overrunCount, 2);
  EXPECT_EQ(runState.stopRequested, 1);
  EXPECT_EQ(taskTiming.tick[0], tickBefore);  // neither step advanced the clock
  std::memset(&runState, 0, sizeof runState);
}

}  // namespace
