// The options beyond the final time, on the built program: the refusals of
// bad values, help and version, -o, -p checked against a straight
// computation of the overridden model written here, -run's realisations
// (reproducible, distinct, with independent gains, refused where they
// cannot fit, checked after the run) and a sweep run in parallel; and, in
// process, the arithmetic behind -run.
//
// The straight model shares no code with the program's model: its own
// seed preparation and jump ahead, its uniform draws by a 64-bit product
// (support/straight_draws.h), its pulse counter, a delay line read as "the
// pulse of L steps ago", and the filter as the sum of the taps over the
// past inputs in the order the transposed form adds them; only the
// logarithm is the program's rt_Log, which is tested on its own against
// correctly rounded values.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "model/model.h"
#include "sim/sim.h"
#include "support/bits.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/straight_draws.h"
#include "support/zvk_reader.h"

namespace {

const std::string previousResult = "the previous result\n";

// ---- The straight model -------------------------------------------------------

const uint64_t kCycle = kStraightCycle;

uint32_t prepareSeed(uint32_t seed) { return straightPrepareSeed(seed); }

uint32_t jumpAhead(uint32_t state, uint64_t draws) { return straightJump(state, draws); }

struct Model {
  uint32_t seed1 = 41, seed2 = 41;
  double mean1 = 0.0, stdDev1 = 1.0, gain1 = 0.7071067811865476, bias1 = 0.0;
  double mean2 = 0.0, stdDev2 = 1.0, gain2 = 0.7071067811865476, bias2 = 0.0;
  double amplitude = 1.0, period = 2.0, width = 1.0;
  int delayLength = 50;
  double delayInitial = 0.0;
  std::vector<double> taps =
      std::vector<double>(modelParams.filterNum, modelParams.filterNum + 101);
  double filterInitial = 0.0;
  uint64_t run = 0;  // -run K
};

struct Signals {
  std::vector<double> output;  // RayleighPDFOutput
  std::vector<double> awgn;    // the second gain
  uint64_t draws[2];           // each source's uniform draws
};

// The stretch of -run as the manual defines it, from the run's steps.
uint64_t stretchOf(uint64_t steps) { return 2 * (7 * (steps + 1) / 5) + 256; }

Signals simulate(const Model& m, int steps) {
  uint64_t jump1 = 0, jump2 = 0;
  if (m.run > 0) {
    const uint64_t stretch = stretchOf(steps);
    jump1 = 2 * (m.run - 1) * stretch;
    jump2 = (2 * m.run - 1) * stretch;
  }
  StraightSource s1 = {jumpAhead(prepareSeed(m.seed1), jump1), 0};
  StraightSource s2 = {jumpAhead(prepareSeed(m.seed2), jump2), 0};
  double next1 = straightGaussian(&s1) * m.stdDev1 + m.mean1;
  double next2 = straightGaussian(&s2) * m.stdDev2 + m.mean2;
  Signals out;
  std::vector<double> pulses;
  int counter = 0;
  for (int k = 0; k < steps; ++k) {
    const double w1 = m.gain1 * next1 + m.bias1;
    const double delayed = k < m.delayLength ? m.delayInitial : pulses[k - m.delayLength];
    const double count = static_cast<double>(counter);
    const double pulse = (count < m.width && counter >= 0) ? m.amplitude : 0.0;
    counter = count < m.period - 1.0 ? counter + 1 : 0;
    pulses.push_back(pulse);
    // The transposed form's sum: its initial states (filterInitial, or the
    // last one's 0.0 once the inputs reach back 100 steps), then the
    // farthest input first.
    double sum = k < 100 ? m.filterInitial : 0.0;
    for (int i = k < 100 ? k : 100; i >= 1; --i) sum = sum + pulses[k - i] * m.taps[i];
    const double filtered = pulse * m.taps[0] + sum;
    const double w2 = m.gain2 * next2 + m.bias2;
    out.output.push_back((w1 * delayed) + (filtered * w2));
    out.awgn.push_back(w2);
    next1 = straightGaussian(&s1) * m.stdDev1 + m.mean1;
    next2 = straightGaussian(&s2) * m.stdDev2 + m.mean2;
  }
  out.draws[0] = s1.draws;
  out.draws[1] = s2.draws;
  return out;
}

std::string hexOf(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

std::string decimalOf(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The -p options that set every parameter of `m`, hexadecimal and decimal
// in turn; -run when the model has one.
std::vector<std::string> optionsOf(const Model& m) {
  std::vector<std::string> args;
  auto add = [&](const std::string& name, const std::string& value) {
    args.push_back("-p");
    args.push_back(name + "=" + value);
  };
  add("noise1Seed", std::to_string(m.seed1));
  add("noise2Seed", std::to_string(m.seed2));
  add("noise1Mean", hexOf(m.mean1));
  add("noise1StdDev", decimalOf(m.stdDev1));
  add("gain1", hexOf(m.gain1));
  add("bias1", decimalOf(m.bias1));
  add("noise2Mean", decimalOf(m.mean2));
  add("noise2StdDev", hexOf(m.stdDev2));
  add("gain2", decimalOf(m.gain2));
  add("bias2", hexOf(m.bias2));
  add("pulseAmplitude", decimalOf(m.amplitude));
  add("pulsePeriod", decimalOf(m.period));
  add("pulseWidth", hexOf(m.width));
  add("delayLength", std::to_string(m.delayLength));
  add("delayInitial", decimalOf(m.delayInitial));
  std::string taps;
  for (size_t i = 0; i < m.taps.size(); ++i) {
    taps += (i > 0 ? "," : "") + (i % 2 == 0 ? hexOf(m.taps[i]) : decimalOf(m.taps[i]));
  }
  add("filterNum", taps);
  add("filterInitial", hexOf(m.filterInitial));
  if (m.run > 0) {
    args.push_back("-run");
    args.push_back(std::to_string(m.run));
  }
  return args;
}

// Parameter sets far from the model's own: other seeds (the edges of the
// seed range among them), means, deviations, gains and biases (-0.0 too),
// pulse trains of period 1, 3 and 5 (a width of 0 among them), delay lines
// of 1, 7 and 50, taps with signed zeros and subnormals, and non-zero
// initial states.
std::vector<Model> parameterSets() {
  std::vector<Model> sets(3);
  Model& a = sets[0];
  a.seed1 = 0;
  a.seed2 = 4294967295u;
  a.mean1 = 0.3;
  a.stdDev1 = 2.5;
  a.gain1 = -1.25;
  a.bias1 = 1e-3;
  a.mean2 = -0.75;
  a.stdDev2 = 0.5;
  a.gain2 = 3.0;
  a.bias2 = -0.0;
  a.amplitude = -1.5;
  a.period = 3.0;
  a.width = 2.0;
  a.delayLength = 7;
  a.delayInitial = -2.0;
  a.filterInitial = 0.25;
  std::mt19937_64 rng(19);
  std::uniform_real_distribution<double> real(-1.0, 1.0);
  for (double& tap : a.taps) tap = real(rng);
  a.taps[0] = -0.0;
  a.taps[5] = 0.0;
  a.taps[9] = 4.9406564584124654e-324;
  a.taps[100] = -2.5e-310;

  Model& b = sets[1];
  b.seed1 = 1;
  b.seed2 = 2147483647u;
  b.delayLength = 1;
  b.period = 1.0;
  b.amplitude = 2.0;
  b.taps[3] = 4.9406564584124654e-324;
  b.taps[7] = -0.0;
  b.filterInitial = -1e-310;

  Model& c = sets[2];
  c.seed1 = 65536;        // prepares to 1
  c.seed2 = 2147516416u;  // prepares to 65536, through the carry
  c.period = 5.0;
  c.width = 0.0;
  c.gain1 = 1e300;
  c.stdDev2 = -4.0;
  return sets;
}

struct Logged {
  bool ok = false;
  std::vector<double> output, awgn;
};

Logged readSignals(const std::string& path) {
  Logged logged;
  const zvkread::File file = zvkread::readFile(path);
  EXPECT_TRUE(file.ok) << file.error;
  if (!file.ok || file.vars.size() < 3) return logged;
  for (int v = 1; v <= 2; ++v) {
    const zvkread::Node* signals = file.vars[v].field("signals");
    const zvkread::Node* values = signals != nullptr ? signals->field("values") : nullptr;
    if (values == nullptr) return logged;
    (v == 1 ? logged.output : logged.awgn) = values->re;
  }
  logged.ok = true;
  return logged;
}

// Every value the same bits as the straight model's.
void expectSignals(const Logged& logged, const Signals& expected) {
  ASSERT_TRUE(logged.ok);
  ASSERT_EQ(logged.output.size(), expected.output.size());
  ASSERT_EQ(logged.awgn.size(), expected.awgn.size());
  for (size_t k = 0; k < expected.output.size(); ++k) {
    ASSERT_EQ(bitsOf(logged.awgn[k]), bitsOf(expected.awgn[k])) << "AWGN, step " << k;
    ASSERT_EQ(bitsOf(logged.output[k]), bitsOf(expected.output[k]))
        << "RayleighPDFOutput, step " << k;
  }
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0.0, mb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= a.size();
  mb /= b.size();
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// ---- Refusals -------------------------------------------------------------------

// Every bad value is refused before anything runs: one line naming the
// option and the value (the final time keeps its own texts), exit status 1,
// and the folder as it was.
TEST(Options, BadValuesAreRefusedBeforeAnythingRuns) {
  const std::string seedRange = "must be a whole number from 0 to 4294967295\n";
  const std::string period = "pulsePeriod must be a whole number from 1 to 2147483648\n";
  const std::string width = "pulseWidth must be a whole number from 0 to pulsePeriod";
  const std::string tooLong = std::string(256, 'y');
  const std::string linkRefused =
      ", which the result file would replace; -o - writes the result on standard output\n";
  const std::string taps100 = [] {
    std::string t = "0";
    for (int i = 1; i < 100; ++i) t += ",0";
    return t;
  }();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out;  // empty but for the final time's own refusals
    Case(std::vector<std::string> a, std::string e, std::string o = "")
        : args(std::move(a)), err(std::move(e)), out(std::move(o)) {}
  };
  const Case cases[] = {
      {{"-o"}, "trelvane: -o needs a value\n"},
      {{"-tf", "1", "-p"}, "trelvane: -p needs a value\n"},
      {{"-run"}, "trelvane: -run needs a value\n"},
      {{"-o", ""}, "trelvane: -o \"\": the file name is empty\n"},
      {{"-o", "."}, "trelvane: -o \".\": that is a folder, not a file name\n"},
      {{"-o", "sub"}, "trelvane: -o \"sub\": that is a folder, not a file name\n"},
      {{"-o", "new/"}, "trelvane: -o \"new/\": that is a folder, not a file name\n"},
      {{"-o", "nosuch/x.zvk"}, "trelvane: -o \"nosuch/x.zvk\": there is no folder nosuch\n"},
      {{"-o", "old.zvk/x.zvk"}, "trelvane: -o \"old.zvk/x.zvk\": there is no folder old.zvk\n"},
      {{"-o", "/dev/null"},
       "trelvane: -o \"/dev/null\": that is a device, which the result file would replace\n"},
      {{"-o", std::string(4001, 'a')},
       "trelvane: -o \"" + std::string(4001, 'a') +
           "\": the file name is longer than 4000 bytes\n"},
      // A name longer than the folder's names may be, with the system's reason.
      {{"-o", tooLong},
       "trelvane: -o \"" + tooLong +
           "\": that name cannot be used: " + std::strerror(ENAMETOOLONG) + "\n"},
      // A link the rename would replace, to anything but a regular file.
      {{"-o", "stdout.zvk"},
       "trelvane: -o \"stdout.zvk\": that is a link to a descriptor of the process "
       "(/proc/self/fd/1, a regular file)" +
           linkRefused},
      {{"-o", "null.zvk"},
       "trelvane: -o \"null.zvk\": that is a link to a device (/dev/null)" + linkRefused},
      {{"-o", "pipe.zvk"},
       "trelvane: -o \"pipe.zvk\": that is a link to a pipe (./fifo)" + linkRefused},
      {{"-o", "sub.zvk"},
       "trelvane: -o \"sub.zvk\": that is a link to a folder (./sub)" + linkRefused},
      {{"-o", "chain.zvk"},
       "trelvane: -o \"chain.zvk\": that is a link to a device (/dev/null)" + linkRefused},
      {{"-p", "gain1"},
       "trelvane: -p \"gain1\": there is no such parameter file (-p takes NAME=VALUE or the "
       "name of a parameter file)\n"},
      {{"-p", "gain3=1"},
       "trelvane: -p \"gain3=1\": no parameter has that name (trelvane --help lists the "
       "parameters)\n"},
      {{"-p", "Gain1=1"},
       "trelvane: -p \"Gain1=1\": no parameter has that name (trelvane --help lists the "
       "parameters)\n"},
      {{"-p", "=1"},
       "trelvane: -p \"=1\": no parameter has that name (trelvane --help lists the parameters)\n"},
      {{"-p", "gain1="}, "trelvane: -p \"gain1=\": gain1 must be a finite number\n"},
      {{"-p", "gain1=abc"}, "trelvane: -p \"gain1=abc\": gain1 must be a finite number\n"},
      {{"-p", "gain1=1e"}, "trelvane: -p \"gain1=1e\": gain1 must be a finite number\n"},
      {{"-p", "gain1=0x"}, "trelvane: -p \"gain1=0x\": gain1 must be a finite number\n"},
      {{"-p", "gain1= 1"}, "trelvane: -p \"gain1= 1\": gain1 must be a finite number\n"},
      {{"-p", "gain1=1 "}, "trelvane: -p \"gain1=1 \": gain1 must be a finite number\n"},
      {{"-p", "gain1=1\n2"}, "trelvane: -p \"gain1=1\\n2\": gain1 must be a finite number\n"},
      {{"-p", "bias2=inf"}, "trelvane: -p \"bias2=inf\": bias2 must be a finite number\n"},
      {{"-p", "bias2=1e999"}, "trelvane: -p \"bias2=1e999\": bias2 must be a finite number\n"},
      {{"-p", "noise1Mean=nan"},
       "trelvane: -p \"noise1Mean=nan\": noise1Mean must be a finite number\n"},
      {{"-p", "gain1=1,2"}, "trelvane: -p \"gain1=1,2\": gain1 must be a finite number\n"},
      {{"-p", "noise1Seed=41.5"}, "trelvane: -p \"noise1Seed=41.5\": noise1Seed " + seedRange},
      {{"-p", "noise2Seed=-1"}, "trelvane: -p \"noise2Seed=-1\": noise2Seed " + seedRange},
      {{"-p", "noise2Seed=4294967296"},
       "trelvane: -p \"noise2Seed=4294967296\": noise2Seed " + seedRange},
      {{"-p", "delayLength=0"},
       "trelvane: -p \"delayLength=0\": delayLength must be a whole number from 1 to 50\n"},
      {{"-p", "delayLength=51"},
       "trelvane: -p \"delayLength=51\": delayLength must be a whole number from 1 to 50\n"},
      {{"-p", "delayLength=2.5"},
       "trelvane: -p \"delayLength=2.5\": delayLength must be a whole number from 1 to 50\n"},
      {{"-p", "pulsePeriod=2147483649"}, "trelvane: -p \"pulsePeriod=2147483649\": " + period},
      // The pulse generator counts whole samples: nothing else means a period or a width.
      {{"-p", "pulsePeriod=0"}, "trelvane: -p \"pulsePeriod=0\": " + period},
      {{"-p", "pulsePeriod=-5"}, "trelvane: -p \"pulsePeriod=-5\": " + period},
      {{"-p", "pulsePeriod=0.5"}, "trelvane: -p \"pulsePeriod=0.5\": " + period},
      {{"-p", "pulseWidth=-3"}, "trelvane: -p \"pulseWidth=-3\": " + width + "\n"},
      {{"-p", "pulseWidth=2.5"}, "trelvane: -p \"pulseWidth=2.5\": " + width + "\n"},
      {{"-p", "pulseWidth=3"}, "trelvane: -p \"pulseWidth=3\": " + width + " (2), not 3\n"},
      // Checked once the line is read, naming the last setting that changed either.
      {{"-p", "pulsePeriod=4", "-p", "pulseWidth=3", "-p", "gain1=2", "-p", "pulsePeriod=2"},
       "trelvane: -p \"pulsePeriod=2\": " + width + " (2), not 3\n"},
      {{"-p", "filterNum=" + taps100},
       "trelvane: -p \"filterNum=" + taps100 +
           "\": filterNum must be 101 finite numbers separated by commas, not 100\n"},
      {{"-p", "filterNum=" + taps100 + ",0,0"},
       "trelvane: -p \"filterNum=" + taps100 +
           ",0,0\": filterNum must be 101 finite numbers separated by commas, not 102\n"},
      {{"-p", "filterNum=" + taps100 + ",x"},
       "trelvane: -p \"filterNum=" + taps100 +
           ",x\": filterNum must be 101 finite numbers separated by commas\n"},
      {{"-p", "filterNum=" + taps100 + ","},
       "trelvane: -p \"filterNum=" + taps100 +
           ",\": filterNum must be 101 finite numbers separated by commas\n"},
      {{"-p", "gain1=2", "-p", "gain1=x"},
       "trelvane: -p \"gain1=x\": gain1 must be a finite number\n"},  // an earlier good one too
      {{"-run", "0"}, "trelvane: -run \"0\": the run number must be a whole number from 1 on\n"},
      {{"-run", "-1"}, "trelvane: -run \"-1\": the run number must be a whole number from 1 on\n"},
      {{"-run", "1.5"},
       "trelvane: -run \"1.5\": the run number must be a whole number from 1 on\n"},
      {{"-run", ""}, "trelvane: -run \"\": the run number must be a whole number from 1 on\n"},
      {{"-run", "+2"}, "trelvane: -run \"+2\": the run number must be a whole number from 1 on\n"},
      {{"-run", "100", "-tf", "10000"},
       "trelvane: -run \"100\": at -tf 10000 the two random sources' stretches fit the "
       "generator's cycle for -run 1 to 7 only\n"},
      {{"-run", "7656"},
       "trelvane: -run \"7656\": at -tf 10 the two random sources' stretches fit the generator's "
       "cycle for -run 1 to 7655 only\n"},
      {{"-run", "99999999999999999999999"},
       "trelvane: -run \"99999999999999999999999\": at -tf 10 the two random sources' stretches "
       "fit the generator's cycle for -run 1 to 7655 only\n"},
      {{"-p", "noise1Seed=7", "-run", "5000"},
       "trelvane: -run \"5000\": at -tf 10 with noise1Seed 7 and noise2Seed 41 the two random "
       "sources' stretches fit the generator's cycle for -run 1 to 3818 only\n"},
      {{"-tf", "inf", "-run", "1"},
       "trelvane: -run \"1\": a run without a final time (-tf inf) has no length to size its "
       "stretches of the generator's cycle by; give a final time\n"},
      {{"-run", "1", "-tf", "1e6"},
       "trelvane: -run \"1\": at -tf 1000000 the two random sources' stretches do not fit the "
       "generator's cycle for any run\n"},
      // The final time keeps its own texts: a number with characters after
      // it, and a value longer than 200 characters, which was cut there.
      {{"-tf", "1e"}, "", finalTimeRefusal},
      {{"-tf", "0x"}, "", finalTimeRefusal},
      {{"-tf", "2." + std::string(300, '0') + "x"}, "", finalTimeRefusal},
      {{"-tf", "0." + std::string(300, '0') + "5"}, "", finalTimeRefusal},
      {{"-w", "-o", "x.zvk"}, "", "Unexpected command line argument: -w\n"},
      // With -q the command line's own texts go to standard error.
      {{"-q", "-tf", "1e"}, finalTimeRefusal},
      {{"-w", "-q"}, "Unexpected command line argument: -w\n"},
  };
  const std::string dir = makeTempDir();
  writeFile(dir + "/trelvane.zvk", previousResult);
  writeFile(dir + "/old.zvk", previousResult);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  for (const auto& link :
       std::vector<std::pair<std::string, std::string>>{{"/proc/self/fd/1", "stdout.zvk"},
                                                        {"/dev/null", "null.zvk"},
                                                        {"fifo", "pipe.zvk"},
                                                        {"sub", "sub.zvk"},
                                                        {"null.zvk", "chain.zvk"}}) {
    ASSERT_EQ(symlink(link.first.c_str(), (dir + "/" + link.second).c_str()), 0);
  }
  const std::vector<std::string> before = listDir(dir);
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg.substr(0, 40) + "]";
    SCOPED_TRACE(label);
    RunOptions options;
    options.workDir = dir;
    ProgramRun run = runProgram(c.args, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.files, before);
    EXPECT_EQ(textOf(readFileBytes(dir + "/trelvane.zvk")), previousResult);
    EXPECT_EQ(textOf(readFileBytes(dir + "/old.zvk")), previousResult);
  }
  removeTree(dir);
}

// ---- Help and version -------------------------------------------------------------

TEST(Options, HelpListsEveryOptionAndParameter) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    // Wherever it stands, and whatever else the line holds, it answers at once.
    ProgramRun run = runProgram({"-tf", "1", option, "-w"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.files.empty());
    EXPECT_EQ(
        run.out.rfind("Usage: trelvane [-tf FINALTIME] [-o FILE] [-p NAME=VALUE | -p PFILE]...\n"
                      "                [-run K | -run A-B] [-j THREADS] [-q]\n",
                      0),
        0u)
        << run.out;
    for (const char* text :
         {"\n  -tf FINALTIME ", "\n  -o FILE ", "-o - puts", "\n  -p NAME=VALUE ", "\n  -p PFILE ",
          "trelvaneRun", "\n  -run K ", "\n  -q ", "\n  -h, --help ", "\n  --version ",
          "\n  TRELVANE_THREADS ", "man trelvane", "docs/trelvane.1"}) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    for (int i = 0; i < modelParamCount; ++i) {
      EXPECT_NE(run.out.find("\n  " + std::string(modelParamTable[i].name) + " "),
                std::string::npos)
          << modelParamTable[i].name;
    }
    EXPECT_NE(run.out.find("\n  gain1           a finite number [0.7071067811865476]\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("\n  delayLength     a whole number from 1 to 50 [50]\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("\n  pulseWidth      a whole number from 0 to pulsePeriod [1]\n"),
              std::string::npos);
  }
}

// --help and --version answer before anything is read or refused, wherever
// they stand; only as another option's value are they no option.
TEST(Options, HelpAndVersionAnswerBeforeAnyRefusal) {
  const std::string helpStart = "Usage: trelvane [-tf FINALTIME]";
  const struct {
    std::vector<std::string> args;
    std::string start;  // of standard output
  } answered[] = {
      {{"-p", "gain3=1", "--help"}, helpStart},
      {{"-tf", "bad", "--help"}, helpStart},
      {{"-tf", "bad", "-h", "--version"}, helpStart},  // the first of them
      {{"-run", "0", "--version"}, "trelvane "},
      {{"-o", "", "-q", "--version"}, "trelvane "},
      {{"-o", "-", "--help"}, helpStart},
      {{"1", "2", "3", "--help"}, helpStart},  // the positional form's usage refusal
      {{"-p", "nosuch.zvk", "-h"}, helpStart},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    ProgramRun run = runProgram(c.args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(c.start, 0), 0u) << run.out;
    EXPECT_TRUE(run.files.empty());
  }
  // A value is no option: "-tf --help" is a final time, "-p --help" a file name.
  ProgramRun finalTime = runProgram({"-tf", "--help"});
  EXPECT_EQ(finalTime.exitStatus, 1);
  EXPECT_EQ(finalTime.out, finalTimeRefusal);
  ProgramRun file = runProgram({"-p", "--help"});
  EXPECT_EQ(file.exitStatus, 1);
  EXPECT_EQ(file.err,
            "trelvane: -p \"--help\": there is no such parameter file (-p takes NAME=VALUE or "
            "the name of a parameter file)\n");
}

TEST(Options, VersionNamesTheProjectVersionAndTheCommit) {
  ProgramRun run = runProgram({"--version"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.files.empty());
  const std::string version = TRELVANE_PROJECT_VERSION;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      run.out, match, std::regex("trelvane ([0-9.]+)( \\(commit [0-9a-f]{12}(, modified)?\\))?\n")))
      << run.out;
  EXPECT_EQ(match[1].str(), version);
  // A build from a git checkout knows its commit.
  struct stat info;
  if (stat(TRELVANE_SOURCE_DIR "/.git", &info) == 0) {
    EXPECT_TRUE(match[2].matched) << run.out;
  }
}

// ---- -o -------------------------------------------------------------------------

TEST(Options, ResultGoesToTheNamedFileThroughTheSameCommit) {
  ProgramRun reference = runProgram({"-tf", "0.5"});
  ASSERT_EQ(reference.exitStatus, 0);
  const std::vector<uint8_t> expected = readFileBytes(reference.path("trelvane.zvk"));

  const std::string dir = makeTempDir();
  ASSERT_EQ(mkdir((dir + "/out").c_str(), 0700), 0);
  const std::string absolute = dir + "/out/abs.zvk";
  for (const std::string& name : {std::string("out/rel.zvk"), absolute}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.workDir = dir;
    ProgramRun run = runProgram({"-tf", "0.5", "-o", "ignored.zvk", "-o", name}, options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "\n** starting the model **\n** created " + name + " **\n\n");
    EXPECT_EQ(readFileBytes(name[0] == '/' ? name : dir + "/" + name), expected);
    EXPECT_EQ(run.files, std::vector<std::string>{"out"});  // no trelvane.zvk, no ignored.zvk
  }
  EXPECT_EQ(listDir(dir + "/out"), (std::vector<std::string>{"abs.zvk", "rel.zvk"}));

  // A failure names the file, and leaves what stood there.
  writeFile(dir + "/out/rel.zvk", previousResult);
  RunOptions failing;
  failing.exe = TRELVANE_FAULT_EXE;
  failing.workDir = dir;
  failing.env = {{"TRELVANE_FAIL_COMMIT", "rename"}};
  ProgramRun run = runProgram({"-tf", "0.5", "-o", "out/rel.zvk"}, failing);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "*** Error opening out/rel.zvk");
  EXPECT_EQ(textOf(readFileBytes(dir + "/out/rel.zvk")), previousResult);
  EXPECT_EQ(listDir(dir + "/out"), (std::vector<std::string>{"abs.zvk", "rel.zvk"}));
  removeTree(dir);
}

