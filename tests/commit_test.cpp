// The result file's promise, tested on the built program: the name
// trelvane.zvk holds the previous result or the complete new one, never a
// part, a mix or something written through a link; a run that fails leaves
// the previous result as it was; and every stop signal ends a run the way
// its caller expects (exit status or the signal itself, one line saying
// where it stopped).
//
// Every signal and every kill here comes at a known point of the run: the
// test build pauses there (RunOptions::pauseAt and signalAt) until the test
// has sent it, so each test covers the same on a fast and on a slow
// machine. Where a clock is the point (timeout(1), the one second after a
// stop request), the run is held where it cannot end first and the clock is
// only ever a lower bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/zvk_reader.h"

namespace {

const std::string previousResult = "the previous trelvane.zvk\n";
const std::string resultName = "trelvane.zvk";

// A fresh folder holding a previous result.
std::string folderWithPrevious() {
  const std::string dir = makeTempDir();
  writeFile(dir + "/" + resultName, previousResult);
  return dir;
}

// The file a normal run with `args` writes.
std::vector<uint8_t> referenceFile(const std::vector<std::string>& args) {
  ProgramRun run = runProgram(args);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return readFileBytes(run.path(resultName));
}

// A temporary file of the commit, as a kill can leave it behind.
bool isTemporaryName(const std::string& name) {
  return std::regex_match(name, std::regex(R"(\.trelvane\.zvk\.[0-9]+\.[0-9]+\.tmp)"));
}

// ---- A failed run keeps the previous result ----------------------------------

// The first allocation of the second logging point, so that a plan failing
// it and every later one lets the first point be made and written: today's
// one-structure stub.
long firstAllocationOfTheSecondPoint() {
  for (long n = 1; n < 100; n++) {
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.env = {{"TRELVANE_FAIL_ALLOC", std::to_string(n) + "p"}};
    ProgramRun run = runProgram({"-tf", "0.05"}, options);
    if (contains(run.err, "AWGN")) return n;
  }
  return 0;
}

TEST(FailedRun, LeavesThePreviousResultAsItWas) {
  const long secondPoint = firstAllocationOfTheSecondPoint();
  ASSERT_GT(secondPoint, 0);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;  // for the test build
    long long fileSizeLimit;
    const char* expectedErr;  // exact, or when it ends in '~' a part
    const char* finalTime = "0.05";
  } cases[] = {
      {"a failed write", {{"TRELVANE_FAIL_WRITE", "3"}}, 0, "*** Error writing~"},
      {"a file size limit (a full disk)", {}, 4096, "*** Error writing~"},
      {"a failed sync",
       {{"TRELVANE_FAIL_COMMIT", "sync"}},
       0,
       "*** Error writing to trelvane.zvk\n"},
      {"a failed rename",
       {{"TRELVANE_FAIL_COMMIT", "rename"}},
       0,
       "*** Error opening trelvane.zvk"},
      {"the second logging point cannot be made",
       {{"TRELVANE_FAIL_ALLOC", std::to_string(secondPoint) + "p"}},
       0,
       "Memory allocation error~"},
      {"a final time too long to store (refused at once)",
       {},
       0,
       "*** Memory required to log variable 'values' is too~",
       "53688"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    if (!c.env.empty()) options.exe = TRELVANE_FAULT_EXE;
    options.env = c.env;
    options.fileSizeLimit = c.fileSizeLimit;
    options.workDir = folderWithPrevious();
    ProgramRun run = runProgram({"-tf", c.finalTime}, options);
    run.ownsDir = true;
    ASSERT_EQ(run.termSignal, 0);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_FALSE(contains(run.out, "** created")) << run.out;
    const std::string expected = c.expectedErr;
    if (expected.back() == '~') {
      EXPECT_TRUE(contains(run.err, expected.substr(0, expected.size() - 1))) << run.err;
    } else {
      EXPECT_EQ(run.err, expected);
    }
    EXPECT_TRUE(textOf(readFileBytes(run.path(resultName))) == previousResult);
    EXPECT_EQ(run.files, std::vector<std::string>{resultName});
  }
}

// A real full file system, where one can be mounted (root); skipped elsewhere.
TEST(FailedRun, OnAFullFileSystem) {
  const std::string dir = makeTempDir();
  if (mount("trelvane-test", dir.c_str(), "tmpfs", 0, "size=48k") != 0) {
    removeTree(dir);
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  writeFile(dir + "/" + resultName, previousResult);
  RunOptions options;
  options.workDir = dir;
  ProgramRun run = runProgram({"-tf", "1"}, options);  // about 90 KB
  EXPECT_EQ(run.exitStatus, 1);
  // One message, for the variable whose rows did not fit: nothing more is
  // tried on the full file system after it.
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(R"(\*\*\* Error writing structure log variable (RayleighPDFOutput|AWGN) )"
                          R"(to file trelvane\.zvk)")))
      << run.err;
  EXPECT_FALSE(contains(run.out, "** created"));
  EXPECT_TRUE(textOf(readFileBytes(run.path(resultName))) == previousResult);
  EXPECT_EQ(run.files, std::vector<std::string>{resultName});
  umount(dir.c_str());
  removeTree(dir);
}

