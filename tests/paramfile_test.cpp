// -p FILE on the built program: the parameter files scipy and GNU Octave
// wrote (tests/data/paramfile, made by the script there) set exactly what
// the same values given as -p NAME=VALUE set, in command-line order with
// them; files built here byte by byte cover the rest of what the reader
// takes (the other byte order, integer and single classes) and every
// refusal: a missing, unreadable, damaged or compressed file, a variable of
// another name, class or size, and values the parameters cannot take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "model/model.h"
#include "support/bits.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/zvk_builder.h"
#include "support/zvk_reader.h"

namespace {

using namespace zvkbuild;

// Ends in a slash because the fixture names are appended to it directly. The macro has to expand
// to a string literal, since it is joined with the one after it at compile time.
const std::string kData = TRELVANE_TEST_DATA_DIR "/paramfile/";
// Stands in for the output of an earlier run: the refusal test stores it as trelvane.zvk and
// compares that file with it after every refused run.
const std::string previousResult = "the previous result\n";

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the program under test opens it. Binary mode keeps newline bytes
// unchanged.
void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Hexadecimal notation is exact, so the program parses back the very same double. A rounded
// decimal could differ in the last bit and break the byte-for-byte comparisons of result files.
std::string hexOf(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// -p filterNum=... of the taps tap(k), k = 0 ... 100.
template <typename Tap>
std::vector<std::string> tapsOption(Tap tap) {
  std::string list;
  // The comma goes before every tap but the first, which gives 101 numbers with no trailing comma.
  for (int k = 0; k <= 100; ++k) list += (k > 0 ? "," : "") + hexOf(tap(k));
  return {"-p", "filterNum=" + list};
}

// Takes `a` by value so that it can be extended and returned. The options of `b` end up after
// those of `a`, and this order matters because a later -p overrides an earlier one.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The file of a run with `args`, in a folder of its own.
std::vector<uint8_t> resultOf(const std::vector<std::string>& args) {
  // The checks here are EXPECT, since gtest's ASSERT macros only work in functions returning void.
  // After a failed run the file is still read, so callers that go on to use the bytes have to cope
  // with an empty result.
  ProgramRun run = runProgram(args);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, normalRunOutput);
  EXPECT_EQ(run.err, "");
  return readFileBytes(run.path("trelvane.zvk"));
}

// The record's field `name` of a result file's bytes.
std::vector<double> recorded(const std::vector<uint8_t>& bytes, const std::string& name) {
  const zvkread::File file = zvkread::readBytes(bytes);
  EXPECT_TRUE(file.ok) << file.error;
  // The record is the last of exactly four variables. Anything else gives an empty vector, which
  // callers read with at() or compare whole, so a missing field becomes a test failure instead of
  // a read out of bounds.
  if (!file.ok || file.vars.size() != 4 || file.vars[3].field(name) == nullptr) return {};
  return file.vars[3].field(name)->re;
}

// The flag selects big-endian order, as `big` below shows. This has to be declared ahead of the
// helpers that use it as their default argument.
Encoder little{false};

// A 1x1 variable with the codes 6 and 9 that the other double cases use. The same encoder writes
// both the number and the variable around it, so their byte orders agree.
Bytes scalar(const std::string& name, double v, const Encoder& e = little) {
  return numeric(e, 6, {1, 1}, name, 9, doubles(e, {v}));
}

// The header and the variables need the same encoder, which is why the big-endian case passes
// `big` twice. With no variables the result is a bare header, still a valid file.
Bytes fileOf(const std::vector<Bytes>& vars, const Encoder& e = little) {
  Bytes f = zvkbuild::header(e);
  for (const Bytes& v : vars) append(&f, v);
  return f;
}

const char* signalName(int signalNumber) {
  return signalNumber == SIGTERM ? "SIGTERM" : signalNumber == SIGINT ? "SIGINT" : "SIGHUP";
}

// ---- What a file sets ---------------------------------------------------------

// Each fixture sets what the same values as -p NAME=VALUE set: the same
// bytes, the record included. The values are the script's own.
TEST(ParameterFile, FixturesOfScipyAndOctaveSetWhatTheyName) {
  const std::vector<std::string> tf = {"-tf", "0.05"};
  const struct {
    const char* fixture;
    std::vector<std::string> same;
  } cases[] = {
      {"scipy_params.zvk", joined({"-p", "noise1Seed=7", "-p", "gain2=0.5", "-p", "delayLength=12",
                                   "-p", "pulseWidth=2"},
                                  tapsOption([](int k) { return (k - 50) / 64.0; }))},
      {"octave_params.zvk", joined({"-p", "noise2Seed=9", "-p", "bias1=-0.25", "-p",
                                    "pulsePeriod=3", "-p", "pulseAmplitude=2.5"},
                                   tapsOption([](int k) { return (50 - k) / 128.0; }))},
  };
  const std::vector<uint8_t> defaults = resultOf(tf);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<uint8_t> fromFile = resultOf(joined(tf, {"-p", kData + c.fixture}));
    const std::vector<uint8_t> fromOptions = resultOf(joined(tf, c.same));
    ASSERT_FALSE(fromFile.empty());
    EXPECT_EQ(fromFile, fromOptions);
    // Not the default run's signals: the values reached the model.
    const zvkread::File file = zvkread::readBytes(fromFile);
    const zvkread::File plain = zvkread::readBytes(defaults);
    ASSERT_TRUE(file.ok && plain.ok);
    EXPECT_NE(file.vars[1].field("signals")->field("values")->re,
              plain.vars[1].field("signals")->field("values")->re);
  }
  const std::vector<uint8_t> scipy = resultOf(joined(tf, {"-p", kData + "scipy_params.zvk"}));
  EXPECT_EQ(recorded(scipy, "noise1Seed"), std::vector<double>{7.0});
  EXPECT_EQ(recorded(scipy, "filterNum").at(100), 50 / 64.0);
}

