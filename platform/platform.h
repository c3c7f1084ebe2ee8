// Platform layer: the few operating-system services the program needs
// beyond the C and C++ standard libraries.
//
// Each function has a POSIX implementation and a portable fallback built
// from the standard library alone (or a safe "not available" answer), so the
// program still builds and runs correctly where there is no POSIX; only the
// service itself is then weaker. Nothing here keeps state between calls
// unless its comment says so.
#ifndef TRELVANE_PLATFORM_H
#define TRELVANE_PLATFORM_H

#include <cstdint>
#include <cstring>

// ---- Terminal --------------------------------------------------------------

// 1 when standard error is a terminal; 0 otherwise and where it cannot be told.
int rt_StderrIsTerminal();

// Columns of the terminal on standard error; 0 when it cannot be told (not a
// terminal, or no way to ask), and the caller picks its own width then.
int rt_StderrColumns();

// ---- Byte order ------------------------------------------------------------

// True when the host stores the least significant byte of a number first.
// The one place the program decides it: the compiler's own answer where it
// gives one, else the first byte of a stored 16-bit 1 (folded to a constant
// by any optimiser).
inline bool rt_HostIsLittleEndian() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
#endif
}

#endif
