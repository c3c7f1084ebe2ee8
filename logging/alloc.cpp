// Allocation seam of the logging and the result file.
//
// Every heap call of the logging goes through these four wrappers so that a
// test can make the n-th allocation (and, with `persistent`, every later one)
// fail and watch each failure path. With no plan set (`failAt` 0, the
// production case) a wrapper costs one branch before the C library call; the
// counters only move while a plan is armed. A plan with a huge `failAt`
// counts allocations without failing any.
//
// log_Calloc refuses a request whose count x size does not fit in size_t,
// instead of handing the C library a wrapped-around product.
#include <cstdint>
#include <cstdlib>

#include "logging/logging.h"

AllocFaultPlan logAllocFaults = {0, 0, 0, 0};

const char kMemoryAllocationError[] = "Memory allocation error";

void log_SetAllocFaults(long failAt, int persistent) {
  logAllocFaults.failAt = failAt;
  logAllocFaults.persistent = persistent;
  logAllocFaults.allocCount = 0;
  logAllocFaults.failures = 0;
}

namespace {

// True when the plan refuses this allocation; counts it while a plan is armed.
bool allocationRefused() {
  if (logAllocFaults.failAt == 0) return false;
  long index = ++logAllocFaults.allocCount;
  bool refuse = index == logAllocFaults.failAt ||
                (logAllocFaults.persistent != 0 && index > logAllocFaults.failAt);
  if (refuse) ++logAllocFaults.failures;
  return refuse;
}

}  // namespace

void* log_Malloc(size_t bytes) {
  if (allocationRefused()) return nullptr;
  return std::malloc(bytes);
}

void* log_Calloc(size_t count, size_t size) {
  if (allocationRefused()) return nullptr;
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return std::calloc(count, size);
}

void* log_Realloc(void* block, size_t bytes) {
  if (allocationRefused()) return nullptr;
  return std::realloc(block, bytes);
}

void log_Free(void* block) { std::free(block); }
