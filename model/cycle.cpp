// Distances on the uniform generator's cycle: how many draws lead from one
// state to another.
//
// The generator multiplies by g = 16807 modulo p = 2^31 - 1. g is a
// primitive root of p, so every state 1 ... p - 1 lies on one cycle of
// N = p - 1 draws, and the distance from `from` to `to` is the discrete
// logarithm of to / from to the base g. Baby steps and giant steps find it
// up to a limit: with m = ceil(sqrt(limit + 1)), a sorted table holds g^j
// for j < m, and the giant steps multiply the target by g^-m until it
// meets the table, at most limit / m + 1 times; the distance is then i m + j.
// So a distance up to a stretch of L draws costs about 2 sqrt(L) steps
// (a few hundred for a short run), and one anywhere on the cycle about
// 2 x 46,341. The table (at most 46,341 entries, about 360 KB) is kept for
// the next call with the same m, and then only read: an ensemble's threads
// check their stretches at once after the main thread made the table.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/model.h"

namespace {

const uint64_t kModulus = 2147483647u;  // 2^31 - 1
const uint64_t kGenerator = 16807u;
const uint64_t kMostBabySteps = 46341u;  // the smallest m with m^2 >= 2^31 - 2

// g^j in the upper 32 bits, j in the lower: sorted, the entries are sorted by g^j.
uint64_t babySteps[kMostBabySteps];
uint64_t babyStepCount = 0;  // m of the table as it stands; 0 = none yet

uint64_t mulMod(uint64_t a, uint64_t b) { return (a * b) % kModulus; }

uint64_t powMod(uint64_t base, uint64_t exponent) {
  uint64_t result = 1;
  while (exponent != 0) {
    if (exponent & 1u) result = mulMod(result, base);
    base = mulMod(base, base);
    exponent >>= 1;
  }
  return result;
}

void buildBabySteps(uint64_t m) {
  uint64_t power = 1;
  for (uint64_t j = 0; j < m; ++j) {
    babySteps[j] = (power << 32) | j;
    power = mulMod(power, kGenerator);
  }
  std::sort(babySteps, babySteps + m);
  babyStepCount = m;
}

// j with g^j = value for j < m, or -1.
int64_t babyStepOf(uint64_t value) {
  const uint64_t key = value << 32;
  const uint64_t* end = babySteps + babyStepCount;
  const uint64_t* at = std::lower_bound(static_cast<const uint64_t*>(babySteps), end, key);
  if (at == end || (*at >> 32) != value) return -1;
  return static_cast<int64_t>(*at & 0xFFFFFFFFu);
}

bool isState(uint32_t state) { return state >= 1u && state < kModulus; }

// The smallest m with m^2 >= count.
uint64_t ceilSqrt(uint64_t count) {
  uint64_t m = static_cast<uint64_t>(std::sqrt(static_cast<double>(count)));
  while (m * m < count) ++m;
  while (m > 1 && (m - 1) * (m - 1) >= count) --m;
  return m < 1 ? 1 : m;
}

}  // namespace

uint64_t rt_UniformDistanceWithin(uint32_t from, uint32_t to, uint64_t limit) {
  if (!isState(from) || !isState(to)) return UINT64_MAX;
  if (limit > rtUniformCycle - 1) limit = rtUniformCycle - 1;
  const uint64_t m = ceilSqrt(limit + 1);
  if (babyStepCount != m) buildBabySteps(m);
  // The target g^d = to / from; the inverse of `from` by Fermat's little theorem.
  uint64_t target = mulMod(to, powMod(from, kModulus - 2));
  const uint64_t giantStep = powMod(kGenerator, rtUniformCycle - m);  // g^-m
  for (uint64_t i = 0; i <= limit / m; ++i) {
    const int64_t j = babyStepOf(target);
    // The first match is the smallest distance: each d below (i + 1) m is
    // i' m + j for one i' <= i and one j < m.
    if (j >= 0) {
      const uint64_t d = i * m + static_cast<uint64_t>(j);
      return d <= limit ? d : UINT64_MAX;
    }
    target = mulMod(target, giantStep);
  }
  return UINT64_MAX;
}

uint64_t rt_UniformDistance(uint32_t from, uint32_t to) {
  return rt_UniformDistanceWithin(from, to, rtUniformCycle - 1);
}
