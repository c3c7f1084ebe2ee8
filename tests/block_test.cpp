// Tests of the block kernels against the per-step functions they stand for.
//
// Every comparison is bit for bit, over general configurations drawn from a
// fixed pseudo-random sequence: generator states across the whole 32-bit
// range (the edge seeds among them), block sizes from 1 to beyond one chunk
// of attempts, filter orders, coefficients, inputs and states with signed
// zeros, subnormals, infinities and NaN, and model parameters far from the
// model's own. Each test runs with the scalar kernels and, where the
// processor has it, with the AVX2 kernels.
#include <gtest/gtest.h>

#include "support/bits.h"
#include "support/straight_draws.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/blocks.h"
#include "model/model.h"
#include "platform/platform.h"
#include "sim/sim.h"

namespace {

// Equal bits; two NaNs count as equal, because which NaN operand's payload
// an addition keeps depends on the order the compiler gives the operands,
// and the per-step code does not fix that order.
bool sameValue(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return bitsOf(a) == bitsOf(b);
}

// The vector modes to test: scalar always, AVX2 when the processor has it.
std::vector<int> vectorModes() {
  std::vector<int> modes = {0};
  rt_BlockUseVectorCode(1);
  if (model_Kernels().vector) modes.push_back(1);
  return modes;
}

// Restores the default choice of kernels when a test ends.
struct VectorModeScope {
  explicit VectorModeScope(int mode) { rt_BlockUseVectorCode(mode); }
  ~VectorModeScope() { rt_BlockUseVectorCode(1); }
};

// Generator states: the edge seeds, the model's prepared seed and states
// that no seed preparation gives (above the modulus), then random ones.
std::vector<uint32_t> testStates(std::mt19937_64& rng, int randomCount) {
  std::vector<uint32_t> states = {1u,     2u,          2147483646u, 1144108930u, 41u << 16,
                                  16807u, 2147483648u, 4294967295u, 3000000000u, 2147483645u};
  std::uniform_int_distribution<uint32_t> any(1u, 2147483646u);
  for (int i = 0; i < randomCount; ++i) states.push_back(any(rng));
  return states;
}

// ---------------------------------------------------------------------------
// Uniform and Gaussian draws
// ---------------------------------------------------------------------------

TEST(UniformJump, EqualsRepeatedDraws) {
  std::mt19937_64 rng(1);
  for (uint32_t start : testStates(rng, 20)) {
    uint32_t stepped = start;
    EXPECT_EQ(start, rt_UniformJump(start, 0));
    for (uint64_t k = 1; k <= 300; ++k) {
      rt_UniformDraw(&stepped);
      ASSERT_EQ(stepped, rt_UniformJump(start, k)) << "state " << start << ", " << k << " draws";
    }
  }
  // A long jump: the generator's period is 2^31 - 2, so that many draws
  // come back to the start, and one more is one draw.
  EXPECT_EQ(123456789u, rt_UniformJump(123456789u, 2147483646u));
  uint32_t once = 123456789u;
  rt_UniformDraw(&once);
  EXPECT_EQ(once, rt_UniformJump(123456789u, 2147483647u));
}

// The accepted attempts of a run, as the per-step draws make and test them:
// x, s and the attempt's number of each, in order, for runs of every
// length around the vector kernel's rounds of eight and tails.
TEST(AcceptedAttempts, EqualPerStepAttempts) {
  std::mt19937_64 rng(2);
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    const BlockKernels& k = model_Kernels();
    for (uint32_t start : testStates(rng, 10)) {
      for (int count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 511, 512}) {
        std::vector<double> xs(count), ss(count);
        std::vector<int> which(count);
        uint32_t perStep = start;
        int expectedKept = 0;
        for (int a = 0; a < count; ++a) {
          const double x = 2.0 * rt_UniformDraw(&perStep) - 1.0;
          const double y = 2.0 * rt_UniformDraw(&perStep) - 1.0;
          const double sum = x * x + y * y;
          if (sum > 1.0) continue;
          xs[expectedKept] = x;
          ss[expectedKept] = sum;
          which[expectedKept] = 1000 + a;
          ++expectedKept;
        }
        std::vector<double> gotX(count + 1, -5.0), gotS(count + 1, -5.0);
        std::vector<int> gotWhich(count + 1, -5);
        const int kept = k.acceptedAttempts(start % 2147483647u, count, gotX.data(), gotS.data(),
                                            gotWhich.data(), 1000);
        ASSERT_EQ(expectedKept, kept) << "mode " << mode << ", state " << start << ", " << count;
        for (int i = 0; i < kept; ++i) {
          ASSERT_EQ(bitsOf(xs[i]), bitsOf(gotX[i])) << "mode " << mode << ", state " << start;
          ASSERT_EQ(bitsOf(ss[i]), bitsOf(gotS[i])) << "mode " << mode << ", state " << start;
          ASSERT_EQ(which[i], gotWhich[i]) << "mode " << mode << ", state " << start;
        }
        // Nothing past the run's own entries is written.
        ASSERT_EQ(-5.0, gotX[count]);
        ASSERT_EQ(-5, gotWhich[count]);
      }
    }
  }
}

// Whole sequences cut into blocks of random sizes (1 to beyond a chunk of
// attempts) give the per-step values and the per-step state after each.
TEST(GaussianBlock, SequencesOfBlocksEqualPerStepDraws) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> small(1, 4);
  std::uniform_int_distribution<int> large(5, 1500);
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    for (uint32_t start : testStates(rng, 12)) {
      uint32_t perStep = start;
      uint32_t blockState = start;
      int total = 0;
      while (total < 6000) {
        const int count = (rng() % 3 == 0) ? large(rng) : small(rng);
        std::vector<double> block(count);
        rt_GaussianBlock(&blockState, block.data(), count);
        for (int i = 0; i < count; ++i) {
          const double expected = rt_GaussianDraw(&perStep);
          ASSERT_EQ(bitsOf(expected), bitsOf(block[i]))
              << "mode " << mode << ", state " << start << ", value " << total + i;
        }
        ASSERT_EQ(perStep, blockState) << "mode " << mode << ", state " << start;
        total += count;
      }
    }
  }
}

// A block that ends just before a rejected attempt must not consume it, and
// one that starts on a rejected attempt must skip it: one-value blocks at
// every position of a long sequence, counting the positions of each kind.
TEST(GaussianBlock, BoundariesNextToRejectedAttempts) {
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    for (uint32_t start : {41u << 16, 1u, 2147483646u, 1144108930u}) {
      uint32_t perStep = start;
      uint32_t blockState = start;
      int startsOnRejection = 0;
      for (int i = 0; i < 3000; ++i) {
        // Is the next attempt rejected? Look at the pair without drawing.
        uint32_t peek = perStep;
        const double x = 2.0 * rt_UniformDraw(&peek) - 1.0;
        const double y = 2.0 * rt_UniformDraw(&peek) - 1.0;
        if (x * x + y * y > 1.0) ++startsOnRejection;
        double value;
        rt_GaussianBlock(&blockState, &value, 1);
        ASSERT_EQ(bitsOf(rt_GaussianDraw(&perStep)), bitsOf(value)) << "value " << i;
        ASSERT_EQ(perStep, blockState) << "value " << i;
      }
      EXPECT_GT(startsOnRejection, 300);  // about 21 % of attempts are rejected
    }
  }
  // The model's seed: its first attempt is rejected.
  uint32_t seed = 41u << 16;
  uint32_t copy = seed;
  double value;
  rt_GaussianBlock(&seed, &value, 1);
  EXPECT_EQ(bitsOf(rt_GaussianDraw(&copy)), bitsOf(value));
  EXPECT_EQ(rt_UniformJump(41u << 16, 4), seed);
}

