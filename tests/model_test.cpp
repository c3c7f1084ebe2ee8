// Tests of the fading-channel model: the Gaussian
// random source, the transposed-form filter kernel, the parameter record and
// the model's entry points.
//
// Known answers come from the model's published figures and from independent methods
// (64-bit modular products for the generator, the direct-form difference
// equation on exactly representable inputs for the filter, a convolution
// for the model's filtered path). Model tests run against the real
// registration and logging: each builds a fresh logging context and frees it
// without writing a result file.
#include <gtest/gtest.h>

#include "support/bits.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "model/model.h"
#include "resultfile/resultfile.h"
#include "sim/sim.h"

namespace {

// Bit-for-bit equality, so that -0.0 and 0.0 or two nearby doubles differ.
#define EXPECT_SAME_DOUBLE(expected, actual) EXPECT_EQ(bitsOf(expected), bitsOf(actual))

// The first six Gaussian values of seed 41, as exact doubles.
const uint64_t kGaussBits[6] = {
    0xBFD135F2C0661F78ull,  // -0.26891773976284794
    0x3FE4725D2EDB28F8ull,  //  0.6389604487569889
    0xBFEFB581FF41805Aull,  // -0.9909067140070065
    0x3FE8DDD77182BC84ull,  //  0.777080270481648
    0x3FE522F4296F0626ull,  //  0.6605168160678587
    0xBFE6C0DDAADEDF2Full,  // -0.7110431992832441
};

// ---------------------------------------------------------------------------
// Gaussian random source
// ---------------------------------------------------------------------------

TEST(PrepareSeed, KnownSeeds) {
  struct Case {
    const char* name;
    uint32_t seed;
    uint32_t expected;
  };
  static const Case cases[] = {
      {"model seed 41", 41u, 2686976u},
      {"zero replaced", 0u, 1144108930u},
      {"upper half added at bit 0", 65536u, 1u},
      {"carry from bits 15 and 31", 0x80008000u, 65536u},
      {"0x7FFFFFFF clamped", 2147483647u, 2147483646u},
      {"0xFFFFFFFF clamped", 4294967295u, 2147483646u},
      {"bit 15 stays", 0x8000u, 0x8000u},
      {"bits 0-14 move up", 0x7FFFu, 0x7FFF0000u},
      {"upper half only", 0x12340000u, 0x1234u},
      {"mixed", 0x00015678u, 0x56780001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, rt_PrepareSeed(c.seed));
  }
}

TEST(PrepareSeed, AlwaysAValidState) {
  // Walk a spread of seeds, including both ends; every result is a state.
  for (uint64_t seed = 0; seed <= 0xFFFFFFFFull; seed += 0x00F1F1F1ull) {
    uint32_t r = rt_PrepareSeed(static_cast<uint32_t>(seed));
    EXPECT_GE(r, 1u);
    EXPECT_LE(r, 2147483646u);
  }
}

TEST(UniformDraw, FirstDrawsFromSeed41) {
  uint32_t state = rt_PrepareSeed(41u);
  double u = rt_UniformDraw(&state);
  EXPECT_EQ(62849045u, state);
  EXPECT_SAME_DOUBLE(0.029266367214390247, u);
  rt_UniformDraw(&state);
  EXPECT_EQ(1889428638u, state);
  rt_UniformDraw(&state);
  EXPECT_EQ(786430677u, state);
  rt_UniformDraw(&state);
  EXPECT_EQ(1926024701u, state);
}

TEST(UniformDraw, RangeEnds) {
  uint32_t state = 1u;
  double u = rt_UniformDraw(&state);
  EXPECT_EQ(16807u, state);
  EXPECT_SAME_DOUBLE(16807.0 * 4.656612875245797e-10, u);

  state = 2147483646u;
  rt_UniformDraw(&state);
  EXPECT_EQ(2147466840u, state);

  // 1407677000 is the inverse of 16807: the draw lands on state 1 and returns
  // the scale itself, whose bit pattern is 0x3E00000000200000.
  state = 1407677000u;
  u = rt_UniformDraw(&state);
  EXPECT_EQ(1u, state);
  EXPECT_EQ(0x3E00000000200000ull, bitsOf(u));

  // The largest value, from the state 2147483646 (reached from 2147483647 - 1407677000).
  state = 2147483647u - 1407677000u;
  u = rt_UniformDraw(&state);
  EXPECT_EQ(2147483646u, state);
  EXPECT_SAME_DOUBLE(0.9999999995343387, u);
  EXPECT_LT(u, 1.0);
}

TEST(UniformDraw, AgreesWithSixtyFourBitProduct) {
  // Schrage's decomposition against the plain 64-bit product, on a walk
  // through the generator and on chosen states around the decomposition's
  // boundaries (multiples of 127773 and their neighbours).
  std::vector<uint32_t> states = {1u,          2u,          127772u,     127773u,
                                  127774u,     255546u,     2147483646u, 2147483645u,
                                  1073741823u, 1073741824u, 16807u,      2836u};
  uint32_t walk = rt_PrepareSeed(12345u);
  for (int i = 0; i < 2000; ++i) {
    states.push_back(walk);
    walk = static_cast<uint32_t>((16807ull * walk) % 2147483647ull);
  }
  for (uint32_t s : states) {
    SCOPED_TRACE(s);
    uint32_t state = s;
    double u = rt_UniformDraw(&state);
    uint32_t expected = static_cast<uint32_t>((16807ull * s) % 2147483647ull);
    EXPECT_EQ(expected, state);
    EXPECT_SAME_DOUBLE(static_cast<double>(expected) * 4.656612875245797e-10, u);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(GaussianDraw, FirstSixValuesOfSeed41) {
  static const double figures[6] = {-0.268917739763, 0.638960448757, -0.990906714007,
                                    0.777080270482,  0.660516816068, -0.711043199283};
  uint32_t state = rt_PrepareSeed(41u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    double g = rt_GaussianDraw(&state);
    // The known figures, to 12 significant digits (all lie in [0.1, 1)) ...
    EXPECT_NEAR(figures[i], g, 5e-13);
    // ... and the exact doubles of the operation order of step 5.
    EXPECT_EQ(kGaussBits[i], bitsOf(g));
  }
}

TEST(GaussianDraw, FirstValueFollowsARejectedAttempt) {
  // The first attempt (s about 1.46) is rejected, the second accepted: the
  // value costs four uniform draws, so the state is that of the fourth draw.
  uint32_t state = rt_PrepareSeed(41u);
  double g = rt_GaussianDraw(&state);
  EXPECT_EQ(1926024701u, state);

  // The rejected pair, computed from the known figures.
  uint32_t probe = rt_PrepareSeed(41u);
  double x1 = 2.0 * rt_UniformDraw(&probe) - 1.0;
  double y1 = 2.0 * rt_UniformDraw(&probe) - 1.0;
  EXPECT_GT(x1 * x1 + y1 * y1, 1.0);
  EXPECT_NEAR(1.4634553903, x1 * x1 + y1 * y1, 1e-9);

  // The accepted pair; only its first member sets the value (and its sign).
  double x2 = 2.0 * rt_UniformDraw(&probe) - 1.0;
  double y2 = 2.0 * rt_UniformDraw(&probe) - 1.0;
  double s = x2 * x2 + y2 * y2;
  EXPECT_LE(s, 1.0);
  EXPECT_LT(x2, 0.0);
  EXPECT_LT(g, 0.0);
  EXPECT_EQ(bitsOf(g), bitsOf(x2 * std::sqrt((-2.0 * rt_Log(s)) / s)));
}

TEST(GaussianDraw, NoValueCarriedBetweenCalls) {
  // Restarting a source from a state repeats exactly the values that
  // followed that state: nothing but the state word is remembered.
  uint32_t a = rt_PrepareSeed(41u);
  rt_GaussianDraw(&a);
  uint32_t saved = a;
  double second = rt_GaussianDraw(&a);
  double third = rt_GaussianDraw(&a);
  uint32_t b = saved;
  EXPECT_SAME_DOUBLE(second, rt_GaussianDraw(&b));
  EXPECT_SAME_DOUBLE(third, rt_GaussianDraw(&b));
  EXPECT_EQ(kGaussBits[1], bitsOf(second));
}

TEST(GaussianDraw, SameSeedSameValuesOtherSeedNot) {
  uint32_t s1 = rt_PrepareSeed(41u);
  uint32_t s2 = rt_PrepareSeed(41u);
  uint32_t s3 = rt_PrepareSeed(42u);
  int differing = 0;
  for (int i = 0; i < 500; ++i) {
    double a = rt_GaussianDraw(&s1);
    double b = rt_GaussianDraw(&s2);
    double c = rt_GaussianDraw(&s3);
    EXPECT_EQ(bitsOf(a), bitsOf(b));
    EXPECT_EQ(s1, s2);
    if (bitsOf(a) != bitsOf(c)) ++differing;
  }
  EXPECT_GT(differing, 490);
}

TEST(GaussianDraw, TwoDrawsPerAttempt) {
  // Over many values the number of uniform draws is even (two per attempt)
  // and close to 4/pi per value; the sample moments are those of N(0, 1).
  uint32_t state = rt_PrepareSeed(7u);
  uint32_t shadow = state;
  long draws = 0;
  double sum = 0.0;
  double sumSq = 0.0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    double g = rt_GaussianDraw(&state);
    sum += g;
    sumSq += g * g;
    long here = 0;
    while (shadow != state) {
      shadow = static_cast<uint32_t>((16807ull * shadow) % 2147483647ull);
      ++here;
      ASSERT_LT(here, 1000);
    }
    EXPECT_EQ(0, here % 2);
    draws += here;
  }
  double attemptsPerValue = static_cast<double>(draws) / 2.0 / n;
  EXPECT_NEAR(4.0 / M_PI, attemptsPerValue, 0.01);
  EXPECT_NEAR(0.0, sum / n, 0.015);
  EXPECT_NEAR(1.0, sumSq / n, 0.02);
}

// ---------------------------------------------------------------------------
// Transposed-form filter kernel
// ---------------------------------------------------------------------------

// The direct-form difference equation, a deliberately different method:
// y[n] = sum b[i] x[n - i] - sum a[i] y[n - i], zero initial conditions.
std::vector<double> directForm(const std::vector<double>& x, const std::vector<double>& b,
                               const std::vector<double>& a) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = 0; n < x.size(); ++n) {
    double acc = 0.0;
    for (size_t i = 0; i < b.size() && i <= n; ++i) acc += b[i] * x[n - i];
    for (size_t i = 1; i < a.size() && i <= n; ++i) acc -= a[i] * y[n - i];
    y[n] = acc;
  }
  return y;
}

