// Failure paths of the whole program under injected faults: every
// allocation, every write of the result file, unwritable destinations,
// hostile command lines and interrupts. Whatever happens, the program ends
// with status 0 and a correct file, or status 1 with its messages on
// standard error and no "** created" for a file that is not there; it never
// crashes (the sweeps also run under the sanitizers, whose leak check turns
// a leak into another exit status).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/zvk_reader.h"

namespace {

struct FaultReport {
  long allocations = -1;
  long refused = -1;
  long writes = -1;
};

// What stands under the result file's name before each faulted run; a run
// that fails must leave it exactly so.
const std::string previousResult = "the previous trelvane.zvk\n";

// Runs the test build with the given fault plan, in a folder that holds a
// previous result, and reads back its report.
ProgramRun runWithFaults(const std::vector<std::string>& args,
                         std::vector<std::pair<std::string, std::string>> env,
                         FaultReport* report) {
  const std::string reportDir = makeTempDir();
  const std::string reportPath = reportDir + "/report";
  env.emplace_back("TRELVANE_FAULT_REPORT", reportPath);
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.env = env;
  options.timeoutSeconds = 60.0;
  options.workDir = makeTempDir();
  std::ofstream(options.workDir + "/trelvane.zvk", std::ios::binary) << previousResult;
  ProgramRun run = runProgram(args, options);
  run.ownsDir = true;
  std::ifstream in(reportPath);
  in >> report->allocations >> report->refused >> report->writes;
  removeTree(reportDir);
  return run;
}

// What every run must satisfy, whatever was injected: status 0 with the new
// file committed, or status 1 with the previous file untouched and no
// "created"; nothing else left in the folder.
void expectHonestOutcome(const ProgramRun& run, const std::vector<uint8_t>& reference) {
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.termSignal, 0) << run.err;
  ASSERT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << run.exitStatus << "\n" << run.err;
  EXPECT_EQ(run.files, std::vector<std::string>{"trelvane.zvk"});
  const std::vector<uint8_t> kept = readFileBytes(run.path("trelvane.zvk"));
  if (run.exitStatus == 0) {
    EXPECT_EQ(run.out, normalRunOutput);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(kept, reference);
  } else {
    EXPECT_NE(run.err, "");
    EXPECT_FALSE(contains(run.out, "** created")) << run.out;
    EXPECT_EQ(std::string(kept.begin(), kept.end()), previousResult);
  }
}

// The sweeps run the model's own file, and the file of a run made with -p
// and -run, which holds the record of its making besides.
class FaultSweep : public testing::Test {
 protected:
  struct Sweep {
    std::vector<std::string> args;
    std::vector<uint8_t> reference;
  };
  void SetUp() override {
    sweeps_ = {{{"-tf", "0.05"}, {}}, {{"-tf", "0.05", "-run", "2", "-p", "gain1=0.5"}, {}}};
    for (Sweep& sweep : sweeps_) {
      ProgramRun run = runProgram(sweep.args);
      ASSERT_EQ(run.exitStatus, 0);
      sweep.reference = readFileBytes(run.path("trelvane.zvk"));
      ASSERT_FALSE(sweep.reference.empty());
    }
  }
  std::vector<Sweep> sweeps_;
};

TEST_F(FaultSweep, EveryAllocationFailingOnceOrForGood) {
  for (const Sweep& sweep : sweeps_) {
    SCOPED_TRACE(sweep.args.size() > 2 ? "with the record" : "the model's file");
    for (const char* mode : {"", "p"}) {
      SCOPED_TRACE(*mode ? "persistent" : "once");
      int failedRuns = 0;
      for (long n = 1;; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        FaultReport report;
        ProgramRun run =
            runWithFaults(sweep.args, {{"TRELVANE_FAIL_ALLOC", std::to_string(n) + mode}}, &report);
        expectHonestOutcome(run, sweep.reference);
        if (report.refused == 0) {
          EXPECT_EQ(run.exitStatus, 0);
          break;  // past the last allocation
        }
        ASSERT_GT(report.refused, 0);
        if (run.exitStatus == 1) {
          failedRuns++;
          EXPECT_TRUE(contains(run.err, "Memory allocation error") ||
                      contains(run.err, "*** Error writing"))
              << run.err;
        }
        ASSERT_LT(n, 200) << "the sweep never reached a run without failures";
      }
      EXPECT_GT(failedRuns, 5);
    }
  }
}