// A file and NAME=VALUE options in command-line order: a later value wins.
TEST(ParameterFile, ALaterValueWins) {
  const std::string scipy = kData + "scipy_params.zvk";
  const std::string octave = kData + "octave_params.zvk";
  // Each args list has exactly four entries, as the trace below reads entries 1 and 3. For
  // filterNum the value is tap 0, which tells the fixtures apart: -50/64 = -0.78125 from scipy,
  // 50/128 = 0.390625 from octave.
  const struct {
    std::vector<std::string> args;
    const char* name;
    double value;
  } cases[] = {
      {{"-p", "gain2=0.25", "-p", scipy}, "gain2", 0.5},
      {{"-p", scipy, "-p", "gain2=0.25"}, "gain2", 0.25},
      {{"-p", octave, "-p", scipy}, "filterNum", (0 - 50) / 64.0},
      {{"-p", scipy, "-p", octave}, "filterNum", 50 / 128.0},
      {{"-p", scipy, "-p", octave}, "noise1Seed", 7.0},  // only octave's own are replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " then " + c.args[3] + ": " + c.name);
    EXPECT_EQ(recorded(resultOf(joined({"-tf", "0.01"}, c.args)), c.name).at(0), c.value);
  }
}

// What else a file may hold: the other byte order, the integer and single
// classes with values a double holds exactly, any shape of one value, a
// later variable of the same name, and no variable at all.
TEST(ParameterFile, FilesBuiltHereSetTheirValues) {
  const Encoder big{true};
  const std::vector<double> taps = [] {
    std::vector<double> t(101);
    for (int k = 0; k <= 100; ++k) t[k] = k * 0.25 - 1e-300;
    return t;
  }();
  const struct {
    const char* what;
    Bytes file;
    std::vector<std::string> same;
  } cases[] = {
      {"big-endian", fileOf({scalar("gain1", -3.5, big)}, big), {"-p", "gain1=-3.5"}},
      {"uint8",
       fileOf({numeric(little, 9, {1, 1}, "delayLength", 2, ints(little, {1}, 1))}),
       {"-p", "delayLength=1"}},
      {"uint64 of 2^63",
       fileOf({numeric(little, 15, {1, 1}, "bias2", 13, ints(little, {INT64_MIN}, 8))}),
       {"-p", "bias2=9223372036854775808"}},
      {"int16",
       fileOf({numeric(little, 10, {1, 1}, "noise2Mean", 3, ints(little, {-300}, 2))}),
       {"-p", "noise2Mean=-300"}},
      {"single",
       fileOf({numeric(little, 7, {1, 1}, "gain1", 7, singles(little, {0.1f}))}),
       {"-p", "gain1=" + hexOf(static_cast<double>(0.1f))}},
      {"1x1x1",
       fileOf({numeric(little, 6, {1, 1, 1}, "bias1", 9, doubles(little, {2.0}))}),
       {"-p", "bias1=2"}},
      // Data stored in another type than the class, holding what the class holds.
      {"single of doubles",
       fileOf({numeric(little, 7, {1, 1}, "gain1", 9, doubles(little, {0.375}))}),
       {"-p", "gain1=0.375"}},
      {"int8 of doubles, -0 as 0",
       fileOf({numeric(little, 8, {1, 1}, "bias1", 9, doubles(little, {-0.0})),
               numeric(little, 8, {1, 1}, "gain1", 9, doubles(little, {-128.0}))}),
       {"-p", "bias1=0", "-p", "gain1=-128"}},
      {"uint64 of doubles up to 2^64",
       fileOf({numeric(little, 15, {1, 1}, "bias2", 9, doubles(little, {18446744073709549568.0}))}),
       {"-p", "bias2=18446744073709549568"}},
      {"double of bytes",
       fileOf({numeric(little, 6, {1, 1}, "delayLength", 2, ints(little, {7}, 1))}),
       {"-p", "delayLength=7"}},
      {"width and period in either order",
       fileOf({scalar("pulseWidth", 5.0), scalar("pulsePeriod", 9.0)}),
       {"-p", "pulsePeriod=9", "-p", "pulseWidth=5"}},
      {"taps as a column", fileOf({column(little, "filterNum", taps)}),
       tapsOption([&](int k) { return taps[k]; })},
      {"a later one wins", fileOf({scalar("gain1", 1.0), scalar("gain1", 2.0)}), {"-p", "gain1=2"}},
      {"no variable", fileOf({}), {"-p", "gain1=0x1.6a09e667f3bcdp-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = makeTempDir();
    writeBytes(dir + "/params.zvk", c.file);
    EXPECT_EQ(resultOf({"-tf", "0.01", "-p", dir + "/params.zvk"}),
              resultOf(joined({"-tf", "0.01"}, c.same)));
    removeTree(dir);
  }
}

// ---- Refusals -----------------------------------------------------------------

// Every bad file is refused before anything runs: one line that names -p
// and the file and says why, exit status 1, nothing written, the previous
// result kept.
TEST(ParameterFile, BadFilesAreRefusedBeforeAnythingRuns) {
  const std::string noParameter = " is no parameter (trelvane --help lists the parameters)";
  const std::string realNumber =
      "; a parameter is a real number (double, single or an integer class)";
  const std::string compressed =
      "variable 1 is compressed, which trelvane does not read; save the file without "
      "compression (scipy: savemat(..., do_compression=False); Octave: save -v6)";
  const std::vector<double> taps100(100, 0.0);
  std::vector<double> tapsWithInf(101, 0.0);
  tapsWithInf[6] = -INFINITY;
  const Bytes scalarOne = doubles(little, {1.0});
  const std::string longName(70, 'g');
  Bytes badFlags = element(little, 6, ints(little, {6, 0, 0}, 4));
  append(&badFlags, element(little, 5, ints(little, {1, 1}, 4)));
  Bytes truncated = fileOf({scalar("gain1", 1.0)});
  truncated.resize(truncated.size() - 8);
  Bytes tooBig = fileOf({});
  tooBig.resize((17u << 20), 0);
  struct Case {
    std::string name;  // in the run's folder, or a path
    bool make;         // write `bytes` under the name
    Bytes bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"missing.zvk",
       false,
       {},
       "there is no such parameter file (-p takes NAME=VALUE or the name of a parameter file)"},
      {"gain1",
       false,
       {},
       "there is no such parameter file (-p takes NAME=VALUE or the name of a parameter file)"},
      {"sub", false, {}, "that is a folder, not a parameter file"},
      {"empty.zvk",
       true,
       {},
       "not a readable Level-5 matrix data file (offset 0: the file is empty)"},
      {"/dev/null",
       false,
       {},
       "not a readable Level-5 matrix data file (offset 0: the file is empty)"},
      {"text.zvk", true, utf8("noise1Seed = 7\n"),
       "not a readable Level-5 matrix data file (offset 15: the file ends inside the 128-byte "
       "header)"},
      {"mark.zvk", true, Bytes(200, 'x'),
       "not a readable Level-5 matrix data file (offset 126: unknown byte order mark 0x78 0x78 "
       "(expected \"IM\" or \"MI\"))"},
      {"truncated.zvk", true, truncated,
       "not a readable Level-5 matrix data file (offset 136: data of 64 bytes runs past the end "
       "of the file)"},
      {"damaged.zvk", true, fileOf({element(little, 14, badFlags)}),
       "variable 1 cannot be read (offset 136: the array flags hold 12 bytes, expected 8)"},
      {"big.zvk", true, tooBig,
       "the file holds 17825792 bytes, more than a parameter file may (16 MiB)"},
      {kData + "scipy_params_compressed.zvk", false, {}, compressed},
      {kData + "octave_params_v7.zvk", false, {}, compressed},
      {"name.zvk", true, fileOf({scalar("gain1", 1.0), scalar("gain3", 1.0)}),
       "variable \"gain3\"" + noParameter},
      {"case.zvk", true, fileOf({scalar("Gain1", 1.0)}), "variable \"Gain1\"" + noParameter},
      {"long.zvk", true, fileOf({scalar(longName, 1.0)}),
       "variable \"" + longName + "\"" + noParameter},
      {"char.zvk", true, fileOf({text(little, "gain1", codesOf("0.5"))}),
       "variable \"gain1\" is a char array" + realNumber},
      {"logical.zvk", true,
       fileOf({numeric(little, 9 | 0x200, {1, 1}, "gain1", 2, ints(little, {1}, 1))}),
       "variable \"gain1\" is a logical array" + realNumber},
      {"complex.zvk", true,
       fileOf({numeric(little, 6 | 0x800, {1, 1}, "gain1", 9, scalarOne, &scalarOne)}),
       "variable \"gain1\" is a complex double array" + realNumber},
      {"struct.zvk", true, fileOf({structure(little, {1, 1}, "gain1", {"a"}, scalar("a", 1.0))}),
       "variable \"gain1\" is a struct array" + realNumber},
      {"cell.zvk", true, fileOf({cell(little, {1, 1}, "gain1", {scalar("", 1.0)})}),
       "variable \"gain1\" is a cell array" + realNumber},
      {"int64.zvk", true,
       fileOf({numeric(little, 14, {1, 1}, "gain1", 12, ints(little, {9007199254740993}, 8))}),
       "variable \"gain1\" holds 9007199254740993, which no double holds exactly"},
      {"pair.zvk", true, fileOf({numeric(little, 6, {2, 1}, "gain1", 9, doubles(little, {1, 2}))}),
       "variable \"gain1\" is 2x1; gain1 is one number (1x1)"},
      {"nothing.zvk", true, fileOf({numeric(little, 6, {0, 0}, "gain1", 9, {})}),
       "variable \"gain1\" is 0x0; gain1 is one number (1x1)"},
      {"taps100.zvk", true, fileOf({column(little, "filterNum", taps100)}),
       "variable \"filterNum\" is 100x1; filterNum is 101 numbers (1x101 or 101x1)"},
      {"taps3d.zvk", true,
       fileOf({numeric(little, 6, {1, 1, 101}, "filterNum", 9,
                       doubles(little, std::vector<double>(101, 0.0)))}),
       "variable \"filterNum\" is 1x1x101; filterNum is 101 numbers (1x101 or 101x1)"},
      {"tapsinf.zvk", true, fileOf({column(little, "filterNum", tapsWithInf)}),
       "variable \"filterNum\" holds -inf at element 7; filterNum must be finite numbers"},
      {"inf.zvk", true, fileOf({scalar("gain1", INFINITY)}),
       "variable \"gain1\" holds inf; gain1 must be a finite number"},
      {"nan.zvk", true, fileOf({scalar("bias2", NAN)}),
       "variable \"bias2\" holds nan; bias2 must be a finite number"},
      {"seed.zvk", true, fileOf({scalar("noise1Seed", 41.5)}),
       "variable \"noise1Seed\" holds 41.5; noise1Seed must be a whole number from 0 to "
       "4294967295"},
      {"delay.zvk", true,
       fileOf({numeric(little, 12, {1, 1}, "delayLength", 5, ints(little, {51}, 4))}),
       "variable \"delayLength\" holds 51; delayLength must be a whole number from 1 to 50"},
      {"period.zvk", true,
       fileOf({numeric(little, 7, {1, 1}, "pulsePeriod", 7, singles(little, {3e9f}))}),
       "variable \"pulsePeriod\" holds 3000000000; pulsePeriod must be a whole number from 1 to "
       "2147483648"},
      // A class that its values lie about: the data stored as doubles that
      // the declared class cannot hold.
      {"single.zvk", true, fileOf({numeric(little, 7, {1, 1}, "gain1", 9, doubles(little, {0.1}))}),
       "variable \"gain1\" is a single array but holds 0.1, which a single cannot hold"},
      {"big-single.zvk", true,
       fileOf({numeric(little, 7, {1, 1}, "gain1", 9, doubles(little, {1e300}))}),
       "variable \"gain1\" is a single array but holds 1e+300, which a single cannot hold"},
      {"int8.zvk", true,
       fileOf({numeric(little, 8, {1, 1}, "bias1", 9, doubles(little, {1000.5}))}),
       "variable \"bias1\" is an int8 array but holds 1000.5, which an int8 cannot hold"},
      {"int8-range.zvk", true,
       fileOf({numeric(little, 8, {1, 1}, "bias1", 9, doubles(little, {-129}))}),
       "variable \"bias1\" is an int8 array but holds -129, which an int8 cannot hold"},
      {"uint8.zvk", true,
       fileOf({numeric(little, 9, {1, 1}, "noise1Seed", 9, doubles(little, {4294967295.0}))}),
       "variable \"noise1Seed\" is a uint8 array but holds 4294967295, which a uint8 cannot "
       "hold"},
      {"uint8-int32.zvk", true,
       fileOf({numeric(little, 9, {1, 1}, "noise1Seed", 5, ints(little, {256}, 4))}),
       "variable \"noise1Seed\" is a uint8 array but holds 256, which a uint8 cannot hold"},
      {"uint64.zvk", true,
       fileOf({numeric(little, 15, {1, 1}, "bias2", 9, doubles(little, {-1.0}))}),
       "variable \"bias2\" is a uint64 array but holds -1, which a uint64 cannot hold"},
      {"int64-nan.zvk", true,
       fileOf({numeric(little, 14, {1, 1}, "bias2", 9, doubles(little, {NAN}))}),
       "variable \"bias2\" is an int64 array but holds nan, which an int64 cannot hold"},
      {"taps-int16.zvk", true,
       fileOf({numeric(little, 10, {101, 1}, "filterNum", 9,
                       doubles(little,
                               [] {
                                 std::vector<double> t(101, 0.0);
                                 t[4] = 0.5;
                                 return t;
                               }()))}),
       "variable \"filterNum\" is an int16 array but holds 0.5 at element 5, which an int16 "
       "cannot hold"},
      // The parameters that limit each other, once the file is read.
      {"width.zvk", true, fileOf({scalar("pulseWidth", 3.0)}),
       "pulseWidth must be a whole number from 0 to pulsePeriod (2), not 3"},
  };
  const std::string dir = makeTempDir();
  writeBytes(dir + "/trelvane.zvk", utf8(previousResult));
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  for (const Case& c : cases) {
    if (c.make) writeBytes(dir + "/" + c.name, c.bytes);
  }
  const std::vector<std::string> before = listDir(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.workDir = dir;
    ProgramRun run = runProgram({"-tf", "0.01", "-p", c.name}, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "trelvane: -p \"" + c.name + "\": " + c.reason + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(listDir(dir), before);
    const std::vector<uint8_t> kept = readFileBytes(dir + "/trelvane.zvk");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), previousResult);
  }
  removeTree(dir);
}

