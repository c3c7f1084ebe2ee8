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

// ---- Terminal --------------------------------------------------------------

// 1 when standard error is a terminal; 0 otherwise and where it cannot be told.
int rt_StderrIsTerminal();

#endif