TEST(TransposedFilter, ImpulseThroughModelTapsGivesTheTaps) {
  double z[101];
  for (double& v : z) v = 0.0;
  const double den[1] = {1.0};
  for (int n = 0; n < 140; ++n) {
    SCOPED_TRACE(n);
    double x = n == 0 ? 1.0 : 0.0;
    double y = -99.0;
    rt_TransposedFilter(&x, &y, z, 101, 1, 1, modelParams.filterNum, 100, den, 0, 1);
    if (n <= 100) {
      EXPECT_SAME_DOUBLE(modelParams.filterNum[n], y);
    } else {
      EXPECT_EQ(0.0, y);
    }
    EXPECT_EQ(0.0, z[100]);
  }
}

TEST(TransposedFilter, OrderZeroAddsTheStateAsOffset) {
  double z[1] = {0.25};
  const double b[1] = {3.0};
  const double a[1] = {1.0};
  const double xs[4] = {1.0, -2.0, 0.5, 0.0};
  for (double x : xs) {
    double y = 0.0;
    rt_TransposedFilter(&x, &y, z, 1, 1, 1, b, 0, a, 0, 1);
    EXPECT_SAME_DOUBLE(x * 3.0 + 0.25, y);
    EXPECT_EQ(0.25, z[0]);
  }
}

TEST(TransposedFilter, FirstOrderRecursiveHalves) {
  double z[2] = {0.0, 0.0};
  const double b[2] = {1.0, 0.0};
  const double a[2] = {1.0, -0.5};
  double expected = 1.0;
  for (int n = 0; n < 30; ++n) {
    double x = n == 0 ? 1.0 : 0.0;
    double y = 0.0;
    rt_TransposedFilter(&x, &y, z, 2, 1, 1, b, 1, a, 1, 1);
    EXPECT_SAME_DOUBLE(expected, y);
    expected *= 0.5;
  }
  EXPECT_EQ(0.0, z[1]);
}

