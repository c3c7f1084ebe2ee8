// The shortest decimal of a double, by trying the digit counts that can be
// shortest in turn.
//
// %g drops trailing zeros, and a double read from a decimal of up to 15
// digits prints back as that decimal at 15: so the first of 15, 16 and 17
// digits whose text reads back to the value is the shortest form. 17
// digits always read back, and NaN, which equals nothing, ends there too.
#include "decimal/decimal.h"

#include <cstdio>
#include <cstdlib>

void dec_FormatShortest(char* out, size_t size, double v) {
  for (int digits = 15; digits <= 17; digits++) {
    snprintf(out, size, "%.*g", digits, v);
    if (strtod(out, nullptr) == v) {
      return;
    }
  }
}
