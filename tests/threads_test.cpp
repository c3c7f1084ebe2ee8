// Whole runs of the built program with blocks on several threads.
//
// The result file, standard output and standard error must be the same
// bytes for every thread count (TRELVANE_THREADS unset, 1, 2, 3, 8, 15 and
// auto) at final times around the block boundaries; a value of
// TRELVANE_THREADS that is not a whole number from 1 to 64 or "auto" is
// refused before anything runs; and an interrupted run leaves the file that
// a normal run of as many steps leaves.
#include <gtest/gtest.h>

#include <csignal>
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

TEST(Threads, RefusedValuesStopBeforeAnythingRuns) {
  const char* refused[] = {"0",  "-1",  "abc", "",     "4x",    " 4",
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

// Blocks are looked at for a stop request between them: the interrupted
// run's file is the file of a normal run of as many steps. How far a run
// gets in a given time depends on the machine, so a signal that came only
// after the run's end is tried again sooner.
TEST(Threads, InterruptedRunEqualsANormalRunOfAsManySteps) {
  const size_t fullRun = 25000001u;  // the steps of -tf 5000
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("TRELVANE_THREADS=") + threads);
    ProgramRun stopped;
    zvkread::File file;
    size_t steps = 0;
    for (double delay : {0.3, 0.1, 0.03, 0.01}) {
      RunOptions options;
      options.env.push_back({"TRELVANE_THREADS", threads});
      options.signalNumber = SIGINT;
      options.signalAfterSeconds = delay;
      stopped = runProgram({"-tf", "5000"}, options);
      // A run stopped before its final time reports the stop and ends by the
      // signal; the file it leaves holds the steps run.
      ASSERT_TRUE(stopped.exitStatus == 0 || stopped.termSignal == SIGINT) << stopped.err;
      file = zvkread::readFile(stopped.path("trelvane.zvk"));
      ASSERT_TRUE(file.ok) << file.error;
      const zvkread::Node* values = nullptr;
      for (const zvkread::Node& var : file.vars) {
        if (var.name != "RayleighPDFOutput") continue;
        const zvkread::Node* signals = var.field("signals");
        if (signals != nullptr) values = signals->field("values");
      }
      ASSERT_NE(nullptr, values);
      steps = values->re.size();
      if (steps < fullRun) break;
    }
    ASSERT_GT(steps, 1000u);
    ASSERT_LT(steps, fullRun) << "the interrupt came after the run's end at every delay";

    RunOptions normalOptions;
    normalOptions.env.push_back({"TRELVANE_THREADS", threads});
    const ProgramRun normal =
        runProgram({"-tf", finalTimeText(static_cast<double>(steps - 1) * 0.0002)}, normalOptions);
    ASSERT_EQ(0, normal.exitStatus) << normal.err;
    EXPECT_TRUE(readFileBytes(normal.path("trelvane.zvk")) == file.bytes) << steps << " steps";
  }
}

}  // namespace