// ---- Whatever stands under the name is replaced, never written through ---------

TEST(WhatStandsUnderTheName, IsReplacedAndNeverOpened) {
  const std::vector<uint8_t> reference = referenceFile({"-tf", "0.05"});
  const std::string outside = makeTempDir();
  const std::string target = outside + "/someone_elses_file";
  struct Case {
    const char* what;
    int (*make)(const std::string& name, const std::string& target);
  } cases[] = {
      {"a symlink to another file",
       [](const std::string& name, const std::string& t) {
         return symlink(t.c_str(), name.c_str());
       }},
      {"a dangling symlink",
       [](const std::string& name, const std::string& t) {
         return symlink((t + ".absent").c_str(), name.c_str());
       }},
      {"a symlink to /dev/full",
       [](const std::string& name, const std::string&) {
         return symlink("/dev/full", name.c_str());
       }},
      {"a hard link to another file",
       [](const std::string& name, const std::string& t) { return link(t.c_str(), name.c_str()); }},
      {"a FIFO",
       [](const std::string& name, const std::string&) { return mkfifo(name.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(target, previousResult);
    RunOptions options;
    options.workDir = makeTempDir();
    options.timeoutSeconds = 20.0;  // an open of the FIFO would hang
    ASSERT_EQ(c.make(options.workDir + "/" + resultName, target), 0);
    ProgramRun run = runProgram({"-tf", "0.05"}, options);
    run.ownsDir = true;
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, normalRunOutput);
    EXPECT_EQ(run.err, "");
    struct stat info;
    ASSERT_EQ(lstat(run.path(resultName).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(readFileBytes(run.path(resultName)), reference);
    EXPECT_TRUE(textOf(readFileBytes(target)) == previousResult);
    EXPECT_NE(access((target + ".absent").c_str(), F_OK), 0);
    EXPECT_EQ(run.files, std::vector<std::string>{resultName});
  }
  removeTree(outside);
}

// The temporary file the run with process id `pid` tries `counter`-th:
// ".trelvane.zvk.PID.N.tmp", N counting from 0 in the process.
std::string temporaryNameOf(pid_t pid, int counter) {
  return ".trelvane.zvk." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
}

// Things planted under the temporary names a run tries first, at the pause
// before its file is made (its process id known then): a regular file
// under the first, a link to someone else's file under the second. Neither
// is opened, written or replaced: the run goes on to the next free name and
// commits, and both, and the file the link points at, stay as they were.
TEST(WhatStandsUnderTheName, TheTemporaryNamesTakenAreNeverOpened) {
  const std::vector<uint8_t> reference = referenceFile({"-tf", "0.05"});
  const std::string outside = makeTempDir();
  const std::string victim = outside + "/someone_elses_file";
  writeFile(victim, previousResult);
  const std::string inTheWay = "a file in the way\n";
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.workDir = makeTempDir();
  options.pauseAt = {"before-file"};
  std::string planted[2];
  options.atPause = [&](RunPause& pause) {
    planted[0] = temporaryNameOf(pause.pid, 0);
    planted[1] = temporaryNameOf(pause.pid, 1);
    writeFile(options.workDir + "/" + planted[0], inTheWay);
    EXPECT_EQ(symlink(victim.c_str(), (options.workDir + "/" + planted[1]).c_str()), 0);
  };
  ProgramRun run = runProgram({"-tf", "0.05"}, options);
  run.ownsDir = true;
  ASSERT_EQ(run.pausesReached, std::vector<std::string>{"before-file"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, normalRunOutput);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFileBytes(run.path(resultName)), reference);
  EXPECT_EQ(textOf(readFileBytes(run.path(planted[0]))), inTheWay);
  char target[4096] = {};
  ASSERT_GT(readlink(run.path(planted[1]).c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), victim);
  EXPECT_EQ(textOf(readFileBytes(victim)), previousResult);
  std::vector<std::string> expected = {planted[0], planted[1], resultName};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(run.files, expected);
  removeTree(outside);
}

// With standard output closed the result file must not become descriptor 1:
// the wrap warnings printed during the write would land inside it. The
// endless run is interrupted once 20,000 steps have run, well past the
// 1,024 rows of its buffers, so that the warnings are always printed.
TEST(ClosedStandardOutput, TextsNeverLandInTheResultFile) {
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.closeStdout = true;
  options.signalAt = "step:20000";
  options.signalNumber = SIGINT;
  ProgramRun run = runProgram({"-tf", "inf"}, options);
  ASSERT_EQ(run.termSignal, 0);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const zvkread::File file = zvkread::readFile(run.path(resultName));
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.vars.size(), 3u);
  EXPECT_EQ(file.vars[2].offset + file.vars[2].size, file.bytes.size());
  const zvkread::Node* values = file.vars[1].field("signals")->field("values");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->dims, (std::vector<int32_t>{1024, 1}));  // wrapped: the warnings were printed
}

// ---- Stop signals ----------------------------------------------------------------

// A finite run cut short: its stderr line names the signal and the time of
// the last step, and the committed file holds every step up to that one.
void expectStoppedRun(const ProgramRun& run, int signalNumber, const std::string& signalName) {
  EXPECT_EQ(run.termSignal, signalNumber) << run.exitStatus << " " << run.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(run.err, match,
                               std::regex("trelvane: stopped by " + signalName +
                                          " at t = ([0-9.e+-]+) s; trelvane.zvk holds the steps up "
                                          "to there\n")))
      << run.err;
  const double lastTime = std::stod(match[1].str());
  EXPECT_TRUE(contains(run.out, "** created trelvane.zvk **\n\n")) << run.out;
  const zvkread::File file = zvkread::readFile(run.path(resultName));
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.vars.size(), 3u);
  const std::vector<double>& tout = file.vars[0].re;
  ASSERT_FALSE(tout.empty());
  EXPECT_NEAR(tout.back(), lastTime, 1e-9);
  const zvkread::Node* values = file.vars[2].field("signals")->field("values");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->re.size(), static_cast<size_t>(lastTime / 0.0002 + 0.5) + 1);
}

