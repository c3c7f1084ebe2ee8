// Crash consistency at every file call: the program and zvkdump's picture
// output run with the file-call witness preloaded (tests/witness), which
// records each file call as the C library receives it, outside their own
// code: a sync that only the program's code believes it made, a dropped
// call or one out of order is seen whatever that code says. The crash
// explorer (support/crash_explorer.h) builds every state a power cut
// between two of those calls may leave on the disk and checks the result's
// name in each: the previous file (or nothing, where there was none) or
// exactly the complete new one, which reads back whole; and once the
// process has said the new file is there, only that. The order of the
// commit is checked on the record as well: the file synced after its last
// write and before the rename, the folder synced after the rename. Where
// the witness cannot be preloaded (a sanitizer or static build, a system
// without preloading) these tests are skipped, saying why.
//
// The explorer's own rules are checked first, on a small hand-made record
// of a commit and on that record with each sync dropped or moved: a rule
// that grew too kind would let every later case pass.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/crash_explorer.h"
#include "support/run_program.h"
#include "support/zvk_reader.h"

namespace {

using crash::Call;
using crash::Op;

const std::string resultName = "trelvane.zvk";
const std::string previousResult = "the previous trelvane.zvk\n";

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Explores, prints what was explored and found, and fails on any failing state.
void expectEveryCrashStateSound(const std::string& what, const std::vector<Op>& ops,
                                const crash::Expectation& expected,
                                const crash::Limits& limits = crash::Limits()) {
  const crash::Findings findings = crash::explore(ops, expected, limits);
  std::printf("[crash states] %s: %s\n", what.c_str(), findings.summary(limits).c_str());
  EXPECT_EQ(findings.failures, 0u) << findings.summary(limits);
  EXPECT_EQ(findings.pointsExplored,
            findings.pointsSampled ? limits.maxCrashPoints : findings.crashPoints);
}

// ---- The explorer's rules, on a hand-made commit -----------------------------------

// A commit of a two-block file over a previous one, as the program makes it.
std::vector<Op> handMadeCommit() {
  Op create{Call::Create, -1, "t.tmp", "", 0, 3, {}};
  Op first{Call::Write, 3, "", "", 0, 4096, std::vector<uint8_t>(4096, 'a')};
  Op second{Call::Write, 3, "", "", 4096, 100, std::vector<uint8_t>(100, 'b')};
  Op sync{Call::Sync, 3, "", "", 0, 0, {}};
  Op close{Call::Close, 3, "", "", 0, 0, {}};
  Op rename{Call::Rename, -1, "t.tmp", "r", 0, 0, {}};
  Op openFolder{Call::OpenFolder, -1, ".", "", 0, 4, {}};
  Op folderSync{Call::Sync, 4, "", "", 0, 0, {}};
  Op folderClose{Call::Close, 4, "", "", 0, 0, {}};
  return {create, first, second, sync, close, rename, openFolder, folderSync, folderClose};
}

crash::Expectation handMadeExpectation(bool previousPresent) {
  crash::Expectation expected;
  expected.path = "r";
  expected.previousPresent = previousPresent;
  expected.previous = bytesOf("old");
  expected.committed = true;
  expected.complete = std::vector<uint8_t>(4096, 'a');
  expected.complete.resize(4196, 'b');
  return expected;
}

std::vector<Op> without(std::vector<Op> ops, size_t index) {
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(index));
  return ops;
}

std::vector<Op> moved(std::vector<Op> ops, size_t from, size_t to) {
  const Op op = ops[from];
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(from));
  ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(to), op);
  return ops;
}