TEST(GaussianBlock, ZeroCountChangesNothing) {
  uint32_t state = 12345u;
  double untouched = 7.0;
  rt_GaussianBlock(&state, &untouched, 0);
  EXPECT_EQ(12345u, state);
  EXPECT_EQ(7.0, untouched);
}

// ---------------------------------------------------------------------------
// Transposed-form filter
// ---------------------------------------------------------------------------

// Values that exercise every rule of IEEE arithmetic that a changed order
// would show: signed zeros, subnormals, infinities, NaN, huge and tiny
// magnitudes, and ordinary numbers.
double specialOrOrdinary(std::mt19937_64& rng, int specialPercent) {
  static const double specials[] = {0.0,
                                    -0.0,
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    2.5e-310,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    1e308,
                                    -1e308,
                                    1e-300,
                                    1.0};
  if (static_cast<int>(rng() % 100) < specialPercent) {
    return specials[rng() % (sizeof specials / sizeof specials[0])];
  }
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  return std::ldexp(mantissa(rng), exponent(rng));
}

struct FilterCase {
  int numOrder;
  int denOrder;
  int specialPercent;  // share of special values among inputs, taps and states
};

// Runs `count` samples as per-sample calls and as blocks of random sizes
// (with single per-sample calls between some of them); outputs and final
// states must agree.
void checkFilterCase(const FilterCase& c, std::mt19937_64& rng, int count) {
  const int m = c.numOrder > c.denOrder ? c.numOrder : c.denOrder;
  std::vector<double> num(c.numOrder + 1), den(c.denOrder + 1), initial(m + 1), input(count);
  for (double& v : num) v = specialOrOrdinary(rng, c.specialPercent);
  for (double& v : den) v = specialOrOrdinary(rng, c.specialPercent) * 0.01;
  den[0] = 1.0;
  for (double& v : initial) v = specialOrOrdinary(rng, c.specialPercent);
  for (double& v : input) v = specialOrOrdinary(rng, c.specialPercent);

  std::vector<double> zStep = initial, expected(count);
  for (int n = 0; n < count; ++n) {
    rt_TransposedFilter(&input[n], &expected[n], zStep.data(), m + 1, 1, 1, num.data(), c.numOrder,
                        den.data(), c.denOrder, 1);
  }

  std::vector<double> zBlock = initial, actual(count);
  std::uniform_int_distribution<int> size(1, 400);
  int n = 0;
  while (n < count) {
    if (rng() % 4 == 0) {  // a single per-sample call between blocks
      rt_TransposedFilter(&input[n], &actual[n], zBlock.data(), m + 1, 1, 1, num.data(), c.numOrder,
                          den.data(), c.denOrder, 1);
      ++n;
      continue;
    }
    int len = rng() % 5 == 0 ? static_cast<int>(rng() % 4) + 1 : size(rng);
    if (len > count - n) len = count - n;
    rt_TransposedFilterBlock(&input[n], &actual[n], len, zBlock.data(), num.data(), c.numOrder,
                             den.data(), c.denOrder);
    n += len;
  }
  for (int k = 0; k < count; ++k) {
    ASSERT_TRUE(sameValue(expected[k], actual[k]))
        << "orders " << c.numOrder << "/" << c.denOrder << ", output " << k << ": " << expected[k]
        << " vs " << actual[k];
  }
  for (int j = 0; j <= m; ++j) {
    ASSERT_TRUE(sameValue(zStep[j], zBlock[j]))
        << "orders " << c.numOrder << "/" << c.denOrder << ", state " << j;
  }
}

TEST(TransposedFilterBlock, EqualsPerSampleCalls) {
  const FilterCase cases[] = {{100, 0, 0}, {100, 0, 3},  {100, 0, 30}, {0, 0, 10},  {1, 0, 10},
                              {2, 0, 10},  {31, 0, 5},   {32, 0, 5},   {33, 0, 5},  {64, 0, 2},
                              {150, 0, 2}, {7, 3, 5},    {3, 7, 5},    {100, 1, 0}, {0, 4, 5},
                              {4, 4, 0},   {100, 100, 0}};
  std::mt19937_64 rng(4);
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    for (const FilterCase& c : cases) {
      for (int round = 0; round < 4; ++round) checkFilterCase(c, rng, 1500);
      if (HasFatalFailure()) return;
    }
  }
}

// The model's filter from zero states on the pulse train, in one block, is
// the convolution summed from the farthest tap in: the published order.
TEST(TransposedFilterBlock, ModelTapsOnThePulseTrain) {
  const int count = 300;
  std::vector<double> pulse(count), out(count);
  for (int k = 0; k < count; ++k) pulse[k] = k % 2 == 0 ? 1.0 : 0.0;
  double z[101] = {};
  rt_TransposedFilterBlock(pulse.data(), out.data(), count, z, modelParams.filterNum, 100,
                           modelParams.filterDen, 0);
  for (int k = 0; k < count; ++k) {
    double acc = 0.0;
    for (int i = 100; i >= 1; --i)
      acc = acc + (k - i >= 0 ? pulse[k - i] : 0.0) * modelParams.filterNum[i];
    ASSERT_EQ(bitsOf(pulse[k] * modelParams.filterNum[0] + acc), bitsOf(out[k])) << "step " << k;
  }
  EXPECT_EQ(0.0, z[100]);
}

// ---------------------------------------------------------------------------
// The model's block of steps
// ---------------------------------------------------------------------------

// Two runs of the model, one step by step and one in blocks mixed with
// single steps, from the same general configuration; the logged values,
// every state and the block outputs must agree after every block.
class ModelBlock : public ::testing::Test {
 protected:
  void SetUp() override { savedParams = modelParams; }
  void TearDown() override {
    rt_ThreadPoolStop(pool);
    modelParams = savedParams;
    modelSourceJumps = {0, 0};
    if (simModel.logInfo != nullptr) log_DestroyContext(simModel.logInfo);
  }