// The name of the first file the run created, from the test build's record
// of its file calls ("create ... P1 P2 D" and then the P1 bytes of the path).
std::string firstCreatedName(const std::string& recordPath) {
  const std::string record = textOf(readFileBytes(recordPath));
  if (record.compare(0, 7, "create ") != 0) return "";
  const size_t lineEnd = record.find('\n');
  std::vector<long long> fields;
  std::istringstream line(record.substr(7, lineEnd - 7));
  for (long long field; line >> field;) fields.push_back(field);
  if (fields.size() != 7 || lineEnd == std::string::npos) return "";
  return record.substr(lineEnd + 1, static_cast<size_t>(fields[4]));
}

// Every name the file system takes works: the temporary name beside it is
// shortened when it must be (cut where a character begins, still with the
// process's id), and nothing else is left beside the result.
TEST(Options, NamesAsLongAsTheFolderTakesWork) {
  ProgramRun reference = runProgram({"-tf", "0.001"});
  ASSERT_EQ(reference.exitStatus, 0);
  std::string wide;  // 2-byte characters: "\xC3\xA9", an e acute
  while (wide.size() + 2 <= 255) wide += "\xC3\xA9";
  for (const std::string& name : {std::string(240, 'y'), std::string(241, 'y'),
                                  std::string(245, 'y'), std::string(255, 'y'), wide}) {
    SCOPED_TRACE(name.size());
    const std::string records = makeTempDir();
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.env = {{"TRELVANE_FILE_RECORD", records + "/calls"}};
    ProgramRun run = runProgram({"-tf", "0.001", "-o", name}, options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "\n** starting the model **\n** created " + name + " **\n\n");
    EXPECT_EQ(run.files, std::vector<std::string>{name});
    EXPECT_EQ(readFileBytes(run.path(name)), readFileBytes(reference.path("trelvane.zvk")));
    const std::string temporary = firstCreatedName(records + "/calls");
    EXPECT_LE(temporary.size(), 255u) << temporary;
    EXPECT_EQ(temporary[0], '.');
    EXPECT_NE(temporary.find(name.substr(0, 200)), std::string::npos) << temporary;
    const size_t tail = temporary.rfind('.', temporary.rfind('.', temporary.size() - 5) - 1);
    EXPECT_NE((static_cast<unsigned char>(temporary[tail - 1]) & 0xC0), 0xC0u) << temporary;
    removeTree(records);
  }
}

