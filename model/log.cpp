// Correctly rounded natural logarithm: rt_Log(x) is the double nearest to
// the exact ln(x) for every double x, on every CPU, compiler and C library.
// Only IEEE 754 basic operations (+, -, x, / in double, correctly rounded),
// integer and bit operations are used: no fused multiply-add (the build
// forbids contraction), no long double, no C library mathematics.
//
// Reduction. For x = 2^e * m with m in [1, 2), let j be the top 9 bits of
// m's fraction. From j = 212 on (m >= 1.4140625) m is halved and e raised
// by one, so m lies in [0.707, 1.415) and arguments on both sides of 1 land
// next to 1. A table (log_table.inc, made with MPFR by make_log_constants.c)
// gives per interval a factor r, R / 1024 or (for a halved m) R / 512 with R
// an integer of at most 11 bits, and -ln(r) as three doubles T0 + T1 + T2;
// r = 1 and T = 0 for the two intervals next to 1. Then
//   ln(x) = e ln2 + T + log1p(z),   z = m r - 1,   |z| <= 2^-9,
// and z is exact in one double: m r - 1 is a multiple of 2^-62 of magnitude
// at most 2^-9, so it has at most 53 bits, and it is computed from m = mh +
// ml (mh the top 26 bits) as (mh r - 1) + ml r, where both products and the
// first difference are exact. |ln x| >= 2^-10 whenever e or T is nonzero,
// and |ln x| >= 0.998 |z| otherwise.
//
// Fast path, double-double. With zh the top 26 bits of z and zl = z - zh,
// z^2 / 2 = hh + hl with hh = zh^2 / 2 exact and hl = zl (zh + zl / 2) below
// 2^-25 z^2. The sum e ln2Hi + T0 + z - hh is kept exactly as three doubles
// (ln2Hi has 42 bits and T0 is a multiple of 2^-42, so e ln2Hi + T0 is
// exact; then two fast two-sums), and the rest,
// e ln2Lo + T1 - hl + z^3 p(z) with p(z) = 1/3 - z/4 + ... - z^5/8, is added
// in plain double as one low part. The errors, relative to ln x:
// - truncation of the series after z^8: below 1.003 |z|^8 / 9 / 0.998 when
//   e = T = 0, below |z|^9 / 9 / 2^-10 otherwise; both < 2^-74;
// - z^3 p(z), a term below 1.01 |z|^3 / 3: five roundings of 2^-53 in it and
//   one when it is added, < 2^-69.9 when e = T = 0 and < 2^-68.9 otherwise;
// - ln 2 and T beyond their first two doubles (< 2^-100 |e| and 2^-96), the
//   roundings of hl and of the rest of the low part: < 2^-80.
// So the fast result rh + rl has a relative error below 2^-68.
//
// Rounding test. rh + rl comes from a fast two-sum, so rh is the nearest
// double to rh + rl. The test is rh + rl (1 + 2^-13) == rh, evaluated in
// double. If it holds, rl (1 + 2^-13), rounded, lies within g, half the gap
// from rh to its neighbour on rl's side, so |rl| <= g (1 + 2^-53) / (1 +
// 2^-13) < g (1 - 2^-13 + 2^-25). The exact value is within 2^-68 |ln x| of
// rh + rl, and 2^-68 |ln x| < 1.0001 * 2^-14 g, because |rh| <= 2^54 g on
// either side (also below a power of two, where the gap is half as wide).
// So the exact value is within less than g of rh and rounds to rh: rh is the
// correctly rounded result. The test fails for about one argument in 8,000.
//
// Accurate path (Ziv's second step). The same reduction is evaluated in a
// small binary floating-point format of the file's own: 192-bit integer
// mantissa in 32-bit limbs, with truncating products and sums (relative
// error below 2^-190 each). log1p(z) is its Taylor series to z^16 (truncation
// below 2^-147 relative), ln 2 and T enter as their three-double values
// (errors below 2^-155 and 2^-150 absolute, that is below 2^-150 and 2^-140
// relative to ln x), so the whole result has a relative error below 2^-138.
// The hardest-to-round double arguments of ln
// known from the exhaustive searches lie about 2^-118 |ln x| from the
// nearest midpoint between doubles, so rounding that value to nearest gives the
// correctly rounded ln x for every input; ln x is never exactly a midpoint
// (it is transcendental for every double x other than 1), so ties cannot
// occur.
#include <cstdint>
#include <cstring>