// Each stop signal, sent once 40,000 steps have run (of 100,001 for a
// finite run): an endless run ends with status 0, a finite one by the
// signal with the steps up to there, and a signal the caller ignored
// changes nothing. "Twice" is a second signal after the first was
// handled, within moments: the same request.
TEST(StopSignals, EachEndsTheRunAsItsCallerExpects) {
  enum Ending { kExitZero, kBySignal, kRunsToTheEnd };
  struct Case {
    const char* what;
    const char* finalTime;
    int signalNumber;
    const char* signalName;
    int times;
    bool ignoredAtStart;
    Ending ending;
  } cases[] = {
      {"SIGINT twice, endless run", "inf", SIGINT, "SIGINT", 2, false, kExitZero},
      {"SIGHUP, endless run", "inf", SIGHUP, "SIGHUP", 1, false, kExitZero},
      {"SIGINT twice, finite run", "20", SIGINT, "SIGINT", 2, false, kBySignal},
      {"SIGTERM, finite run", "20", SIGTERM, "SIGTERM", 1, false, kBySignal},
      {"SIGHUP, finite run", "20", SIGHUP, "SIGHUP", 1, false, kBySignal},
      {"SIGINT ignored by the caller", "20", SIGINT, "SIGINT", 2, true, kRunsToTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.pauseAt = {"step:40000"};
    options.atPause = [&c](RunPause& pause) {
      for (int k = 0; k < c.times; k++) pause.signal(c.signalNumber);
    };
    if (c.ignoredAtStart) options.ignoredSignals = {c.signalNumber};
    ProgramRun run = runProgram({"-tf", c.finalTime}, options);
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.pausesReached, std::vector<std::string>{"step:40000"});
    switch (c.ending) {
      case kExitZero: {
        ASSERT_EQ(run.termSignal, 0);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(contains(run.out, "** created trelvane.zvk **\n\n"));
        EXPECT_TRUE(zvkread::readFile(run.path(resultName)).ok);
        break;
      }
      case kBySignal:
        expectStoppedRun(run, c.signalNumber, c.signalName);
        break;
      case kRunsToTheEnd: {
        ASSERT_EQ(run.termSignal, 0);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, normalRunOutput);
        EXPECT_EQ(run.err, "");
        const zvkread::File file = zvkread::readFile(run.path(resultName));
        ASSERT_TRUE(file.ok) << file.error;
        EXPECT_EQ(file.vars[0].re.back(), 20.0);
        break;
      }
    }
    EXPECT_EQ(run.files, std::vector<std::string>{resultName});
  }
}

