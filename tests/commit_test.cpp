// The result file's promise, tested on the built program: the name
// trelvane.zvk holds the previous result or the complete new one, never a
// part, a mix or something written through a link; a run that fails leaves
// the previous result as it was; and every stop signal ends a run the way
// its caller expects (exit status or the signal itself, one line saying
// where it stopped).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string textOf(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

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

// With standard output closed the result file must not become descriptor 1:
// the wrap warnings printed during the write would land inside it.
TEST(ClosedStandardOutput, TextsNeverLandInTheResultFile) {
  RunOptions options;
  options.closeStdout = true;
  options.signalNumber = SIGINT;
  options.signalAfterSeconds = 0.3;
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

TEST(StopSignals, EachEndsTheRunAsItsCallerExpects) {
  enum Ending { kExitZero, kBySignal, kRunsToTheEnd };
  struct Case {
    const char* what;
    const char* finalTime;
    int signalNumber;
    const char* signalName;
    int repeat;  // sent back to back, within a millisecond
    bool ignoredAtStart;
    Ending ending;
  } cases[] = {
      {"SIGINT twice, endless run", "inf", SIGINT, "SIGINT", 2, false, kExitZero},
      {"SIGHUP, endless run", "inf", SIGHUP, "SIGHUP", 1, false, kExitZero},
      // Finite runs long enough (a few seconds even on a fast machine) to
      // be going still when the signal comes.
      {"SIGINT twice, finite run", "20000", SIGINT, "SIGINT", 2, false, kBySignal},
      {"SIGTERM, finite run", "20000", SIGTERM, "SIGTERM", 1, false, kBySignal},
      {"SIGHUP, finite run", "20000", SIGHUP, "SIGHUP", 1, false, kBySignal},
      {"SIGINT ignored by the caller", "1000", SIGINT, "SIGINT", 2, true, kRunsToTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.signalNumber = c.signalNumber;
    options.signalAfterSeconds = 0.2;
    options.signalRepeat = c.repeat;
    if (c.ignoredAtStart) options.ignoredSignals = {c.signalNumber};
    ProgramRun run = runProgram({"-tf", c.finalTime}, options);
    ASSERT_FALSE(run.timedOut);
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
        EXPECT_EQ(file.vars[0].re.back(), 1000.0);
        break;
      }
    }
    EXPECT_EQ(run.files, std::vector<std::string>{resultName});
  }
}

// `timeout` sends its signal to the child and then to the whole process
// group: the two arrive within moments and are one request.
TEST(StopSignals, TimeoutWithAnInterrupt) {
  const char* timeoutTool = access("/usr/bin/timeout", X_OK) == 0 ? "/usr/bin/timeout"
                            : access("/bin/timeout", X_OK) == 0   ? "/bin/timeout"
                                                                  : nullptr;
  if (timeoutTool == nullptr) GTEST_SKIP() << "no timeout tool";
  RunOptions options;
  options.exe = timeoutTool;
  ProgramRun run = runProgram({"-s", "INT", "0.3", TRELVANE_EXE, "-tf", "2000"}, options);
  EXPECT_EQ(run.exitStatus, 124);  // timeout's own status for "timed out"
  expectStoppedRun(run, 0, "SIGINT");
}

