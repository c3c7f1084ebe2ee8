// Ensembles (-run A-B): every column of an ensemble file, and every file
// of a sweep with %d, against the realisation made alone (-run K) by the
// same build, on 1, 2, 5 and 16 threads, finished and stopped at a known
// realisation (the test build's TRELVANE_STOP_AFTER_RUNS and
// TRELVANE_SIGNAL_AFTER_RUNS), never by a clock; the refusals that leave
// nothing behind; failed writes and sources that leave their stretches;
// and the few writes a file takes. The files are read back by the tests'
// own reader, which shares no code with the writer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/zvk_reader.h"

namespace {

const std::string kFinalTime = "0.5";  // 2,501 steps: a run is quick, its file has every part

// The single runs' files, made once for the whole test program: run K at
// kFinalTime, as -run K -o makes it alone.
const std::vector<uint8_t>& aloneFile(uint64_t run) {
  static std::map<uint64_t, std::vector<uint8_t>> made;
  auto found = made.find(run);
  if (found != made.end()) return found->second;
  const std::string name = "alone.zvk";
  ProgramRun alone = runProgram({"-tf", kFinalTime, "-run", std::to_string(run), "-o", name});
  EXPECT_EQ(alone.exitStatus, 0) << alone.err;
  return made[run] = readFileBytes(alone.path(name));
}

const zvkread::Node* variable(const zvkread::File& file, const std::string& name) {
  for (const zvkread::Node& v : file.vars) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const zvkread::Node* valuesOf(const zvkread::File& file, const std::string& name) {
  const zvkread::Node* v = variable(file, name);
  const zvkread::Node* signals = v != nullptr ? v->field("signals") : nullptr;
  return signals != nullptr ? signals->field("values") : nullptr;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The ensemble file `bytes` holds runs first ... first + columns - 1, each
// column the bits of that run made alone, its record's per-run rows, and
// everything else as in run `first`'s own file.
void expectColumnsOfRuns(const std::vector<uint8_t>& bytes, uint64_t first, size_t columns) {
  const zvkread::File ensemble = zvkread::readBytes(bytes);
  ASSERT_TRUE(ensemble.ok) << ensemble.error;
  ASSERT_EQ(ensemble.vars.size(), 4u);
  const zvkread::File reference = zvkread::readBytes(aloneFile(first));
  ASSERT_TRUE(reference.ok) << reference.error;
  EXPECT_TRUE(variable(ensemble, "tout")->re == variable(reference, "tout")->re);
  for (const char* name : {"RayleighPDFOutput", "AWGN"}) {
    SCOPED_TRACE(name);
    const zvkread::Node* values = valuesOf(ensemble, name);
    ASSERT_NE(values, nullptr);
    const size_t rows = valuesOf(reference, name)->re.size();
    ASSERT_EQ(values->dims,
              (std::vector<int32_t>{static_cast<int32_t>(rows), static_cast<int32_t>(columns)}));
    const zvkread::Node* dimensions =
        variable(ensemble, name)->field("signals")->field("dimensions");
    EXPECT_EQ(dimensions->re, std::vector<double>{static_cast<double>(columns)});
    for (size_t j = 0; j < columns; ++j) {
      const zvkread::File alone = zvkread::readBytes(aloneFile(first + j));
      const std::vector<double>& column = valuesOf(alone, name)->re;
      ASSERT_EQ(column.size(), rows);
      for (size_t i = 0; i < rows; ++i) {
        if (!sameBits(values->re[j * rows + i], column[i])) {
          ADD_FAILURE() << "run " << first + j << " differs at sample " << i;
          return;
        }
      }
    }
  }
  const zvkread::Node* record = variable(ensemble, "trelvaneRun");
  const zvkread::Node* referenceRecord = variable(reference, "trelvaneRun");
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->fieldNames, referenceRecord->fieldNames);
  for (size_t f = 0; f < record->fieldNames.size(); ++f) {
    const std::string& field = record->fieldNames[f];
    SCOPED_TRACE(field);
    const zvkread::Node* got = record->field(field);
    if (field == "run" || field == "noise1StartState" || field == "noise2StartState") {
      EXPECT_EQ(got->dims,
                (std::vector<int32_t>{columns > 0 ? 1 : 0, static_cast<int32_t>(columns)}));
      for (size_t j = 0; j < columns && j < got->re.size(); ++j) {
        const zvkread::File alone = zvkread::readBytes(aloneFile(first + j));
        EXPECT_EQ(got->re[j], variable(alone, "trelvaneRun")->field(field)->re.at(0));
      }
    } else {
      EXPECT_EQ(got->dims, referenceRecord->field(field)->dims);
      EXPECT_TRUE(got->re == referenceRecord->field(field)->re);
      EXPECT_EQ(got->chars, referenceRecord->field(field)->chars);
    }
  }
}

RunOptions withThreads(int threads, std::vector<std::pair<std::string, std::string>> env = {}) {
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.env = env;
  options.env.emplace_back("TRELVANE_THREADS", std::to_string(threads));
  return options;
}

std::vector<std::string> ensembleArgs(const std::string& range, const std::string& name) {
  return {"-tf", kFinalTime, "-run", range, "-o", name};
}

const int kThreadCounts[] = {1, 2, 5, 16};

// Written by pwrite, and computed into mapped windows of the file (as on tmpfs).
TEST(Ensemble, EveryColumnIsItsRunMadeAlone) {
  for (int threads : kThreadCounts) {
    for (const char* windows : {"0", "1"}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", windows " + windows);
      ProgramRun run = runProgram(ensembleArgs("3-9", "ens.zvk"),
                                  withThreads(threads, {{"TRELVANE_FILE_WINDOWS", windows}}));
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.out, "\n** starting the model **\n** created ens.zvk **\n\n");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.files, std::vector<std::string>{"ens.zvk"});
      expectColumnsOfRuns(readFileBytes(run.path("ens.zvk")), 3, 7);
    }
  }
}