  // Registers the model with room for `steps` rows, starts logging and the
  // model, then sets the states a configuration asks for.
  void start(int steps, uint32_t seed1, uint32_t seed2, int pulseCounter, int delayIndex = 49) {
    if (simModel.logInfo != nullptr) log_DestroyContext(simModel.logInfo);
    model_Register();
    simModel.tFinal = steps * 0.0002 + 1.0;
    simModel.errorStatus = nullptr;
    ASSERT_EQ(nullptr, log_StartLogging(simModel.logInfo, simModel.tFinal, simModel.stepSize,
                                        &simModel.errorStatus));
    model_Start();
    ASSERT_EQ(nullptr, simModel.errorStatus);
    modelStates.seed1 = seed1;
    modelStates.seed2 = seed2;
    modelStates.noiseValue1 =
        rt_GaussianDraw(&modelStates.seed1) * modelParams.noise1StdDev + modelParams.noise1Mean;
    modelStates.noiseValue2 =
        rt_GaussianDraw(&modelStates.seed2) * modelParams.noise2StdDev + modelParams.noise2Mean;
    modelStates.pulseCounter = pulseCounter;
    modelStates.delayIndex = delayIndex;
    for (int i = 0; i < 51; ++i) modelStates.delayBuffer[i] = 0.25 * i - 3.0;  // a general line
    modelStates.filterStates[100] = lastFilterState;  // constant: every chain starts from it
  }

  static const double* logged(const StructLogVariable* v) {
    return static_cast<const double*>(v->signals.values->re);
  }

  struct Snapshot {
    ModelStates states;
    ModelBlockIO blockIO;
  };

  static void expectSameStates(const Snapshot& a, const Snapshot& b, const char* where) {
    EXPECT_EQ(0,
              std::memcmp(a.states.delayBuffer, b.states.delayBuffer, sizeof a.states.delayBuffer))
        << where;
    EXPECT_EQ(
        0, std::memcmp(a.states.filterStates, b.states.filterStates, sizeof a.states.filterStates))
        << where;
    EXPECT_EQ(bitsOf(a.states.noiseValue1), bitsOf(b.states.noiseValue1)) << where;
    EXPECT_EQ(bitsOf(a.states.noiseValue2), bitsOf(b.states.noiseValue2)) << where;
    EXPECT_EQ(a.states.delayIndex, b.states.delayIndex) << where;
    EXPECT_EQ(a.states.seed1, b.states.seed1) << where;
    EXPECT_EQ(a.states.seed2, b.states.seed2) << where;
    EXPECT_EQ(a.states.pulseCounter, b.states.pulseCounter) << where;
    EXPECT_EQ(0, std::memcmp(&a.blockIO, &b.blockIO, sizeof a.blockIO)) << where;
  }

  // Runs one configuration; the block sizes come from `rng`.
  void checkConfiguration(std::mt19937_64& rng, uint32_t seed1, uint32_t seed2, int pulseCounter,
                          int steps, int delayIndex = 49) {
    // The per-step run, with a snapshot after every step.
    start(steps, seed1, seed2, pulseCounter, delayIndex);
    if (HasFatalFailure()) return;
    std::vector<Snapshot> perStep(steps);
    for (int k = 0; k < steps; ++k) {
      model_Outputs(0);
      model_Update(0);
      perStep[k] = {modelStates, modelBlockIO};
    }
    const std::vector<double> outputs(logged(modelStates.outputLogVar),
                                      logged(modelStates.outputLogVar) + steps);
    const std::vector<double> noise(logged(modelStates.noiseLogVar),
                                    logged(modelStates.noiseLogVar) + steps);

    // The same in blocks, with single steps between some of them. Some
    // blocks store only their last steps' values (as for a ring the block
    // wraps): the rows before stay as they were, and are not compared.
    start(steps, seed1, seed2, pulseCounter, delayIndex);
    if (HasFatalFailure()) return;
    const double untouched = -1234.5;
    std::vector<double> y(steps, untouched), w(steps, untouched);
    std::vector<bool> stored(steps, true);
    std::uniform_int_distribution<int> size(1, pool != nullptr ? 40000 : 2500);
    int k = 0;
    while (k < steps) {
      if (rng() % 4 == 0) {
        model_Outputs(0);
        model_Update(0);
        // The logged value of a single step lands in the log buffer's row k.
        y[k] = logged(
            modelStates.outputLogVar)[modelStates.outputLogVar->signals.values->writeRow - 1];
        w[k] =
            logged(modelStates.noiseLogVar)[modelStates.noiseLogVar->signals.values->writeRow - 1];
        ++k;
      } else {
        int len = rng() % 3 == 0 ? static_cast<int>(rng() % 3) + 1 : size(rng);
        if (len > steps - k) len = steps - k;
        const int first =
            rng() % 5 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(len + 1)) : 0;
        const ModelBlockRows rows = {y.data() + k + first, w.data() + k + first, first};
        model_StepBlock(len, &rows, pool);
        for (int i = 0; i < first; ++i) {
          stored[k + i] = false;
          ASSERT_EQ(untouched, y[k + i]) << "a row before the first stored one was written";
          ASSERT_EQ(untouched, w[k + i]);
        }
        k += len;
      }
      expectSameStates(perStep[k - 1], {modelStates, modelBlockIO}, "after a block");
      if (HasFailure()) {
        ADD_FAILURE() << "step " << k << ", seeds " << seed1 << " " << seed2;
        return;
      }
    }
    for (int i = 0; i < steps; ++i) {
      if (!stored[i]) continue;
      ASSERT_EQ(bitsOf(outputs[i]), bitsOf(y[i])) << "RayleighPDFOutput, step " << i;
      ASSERT_EQ(bitsOf(noise[i]), bitsOf(w[i])) << "AWGN, step " << i;
    }
  }

  struct Configuration {
    uint32_t seed1, seed2;
    int pulseCounter, delayIndex;
  };
  static const int kGeneralRounds = 10;

  // Sets the parameters of general configuration `round` and returns its
  // start states: bounds that no counter value reaches, or all pass, or
  // none; periods of a few steps and far beyond any block; delay lines of 1
  // to 51 entries, read from anywhere in the line, and once from the entry
  // just past its end (the index wraps after it).
  Configuration generalConfiguration(std::mt19937_64& rng, int round) {
    std::uniform_real_distribution<double> real(-3.0, 3.0);
    modelParams = savedParams;
    modelParams.pulsePeriod = static_cast<double>(rng() % 9 + 1);
    modelParams.pulseWidth = static_cast<double>(rng() % 5) + (round % 2 ? 0.5 : 0.0);
    if (round == 2) modelParams.pulseWidth = std::numeric_limits<double>::quiet_NaN();
    if (round == 3) modelParams.pulseWidth = std::numeric_limits<double>::infinity();
    if (round == 4) modelParams.pulsePeriod = -std::numeric_limits<double>::infinity();
    if (round == 6) modelParams.pulsePeriod = std::nextafter(3.0, 4.0);
    if (round == 7) modelParams.pulseWidth = -1e300;
    if (round == 8) modelParams.pulsePeriod = 3e9;  // beyond every int: the counter only climbs
    if (round == 9) {
      modelParams.pulsePeriod = 2147483647.0;  // the longest cycle an int counter has
      modelParams.pulseWidth = 12345.0;
    }
    modelParams.pulseAmplitude = real(rng);
    modelParams.gain1 = real(rng);
    modelParams.gain2 = real(rng);
    modelParams.bias1 = round % 3 == 0 ? -0.0 : real(rng);
    modelParams.bias2 = real(rng);
    modelParams.noise1Mean = real(rng);
    modelParams.noise2Mean = round % 3 == 1 ? -0.0 : real(rng);
    modelParams.noise1StdDev = real(rng);
    modelParams.noise2StdDev = real(rng);
    for (double& b : modelParams.filterNum) b = specialOrOrdinary(rng, 0);
    std::mt19937_64 seeds(round);
    const std::vector<uint32_t> states = testStates(seeds, 6);
    Configuration c;
    c.seed1 = states[rng() % states.size()];
    c.seed2 = states[rng() % states.size()];
    c.pulseCounter = static_cast<int>(rng() % 20) - 10;
    lastFilterState = round % 4 == 1 ? real(rng) : 0.0;
    modelParams.delayLength = round == 0 ? 50 : static_cast<int>(rng() % 51) + 1;
    c.delayIndex = static_cast<int>(rng() % static_cast<unsigned>(modelParams.delayLength));
    if (round == 5 && modelParams.delayLength <= 50) c.delayIndex = modelParams.delayLength;
    return c;
  }

  ModelParams savedParams;
  RtThreadPool* pool = nullptr;  // blocks on these threads when set
  double lastFilterState = 0.0;  // the filter's last state, which no step writes
};

