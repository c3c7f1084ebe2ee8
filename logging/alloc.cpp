// Allocation seam of the logging and the result file.
//
// Every heap call of the logging goes through these four wrappers so that a
// test can make the n-th allocation fail and watch each failure path. They
// are the platform's seam (platform/alloc.cpp) under the logging's names,
// so that one plan counts every allocation of the program.
#include "logging/logging.h"

AllocFaultPlan& logAllocFaults = rtAllocFaults;

const char kMemoryAllocationError[] = "Memory allocation error";

void log_SetAllocFaults(long failAt, int persistent) { rt_SetAllocFaults(failAt, persistent); }

void* log_Malloc(size_t bytes) { return rt_Malloc(bytes); }

void* log_Calloc(size_t count, size_t size) { return rt_Calloc(count, size); }

void* log_Realloc(void* block, size_t bytes) { return rt_Realloc(block, bytes); }

void log_Free(void* block) { rt_Free(block); }