// ---- Files that are not regular ---------------------------------------------

// A parameter file on a pipe is read like any other, up to its end.
TEST(ParameterFile, PipesAreReadToTheirEnd) {
  const Bytes params = fileOf({scalar("gain1", -3.5), scalar("noise2Seed", 9.0)});
  const std::vector<uint8_t> expected =
      resultOf({"-tf", "0.01", "-p", "gain1=-3.5", "-p", "noise2Seed=9"});
  const std::string dir = makeTempDir();
  writeBytes(dir + "/params.zvk", params);
  RunOptions options;
  options.exe = "/bin/sh";
  options.workDir = dir;
  const std::string exe = TRELVANE_EXE;
  for (const std::string& reading :
       {"cat params.zvk | '" + exe + "' -tf 0.01 -p /dev/stdin",
        "mkfifo f && { cat params.zvk > f & } && '" + exe + "' -tf 0.01 -p f"}) {
    SCOPED_TRACE(reading);
    ProgramRun run = runProgram({"-c", reading}, options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, normalRunOutput);
    EXPECT_EQ(readFileBytes(dir + "/trelvane.zvk"), expected);
  }
  removeTree(dir);
}

// Its writer may never come, or stall: a stop signal while the program
// waits for it ends the program at once, by that signal, with nothing run
// or written. The signal is sent once the program is seen blocked in the
// open or in the read. (Left out under ThreadSanitizer, which holds a
// signal back while its thread waits in a call.)
TEST(ParameterFile, AnInterruptEndsTheWaitForAPipe) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back while the program waits in a call it
  // intercepts (the open of a pipe without a writer), so the wait never ends.
  GTEST_SKIP() << "not under ThreadSanitizer: it holds the signal back during the wait";
