/* Generates tests/data/log-table.txt: arguments of the natural logarithm with
 * their correctly rounded results, computed with MPFR, for log_test.
 *
 * Not part of the build (the tests need neither MPFR nor this program); run
 * once and commit the output:
 *   cc -O2 -o /tmp/make_log_table tests/data/make_log_table.c -lmpfr -lgmp
 *   /tmp/make_log_table < tests/data/log-closest-arguments.txt > tests/data/log-table.txt
 *
 * Standard input holds further arguments, one hexadecimal float a line: the
 * ones where the fast path of rt_Log came closest to its rounding test in a
 * search over random arguments. The table itself covers special values,
 * subnormals, every power of two with its neighbours, arguments next to 1
 * from both sides, the edges of the reduction's 512 mantissa intervals,
 * every exponent with random mantissas, dense random arguments in (0, 1],
 * and the sums of squares s the model's own Gaussian draws take the
 * logarithm of. MPFR rounds ln(x) to nearest at 53 bits directly, so each
 * result is the correctly rounded one. The arguments come from a fixed
 * generator: the output is the same on every run. */
#include <math.h>
#include <mpfr.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static mpfr_t mx, my;

static void emit(double x) {
  double y;
  if (isnan(x) || x < 0.0) {
    y = NAN;
  } else if (x == 0.0) {
    y = -INFINITY;
  } else if (isinf(x)) {
    y = INFINITY;
  } else {
    mpfr_set_d(mx, x, MPFR_RNDN); /* exact */
    mpfr_log(my, mx, MPFR_RNDN);  /* correctly rounded at 53 bits */
    y = mpfr_get_d(my, MPFR_RNDN);
  }
  printf("%a %a\n", x, y);
}

static double fromBits(uint64_t u) {
  double d;
  memcpy(&d, &u, sizeof d);
  return d;
}

static uint64_t bitsOf(double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  return u;
}

static uint64_t rngState = 0x2545F4914F6CDD1Dull;
static uint64_t nextRandom(void) { /* xorshift64 */
  rngState ^= rngState << 13;
  rngState ^= rngState >> 7;
  rngState ^= rngState << 17;
  return rngState;
}

/* The model's uniform draw from seed 41 (prepared state 41 << 16). */
static uint32_t modelState = 41u << 16;
static double modelUniform(void) {
  modelState = (uint32_t)(((uint64_t)modelState * 16807u) % 2147483647u);
  return (double)modelState * 4.656612875245797e-10;
}

int main(void) {
  mpfr_init2(mx, 64);
  mpfr_init2(my, 53);
  printf("# ln(x) correctly rounded, computed with MPFR by make_log_table.c.\n");
  printf("# One line each: argument, then result, as C99 hexadecimal floats.\n");

  /* Special values and a few exact anchors. */
  emit(0.0);
  emit(-0.0);
  emit(INFINITY);
  emit(-INFINITY);
  emit(NAN);
  emit(-1.0);
  emit(-0x1p-1074);
  emit(-0x1.fffffffffffffp+1023);
  emit(1.0);
  emit(2.0);
  emit(0.5);
  emit(0x1.fffffffffffffp+1023);
  emit(0x1p-1022);
  emit(0x1p-1074);

  /* Every power of two (subnormal ones included) and its neighbours. */
  for (int k = -1074; k <= 1023; ++k) {
    double p = ldexp(1.0, k);
    uint64_t u = bitsOf(p);
    for (int d = -2; d <= 2; ++d) {
      if (u + d == 0 || (u + d) >= 0x7FF0000000000000ull) continue;
      emit(fromBits(u + d));
    }
  }

  /* Next to 1 from both sides: 1 + k ulp and 1 - k ulp, and 1 +- 2^-k. */
  for (int k = 1; k <= 3000; ++k) {
    emit(fromBits(0x3FF0000000000000ull + k));
    emit(fromBits(0x3FF0000000000000ull - k));
  }
  for (int k = 1; k <= 53; ++k) {
    emit(1.0 + ldexp(1.0, -k));
    emit(1.0 - ldexp(1.0, -k - 1));
  }

  /* The edges of the 512 mantissa intervals, in three binades. */
  const int binades[] = {0, -1, 7};
  for (int b = 0; b < 3; ++b) {
    for (int j = 1; j < 512; ++j) {
      double edge = ldexp(1.0 + j / 512.0, binades[b]);
      uint64_t u = bitsOf(edge);
      emit(fromBits(u - 1));
      emit(edge);
      emit(fromBits(u + 1));
    }
  }

  /* Random subnormals. */
  for (int i = 0; i < 2000; ++i) {
    uint64_t u = nextRandom() & 0x000FFFFFFFFFFFFFull;
    if (u != 0) emit(fromBits(u));
  }

  /* Every exponent, four random mantissas each. */
  for (uint64_t field = 1; field < 0x7FF; ++field) {
    for (int i = 0; i < 4; ++i) {
      emit(fromBits((field << 52) | (nextRandom() & 0x000FFFFFFFFFFFFFull)));
    }
  }

  /* Dense random arguments in (0, 1]: uniform, and uniform in exponent. */
  for (int i = 0; i < 20000; ++i) {
    double x = (double)(nextRandom() >> 11) * 0x1p-53;
    if (x != 0.0) emit(x);
  }
  for (int i = 0; i < 5000; ++i) {
    uint64_t field = 1 + nextRandom() % 1023; /* exponents of [2^-1022, 1) */
    emit(fromBits((field << 52) | (nextRandom() & 0x000FFFFFFFFFFFFFull)));
  }

  /* The sums of squares the model's polar draws take the logarithm of. */
  for (int n = 0; n < 10000;) {
    double x = 2.0 * modelUniform() - 1.0;
    double y = 2.0 * modelUniform() - 1.0;
    double s = x * x + y * y;
    if (s <= 1.0) {
      emit(s);
      ++n;
    }
  }

  /* The arguments closest to the fast path's rounding test. */
  char line[128];
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (line[0] == '#' || line[0] == '\n') continue;
    emit(strtod(line, NULL));
  }
  mpfr_clears(mx, my, (mpfr_ptr)0);
  return 0;
}
