// The bit patterns of doubles, for tests that compare results exactly: two
// doubles are the same result only when their 64 bits are the same.
#ifndef TRELVANE_TESTS_SUPPORT_BITS_H
#define TRELVANE_TESTS_SUPPORT_BITS_H

#include <cstdint>
#include <cstring>

inline uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline double doubleOf(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

#endif
