// The model record, the timing engine and the step function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "driver/driver.h"
#include "logging/logging.h"
#include "sim/sim.h"

namespace {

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

struct Clock {
  double sampleTimes[1];
  double offsetTimes[1];
  int sampleHits[1] = {7};
  int taskIds[1] = {9};
  double t[1] = {0.0};
  void* timingData = nullptr;
};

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
  EXPECT_EQ(clock.timingData, &taskTiming);
  EXPECT_EQ(clock.sampleHits[0], 1);
  EXPECT_EQ(clock.taskIds[0], 0);
  EXPECT_EQ(taskTiming.firstDiscreteTask, 0);
  double summed = 0.0;
  double next = 0.0;
  for (int k = 1; k <= 50000; k++) {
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
  EXPECT_EQ(taskTiming.hitCounter[0], 3);
  EXPECT_EQ(taskTiming.tick[0], -1.0);
  EXPECT_EQ(clock.sampleHits[0], 0);
  rt_TimingAdvanceTick();
  rt_TimingUpdateTaskHits(1, clock.timingData, clock.sampleHits, clock.t);
  EXPECT_EQ(clock.sampleHits[0], 0);
  EXPECT_EQ(clock.t[0], 0.0);
}

TEST(StepOnce, AModelErrorLeavesTheOverrunCountRaised) {
  SimModel* model = model_Register();
  std::memset(&runState, 0, sizeof runState);
  model->errorStatus = "Memory allocation error";
  const double tickBefore = taskTiming.tick[0];
  rt_StepOnce(model);
  EXPECT_EQ(runState.overrunCount, 1);
  EXPECT_EQ(runState.stopRequested, 1);
  // A step entered while the count is raised stops at once as well.
  model->errorStatus = nullptr;
  runState.stopRequested = 0;
  rt_StepOnce(model);
  EXPECT_EQ(runState.overrunCount, 2);
  EXPECT_EQ(runState.stopRequested, 1);
  EXPECT_EQ(taskTiming.tick[0], tickBefore);  // neither step advanced the clock
  std::memset(&runState, 0, sizeof runState);
}

}  // namespace