TEST_F(ModelBlock, TheModelsOwnConfiguration) {
  std::mt19937_64 rng(5);
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    checkConfiguration(rng, 41u << 16, 41u << 16, 0, 12000);
  }
}

// Different seeds for the two sources, other pulse trains (negative start
// counts, other periods and widths), other gains, means, deviations and taps.
TEST_F(ModelBlock, GeneralConfigurations) {
  std::mt19937_64 rng(6);
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    for (int round = 0; round < kGeneralRounds; ++round) {
      const Configuration c = generalConfiguration(rng, round);
      checkConfiguration(rng, c.seed1, c.seed2, c.pulseCounter, 5000, c.delayIndex);
      if (HasFailure()) return;
    }
  }
}

}  // namespace

// The threaded block on pools of several sizes, one of them larger than the
// processors usable, and with the pieces handed out in the natural order or
// a scrambled one (on one thread, every piece then comes in another order):
// the same bits as single steps, chunks beyond one threaded chunk (32768
// steps) included.
TEST_F(ModelBlock, ThreadedBlocksOnEveryPoolSize) {
  std::mt19937_64 rng(7);
  for (int threads : {1, 2, 3, 8, 15, rt_UsableProcessors() + 2}) {
    pool = rt_ThreadPoolStart(threads);
    ASSERT_NE(nullptr, pool);
    const bool scrambled = threads != 2 && threads != 8;
    rt_ThreadPoolScramble(pool, scrambled ? 1 : 0);
    SCOPED_TRACE(testing::Message() << threads << " threads, scrambled " << scrambled);
    for (int mode : vectorModes()) {
      VectorModeScope scope(mode);
      checkConfiguration(rng, 41u << 16, 41u << 16, 0, 45000);
      modelParams.gain2 = -1.5;
      modelParams.pulsePeriod = 7.0;
      modelParams.pulseWidth = 3.0;
      checkConfiguration(rng, 1u, 2147483646u, -3, 9000, 20);
      modelParams = savedParams;
    }
    // The general configurations on a few pool sizes, with blocks beyond a
    // threaded chunk: each part's pulses start from a counter found by
    // jumping ahead, and each part reads its own steps' delayed values.
    if (threads == 2 || threads == 3 || threads == 8) {
      for (int round = 0; round < kGeneralRounds && !HasFailure(); ++round) {
        const Configuration c = generalConfiguration(rng, round);
        checkConfiguration(rng, c.seed1, c.seed2, c.pulseCounter, 40000, c.delayIndex);
      }
      modelParams = savedParams;
    }
    rt_ThreadPoolStop(pool);
    pool = nullptr;
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// The run loop with blocks
// ---------------------------------------------------------------------------

namespace {

struct RunRecord {
  int64_t stepsAtMost;       // rt_RunStepsAtMost before the first step
  double ticks;              // steps run, as the timing engine counted them
  double tNext;              // the solver's next time after the last step
  double t;                  // the simulation time after the last step
  std::vector<double> tout;  // the time variable's buffer
  int32_t toutWriteRow;
  int64_t toutWrapCount;
  std::vector<double> outputs;  // "RayleighPDFOutput"
  std::vector<double> noise;    // "AWGN"
  int32_t outputsWriteRow;
  ModelStates states;
  ModelBlockIO blockIO;
};

// Brings the program up in the driver's order, runs the driver's loop with
// single steps or with blocks, then the extra step at the final time. A run
// without a final time (-1.0) is stopped, as an interrupt would stop it,
// between the loop's calls once `stopAfter` steps have run.
RunRecord runProgram(double finalTime, bool blocks, double stopAfter = 0.0) {
  RunRecord r = {};
  std::memset(&runState, 0, sizeof runState);
  rt_SetupNonFinites(8);
  SimModel* model = model_Register();
  model->tFinal = finalTime;
  model_InitSizes();
  model_InitSampleTimes();
  EXPECT_EQ(nullptr, rt_TimingInit(model->numSampleTimes, model->stepSize, model->sampleTimes,
                                   model->offsetTimes, model->sampleHits, model->taskIds,
                                   model->tStart, &model->timingData));
  model->solver->solverName = "FixedStepDiscrete";
  r.stepsAtMost = rt_RunStepsAtMost(model);
  runState.errorMessage =
      log_StartLogging(model->logInfo, model->tFinal, model->stepSize, &model->errorStatus);
  EXPECT_EQ(nullptr, runState.errorMessage);
  model_Start();
  EXPECT_EQ(nullptr, model->errorStatus);

  while (runState.stopRequested == 0) {
    const double tf = model->tFinal;
    if (tf != -1.0) {
      const double t = model->t[0];
      if (!(t * 2.220446049250313e-16 < tf - t)) break;
    }
    if (model->stopRequested) break;
    if (stopAfter > 0.0 && static_cast<TaskTiming*>(model->timingData)->tick[0] >= stopAfter) {
      runState.stopRequested = 1;
      break;
    }
    if (blocks) {
      rt_StepBlock(model);
    } else {
      rt_StepOnce(model);
    }
  }
  if (runState.stopRequested == 0 && model->stopRequested == 0) rt_StepOnce(model);

  EXPECT_EQ(0, runState.overrunCount);
  r.ticks = static_cast<TaskTiming*>(model->timingData)->tick[0];
  r.tNext = model->solver->tNext;
  r.t = model->t[0];
  const LogVariable* tout = model->logInfo->context->timeVar;
  const double* toutRows = static_cast<const double*>(tout->re);
  // Only written rows: the rest of a buffer is whatever malloc gave.
  r.tout.assign(toutRows, toutRows + (tout->wrapCount > 0 ? tout->nRows : tout->writeRow));
  r.toutWriteRow = tout->writeRow;
  r.toutWrapCount = tout->wrapCount;
  const LogVariable* out = modelStates.outputLogVar->signals.values;
  const LogVariable* noise = modelStates.noiseLogVar->signals.values;
  const int32_t rows = out->wrapCount > 0 ? out->nRows : out->writeRow;
  r.outputs.assign(static_cast<const double*>(out->re), static_cast<const double*>(out->re) + rows);
  r.noise.assign(static_cast<const double*>(noise->re),
                 static_cast<const double*>(noise->re) + rows);
  r.outputsWriteRow = out->writeRow;
  r.states = modelStates;
  r.blockIO = modelBlockIO;
  log_DestroyContext(model->logInfo);
  return r;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expectSameRuns(const RunRecord& single, const RunRecord& blocks) {
  EXPECT_EQ(single.ticks, blocks.ticks);
  EXPECT_EQ(bitsOf(single.tNext), bitsOf(blocks.tNext));
  EXPECT_EQ(bitsOf(single.t), bitsOf(blocks.t));
  EXPECT_TRUE(sameBits(single.tout, blocks.tout));
  EXPECT_EQ(single.toutWriteRow, blocks.toutWriteRow);
  EXPECT_EQ(single.toutWrapCount, blocks.toutWrapCount);
  EXPECT_TRUE(sameBits(single.outputs, blocks.outputs));
  EXPECT_TRUE(sameBits(single.noise, blocks.noise));
  EXPECT_EQ(single.outputsWriteRow, blocks.outputsWriteRow);
  EXPECT_EQ(0, std::memcmp(&single.blockIO, &blocks.blockIO, sizeof single.blockIO));
  EXPECT_EQ(single.states.seed1, blocks.states.seed1);
  EXPECT_EQ(single.states.seed2, blocks.states.seed2);
  EXPECT_EQ(single.states.delayIndex, blocks.states.delayIndex);
  EXPECT_EQ(single.states.pulseCounter, blocks.states.pulseCounter);
  EXPECT_EQ(0, std::memcmp(single.states.filterStates, blocks.states.filterStates,
                           sizeof single.states.filterStates));
  EXPECT_EQ(0, std::memcmp(single.states.delayBuffer, blocks.states.delayBuffer,
                           sizeof single.states.delayBuffer));
}

}  // namespace

// Final times at and around the places where the loop's end and the
// blocks' ends meet: none or one step, one block (8192 steps) and one step
// more or less, two blocks, and times whose tf - t comparison is delicate
// (a hair above or below a whole number of steps).
TEST(BlockRunLoop, SameStepsAndValuesAsSingleSteps) {
  const double block = 8192 * 0.0002;
  const double finalTimes[] = {0.0,
                               1e-300,
                               0.0002,
                               std::nextafter(0.0002, 0.0),
                               std::nextafter(0.0002, 1.0),
                               0.0003,
                               0.0004,
                               0.1 + 0.2,
                               block - 0.0002,
                               block,
                               block + 0.0002,
                               std::nextafter(block, 0.0),
                               std::nextafter(block, 10.0),
                               8193 * 0.0002,
                               8191 * 0.0002,
                               2 * block,
                               2 * block + 0.0001,
                               1.0,
                               std::nextafter(1.0, 2.0),
                               3.3333,
                               10.0};
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    for (double tf : finalTimes) {
      const RunRecord single = runProgram(tf, false);
      const RunRecord blocks = runProgram(tf, true);
      SCOPED_TRACE(testing::Message() << "tf " << tf << ", mode " << mode);
      expectSameRuns(single, blocks);
      // The count found before the run is the count the run makes: the
      // streamed rows are planned by it.
      EXPECT_EQ(static_cast<double>(single.stepsAtMost), single.ticks);
      if (HasFailure()) return;
    }
  }
}

// Without a final time the logging points have 1024-row buffers that wrap
// again and again; blocks end where a buffer ends and go on from row 0.
// The run is stopped after some blocks, and the single steps stop after as
// many steps.
TEST(BlockRunLoop, EndlessRunWithWrappingBuffers) {
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    const RunRecord blocks = runProgram(-1.0, true, 20000.0);
    const RunRecord single = runProgram(-1.0, false, blocks.ticks);
    SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << blocks.ticks << " steps");
    EXPECT_GE(blocks.ticks, 20000.0);
    EXPECT_EQ(blocks.stepsAtMost, 0);  // no final time: not known
    expectSameRuns(single, blocks);
  }
}