TEST(TransposedFilter, LeadingDenominatorIsIgnored) {
  const double b[3] = {0.5, -0.25, 2.0};
  const double aOne[1] = {1.0};
  const double aTwo[1] = {2.0};
  double z1[3] = {0.0, 0.0, 0.0};
  double z2[3] = {0.0, 0.0, 0.0};
  const double xs[5] = {1.0, 3.0, -2.0, 0.125, 7.0};
  for (double x : xs) {
    double y1 = 0.0;
    double y2 = 0.0;
    rt_TransposedFilter(&x, &y1, z1, 3, 1, 1, b, 2, aOne, 0, 1);
    rt_TransposedFilter(&x, &y2, z2, 3, 1, 1, b, 2, aTwo, 0, 1);
    EXPECT_SAME_DOUBLE(y1, y2);
  }
  // And with a recursive part: a[0] = 2 still behaves as 1.
  const double aRecOne[2] = {1.0, 0.5};
  const double aRecTwo[2] = {2.0, 0.5};
  double r1[2] = {0.0, 0.0};
  double r2[2] = {0.0, 0.0};
  for (double x : xs) {
    double y1 = 0.0;
    double y2 = 0.0;
    rt_TransposedFilter(&x, &y1, r1, 2, 1, 1, b, 1, aRecOne, 1, 1);
    rt_TransposedFilter(&x, &y2, r2, 2, 1, 1, b, 1, aRecTwo, 1, 1);
    EXPECT_SAME_DOUBLE(y1, y2);
  }
}

TEST(TransposedFilter, EmptyFrameOrNoChannelTouchesNothing) {
  const double sentinel = -12345.678;
  const double b[3] = {1.0, 2.0, 3.0};
  const double a[3] = {1.0, 0.5, 0.25};
  struct Case {
    const char* name;
    int frameLength;
    int numChannels;
  };
  static const Case cases[] = {{"frameLength 0", 0, 2}, {"numChannels 0", 3, 0}, {"both 0", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double in[6];
    double out[6];
    double z[8];
    for (double& v : in) v = sentinel;
    for (double& v : out) v = sentinel;
    for (double& v : z) v = sentinel;
    rt_TransposedFilter(in, out, z, 4, c.frameLength, c.numChannels, b, 2, a, 2, 1);
    for (double v : out) EXPECT_SAME_DOUBLE(sentinel, v);
    for (double v : z) EXPECT_SAME_DOUBLE(sentinel, v);
    for (double v : in) EXPECT_SAME_DOUBLE(sentinel, v);
  }
  // A NaN input would propagate into output and states if it were read.
  double nanIn = std::nan("");
  double out = sentinel;
  double z[3] = {0.0, 0.0, 0.0};
  rt_TransposedFilter(&nanIn, &out, z, 3, 0, 1, b, 2, a, 2, 1);
  rt_TransposedFilter(&nanIn, &out, z, 3, 1, 0, b, 2, a, 2, 1);
  EXPECT_SAME_DOUBLE(sentinel, out);
  for (double v : z) EXPECT_EQ(0.0, v);
}

TEST(TransposedFilter, TwoChannelsFrameOfThree) {
  // Orders 2 and 1, dyadic values: the direct form is exact too.
  const std::vector<double> b = {1.0, 0.5, 0.25};
  const std::vector<double> a = {1.0, -0.5};
  const double in[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  double out[6];
  // Stride 4 leaves entry 3 of each vector unused: a sentinel there must stay.
  double z[8] = {0.0, 0.0, 0.0, -7.0, 0.0, 0.0, 0.0, -8.0};
  rt_TransposedFilter(in, out, z, 4, 3, 2, b.data(), 2, a.data(), 1, 1);
  std::vector<double> ch0 = directForm({1.0, 2.0, 3.0}, b, a);
  std::vector<double> ch1 = directForm({4.0, 5.0, 6.0}, b, a);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_SAME_DOUBLE(ch0[k], out[k]);
    EXPECT_SAME_DOUBLE(ch1[k], out[3 + k]);
  }
  EXPECT_EQ(-7.0, z[3]);
  EXPECT_EQ(-8.0, z[7]);
  EXPECT_EQ(0.0, z[2]);  // entry M is read, never written
  EXPECT_EQ(0.0, z[6]);

  // The states carry each channel on into the next call independently:
  // continuing gives the same as filtering the longer sequences at once.
  const double in2[6] = {-1.0, 0.5, 2.0, 8.0, -4.0, 0.25};
  double out2[6];
  rt_TransposedFilter(in2, out2, z, 4, 3, 2, b.data(), 2, a.data(), 1, 1);
  std::vector<double> long0 = directForm({1.0, 2.0, 3.0, -1.0, 0.5, 2.0}, b, a);
  std::vector<double> long1 = directForm({4.0, 5.0, 6.0, 8.0, -4.0, 0.25}, b, a);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_SAME_DOUBLE(long0[3 + k], out2[k]);
    EXPECT_SAME_DOUBLE(long1[3 + k], out2[3 + k]);
  }
}

TEST(TransposedFilter, UnequalOrdersAgainstDirectForm) {
  // Both "one set only" loops: numerator longer, then denominator longer.
  struct Case {
    const char* name;
    std::vector<double> b;
    std::vector<double> a;
  };
  const Case cases[] = {
      {"num 3, den 1", {1.0, 0.5, 0.25, 0.125}, {1.0, 0.5}},
      {"num 1, den 4", {0.5, -1.0}, {1.0, 0.5, -0.25, 0.125, 0.5}},
      {"num 0, den 2", {2.0}, {1.0, -0.25, 0.5}},
      {"num 4, den 0", {1.0, -2.0, 0.5, 4.0, -0.125}, {1.0}},
      {"num 2, den 2", {0.25, 0.5, -1.0}, {1.0, 0.75, -0.5}},
  };
  const std::vector<double> x = {1.0, -2.0, 3.0, 0.5, 0.0, -1.0, 2.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int numOrder = static_cast<int>(c.b.size()) - 1;
    int denOrder = static_cast<int>(c.a.size()) - 1;
    std::vector<double> z(6, 0.0);
    std::vector<double> y(x.size(), 0.0);
    // One call over the whole frame, one channel.
    rt_TransposedFilter(x.data(), y.data(), z.data(), 6, static_cast<int>(x.size()), 1, c.b.data(),
                        numOrder, c.a.data(), denOrder, 1);
    std::vector<double> expected = directForm(x, c.b, c.a);
    for (size_t n = 0; n < x.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_SAME_DOUBLE(expected[n], y[n]);
    }
  }
}