#include "model/blocks.h"
#if TRELVANE_LOG_AVX2_PATH
#include <immintrin.h>
#endif

#include "model/model.h"

namespace {

struct LogTableEntry {
  double r;   // R / 1024, or R / 512 for a halved m; R an integer of at most 11 bits
  double t0;  // -ln(r) = t0 + t1 + t2: t0 on the 2^-42 grid, then nearest doubles
  double t1;
  double t2;
};

#include "model/log_table.inc"

inline uint64_t bitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

inline double doubleOf(uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

const uint64_t kFractionMask = 0x000FFFFFFFFFFFFFull;
const uint64_t kMinNormalBits = 0x0010000000000000ull;
const uint64_t kInfBits = 0x7FF0000000000000ull;
const double kRoundingTestFactor = 0x1.0008p+0;  // 1 + 2^-13

// ---- Exact building blocks -------------------------------------------------

// s + t = a + b exactly when a's exponent is at least b's (or a is 0).
inline void fastTwoSum(double a, double b, double* s, double* t) {
  double sum = a + b;
  *s = sum;
  *t = b - (sum - a);
}

// The reduced argument of a positive normal x: the exponent e, table row j
// and z = m r - 1, exact.
struct LogReduced {
  int e;
  int j;
  double z;
};

// `eShift` is added to the exponent (-54 for a subnormal argument scaled
// by 2^54).
inline LogReduced reduce(uint64_t u, int eShift) {
  LogReduced red;
  int j = static_cast<int>((u >> 43) & 511u);
  int halve = (j + 300) >> 9;  // 1 from j = 212 on: m >= 1.4140625
  red.e = static_cast<int>(u >> 52) - 1023 + halve + eShift;
  red.j = j;
  uint64_t mBits = (u & kFractionMask) | (static_cast<uint64_t>(1023 - halve) << 52);
  double m = doubleOf(mBits);
  double mh = doubleOf(mBits & ~0x7FFFFFFull);  // top 26 bits of m
  double ml = m - mh;
  double r = kLogTable[j].r;
  red.z = (mh * r - 1.0) + ml * r;
  return red;
}

// The fast path's double-double value rh + rl of ln x (relative error below
// 2^-68, |rl| <= ulp(rh) / 2). u holds a positive normal double.
inline void logFastValue(uint64_t u, int eShift, double* rhOut, double* rlOut) {
  LogReduced red = reduce(u, eShift);
  const LogTableEntry& t = kLogTable[red.j];
  double z = red.z;
  double ed = static_cast<double>(red.e);

  // z = zh + zl with zh the top 26 bits: zh^2 / 2 is exact, and the rest of
  // z^2 / 2, zl (zh + zl / 2), is far below the result's last bit, so its
  // own roundings do not matter.
  double zh = doubleOf(bitsOf(z) & ~0x7FFFFFFull);
  double zl = z - zh;
  double hh = (0.5 * zh) * zh;
  double hl = zl * (zh + 0.5 * zl);
  double zz = z * z;
  double q = (kLog1pC4 + z * kLog1pC5) + zz * ((kLog1pC6 + z * kLog1pC7) + zz * kLog1pC8);
  double cubic = (z * zz) * (kLog1pC3 + z * q);  // z^3 (1/3 - z/4 + ... - z^5/8)

  // e ln2Hi + t0 + z - hh exactly as c1 + c2 + b2. a1 is exact: ln2Hi and
  // t0 are multiples of 2^-42 and |a1| < 2^10. The two-sums may be fast
  // ones: a1 is 0, or t0 (at least |z|, as the table's generator checks), or
  // above ln 2 / 2; and |b1| is z or at least 2^-11, far above hh <= 2^-19.
  double a1 = ed * kLn2Hi + t.t0;
  double b1, b2, c1, c2;
  fastTwoSum(a1, z, &b1, &b2);
  fastTwoSum(b1, -hh, &c1, &c2);
  double low = (((b2 + c2) + (t.t1 - hl)) + ed * kLn2Lo) + cubic;
  fastTwoSum(c1, low, rhOut, rlOut);
}

// The rounding test: true when rh is the correctly rounded value of every
// number within the fast path's error of rh + rl (see the file's opening
// comment).
inline bool passesRoundingTest(double rh, double rl) { return rh == rh + rl * kRoundingTestFactor; }

// Fast path: sets *result and returns true when the double-double value
// passes the rounding test.
inline bool logFast(uint64_t u, int eShift, double* result) {
  double rh, rl;
  logFastValue(u, eShift, &rh, &rl);
  *result = rh;
  return passesRoundingTest(rh, rl);
}

// ---- Accurate path: 192-bit binary floating point ----------------------------

const int kLimbs = 6;

// (-1)^negative * W * 2^exponent, W the 192-bit integer of the limbs (limb 0
// most significant); W has its top bit set, or is 0 for the value zero.
struct LogBig {
  int negative;
  int exponent;
  uint32_t limb[kLimbs];
};

inline bool isZero(const LogBig& a) { return a.limb[0] == 0u; }

LogBig bigZero() {
  LogBig z;
  std::memset(&z, 0, sizeof z);
  return z;
}

// Exact for zero and every normal double.
LogBig bigFromDouble(double d) {
  LogBig b = bigZero();
  uint64_t u = bitsOf(d);
  uint64_t field = (u >> 52) & 0x7FFu;
  if (field == 0) return b;  // only zero reaches here: no operand is subnormal
  uint64_t mant = (u & kFractionMask) | (1ull << 52);
  b.negative = static_cast<int>(u >> 63);
  // W = mant << 139: the 53 bits fill limb 0 and the top 21 bits of limb 1.
  b.limb[0] = static_cast<uint32_t>(mant >> 21);
  b.limb[1] = static_cast<uint32_t>((mant & 0x1FFFFFu) << 11);
  b.exponent = static_cast<int>(field) - 1075 - 139;
  return b;
}

// Shifts an n-limb mantissa left until its top bit is set; returns the
// number of places, or -1 when it is zero.
int normaliseLimbs(uint32_t* w, int n) {
  int lead = 0;
  while (lead < n && w[lead] == 0u) ++lead;
  if (lead == n) return -1;
  int bits = 0;
  for (uint32_t top = w[lead]; (top & 0x80000000u) == 0u; top <<= 1) ++bits;
  for (int i = 0; i < n; ++i) {
    uint64_t hi = i + lead < n ? w[i + lead] : 0u;
    uint64_t lo = i + lead + 1 < n ? w[i + lead + 1] : 0u;
    uint64_t pair = (hi << 32) | lo;
    w[i] = static_cast<uint32_t>(bits == 0 ? hi : (pair >> (32 - bits)));
  }
  return 32 * lead + bits;
}

LogBig bigMul(const LogBig& a, const LogBig& b) {
  if (isZero(a) || isZero(b)) return bigZero();
  uint32_t p[2 * kLimbs] = {};
  for (int i = kLimbs - 1; i >= 0; --i) {
    uint64_t carry = 0;
    for (int j = kLimbs - 1; j >= 0; --j) {
      uint64_t t = static_cast<uint64_t>(a.limb[i]) * b.limb[j] + p[i + j + 1] + carry;
      p[i + j + 1] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    p[i] = static_cast<uint32_t>(carry);
  }
  int shift = normaliseLimbs(p, 2 * kLimbs);  // 0 or 1: both factors are normalised
  LogBig r;
  r.negative = a.negative ^ b.negative;
  r.exponent = a.exponent + b.exponent + 32 * kLimbs - shift;
  std::memcpy(r.limb, p, sizeof r.limb);
  return r;
}

// |a| < |b|?
bool magnitudeBelow(const LogBig& a, const LogBig& b) {
  if (a.exponent != b.exponent) return a.exponent < b.exponent;
  for (int i = 0; i < kLimbs; ++i) {
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i];
  }
  return false;
}

LogBig bigAdd(const LogBig& a, const LogBig& b) {
  if (isZero(a)) return b;
  if (isZero(b)) return a;
  const LogBig& big = magnitudeBelow(a, b) ? b : a;
  const LogBig& small = magnitudeBelow(a, b) ? a : b;
  // One guard limb below the six; the smaller operand is shifted right into
  // the seven, and what falls off is dropped.
  const int n = kLimbs + 1;
  uint32_t x[n] = {};
  uint32_t y[n] = {};
  std::memcpy(x, big.limb, sizeof big.limb);
  long d = static_cast<long>(big.exponent) - small.exponent;
  if (d < 32 * n) {
    int limbShift = static_cast<int>(d / 32);
    int bitShift = static_cast<int>(d % 32);
    for (int i = n - 1; i >= 0; --i) {
      int src = i - limbShift;
      uint64_t hi = src >= 0 && src < kLimbs ? small.limb[src] : 0u;
      uint64_t lo = src - 1 >= 0 && src - 1 < kLimbs ? small.limb[src - 1] : 0u;
      uint64_t pair = (lo << 32) | hi;
      y[i] = static_cast<uint32_t>(pair >> bitShift);
    }
  }
  LogBig r;
  r.negative = big.negative;
  r.exponent = big.exponent - 32;  // of the seven-limb mantissa
  if (big.negative == small.negative) {
    uint64_t carry = 0;
    for (int i = n - 1; i >= 0; --i) {
      uint64_t s = static_cast<uint64_t>(x[i]) + y[i] + carry;
      x[i] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    if (carry != 0) {
      for (int i = n - 1; i > 0; --i) x[i] = (x[i] >> 1) | (x[i - 1] << 31);
      x[0] = (x[0] >> 1) | 0x80000000u;
      r.exponent += 1;
    }
  } else {
    uint64_t borrow = 0;
    for (int i = n - 1; i >= 0; --i) {
      uint64_t dv = static_cast<uint64_t>(x[i]) - y[i] - borrow;
      x[i] = static_cast<uint32_t>(dv);
      borrow = (dv >> 63) & 1u;
    }
  }
  int shift = normaliseLimbs(x, n);
  if (shift < 0) return bigZero();
  r.exponent += 32 - shift;
  std::memcpy(r.limb, x, sizeof r.limb);
  return r;
}

LogBig bigNeg(LogBig a) {
  a.negative ^= 1;
  return a;
}

// 1 / n for a small positive integer n (truncated).
LogBig bigReciprocal(uint32_t n) {
  // 2^223 / n over seven limbs (the dividend's top limb is 2^31), then
  // normalised.
  const int len = kLimbs + 1;
  uint32_t q[len] = {};
  uint64_t rem = 0;
  for (int i = 0; i < len; ++i) {
    uint64_t cur = (rem << 32) | (i == 0 ? 0x80000000u : 0u);
    q[i] = static_cast<uint32_t>(cur / n);
    rem = cur % n;
  }
  int shift = normaliseLimbs(q, len);
  LogBig r;
  r.negative = 0;
  r.exponent = -(32 * len - 1) - shift + 32;  // q * 2^-223, normalised, six limbs kept
  std::memcpy(r.limb, q, sizeof r.limb);
  return r;
}

// The nearest double (ties to even) to a value in the normal range or 0.
double bigToDouble(const LogBig& a) {
  if (isZero(a)) return 0.0;
  uint64_t mant = (static_cast<uint64_t>(a.limb[0]) << 21) | (a.limb[1] >> 11);
  uint32_t roundBit = (a.limb[1] >> 10) & 1u;
  uint32_t sticky = a.limb[1] & 0x3FFu;
  for (int i = 2; i < kLimbs; ++i) sticky |= a.limb[i];
  int field = a.exponent + 139 + 52 + 1023;
  if (roundBit != 0u && (sticky != 0u || (mant & 1u) != 0u)) {
    ++mant;
    if (mant == (1ull << 53)) {
      mant >>= 1;
      ++field;
    }
  }
  uint64_t u = (static_cast<uint64_t>(a.negative) << 63) | (static_cast<uint64_t>(field) << 52) |
               (mant & kFractionMask);
  return doubleOf(u);
}

LogBig bigSum3(double a, double b, double c) {
  return bigAdd(bigAdd(bigFromDouble(a), bigFromDouble(b)), bigFromDouble(c));
}

const int kAccurateTerms = 16;  // log1p series to z^16

double logAccurate(uint64_t u, int eShift) {
  LogReduced red = reduce(u, eShift);
  const LogTableEntry& t = kLogTable[red.j];
  LogBig z = bigFromDouble(red.z);
  // log1p(z) = z (1 - z (1/2 - z (1/3 - ... z / 16)))
  LogBig s = bigReciprocal(kAccurateTerms);
  for (uint32_t n = kAccurateTerms - 1; n >= 1; --n) {
    s = bigAdd(bigReciprocal(n), bigNeg(bigMul(z, s)));
  }
  LogBig series = bigMul(z, s);
  LogBig eLn2 = bigMul(bigFromDouble(static_cast<double>(red.e)), bigSum3(kLn2Hi, kLn2Lo, kLn2Lo2));
  LogBig sum = bigAdd(bigAdd(eLn2, bigSum3(t.t0, t.t1, t.t2)), series);
  return bigToDouble(sum);
}

// Zero, subnormal, negative, infinite or NaN arguments (1 is an ordinary
// argument: its z is 0).
inline bool isSpecial(uint64_t u) { return u - kMinNormalBits >= kInfBits - kMinNormalBits; }

double logSpecial(double x, uint64_t u) {
  if ((u & ~(1ull << 63)) == 0) return doubleOf(kInfBits | (1ull << 63));  // -inf
  if (u == kInfBits) return x;
  if (u > kInfBits) return x != x ? x + x : doubleOf(0x7FF8000000000000ull);  // NaN
  // A positive subnormal: 2^54 x is normal and exact.
  uint64_t scaled = bitsOf(x * 0x1p54);
  double r;
  if (logFast(scaled, -54, &r)) return r;
  return logAccurate(scaled, -54);
}

}  // namespace

double rt_Log(double x) {
  uint64_t u = bitsOf(x);
  if (isSpecial(u)) return logSpecial(x, u);
  double r;
  if (logFast(u, 0, &r)) return r;
  return logAccurate(u, 0);
}

// ---- Block form ----------------------------------------------------------------
//
// rt_LogBlock gives each element exactly rt_Log's bits, through the block
// kernels' table (model/kernels.cpp). Where the compiler and CPU allow, four
// lanes at a time run the fast path with AVX2 in the very operation order of
// logFastValue (the same IEEE 754 operations lane by lane, no fused
// multiply-add); a lane whose argument is special or whose result fails the
// rounding test is redone by rt_Log.

void rt_LogBlockScalar(const double* x, double* y, int count) {
  for (int i = 0; i < count; ++i) y[i] = rt_Log(x[i]);
}

#if TRELVANE_LOG_AVX2_PATH
namespace {

__attribute__((target("avx2"))) inline __m256d bitsAnd(__m256d a, __m256i mask) {
  return _mm256_castsi256_pd(_mm256_and_si256(_mm256_castpd_si256(a), mask));
}

}  // namespace

__attribute__((target("avx2"))) void rt_LogBlockAvx2(const double* x, double* y, int count) {
  const __m256i fractionMask = _mm256_set1_epi64x(static_cast<long long>(kFractionMask));
  const __m256i top26 = _mm256_set1_epi64x(static_cast<long long>(~0x7FFFFFFull));
  const __m256i belowNormal = _mm256_set1_epi64x(static_cast<long long>(kMinNormalBits - 1));
  const __m256i inf = _mm256_set1_epi64x(static_cast<long long>(kInfBits));
  const __m256i nineBits = _mm256_set1_epi64x(511);
  const __m256i halveOffset = _mm256_set1_epi64x(300);
  const __m256i exponent1023 = _mm256_set1_epi64x(1023);
  const __m256i two52Bits = _mm256_set1_epi64x(0x4330000000000000ll);
  const __m256d two52Plus1023 = _mm256_set1_pd(0x1p52 + 1023.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const double* table = &kLogTable[0].r;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    __m256d xv = _mm256_loadu_pd(x + i);
    __m256i u = _mm256_castpd_si256(xv);
    // Positive normal lanes: 2^52 - 1 < u < +inf as signed 64-bit integers.
    __m256i normal =
        _mm256_and_si256(_mm256_cmpgt_epi64(u, belowNormal), _mm256_cmpgt_epi64(inf, u));

    __m256i j = _mm256_and_si256(_mm256_srli_epi64(u, 43), nineBits);
    __m256i halve = _mm256_srli_epi64(_mm256_add_epi64(j, halveOffset), 9);
    // e + 1023 as a double, exactly: 2^52 + n has n in its low bits.
    __m256i biased = _mm256_add_epi64(_mm256_srli_epi64(u, 52), halve);
    __m256d ed =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(two52Bits, biased)), two52Plus1023);
    __m256i mBits = _mm256_or_si256(_mm256_and_si256(u, fractionMask),
                                    _mm256_slli_epi64(_mm256_sub_epi64(exponent1023, halve), 52));
    // Special lanes read row 0. Each lane's row (r, t0, t1, t2) is one
    // 32-byte load, and the four rows are transposed into r, t0 and t1:
    // fewer loads than gathering each of the three columns.
    alignas(32) int64_t rows[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(rows), _mm256_and_si256(j, normal));
    const __m256d e0 = _mm256_loadu_pd(table + 4 * rows[0]);
    const __m256d e1 = _mm256_loadu_pd(table + 4 * rows[1]);
    const __m256d e2 = _mm256_loadu_pd(table + 4 * rows[2]);
    const __m256d e3 = _mm256_loadu_pd(table + 4 * rows[3]);
    const __m256d rT1Low = _mm256_unpacklo_pd(e0, e1);   // r0 r1 t1_0 t1_1
    const __m256d t0T2Low = _mm256_unpackhi_pd(e0, e1);  // t0_0 t0_1 t2_0 t2_1
    const __m256d rT1High = _mm256_unpacklo_pd(e2, e3);
    const __m256d t0T2High = _mm256_unpackhi_pd(e2, e3);
    __m256d r = _mm256_permute2f128_pd(rT1Low, rT1High, 0x20);
    __m256d t0 = _mm256_permute2f128_pd(t0T2Low, t0T2High, 0x20);
    __m256d t1 = _mm256_permute2f128_pd(rT1Low, rT1High, 0x31);

    __m256d m = _mm256_castsi256_pd(mBits);
    __m256d mh = bitsAnd(m, top26);
    __m256d ml = _mm256_sub_pd(m, mh);
    __m256d z = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(mh, r), one), _mm256_mul_pd(ml, r));

    __m256d zh = bitsAnd(z, top26);
    __m256d zl = _mm256_sub_pd(z, zh);
    __m256d hh = _mm256_mul_pd(_mm256_mul_pd(half, zh), zh);
    __m256d hl = _mm256_mul_pd(zl, _mm256_add_pd(zh, _mm256_mul_pd(half, zl)));
    __m256d zz = _mm256_mul_pd(z, z);
    __m256d q = _mm256_add_pd(
        _mm256_add_pd(_mm256_set1_pd(kLog1pC4), _mm256_mul_pd(z, _mm256_set1_pd(kLog1pC5))),
        _mm256_mul_pd(zz, _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(kLog1pC6),
                                                      _mm256_mul_pd(z, _mm256_set1_pd(kLog1pC7))),
                                        _mm256_mul_pd(zz, _mm256_set1_pd(kLog1pC8)))));
    __m256d cubic = _mm256_mul_pd(_mm256_mul_pd(z, zz),
                                  _mm256_add_pd(_mm256_set1_pd(kLog1pC3), _mm256_mul_pd(z, q)));

    __m256d a1 = _mm256_add_pd(_mm256_mul_pd(ed, _mm256_set1_pd(kLn2Hi)), t0);
    __m256d b1 = _mm256_add_pd(a1, z);
    __m256d b2 = _mm256_sub_pd(z, _mm256_sub_pd(b1, a1));
    __m256d minusHh = _mm256_sub_pd(_mm256_setzero_pd(), hh);
    __m256d c1 = _mm256_add_pd(b1, minusHh);
    __m256d c2 = _mm256_sub_pd(minusHh, _mm256_sub_pd(c1, b1));
    __m256d low =
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(b2, c2), _mm256_sub_pd(t1, hl)),
                                    _mm256_mul_pd(ed, _mm256_set1_pd(kLn2Lo))),
                      cubic);
    __m256d rh = _mm256_add_pd(c1, low);
    __m256d rl = _mm256_sub_pd(low, _mm256_sub_pd(rh, c1));
    __m256d test = _mm256_add_pd(rh, _mm256_mul_pd(rl, _mm256_set1_pd(kRoundingTestFactor)));
    __m256d passed =
        _mm256_and_pd(_mm256_cmp_pd(rh, test, _CMP_EQ_OQ), _mm256_castsi256_pd(normal));
    int passedLanes = _mm256_movemask_pd(passed);
    if (passedLanes == 0xF) {
      _mm256_storeu_pd(y + i, rh);
    } else {
      double lanes[4];  // the arguments, kept apart from y, which may be x
      _mm256_storeu_pd(lanes, xv);
      _mm256_storeu_pd(y + i, rh);
      for (int k = 0; k < 4; ++k) {
        if ((passedLanes & (1 << k)) == 0) y[i + k] = rt_Log(lanes[k]);
      }
    }
  }
  rt_LogBlockScalar(x + i, y + i, count - i);
}
#endif

void rt_LogBlock(const double* x, double* y, int count) { model_Kernels().logs(x, y, count); }