#endif
  if (access("/proc/self/syscall", R_OK) != 0) GTEST_SKIP() << "no /proc/PID/syscall";
  const Bytes params = fileOf({scalar("gain1", -3.5)});
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    for (const bool writerStalls : {false, true}) {
      SCOPED_TRACE(std::to_string(signalNumber) + (writerStalls ? ", stalled writer" : ", none"));
      const std::string dir = makeTempDir();
      writeBytes(dir + "/trelvane.zvk", utf8(previousResult));
      ASSERT_EQ(mkfifo((dir + "/f").c_str(), 0600), 0);
      int writer = -1;
      RunOptions options;
      options.workDir = dir;
      options.whileRunning = [&](pid_t pid) {
        if (writerStalls) {
          // The writer's side opens once the program holds the reading side.
          for (int tries = 0; writer < 0 && tries < 120000; ++tries) {
            writer = open((dir + "/f").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0) usleep(1000);
          }
          ASSERT_GE(writer, 0);
          ASSERT_EQ(write(writer, params.data(), 100), 100);
          ASSERT_TRUE(waitUntilBlocked(pid, SYS_read));
        } else {
          ASSERT_TRUE(waitUntilBlocked(pid, SYS_openat));
        }
        kill(pid, signalNumber);
      };
      ProgramRun run = runProgram({"-tf", "0.01", "-p", "f"}, options);
      if (writer >= 0) close(writer);
      EXPECT_EQ(run.termSignal, signalNumber) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "trelvane: stopped by " + std::string(signalName(signalNumber)) +
                             " while reading the parameter file \"f\"; nothing was run or "
                             "written\n");
      EXPECT_EQ(run.files, (std::vector<std::string>{"f", "trelvane.zvk"}));
      EXPECT_EQ(readFileBytes(dir + "/trelvane.zvk"), utf8(previousResult));
      removeTree(dir);
    }
  }
}