// The system's own /dev/stdout is refused as a link to a descriptor, as
// one made here is first (the rename would replace the link itself).
TEST(Options, DevStdoutIsRefused) {
  struct stat info;
  if (lstat("/dev/stdout", &info) != 0 || !S_ISLNK(info.st_mode)) {
    GTEST_SKIP() << "/dev/stdout is no link here";
  }
  const std::string dir = makeTempDir();
  ASSERT_EQ(symlink("/proc/self/fd/1", (dir + "/out.zvk").c_str()), 0);
  RunOptions options;
  options.workDir = dir;
  ProgramRun mine = runProgram({"-tf", "0.01", "-o", "out.zvk"}, options);
  ASSERT_EQ(mine.exitStatus, 1);
  ASSERT_EQ(mine.out, "");
  ProgramRun system = runProgram({"-tf", "0.01", "-o", "/dev/stdout"});
  EXPECT_EQ(system.exitStatus, 1);
  EXPECT_EQ(system.out, "");
  EXPECT_EQ(system.err,
            "trelvane: -o \"/dev/stdout\": that is a link to a descriptor of the process "
            "(/proc/self/fd/1, a regular file), which the result file would replace; -o - writes "
            "the result on standard output\n");
  ASSERT_EQ(lstat("/dev/stdout", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  removeTree(dir);
}

// -o -: the finished file on standard output and every text meant for it
// on standard error; on any failure nothing there and status 1; nothing
// left in TMPDIR either way.
TEST(Options, ResultOnStandardOutputIsTheWholeFileOrNothing) {
  const std::string tmp = makeTempDir();
  auto options = [&](const std::string& exe = TRELVANE_EXE) {
    RunOptions o;
    o.exe = exe;
    o.env = {{"TMPDIR", tmp}};
    return o;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-tf", "0.5"},
        std::vector<std::string>{"-tf", "0.5", "-run", "3", "-p", "gain1=2"}}) {
    SCOPED_TRACE(args.size());
    std::vector<std::string> named = args;
    named.insert(named.end(), {"-o", "named.zvk"});
    ProgramRun reference = runProgram(named);
    ASSERT_EQ(reference.exitStatus, 0) << reference.err;
    std::vector<std::string> piped = args;
    piped.insert(piped.end(), {"-o", "-"});
    ProgramRun run = runProgram(piped, options());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(std::vector<uint8_t>(run.out.begin(), run.out.end()),
              readFileBytes(reference.path("named.zvk")));
    EXPECT_EQ(run.err,
              "\n** starting the model **\n** wrote the result file to standard output **\n\n");
    EXPECT_TRUE(run.files.empty());
    EXPECT_TRUE(listDir(tmp).empty());
    // Quiet: the file alone, nothing else anywhere.
    piped.push_back("-q");
    ProgramRun quiet = runProgram(piped, options());
    EXPECT_EQ(quiet.exitStatus, 0) << quiet.err;
    EXPECT_EQ(quiet.out, run.out);
    EXPECT_EQ(quiet.err, "");
  }
  // A failed write, a failed commit: nothing on standard output.
  for (const auto& fault : std::vector<std::pair<std::string, std::string>>{
           {"TRELVANE_FAIL_WRITE", "3"}, {"TRELVANE_FAIL_COMMIT", "rename"}}) {
    SCOPED_TRACE(fault.first);
    RunOptions failing = options(TRELVANE_FAULT_EXE);
    failing.env.push_back(fault);
    ProgramRun run = runProgram({"-tf", "0.5", "-o", "-"}, failing);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("*** Error "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("** wrote"), std::string::npos) << run.err;
    EXPECT_TRUE(listDir(tmp).empty());
  }
  // A reader that is gone: the copy fails, and says so.
  RunOptions noReader = options();
  noReader.stdoutPipe = STDOUT_NO_READER;
  ProgramRun gone = runProgram({"-tf", "0.5", "-o", "-"}, noReader);
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_NE(gone.err.find("trelvane: the result could not be written on standard output: " +
                          std::string(std::strerror(EPIPE)) + "\n"),
            std::string::npos)
      << gone.err;
  EXPECT_TRUE(listDir(tmp).empty());
  // No folder can be made for the run's file: refused before anything runs.
  RunOptions noFolder;
  noFolder.env = {{"TMPDIR", tmp + "/nosuch"}};
  ProgramRun refused = runProgram({"-tf", "0.5", "-o", "-"}, noFolder);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "trelvane: -o \"-\": no folder for the result can be made in " + tmp +
                             "/nosuch: " + std::strerror(ENOENT) + "\n");
  removeTree(tmp);
}