// `timeout` sends its signal to the child and then to the whole process
// group: however they arrive, they are one request, and the run ends as
// timeout's caller expects (status 124, one line). The test build holds the
// run at step 40,000 until a stop comes, and the stop signals are blocked
// from before timeout starts it until then, so timeout's signal is always
// taken there: the run cannot end first, and timeout's 0.3 s are only a
// lower bound of when it comes.
TEST(StopSignals, TimeoutWithAnInterrupt) {
  const char* timeoutTool = access("/usr/bin/timeout", X_OK) == 0 ? "/usr/bin/timeout"
                            : access("/bin/timeout", X_OK) == 0   ? "/bin/timeout"
                                                                  : nullptr;
  if (timeoutTool == nullptr) GTEST_SKIP() << "no timeout tool";
  RunOptions options;
  options.exe = timeoutTool;
  options.env = {{"TRELVANE_HOLD_AT", "40000"}};
  options.stopSignalsBlocked = true;
  ProgramRun run = runProgram({"-s", "INT", "0.3", TRELVANE_FAULT_EXE, "-tf", "20"}, options);
  EXPECT_EQ(run.exitStatus, 124);  // timeout's own status for "timed out"
  expectStoppedRun(run, 0, "SIGINT");
  const zvkread::File file = zvkread::readFile(run.path(resultName));
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_GE(file.vars[0].re.back(), 40000 * 0.0002 - 1e-9);  // stopped at the hold, not before
}

// A stop signal within a second of the first is the same request and the
// write goes on; one that comes later gives the write up wherever it is
// taken (before the write, between two of its variables, at the temporary
// file's sync, once it is closed and only the rename is left): no rename,
// the previous result, no temporary file, and the signal ends the process.
// The first signal comes at step 20,000 of an endless run; the later one
// at a pause of the test build that it cannot pass, at least a second
// after the first was handled.
TEST(StopSignals, ALaterSignalGivesTheWriteUp) {
  struct Case {
    const char* laterAt;  // empty: the second signal comes at once after the first
    bool abandoned;
  } cases[] = {{"", false},
               {"end", true},
               {"item:2", true},
               {"after:sync:1", true},
               {"after:close:1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.laterAt ? c.laterAt : "within the second");
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.workDir = folderWithPrevious();
    options.pauseAt = {"step:20000"};
    if (*c.laterAt) options.pauseAt.push_back(c.laterAt);
    std::chrono::steady_clock::time_point firstHandled;
    options.atPause = [&](RunPause& pause) {
      if (pause.index == 0) {
        pause.signal(SIGINT);
        firstHandled = std::chrono::steady_clock::now();
        if (!*c.laterAt) pause.signal(SIGINT);
        return;
      }
      std::this_thread::sleep_until(firstHandled + std::chrono::milliseconds(1050));
      pause.signal(SIGINT);
    };
    ProgramRun run = runProgram({"-tf", "inf"}, options);
    run.ownsDir = true;
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.pausesReached.size(), *c.laterAt ? 2u : 1u);
    if (c.abandoned) {
      EXPECT_EQ(run.termSignal, SIGINT);
      EXPECT_EQ(run.err, "trelvane: SIGINT during the write; trelvane.zvk was left as it was\n");
      EXPECT_FALSE(contains(run.out, "** created"));
      EXPECT_TRUE(textOf(readFileBytes(run.path(resultName))) == previousResult);
    } else {
      EXPECT_EQ(run.termSignal, 0);
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(zvkread::readFile(run.path(resultName)).ok);
    }
    EXPECT_EQ(run.files, std::vector<std::string>{resultName});
  }
}

// ---- The commit under kills and concurrent runs ----------------------------------

