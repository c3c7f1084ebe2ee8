// The tree's statistics against an exact reference. The reference keeps a
// sum as an expansion: doubles that do not overlap, grown by error-free
// additions and products, whose sum is the exact one. A figure is then
// checked to be the double nearest the exact quotient (ties to even) by
// the signs of the exact differences to the midpoints beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "zvkdump_stats.h"

namespace {

// ---------------------------------------------------------------- the reference

struct Expansion {
  std::vector<double> parts;  // of growing magnitude; their sum is the value
};

void add(Expansion* x, double v) {
  size_t kept = 0;
  for (double p : x->parts) {
    double a = v;
    double b = p;
    if (std::fabs(a) < std::fabs(b)) {
      std::swap(a, b);
    }
    const double hi = a + b;
    const double lo = b - (hi - a);
    if (lo != 0.0) {
      x->parts[kept++] = lo;
    }
    v = hi;
  }
  x->parts.resize(kept);
  x->parts.push_back(v);
}

// a b exactly (no underflow in the inputs the tests give).
void addProduct(Expansion* x, double a, double b) {
  const double p = a * b;
  add(x, p);
  add(x, std::fma(a, b, -p));
}

int signOf(const Expansion& x) {
  for (size_t i = x.parts.size(); i-- > 0;) {
    if (x.parts[i] != 0.0) {
      return x.parts[i] > 0.0 ? 1 : -1;
    }
  }
  return 0;
}

bool isEven(double m) {
  uint64_t bits;
  memcpy(&bits, &m, sizeof bits);
  return (bits & 1) == 0;
}

// Whether m is the double nearest t / n, ties to even (m normal, or 0).
bool isNearest(const Expansion& t, double n, double m) {
  if (m == 0.0) {
    return signOf(t) == 0;
  }
  for (int side = -1; side <= 1; side += 2) {
    const double next = std::nextafter(m, side * INFINITY);
    Expansion d = t;
    addProduct(&d, -n, m / 2);
    addProduct(&d, -n, next / 2);
    const int s = signOf(d);  // of t - n (m + next) / 2
    if (s * side > 0 || (s == 0 && !isEven(m))) {
      return false;
    }
  }
  return true;
}

// The exact sum of the values, and n times the exact sum of squared
// deviations from the exact mean: n Q - S^2.
void referenceOf(const std::vector<double>& v, Expansion* sum, Expansion* spread) {
  const double n = static_cast<double>(v.size());
  for (double x : v) {
    add(sum, x);
    const double p = x * x;
    addProduct(spread, n, p);
    addProduct(spread, n, std::fma(x, x, -p));
  }
  for (double a : sum->parts) {
    for (double b : sum->parts) {
      addProduct(spread, -a, b);
    }
  }
}

// ---------------------------------------------------------------- helpers

struct Bins {
  ZdBins* bins = zd_BinsNew();
  ~Bins() { zd_BinsFree(bins); }
};

ZdExact exactOf(ZdBins* bins, const std::vector<double>& v) {
  ZdExact x;
  zd_ExactStart(&x, ZD_ELEM_DOUBLE);
  zd_ExactAdd(&x, bins, v.data(), nullptr, v.size(), 0);
  return x;
}

double m2Of(const ZdExact& x) {
  uint64_t mantissa;
  int exponent;
  zd_ExactSpread(&x, &mantissa, &exponent);
  return std::ldexp(static_cast<double>(mantissa), exponent);
}

bool sameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

std::vector<double> gaussian(size_t n, double mean, double std, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> g(mean, std);
  std::vector<double> v(n);
  for (double& x : v) {
    x = g(random);
  }
  return v;
}

struct Case {
  const char* what;
  std::vector<double> values;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"values that cancel", {1e16, 1, -1e16}});
  c.push_back({"values that cancel, twice", {1e16, 1, -1e16, 1e-3, 3e30, 0.5, -3e30}});
  c.push_back({"a mean halfway between two doubles", {1, 1 + 0x1p-52}});
  c.push_back({"another halfway", {1 + 0x1p-52, 1 + 0x1p-51}});
  c.push_back({"all equal", std::vector<double>(1000, 0.1)});
  c.push_back({"ordinary", gaussian(10000, 3.0, 2.0, 1)});
  c.push_back({"far from zero, little spread", gaussian(5000, 1e9, 1e-3, 2)});
  c.push_back({"large", gaussian(3000, 0.0, 1e150, 3)});
  c.push_back({"small", gaussian(3000, 1e-140, 1e-141, 4)});
  std::vector<double> wide;
  for (int k = -100; k <= 100; k++) {
    wide.push_back((k % 2 == 0 ? 1.0 : -3.0) * std::pow(10.0, k));
  }
  c.push_back({"magnitudes from 1e-100 to 1e100", wide});
  return c;
}

// ---------------------------------------------------------------- tests