TEST_F(FaultSweep, EveryWriteOfTheResultFileFailing) {
  for (const Sweep& sweep : sweeps_) {
    SCOPED_TRACE(sweep.args.size() > 2 ? "with the record" : "the model's file");
    int failedRuns = 0;
    for (long n = 1;; n++) {
      SCOPED_TRACE("write " + std::to_string(n));
      FaultReport report;
      ProgramRun run =
          runWithFaults(sweep.args, {{"TRELVANE_FAIL_WRITE", std::to_string(n)}}, &report);
      expectHonestOutcome(run, sweep.reference);
      if (n > report.writes) {
        EXPECT_EQ(run.exitStatus, 0);
        break;
      }
      failedRuns++;
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_TRUE(contains(run.err, "*** Error writing")) << run.err;
      ASSERT_LT(n, 1000);
    }
    // The header, the rows of the three variables as they stream, and the
    // bytes around them, a write for each stretch between rows; the record
    // adds one.
    EXPECT_GT(failedRuns, sweep.args.size() > 2 ? 6 : 5);
  }
}

TEST(OutputFailures, UnwritableDestinations) {
  {
    SCOPED_TRACE("name taken by a folder");
    const std::string dir = makeTempDir();
    ASSERT_EQ(mkdir((dir + "/trelvane.zvk").c_str(), 0700), 0);
    RunOptions options;
    options.workDir = dir;
    ProgramRun run = runProgram({"-tf", "0.05"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "*** Error opening trelvane.zvk");
    EXPECT_FALSE(contains(run.out, "** created"));
    struct stat info;
    EXPECT_EQ(stat((dir + "/trelvane.zvk").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));  // what stood there is untouched
    removeTree(dir);
  }
}

// ---- Hostile command lines ---------------------------------------------------

// Status 0 with the normal texts and a file, or status 1 with one of the
// refusals (naming one of the arguments) or an error on standard error.
void expectCommandLineOutcome(const ProgramRun& run, const std::vector<std::string>& args) {
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.termSignal, 0);
  ASSERT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << run.exitStatus;
  if (run.exitStatus == 0) {
    EXPECT_EQ(run.out.rfind("\n** starting the model **\n", 0), 0u) << run.out;
    EXPECT_TRUE(contains(run.out, "** created trelvane.zvk **\n\n"));
    EXPECT_TRUE(run.hasFile("trelvane.zvk"));
    return;
  }
  if (run.out == finalTimeRefusal || run.out == usageLines) {
    EXPECT_EQ(run.err, "");
    return;
  }
  bool namedArgument = false;
  for (const std::string& arg : args)
    namedArgument |= run.out == "Unexpected command line argument: " + arg + "\n";
  namedArgument |= run.out == "Unexpected command line argument: -port\n";
  if (namedArgument) {
    EXPECT_EQ(run.err, "");
    return;
  }
  // Accepted but refused later (a final time too large to log).
  EXPECT_EQ(run.out.rfind("\n** starting the model **\n", 0), 0u) << run.out;
  EXPECT_TRUE(contains(run.err, "Memory allocation error")) << run.err;
}

// The test build, interrupted once `steps` steps have run: only an endless
// run gets there, since every finite run of these tests (the default
// 10 seconds at most: 50,001 steps) ends before.
RunOptions interruptAfterSteps(long steps, int signalNumber = SIGINT) {
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.signalAt = "step:" + std::to_string(steps);
  options.signalNumber = signalNumber;
  options.timeoutSeconds = 60.0;
  return options;
}