// A file that cannot be opened says why (a user who may read everything
// cannot be shown this).
TEST(ParameterFile, AnUnreadableFileIsRefused) {
  // Root bypasses permission bits, so the file would open and the run would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "every file is readable to root";
  const std::string dir = makeTempDir();
  writeBytes(dir + "/locked.zvk", fileOf({scalar("gain1", 1.0)}));
  // Mode 0 denies even the owner, which is the user running the test.
  ASSERT_EQ(chmod((dir + "/locked.zvk").c_str(), 0), 0);
  RunOptions options;
  options.workDir = dir;
  ProgramRun run = runProgram({"-p", "locked.zvk"}, options);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(
      run.err,
      "trelvane: -p \"locked.zvk\": the parameter file cannot be opened: Permission denied\n");
  // The locked file is still alone in the folder, so no result file was begun.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"locked.zvk"});
  // Deleting a file takes write permission on its folder, not on the file, so mode 0 does not get
  // in the way.
  removeTree(dir);
}

// A file refused part way (its first variable good, its second no
// parameter) sets nothing: the parameters it was given stay exactly as
// they were, the first variable's value included.
TEST(ParameterFile, ARefusedFileChangesNoParameter) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/partly.zvk";
  writeBytes(path, fileOf({scalar("gain1", 0.125), scalar("nosuch", 1.0)}));
  ModelParams params = modelParams;
  const ModelParams before = params;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rt_ApplyParameterFile(path.c_str(), &params));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::memcmp(&params, &before, sizeof params), 0);
  EXPECT_EQ(params.gain1, before.gain1);
  // The good variable alone is taken.
  writeBytes(path, fileOf({scalar("gain1", 0.125)}));
  EXPECT_TRUE(rt_ApplyParameterFile(path.c_str(), &params));
  EXPECT_EQ(params.gain1, 0.125);
  removeTree(dir);
}

}  // namespace
