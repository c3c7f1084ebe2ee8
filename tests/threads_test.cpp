// Whole runs of the built program with blocks on several threads.
//
// The result file, standard output and standard error must be the same
// bytes for every thread count (TRELVANE_THREADS unset, 1, 2, 3, 8, 15 and
// auto) at final times around the block boundaries and for endless runs
// whose rings wrap within a block, and on the scalar kernels as on the
// vector ones; a value of TRELVANE_THREADS that is not a whole number from
// 1 to 64 or "auto" is refused before anything runs; an interrupted run
// leaves the file that a normal run of as many steps leaves, also when the
// signal is sent to every thread of the run (the program's own threads
// block it, so the main thread handles it once); and two stop signals at
// once end a threaded endless run as one.
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/zvk_reader.h"

namespace {

std::string finalTimeText(double tf) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", tf);
  return text;
}

ProgramRun runWithThreads(const std::string& threads, const std::vector<std::string>& args) {
  RunOptions options;
  if (!threads.empty()) options.env.push_back({"TRELVANE_THREADS", threads});
  return runProgram(args, options);
}

TEST(Threads, EveryThreadCountWritesTheSameBytes) {
  const double finalTimes[] = {
      0.0, 0.0002, 0.3, 8192 * 0.0002, 32768 * 0.0002, 32769 * 0.0002, 32767 * 0.0002, 20.0};
  const char* counts[] = {"1", "2", "3", "8", "15", "auto"};
  for (double tf : finalTimes) {
    SCOPED_TRACE("tf " + finalTimeText(tf));
    const ProgramRun reference = runWithThreads("", {"-tf", finalTimeText(tf)});
    ASSERT_EQ(0, reference.exitStatus) << reference.err;
    const std::vector<uint8_t> expected = readFileBytes(reference.path("trelvane.zvk"));
    ASSERT_FALSE(expected.empty());
    for (const char* count : counts) {
      SCOPED_TRACE(std::string("TRELVANE_THREADS=") + count);
      const ProgramRun run = runWithThreads(count, {"-tf", finalTimeText(tf)});
      EXPECT_EQ(0, run.exitStatus);
      EXPECT_EQ(reference.out, run.out);
      EXPECT_EQ(reference.err, run.err);
      EXPECT_TRUE(expected == readFileBytes(run.path("trelvane.zvk")));
    }
  }
}

// A run without a final time keeps rings of 1024 rows, which a block wraps
// many times over; the test build stops it after a whole number of blocks
// of every size (32768 steps and multiples), where every thread count stops.
TEST(Threads, EndlessRunsWriteTheSameBytesOnEveryThreadCount) {
  for (const char* steps : {"32768", "98304"}) {
    SCOPED_TRACE(std::string("TRELVANE_STOP_AFTER=") + steps);
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.env = {{"TRELVANE_STOP_AFTER", steps}};
    const ProgramRun reference = runProgram({"-tf", "inf"}, options);
    ASSERT_EQ(0, reference.exitStatus) << reference.err;
    const std::vector<uint8_t> expected = readFileBytes(reference.path("trelvane.zvk"));
    ASSERT_FALSE(expected.empty());
    for (const char* count : {"1", "2", "3", "8", "15", "auto"}) {
      SCOPED_TRACE(std::string("TRELVANE_THREADS=") + count);
      RunOptions threaded = options;
      threaded.env.push_back({"TRELVANE_THREADS", count});
      const ProgramRun run = runProgram({"-tf", "inf"}, threaded);
      EXPECT_EQ(0, run.exitStatus);
      EXPECT_EQ(reference.out, run.out);
      EXPECT_EQ(reference.err, run.err);
      EXPECT_TRUE(expected == readFileBytes(run.path("trelvane.zvk")));
    }
  }
}