// -j overrides TRELVANE_THREADS, and without -o the ensemble goes into trelvane.zvk.
TEST(Ensemble, ThreadsOptionAndTheDefaultName) {
  RunOptions options = withThreads(64);  // -j 3 wins over the environment
  ProgramRun run = runProgram({"-tf", kFinalTime, "-run", "1-4", "-j", "3"}, options);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.files, std::vector<std::string>{"trelvane.zvk"});
  expectColumnsOfRuns(readFileBytes(run.path("trelvane.zvk")), 1, 4);
}

// An ensemble of one realisation is the file of that run, byte for byte,
// at final times where the time variable streams, fills and wraps.
TEST(Ensemble, OneRealisationIsTheRunsOwnFile) {
  for (const char* finalTime : {"0", "0.1", "0.2", "0.5", "2"}) {
    SCOPED_TRACE(finalTime);
    ProgramRun alone = runProgram({"-tf", finalTime, "-run", "6", "-o", "a.zvk"});
    ProgramRun ensemble = runProgram({"-tf", finalTime, "-run", "6-6", "-o", "a.zvk"});
    ASSERT_EQ(ensemble.exitStatus, 0) << ensemble.err;
    EXPECT_EQ(ensemble.out, alone.out);
    EXPECT_TRUE(readFileBytes(ensemble.path("a.zvk")) == readFileBytes(alone.path("a.zvk")));
  }
}

TEST(Ensemble, EveryFileOfASweepIsItsRunMadeAlone) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ProgramRun run = runProgram(ensembleArgs("2-8", "run_%d.zvk"), withThreads(threads));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "\n** starting the model **\n** created 7 files run_%d.zvk **\n\n");
    ASSERT_EQ(run.files.size(), 7u);
    for (uint64_t k = 2; k <= 8; ++k) {
      EXPECT_TRUE(readFileBytes(run.path("run_" + std::to_string(k) + ".zvk")) == aloneFile(k))
          << "run " << k;
    }
  }
}

TEST(Ensemble, FilesPerRunInAFolder) {
  RunOptions options;
  options.workDir = makeTempDir();
  ASSERT_EQ(system(("mkdir " + options.workDir + "/out").c_str()), 0);
  ProgramRun run = runProgram(ensembleArgs("1-2", "out/%d.zvk"), options);
  run.ownsDir = true;
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(listDir(run.path("out")), (std::vector<std::string>{"1.zvk", "2.zvk"}));
  EXPECT_TRUE(readFileBytes(run.path("out/2.zvk")) == aloneFile(2));
}

