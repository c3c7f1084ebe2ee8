// Platform layer: the allocation seam of the program and of zvkdump.
//
// Every heap call of the logging, the result file, the worker pool and the
// background writer goes through these four wrappers (the logging knows
// them as log_Malloc & co.), so that a test can make the n-th allocation
// (and, with `persistent`, every later one) fail and watch each failure
// path. With no plan set (`failAt` 0, the production case) a wrapper costs
// one branch before the C library call; the counters only move while a
// plan is armed, which a test does before any thread starts. A plan with a
// huge `failAt` counts allocations without failing any.
//
// rt_Calloc refuses a request whose count x size does not fit in size_t,
// instead of handing the C library a wrapped-around product.
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"

RtAllocFaultPlan rtAllocFaults = {0, 0, 0, 0};

void rt_SetAllocFaults(long failAt, int persistent) {
  rtAllocFaults.failAt = failAt;
  rtAllocFaults.persistent = persistent;
  rtAllocFaults.allocCount = 0;
  rtAllocFaults.failures = 0;
}

namespace {

// True when the plan refuses this allocation; counts it while a plan is armed.
bool allocationRefused() {
  if (rtAllocFaults.failAt == 0) return false;
  long index = ++rtAllocFaults.allocCount;
  bool refuse = index == rtAllocFaults.failAt ||
                (rtAllocFaults.persistent != 0 && index > rtAllocFaults.failAt);
  if (refuse) ++rtAllocFaults.failures;
  return refuse;
}

}  // namespace

void* rt_Malloc(size_t bytes) {
  if (allocationRefused()) return nullptr;
  return std::malloc(bytes);
}

void* rt_Calloc(size_t count, size_t size) {
  if (allocationRefused()) return nullptr;
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return std::calloc(count, size);
}

void* rt_Realloc(void* block, size_t bytes) {
  if (allocationRefused()) return nullptr;
  return std::realloc(block, bytes);
}

void rt_Free(void* block) { std::free(block); }