TEST(CrashExplorer, PassesASoundCommitAndFindsEachFaultOfItsOrder) {
  const std::vector<Op> sound = handMadeCommit();
  struct Case {
    const char* what;
    std::vector<Op> ops;
    bool faulty;
  } cases[] = {
      {"the sound commit", sound, false},
      {"no sync of the file", without(sound, 3), true},
      {"no sync of the folder", without(sound, 7), true},
      {"the rename before the file's sync", moved(sound, 5, 3), true},
      {"the folder's sync before the rename", moved(moved(sound, 6, 5), 7, 6), true},
      {"a write after the sync", moved(sound, 2, 3), true},
  };
  for (const Case& c : cases) {
    for (bool previousPresent : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (previousPresent ? ", over a previous file" : ""));
      const crash::Findings findings =
          crash::explore(c.ops, handMadeExpectation(previousPresent), crash::Limits());
      EXPECT_EQ(findings.failures > 0, c.faulty) << findings.summary(crash::Limits());
      EXPECT_EQ(crash::commitOrderFault(c.ops, "r").empty(), !c.faulty);
      EXPECT_FALSE(findings.statesSampled);  // 2 pieces and 3 sizes at most: every state
    }
  }
}

// What each crash point of the sound commit may show: before the rename the
// old file, between it and the folder's sync either file, after it the new
// one alone; the record missing a byte is found by the state that keeps all.
TEST(CrashExplorer, CountsTheStatesOfEachPointAndSeesAMissingByte) {
  const crash::Findings sound =
      crash::explore(handMadeCommit(), handMadeExpectation(true), crash::Limits());
  EXPECT_EQ(sound.crashPoints, 10u);
  // Six points before the rename hold the old file, one state each; after
  // the rename and after the open of the folder the old or the new, two
  // each; after the folder's sync and its close the new alone.
  EXPECT_EQ(sound.states, 6u + 2u * 2u + 2u * 1u);
  EXPECT_EQ(sound.failures, 0u);

  crash::Expectation longer = handMadeExpectation(true);
  longer.complete.push_back('b');  // a byte the record does not hold
  EXPECT_GT(crash::explore(handMadeCommit(), longer, crash::Limits()).failures, 0u);
}

// A file of many unsynced pieces under the name has more contents than the
// limit: a seeded sample, the same on every run, still finds the fault.
TEST(CrashExplorer, SamplesWhereTheStatesAreTooMany) {
  std::vector<Op> ops = handMadeCommit();
  std::vector<uint8_t> complete;
  for (int k = 0; k < 30; k++) {
    Op write{Call::Write, 3, "", "", 4096 * k, 4096, std::vector<uint8_t>(4096, 'a' + k % 26)};
    ops.insert(ops.begin() + 1 + k, write);
    complete.insert(complete.end(), write.data.begin(), write.data.end());
  }
  ops.erase(ops.begin() + 31, ops.begin() + 34);  // the hand-made writes and the file's sync
  crash::Expectation expected = handMadeExpectation(true);
  expected.complete = complete;
  crash::Limits limits;
  const crash::Findings first = crash::explore(ops, expected, limits);
  const crash::Findings again = crash::explore(ops, expected, limits);
  EXPECT_TRUE(first.statesSampled);
  EXPECT_GT(first.failures, 0u);
  EXPECT_EQ(first.states, again.states);
  EXPECT_EQ(first.examples, again.examples);
}

// ---- The program ---------------------------------------------------------------

// Skips the test where the witness cannot be preloaded.
#define SKIP_WITHOUT_WITNESS()                                       \
  do {                                                               \
    std::string why;                                                 \
    if (crash::witnessLibrary(&why) == nullptr) GTEST_SKIP() << why; \
  } while (0)

// Runs the program with the witness preloaded in a fresh folder (holding a
// previous result when asked): the release build, or the test build where
// `env` asks it for a fault.
crash::WitnessedRun recordRun(const std::vector<std::string>& args,
                              std::vector<std::pair<std::string, std::string>> env,
                              bool withPrevious, long long fileSizeLimit = 0) {
  RunOptions options;
  if (!env.empty()) options.exe = TRELVANE_FAULT_EXE;
  options.env = env;
  options.fileSizeLimit = fileSizeLimit;
  options.workDir = makeTempDir();
  if (withPrevious) writeFile(options.workDir + "/" + resultName, previousResult);
  crash::WitnessedRun recorded = crash::runWitnessed(args, options);
  recorded.run.ownsDir = true;
  EXPECT_EQ(recorded.error, "");
  return recorded;
}

