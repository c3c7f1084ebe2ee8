// End to end: the built program runs in a fresh folder and its result file
// is read back with the tests' own reader, which knows only the file layout.
// The signals are checked against an independent model written here: its
// random source advances the state by a 64-bit product instead of Schrage's
// decomposition (the logarithm is the program's own correctly rounded
// rt_Log, itself checked against high-precision tables), and its filter is a direct convolution (a
// different sum order, so it is compared within rounding), while the delay line and the random
// gains must agree to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/straight_draws.h"
#include "support/zvk_reader.h"

namespace {

// ---- Independent model --------------------------------------------------------

// The Hilbert taps for odd k below 50; the other half is the negated mirror
// image. The even taps are rounding residue below 1e-14 and taken as zero
// here, so the outputs agree within a few 1e-14.
double tap(int k) {
  static const double oddTaps[25] = {
      -0.00013047613894858403, -0.00020297487449594365, -0.0003547192834296654,
      -0.00057525046373062326, -0.00088385708838201616, -0.0013033016897812948,
      -0.0018593979832484493,  -0.0025816735607505662,  -0.0035037979200771806,
      -0.004664131995003604,   -0.006106840276008902,   -0.0078837850405133088,
      -0.010057477023560867,   -0.012705784627051492,   -0.015929742752361621,
      -0.019866759569225553,   -0.024713514254894528,   -0.030767476745958713,
      -0.038507103880322024,   -0.048759874539141351,   -0.063094520517925995,
      -0.084885445881231425,   -0.12293114548491119,    -0.20954491658379637,
      -0.6357281804806606};
  if (k > 50) return -tap(100 - k);
  return (k % 2 == 1) ? oddTaps[k / 2] : 0.0;
}

struct Expected {
  std::vector<double> weight;  // both gains: the sources share their seed
  std::vector<double> output;  // within rounding of the filter's sum order
};

Expected simulate(int steps) {
  Expected e;
  StraightSource source = {41u << 16, 0};  // the prepared seed of 41
  const double gain = 0.7071067811865476;
  double nextNoise = straightGaussian(&source);
  for (int k = 0; k < steps; k++) {
    const double w = gain * nextNoise + 0.0;
    const double delayed = (k >= 50 && (k - 50) % 2 == 0) ? 1.0 : 0.0;
    double filtered = 0.0;
    for (int i = 0; i <= 100 && i <= k; i++) filtered += tap(i) * (((k - i) % 2 == 0) ? 1.0 : 0.0);
    e.weight.push_back(w);
    e.output.push_back(w * delayed + filtered * w);
    nextNoise = straightGaussian(&source);
  }
  return e;
}

// ---- Checks -------------------------------------------------------------------

struct Logged {
  std::vector<double> tout;
  std::vector<double> output;
  std::vector<double> awgn;
};

const zvkread::Node* pathOf(const zvkread::Node& root, std::initializer_list<const char*> names) {
  const zvkread::Node* node = &root;
  for (const char* name : names) {
    node = node->field(name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

void expectStructure(const zvkread::Node& var, const std::string& name,
                     const std::string& blockPath, size_t samples) {
  SCOPED_TRACE(name);
  EXPECT_EQ(var.name, name);
  EXPECT_EQ(var.arrayClass, 2);
  EXPECT_EQ(var.dims, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(var.fieldNames, (std::vector<std::string>{"time", "signals", "blockName"}));
  const zvkread::Node* time = var.field("time");
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->arrayClass, 6);
  EXPECT_EQ(time->dims, (std::vector<int32_t>{0, 0}));
  const zvkread::Node* signals = var.field("signals");
  ASSERT_NE(signals, nullptr);
  EXPECT_EQ(signals->name, "signals");
  EXPECT_EQ(signals->dims, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(signals->fieldNames, (std::vector<std::string>{"values", "dimensions", "label"}));
  const zvkread::Node* values = signals->field("values");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->arrayClass, 6);
  EXPECT_EQ(values->dims, (std::vector<int32_t>{static_cast<int32_t>(samples), 1}));
  EXPECT_EQ(values->re.size(), samples);
  const zvkread::Node* dimensions = signals->field("dimensions");
  ASSERT_NE(dimensions, nullptr);
  EXPECT_EQ(dimensions->dims, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(dimensions->re, std::vector<double>{1.0});
  const zvkread::Node* label = signals->field("label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->arrayClass, 4);
  EXPECT_EQ(label->dims, (std::vector<int32_t>{0, 0}));
  const zvkread::Node* blockName = var.field("blockName");
  ASSERT_NE(blockName, nullptr);
  EXPECT_EQ(blockName->arrayClass, 4);
  EXPECT_EQ(blockName->dims, (std::vector<int32_t>{1, static_cast<int32_t>(blockPath.size())}));
  EXPECT_EQ(blockName->text(), blockPath);
}

// Runs the program with `args` and reads its file; `samples` per signal,
// `toutRows` of time.
Logged runAndRead(const std::vector<std::string>& args, size_t samples, size_t toutRows) {
  Logged logged;
  ProgramRun run = runProgram(args);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, normalRunOutput);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.files, std::vector<std::string>{"trelvane.zvk"});
  const zvkread::File file = zvkread::readFile(run.path("trelvane.zvk"));
  EXPECT_TRUE(file.ok) << file.error;
  if (!file.ok || file.vars.size() != 3) {
    ADD_FAILURE() << "expected three variables";
    return logged;
  }
  const zvkread::Node& tout = file.vars[0];
  EXPECT_EQ(tout.name, "tout");
  EXPECT_EQ(tout.arrayClass, 6);
  EXPECT_EQ(tout.dims, (std::vector<int32_t>{static_cast<int32_t>(toutRows), 1}));
  expectStructure(file.vars[1], "RayleighPDFOutput", "trelvane/To Workspace", samples);
  expectStructure(file.vars[2], "AWGN", "trelvane/To Workspace1", samples);
  // Sizes of the two structure elements: 928 + 8R and 904 + 8R bytes.
  EXPECT_EQ(file.vars[1].size, 928 + 8 * samples);
  EXPECT_EQ(file.vars[2].size, 904 + 8 * samples);
  logged.tout = tout.re;
  if (const zvkread::Node* v = pathOf(file.vars[1], {"signals", "values"})) logged.output = v->re;
  if (const zvkread::Node* v = pathOf(file.vars[2], {"signals", "values"})) logged.awgn = v->re;
  return logged;
}

void expectSignals(const Logged& logged, size_t samples) {
  ASSERT_EQ(logged.output.size(), samples);
  ASSERT_EQ(logged.awgn.size(), samples);
  const Expected expected = simulate(static_cast<int>(samples));
  for (size_t k = 0; k < samples; k++) {
    SCOPED_TRACE("step " + std::to_string(k));
    ASSERT_EQ(logged.awgn[k], expected.weight[k]);  // to the bit
    ASSERT_NEAR(logged.output[k], expected.output[k], 2e-13);
  }
  // Step 0: the filter gives b[0] and the delay line 0.0, exactly.
  EXPECT_EQ(logged.output[0], (logged.awgn[0] * 0.0) + (7.0350765916841603e-17 * logged.awgn[0]));
  EXPECT_NEAR(logged.awgn[0], -0.190153557368, 5e-13);
}

TEST(EndToEnd, DefaultRun) {
  const Logged logged = runAndRead({}, 50001, 1000);
  ASSERT_EQ(logged.tout.size(), 1000u);
  for (size_t i = 0; i < 1000; i++) ASSERT_EQ(logged.tout[i], (49001.0 + i) * 0.0002) << i;
  EXPECT_EQ(logged.tout.back(), 10.0);
  expectSignals(logged, 50001);
  // Step 50 sees the pulse of step 0 through the delay line; from step 100
  // on the filtered path is rounding residue only.
  EXPECT_NEAR(logged.output[50], logged.awgn[50], 2e-13);
  for (size_t k = 100; k < 50001; k++) {
    const double delayed = (k % 2 == 0) ? 1.0 : 0.0;
    ASSERT_NEAR(logged.output[k], logged.awgn[k] * delayed, 1e-14) << k;
  }
}

TEST(EndToEnd, ZeroFinalTimeLogsOneSample) {
  const Logged logged = runAndRead({"-tf", "0"}, 1, 1);
  EXPECT_EQ(logged.tout, std::vector<double>{0.0});
  expectSignals(logged, 1);
}

TEST(EndToEnd, FractionalFinalTime) {
  // 0.00031 s: steps at 0 and 0.0002 in the loop, the extra one at 0.0004.
  const Logged logged = runAndRead({"-tf", "0.00031"}, 3, 3);
  EXPECT_EQ(logged.tout, (std::vector<double>{0.0, 0.0002, 2 * 0.0002}));
  expectSignals(logged, 3);
}

TEST(EndToEnd, WrappedTimeComesOutOldestFirst) {
  // 1251 samples into 1000 rows: the buffer wrapped once and stopped at row
  // 251, so the fix-up must rotate it.
  const Logged logged = runAndRead({"-tf", "0.25"}, 1251, 1000);
  ASSERT_EQ(logged.tout.size(), 1000u);
  for (size_t i = 0; i < 1000; i++) ASSERT_EQ(logged.tout[i], (251.0 + i) * 0.0002) << i;
  expectSignals(logged, 1251);
}

}  // namespace
