// Statistics of one data part for the tree, fed a piece at a time, summed
// exactly (zvkdump_stats.h says what each figure is).
//
// A double is +-m 2^(e - 1075), m an integer below 2^53 and e its exponent
// field (1 for subnormals). Its bin is e: the bin's sum takes +-m, and its
// square m^2 = h^2 2^52 + 2 h l 2^26 + l^2 (m = h 2^26 + l) goes in three
// pieces, each below 2^54, so that 1024 values fit the 64-bit bins. Carried
// out, the bin adds its sum at bit e - 1 of the sum's digits and its pieces
// at bits 2 (e - 1), + 27 and + 52 of the squares'. A digit is an int64_t
// that takes additions below 2^33 until its carries are taken (at most
// kPendingLimit of them, far from overflow); the sum's top digit holds its
// sign. The results divide those integers by n and round once
// (nearestDouble), in a few wide integers that live for the division alone.
#include "zvkdump_stats.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/platform.h"

// The statistics are the same bits on every build only when each double
// operation is rounded to double at once, never held wider (x87).
static_assert(FLT_EVAL_METHOD == 0,
              "FLT_EVAL_METHOD is not 0: this target evaluates double arithmetic in wider "
              "registers (x87); on 32-bit x86 build with -msse2 -mfpmath=sse");
// Carries are taken by shifting signed digits right, which must round down.
static_assert((-1 >> 1) == -1, "signed right shift is not arithmetic on this compiler");

namespace {

const size_t kBinValues = 1024;           // values the bins hold before they are carried
const uint32_t kPendingLimit = 1u << 28;  // additions into a digit before its carries are taken
const uint64_t kLow32 = 0xffffffffu;
const int kExponents = 2048;
const int kWideDigits = 2 * ZD_SUM_DIGITS + 4;  // S^2 and n Q

}  // namespace

struct ZdBin {
  uint64_t sum;   // of +-m, modulo 2^64: a signed sum below 2^63
  uint64_t low;   // of l^2
  uint64_t mid;   // of h l
  uint64_t high;  // of h^2
};

struct ZdBins {
  ZdBin bin[kExponents];
};