// The test build on the scalar kernels alone (TRELVANE_SCALAR_KERNELS)
// against the program as built, which uses the vector kernels where the
// processor has them: finite and endless runs, on one thread and on four.
TEST(Threads, TheScalarKernelsWriteTheSameBytes) {
  struct Case {
    std::vector<std::string> args;
    const char* stopAfter;  // for the endless run; both programs must stop alike
  };
  const Case cases[] = {
      {{"-tf", "0.3"}, nullptr}, {{"-tf", "20"}, nullptr}, {{"-tf", "inf"}, "65536"}};
  for (const Case& c : cases) {
    for (const char* threads : {"", "4"}) {
      SCOPED_TRACE(c.args[1] + std::string(", TRELVANE_THREADS=") + threads);
      RunOptions vector;
      if (c.stopAfter != nullptr) {
        vector.exe = TRELVANE_FAULT_EXE;
        vector.env.push_back({"TRELVANE_STOP_AFTER", c.stopAfter});
      }
      if (*threads) vector.env.push_back({"TRELVANE_THREADS", threads});
      RunOptions scalar = vector;
      scalar.exe = TRELVANE_FAULT_EXE;
      scalar.env.push_back({"TRELVANE_SCALAR_KERNELS", "1"});
      const ProgramRun expected = runProgram(c.args, vector);
      const ProgramRun run = runProgram(c.args, scalar);
      ASSERT_EQ(0, expected.exitStatus) << expected.err;
      EXPECT_EQ(0, run.exitStatus);
      EXPECT_EQ(expected.out, run.out);
      EXPECT_EQ(expected.err, run.err);
      const std::vector<uint8_t> bytes = readFileBytes(expected.path("trelvane.zvk"));
      ASSERT_FALSE(bytes.empty());
      EXPECT_TRUE(bytes == readFileBytes(run.path("trelvane.zvk")));
    }
  }
}

TEST(Threads, RefusedValuesStopBeforeAnythingRuns) {
  const char* refused[] = {"0",  "-1", "abc", "",     "4x",    " 4",
                           "+4", "65", "1.5", "AUTO", "auto ", "99999999999999999999"};
  for (const char* value : refused) {
    SCOPED_TRACE(std::string("TRELVANE_THREADS=[") + value + "]");
    RunOptions options;
    options.env.push_back({"TRELVANE_THREADS", value});
    const ProgramRun refusedRun = runProgram({"-tf", "1"}, options);
    EXPECT_EQ(1, refusedRun.exitStatus);
    EXPECT_EQ("", refusedRun.out);
    EXPECT_EQ(std::string("TRELVANE_THREADS must be a whole number from 1 to 64 or \"auto\", "
                          "not \"") +
                  value + "\"\n",
              refusedRun.err);
    EXPECT_TRUE(refusedRun.files.empty());
  }
  // The bounds and leading zeros are whole numbers all the same.
  for (const char* value : {"64", "008", "1"}) {
    SCOPED_TRACE(std::string("TRELVANE_THREADS=") + value);
    const ProgramRun run = runWithThreads(value, {"-tf", "0.5"});
    EXPECT_EQ(0, run.exitStatus) << run.err;
    EXPECT_TRUE(run.hasFile("trelvane.zvk"));
  }
}

// The steps of "RayleighPDFOutput" in a result file, or 0 when it has none.
size_t stepsInFile(const zvkread::File& file) {
  for (const zvkread::Node& var : file.vars) {
    if (var.name != "RayleighPDFOutput") continue;
    const zvkread::Node* signals = var.field("signals");
    const zvkread::Node* values = signals != nullptr ? signals->field("values") : nullptr;
    if (values != nullptr) return values->re.size();
  }
  return 0;
}