// ---------------------------------------------------------------------------
// Parameter sets, as the command line sets them
// ---------------------------------------------------------------------------

namespace {

// A parameter set applied through the parameter table (as -p applies it),
// with the sources' jumps of a run number.
struct ParameterSet {
  std::string name;
  std::vector<std::pair<std::string, std::vector<double>>> values;
  uint64_t jump1 = 0, jump2 = 0;
};

// Taps with signed zeros and subnormals among ordinary values; all finite,
// as the table takes them, and small enough that no sum overflows.
std::vector<double> tapsWithSpecials(std::mt19937_64& rng) {
  static const double specials[] = {0.0,
                                    -0.0,
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    2.5e-310,
                                    -1e-300};
  std::uniform_real_distribution<double> ordinary(-1.0, 1.0);
  std::vector<double> taps(101);
  for (double& tap : taps) tap = rng() % 4 == 0 ? specials[rng() % 6] : ordinary(rng);
  return taps;
}

// The edges the block engine must meet: seeds 0, 1, 2^31 - 1 and 2^32 - 1,
// delay lines of 1 and 50, pulse periods of 1 and 3, taps with signed zeros
// and subnormals; then random sets of every parameter, with run jumps.
std::vector<ParameterSet> parameterSets() {
  std::mt19937_64 rng(19);
  std::vector<ParameterSet> sets = {
      {"seeds 0 and 1", {{"noise1Seed", {0.0}}, {"noise2Seed", {1.0}}}},
      {"seeds 2147483647 and 4294967295",
       {{"noise1Seed", {2147483647.0}}, {"noise2Seed", {4294967295.0}}}},
      {"delay line of 1, period 1", {{"delayLength", {1.0}}, {"pulsePeriod", {1.0}}}},
      {"delay line of 50, period 3",
       {{"delayLength", {50.0}}, {"pulsePeriod", {3.0}}, {"pulseWidth", {2.0}}}},
      {"taps with signed zeros and subnormals",
       {{"filterNum", tapsWithSpecials(rng)}, {"filterInitial", {-2.5e-310}}}},
  };
  std::uniform_real_distribution<double> real(-3.0, 3.0);
  std::uniform_int_distribution<uint64_t> anySeed(0, 4294967295u);
  const double periods[] = {1.0, 2.0, 3.0, 2.5, 7.0, 1e6, -4.0, 2147483648.0};
  for (int round = 0; round < 6; ++round) {
    ParameterSet set;
    set.name = "random set " + std::to_string(round);
    set.values = {{"noise1Seed", {static_cast<double>(anySeed(rng))}},
                  {"noise2Seed", {static_cast<double>(anySeed(rng))}},
                  {"noise1Mean", {real(rng)}},
                  {"noise1StdDev", {real(rng)}},
                  {"gain1", {real(rng)}},
                  {"bias1", {round % 2 ? -0.0 : real(rng)}},
                  {"noise2Mean", {real(rng)}},
                  {"noise2StdDev", {real(rng)}},
                  {"gain2", {real(rng)}},
                  {"bias2", {real(rng)}},
                  {"pulseAmplitude", {real(rng)}},
                  {"pulsePeriod", {periods[rng() % 8]}},
                  {"pulseWidth", {static_cast<double>(rng() % 5) + (round % 3 ? 0.5 : 0.0)}},
                  {"delayLength", {static_cast<double>(rng() % 50 + 1)}},
                  {"delayInitial", {real(rng)}},
                  {"filterNum", tapsWithSpecials(rng)},
                  {"filterInitial", {real(rng)}}};
    set.jump1 = rng() % 2147483646u;
    set.jump2 = rng() % 2147483646u;
    sets.push_back(set);
  }
  return sets;
}

// The kernels are held to the per-step definition on values the parameter
// table refuses too (pulse periods below 1 or between whole numbers, widths
// between them): those are stored past the table's checks, at its places.
void applyParameterSet(const ParameterSet& set) {
  for (const auto& entry : set.values) {
    const ModelParamInfo* info = model_FindParam(entry.first.c_str());
    ASSERT_NE(nullptr, info) << entry.first;
    ASSERT_EQ(entry.second.size(), static_cast<size_t>(info->count)) << entry.first;
    if (model_SetParam(&modelParams, info, entry.second.data(), info->count) == 0) continue;
    ASSERT_EQ(0, info->isInt) << entry.first;
    std::memcpy(reinterpret_cast<unsigned char*>(&modelParams) + info->offset, entry.second.data(),
                entry.second.size() * sizeof(double));
  }
  modelSourceJumps = {set.jump1, set.jump2};
}

// Restores the model's own parameters when a test ends.
struct ParameterScope {
  ModelParams saved = modelParams;
  ~ParameterScope() {
    modelParams = saved;
    modelSourceJumps = {0, 0};
  }
};

}  // namespace