// A stop signal within a second of the first is the same request and the
// write goes on; one that comes later, while the file is being written,
// gives the write up: the previous result stays and the signal ends the
// process. The test build pauses before each variable to make the write last.
TEST(StopSignals, ALaterSignalGivesTheWriteUp) {
  struct Case {
    double secondAfter;
    bool abandoned;
  } cases[] = {{0.5, false}, {1.3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondAfter);
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.env = {{"TRELVANE_WRITE_PAUSE", "0.5"}};
    options.workDir = folderWithPrevious();
    options.signalNumber = SIGINT;
    options.signalAfterSeconds = 0.3;
    options.secondSignalAfterSeconds = c.secondAfter;
    ProgramRun run = runProgram({"-tf", "inf"}, options);
    run.ownsDir = true;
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

// Starts the program in `dir` with every standard stream on the null device.
pid_t startProgram(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TRELVANE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return startChild(argv, [&] {
    const int null = open("/dev/null", O_RDWR);
    if (chdir(dir.c_str()) != 0 || null < 0) return false;
    for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
    return true;
  });
}

// The end-of-run write has begun: a temporary file is there, or what
// stands under the name has changed.
bool writeBegan(const std::string& dir) {
  for (const std::string& name : listDir(dir))
    if (isTemporaryName(name)) return true;
  struct stat info;
  return stat((dir + "/" + resultName).c_str(), &info) != 0 ||
         static_cast<size_t>(info.st_size) != previousResult.size();
}

// SIGKILL at a range of moments after the write began: the name holds the
// previous file or the complete new one, and at most the temporary file is
// left beside it.
TEST(Commit, KillDuringTheWriteLeavesTheOldFileOrTheWholeNewOne) {
  const std::vector<std::string> args = {"-tf", "500"};  // a 40 MB file
  const std::vector<uint8_t> reference = referenceFile(args);
  ASSERT_GT(reference.size(), 40000000u);
  const double delays[] = {0.0, 0.001, 0.003, 0.01, 0.03, 0.1, 0.3};
  struct Child {
    std::string dir;
    pid_t pid;
    bool seen = false, killed = false, done = false;
    std::chrono::steady_clock::time_point seenAt;
  };
  std::vector<Child> children;
  for (size_t i = 0; i < sizeof delays / sizeof delays[0]; i++) {
    Child child;
    child.dir = folderWithPrevious();
    child.pid = startProgram(child.dir, args);
    children.push_back(child);
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t remaining = children.size(); remaining > 0;) {
    ASSERT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              60.0);
    for (size_t i = 0; i < children.size(); i++) {
      Child& child = children[i];
      if (child.done) continue;
      int status = 0;
      if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
        child.done = true;
        remaining--;
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!child.seen && writeBegan(child.dir)) {
        child.seen = true;
        child.seenAt = now;
      }
      if (child.seen && !child.killed &&
          std::chrono::duration<double>(now - child.seenAt).count() >= delays[i]) {
        kill(child.pid, SIGKILL);
        child.killed = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int keptOld = 0;
  for (size_t i = 0; i < children.size(); i++) {
    SCOPED_TRACE("kill " + std::to_string(delays[i]) + " s after the write began");
    const std::vector<uint8_t> held = readFileBytes(children[i].dir + "/" + resultName);
    const bool old = textOf(held) == previousResult;
    EXPECT_TRUE(old || held == reference) << held.size() << " bytes";
    keptOld += old;
    for (const std::string& name : listDir(children[i].dir))
      EXPECT_TRUE(name == resultName || isTemporaryName(name)) << name;
    removeTree(children[i].dir);
  }
  EXPECT_GT(keptOld, 0);  // at least one kill came while the write was under way
}

// Two runs in one folder, the second starting as the first begins to write
// (a short run, so that its write falls inside the first one's): both
// commit, and the name ends holding one complete file.
TEST(Commit, TwoRunsInOneFolder) {
  const std::vector<std::string> argsA = {"-tf", "300"}, argsB = {"-tf", "3"};
  const std::vector<uint8_t> fileA = referenceFile(argsA), fileB = referenceFile(argsB);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const std::string dir = folderWithPrevious();
    const pid_t a = startProgram(dir, argsA);
    const auto start = std::chrono::steady_clock::now();
    while (!writeBegan(dir) &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 30.0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const pid_t b = startProgram(dir, argsB);
    int statusA = 0, statusB = 0;
    ASSERT_EQ(waitpid(a, &statusA, 0), a);
    ASSERT_EQ(waitpid(b, &statusB, 0), b);
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0);
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0);
    const std::vector<uint8_t> held = readFileBytes(dir + "/" + resultName);
    EXPECT_TRUE(held == fileA || held == fileB) << held.size() << " bytes";
    EXPECT_EQ(listDir(dir), std::vector<std::string>{resultName});
    removeTree(dir);
  }
}

}  // namespace