// A finite run stopped by a signal puts the steps up to there on standard
// output, then ends by the signal.
TEST(Options, StoppedRunsOnStandardOutput) {
  const std::string tmp = makeTempDir();
  RunOptions stopped;
  stopped.exe = TRELVANE_FAULT_EXE;
  stopped.env = {{"TMPDIR", tmp}, {"TRELVANE_SIGNAL_AFTER", "1000"}};
  ProgramRun named = runProgram({"-tf", "1", "-p", "gain1=2", "-o", "named.zvk"}, stopped);
  ASSERT_EQ(named.termSignal, SIGTERM) << named.err;
  ProgramRun run = runProgram({"-tf", "1", "-p", "gain1=2", "-o", "-"}, stopped);
  EXPECT_EQ(run.termSignal, SIGTERM) << run.err;
  EXPECT_EQ(std::vector<uint8_t>(run.out.begin(), run.out.end()),
            readFileBytes(named.path("named.zvk")));
  const std::string stopLine = named.err.substr(0, named.err.find(';'));
  EXPECT_EQ(run.err,
            "\n** starting the model **\n** wrote the result file to standard output **\n\n" +
                stopLine + "; standard output holds the steps up to there\n");
  EXPECT_TRUE(listDir(tmp).empty());
  removeTree(tmp);
}

