// Distances on the uniform generator's cycle: how many draws lead from one
// state to another.
//
// The generator multiplies by g = 16807 modulo p = 2^31 - 1. g is a
// primitive root of p, so every state 1 ... p - 1 lies on one cycle of
// N = p - 1 draws, and the distance from `from` to `to` is the discrete
// logarithm of to / from to the base g. Baby steps and giant steps find it:
// with m = 46341 (m^2 >= N), a sorted table holds g^j for j < m, and the
// giant steps multiply the target by g^-m until it meets the table, at most
// m times; the distance is then i m + j. The table (46,341 entries, built
// on the first call, about 360 KB) is shared by every later call; only the
// program's main thread asks.
#include <algorithm>
#include <cstdint>

#include "model/model.h"

namespace {

const uint64_t kModulus = 2147483647u;  // 2^31 - 1
const uint64_t kGenerator = 16807u;
const uint32_t kBabySteps = 46341u;  // the smallest m with m^2 >= 2^31 - 2

// g^j in the upper 32 bits, j in the lower: sorted, the entries are sorted by g^j.
uint64_t babySteps[kBabySteps];
bool babyStepsBuilt = false;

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

void buildBabySteps() {
  uint64_t power = 1;
  for (uint32_t j = 0; j < kBabySteps; ++j) {
    babySteps[j] = (power << 32) | j;
    power = mulMod(power, kGenerator);
  }
  std::sort(babySteps, babySteps + kBabySteps);
  babyStepsBuilt = true;
}

// j with g^j = value for j < m, or -1.
long babyStepOf(uint64_t value) {
  const uint64_t key = value << 32;
  const uint64_t* at = std::lower_bound(babySteps, babySteps + kBabySteps, key);
  if (at == babySteps + kBabySteps || (*at >> 32) != value) return -1;
  return static_cast<long>(*at & 0xFFFFFFFFu);
}

bool isState(uint32_t state) { return state >= 1u && state < kModulus; }

}  // namespace

uint64_t rt_UniformDistance(uint32_t from, uint32_t to) {
  if (!isState(from) || !isState(to)) return UINT64_MAX;
  if (!babyStepsBuilt) buildBabySteps();
  // The target g^d = to / from; the inverse of `from` by Fermat's little theorem.
  uint64_t target = mulMod(to, powMod(from, kModulus - 2));
  const uint64_t giantStep = powMod(kGenerator, rtUniformCycle - kBabySteps);  // g^-m
  for (uint64_t i = 0; i < kBabySteps; ++i) {
    const long j = babyStepOf(target);
    // The first match is the smallest distance: every d < N is i m + j
    // for one i < m and one j < m.
    if (j >= 0) return i * kBabySteps + static_cast<uint64_t>(j);
    target = mulMod(target, giantStep);
  }
  return UINT64_MAX;  // unreachable for states of the cycle
}