TEST(TransposedFilter, PerSampleCoefficientSets) {
  // Frame of 2, numerator order 1, denominator order 1, two channels.
  // Sample 0 uses num[0], num[1] and den[0], den[1]; sample 1 uses num[2],
  // num[3] and den[2], den[3]; channel 1 starts again at set 0.
  const double num[4] = {2.0, 3.0, 5.0, 7.0};
  const double den[4] = {1.0, 0.5, 1.0, -0.25};
  const double in[4] = {1.0, 10.0, 100.0, 1000.0};
  double out[4];
  double z[4] = {0.0, 0.0, 0.0, 0.0};
  rt_TransposedFilter(in, out, z, 2, 2, 2, num, 1, den, 1, 0);
  // Channel 0: y0 = 1*2 + 0 = 2; z0 = (0 + 1*3) - 2*0.5 = 2.
  //            y1 = 10*5 + 2 = 52; z0 = (0 + 10*7) - 52*(-0.25) = 83.
  EXPECT_SAME_DOUBLE(2.0, out[0]);
  EXPECT_SAME_DOUBLE(52.0, out[1]);
  EXPECT_SAME_DOUBLE(83.0, z[0]);
  // Channel 1: y0 = 100*2 = 200; z0 = 300 - 100 = 200.
  //            y1 = 1000*5 + 200 = 5200; z0 = 7000 + 1300 = 8300.
  EXPECT_SAME_DOUBLE(200.0, out[2]);
  EXPECT_SAME_DOUBLE(5200.0, out[3]);
  EXPECT_SAME_DOUBLE(8300.0, z[2]);
  EXPECT_EQ(0.0, z[1]);
  EXPECT_EQ(0.0, z[3]);

  // The worked case: numerator order 1, denominator order 0.
  const double den0[2] = {1.0, 1.0};
  double out0[4];
  double zz[4] = {0.0, 0.0, 0.0, 0.0};
  rt_TransposedFilter(in, out0, zz, 2, 2, 2, num, 1, den0, 0, 0);
  EXPECT_SAME_DOUBLE(2.0, out0[0]);               // 1*2
  EXPECT_SAME_DOUBLE(10.0 * 5.0 + 3.0, out0[1]);  // 10*5 + 1*3
  EXPECT_SAME_DOUBLE(200.0, out0[2]);             // 100*2
  EXPECT_SAME_DOUBLE(5300.0, out0[3]);            // 1000*5 + 100*3
  EXPECT_SAME_DOUBLE(70.0, zz[0]);
  EXPECT_SAME_DOUBLE(7000.0, zz[2]);
}

TEST(TransposedFilter, InPlaceEqualsOutOfPlace) {
  const double b[4] = {0.3, -1.1, 0.7, 0.05};
  const double a[3] = {1.0, -0.4, 0.2};
  const double src[10] = {1.0, 0.2, -0.3, 4.0, 0.0, -1.5, 2.5, 0.1, 0.9, -0.7};
  double separate[10];
  double inPlace[10];
  std::memcpy(inPlace, src, sizeof src);
  double z1[8] = {0.1, -0.2, 0.3, 0.0, 0.5, 0.25, -0.125, 0.0};
  double z2[8];
  std::memcpy(z2, z1, sizeof z1);
  rt_TransposedFilter(src, separate, z1, 4, 5, 2, b, 3, a, 2, 1);
  rt_TransposedFilter(inPlace, inPlace, z2, 4, 5, 2, b, 3, a, 2, 1);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_SAME_DOUBLE(separate[i], inPlace[i]);
  }
  for (int i = 0; i < 8; ++i) EXPECT_SAME_DOUBLE(z1[i], z2[i]);
}

TEST(TransposedFilter, ExpressionOrderOfOneUpdate) {
  // Values chosen so that another grouping of the update rounds differently:
  // z[0] = (z[1] + x*b[1]) - y*a[1] with z[1] = 1, x*b[1] = 2^-53, y*a[1] = -2^-53.
  // Here y = 1, and z[1] + (x*b[1] - y*a[1]) would give 1 + 2^-52.
  const double tiny = std::ldexp(1.0, -53);
  const double b[2] = {0.0, tiny};
  const double a[2] = {1.0, -tiny};
  double z[2] = {1.0, 1.0};
  double x = 1.0;
  double y = 0.0;
  rt_TransposedFilter(&x, &y, z, 2, 1, 1, b, 1, a, 1, 1);
  EXPECT_SAME_DOUBLE(1.0, y);  // y = x*b[0] + z[0] = 0 + 1
  // (1 + 2^-53) rounds to 1 (ties to even), then 1 - (-2^-53) rounds to 1 again.
  EXPECT_SAME_DOUBLE(1.0, z[0]);
  EXPECT_SAME_DOUBLE(1.0, z[1]);  // entry M is only read

  // y = x*b[0] + z[0] with the product rounded first: (1 + 2^-30)^2 rounds
  // to 1 + 2^-29, so y is exactly 0; a fused multiply-add would give 2^-60.
  // The same product in the state update: z[0] = z[1] + x*b[1] gives 0 too.
  const double c = 1.0 + std::ldexp(1.0, -30);
  const double bb[2] = {c, c};
  const double aa[1] = {1.0};
  double zz[2] = {-(1.0 + std::ldexp(1.0, -29)), -(1.0 + std::ldexp(1.0, -29))};
  double xc = c;
  double yc = -1.0;
  rt_TransposedFilter(&xc, &yc, zz, 2, 1, 1, bb, 1, aa, 0, 1);
  EXPECT_SAME_DOUBLE(0.0, yc);
  EXPECT_SAME_DOUBLE(0.0, zz[0]);
}

TEST(FillRepeat, CopiesCountTimes) {
  double dst[6] = {9.0, 9.0, 9.0, 9.0, 9.0, 9.0};
  const double v = -0.5;
  rt_FillRepeat(dst, &v, 4, 8);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(-0.5, dst[i]);
  EXPECT_EQ(9.0, dst[4]);
  EXPECT_EQ(9.0, dst[5]);

  rt_FillRepeat(dst, &v, 0, 8);
  rt_FillRepeat(dst + 4, &v, -3, 8);
  EXPECT_EQ(9.0, dst[4]);

  unsigned char bytes[5] = {1, 2, 3, 4, 5};
  const uint16_t pattern = 0xBEEF;
  rt_FillRepeat(bytes, &pattern, 2, 2);
  uint16_t first;
  std::memcpy(&first, bytes, 2);
  EXPECT_EQ(0xBEEF, first);
  std::memcpy(&first, bytes + 2, 2);
  EXPECT_EQ(0xBEEF, first);
  EXPECT_EQ(5, bytes[4]);
}