size_t writesIn(const std::vector<Op>& ops) {
  size_t writes = 0;
  for (const Op& op : ops) writes += op.call == Call::Write;
  return writes;
}

// The bytes the record's writes put out into the files named `path` or
// renamed to it.
int64_t bytesWrittenFor(const std::vector<Op>& ops, const std::string& path) {
  std::vector<std::string> names = {path};
  for (const Op& op : ops) {
    if (op.call == Call::Rename && op.result == 0 && op.path2 == path) names.push_back(op.path);
  }
  std::vector<int> handles;
  int64_t bytes = 0;
  for (const Op& op : ops) {
    const bool named = std::find(names.begin(), names.end(), op.path) != names.end();
    if ((op.call == Call::Create || op.call == Call::OpenAppend) && op.result >= 0 && named) {
      handles.push_back(static_cast<int>(op.result));
    } else if (op.call == Call::Close) {
      handles.erase(std::remove(handles.begin(), handles.end(), op.handle), handles.end());
    } else if (op.call == Call::Write && op.result > 0 &&
               std::find(handles.begin(), handles.end(), op.handle) != handles.end()) {
      bytes += op.result;
    }
  }
  return bytes;
}

// Every way a run ends: finished (over a previous result or not, on one
// thread or with a writer thread, a large file), stopped by SIGTERM at step
// 40,000, a write made to fail half way, a file-size limit met during the
// run. Each record is explored at every crash point (or a seeded sample);
// a committed run's commit order is checked, and a finished run's record
// shows every byte of its file written once.
TEST(CrashStates, OfEveryRunEnding) {
  SKIP_WITHOUT_WITNESS();
  // Half of a finished run's writes, for the run whose write fails half way.
  const crash::WitnessedRun reference = recordRun({"-tf", "0.5"}, {}, true);
  ASSERT_EQ(reference.run.exitStatus, 0) << reference.run.err;
  const size_t writes = writesIn(reference.ops);
  const size_t halfWay = writes / 2;
  ASSERT_GT(halfWay, 1u);

  enum Ending { kCommitted, kStoppedBySignal, kFailed };
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool withPrevious;
    Ending ending;
    size_t maxCrashPoints;
    long long fileSizeLimit = 0;
  } cases[] = {
      {"a finished run of 2,501 steps", {"-tf", "0.5"}, {}, true, kCommitted, 2000},
      {"a finished run, no previous result", {"-tf", "0.5"}, {}, false, kCommitted, 2000},
      // Stopped after the first piece of each signal went into the file
      // (32,768 rows): the later ones are moved down and the file cut.
      {"a run stopped by SIGTERM after 40,000 of 50,001 steps",
       {"-tf", "10"},
       {{"TRELVANE_SIGNAL_AFTER", "40000"}},
       true,
       kStoppedBySignal,
       2000},
      {"a run whose write " + std::to_string(halfWay) + " (of " + std::to_string(writes) +
           ") fails half way",
       {"-tf", "0.5"},
       {{"TRELVANE_FAIL_WRITE", std::to_string(halfWay)}},
       true,
       kFailed,
       2000},
      // The second signal's first rows lie past 300,000 bytes: that write
      // fails while the run goes on, and ends it.
      {"a run whose file outgrows its size limit during the run",
       {"-tf", "10"},
       {},
       true,
       kFailed,
       2000,
       300000},
      {"a run on 3 threads, the rows written by a thread of their own",
       {"-tf", "10"},
       {{"TRELVANE_THREADS", "3"}},
       false,
       kCommitted,
       2000},
      // 2.5 million steps, a 40 MB file written in about 230 pieces: a
      // sample of the crash points, the ends among them.
      {"a large run of 2,500,001 steps", {"-tf", "500"}, {}, true, kCommitted, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const crash::WitnessedRun recorded = recordRun(c.args, c.env, c.withPrevious, c.fileSizeLimit);
    const ProgramRun& run = recorded.run;
    ASSERT_FALSE(run.timedOut);
    switch (c.ending) {
      case kCommitted:
        ASSERT_EQ(run.termSignal, 0);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        break;
      case kStoppedBySignal:
        ASSERT_EQ(run.termSignal, SIGTERM) << run.exitStatus << " " << run.err;
        ASSERT_NE(run.out.find("** created trelvane.zvk **"), std::string::npos);
        break;
      case kFailed:
        ASSERT_EQ(run.exitStatus, 1);
        ASSERT_NE(run.err.find("*** Error writing"), std::string::npos) << run.err;
        break;
    }
    crash::Expectation expected;
    expected.path = crash::resolvedName(run.dir, resultName);
    expected.previousPresent = c.withPrevious;
    expected.previous = bytesOf(previousResult);
    expected.committed = c.ending != kFailed;
    const std::vector<uint8_t> left = readFileBytes(run.path(resultName));
    if (expected.committed) {
      const zvkread::File file = zvkread::readBytes(left);
      ASSERT_TRUE(file.ok) << file.error;  // the new file reads back whole
      ASSERT_EQ(file.vars.size(), 3u);
      expected.complete = left;
      EXPECT_EQ(crash::commitOrderFault(recorded.ops, expected.path), "");
    } else {
      EXPECT_EQ(left, expected.previous);
      EXPECT_TRUE(crash::neverRenamedOver(recorded.ops, expected.path));
    }
    if (c.ending == kCommitted) {
      // A run that went to its end wrote every byte of its file once: the
      // streamed rows stayed where they were planned.
      EXPECT_EQ(bytesWrittenFor(recorded.ops, expected.path), static_cast<int64_t>(left.size()));
    }
    if (c.ending == kStoppedBySignal) {
      bool truncated = false;
      for (const Op& op : recorded.ops) truncated |= op.call == Call::Truncate;
      EXPECT_TRUE(truncated);  // the stop left room planned past the last element
    }
    crash::Limits limits;
    limits.maxCrashPoints = c.maxCrashPoints;
    expectEveryCrashStateSound(c.what, recorded.ops, expected, limits);
  }
}