// A stop after the k-th finished realisation: the ensemble file holds the
// runs that finished in order, a shorter ensemble of whole columns; a
// sweep leaves the files of the finished runs, each whole.
TEST(Ensemble, StoppedEnsemblesHoldWholeRealisations) {
  for (int threads : kThreadCounts) {
    for (bool bySignal : {false, true}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (bySignal ? ", SIGTERM" : ", quiet"));
      const std::string hook = bySignal ? "TRELVANE_SIGNAL_AFTER_RUNS" : "TRELVANE_STOP_AFTER_RUNS";
      ProgramRun run =
          runProgram(ensembleArgs("4-40", "ens.zvk"), withThreads(threads, {{hook, "3"}}));
      ASSERT_EQ(run.files, std::vector<std::string>{"ens.zvk"}) << run.err;
      const zvkread::File file = zvkread::readBytes(readFileBytes(run.path("ens.zvk")));
      ASSERT_TRUE(file.ok) << file.error;
      const size_t held = variable(file, "trelvaneRun")->field("run")->re.size();
      // The third and those in progress on the other threads then.
      EXPECT_GE(held, 3u);
      EXPECT_LE(held, 2u + threads);
      if (bySignal) {
        EXPECT_EQ(run.termSignal, SIGTERM);
        EXPECT_EQ(run.err, "trelvane: stopped by SIGTERM after " + std::to_string(held) +
                               " of 37 runs; ens.zvk holds runs 4 to " + std::to_string(3 + held) +
                               "\n");
      } else {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
      }
      expectColumnsOfRuns(readFileBytes(run.path("ens.zvk")), 4, held);

      ProgramRun sweep =
          runProgram(ensembleArgs("4-40", "r%d.zvk"), withThreads(threads, {{hook, "3"}}));
      EXPECT_GE(sweep.files.size(), 3u);
      EXPECT_LE(sweep.files.size(), 2u + threads);
      for (const std::string& name : sweep.files) {
        const uint64_t k = std::stoull(name.substr(1));
        EXPECT_TRUE(readFileBytes(sweep.path(name)) == aloneFile(k)) << name;
      }
      if (bySignal) {
        EXPECT_EQ(sweep.termSignal, SIGTERM);
        EXPECT_EQ(sweep.err, "trelvane: stopped by SIGTERM after " +
                                 std::to_string(sweep.files.size()) +
                                 " of 37 runs, each committed in a file of its own\n");
      }
    }
  }
}

