// Development check of rt_Log against MPFR over random arguments; not part
// of the build (the test suite needs neither MPFR nor this program).
// Built from the top of the tree with one command (the next two lines):
//   g++ -O2 -std=c++17 -ffp-contract=off -I. -o /tmp/check_log_mpfr
//       tests/data/check_log_mpfr.cpp -lmpfr -lgmp
//   /tmp/check_log_mpfr 26000000 21    # count, seed; run several seeds at once
// It includes model/log.cpp to reach the fast path itself. Of every ten
// arguments seven are uniform in (0, 1), one lies within 2^-9 of 1 and two
// are random bit patterns of positive finite doubles. Each rt_Log result is
// compared with MPFR's correctly rounded ln; every 64th argument also goes
// through the accurate path alone, and the fast path's relative error is
// measured at 300 bits. Arguments whose fast result fails the rounding test
// are printed as "ACC x" (the closest-argument list of make_log_table.c).
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "model/log.cpp"

namespace {

mpfr_t mx, my, exact, diff;

double reference(double x) {
  mpfr_set_d(mx, x, MPFR_RNDN);
  mpfr_log(my, mx, MPFR_RNDN);
  return mpfr_get_d(my, MPFR_RNDN);
}

uint64_t rng = 88172645463325252ull;
uint64_t nextRandom() {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

double maxError = 0.0;
double maxErrorAt = 0.0;

// |rh + rl - ln x| / |ln x| of the fast path.
void measureFastError(double x) {
  double rh, rl;
  logFastValue(bitsOf(x), 0, &rh, &rl);
  mpfr_set_d(mx, x, MPFR_RNDN);
  mpfr_log(exact, mx, MPFR_RNDN);
  mpfr_set_d(diff, rh, MPFR_RNDN);
  mpfr_add_d(diff, diff, rl, MPFR_RNDN);
  mpfr_sub(diff, diff, exact, MPFR_RNDN);
  mpfr_div(diff, diff, exact, MPFR_RNDN);
  double e = std::fabs(mpfr_get_d(diff, MPFR_RNDN));
  if (e > maxError) {
    maxError = e;
    maxErrorAt = x;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
  rng += seed * 0x9E3779B97F4A7C15ull;
  mpfr_init2(mx, 64);
  mpfr_init2(my, 53);
  mpfr_init2(exact, 300);
  mpfr_init2(diff, 300);
  long mismatches = 0, accurate = 0, accurateMismatches = 0, checked = 0, below1 = 0;
  for (long i = 0; i < n; ++i) {
    uint64_t r = nextRandom();
    double x;
    int kind = static_cast<int>(i % 10);
    if (kind < 7) {
      x = static_cast<double>(r >> 11) * 0x1p-53;
      if (x == 0.0) continue;
      ++below1;
    } else if (kind < 8) {
      x = 1.0 + (static_cast<double>(static_cast<int64_t>(r >> 20)) - 0x1p43) * 0x1p-52;
    } else {
      uint64_t u = r & 0x7FFFFFFFFFFFFFFFull;
      if (u >= kInfBits || u == 0) continue;
      x = doubleOf(u);
    }
    ++checked;
    double got = rt_Log(x);
    double want = reference(x);
    if (bitsOf(got) != bitsOf(want)) {
      if (++mismatches <= 20) std::printf("MISMATCH %a %a %a\n", x, got, want);
    }
    uint64_t u = bitsOf(x);
    if (isSpecial(u)) continue;  // subnormals: covered by rt_Log above
    double fast;
    if (!logFast(u, 0, &fast)) {
      ++accurate;
      std::printf("ACC %a\n", x);
    }
    if (i % 64 == 0) {
      if (bitsOf(logAccurate(u, 0)) != bitsOf(want)) {
        if (++accurateMismatches <= 20) std::printf("ACCURATE MISMATCH %a\n", x);
      }
      measureFastError(x);
    }
  }
  std::printf(
      "checked=%ld in (0,1)=%ld mismatches=%ld accurate path=%ld accurate-only mismatches=%ld "
      "largest fast-path error=2^%.2f at %a\n",
      checked, below1, mismatches, accurate, accurateMismatches, std::log2(maxError), maxErrorAt);
  mpfr_clears(mx, my, exact, diff, static_cast<mpfr_ptr>(nullptr));
  return mismatches == 0 && accurateMismatches == 0 ? 0 : 1;
}
