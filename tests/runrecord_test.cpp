// The structure trelvaneRun that a run with -p or -run adds to its result
// file, on the built program: a run without them keeps its bytes; the
// record's fields, classes, shapes and order; its values as the run used
// them (the start states against the straight seed preparation and jump);
// a run without a final time; and a stopped run, whose record still
// follows its moved signals. Files are read back with the tests' own
// reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/bits.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/straight_draws.h"
#include "support/zvk_reader.h"

namespace {

const int kClassDouble = 6;
const int kClassChar = 4;

zvkread::File readResult(const ProgramRun& run, const std::string& name = "trelvane.zvk") {
  zvkread::File file = zvkread::readFile(run.path(name));
  EXPECT_TRUE(file.ok) << file.error;
  return file;
}

// The version as --version prints it, without the program's name.
std::string versionText() {
  ProgramRun run = runProgram({"--version"});
  const std::string prefix = "trelvane ";
  EXPECT_EQ(run.out.rfind(prefix, 0), 0u);
  return run.out.substr(prefix.size(), run.out.size() - prefix.size() - 1);
}

// Options that add nothing to the file (-o, -tf) leave the record out: the
// bytes are the run's without options. With any -p (even one that sets a
// parameter to its default) or -run, the file is that run's file and then
// exactly one more element, the record.
TEST(RunRecord, OnlyRunsWithParametersOrARunNumberHaveOne) {
  ProgramRun plain = runProgram({"-tf", "0.05"});
  ASSERT_EQ(plain.exitStatus, 0);
  const std::vector<uint8_t> plainBytes = readFileBytes(plain.path("trelvane.zvk"));
  ASSERT_EQ(readResult(plain).vars.size(), 3u);

  ProgramRun named = runProgram({"-tf", "0.05", "-o", "other.zvk", "-tf", "0.05"});
  ASSERT_EQ(named.exitStatus, 0);
  EXPECT_EQ(readFileBytes(named.path("other.zvk")), plainBytes);

  ProgramRun withDefault = runProgram({"-tf", "0.05", "-p", "gain1=0x1.6a09e667f3bcdp-1"});
  ASSERT_EQ(withDefault.exitStatus, 0) << withDefault.err;
  EXPECT_EQ(withDefault.out, normalRunOutput);
  const std::vector<uint8_t> bytes = readFileBytes(withDefault.path("trelvane.zvk"));
  ASSERT_GT(bytes.size(), plainBytes.size());
  EXPECT_TRUE(std::equal(plainBytes.begin(), plainBytes.end(), bytes.begin()));
  const zvkread::File file = readResult(withDefault);
  ASSERT_EQ(file.vars.size(), 4u);
  EXPECT_EQ(file.vars[3].name, "trelvaneRun");
  EXPECT_EQ(file.vars[3].offset, plainBytes.size());
  EXPECT_EQ(file.vars[3].offset + file.vars[3].size, bytes.size());
}

// Every field, in the documented order, with its class and shape, holding
// what the run was made with.
TEST(RunRecord, FieldsHoldWhatTheRunWasMadeWith) {
  const std::vector<std::string> args = {"-tf",  "0.3",
                                         "-run", "4",
                                         "-p",   "noise1Seed=4294967295",
                                         "-p",   "noise2Seed=7",
                                         "-p",   "gain2=-0.125",
                                         "-p",   "delayLength=9",
                                         "-p",   "pulsePeriod=3",
                                         "-p",   "filterInitial=-0.0"};
  ProgramRun run = runProgram(args);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const zvkread::File file = readResult(run);
  ASSERT_EQ(file.vars.size(), 4u);
  const zvkread::Node& record = file.vars[3];
  EXPECT_EQ(record.name, "trelvaneRun");
  EXPECT_EQ(record.arrayClass, 2);
  EXPECT_EQ(record.dims, (std::vector<int32_t>{1, 1}));
  std::vector<std::string> names = {"version", "finalTime", "lastTime", "run"};
  for (int i = 0; i < modelParamCount; ++i) names.push_back(modelParamTable[i].name);
  names.push_back("noise1StartState");
  names.push_back("noise2StartState");
  EXPECT_EQ(record.fieldNames, names);
  EXPECT_EQ(names.size(), 23u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const zvkread::Node* field = record.field(name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name, name);
    if (name == "version") {
      EXPECT_EQ(field->arrayClass, kClassChar);
    } else {
      EXPECT_EQ(field->arrayClass, kClassDouble);
      EXPECT_EQ(field->dims, (std::vector<int32_t>{name == "filterNum" ? 101 : 1, 1}));
    }
  }
  EXPECT_EQ(record.field("version")->text(), versionText());
  auto value = [&](const char* name) { return record.field(name)->re.at(0); };
  EXPECT_EQ(value("finalTime"), 0.3);
  EXPECT_EQ(value("lastTime"), 0.3);  // the run reached its final time
  EXPECT_EQ(value("run"), 4.0);
  EXPECT_EQ(value("noise1Seed"), 4294967295.0);
  EXPECT_EQ(value("noise2Seed"), 7.0);
  EXPECT_EQ(value("gain2"), -0.125);
  EXPECT_EQ(value("delayLength"), 9.0);
  EXPECT_EQ(value("pulsePeriod"), 3.0);
  EXPECT_EQ(bitsOf(value("filterInitial")), bitsOf(-0.0));
  // The parameters not given hold their defaults.
  EXPECT_EQ(value("gain1"), modelParams.gain1);
  EXPECT_EQ(value("noise1StdDev"), 1.0);
  const std::vector<double> taps(modelParams.filterNum, modelParams.filterNum + 101);
  EXPECT_EQ(record.field("filterNum")->re, taps);
  // Run 4 of a run of 1501 steps: stretches of 2 floor(7 x 1502 / 5) + 256
  // draws; source 1 starts 6 of them past its prepared seed, source 2 seven.
  const uint64_t stretch = 2 * (7 * 1502 / 5) + 256;
  EXPECT_EQ(value("noise1StartState"), straightJump(straightPrepareSeed(4294967295u), 6 * stretch));
  EXPECT_EQ(value("noise2StartState"), straightJump(straightPrepareSeed(7), 7 * stretch));
}

// Without -run the run number is 0 and the start states are the prepared
// seeds; a run without a final time (interrupted at step 20,000) says inf.
TEST(RunRecord, NoRunNumberAndNoFinalTime) {
  RunOptions stopped;
  stopped.exe = TRELVANE_FAULT_EXE;
  stopped.signalAt = "step:20000";
  stopped.signalNumber = SIGINT;
  ProgramRun run = runProgram({"-tf", "inf", "-p", "noise2Seed=0"}, stopped);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const zvkread::File file = readResult(run);
  ASSERT_EQ(file.vars.size(), 4u);
  const zvkread::Node& record = file.vars[3];
  EXPECT_EQ(record.field("finalTime")->re, std::vector<double>{INFINITY});
  EXPECT_EQ(record.field("run")->re, std::vector<double>{0.0});
  EXPECT_EQ(record.field("noise1StartState")->re,
            std::vector<double>{static_cast<double>(straightPrepareSeed(41))});
  EXPECT_EQ(record.field("noise2StartState")->re, std::vector<double>{1144108930.0});
}

// A stopped run's record says so: lastTime is the time of the last step
// written (the last of tout), finalTime still the one asked for. Without
// -run its file is then the file of a run made to end at lastTime, but for
// finalTime's value; with -run (whose stretches follow from the final time)
// its signals are the first steps of the whole run's. A run stopped before
// its first step has no last time: NaN.
TEST(RunRecord, AStoppedRunSaysWhereItStopped) {
  RunOptions stopped;
  stopped.exe = TRELVANE_FAULT_EXE;
  stopped.env = {{"TRELVANE_STOP_AFTER", "12345"}};  // looked at between blocks of steps
  ProgramRun run = runProgram({"-tf", "5", "-p", "gain2=0.25"}, stopped);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::vector<uint8_t> bytes = readFileBytes(run.path("trelvane.zvk"));
  const zvkread::File file = zvkread::readBytes(bytes);
  ASSERT_TRUE(file.ok) << file.error;
  const zvkread::Node& record = file.vars[3];
  const double lastTime = record.field("lastTime")->re.at(0);
  EXPECT_EQ(bitsOf(lastTime), bitsOf(file.vars[0].re.back()));  // tout's last time
  const size_t steps = file.vars[2].field("signals")->field("values")->re.size();
  EXPECT_LT(steps, 25001u);
  EXPECT_EQ(lastTime, static_cast<double>(steps - 1) * 0.0002);
  EXPECT_EQ(record.field("finalTime")->re, std::vector<double>{5.0});

  char shortest[64];
  std::snprintf(shortest, sizeof shortest, "%.17g", lastTime);
  ProgramRun shorter = runProgram({"-tf", shortest, "-p", "gain2=0.25"});
  ASSERT_EQ(shorter.exitStatus, 0) << shorter.err;
  std::vector<uint8_t> expected = readFileBytes(shorter.path("trelvane.zvk"));
  ASSERT_EQ(expected.size(), bytes.size());
  const zvkread::File shorterFile = zvkread::readBytes(expected);
  ASSERT_TRUE(shorterFile.ok);
  EXPECT_EQ(shorterFile.vars[3].field("lastTime")->re.at(0), lastTime);
  EXPECT_EQ(shorterFile.vars[3].field("finalTime")->re.at(0), lastTime);
  // They differ in finalTime's data alone: 8 bytes, a double's place in the file.
  const auto firstDiffering = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
  ASSERT_NE(firstDiffering.first, bytes.end());
  const size_t start = static_cast<size_t>(firstDiffering.first - bytes.begin()) / 8 * 8;
  double asked = 0.0;
  double shorterFinal = 0.0;
  std::memcpy(&asked, &bytes[start], 8);
  std::memcpy(&shorterFinal, &expected[start], 8);
  EXPECT_EQ(asked, 5.0);
  EXPECT_EQ(shorterFinal, lastTime);
  std::copy(bytes.begin() + start, bytes.begin() + start + 8, expected.begin() + start);
  EXPECT_EQ(bytes, expected);

  // With -run: the first steps of the whole run's signals.
  ProgramRun whole = runProgram({"-tf", "5", "-run", "5"});
  ProgramRun cut = runProgram({"-tf", "5", "-run", "5"}, stopped);
  ASSERT_EQ(cut.exitStatus, 0) << cut.err;
  const zvkread::File wholeFile = readResult(whole);
  const zvkread::File cutFile = readResult(cut);
  for (int v = 1; v <= 2; ++v) {
    const std::vector<double>& all = wholeFile.vars[v].field("signals")->field("values")->re;
    const std::vector<double>& first = cutFile.vars[v].field("signals")->field("values")->re;
    ASSERT_EQ(first.size(), steps);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
  }
  EXPECT_EQ(cutFile.vars[3].field("lastTime")->re.at(0), lastTime);

  // Stopped before the first step.
  stopped.env = {{"TRELVANE_STOP_AFTER", "0"}};
  ProgramRun none = runProgram({"-tf", "5", "-p", "gain2=0.25"}, stopped);
  ASSERT_EQ(none.exitStatus, 0) << none.err;
  const zvkread::File noneFile = readResult(none);
  ASSERT_EQ(noneFile.vars.size(), 3u);  // no tout: it holds no time
  EXPECT_EQ(noneFile.vars[2].name, "trelvaneRun");
  EXPECT_EQ(bitsOf(noneFile.vars[2].field("lastTime")->re.at(0)), 0x7FF8000000000000ull);
}

// A run stopped early moves its second logging point's rows down: the
// record follows them, and the file is the one a run that kept its rows in
// memory writes, on one thread and on two.
TEST(RunRecord, AStoppedRunsRecordFollowsItsMovedSignals) {
  for (const char* threads : {"", "2"}) {
    SCOPED_TRACE(std::string("threads [") + threads + "]");
    std::vector<std::vector<uint8_t>> files;
    for (const char* inMemory : {"0", "1"}) {
      RunOptions options;
      options.exe = TRELVANE_FAULT_EXE;
      options.env = {{"TRELVANE_STOP_AFTER", "12345"}, {"TRELVANE_IN_MEMORY", inMemory}};
      if (*threads) options.env.push_back({"TRELVANE_THREADS", threads});
      ProgramRun run = runProgram({"-tf", "20", "-run", "2"}, options);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      files.push_back(readFileBytes(run.path("trelvane.zvk")));
    }
    EXPECT_EQ(files[0], files[1]);
    const zvkread::File file = zvkread::readBytes(files[0]);
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.vars.size(), 4u);
    const zvkread::Node* values = file.vars[2].field("signals")->field("values");
    ASSERT_NE(values, nullptr);
    EXPECT_LT(values->re.size(), 100001u);
    EXPECT_EQ(file.vars[3].name, "trelvaneRun");
    EXPECT_EQ(file.vars[3].field("finalTime")->re, std::vector<double>{20.0});
    EXPECT_EQ(file.vars[3].offset + file.vars[3].size, files[0].size());
  }
}

}  // namespace