// Runs -tf 50 (250,001 steps) on `threads` threads and interrupts it with
// SIGINT once 100,000 steps have run (sent as `options` says); the file it
// leaves must be the file of a normal run of as many steps. Returns the
// interrupted run.
ProgramRun interruptAndCompare(const char* threads, RunOptions options) {
  const size_t fullRun = 250001u;
  options.exe = TRELVANE_FAULT_EXE;
  options.env.push_back({"TRELVANE_THREADS", threads});
  options.signalAt = "step:100000";
  options.signalNumber = SIGINT;
  ProgramRun stopped = runProgram({"-tf", "50"}, options);
  EXPECT_EQ(stopped.pausesReached, std::vector<std::string>{"step:100000"});
  // A run stopped before its final time reports the stop and ends by the
  // signal; the file it leaves holds the steps run.
  EXPECT_EQ(stopped.termSignal, SIGINT) << stopped.err;
  const zvkread::File file = zvkread::readFile(stopped.path("trelvane.zvk"));
  EXPECT_TRUE(file.ok) << file.error;
  const size_t steps = stepsInFile(file);
  EXPECT_GE(steps, 100000u);
  EXPECT_LT(steps, fullRun);
  if (steps < 100000u || steps >= fullRun) return stopped;

  RunOptions normalOptions;
  normalOptions.env.push_back({"TRELVANE_THREADS", threads});
  const ProgramRun normal =
      runProgram({"-tf", finalTimeText(static_cast<double>(steps - 1) * 0.0002)}, normalOptions);
  EXPECT_EQ(0, normal.exitStatus) << normal.err;
  EXPECT_TRUE(readFileBytes(normal.path("trelvane.zvk")) == file.bytes) << steps << " steps";
  return stopped;
}

// Blocks are looked at for a stop request between them: the interrupted
// run's file is the file of a normal run of as many steps.
TEST(Threads, InterruptedRunEqualsANormalRunOfAsManySteps) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("TRELVANE_THREADS=") + threads);
    interruptAndCompare(threads, RunOptions());
  }
}

#ifdef __linux__
// SIGINT sent to each thread of a run on four threads (the main thread, three
// workers and the writer of the result file), one right after another, while
// the run waits at step 100,000 with all five started: the threads the
// program starts block the stop signals, so only the main thread's copy is
// handled, once, and the run ends as one interrupted run.
TEST(Threads, InterruptSentToEveryThreadIsHandledOnceOnTheMainThread) {
  RunOptions options;
  options.signalEveryThread = true;
  const ProgramRun stopped = interruptAndCompare("4", options);
  ASSERT_GE(stopped.threadMasks.size(), 5u) << "the run's threads were not all there";
  const uint64_t stops = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
  for (const auto& thread : stopped.threadMasks) {
    const bool mainThread = thread.first == stopped.threadMasks.front().first;
    SCOPED_TRACE("thread " + std::to_string(thread.first));
    if (mainThread) {
      EXPECT_EQ(0u, thread.second & stops) << "the main thread blocks a stop signal";
    } else {
      EXPECT_EQ(stops, thread.second & stops) << "a thread of the program handles stop signals";
    }
  }
  // One stop, one line: a second request during the write would give it up.
  EXPECT_EQ(std::string::npos, stopped.err.find("during the write")) << stopped.err;
}
#endif

// Two stop signals back to back, within nanoseconds, end an endless run on
// two threads as one request: the file is committed and the run ends with
// status 0. They are sent once 20,000 steps have run. (Under
// ThreadSanitizer this is the run it once found a race in, between two
// handlers on two threads.)
TEST(Threads, TwoStopSignalsAtOnceEndAThreadedEndlessRunAsOne) {
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.env.push_back({"TRELVANE_THREADS", "2"});
  options.signalAt = "step:20000";
  options.signalNumber = SIGINT;
  options.signalRepeat = 2;
  const ProgramRun run = runProgram({"-tf", "inf"}, options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(0, run.exitStatus) << run.err;
  EXPECT_EQ(std::string::npos, run.err.find("during the write")) << run.err;
  EXPECT_EQ(std::string::npos, run.err.find("ThreadSanitizer")) << run.err;
  const zvkread::File file = zvkread::readFile(run.path("trelvane.zvk"));
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_GT(stepsInFile(file), 0u);
}

}  // namespace
