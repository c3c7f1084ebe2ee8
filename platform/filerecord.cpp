// Platform layer: a record of the file calls written to a file of its own,
// for the test build (the program never starts one).
//
// Each call the file steps report is appended as one text line and the raw
// bytes of its paths and of what a write put out, then flushed, so that the
// record is complete up to the last call even when the process ends by a
// signal (whose default action runs no exit handler). The record's own file
// is written through standard I/O, never through the calls it records. The
// writer thread and the main thread may both report: a mutex keeps each
// call's entry whole.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

#ifdef TRELVANE_HAVE_THREADS
#include <pthread.h>
#endif

namespace {

FILE* recordFile = nullptr;
#ifdef TRELVANE_HAVE_THREADS
pthread_mutex_t recordMutex = PTHREAD_MUTEX_INITIALIZER;
#endif

const char* callName(int call) {
  static const char* const names[] = {"create", "open-folder", "write",  "truncate",    "sync",
                                      "close",  "rename",      "remove", "open-append", "append"};
  return call >= 0 && call < static_cast<int>(sizeof names / sizeof names[0]) ? names[call]
                                                                              : "unknown";
}

void appendCall(void*, const RtFileCallRecord* record) {
  const size_t pathLength = record->path != nullptr ? std::strlen(record->path) : 0;
  const size_t path2Length = record->path2 != nullptr ? std::strlen(record->path2) : 0;
  const size_t dataLength =
      (record->call == RT_CALL_WRITE || record->call == RT_CALL_APPEND) && record->result > 0
          ? static_cast<size_t>(record->result)
          : 0;
#ifdef TRELVANE_HAVE_THREADS
  pthread_mutex_lock(&recordMutex);
#endif
  std::fprintf(recordFile, "%s %d %" PRId64 " %" PRId64 " %" PRId64 " %zu %zu %zu\n",
               callName(record->call), record->handle, record->offset, record->bytes,
               record->result, pathLength, path2Length, dataLength);
  if (pathLength > 0) std::fwrite(record->path, 1, pathLength, recordFile);
  if (path2Length > 0) std::fwrite(record->path2, 1, path2Length, recordFile);
  if (dataLength > 0) std::fwrite(record->data, 1, dataLength, recordFile);
  std::fflush(recordFile);
#ifdef TRELVANE_HAVE_THREADS
  pthread_mutex_unlock(&recordMutex);
#endif
}

}  // namespace

int rt_RecordFileCallsTo(const char* path) {
  if (recordFile != nullptr) return 1;  // one record per process
  recordFile = std::fopen(path, "wb");
  if (recordFile == nullptr) return 1;
  rt_SetFileRecorder(appendCall, nullptr);
  return 0;
}