// A stop signal while the copy waits on a reader that stopped reading ends
// it at once, by that signal. (Left out under ThreadSanitizer, which holds
// a signal back while its thread waits in a call.)
TEST(Options, AnInterruptEndsACopyThatWaits) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back while the program waits in a call it
  // intercepts (the open of a pipe without a writer), so the wait never ends.
  GTEST_SKIP() << "not under ThreadSanitizer: it holds the signal back during the wait";
#endif
  if (access("/proc/self/syscall", R_OK) != 0) GTEST_SKIP() << "no /proc/PID/syscall";
  const std::string tmp = makeTempDir();
  RunOptions stalled;
  stalled.env = {{"TMPDIR", tmp}};
  stalled.stdoutPipe = STDOUT_UNREAD;
  stalled.whileRunning = [](pid_t pid) {
    // The copy is the one write to a descriptor past the standard three.
    EXPECT_TRUE(waitUntilBlocked(pid, SYS_write, 3));
    kill(pid, SIGTERM);
  };
  ProgramRun blocked = runProgram({"-tf", "5", "-o", "-"}, stalled);
  EXPECT_EQ(blocked.termSignal, SIGTERM) << blocked.err;
  EXPECT_EQ(blocked.err,
            "\n** starting the model **\n"
            "trelvane: SIGTERM during the copy to standard output; standard output holds part of "
            "the file\n");
  EXPECT_TRUE(listDir(tmp).empty());
  removeTree(tmp);
}