// ---- A sweep of a file per realisation ------------------------------------------

// The folder syncs in a record: syncs made on a descriptor of an opened folder.
size_t folderSyncsIn(const std::vector<Op>& ops) {
  std::vector<int64_t> folders;
  size_t syncs = 0;
  for (const Op& op : ops) {
    if (op.call == Call::OpenFolder && op.result >= 0) folders.push_back(op.result);
    if (op.call == Call::Close) {
      folders.erase(std::remove(folders.begin(), folders.end(), op.handle), folders.end());
    }
    if (op.call == Call::Sync && op.result == 0 &&
        std::find(folders.begin(), folders.end(), op.handle) != folders.end()) {
      syncs++;
    }
  }
  return syncs;
}

// With %d, every realisation's file is whole or absent at every crash
// point, each renamed as soon as it is complete; when all go into one
// folder, that folder is synced once, after the last rename and before the
// program says the files are there, and not after each; files in folders
// of their own each sync theirs. Finished, and stopped by SIGTERM after the
// second realisation.
TEST(CrashStates, OfASweepOfFiles) {
  SKIP_WITHOUT_WITNESS();
  struct Case {
    std::string what;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> env;
    bool stopped;
  } cases[] = {
      {"five files in one folder", "r_%d.zvk", {}, false},
      {"five files in one folder, stopped after the second",
       "r_%d.zvk",
       {{"TRELVANE_SIGNAL_AFTER_RUNS", "2"}},
       true},
      {"five files in folders of their own", "f%d/r.zvk", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    if (!c.env.empty()) options.exe = TRELVANE_FAULT_EXE;
    options.env = c.env;
    options.workDir = makeTempDir();
    const bool ownFolders = c.pattern.find('/') != std::string::npos;
    for (int k = 1; k <= 5 && ownFolders; k++) {
      ASSERT_EQ(mkdir((options.workDir + "/f" + std::to_string(k)).c_str(), 0700), 0);
    }
    crash::WitnessedRun recorded = crash::runWitnessed(
        {"-q", "-run", "1-5", "-tf", "0.05", "-j", "2", "-o", c.pattern}, options);
    recorded.run.ownsDir = true;
    ASSERT_EQ(recorded.error, "");
    const ProgramRun& run = recorded.run;
    ASSERT_FALSE(run.timedOut);
    if (c.stopped) {
      ASSERT_EQ(run.termSignal, SIGTERM) << run.err;
    } else {
      ASSERT_EQ(run.exitStatus, 0) << run.err;
    }
    size_t present = 0;
    for (int k = 1; k <= 5; k++) {
      std::string name = c.pattern;
      name.replace(name.find("%d"), 2, std::to_string(k));
      const std::vector<uint8_t> left = readFileBytes(run.path(name));
      crash::Expectation expected;
      expected.path = crash::resolvedName(ownFolders ? run.dir + "/f" + std::to_string(k) : run.dir,
                                          ownFolders ? "r.zvk" : name);
      if (left.empty()) {
        ASSERT_TRUE(c.stopped);
        EXPECT_TRUE(crash::neverRenamedOver(recorded.ops, expected.path));
        continue;
      }
      present++;
      const zvkread::File file = zvkread::readBytes(left);
      ASSERT_TRUE(file.ok) << file.error;
      expected.committed = true;
      expected.complete = left;
      EXPECT_EQ(crash::commitOrderFault(recorded.ops, expected.path), "") << name;
      expectEveryCrashStateSound(c.what + ", " + name, recorded.ops, expected);
    }
    EXPECT_GE(present, c.stopped ? 2u : 5u);
    EXPECT_EQ(folderSyncsIn(recorded.ops), ownFolders ? present : 1u);
  }
}

// ---- zvkdump's picture -----------------------------------------------------------

// zvkdump --svg, the built program with the witness preloaded, over a
// previous picture and where there is none.
TEST(CrashStates, OfZvkdumpsPicture) {
  SKIP_WITHOUT_WITNESS();
#ifndef ZVKDUMP_EXE
  GTEST_SKIP() << "zvkdump is not built";
#else
  ProgramRun source = runProgram({"-tf", "0.5"});
  ASSERT_EQ(source.exitStatus, 0);
  const std::string input = source.path(resultName);
  const std::string previousPicture = "<svg>the previous picture</svg>\n";
  for (bool withPrevious : {true, false}) {
    SCOPED_TRACE(withPrevious ? "over a previous picture" : "no previous picture");
    RunOptions options;
    options.exe = ZVKDUMP_EXE;
    options.workDir = makeTempDir();
    if (withPrevious) writeFile(options.workDir + "/pic.svg", previousPicture);
    crash::WitnessedRun recorded = crash::runWitnessed({"--svg", "pic.svg", input}, options);
    recorded.run.ownsDir = true;
    ASSERT_EQ(recorded.error, "");
    ASSERT_EQ(recorded.run.exitStatus, 0) << recorded.run.err;
    EXPECT_EQ(recorded.run.files, std::vector<std::string>{"pic.svg"});

    crash::Expectation expected;
    expected.path = crash::resolvedName(recorded.run.dir, "pic.svg");
    expected.previousPresent = withPrevious;
    expected.previous = bytesOf(previousPicture);
    expected.committed = true;
    expected.complete = readFileBytes(recorded.run.path("pic.svg"));
    const std::string text(expected.complete.begin(), expected.complete.end());
    ASSERT_EQ(text.compare(0, 5, "<svg "), 0);  // the whole picture, from its start to its end
    ASSERT_EQ(text.substr(text.size() - 7), "</svg>\n");
    EXPECT_GT(writesIn(recorded.ops), 1u);
    EXPECT_EQ(crash::commitOrderFault(recorded.ops, expected.path), "");
    expectEveryCrashStateSound(std::string("zvkdump --svg, ") +
                                   (withPrevious ? "over a previous picture" : "no previous one"),
                               recorded.ops, expected);
  }
#endif
}

}  // namespace