TEST(ZvkdumpStats, TheMeanAndTheSpreadAreTheExactOnesRoundedOnce) {
  Bins b;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const double n = static_cast<double>(c.values.size());
    Expansion sum;
    Expansion spread;
    referenceOf(c.values, &sum, &spread);
    const ZdStats s = zd_StatsOf(b.bins, c.values.data(), nullptr, c.values.size(), ZD_ELEM_DOUBLE);
    EXPECT_TRUE(isNearest(sum, n, s.mean)) << s.mean;
    const double m2 = m2Of(exactOf(b.bins, c.values));
    EXPECT_TRUE(isNearest(spread, n, m2)) << m2;
    // The reference tells a neighbour apart.
    if (s.mean != 0.0) {
      EXPECT_FALSE(isNearest(sum, n, std::nextafter(s.mean, INFINITY)));
    }
    if (m2 != 0.0) {
      EXPECT_FALSE(isNearest(spread, n, std::nextafter(m2, 0.0)));
    }
    EXPECT_TRUE(sameBits(s.std, std::sqrt(m2 / (n - 1)))) << s.std;
    EXPECT_EQ(s.min, *std::min_element(c.values.begin(), c.values.end()));
    EXPECT_EQ(s.max, *std::max_element(c.values.begin(), c.values.end()));
  }
  // The two halfway means, to even.
  const double one[] = {1, 1 + 0x1p-52};
  EXPECT_EQ(zd_StatsOf(b.bins, one, nullptr, 2, ZD_ELEM_DOUBLE).mean, 1.0);
  const double other[] = {1 + 0x1p-52, 1 + 0x1p-51};
  EXPECT_EQ(zd_StatsOf(b.bins, other, nullptr, 2, ZD_ELEM_DOUBLE).mean, 1 + 0x1p-51);
  EXPECT_EQ(
      zd_StatsOf(b.bins, std::vector<double>(1000, 0.1).data(), nullptr, 1000, ZD_ELEM_DOUBLE).std,
      0.0);
}

// Any order, any cut into pieces merged in any order: the same bits (and
// for pieces of the values in order, the same places of min and max).
TEST(ZvkdumpStats, TheSameBitsWhateverTheOrderAndThePieces) {
  Bins b;
  std::mt19937 random(9);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::vector<double>& v = c.values;
    const ZdStats whole = zd_StatsOf(b.bins, v.data(), nullptr, v.size(), ZD_ELEM_DOUBLE);
    std::vector<double> shuffled = v;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    const ZdStats s = zd_StatsOf(b.bins, shuffled.data(), nullptr, v.size(), ZD_ELEM_DOUBLE);
    EXPECT_TRUE(sameBits(s.mean, whole.mean) && sameBits(s.std, whole.std));
    // Pieces of random lengths, merged last first.
    std::vector<ZdExact> pieces;
    for (size_t at = 0; at < v.size();) {
      const size_t n = std::min(v.size() - at, static_cast<size_t>(random() % 3000));
      ZdExact x;
      zd_ExactStart(&x, ZD_ELEM_DOUBLE);
      zd_ExactAdd(&x, b.bins, v.data() + at, nullptr, n, at);
      pieces.push_back(x);
      at += n;
    }
    ZdExact merged;
    zd_ExactStart(&merged, ZD_ELEM_DOUBLE);
    for (size_t i = pieces.size(); i-- > 0;) {
      zd_ExactMerge(&merged, &pieces[i]);
    }
    const ZdStats m = zd_ExactResult(&merged);
    EXPECT_TRUE(sameBits(m.mean, whole.mean) && sameBits(m.std, whole.std));
    EXPECT_EQ(m.count, whole.count);
    EXPECT_EQ(m.minIndex, whole.minIndex);
    EXPECT_EQ(m.maxIndex, whole.maxIndex);
  }
}

TEST(ZvkdumpStats, NaNInfinitiesZerosAndFewValues) {
  Bins b;
  const double inf = INFINITY;
  const double nan = NAN;
  const double tiny = 0x1p-1074;
  struct Special {
    const char* what;
    std::vector<double> values;
    size_t nanCount;
    double mean;  // NaN: NaN expected
    double std;
    double min;
    double max;
  };
  const Special specials[] = {
      {"no values", {}, 0, nan, nan, nan, nan},
      {"one value", {5}, 0, 5, 0, 5, 5},
      {"NaN left out", {nan, 2, nan, 4}, 2, 3, std::sqrt(2.0), 2, 4},
      {"every value NaN", {nan, nan}, 2, nan, nan, nan, nan},
      {"an infinity", {1, inf, 2}, 0, inf, nan, 1, inf},
      {"an infinity alone", {nan, -inf}, 1, -inf, 0, -inf, -inf},
      {"both infinities", {-inf, 1, inf}, 0, nan, nan, -inf, inf},
      {"the largest doubles", {1.7e308, 1.7e308}, 0, 1.7e308, 0, 1.7e308, 1.7e308},
      {"a spread past the largest double", {-1.7e308, 1.7e308}, 0, 0, inf, -1.7e308, 1.7e308},
      {"subnormals", {3 * tiny, 5 * tiny}, 0, 4 * tiny, tiny, 3 * tiny, 5 * tiny},
  };
  for (const Special& c : specials) {
    SCOPED_TRACE(c.what);
    const ZdStats s = zd_StatsOf(b.bins, c.values.data(), nullptr, c.values.size(), ZD_ELEM_DOUBLE);
    EXPECT_EQ(s.count, c.values.size());
    EXPECT_EQ(s.nanCount, c.nanCount);
    const double got[] = {s.mean, s.std, s.min, s.max};
    const double want[] = {c.mean, c.std, c.min, c.max};
    for (int k = 0; k < 4; k++) {
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(got[k])) << k << ": " << got[k];
      } else {
        EXPECT_EQ(got[k], want[k]) << k;
      }
    }
  }
  // Zeros: the sum is +0, the least and the largest the first zero.
  const double zeros[] = {-0.0, 0.0, -0.0};
  const ZdStats z = zd_StatsOf(b.bins, zeros, nullptr, 3, ZD_ELEM_DOUBLE);
  EXPECT_TRUE(sameBits(z.mean, 0.0));
  EXPECT_TRUE(sameBits(z.std, 0.0));
  EXPECT_EQ(z.minIndex, 0u);
  EXPECT_EQ(z.maxIndex, 0u);
}

}  // namespace