// -q: nothing on standard output, whatever the run prints there; errors,
// the stop line and the exit status as without it.
TEST(Options, QuietRunsPrintNothingOnStandardOutput) {
  ProgramRun plain = runProgram({"-tf", "0.5"});
  ProgramRun quiet = runProgram({"-q", "-tf", "0.5"});
  EXPECT_EQ(quiet.exitStatus, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(readFileBytes(quiet.path("trelvane.zvk")), readFileBytes(plain.path("trelvane.zvk")));

  RunOptions stopped;
  stopped.exe = TRELVANE_FAULT_EXE;
  stopped.env = {{"TRELVANE_SIGNAL_AFTER", "100"}};
  ProgramRun endless = runProgram({"-tf", "inf", "-q"}, stopped);  // notices and warnings too
  EXPECT_EQ(endless.exitStatus, 0);
  EXPECT_EQ(endless.out, "");
  EXPECT_EQ(endless.err, "");
  ProgramRun finite = runProgram({"-tf", "5", "-q"}, stopped);
  EXPECT_EQ(finite.termSignal, SIGTERM);
  EXPECT_EQ(finite.out, "");
  EXPECT_EQ(finite.err.rfind("trelvane: stopped by SIGTERM at t = ", 0), 0u) << finite.err;

  RunOptions failing;
  failing.exe = TRELVANE_FAULT_EXE;
  failing.env = {{"TRELVANE_FAIL_COMMIT", "rename"}};
  ProgramRun failed = runProgram({"-tf", "0.5", "-q"}, failing);
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "*** Error opening trelvane.zvk");
}

// ---- -p -------------------------------------------------------------------------

// Each parameter reaches the place it should: the program's file against
// the straight model, bit for bit, with and without a run number.
TEST(Options, ParametersGiveTheStraightModelsValues) {
  const int steps = 251;  // -tf 0.05: past the filter's 100 taps and every delay line
  for (const Model& base : parameterSets()) {
    for (uint64_t run : {0u, 3u}) {
      Model m = base;
      m.run = run;
      std::vector<std::string> args = {"-tf", "0.05"};
      const std::vector<std::string> options = optionsOf(m);
      args.insert(args.end(), options.begin(), options.end());
      SCOPED_TRACE("seeds " + std::to_string(m.seed1) + " " + std::to_string(m.seed2) + ", run " +
                   std::to_string(run));
      ProgramRun program = runProgram(args);
      ASSERT_EQ(program.exitStatus, 0) << program.err;
      EXPECT_EQ(program.out, normalRunOutput);
      expectSignals(readSignals(program.path("trelvane.zvk")), simulate(m, steps));
      if (HasFatalFailure()) return;
    }
  }
}

// Every way of writing a value gives the same parameter, and the last
// value given wins.
TEST(Options, ValuesReadAsTheDoublesTheyName) {
  const std::vector<std::vector<std::string>> sameSeed = {
      {"-p", "noise2Seed=7"},     {"-p", "noise2Seed=7.0"},
      {"-p", "noise2Seed=0x7"},   {"-p", "noise2Seed=7e0"},
      {"-p", "noise2Seed=70e-1"}, {"-p", "noise2Seed=99", "-p", "noise2Seed=7"}};
  const std::vector<std::vector<std::string>> sameGain = {
      {"-p", "gain1=0.1"},
      {"-p", "gain1=0x1.999999999999ap-4"},
      {"-p", "gain1=0.1000000000000000055511151231257827"}};
  for (const auto* group : {&sameSeed, &sameGain}) {
    std::vector<uint8_t> first;
    for (const std::vector<std::string>& values : *group) {
      std::vector<std::string> args = {"-tf", "0.1"};
      args.insert(args.end(), values.begin(), values.end());
      SCOPED_TRACE(values.back());
      ProgramRun run = runProgram(args);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      const std::vector<uint8_t> bytes = readFileBytes(run.path("trelvane.zvk"));
      if (first.empty()) first = bytes;
      EXPECT_EQ(bytes, first);
    }
  }
  ProgramRun seven = runProgram({"-tf", "0.1", "-p", "noise2Seed=7"});
  ProgramRun defaults = runProgram({"-tf", "0.1"});
  EXPECT_NE(readSignals(seven.path("trelvane.zvk")).awgn,
            readSignals(defaults.path("trelvane.zvk")).awgn);
}

// The block engine on every thread count gives the per-step definition's
// values for a general parameter set and run, over blocks and threaded
// chunks (-tf 12: 60,001 steps).
TEST(Options, EveryThreadCountGivesTheStraightModelsValues) {
  Model m = parameterSets()[0];
  m.run = 2;
  const Signals expected = simulate(m, 60001);
  std::vector<std::string> args = {"-tf", "12"};
  const std::vector<std::string> options = optionsOf(m);
  args.insert(args.end(), options.begin(), options.end());
  for (const char* threads : {"", "1", "2", "3", "8"}) {
    SCOPED_TRACE(std::string("TRELVANE_THREADS ") + threads);
    RunOptions runOptions;
    if (threads[0] != '\0') runOptions.env = {{"TRELVANE_THREADS", threads}};
    ProgramRun run = runProgram(args, runOptions);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectSignals(readSignals(run.path("trelvane.zvk")), expected);
    if (HasFatalFailure()) return;
  }
}

// ---- Values that are not finite ---------------------------------------------------

// The line a run prints for `count` values not finite, the first at `time`.
std::string nonFiniteLine(int64_t count, double time, const char* signal) {
  char line[256];
  std::snprintf(line, sizeof line,
                "trelvane: %lld logged value%s not finite (NaN or infinite), the first at "
                "t = %.10g s in %s; the file holds them as computed\n",
                static_cast<long long>(count), count == 1 ? " is" : "s are", time, signal);
  return line;
}

// The values of the two signals that are not finite, counted straight from
// the file, with the row and signal of the first.
int64_t nonFiniteIn(const Logged& logged, int64_t* firstRow, const char** firstSignal) {
  int64_t count = 0;
  *firstRow = -1;
  for (const std::vector<double>* signal : {&logged.output, &logged.awgn}) {
    for (size_t k = 0; k < signal->size(); ++k) {
      if (std::isfinite((*signal)[k])) continue;
      ++count;
      if (*firstRow < 0 || static_cast<int64_t>(k) < *firstRow) {
        *firstRow = static_cast<int64_t>(k);
        *firstSignal = signal == &logged.output ? "RayleighPDFOutput" : "AWGN";
      }
    }
  }
  return count;
}

// Values the model computes that are not finite are written as computed
// and counted in one line on standard error, with the time of the first
// (exit status 0), on one thread and on several.
TEST(NonFinite, ValuesAreWrittenAndCounted) {
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    RunOptions options;
    options.env = {{"TRELVANE_THREADS", threads}};
    ProgramRun run = runProgram(
        {"-tf", "10", "-p", "gain1=1e308", "-p", "bias2=-1e308", "-p", "gain2=1e308"}, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, normalRunOutput);
    const Logged logged = readSignals(run.path("trelvane.zvk"));
    ASSERT_TRUE(logged.ok);
    int64_t firstRow = 0;
    const char* firstSignal = "";
    const int64_t count = nonFiniteIn(logged, &firstRow, &firstSignal);
    ASSERT_GT(count, 1000);
    EXPECT_EQ(run.err, nonFiniteLine(count, static_cast<double>(firstRow) * 0.0002, firstSignal));
  }
  // One value: "is".
  ProgramRun one = runProgram({"-tf", "0", "-p", "gain1=1e308", "-p", "noise1Mean=1e10"});
  ASSERT_EQ(one.exitStatus, 0) << one.err;
  EXPECT_EQ(one.err, nonFiniteLine(1, 0.0, "RayleighPDFOutput"));
}