// ---------------------------------------------------------------------------
// Parameters and records
// ---------------------------------------------------------------------------

TEST(ModelParams, RecordLayout) {
  EXPECT_EQ(0u, offsetof(ModelParams, noise1Mean));
  EXPECT_EQ(9u * 8u, offsetof(ModelParams, filterNum));
  EXPECT_EQ(110u * 8u, offsetof(ModelParams, filterDen));
  EXPECT_EQ(115u * 8u, offsetof(ModelParams, noise1Seed));
  EXPECT_EQ(117u * 8u, offsetof(ModelParams, noise2Seed));
  EXPECT_EQ(122u * 8u, offsetof(ModelParams, delayOutputInitial));
  EXPECT_EQ(123u * 8u, offsetof(ModelParams, delayLength));
  EXPECT_EQ(8u * 8u, sizeof(ModelBlockIO));
  EXPECT_EQ(153u * 8u, offsetof(ModelStates, noiseValue2));
}

TEST(ModelParams, Values) {
  const ModelParams& p = modelParams;
  EXPECT_EQ(0.0, p.noise1Mean);
  EXPECT_EQ(1.0, p.noise1StdDev);
  EXPECT_SAME_DOUBLE(std::sqrt(0.5), p.gain1);
  EXPECT_SAME_DOUBLE(0.7071067811865476, p.gain1);
  EXPECT_EQ(0.0, p.bias1);
  EXPECT_EQ(0.0, p.delayInitial);
  EXPECT_EQ(1.0, p.pulseAmplitude);
  EXPECT_EQ(2.0, p.pulsePeriod);
  EXPECT_EQ(1.0, p.pulseWidth);
  EXPECT_EQ(0.0, p.filterInitial);
  EXPECT_EQ(1.0, p.filterDen[0]);
  EXPECT_EQ(0.0, p.noise2Mean);
  EXPECT_EQ(1.0, p.noise2StdDev);
  EXPECT_SAME_DOUBLE(0.7071067811865476, p.gain2);
  EXPECT_EQ(0.0, p.bias2);
  EXPECT_EQ(41.0, p.noise1Seed);
  EXPECT_EQ(41.0, p.noise2Seed);
  EXPECT_EQ(50, p.delayLength);
}

TEST(ModelParams, FilterTapsAntisymmetric) {
  const double* b = modelParams.filterNum;
  for (int k = 0; k <= 100; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(-b[k], b[100 - k]);  // b[50] = 0.0 pairs with itself, so compare values
  }
  EXPECT_EQ(0.0, b[50]);
}