// Each command line ends honestly: refused with its text, or run with the
// normal texts and a file; an endless one is interrupted at step 60,000.
TEST(HostileCommandLines, TableOfCases) {
  const std::string long250(250, '7');
  const std::string longJunk(250, 'x');
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
  };
  const Case cases[] = {
      {{""}, 1},
      {{"", ""}, 1},
      {{"-tf", ""}, 1},
      {{"-tf", long250}, 1},  // far too long a run to log: refused with its messages
      {{"-tf", longJunk}, 1},
      // Longer than 200 characters: refused, not cut to "0.000..." and run as 0.
      {{"-tf", "0." + std::string(248, '0') + "1"}, 1},
      {{"-tf", "\x01\x02\x7f"}, 1},
      {{"-tf", "1\n2"}, 1},  // a second word: refused, not read as 1 s
      {{"-tf", "1 2"}, 1},
      {{"-tf", "0.01 "}, 0},  // nothing after the blank
      {{"-tf", "\t0.01"}, 0},
      {{"-tf\x01"}, 1},
      {{"-tf", "0.01", "-tf", "0.02", "-tf", "0"}, 0},
      {{"-tf", "-tf", "0"}, 1},
      {{"-tf", "1e308"}, 1},
      {{"-tf", "1e999"}, 0},  // infinity, like "inf": runs until the interrupt
      {{"-tf", "1e-300"}, 0},
      {{"-tf", "4.9e-324"}, 0},
      {{"-tf", "0x1p-10"}, 0},
      {{"-tf", "infinity"}, 0},
      {{"-tf", "INF"}, 0},
      {{"-tf", "-0"}, 0},
      {{"-tf", "+0"}, 0},
      {{"-tf", "nan"}, 1},
      {{"-tf", "inf", "-tf", "nan"}, 1},
      {{"--tf", "1"}, 1},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "]";
    SCOPED_TRACE(label);
    ProgramRun run = runProgram(c.args, interruptAfterSteps(60000));
    expectCommandLineOutcome(run, c.args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
  }
}

// Random command lines from a seeded mix of tokens and junk, each ending
// as the table's do; an endless one is interrupted at step 60,000.
TEST(HostileCommandLines, SeededRandomSweep) {
  const std::vector<std::string> tokens = {
      "-tf",   "-tf", "inf", "0",      "0.001",    "1e-3", "-1",     "abc", "",  "-w",
      "-port", "5x",  "nan", "0x1p-9", "\x01\x02", "-0",   "0.0004", " ",   "-", "."};
  std::mt19937 random(20261221u);
  for (int round = 0; round < 60; round++) {
    std::vector<std::string> args;
    const int count = static_cast<int>(random() % 5);
    for (int i = 0; i < count; i++) {
      if (random() % 4 == 0) {
        std::string junk;
        const int length = static_cast<int>(random() % 12);
        for (int k = 0; k < length; k++) junk += static_cast<char>(1 + random() % 255);
        args.push_back(junk);
      } else {
        args.push_back(tokens[random() % tokens.size()]);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ProgramRun run = runProgram(args, interruptAfterSteps(60000));
    expectCommandLineOutcome(run, args);
  }
}

// ---- Interrupts --------------------------------------------------------------

// An endless run interrupted once 20,000 steps have run (4 s of the model's
// time), well past the 1,024 rows its buffers keep.
TEST(Interrupt, StopsAnEndlessRunAndWritesTheFile) {
  for (int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
    RunOptions options = interruptAfterSteps(20000, signalNumber);
    ProgramRun run = runProgram({"-tf", "inf"}, options);
    ASSERT_EQ(run.termSignal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    const std::string notice =
        "*** Using a default buffer of size 1024 for logging variable values\n";
    EXPECT_EQ(run.out.rfind("\n** starting the model **\n" + notice + notice +
                                "\n**May run forever. Model stop time set to infinity.**\n",
                            0),
              0u)
        << run.out;
    EXPECT_TRUE(contains(run.out, "*** Log variable values has wrapped ")) << run.out;
    EXPECT_TRUE(contains(run.out, "    using a circular buffer of size 1024\n"));
    EXPECT_TRUE(
        contains(run.out, "*** To avoid wrapping, explicitly specify a\n    buffer size of "));
    EXPECT_TRUE(contains(run.out, "** created trelvane.zvk **\n\n"));

    const zvkread::File file = zvkread::readFile(run.path("trelvane.zvk"));
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.vars.size(), 3u);
    EXPECT_EQ(file.vars[0].name, "tout");
    EXPECT_EQ(file.vars[0].dims, (std::vector<int32_t>{1000, 1}));
    for (int k = 1; k <= 2; k++) {
      const zvkread::Node* values = file.vars[k].field("signals")->field("values");
      ASSERT_NE(values, nullptr);
      EXPECT_EQ(values->dims, (std::vector<int32_t>{1024, 1}));
    }
    // The logged times run on without a gap up to the step that was interrupted.
    const std::vector<double>& times = file.vars[0].re;
    for (size_t i = 1; i < times.size(); i++) ASSERT_EQ(times[i] - times[i - 1] > 0.0, true);
    EXPECT_GE(times.back(), 20000 * 0.0002 - 1e-9);
  }
}

}  // namespace