// A run without a final time keeps its last samples in memory: what those
// buffers hold is counted.
TEST(NonFinite, ARunKeptInMemoryCountsWhatItsFileHolds) {
  RunOptions endless;
  endless.exe = TRELVANE_FAULT_EXE;
  endless.env = {{"TRELVANE_SIGNAL_AFTER", "30000"}};
  ProgramRun run = runProgram({"-tf", "inf", "-p", "gain2=1e308"}, endless);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const zvkread::File file = zvkread::readFile(run.path("trelvane.zvk"));
  ASSERT_TRUE(file.ok) << file.error;
  const Logged logged = readSignals(run.path("trelvane.zvk"));
  ASSERT_EQ(logged.awgn.size(), 1024u);
  int64_t firstRow = 0;
  const char* firstSignal = "";
  const int64_t count = nonFiniteIn(logged, &firstRow, &firstSignal);
  ASSERT_GT(count, 0);
  // Row k of the last 1024 samples is step k + steps - 1024; tout's last
  // time is that of the last step.
  const int64_t steps = std::llround(file.vars[0].re.back() / 0.0002) + 1;
  EXPECT_NE(run.err.find(nonFiniteLine(count, static_cast<double>(steps - 1024 + firstRow) * 0.0002,
                                       firstSignal)),
            std::string::npos)
      << run.err;
}

// Parameters within +-1e60 keep every value finite, so such a run need not
// look for others: the test build looks all the same, and at those edges
// finds none.
TEST(NonFinite, ParametersWithinTheBoundGiveNone) {
  Model extreme;
  extreme.mean1 = -1e60;
  extreme.stdDev1 = 1e60;
  extreme.gain1 = 1e60;
  extreme.bias1 = 1e60;
  extreme.mean2 = 1e60;
  extreme.stdDev2 = -1e60;
  extreme.gain2 = -1e60;
  extreme.bias2 = -1e60;
  extreme.amplitude = 1e60;
  extreme.delayInitial = -1e60;
  extreme.filterInitial = 1e60;
  for (double& tap : extreme.taps) tap = 1e60;
  std::vector<std::string> args = {"-tf", "2"};
  const std::vector<std::string> set = optionsOf(extreme);
  args.insert(args.end(), set.begin(), set.end());
  RunOptions looking;
  looking.exe = TRELVANE_FAULT_EXE;
  looking.env = {{"TRELVANE_LOOK_FOR_NON_FINITE", "1"}};
  ProgramRun run = runProgram(args, looking);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  int64_t firstRow = 0;
  const char* firstSignal = "";
  EXPECT_EQ(nonFiniteIn(readSignals(run.path("trelvane.zvk")), &firstRow, &firstSignal), 0);
}

// ---- -run -----------------------------------------------------------------------

TEST(Options, RunsAreReproducibleDistinctAndIndependent) {
  const int samples = 25001;  // -tf 5
  std::vector<Logged> runs;
  std::vector<uint8_t> secondRun;
  for (const char* k : {"0", "1", "2", "3", "2"}) {
    std::vector<std::string> args = {"-tf", "5"};
    if (std::string(k) != "0") args.insert(args.end(), {"-run", k});
    ProgramRun run = runProgram(args);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    runs.push_back(readSignals(run.path("trelvane.zvk")));
    ASSERT_TRUE(runs.back().ok);
    ASSERT_EQ(runs.back().awgn.size(), static_cast<size_t>(samples));
    if (std::string(k) == "2") {
      const std::vector<uint8_t> bytes = readFileBytes(run.path("trelvane.zvk"));
      if (secondRun.empty()) {
        secondRun = bytes;
      } else {
        EXPECT_EQ(bytes, secondRun);  // the same run twice: the same bytes
      }
    }
  }
  // The first gain, from the output at the steps whose delayed pulse is 1
  // (even steps from 100 on, where the filtered path is rounding residue).
  auto firstGain = [](const Logged& logged) {
    std::vector<double> w1, w2;
    for (size_t k = 100; k < logged.output.size(); k += 2) {
      w1.push_back(logged.output[k]);
      w2.push_back(logged.awgn[k]);
    }
    return std::make_pair(w1, w2);
  };
  const auto defaults = firstGain(runs[0]);
  EXPECT_GT(correlation(defaults.first, defaults.second), 0.999);  // both sources seeded alike
  for (int r = 1; r <= 3; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    const auto gains = firstGain(runs[r]);
    EXPECT_LT(std::fabs(correlation(gains.first, gains.second)), 0.05);
    for (int other = 0; other < r; ++other) {
      EXPECT_LT(std::fabs(correlation(runs[r].awgn, runs[other].awgn)), 0.05);
      int equal = 0;
      for (int k = 0; k < samples; ++k) equal += runs[r].awgn[k] == runs[other].awgn[k];
      EXPECT_LT(equal, 10) << "against run " << other;
    }
  }
}

// A source that draws past its stretch is caught after the run, on one
// thread and on several: the message counts its draws exactly (the
// straight model's count), nothing is committed and the previous result
// stays. The test build shrinks the stretch to force it.
TEST(Options, ASourceThatLeavesItsStretchFailsTheRun) {
  const int steps = 50001;  // -tf 10, in blocks and threaded chunks
  Model m;
  m.run = 1;
  const uint64_t draws1 = simulate(m, steps).draws[0];  // source 1 of run 1 starts at its seed
  for (const char* threads : {"", "3"}) {
    for (uint64_t stretch : {draws1 - 1, draws1}) {
      // Source 2 of run 1 starts one stretch past the seed.
      StraightSource s2 = {jumpAhead(prepareSeed(41), stretch), 0};
      for (int v = 0; v <= steps; ++v) straightGaussian(&s2);
      const uint64_t draws2 = s2.draws;
      SCOPED_TRACE(std::string("threads ") + threads + ", stretch " + std::to_string(stretch));
      const std::string dir = makeTempDir();
      writeFile(dir + "/trelvane.zvk", previousResult);
      RunOptions options;
      options.exe = TRELVANE_FAULT_EXE;
      options.workDir = dir;
      options.env = {{"TRELVANE_RUN_STRETCH", std::to_string(stretch)}};
      if (threads[0] != '\0') options.env.push_back({"TRELVANE_THREADS", threads});
      ProgramRun run = runProgram({"-run", "1"}, options);
      std::string expected;
      auto left = [&](int source, uint64_t draws) {
        expected += std::string(expected.empty() ? "trelvane: -run 1:" : ";") + " random source " +
                    std::to_string(source) + " left its stretch of the generator's cycle (" +
                    std::to_string(draws) + " uniform draws, the stretch holds " +
                    std::to_string(stretch) + ")";
      };
      if (draws1 > stretch) left(1, draws1);
      if (draws2 > stretch) left(2, draws2);
      if (expected.empty()) {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, expected + "; trelvane.zvk was left as it was\n");
        EXPECT_EQ(run.out, "\n** starting the model **\n");
        EXPECT_EQ(textOf(readFileBytes(dir + "/trelvane.zvk")), previousResult);
        EXPECT_EQ(run.files, std::vector<std::string>{"trelvane.zvk"});
      }
      removeTree(dir);
    }
  }
}