// The run loop with blocks against single steps, from model_Start on (the
// seeds prepared and jumped, the delay line's index from its length), over
// more than one block.
TEST(BlockRunLoop, ParameterSetsGiveTheValuesOfSingleSteps) {
  ParameterScope scope;
  for (const ParameterSet& set : parameterSets()) {
    applyParameterSet(set);
    if (HasFatalFailure()) return;
    for (int mode : vectorModes()) {
      VectorModeScope vectors(mode);
      SCOPED_TRACE(testing::Message() << set.name << ", mode " << mode);
      const RunRecord single = runProgram(3.0, false);
      const RunRecord blocks = runProgram(3.0, true);
      expectSameRuns(single, blocks);
      if (HasFailure()) return;
    }
    modelParams = scope.saved;
  }
}

// The threaded block on several pool sizes for the same sets, from the
// states model_Start gives them.
TEST_F(ModelBlock, ThreadedBlocksWithParameterSets) {
  std::mt19937_64 rng(31);
  for (int threads : {2, 3, 8}) {
    pool = rt_ThreadPoolStart(threads);
    ASSERT_NE(nullptr, pool);
    for (const ParameterSet& set : parameterSets()) {
      applyParameterSet(set);
      if (HasFatalFailure()) return;
      SCOPED_TRACE(testing::Message() << set.name << ", " << threads << " threads");
      checkConfiguration(rng, model_SourceStart(modelParams.noise1Seed, set.jump1),
                         model_SourceStart(modelParams.noise2Seed, set.jump2), 0, 40000,
                         modelParams.delayLength - 1);
      modelParams = savedParams;
      modelSourceJumps = {0, 0};
      if (HasFailure()) break;
    }
    rt_ThreadPoolStop(pool);
    pool = nullptr;
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// The deterministic paths and a realisation over them
// ---------------------------------------------------------------------------

namespace {

// The model written straight from its per-step definition, from
// model_Start's states: the pulse counter compared as a double, the
// 51-entry delay line read and written at an index that wraps at its
// length, the transposed-form state vector updated every step (its last
// entry 0.0), and the sources of support/straight_draws.h.
struct StraightRun {
  std::vector<double> delayed, filtered, outputs, noise;
  uint32_t seed[2];  // the sources' states after the run
  double next[2];    // and their values for the step after it
};

StraightRun straightRun(const ModelParams& p, int counter, uint32_t start1, uint32_t start2,
                        int64_t steps) {
  StraightRun r;
  StraightSource s1 = {start1, 0}, s2 = {start2, 0};
  double v1 = straightGaussian(&s1) * p.noise1StdDev + p.noise1Mean;
  double v2 = straightGaussian(&s2) * p.noise2StdDev + p.noise2Mean;
  double line[51];
  for (double& entry : line) entry = p.delayInitial;
  int index = p.delayLength - 1;
  double z[101];
  for (int i = 0; i < 100; ++i) z[i] = p.filterInitial;
  z[100] = 0.0;
  for (int64_t k = 0; k < steps; ++k) {
    const double w1 = p.gain1 * v1 + p.bias1;
    const double d = line[index];
    const double count = static_cast<double>(counter);
    const double pulse = (count < p.pulseWidth && counter >= 0) ? p.pulseAmplitude : 0.0;
    counter = count < p.pulsePeriod - 1.0 ? counter + 1 : 0;
    const double h = pulse * p.filterNum[0] + z[0];
    for (int j = 0; j < 100; ++j) z[j] = z[j + 1] + pulse * p.filterNum[j + 1];
    const double w2 = p.gain2 * v2 + p.bias2;
    r.delayed.push_back(d);
    r.filtered.push_back(h);
    r.outputs.push_back((w1 * d) + (h * w2));
    r.noise.push_back(w2);
    v1 = straightGaussian(&s1) * p.noise1StdDev + p.noise1Mean;
    line[index] = pulse;
    if (++index >= p.delayLength) index -= p.delayLength;
    v2 = straightGaussian(&s2) * p.noise2StdDev + p.noise2Mean;
  }
  r.seed[0] = s1.state;
  r.seed[1] = s2.state;
  r.next[0] = v1;
  r.next[1] = v2;
  return r;
}

// Piece sizes: single steps, a few, and sizes around the kernels' pieces,
// the cycle table's runs and beyond.
int pieceSize(std::mt19937_64& rng) {
  static const int sizes[] = {1,    2,    3,    7,    31,   32,   33,   99,   100,  101,  1023,
                              1024, 1025, 2047, 2048, 2049, 2050, 4095, 4097, 9000, 70000};
  if (rng() % 3 == 0) return static_cast<int>(rng() % 700) + 1;
  return sizes[rng() % (sizeof sizes / sizeof sizes[0])];
}

// A run's parameters for the paths: the pulse train, the line and the
// filter, and the start counter; the rest stays the model's.
struct PathCase {
  std::string name;
  ModelParams p;
  int counter;
  int64_t longest;  // the longest run to check
};

double specialOrRandom(std::mt19937_64& rng) {
  static const double specials[] = {0.0, -0.0, std::numeric_limits<double>::denorm_min(), -2.5e-310,
                                    1.0};
  std::uniform_real_distribution<double> real(-3.0, 3.0);
  return rng() % 5 == 0 ? specials[rng() % 5] : real(rng);
}

std::vector<PathCase> pathCases() {
  std::mt19937_64 rng(41);
  std::vector<PathCase> cases;
  auto add = [&](const std::string& name, double period, double width, int line, int counter,
                 int64_t longest) {
    PathCase c;
    c.name = name;
    c.p = modelParams;
    c.p.pulsePeriod = period;
    c.p.pulseWidth = width;
    c.p.delayLength = line;
    c.p.pulseAmplitude = specialOrRandom(rng);
    c.p.delayInitial = specialOrRandom(rng);
    c.p.filterInitial = specialOrRandom(rng);
    const std::vector<double> taps = tapsWithSpecials(rng);
    std::copy(taps.begin(), taps.end(), c.p.filterNum);
    c.p.gain1 = specialOrRandom(rng);
    c.p.gain2 = specialOrRandom(rng);
    c.p.bias1 = specialOrRandom(rng);
    c.p.bias2 = specialOrRandom(rng);
    c.p.noise1Mean = specialOrRandom(rng);
    c.p.noise2Mean = specialOrRandom(rng);
    c.p.noise1StdDev = specialOrRandom(rng);
    c.p.noise2StdDev = specialOrRandom(rng);
    c.counter = counter;
    c.longest = longest;
    cases.push_back(c);
  };
  // The model's own train, with its own taps and line, then other trains.
  add("the model's train", 2.0, 1.0, 50, 0, 6000);
  cases.back().p = modelParams;
  add("period 1", 1.0, 1.0, 1, 0, 3000);
  add("period 1, width 0", 1.0, 0.0, 50, 0, 3000);
  add("period 2, width 0", 2.0, 0.0, 50, 0, 3000);
  add("period 2, width 2", 2.0, 2.0, 51, 0, 3000);
  add("period 3, width 1", 3.0, 1.0, 1, 0, 3000);
  add("period 3, width 2", 3.0, 2.0, 50, 2, 3000);
  add("period 7, width 3.5", 7.0, 3.5, 17, 0, 3000);
  add("period 7, width 7", 7.0, 7.0, 50, 5, 3000);
  add("period 7, counter -150", 7.0, 4.0, 50, -150, 3000);
  add("period 7, counter above the cycle", 7.0, 4.0, 33, 40, 3000);
  add("period 2.5, width 1", 2.5, 1.0, 50, 0, 3000);
  add("period 0.5", 0.5, 1.0, 50, 0, 1000);
  add("period 5, width inf", 5.0, std::numeric_limits<double>::infinity(), 50, 0, 1000);
  add("period 4, width NaN", 4.0, std::numeric_limits<double>::quiet_NaN(), 50, 0, 1000);
  add("period -4, counter -9", -4.0, 1.0, 50, -9, 1000);
  add("period 1000, width 999", 1000.0, 999.0, 50, 0, 5000);
  add("period 65536, width 30000", 65536.0, 30000.0, 50, 0, 140000);
  add("period 65537, width 3 (no table)", 65537.0, 3.0, 1, 0, 140000);
  add("period 2^31, width 12345 (longer than the run)", 2147483648.0, 12345.0, 50, 0, 140000);
  add("period 10^6, width 0 (all off: a period of 1)", 1e6, 0.0, 50, 0, 3000);
  add("period 3, counter -140000 (a transient past the stored steps)", 3.0, 1.0, 50, -140000,
      140300);
  for (int round = 0; round < 4; ++round) {
    const double period = static_cast<double>(rng() % 12 + 1);
    add("random set " + std::to_string(round), period, static_cast<double>(rng() % 14),
        static_cast<int>(rng() % 50) + 1, static_cast<int>(rng() % 30) - 15, 3000);
  }
  return cases;
}

// Run lengths around the transient's and the periods' ends.
std::vector<int64_t> runLengths(const PathCase& c) {
  std::vector<int64_t> lengths = {0, 1, 2, 49, 50, 51, 99, 100, 101, 199, 200, 201};
  const PulseTrain train = model_PulseTrainOf(&c.p);
  const int64_t cycle = model_PulseCycle(train);
  if (cycle > 0) {
    const int64_t from = model_CycleEntry(train, c.counter).steps + 100;
    for (int64_t at : {from, from + cycle, from + 2 * cycle, from + 2048, from + cycle + 2048}) {
      for (int64_t d = -1; d <= 1; ++d) lengths.push_back(at + d);
    }
  }
  lengths.push_back(131072);
  lengths.push_back(131073);
  lengths.push_back(c.longest);
  std::vector<int64_t> kept;
  for (int64_t n : lengths) {
    if (n >= 0 && n <= c.longest) kept.push_back(n);
  }
  return kept;
}

struct ScratchHolder {
  RealisationScratch* scratch = model_NewRealisationScratch();
  ~ScratchHolder() { model_FreeRealisationScratch(scratch); }
};

struct PathsHolder {
  ModelPaths* paths;
  explicit PathsHolder(ModelPaths* made) : paths(made) {}
  ~PathsHolder() { model_FreePaths(paths); }
};

}  // namespace

// Every step's delayed and filtered value, read in pieces of every size,
// against the straight model; runs that end around the transient's and the
// periods' ends, stored steps, the table and steps computed on demand.
TEST(ModelPaths, EveryStepAsTheStraightModel) {
  std::mt19937_64 rng(43);
  ScratchHolder scratch;
  ASSERT_NE(nullptr, scratch.scratch);
  int64_t fromStored = 0, fromTable = 0, onDemand = 0;  // steps read from each
  for (int mode : vectorModes()) {
    VectorModeScope vectors(mode);
    for (const PathCase& c : pathCases()) {
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
      const StraightRun straight = straightRun(c.p, c.counter, 1u, 2u, c.longest);
      for (int64_t n : runLengths(c)) {
        PathsHolder made(model_NewPaths(&c.p, c.counter, n));
        ASSERT_NE(nullptr, made.paths) << n << " steps";
        EXPECT_LE(model_PathsBytes(made.paths), size_t{4} << 20);
        const int64_t tableFrom = std::min(n, made.paths->cycleFrom);
        fromStored += std::min(n, made.paths->stored);
        fromTable += n - tableFrom;
        onDemand += std::max<int64_t>(0, tableFrom - made.paths->stored);
        // The run's steps, and some past its end, which the paths give too.
        const int64_t end = std::min(n + 300, c.longest);
        int64_t k = 0;
        while (k < end) {
          const int most = static_cast<int>(std::min<int64_t>(pieceSize(rng), end - k));
          const double* delayed;
          const double* filtered;
          const int run = model_PathsAt(made.paths, k, most, scratch.scratch, &delayed, &filtered);
          ASSERT_GE(run, 1);
          ASSERT_LE(run, most);
          for (int i = 0; i < run; ++i) {
            ASSERT_EQ(bitsOf(straight.delayed[k + i]), bitsOf(delayed[i]))
                << "delayed, step " << k + i << " of " << n;
            ASSERT_EQ(bitsOf(straight.filtered[k + i]), bitsOf(filtered[i]))
                << "filtered, step " << k + i << " of " << n;
          }
          k += run;
        }
      }
    }
  }
  EXPECT_GT(fromStored, 0);
  EXPECT_GT(fromTable, 0);
  EXPECT_GT(onDemand, 0);
}

// A realisation in pieces of every size: both logged values of every step
// and the sources' states after it, as the straight model gives them, from
// the start states of configured seeds (the edge ones among them) and run
// numbers' jumps.
TEST(ModelPaths, RealisationsAsTheStraightModel) {
  std::mt19937_64 rng(47);
  ScratchHolder scratch;
  ASSERT_NE(nullptr, scratch.scratch);
  const double seeds[] = {0.0, 1.0, 2147483647.0, 4294967295.0, 41.0};
  std::vector<PathCase> cases = pathCases();
  for (int mode : vectorModes()) {
    VectorModeScope vectors(mode);
    for (size_t i = 0; i < cases.size(); ++i) {
      const PathCase& c = cases[i];
      const int64_t n = c.longest < 20000 ? c.longest : (i % 2 == 0 ? 20000 : c.longest);
      const uint32_t start1 = model_SourceStart(seeds[i % 5], rng() % 2147483646u);
      const uint32_t start2 = model_SourceStart(seeds[(i + 2) % 5], i % 3 == 0 ? 0 : rng());
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode << ", " << n << " steps");
      EXPECT_EQ(straightJump(straightPrepareSeed(static_cast<uint32_t>(seeds[i % 5])), 0),
                model_SourceStart(seeds[i % 5], 0));
      const StraightRun straight = straightRun(c.p, c.counter, start1, start2, n);
      PathsHolder made(model_NewPaths(&c.p, c.counter, n));
      ASSERT_NE(nullptr, made.paths);
      RealisationState state;
      model_StartRealisation(made.paths, start1, start2, &state);
      const double untouched = -1234.5;
      std::vector<double> y(n + 1, untouched), w(n + 1, untouched);
      int64_t k = 0;
      while (k < n) {
        const int count = static_cast<int>(std::min<int64_t>(pieceSize(rng), n - k));
        model_RealiseSteps(made.paths, &state, k, count, y.data() + k, w.data() + k,
                           scratch.scratch);
        k += count;
      }
      for (int64_t s = 0; s < n; ++s) {
        ASSERT_TRUE(sameValue(straight.outputs[s], y[s])) << "RayleighPDFOutput, step " << s;
        ASSERT_EQ(bitsOf(straight.noise[s]), bitsOf(w[s])) << "AWGN, step " << s;
      }
      EXPECT_EQ(untouched, y[n]);
      EXPECT_EQ(untouched, w[n]);
      EXPECT_EQ(straight.seed[0], state.seed[0]);
      EXPECT_EQ(straight.seed[1], state.seed[1]);
      EXPECT_EQ(bitsOf(straight.next[0]), bitsOf(state.next[0]));
      EXPECT_EQ(bitsOf(straight.next[1]), bitsOf(state.next[1]));
      if (HasFailure()) return;
    }
  }
}

// The straight model is the program's per-step definition: the model's own
// entry points (model_Start, then model_Outputs and model_Update) log the
// same values for a few of the cases, and leave the sources where the
// realisation leaves them.
TEST_F(ModelBlock, StraightModelIsThePerStepModel) {
  std::vector<PathCase> cases = pathCases();
  for (size_t i : {size_t{0}, size_t{3}, size_t{9}, size_t{10}, cases.size() - 1}) {
    const PathCase& c = cases[i];
    SCOPED_TRACE(c.name);
    modelParams = c.p;
    modelParams.noise1Seed = 7.0 + static_cast<double>(i);
    modelParams.noise2Seed = 4294967295.0;
    const int steps = 3000;
    if (simModel.logInfo != nullptr) log_DestroyContext(simModel.logInfo);
    model_Register();
    simModel.tFinal = steps * 0.0002 + 1.0;
    simModel.tStart = c.counter * 0.0002;  // the start rule gives the case's counter (or its
    simModel.errorStatus = nullptr;        // remainder modulo the period)
    ASSERT_EQ(nullptr, log_StartLogging(simModel.logInfo, simModel.tFinal, simModel.stepSize,
                                        &simModel.errorStatus));
    model_Start();
    ASSERT_EQ(nullptr, simModel.errorStatus);
    const int counter = modelStates.pulseCounter;
    EXPECT_EQ(counter, model_StartCounter(&modelParams, simModel.tStart));
    const uint32_t start1 = model_SourceStart(modelParams.noise1Seed, 0);
    const uint32_t start2 = model_SourceStart(modelParams.noise2Seed, 0);
    for (int k = 0; k < steps; ++k) {
      model_Outputs(0);
      model_Update(0);
    }
    const StraightRun straight = straightRun(modelParams, counter, start1, start2, steps);
    for (int k = 0; k < steps; ++k) {
      ASSERT_TRUE(sameValue(straight.outputs[k], logged(modelStates.outputLogVar)[k])) << k;
      ASSERT_EQ(bitsOf(straight.noise[k]), bitsOf(logged(modelStates.noiseLogVar)[k])) << k;
    }
    EXPECT_EQ(straight.seed[0], modelStates.seed1);
    EXPECT_EQ(straight.seed[1], modelStates.seed2);
    simModel.tStart = 0.0;
  }
}

// Realisations on several threads at once over one set of paths, each
// thread with its scratch: every one the bits it has alone. Under
// ThreadSanitizer this shows that the paths are only read.
TEST(ModelPaths, RealisationsOnManyThreadsShareThePaths) {
  ModelParams p = modelParams;
  p.pulsePeriod = 70000.0;  // steps past the stored ones are computed on demand
  p.pulseWidth = 9.0;
  const int64_t steps = 150000;
  PathsHolder made(model_NewPaths(&p, 0, steps));
  ASSERT_NE(nullptr, made.paths);
  const int kRealisations = 12;
  auto realise = [&](int r, std::vector<double>* y, std::vector<double>* w) {
    ScratchHolder scratch;
    if (scratch.scratch == nullptr) return;
    RealisationState state;
    model_StartRealisation(made.paths, model_SourceStart(41.0, 1000u * r),
                           model_SourceStart(41.0, 1000u * r + 500), &state);
    y->assign(steps, 0.0);
    w->assign(steps, 0.0);
    for (int64_t k = 0; k < steps; k += 30000) {
      model_RealiseSteps(made.paths, &state, k,
                         static_cast<int>(std::min<int64_t>(30000, steps - k)), y->data() + k,
                         w->data() + k, scratch.scratch);
    }
  };
  std::vector<std::vector<double>> alone(kRealisations * 2), together(kRealisations * 2);
  for (int r = 0; r < kRealisations; ++r) realise(r, &alone[2 * r], &alone[2 * r + 1]);
  std::vector<std::thread> threads;
  for (int r = 0; r < kRealisations; ++r) {
    threads.emplace_back(realise, r, &together[2 * r], &together[2 * r + 1]);
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2 * kRealisations; ++i) {
    ASSERT_EQ(size_t(steps), together[i].size());
    EXPECT_EQ(0, std::memcmp(alone[i].data(), together[i].data(), steps * sizeof(double))) << i;
  }
}
