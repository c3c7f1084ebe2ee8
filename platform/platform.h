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

// ---- Worker threads --------------------------------------------------------

// A pool of worker threads, started once and reused for every job. Without
// thread support a pool has one part and the caller runs every job alone.
struct RtThreadPool;

// One part of a job: `part` from 0 to `parts` - 1.
typedef void (*RtJob)(void* context, int part, int parts);

// Starts `count` - 1 workers (the caller runs part 0); fewer when threads
// cannot be had, so the pool's size is what rt_ThreadPoolSize says. NULL
// only when the pool's own record cannot be allocated.
RtThreadPool* rt_ThreadPoolStart(int count);
// Parts of every job of the pool (1 for NULL).
int rt_ThreadPoolSize(const RtThreadPool* pool);
// Runs job(context, part, parts) for every part at once, part 0 on the
// calling thread, and returns when all are done. NULL runs one part.
void rt_ThreadPoolRun(RtThreadPool* pool, RtJob job, void* context);
// Ends the workers and frees the pool (NULL allowed).
void rt_ThreadPoolStop(RtThreadPool* pool);
// Processors online (1 when it cannot be told).
int rt_ProcessorCount();

#endif