// The writes of a run's result file, from the test build's report.
long writesOfRun(const std::vector<std::string>& args) {
  const std::string reportDir = makeTempDir();
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.env = {{"TRELVANE_FAULT_REPORT", reportDir + "/report"}};
  ProgramRun run = runProgram(args, options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  long allocations = 0, refused = 0, writes = -1;
  std::ifstream(reportDir + "/report") >> allocations >> refused >> writes;
  removeTree(reportDir);
  return writes;
}

// SIGKILL at each step of a run's file, from the temporary file's creation
// to the folder's sync after the rename: before the rename the name holds
// the previous result, and the temporary file is left beside it; from the
// rename on it holds the complete new file, alone.
TEST(Commit, KillAtEachStepLeavesTheOldFileOrTheWholeNewOne) {
  const std::vector<std::string> args = {"-tf", "10"};
  const std::vector<uint8_t> reference = referenceFile(args);
  const long writes = writesOfRun(args);
  ASSERT_GT(writes, 3);  // the header, rows during the run, the rest at the end
  struct Case {
    std::string point;
    bool renamed;
  } cases[] = {
      {"after:create:1", false},  // the temporary file, empty
      {"after:write:1", false},   // its header
      {"after:write:" + std::to_string(writes / 2), false},
      {"end", false},  // the run's steps done, the end-of-run write next
      {"after:write:" + std::to_string(writes), false},  // its last write
      {"after:sync:1", false},
      {"after:close:1", false},  // the rename is next
      {"after:rename:1", true},  // the folder not yet synced
      {"after:sync:2", true},    // the folder synced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("killed at " + c.point);
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.workDir = folderWithPrevious();
    options.pauseAt = {c.point};
    options.atPause = [](RunPause& pause) { pause.kill(); };
    ProgramRun run = runProgram(args, options);
    run.ownsDir = true;
    ASSERT_EQ(run.pausesReached, std::vector<std::string>{c.point});
    EXPECT_EQ(run.termSignal, SIGKILL);
    const std::vector<uint8_t> held = readFileBytes(run.path(resultName));
    if (c.renamed) {
      EXPECT_TRUE(held == reference) << held.size() << " bytes";
      EXPECT_EQ(run.files, std::vector<std::string>{resultName});
    } else {
      EXPECT_EQ(textOf(held), previousResult);
      ASSERT_EQ(run.files.size(), 2u);
      EXPECT_TRUE(isTemporaryName(run.files[0])) << run.files[0];
      EXPECT_EQ(run.files[1], resultName);
    }
  }
}

// Two runs in one folder: the first, A, pauses at a step of its commit
// while the second, B, runs from start to end; then A goes on. Paused with
// its temporary file just made, or with only the rename left, A commits
// last and the name holds A's file; paused after its rename, B's. Either
// way both commit, neither touches the other's temporary file, and nothing
// else is left.
TEST(Commit, TwoRunsInOneFolder) {
  const std::vector<std::string> argsA = {"-tf", "30"}, argsB = {"-tf", "3"};
  const std::vector<uint8_t> fileA = referenceFile(argsA), fileB = referenceFile(argsB);
  struct Case {
    const char* pausedAt;
    bool aLast;
  } cases[] = {{"after:write:1", true}, {"after:close:1", true}, {"after:rename:1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("A paused at ") + c.pausedAt);
    const std::string dir = folderWithPrevious();
    RunOptions optionsA;
    optionsA.exe = TRELVANE_FAULT_EXE;
    optionsA.workDir = dir;
    optionsA.pauseAt = {c.pausedAt};
    int statusB = -1;
    std::vector<std::string> seenDuringB;
    optionsA.atPause = [&](RunPause&) {
      RunOptions optionsB;
      optionsB.workDir = dir;
      ProgramRun b = runProgram(argsB, optionsB);
      statusB = b.exitStatus;
      seenDuringB = b.files;
    };
    ProgramRun a = runProgram(argsA, optionsA);
    ASSERT_EQ(a.pausesReached, std::vector<std::string>{c.pausedAt});
    EXPECT_EQ(a.exitStatus, 0) << a.err;
    EXPECT_EQ(statusB, 0);
    // While A waited, B's commit left A's temporary file (if any) beside the name.
    EXPECT_EQ(seenDuringB.size(), c.aLast ? 2u : 1u);
    const std::vector<uint8_t> held = readFileBytes(dir + "/" + resultName);
    EXPECT_TRUE(held == (c.aLast ? fileA : fileB)) << held.size() << " bytes";
    EXPECT_EQ(listDir(dir), std::vector<std::string>{resultName});
    removeTree(dir);
  }
}

}  // namespace