namespace {

// ---------------------------------------------------------------- digits

int64_t floorShift32(int64_t v) { return v >> 32; }

int64_t asSigned(uint64_t u) {
  return u < (uint64_t{1} << 63) ? static_cast<int64_t>(u) : -static_cast<int64_t>(~u) - 1;
}

// Makes digits [from, to) part of the range [*low, *high), zeroing those
// that join it.
void widen(int64_t* d, int* low, int* high, int from, int to) {
  if (*low == *high) {
    memset(d + from, 0, static_cast<size_t>(to - from) * sizeof(int64_t));
    *low = from;
    *high = to;
    return;
  }
  if (from < *low) {
    memset(d + from, 0, static_cast<size_t>(*low - from) * sizeof(int64_t));
    *low = from;
  }
  if (to > *high) {
    memset(d + *high, 0, static_cast<size_t>(to - *high) * sizeof(int64_t));
    *high = to;
  }
}

// Adds v 2^bit to the digits: three of them, each by less than 2^33.
void addUnsigned(int64_t* d, int* low, int* high, uint64_t v, int bit) {
  const int q = bit >> 5;
  const int r = bit & 31;
  widen(d, low, high, q, q + 3);
  const uint64_t lo = (v & kLow32) << r;
  const uint64_t hi = (v >> 32) << r;
  d[q] += static_cast<int64_t>(lo & kLow32);
  d[q + 1] += static_cast<int64_t>((lo >> 32) + (hi & kLow32));
  d[q + 2] += static_cast<int64_t>(hi >> 32);
}

void addSigned(int64_t* d, int* low, int* high, int64_t v, int bit) {
  const int q = bit >> 5;
  const int r = bit & 31;
  widen(d, low, high, q, q + 3);
  const uint64_t lo = (static_cast<uint64_t>(v) & kLow32) << r;
  const int64_t hi = floorShift32(v) * (int64_t{1} << r);  // |hi| <= 2^62
  d[q] += static_cast<int64_t>(lo & kLow32);
  d[q + 1] += static_cast<int64_t>((lo >> 32) + (static_cast<uint64_t>(hi) & kLow32));
  d[q + 2] += floorShift32(hi);
}

// Takes the carries: every digit but the top one in [0, 2^32), the top one
// holding the rest (the sign of the whole), below 2^31 in magnitude unless
// it is the last digit there is.
void takeCarries(int64_t* d, int* low, int* high, int capacity) {
  if (*low == *high) {
    return;
  }
  int64_t carry = 0;
  for (int i = *low; i + 1 < *high; i++) {
    const int64_t v = d[i] + carry;
    carry = floorShift32(v);
    d[i] = v - carry * (int64_t{1} << 32);
  }
  d[*high - 1] += carry;
  const int64_t top = d[*high - 1];
  if ((top >= (int64_t{1} << 31) || top <= -(int64_t{1} << 31)) && *high < capacity) {
    d[*high - 1] = top - floorShift32(top) * (int64_t{1} << 32);
    d[(*high)++] = floorShift32(top);
  }
}

void takeAllCarries(ZdExact* x) {
  takeCarries(x->sum, &x->sumLow, &x->sumHigh, ZD_SUM_DIGITS);
  takeCarries(x->squares, &x->squaresLow, &x->squaresHigh, ZD_SQUARE_DIGITS);
  x->pending = 0;
}

// Carries the bins of exponents [eLo, eHi] into the digits, zeroing them.
void carryBins(ZdExact* x, ZdBins* bins, int eLo, int eHi) {
  for (int e = eLo; e <= eHi; e++) {
    ZdBin* b = &bins->bin[e];
    const int at = e - 1;
    if (b->sum != 0) {
      addSigned(x->sum, &x->sumLow, &x->sumHigh, asSigned(b->sum), at);
    }
    if (b->low != 0) {
      addUnsigned(x->squares, &x->squaresLow, &x->squaresHigh, b->low, 2 * at);
    }
    if (b->mid != 0) {
      addUnsigned(x->squares, &x->squaresLow, &x->squaresHigh, b->mid, 2 * at + 27);
    }
    if (b->high != 0) {
      addUnsigned(x->squares, &x->squaresLow, &x->squaresHigh, b->high, 2 * at + 52);
    }
    memset(b, 0, sizeof *b);
    x->pending += 4;
  }
  if (x->pending >= kPendingLimit) {
    takeAllCarries(x);
  }
}

// ---------------------------------------------------------------- values

// The sums of v[0, n) (at most kBinValues values) into the bins, NaN and
// infinities counted apart; then the bins into the digits.
void sumChunk(ZdExact* x, ZdBins* bins, const double* v, size_t n) {
  const uint64_t fraction = (uint64_t{1} << 52) - 1;
  const uint64_t lowHalf = (uint64_t{1} << 26) - 1;
  uint32_t eLo = kExponents;
  uint32_t eHi = 0;
  for (size_t i = 0; i < n; i++) {
    uint64_t bits;
    memcpy(&bits, &v[i], sizeof bits);
    const uint32_t field = static_cast<uint32_t>(bits >> 52) & 0x7ff;
    if (field == 0x7ff) {
      if ((bits & fraction) != 0) {
        x->nanCount++;
      } else if ((bits >> 63) != 0) {
        x->negativeInfinities++;
      } else {
        x->positiveInfinities++;
      }
      continue;
    }
    const uint64_t m = (bits & fraction) | (static_cast<uint64_t>(field != 0) << 52);
    const uint32_t e = field | static_cast<uint32_t>(field == 0);
    const uint64_t negative = 0 - (bits >> 63);
    const uint64_t h = m >> 26;
    const uint64_t l = m & lowHalf;
    ZdBin* b = &bins->bin[e];
    b->sum += (m ^ negative) - negative;
    b->low += l * l;
    b->mid += h * l;
    b->high += h * h;
    eLo = e < eLo ? e : eLo;
    eHi = e > eHi ? e : eHi;
  }
  if (eLo <= eHi) {
    carryBins(x, bins, static_cast<int>(eLo), static_cast<int>(eHi));
  }
}

// Orders two stored 64-bit integers of a part of type `type`.
int compareWide(uint32_t type, int64_t a, int64_t b) {
  if (type == ZD_ELEM_UINT64) {
    const uint64_t x = static_cast<uint64_t>(a);
    const uint64_t y = static_cast<uint64_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

bool hasValue(const ZdExact* x) { return x->count != x->nanCount; }

// The least and the largest of v[0, n) (the first of equal ones; NaN,
// which compares false, never), those of a set that already has a value.
void extendDoubles(ZdExact* x, const double* v, size_t n, size_t index) {
  double lo = x->min;
  double hi = x->max;
  size_t loAt = x->minIndex;
  size_t hiAt = x->maxIndex;
  for (size_t i = 0; i < n; i++) {
    const double y = v[i];
    if (y < lo) {
      lo = y;
      loAt = index + i;
    }
    if (y > hi) {
      hi = y;
      hiAt = index + i;
    }
  }
  x->min = lo;
  x->max = hi;
  x->minIndex = loAt;
  x->maxIndex = hiAt;
}

void extendWide(ZdExact* x, const double* v, const int64_t* wide, size_t n, size_t index) {
  for (size_t i = 0; i < n; i++) {
    if (compareWide(x->wideType, wide[i], x->minWide) < 0) {
      x->min = v[i];
      x->minIndex = index + i;
      x->minWide = wide[i];
    }
    if (compareWide(x->wideType, wide[i], x->maxWide) > 0) {
      x->max = v[i];
      x->maxIndex = index + i;
      x->maxWide = wide[i];
    }
  }
}

// ---------------------------------------------------------------- wide integers

// A nonnegative integer: digits of 32 bits, digit i weighing 2^(32 i),
// those outside [low, high) 0.
struct Wide {
  uint32_t d[kWideDigits];
  int low;
  int high;
};

void trim(Wide* w) {
  while (w->high > w->low && w->d[w->high - 1] == 0) {
    w->high--;
  }
  while (w->low < w->high && w->d[w->low] == 0) {
    w->low++;
  }
  if (w->low == w->high) {
    w->low = w->high = 0;
  }
}

uint32_t digitOf(const Wide* w, int i) { return i >= w->low && i < w->high ? w->d[i] : 0; }

// The magnitude of a digit sum (its carries taken), and whether it is
// negative.
void wideOf(const int64_t* digits, int low, int high, int capacity, Wide* w, bool* negative) {
  int64_t d[ZD_SQUARE_DIGITS];
  memcpy(d + low, digits + low, static_cast<size_t>(high - low) * sizeof(int64_t));
  takeCarries(d, &low, &high, capacity);
  *negative = low != high && d[high - 1] < 0;
  if (*negative) {
    for (int i = low; i < high; i++) {
      d[i] = -d[i];
    }
    takeCarries(d, &low, &high, capacity);
  }
  w->low = low;
  w->high = high;
  for (int i = low; i < high; i++) {
    w->d[i] = static_cast<uint32_t>(d[i]);
  }
  trim(w);
}

// p = a b.
void multiply(const Wide* a, const Wide* b, Wide* p) {
  p->low = p->high = 0;
  if (a->low == a->high || b->low == b->high) {
    return;
  }
  p->low = a->low + b->low;
  p->high = a->high + b->high;
  memset(p->d + p->low, 0, static_cast<size_t>(p->high - p->low) * sizeof(uint32_t));
  for (int i = a->low; i < a->high; i++) {
    uint64_t carry = 0;
    for (int j = b->low; j < b->high; j++) {
      const uint64_t t = p->d[i + j] + static_cast<uint64_t>(a->d[i]) * b->d[j] + carry;
      p->d[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    p->d[i + b->high] = static_cast<uint32_t>(carry);
  }
  trim(p);
}

// a -= b, where a >= b.
void subtract(Wide* a, const Wide* b) {
  if (b->low == b->high) {
    return;
  }
  const int low = a->low < b->low ? a->low : b->low;
  for (int i = low; i < a->low; i++) {
    a->d[i] = 0;
  }
  a->low = low;
  int64_t borrow = 0;
  for (int i = low; i < a->high; i++) {
    const int64_t t = static_cast<int64_t>(a->d[i]) - digitOf(b, i) - borrow;
    borrow = t < 0 ? 1 : 0;
    a->d[i] = static_cast<uint32_t>(t + borrow * (int64_t{1} << 32));
  }
  trim(a);
}

int bitLength64(uint64_t v) {
  int n = 0;
  for (int step = 32; step > 0; step /= 2) {
    if ((v >> step) != 0) {
      v >>= step;
      n += step;
    }
  }
  return n + static_cast<int>(v);
}

int bitLength(const Wide* w) {
  return w->low == w->high ? 0 : 32 * (w->high - 1) + bitLength64(w->d[w->high - 1]);
}

int floorDiv32(int v) { return v >= 0 ? v / 32 : -((-v + 31) / 32); }

// Bits [t, t + 32) of w (t may be negative: the bits below 0 are 0).
uint32_t bitsAt(const Wide* w, int t) {
  const int q = floorDiv32(t);
  const int r = t - 32 * q;
  if (r == 0) {
    return digitOf(w, q);
  }
  return (digitOf(w, q) >> r) | (digitOf(w, q + 1) << (32 - r));
}

// Whether w has a bit set below bit t.
bool anyBelow(const Wide* w, int t) {
  const int q = floorDiv32(t);
  for (int i = w->low; i < w->high && i < q; i++) {
    if (w->d[i] != 0) {
      return true;
    }
  }
  const int r = t - 32 * q;
  return r != 0 && (digitOf(w, q) & ((uint32_t{1} << r) - 1)) != 0;
}

// q and r of the 128-bit x = hi 2^64 + lo divided by n, where x / n < 2^64.
void divide128(uint64_t hi, uint64_t lo, uint64_t n, uint64_t* q, uint64_t* r) {
  if (n <= kLow32) {
    // Digit by digit from the first that is not 0.
    const uint64_t digits[4] = {hi >> 32, hi & kLow32, lo >> 32, lo & kLow32};
    int d = 0;
    while (d < 3 && digits[d] == 0) {
      d++;
    }
    uint64_t quotient = 0;
    uint64_t rest = 0;
    for (; d < 4; d++) {
      const uint64_t now = (rest << 32) | digits[d];
      quotient = (quotient << 32) | (now / n);
      rest = now % n;
    }
    *q = quotient;
    *r = rest;
    return;
  }
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 127; bit >= 0; bit--) {
    const bool over = (rest >> 63) != 0;
    const uint64_t next = bit >= 64 ? (hi >> (bit - 64)) & 1 : (lo >> bit) & 1;
    rest = (rest << 1) | next;
    quotient <<= 1;
    if (over || rest >= n) {
      rest -= n;
      quotient |= 1;
    }
  }
  *q = quotient;
  *r = rest;
}

// x 2^scale / n = (q + f) 2^e with an integer q of 63 or 64 bits and
// f in [0, 1), sticky when f > 0; x not 0.
void quotientOf(const Wide* x, uint64_t n, int scale, uint64_t* q, bool* sticky, int* e) {
  const int t = bitLength(x) - (63 + bitLength64(n));
  const uint64_t hi = static_cast<uint64_t>(bitsAt(x, t + 96)) << 32 | bitsAt(x, t + 64);
  const uint64_t lo = static_cast<uint64_t>(bitsAt(x, t + 32)) << 32 | bitsAt(x, t);
  uint64_t rest = 0;
  divide128(hi, lo, n, q, &rest);
  *sticky = rest != 0 || anyBelow(x, t);
  *e = t + scale;
}

// The 53-bit significand and its scale that (q + f) 2^e rounds to, ties to
// even, no lower than `least` (the double's subnormals); q of 63 or 64 bits.
void nearest(uint64_t q, bool sticky, int e, int least, uint64_t* kept, int* lsb) {
  int at = bitLength64(q) - 53 + e;
  at = at < least ? least : at;
  const int drop = at - e;  // at least 10
  *lsb = at;
  if (drop > 64) {  // below half the least step
    *kept = 0;
    return;
  }
  const uint64_t k = drop == 64 ? 0 : q >> drop;
  const uint64_t rest = drop == 64 ? q : q & ((uint64_t{1} << drop) - 1);
  const uint64_t half = uint64_t{1} << (drop - 1);
  const bool up = rest > half || (rest == half && (sticky || (k & 1) != 0));
  *kept = k + (up ? 1 : 0);
}

// The double nearest x 2^scale / n.
double nearestDouble(const Wide* x, uint64_t n, int scale) {
  if (x->low == x->high) {
    return 0.0;
  }
  uint64_t q;
  bool sticky;
  int e;
  quotientOf(x, n, scale, &q, &sticky, &e);
  uint64_t kept;
  int lsb;
  nearest(q, sticky, e, -1074, &kept, &lsb);
  return std::ldexp(static_cast<double>(kept), lsb);  // exact, or an overflow to infinity
}

// ---------------------------------------------------------------- results

// S, the sum's magnitude and sign, and n Q - S^2.
void spreadOf(const ZdExact* x, uint64_t n, Wide* sum, bool* negative, Wide* spread) {
  wideOf(x->sum, x->sumLow, x->sumHigh, ZD_SUM_DIGITS, sum, negative);
  Wide squares;
  bool never;
  wideOf(x->squares, x->squaresLow, x->squaresHigh, ZD_SQUARE_DIGITS, &squares, &never);
  Wide count;
  count.low = 0;
  count.high = 2;
  count.d[0] = static_cast<uint32_t>(n & kLow32);
  count.d[1] = static_cast<uint32_t>(n >> 32);
  trim(&count);
  multiply(&squares, &count, spread);
  Wide square;
  multiply(sum, sum, &square);
  subtract(spread, &square);
}

void m2Of(const Wide* spread, uint64_t n, uint64_t* mantissa, int* exponent) {
  *mantissa = 0;
  *exponent = 0;
  if (spread->low == spread->high) {
    return;
  }
  uint64_t q;
  bool sticky;
  int e;
  quotientOf(spread, n, -2148, &q, &sticky, &e);
  nearest(q, sticky, e, -1000000, mantissa, exponent);
}

// sqrt(M2 / (n - 1)) at a scale of a power of four.
double stdOf(uint64_t mantissa, int exponent, uint64_t n) {
  if (mantissa == 0) {
    return 0.0;
  }
  double m = static_cast<double>(mantissa);
  if (exponent % 2 != 0) {
    m *= 2.0;
    exponent--;
  }
  return std::ldexp(std::sqrt(m / static_cast<double>(n - 1)), exponent / 2);
}

}  // namespace

ZdBins* zd_BinsNew() { return static_cast<ZdBins*>(rt_Calloc(1, sizeof(ZdBins))); }

void zd_BinsFree(ZdBins* bins) { rt_Free(bins); }

void zd_ExactStart(ZdExact* exact, uint32_t elementType) {
  // The digits are written only as they join the range.
  memset(exact, 0, offsetof(ZdExact, sum));
  exact->min = exact->max = NAN;
  exact->wideType = elementType == ZD_ELEM_INT64 || elementType == ZD_ELEM_UINT64 ? elementType : 0;
  exact->sumLow = exact->sumHigh = exact->squaresLow = exact->squaresHigh = 0;
  exact->pending = 0;
}

void zd_ExactAdd(ZdExact* exact, ZdBins* bins, const double* v, const void* wide, size_t n,
                 size_t index) {
  const int64_t* w = exact->wideType != 0 ? static_cast<const int64_t*>(wide) : nullptr;
  size_t from = 0;
  if (!hasValue(exact)) {
    // The first value that is not NaN starts the extent.
    while (from < n && std::isnan(v[from])) {
      from++;
    }
    if (from < n) {
      exact->min = exact->max = v[from];
      exact->minIndex = exact->maxIndex = index + from;
      exact->minWide = exact->maxWide = w != nullptr ? w[from] : 0;
    }
  }
  if (w != nullptr) {
    extendWide(exact, v + from, w + from, n - from, index + from);
  } else {
    extendDoubles(exact, v + from, n - from, index + from);
  }
  for (size_t done = 0; done < n; done += kBinValues) {
    sumChunk(exact, bins, v + done, n - done < kBinValues ? n - done : kBinValues);
  }
  exact->count += n;
}

void zd_ExactMerge(ZdExact* into, const ZdExact* from) {
  if (hasValue(from)) {
    const bool none = !hasValue(into);
    const int low = from->wideType != 0 ? compareWide(from->wideType, from->minWide, into->minWide)
                                        : (from->min < into->min    ? -1
                                           : from->min == into->min ? 0
                                                                    : 1);
    const int high = from->wideType != 0 ? compareWide(from->wideType, from->maxWide, into->maxWide)
                                         : (from->max > into->max    ? 1
                                            : from->max == into->max ? 0
                                                                     : -1);
    if (none || low < 0 || (low == 0 && from->minIndex < into->minIndex)) {
      into->min = from->min;
      into->minIndex = from->minIndex;
      into->minWide = from->minWide;
    }
    if (none || high > 0 || (high == 0 && from->maxIndex < into->maxIndex)) {
      into->max = from->max;
      into->maxIndex = from->maxIndex;
      into->maxWide = from->maxWide;
    }
  }
  into->count += from->count;
  into->nanCount += from->nanCount;
  into->positiveInfinities += from->positiveInfinities;
  into->negativeInfinities += from->negativeInfinities;
  if (from->sumLow != from->sumHigh) {
    widen(into->sum, &into->sumLow, &into->sumHigh, from->sumLow, from->sumHigh);
    for (int i = from->sumLow; i < from->sumHigh; i++) {
      into->sum[i] += from->sum[i];
    }
  }
  if (from->squaresLow != from->squaresHigh) {
    widen(into->squares, &into->squaresLow, &into->squaresHigh, from->squaresLow,
          from->squaresHigh);
    for (int i = from->squaresLow; i < from->squaresHigh; i++) {
      into->squares[i] += from->squares[i];
    }
  }
  into->pending += from->pending + 1;
  if (into->pending >= kPendingLimit) {
    takeAllCarries(into);
  }
}

void zd_ExactSpread(const ZdExact* exact, uint64_t* mantissa, int* exponent) {
  const uint64_t used = exact->count - exact->nanCount;
  *mantissa = 0;
  *exponent = 0;
  if (used == 0 || exact->positiveInfinities + exact->negativeInfinities != 0) {
    return;
  }
  Wide sum;
  Wide spread;
  bool negative;
  spreadOf(exact, used, &sum, &negative, &spread);
  m2Of(&spread, used, mantissa, exponent);
}

ZdStats zd_ExactResult(const ZdExact* exact) {
  ZdStats s;
  memset(&s, 0, sizeof s);
  s.count = exact->count;
  s.nanCount = exact->nanCount;
  const uint64_t used = exact->count - exact->nanCount;
  if (used == 0) {
    s.min = s.max = s.mean = s.std = NAN;
    return s;
  }
  s.min = exact->min;
  s.max = exact->max;
  s.minIndex = exact->minIndex;
  s.maxIndex = exact->maxIndex;
  if (exact->positiveInfinities + exact->negativeInfinities != 0) {
    const bool both = exact->positiveInfinities != 0 && exact->negativeInfinities != 0;
    s.mean = both ? NAN : exact->positiveInfinities != 0 ? INFINITY : -INFINITY;
    s.std = used > 1 ? NAN : 0.0;
    return s;
  }
  Wide sum;
  Wide spread;
  bool negative;
  spreadOf(exact, used, &sum, &negative, &spread);
  const double mean = nearestDouble(&sum, used, -1074);
  s.mean = negative ? -mean : mean;
  uint64_t mantissa;
  int exponent;
  m2Of(&spread, used, &mantissa, &exponent);
  s.std = used > 1 ? stdOf(mantissa, exponent, used) : 0.0;
  return s;
}

ZdStats zd_StatsOf(ZdBins* bins, const double* v, const void* wide, size_t n,
                   uint32_t elementType) {
  ZdExact exact;
  zd_ExactStart(&exact, elementType);
  zd_ExactAdd(&exact, bins, v, wide, n, 0);
  return zd_ExactResult(&exact);
}

void zd_SpreadAdd(ZdSpread* spread, double v) {
  if (std::isnan(v)) {
    spread->nanCount++;
    return;
  }
  spread->count++;
  if (spread->count == 1) {
    spread->min = spread->max = spread->mean = v;
    spread->m2 = 0.0;
    return;
  }
  spread->min = v < spread->min ? v : spread->min;
  spread->max = v > spread->max ? v : spread->max;
  const double delta = v - spread->mean;
  spread->mean += delta / static_cast<double>(spread->count);
  spread->m2 += delta * (v - spread->mean);
}

double zd_SpreadStd(const ZdSpread* spread) {
  return spread->count > 1 ? std::sqrt(spread->m2 / static_cast<double>(spread->count - 1)) : 0.0;
}
