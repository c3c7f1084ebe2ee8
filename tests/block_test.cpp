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

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "driver/driver.h"
#include "logging/logging.h"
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
  if (rt_BlockVectorCodeActive()) modes.push_back(1);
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

TEST(UniformBlock, EqualsPerStepDraws) {
  std::mt19937_64 rng(2);
  for (int mode : vectorModes()) {
    VectorModeScope scope(mode);
    for (uint32_t start : testStates(rng, 10)) {
      for (int count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 1023, 1024, 1025, 3001}) {
        std::vector<double> expected(count);
        uint32_t perStep = start;
        for (int i = 0; i < count; ++i) expected[i] = rt_UniformDraw(&perStep);
        std::vector<double> block(count);
        uint32_t blockState = start;
        rt_UniformBlock(&blockState, block.data(), count);
        ASSERT_EQ(perStep, blockState) << "mode " << mode << ", state " << start;
        for (int i = 0; i < count; ++i) {
          ASSERT_EQ(bitsOf(expected[i]), bitsOf(block[i]))
              << "mode " << mode << ", state " << start << ", draw " << i;
        }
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
  rt_UniformBlock(&state, &untouched, 0);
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
    modelParams.delayLength = round == 0 ? 50 : static_cast<int>(rng() % 51) + 1;
    c.delayIndex = static_cast<int>(rng() % static_cast<unsigned>(modelParams.delayLength));
    if (round == 5 && modelParams.delayLength <= 50) c.delayIndex = modelParams.delayLength;
    return c;
  }

  ModelParams savedParams;
  RtThreadPool* pool = nullptr;  // blocks on these threads when set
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
