// The shortest decimal of a double: the text a person reads for a value
// the program or zvkdump shows once (a parameter's default, a final time, a
// single value of a file), which reads back to the very same double.
//
// It needs nothing but the C library, so that the program and zvkdump share
// it without sharing anything else.
#ifndef TRELVANE_DECIMAL_H
#define TRELVANE_DECIMAL_H

#include <cstddef>

// The shortest decimal that reads back to v (0.0006 rather than
// 0.00059999999999999995, 0.7071067811865476 rather than
// 0.70710678118654757): the first of %.15g, %.16g and %.17g that does.
// Infinities and NaN as printf gives them ("inf", "-inf", "nan"); `size`
// of 32 holds every value.
void dec_FormatShortest(char* out, size_t size, double v);

#endif