// ---- Many realisations ---------------------------------------------------------

// The README's sweep: runs in parallel in one folder, each to a file of its
// own; each file equals the same run made alone.
TEST(Options, AParallelSweepEqualsRunsMadeAlone) {
  const std::string dir = makeTempDir();
  RunOptions options;
  options.exe = "/bin/sh";
  options.workDir = dir;
  const std::string exe = TRELVANE_EXE;
  ProgramRun sweep = runProgram(
      {"-c", "seq 1 8 | xargs -P 4 -I{} '" + exe + "' -tf 2 -run {} -o run_{}.zvk > /dev/null"},
      options);
  ASSERT_EQ(sweep.exitStatus, 0) << sweep.err;
  EXPECT_EQ(sweep.err, "");
  ASSERT_EQ(sweep.files.size(), 8u);
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    const std::string name = "run_" + std::to_string(k) + ".zvk";
    ProgramRun alone = runProgram({"-tf", "2", "-run", std::to_string(k), "-o", name});
    ASSERT_EQ(alone.exitStatus, 0) << alone.err;
    EXPECT_EQ(readFileBytes(dir + "/" + name), readFileBytes(alone.path(name)));
  }
  removeTree(dir);
}

// ---- The arithmetic of -run, in process ------------------------------------------

// The steps the driver counts for a run to `tf`, the model brought up as
// main brings it up.
uint64_t runStepsTo(double tf) {
  SimModel* model = model_Register();
  model->tFinal = tf;
  model_InitSizes();
  model_InitSampleTimes();
  EXPECT_EQ(nullptr, rt_TimingInit(model->numSampleTimes, model->stepSize, model->sampleTimes,
                                   model->offsetTimes, model->sampleHits, model->taskIds,
                                   model->tStart, &model->timingData));
  return static_cast<uint64_t>(rt_RunStepsAtMost(model));
}

TEST(RunPlan, StepCountIsTheRunLoopsCount) {
  const double step = 0.0002;
  const double finalTimes[] = {0.0,
                               1e-300,
                               0.0001,
                               0.0002,
                               std::nextafter(0.0002, 1.0),
                               0.0003,
                               0.1 + 0.2,
                               1.0,
                               std::nextafter(1.0, 0.0),
                               3.3333,
                               10.0,
                               1638.4,
                               12.0};
  for (double tf : finalTimes) {
    SCOPED_TRACE(tf);
    uint64_t loopSteps = 0;
    while (rt_BeforeFinalTime(static_cast<double>(loopSteps) * step, tf)) ++loopSteps;
    EXPECT_EQ(runStepsTo(tf), loopSteps + 1);
  }
  EXPECT_EQ(runStepsTo(10.0), 50001u);
  EXPECT_EQ(runStepsTo(10000.0), 50000001u);
  EXPECT_EQ(runStepsTo(-1.0), 0u);  // no final time
  EXPECT_EQ(runStepsTo(std::nan("")), 0u);
  EXPECT_EQ(runStepsTo(1e300), 0u);  // beyond the rows any buffer could hold
  EXPECT_EQ(rt_RunStretch(50001), 140260u);
  EXPECT_EQ(rt_RunStretch(0), UINT64_MAX);
}

TEST(RunPlan, DistanceIsTheNumberOfDraws) {
  std::mt19937_64 rng(23);
  std::uniform_int_distribution<uint32_t> anyState(1u, 2147483646u);
  const uint64_t counts[] = {0, 1, 2, 46340, 46341, 46342, 2147483645u, 1000000007u};
  for (int round = 0; round < 6; ++round) {
    const uint32_t from = round == 0 ? 1u : round == 1 ? 2147483646u : anyState(rng);
    for (uint64_t draws : counts) {
      const uint64_t n = round < 2 ? draws : (draws + rng()) % kCycle;
      const uint32_t to = jumpAhead(from, n);
      ASSERT_EQ(rt_UniformDistance(from, to), n) << from << " + " << n;
      // Within a limit: found at the limit itself, not one short of it.
      for (uint64_t limit : {n, n + 1, n + 3000000}) {
        ASSERT_EQ(rt_UniformDistanceWithin(from, to, limit), n) << from << " + " << n;
      }
      if (n > 0) {
        ASSERT_EQ(rt_UniformDistanceWithin(from, to, n - 1), UINT64_MAX) << from << " + " << n;
        ASSERT_EQ(rt_UniformDistanceWithin(from, to, n / 2), UINT64_MAX) << from << " + " << n;
      }
    }
  }
  EXPECT_EQ(rt_UniformDistance(0u, 5u), UINT64_MAX);
  EXPECT_EQ(rt_UniformDistance(5u, 2147483647u), UINT64_MAX);
  EXPECT_EQ(rt_UniformDistance(5u, 4294967295u), UINT64_MAX);
}

// The largest run against a check of every pair of stretches written
// straight from their positions on the cycle.
TEST(RunPlan, LargestRunIsTheLastWhoseStretchesAreApart) {
  auto overlap = [](uint64_t a, uint64_t b, uint64_t stretch) {
    const uint64_t d = (b + kCycle - a) % kCycle;  // b's start, past a's
    return d < stretch || kCycle - d < stretch;
  };
  auto bruteLargest = [&](uint64_t stretch, uint64_t offset) {
    std::vector<uint64_t> starts;
    for (uint64_t k = 1;; ++k) {
      if (2 * k * stretch > kCycle) return k - 1;
      // Run k's two stretches against each other and every earlier one.
      const uint64_t first = (2 * (k - 1) * stretch) % kCycle;
      const uint64_t second = (offset + (2 * k - 1) * stretch) % kCycle;
      if (overlap(first, second, stretch)) return k - 1;
      for (uint64_t earlier : starts) {
        if (overlap(earlier, first, stretch) || overlap(earlier, second, stretch)) return k - 1;
      }
      starts.push_back(first);
      starts.push_back(second);
    }
  };
  std::mt19937_64 rng(29);
  for (int round = 0; round < 300; ++round) {
    const uint64_t stretch = round < 100 ? kCycle / (2 + rng() % 60) : kCycle / (60 + rng() % 2000);
    const uint64_t offset = round % 5 == 0 ? 0 : rng() % kCycle;
    const uint64_t largest = bruteLargest(stretch, offset);
    ASSERT_EQ(rt_LargestRun(stretch, offset, UINT64_MAX), largest)
        << "stretch " << stretch << ", offset " << offset;
    ASSERT_EQ(rt_LargestRun(stretch, offset, largest + 1), largest);
    if (largest > 0) {
      ASSERT_EQ(rt_LargestRun(stretch, offset, largest - 1), largest - 1);
    }
  }
  EXPECT_EQ(rt_LargestRun(140260, 0, UINT64_MAX), 7655u);
  EXPECT_EQ(rt_LargestRun(140260, 0, 12), 12u);  // checked no further than asked
  EXPECT_EQ(rt_LargestRun(kCycle / 2, 0, UINT64_MAX), 1u);
  EXPECT_EQ(rt_LargestRun(kCycle / 2 + 1, 0, UINT64_MAX), 0u);
  EXPECT_EQ(rt_LargestRun(UINT64_MAX, 0, UINT64_MAX), 0u);
}

}  // namespace