TEST(ModelParams, FilterTapSpotValues) {
  struct Case {
    int k;
    double figure;  // the 17-digit figure of the tap table
  };
  static const Case cases[] = {
      {0, 7.0350765916841603e-17},  {1, -0.00013047613894858403},   {6, 3.6582398276757634e-15},
      {25, -0.010057477023560867},  {47, -0.20954491658379637},     {48, 8.4420919100209998e-16},
      {49, -0.6357281804806606},    {51, 0.6357281804806606},       {53, 0.20954491658379637},
      {99, 0.00013047613894858403}, {100, -7.0350765916841603e-17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_SAME_DOUBLE(c.figure, modelParams.filterNum[c.k]);
  }
}

TEST(ModelParams, FilterTapsShape) {
  const double* b = modelParams.filterNum;
  for (int k = 0; k <= 100; ++k) {
    SCOPED_TRACE(k);
    if (k % 2 == 0) {
      EXPECT_LT(std::fabs(b[k]), 1e-14);  // rounding residue
    } else {
      // 2 / (pi (k - 50)), tapered: same sign, smaller magnitude.
      double ideal = 2.0 / (M_PI * (k - 50));
      EXPECT_GT(b[k] * ideal, 0.0);
      EXPECT_LT(std::fabs(b[k]), std::fabs(ideal));
      EXPECT_GT(std::fabs(b[k]), 0.0);
    }
  }
  // The taper falls monotonically from the centre outwards.
  for (int k = 51; k + 2 <= 100; k += 2) EXPECT_GT(b[k], b[k + 2]);
}

TEST(ModelParams, SignalInfoRecords) {
  const SignalInfo* infos[2] = {&outputSignalInfo, &noiseSignalInfo};
  for (const SignalInfo* si : infos) {
    EXPECT_EQ(1, si->numSignals);
    ASSERT_NE(nullptr, si->widths);
    EXPECT_EQ(1, si->widths[0]);
    ASSERT_NE(nullptr, si->numDimsList);
    EXPECT_EQ(1, si->numDimsList[0]);
    ASSERT_NE(nullptr, si->dimsList);
    EXPECT_EQ(1, si->dimsList[0]);
    ASSERT_NE(nullptr, si->dataTypes);
    EXPECT_EQ(DTYPE_DOUBLE, si->dataTypes[0]);
    ASSERT_NE(nullptr, si->complexFlags);
    EXPECT_EQ(0, si->complexFlags[0]);
    ASSERT_NE(nullptr, si->frameFlags);
    EXPECT_EQ(0, si->frameFlags[0]);
    ASSERT_NE(nullptr, si->labels);
    EXPECT_STREQ("", si->labels);
    EXPECT_EQ(nullptr, si->labelLengths);
    EXPECT_EQ(nullptr, si->titles);
    EXPECT_EQ(nullptr, si->titleLengths);
    EXPECT_EQ(nullptr, si->plotStyles);
    EXPECT_EQ(nullptr, si->blockNames);
    EXPECT_EQ(nullptr, si->blockNameLengths);
  }
}

// ---------------------------------------------------------------------------
// The model's entry points, with registration and logging
// ---------------------------------------------------------------------------

// Frees the logging context without writing a result file.
void freeLoggingContext() {
  if (simModel.logInfo != nullptr) log_DestroyContext(simModel.logInfo);
}

// The pulse of step k with the model's values (period 2, width 1, start 0).
double pulseOfStep(int k) { return k % 2 == 0 ? 1.0 : 0.0; }

// The filtered pulse of step k, as a convolution summed from the farthest
// tap inwards (the order in which the transposed form accumulates).
double filteredOfStep(int k) {
  const double* b = modelParams.filterNum;
  double acc = 0.0;
  for (int i = 100; i >= 1; --i) {
    double x = k - i >= 0 ? pulseOfStep(k - i) : 0.0;
    acc = acc + x * b[i];
  }
  return pulseOfStep(k) * b[0] + acc;
}

class ModelRun : public ::testing::Test {
 protected:
  void SetUp() override { registerAndStartLogging(0.0); }

  void TearDown() override {
    log_SetAllocFaults(0, 0);
    freeLoggingContext();
  }

  // Registers the model, sets the start time, and creates the logging context.
  void registerAndStartLogging(double tStart) {
    log_SetAllocFaults(0, 0);
    freeLoggingContext();
    model_Register();
    simModel.tStart = tStart;
    simModel.errorStatus = nullptr;
    const char* err = log_StartLogging(simModel.logInfo, simModel.tFinal, simModel.stepSize,
                                       &simModel.errorStatus);
    ASSERT_EQ(nullptr, err);
    ASSERT_NE(nullptr, simModel.logInfo->context);
  }

  // Runs `steps` steps as the driver does (outputs, then update), recording
  // the delay index each outputs call reads and the block outputs.
  void runSteps(int steps) {
    for (int k = 0; k < steps; ++k) {
      indexRead.push_back(modelStates.delayIndex);
      delayedRead.push_back(modelStates.delayBuffer[modelStates.delayIndex]);
      model_Outputs(0);
      blockIO.push_back(modelBlockIO);
      model_Update(0);
    }
  }

  static const double* loggedValues(const StructLogVariable* v) {
    return static_cast<const double*>(v->signals.values->re);
  }

  std::vector<int> indexRead;
  std::vector<double> delayedRead;
  std::vector<ModelBlockIO> blockIO;
};

TEST_F(ModelRun, StartSeedsDrawsAndSetsStates) {
  model_Start();
  ASSERT_EQ(nullptr, simModel.errorStatus);
  const ModelStates& s = modelStates;
  // Each source drew its first value, using four uniform draws.
  EXPECT_EQ(1926024701u, s.seed1);
  EXPECT_EQ(1926024701u, s.seed2);
  EXPECT_EQ(kGaussBits[0], bitsOf(s.noiseValue1));
  EXPECT_EQ(kGaussBits[0], bitsOf(s.noiseValue2));
  EXPECT_EQ(0, s.pulseCounter);
  EXPECT_EQ(49, s.delayIndex);
  for (int i = 0; i < 51; ++i) EXPECT_SAME_DOUBLE(modelParams.delayInitial, s.delayBuffer[i]);
  for (int i = 0; i < 101; ++i) EXPECT_SAME_DOUBLE(0.0, s.filterStates[i]);

  // The two logging points, in the context's list in creation order.
  ASSERT_NE(nullptr, s.outputLogVar);
  ASSERT_NE(nullptr, s.noiseLogVar);
  EXPECT_STREQ("RayleighPDFOutput", s.outputLogVar->name);
  EXPECT_STREQ("AWGN", s.noiseLogVar->name);
  const StructLogVariable* list = simModel.logInfo->context->structVarList;
  ASSERT_EQ(s.outputLogVar, list);
  EXPECT_EQ(s.noiseLogVar, list->next);
  EXPECT_EQ(nullptr, s.noiseLogVar->next);
  for (const StructLogVariable* v : {s.outputLogVar, s.noiseLogVar}) {
    EXPECT_FALSE(v->logTime);
    EXPECT_EQ(3, v->numFields);  // time, signals, blockName
    ASSERT_NE(nullptr, v->blockName);
    EXPECT_EQ(1, v->signals.numSignals);
    ASSERT_NE(nullptr, v->signals.values);
    EXPECT_EQ(1, v->signals.values->nCols);
    EXPECT_EQ(DTYPE_DOUBLE, v->signals.values->dataType);
    EXPECT_NE(nullptr, v->signals.labelItems);  // the empty label text, not NULL
    EXPECT_EQ(nullptr, v->signals.titleItems);
    EXPECT_EQ(nullptr, v->signals.plotStyleItems);
    EXPECT_EQ(nullptr, v->signals.blockNameItems);
    // 10 s at 0.0002 s: 50,001 rows, none written yet.
    EXPECT_EQ(50001, v->signals.values->nRows);
    EXPECT_EQ(0, v->signals.values->writeRow);
  }
  // The block paths, 16-bit characters.
  const ArrayDescriptor* bn1 = s.outputLogVar->blockName;
  const ArrayDescriptor* bn2 = s.noiseLogVar->blockName;
  std::string p1;
  std::string p2;
  for (int i = 0; i < bn1->nCols; ++i)
    p1 += static_cast<char>(static_cast<const uint16_t*>(bn1->re)[i]);
  for (int i = 0; i < bn2->nCols; ++i)
    p2 += static_cast<char>(static_cast<const uint16_t*>(bn2->re)[i]);
  EXPECT_EQ("trelvane/To Workspace", p1);
  EXPECT_EQ("trelvane/To Workspace1", p2);
}

TEST_F(ModelRun, PulseCounterStartRule) {
  struct Case {
    const char* name;
    double tStart;
    int counter;
    const double pulses[8];
  };
  static const Case cases[] = {
      {"start 0", 0.0, 0, {1, 0, 1, 0, 1, 0, 1, 0}},
      {"start 0.0002", 0.0002, 1, {0, 1, 0, 1, 0, 1, 0, 1}},
      {"start 0.0004", 0.0004, 0, {1, 0, 1, 0, 1, 0, 1, 0}},
      {"start 0.0006", 0.0006, 1, {0, 1, 0, 1, 0, 1, 0, 1}},
      {"start -0.001", -0.001, -5, {0, 0, 0, 0, 0, 1, 0, 1}},
      {"start -0.0002", -0.0002, -1, {0, 1, 0, 1, 0, 1, 0, 1}},
      {"start 0.00009 rounds to 0", 0.00009, 0, {1, 0, 1, 0, 1, 0, 1, 0}},
      {"start 0.00011 rounds to 1", 0.00011, 1, {0, 1, 0, 1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registerAndStartLogging(c.tStart);
    model_Start();
    ASSERT_EQ(nullptr, simModel.errorStatus);
    EXPECT_EQ(c.counter, modelStates.pulseCounter);
    int expectedCounter = c.counter;
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE(k);
      model_Outputs(0);
      EXPECT_EQ(c.pulses[k], modelBlockIO.pulse);
      // The counter advanced in the outputs, not in the update.
      expectedCounter = expectedCounter < 1 ? expectedCounter + 1 : 0;
      EXPECT_EQ(expectedCounter, modelStates.pulseCounter);
      model_Update(0);
      EXPECT_EQ(expectedCounter, modelStates.pulseCounter);
    }
  }
}

TEST_F(ModelRun, StepZeroAndStepOne) {
  model_Start();
  ASSERT_EQ(nullptr, simModel.errorStatus);
  model_Outputs(0);
  const ModelBlockIO& o = modelBlockIO;
  const double g1 = doubleOf(kGaussBits[0]);
  EXPECT_SAME_DOUBLE(g1, o.noise1);
  EXPECT_SAME_DOUBLE(0.7071067811865476 * g1, o.weight1Raw);
  EXPECT_SAME_DOUBLE(o.weight1Raw, o.weight1);
  EXPECT_NEAR(-0.190153557368, o.weight1, 5e-13);
  EXPECT_SAME_DOUBLE(-0.19015355736766906, o.weight1);
  EXPECT_EQ(1.0, o.pulse);
  EXPECT_SAME_DOUBLE(7.0350765916841603e-17, o.filtered);
  EXPECT_SAME_DOUBLE(g1, o.noise2);
  EXPECT_SAME_DOUBLE(o.weight1, o.weight2Raw);
  EXPECT_SAME_DOUBLE(o.weight1, o.weight2);
  // One sample logged in each point: y = weight1 * 0.0 + filtered * weight2.
  const double* y = loggedValues(modelStates.outputLogVar);
  const double* w = loggedValues(modelStates.noiseLogVar);
  EXPECT_EQ(1, modelStates.outputLogVar->signals.values->writeRow);
  EXPECT_EQ(1, modelStates.noiseLogVar->signals.values->writeRow);
  EXPECT_SAME_DOUBLE((o.weight1 * 0.0) + (7.0350765916841603e-17 * o.weight2), y[0]);
  EXPECT_SAME_DOUBLE(o.weight2, w[0]);

  model_Update(0);
  // The update drew the second values and wrote the pulse at index 49.
  EXPECT_EQ(kGaussBits[1], bitsOf(modelStates.noiseValue1));
  EXPECT_EQ(kGaussBits[1], bitsOf(modelStates.noiseValue2));
  EXPECT_EQ(1.0, modelStates.delayBuffer[49]);
  EXPECT_EQ(0, modelStates.delayIndex);

  model_Outputs(0);
  EXPECT_EQ(0.0, o.pulse);
  EXPECT_SAME_DOUBLE(-0.00013047613894858403, o.filtered);
  const double g2 = doubleOf(kGaussBits[1]);
  EXPECT_SAME_DOUBLE(0.7071067811865476 * g2, o.weight1);
  EXPECT_SAME_DOUBLE(o.weight1, o.weight2);
  EXPECT_SAME_DOUBLE((o.weight1 * 0.0) + (-0.00013047613894858403 * o.weight2), y[1]);
  EXPECT_SAME_DOUBLE(o.weight2, w[1]);
}

TEST_F(ModelRun, DelayLineIndexRunAndUntouchedEntry50) {
  model_Start();
  ASSERT_EQ(nullptr, simModel.errorStatus);
  // A sentinel in entry 50: never read into the output, never overwritten.
  modelStates.delayBuffer[50] = 1.0e6;
  runSteps(260);
  for (int k = 0; k < 260; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ((49 + k) % 50, indexRead[k]);
    EXPECT_NE(50, indexRead[k]);
  }
  EXPECT_EQ((49 + 260) % 50, modelStates.delayIndex);
  EXPECT_EQ(1.0e6, modelStates.delayBuffer[50]);
  // After the run the buffer holds the last 50 pulses at their positions.
  for (int i = 0; i < 50; ++i) {
    // Entry i was last written at the step k < 260 with (49 + k) mod 50 = i.
    int k = 259 - ((259 + 49 - i) % 50);
    EXPECT_EQ(pulseOfStep(k), modelStates.delayBuffer[i]) << "entry " << i;
  }
}

TEST_F(ModelRun, DelayedPulseAppearsFiftyStepsLater) {
  model_Start();
  ASSERT_EQ(nullptr, simModel.errorStatus);
  runSteps(300);
  const double* y = loggedValues(modelStates.outputLogVar);
  for (int k = 0; k < 300; ++k) {
    SCOPED_TRACE(k);
    double d = k < 50 ? 0.0 : pulseOfStep(k - 50);
    EXPECT_EQ(d, delayedRead[k]);
    const ModelBlockIO& o = blockIO[k];
    EXPECT_EQ(pulseOfStep(k), o.pulse);
    EXPECT_SAME_DOUBLE((o.weight1 * d) + (o.filtered * o.weight2), y[k]);
  }
  EXPECT_EQ(1.0, delayedRead[50]);
  EXPECT_EQ(0.0, delayedRead[49]);
  EXPECT_EQ(0.0, delayedRead[51]);
  EXPECT_SAME_DOUBLE(blockIO[50].weight1 * 1.0 + blockIO[50].filtered * blockIO[50].weight2, y[50]);
}

TEST_F(ModelRun, FilteredPathIsTheConvolutionOfThePulseTrain) {
  model_Start();
  ASSERT_EQ(nullptr, simModel.errorStatus);
  runSteps(300);
  for (int k = 0; k < 300; ++k) {
    SCOPED_TRACE(k);
    EXPECT_SAME_DOUBLE(filteredOfStep(k), blockIO[k].filtered);
    if (k >= 100) {
      EXPECT_LT(std::fabs(blockIO[k].filtered), 1e-15);
    }
  }
  EXPECT_EQ(0.0, modelStates.filterStates[100]);
}

TEST_F(ModelRun, AwgnEqualsWeight1AndFollowsTheSource) {
  model_Start();
  ASSERT_EQ(nullptr, simModel.errorStatus);
  const int steps = 400;
  runSteps(steps);
  const double* w = loggedValues(modelStates.noiseLogVar);
  const double* y = loggedValues(modelStates.outputLogVar);
  EXPECT_EQ(steps, modelStates.noiseLogVar->signals.values->writeRow);
  EXPECT_EQ(steps, modelStates.outputLogVar->signals.values->writeRow);
  // An independent source with the same seed: step k uses its (k + 1)-th value.
  uint32_t reference = rt_PrepareSeed(41u);
  for (int k = 0; k < steps; ++k) {
    SCOPED_TRACE(k);
    double g = rt_GaussianDraw(&reference) * 1.0 + 0.0;
    if (k < 6) {
      EXPECT_EQ(kGaussBits[k], bitsOf(g));
    }
    const ModelBlockIO& o = blockIO[k];
    EXPECT_SAME_DOUBLE(g, o.noise1);
    EXPECT_SAME_DOUBLE(g, o.noise2);
    EXPECT_SAME_DOUBLE(0.7071067811865476 * g + 0.0, o.weight1);
    EXPECT_SAME_DOUBLE(o.weight1, o.weight2);
    EXPECT_SAME_DOUBLE(o.weight1, w[k]);
    double d = k < 50 ? 0.0 : pulseOfStep(k - 50);
    EXPECT_SAME_DOUBLE((o.weight1 * d) + (filteredOfStep(k) * o.weight2), y[k]);
    // From step 100 on the output is weight1 x delayed pulse up to the residue.
    if (k >= 100) {
      EXPECT_NEAR(o.weight1 * d, y[k], 1e-15);
    }
  }
  // The last update drew the value for the next step.
  double next = rt_GaussianDraw(&reference);
  EXPECT_SAME_DOUBLE(next, modelStates.noiseValue1);
  EXPECT_SAME_DOUBLE(next, modelStates.noiseValue2);
  EXPECT_EQ(modelStates.seed1, modelStates.seed2);
  EXPECT_EQ(reference, modelStates.seed1);
}

TEST_F(ModelRun, TerminateChangesNothing) {
  model_Start();
  ASSERT_EQ(nullptr, simModel.errorStatus);
  runSteps(3);
  ModelStates before;
  std::memcpy(&before, &modelStates, sizeof before);
  ModelBlockIO ioBefore = modelBlockIO;
  model_Terminate();
  EXPECT_EQ(0, std::memcmp(&before, &modelStates, sizeof before));
  EXPECT_EQ(0, std::memcmp(&ioBefore, &modelBlockIO, sizeof ioBefore));
  EXPECT_EQ(modelStates.outputLogVar, simModel.logInfo->context->structVarList);
}

TEST_F(ModelRun, FailedRayleighPointStopsTheStart) {
  log_SetAllocFaults(1, 1);
  ::testing::internal::CaptureStderr();
  model_Start();
  std::string err = ::testing::internal::GetCapturedStderr();
  log_SetAllocFaults(0, 0);
  EXPECT_NE(std::string::npos, err.find("*** Error creating log variable RayleighPDFOutput\n"));
  EXPECT_EQ(std::string::npos, err.find("AWGN"));
  EXPECT_STREQ("Memory allocation error", simModel.errorStatus);
  EXPECT_EQ(nullptr, modelStates.outputLogVar);
  EXPECT_EQ(nullptr, modelStates.noiseLogVar);
  EXPECT_EQ(0, modelStates.delayIndex);
  EXPECT_EQ(nullptr, simModel.logInfo->context->structVarList);
  // The random values were drawn before the failure and stay as drawn.
  EXPECT_EQ(kGaussBits[0], bitsOf(modelStates.noiseValue1));
  EXPECT_EQ(kGaussBits[0], bitsOf(modelStates.noiseValue2));
  EXPECT_EQ(0, modelStates.pulseCounter);
}

TEST_F(ModelRun, EveryAllocationFailureStopsTheStartWhereItIs) {
  // Fail the n-th allocation of model_Start, transient and persistent, until
  // a start goes through: a failure in "RayleighPDFOutput" leaves both
  // handles NULL, one in "AWGN" leaves only the first, one of the blocks'
  // scratch (obtained once in a process, so met only once) leaves both
  // points made and says nothing of its own; none sets the initial states.
  for (int persistent = 0; persistent <= 1; ++persistent) {
    bool sawFirstFail = false;
    bool sawSecondFail = false;
    bool sawScratchFail = false;
    bool completed = false;
    for (long n = 1; n < 200 && !completed; ++n) {
      SCOPED_TRACE("fail at " + std::to_string(n) + (persistent ? " persistent" : " transient"));
      registerAndStartLogging(0.0);
      modelStates.delayBuffer[50] = 5.0;  // the fill would overwrite it
      log_SetAllocFaults(n, persistent);
      ::testing::internal::CaptureStderr();
      model_Start();
      std::string err = ::testing::internal::GetCapturedStderr();
      long failures = logAllocFaults.failures;
      log_SetAllocFaults(0, 0);
      if (failures == 0) {
        completed = true;
        EXPECT_EQ(nullptr, simModel.errorStatus);
        EXPECT_NE(nullptr, modelStates.outputLogVar);
        EXPECT_NE(nullptr, modelStates.noiseLogVar);
        EXPECT_EQ(49, modelStates.delayIndex);
        EXPECT_EQ(0.0, modelStates.delayBuffer[50]);
        break;
      }
      EXPECT_STREQ("Memory allocation error", simModel.errorStatus);
      EXPECT_EQ(0, modelStates.delayIndex);
      EXPECT_EQ(5.0, modelStates.delayBuffer[50]);
      const StructLogVariable* list = simModel.logInfo->context->structVarList;
      if (modelStates.noiseLogVar != nullptr) {
        EXPECT_FALSE(sawScratchFail);
        sawScratchFail = true;
        EXPECT_EQ("", err);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(modelStates.noiseLogVar, list->next);
        continue;
      }
      if (modelStates.outputLogVar == nullptr) {
        EXPECT_FALSE(sawSecondFail) << "the first point failed after the second had";
        sawFirstFail = true;
        EXPECT_EQ(nullptr, list);
        EXPECT_NE(std::string::npos,
                  err.find("*** Error creating log variable RayleighPDFOutput\n"));
        EXPECT_EQ(std::string::npos, err.find("AWGN"));
      } else {
        sawSecondFail = true;
        EXPECT_NE(std::string::npos, err.find("*** Error creating log variable AWGN\n"));
        EXPECT_EQ(std::string::npos, err.find("RayleighPDFOutput"));
        EXPECT_EQ(modelStates.outputLogVar, list);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(nullptr, list->next);
      }
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(sawFirstFail);
    EXPECT_TRUE(sawSecondFail);
    EXPECT_EQ(persistent == 0, sawScratchFail);
  }
}

}  // namespace