// Bad input is refused before anything runs: one line on standard error,
// nothing on standard output, exit status 1, nothing written.
TEST(Ensemble, RefusalsLeaveNothingBehind) {
  const std::vector<std::vector<std::string>> cases = {
      {"-run", "5-3"},
      {"-run", "0-3"},
      {"-run", "1-"},
      {"-run", "-3"},
      {"-run", "1-2-3"},
      {"-run", "1-x"},
      {"-run", "1-8000"},  // run 8000 does not fit at -tf 10
      {"-run", "1-6000"},  // 6000 columns of 50,001 samples: too big a file
      {"-run", "1-3", "-o", "a%d%d.zvk"},
      {"-run", "1-3", "-o", "a%s.zvk"},
      {"-run", "1-3", "-o", "a%%d.zvk"},
      {"-run", "1-3", "-o", "nofolder/%d.zvk"},
      {"-run", "1-2", "-tf", "inf"},
      {"-j", "0"},
      {"-j", "x"},
      {"-j", "65"},
      {"-run", "1-2", "-j", ""},
      {"-run", "1-2", "-j"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProgramRun run = runProgram(args);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_TRUE(run.files.empty()) << testing::PrintToString(run.files);
  }
  ProgramRun tooBig = runProgram({"-run", "1-6000"});
  EXPECT_EQ(tooBig.err,
            "trelvane: -run \"1-6000\": at -tf 10 an ensemble file holds at most 5368 runs of "
            "50001 samples (-run 1-5368); give -o a name with %d, as -o run_%d.zvk, for a file "
            "per run\n");
}

// A failed write fails the whole ensemble file; with %d the realisation
// it belongs to, the others committed. Each message names its file.
TEST(Ensemble, AFailedWriteFailsItsFile) {
  for (const char* windows : {"0", "1"}) {
    SCOPED_TRACE(std::string("windows ") + windows);
    RunOptions options =
        withThreads(1, {{"TRELVANE_FAIL_WRITE", "4"}, {"TRELVANE_FILE_WINDOWS", windows}});
    ProgramRun ensemble = runProgram(ensembleArgs("1-3", "ens.zvk"), options);
    EXPECT_EQ(ensemble.exitStatus, 1);
    EXPECT_EQ(ensemble.err, "*** Error writing to ens.zvk\n");
    EXPECT_TRUE(ensemble.files.empty()) << testing::PrintToString(ensemble.files);
  }

  // Each file takes its two columns and three stretches around them: the
  // fourth write is the second run's first.
  ProgramRun sweep =
      runProgram(ensembleArgs("1-3", "r%d.zvk"), withThreads(1, {{"TRELVANE_FAIL_WRITE", "6"}}));
  EXPECT_EQ(sweep.exitStatus, 1);
  EXPECT_EQ(sweep.err, "*** Error writing to r2.zvk\n");
  EXPECT_EQ(sweep.files, (std::vector<std::string>{"r1.zvk", "r3.zvk"}));
  EXPECT_TRUE(readFileBytes(sweep.path("r3.zvk")) == aloneFile(3));

  ProgramRun renamed = runProgram(ensembleArgs("1-2", "r%d.zvk"),
                                  withThreads(2, {{"TRELVANE_FAIL_COMMIT", "rename"}}));
  EXPECT_EQ(renamed.exitStatus, 1);
  EXPECT_NE(renamed.err.find("*** Error writing to r1.zvk\n"), std::string::npos);
  EXPECT_NE(renamed.err.find("*** Error writing to r2.zvk\n"), std::string::npos);
  EXPECT_TRUE(renamed.files.empty()) << testing::PrintToString(renamed.files);
}

// A source that leaves its stretch (made to, with a stretch too short)
// fails its realisation: no ensemble file, no file of that run.
TEST(Ensemble, ASourceThatLeavesItsStretchFailsItsRun) {
  for (const char* name : {"ens.zvk", "r%d.zvk"}) {
    SCOPED_TRACE(name);
    ProgramRun run =
        runProgram(ensembleArgs("1-2", name), withThreads(2, {{"TRELVANE_RUN_STRETCH", "2000"}}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("random source 1 left its stretch"), std::string::npos) << run.err;
    EXPECT_TRUE(run.files.empty()) << testing::PrintToString(run.files);
  }
}

// -q: nothing on standard output, the same file. -o -: the whole ensemble
// file on standard output, byte for byte the one -o names, and nothing left
// in the folder.
TEST(Ensemble, QuietAndOnStandardOutput) {
  ProgramRun named = runProgram(ensembleArgs("2-5", "ens.zvk"), withThreads(3));
  ASSERT_EQ(named.exitStatus, 0) << named.err;
  const std::vector<uint8_t> expected = readFileBytes(named.path("ens.zvk"));

  std::vector<std::string> quietArgs = ensembleArgs("2-5", "ens.zvk");
  quietArgs.push_back("-q");
  ProgramRun quiet = runProgram(quietArgs, withThreads(3));
  ASSERT_EQ(quiet.exitStatus, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(readFileBytes(quiet.path("ens.zvk")) == expected);

  ProgramRun piped = runProgram(ensembleArgs("2-5", "-"), withThreads(3));
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_TRUE(std::vector<uint8_t>(piped.out.begin(), piped.out.end()) == expected);
  EXPECT_EQ(piped.err,
            "\n** starting the model **\n** wrote the result file to standard output **\n\n");
  EXPECT_TRUE(piped.files.empty());
}

// Values that are not finite are written as computed, and one line counts
// those of every realisation the committed files hold, naming the first:
// the same count as the runs made alone give, for an ensemble file and for
// a file per run.
TEST(Ensemble, ValuesNotFiniteAreCountedOverTheRealisations) {
  const std::vector<std::string> tail = {"-p", "gain1=1e308"};
  long long alone = 0;
  for (int k = 1; k <= 3; ++k) {
    ProgramRun run = runProgram(
        {"-tf", kFinalTime, "-run", std::to_string(k), "-p", "gain1=1e308", "-o", "a.zvk"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    long long count = 0;
    ASSERT_EQ(std::sscanf(run.err.c_str(), "trelvane: %lld logged value", &count), 1) << run.err;
    alone += count;
  }
  ASSERT_GT(alone, 0);
  for (const char* name : {"ens.zvk", "r%d.zvk"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = ensembleArgs("1-3", name);
    args.insert(args.end(), tail.begin(), tail.end());
    ProgramRun run = runProgram(args, withThreads(2));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    long long count = 0;
    ASSERT_EQ(std::sscanf(run.err.c_str(), "trelvane: %lld logged value", &count), 1) << run.err;
    EXPECT_EQ(count, alone);
    EXPECT_NE(run.err.find(" of run "), std::string::npos) << run.err;
  }
}

// The writes through the file's seam: a file per run takes its columns'
// and a few more; an ensemble file two a realisation and a few more.
TEST(Ensemble, FewWrites) {
  struct Case {
    std::vector<std::string> args;
    long files;
    long atMost;
  } cases[] = {
      {{"-tf", "10", "-run", "3-5", "-o", "r%d.zvk"}, 3, 3 * 20},
      {{"-tf", "10", "-run", "3-5", "-o", "e.zvk"}, 1, 3 * 2 + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string reportDir = makeTempDir();
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.env = {{"TRELVANE_FAULT_REPORT", reportDir + "/report"}};
    ProgramRun run = runProgram(c.args, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(static_cast<long>(run.files.size()), c.files);
    long allocations = 0, refused = 0, writes = 0;
    std::ifstream(reportDir + "/report") >> allocations >> refused >> writes;
    removeTree(reportDir);
    EXPECT_GT(writes, 1);
    EXPECT_LE(writes, c.atMost);
  }
}

}  // namespace
