// Platform layer: the file steps of the result file and of zvkdump's
// picture, POSIX implementation with portable fallbacks.
//
// A result file is written under a new name beside its final one, at
// offsets, and then renamed over it, so the name holds either the old file
// or the complete new one at every moment. The new file is created with
// O_EXCL and O_NOFOLLOW so that nothing that already stands under its name
// (a file, a link planted there, a pipe) is ever opened; its bytes are
// synced before the rename, and the folder after it, so that a crash cannot
// leave the name pointing at a file whose data never reached the disk.
//
// Writes and reads at an offset (pwrite, pread) leave no shared position
// behind, so the rows of a run may be written by a thread of their own
// while the calling thread writes elsewhere in the same file. The fallback
// seeks a standard I/O stream instead and is for one thread only.
//
// zvkdump's picture is committed the same way; where a pipe, a terminal or
// a device stands under its name, it is written as it is instead, opened
// for appending and written with write (rt_OpenAppend, rt_Append).
//
// Every POSIX call that changes what is on the disk (open, pwrite, write,
// ftruncate, fsync, close, rename, unlink) is made by systemCall, which is
// handed the function and its arguments, makes the call and reports it to
// the recorder when one is set. The call and its report are one step: a
// call taken out of the code, or put in the wrong place, is missing from
// the record or out of its place there too.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

#if defined(__unix__) || defined(__APPLE__)
#define TRELVANE_HAVE_POSIX 1
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace {

RtFileRecorder fileRecorder = nullptr;
void* fileRecorderContext = nullptr;

#ifdef TRELVANE_HAVE_POSIX
// The record of a call before it is made: what it is and its arguments.
RtFileCallRecord callOn(int call, int handle, const char* path = nullptr,
                        const char* path2 = nullptr) {
  return {call, handle, path, path2, 0, 0, -1, nullptr};
}

// Makes the call function(arguments...) and reports it, with its result,
// when a recorder is set; errno is the call's own afterwards.
template <typename Function, typename... Arguments>
int64_t systemCall(RtFileCallRecord record, Function function, Arguments... arguments) {
  record.result = static_cast<int64_t>(function(arguments...));
  if (fileRecorder != nullptr) {
    const int saved = errno;
    fileRecorder(fileRecorderContext, &record);
    errno = saved;
  }
  return record.result;
}
#endif

}  // namespace

void rt_SetFileRecorder(RtFileRecorder recorder, void* context) {
  fileRecorder = recorder;
  fileRecorderContext = context;
}

int rt_CreateNewFile(const char* path, RtFile* file, int* nameTaken) {
  *nameTaken = 0;
  file->handle = -1;
  file->stream = nullptr;
#ifdef TRELVANE_HAVE_POSIX
  int fd;
  do {
    fd = static_cast<int>(systemCall(callOn(RT_CALL_CREATE, -1, path), open, path,
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *nameTaken = errno == EEXIST ? 1 : 0;
    return 1;
  }
  file->handle = fd;
  return 0;
#else
  errno = 0;
  file->stream = std::fopen(path, "w+bx");
  if (file->stream == nullptr) {
    *nameTaken = errno == EEXIST ? 1 : 0;
    return 1;
  }
  return 0;
#endif
}

namespace {

#ifdef TRELVANE_HAVE_POSIX
// Carries a transfer at an offset on until all `bytes` are done or the
// system refuses the rest: `step` is pwrite or pread, given the part left.
template <typename Step>
size_t transferAt(int handle, int64_t offset, size_t bytes, Step step) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t moved =
        step(handle, done, bytes - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;  // disk full, I/O error, file-size limit (SIGXFSZ is ignored), the end
    done += static_cast<size_t>(moved);
  }
  return done;
}

#endif

// The fallback's stream at `offset`; false when it cannot be put there.
bool seekStream(RtFile* file, int64_t offset) {
  return file->stream != nullptr && offset >= 0 && offset <= LONG_MAX &&
         std::fseek(file->stream, static_cast<long>(offset), SEEK_SET) == 0;
}

}  // namespace

size_t rt_WriteAt(RtFile* file, int64_t offset, const void* data, size_t bytes) {
  const char* from = static_cast<const char*>(data);
#ifdef TRELVANE_HAVE_POSIX
  if (file->handle >= 0) {
    return transferAt(
        file->handle, offset, bytes, [from](int fd, size_t at, size_t n, off_t where) {
          RtFileCallRecord record = callOn(RT_CALL_WRITE, fd);
          record.offset = where;
          record.bytes = static_cast<int64_t>(n);
          record.data = from + at;
          return static_cast<ssize_t>(systemCall(record, pwrite, fd, from + at, n, where));
        });
  }
#endif
  return seekStream(file, offset) ? std::fwrite(from, 1, bytes, file->stream) : 0;
}

RtFile rt_FileOfStream(FILE* stream) {
#ifdef TRELVANE_HAVE_POSIX
  return {fileno(stream), nullptr};
#else
  return {-1, stream};
#endif
}

size_t rt_ReadAt(RtFile* file, int64_t offset, void* data, size_t bytes) {
  char* to = static_cast<char*>(data);
#ifdef TRELVANE_HAVE_POSIX
  if (file->handle >= 0) {
    return transferAt(file->handle, offset, bytes, [to](int fd, size_t at, size_t n, off_t where) {
      return pread(fd, to + at, n, where);
    });
  }
#endif
  // Reading after writing needs the written bytes out of the stream's buffer first.
  if (file->stream == nullptr || std::fflush(file->stream) != 0) return 0;
  return seekStream(file, offset) ? std::fread(to, 1, bytes, file->stream) : 0;
}

int rt_TruncateFile(RtFile* file, int64_t size) {
#ifdef TRELVANE_HAVE_POSIX
  if (file->handle >= 0) {
    int result;
    RtFileCallRecord record = callOn(RT_CALL_TRUNCATE, file->handle);
    record.offset = size;
    do {
      result =
          static_cast<int>(systemCall(record, ftruncate, file->handle, static_cast<off_t>(size)));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : 1;
  }
#endif
  // Standard I/O cannot cut a file: only one that is short enough already passes.
  if (file->stream == nullptr || std::fseek(file->stream, 0, SEEK_END) != 0) return 1;
  const long end = std::ftell(file->stream);
  return end >= 0 && end <= size ? 0 : 1;
}

int rt_SyncFile(RtFile* file) {
#ifdef TRELVANE_HAVE_POSIX
  if (file->handle >= 0) {
    int result;
    do {
      result =
          static_cast<int>(systemCall(callOn(RT_CALL_SYNC, file->handle), fsync, file->handle));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : 1;
  }
#endif
  return file->stream != nullptr && std::fflush(file->stream) == 0 ? 0 : 1;
}

int rt_CloseFile(RtFile* file) {
  int result = 0;
#ifdef TRELVANE_HAVE_POSIX
  if (file->handle >= 0) {
    // A close interrupted by a signal has still released the descriptor on
    // the systems in use; it is not tried again.
    result =
        systemCall(callOn(RT_CALL_CLOSE, file->handle), close, file->handle) == 0 || errno == EINTR
            ? 0
            : 1;
    file->handle = -1;
  }
#endif
  if (file->stream != nullptr) {
    result = std::fclose(file->stream) == 0 ? result : 1;
    file->stream = nullptr;
  }
  return result;
}

int rt_RemoveFile(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  // The names removed are files this process made: unlink is what remove does for them.
  return systemCall(callOn(RT_CALL_REMOVE, -1, path), unlink, path) == 0 ? 0 : 1;
#else
  return std::remove(path) == 0 ? 0 : 1;
#endif
}

int rt_ReplaceFile(const char* from, const char* to) {
  // POSIX rename replaces `to` atomically and never follows a link there.
#ifdef TRELVANE_HAVE_POSIX
  return systemCall(callOn(RT_CALL_RENAME, -1, from, to), rename, from, to) == 0 ? 0 : 1;
#else
  return std::rename(from, to) == 0 ? 0 : 1;
#endif
}

void rt_SyncFolderOf(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  const char* slash = std::strrchr(path, '/');
  char folder[4096];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof folder) return;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  const int fd = static_cast<int>(systemCall(callOn(RT_CALL_OPEN_FOLDER, -1, folder), open, folder,
                                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return;
  // Some file systems refuse to sync a folder (EINVAL); the rename stands all the same.
  while (systemCall(callOn(RT_CALL_SYNC, fd), fsync, fd) != 0 && errno == EINTR) {
  }
  systemCall(callOn(RT_CALL_CLOSE, fd), close, fd);
#else
  (void)path;
#endif
}

int rt_IsFolder(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
#else
  (void)path;
  return 0;
#endif
}

int rt_IsDevice(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  return lstat(path, &info) == 0 && (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) ? 1 : 0;
#else
  (void)path;
  return 0;
#endif
}

int rt_FolderExists(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
#else
  (void)path;
  return 1;
#endif
}

int rt_AllowOpenFiles(size_t files) {
#ifdef TRELVANE_HAVE_POSIX
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  const rlim_t wanted = static_cast<rlim_t>(files);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
    return 0;
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    return -1;
  }
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : -1;
#else
  (void)files;
  return 0;
#endif
}

long rt_ProcessId() {
#ifdef TRELVANE_HAVE_POSIX
  return static_cast<long>(getpid());
#else
  return 0;
#endif
}

int rt_PathKind(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  if (stat(path, &info) != 0) return errno == ENOENT ? RT_PATH_MISSING : RT_PATH_UNKNOWN;
  return S_ISREG(info.st_mode) ? RT_PATH_REGULAR : RT_PATH_OTHER;
#else
  FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) return errno == ENOENT ? RT_PATH_MISSING : RT_PATH_UNKNOWN;
  std::fclose(stream);
  return RT_PATH_REGULAR;
#endif
}

int rt_NamesStandardStream(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat named;
  if (stat(path, &named) != 0) return 0;
  for (int fd = 1; fd <= 2; fd++) {
    struct stat open;
    if (fstat(fd, &open) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
      return 1;
    }
  }
  return 0;
#else
  (void)path;
  return 0;
#endif
}

int rt_OpenAppend(const char* path, RtFile* file) {
  file->handle = -1;
  file->stream = nullptr;
#ifdef TRELVANE_HAVE_POSIX
  int fd;
  do {
    fd = static_cast<int>(systemCall(callOn(RT_CALL_OPEN_APPEND, -1, path), open, path,
                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 1;
  file->handle = fd;
  return 0;
#else
  file->stream = std::fopen(path, "ab");
  return file->stream != nullptr ? 0 : 1;
#endif
}

size_t rt_Append(RtFile* file, const void* data, size_t bytes) {
  const char* from = static_cast<const char*>(data);
#ifdef TRELVANE_HAVE_POSIX
  if (file->handle >= 0) {
    size_t done = 0;
    while (done < bytes) {
      RtFileCallRecord record = callOn(RT_CALL_APPEND, file->handle);
      record.offset = -1;
      record.bytes = static_cast<int64_t>(bytes - done);
      record.data = from + done;
      const int64_t moved = systemCall(record, write, file->handle, from + done, bytes - done);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) {
        if (moved == 0) errno = ENOSPC;  // it took nothing and named no error: the device is full
        break;
      }
      done += static_cast<size_t>(moved);
    }
    return done;
  }
#endif
  errno = 0;
  const size_t done = file->stream != nullptr ? std::fwrite(from, 1, bytes, file->stream) : 0;
  if (done < bytes && errno == 0) errno = ENOSPC;
  return done;
}

// ---- Windows of a file, mapped ------------------------------------------------
//
// A fault on a mapped page the file system cannot give raises SIGBUS on the
// thread that touched it. rt_FillWindows sets a jump point and the windows
// of its thread (thread-local), and the handler jumps back to it when the
// faulting address lies in one of them; any other SIGBUS takes its default
// action, as it would without the handler. The handler is installed once,
// before the first fill.

#ifdef TRELVANE_HAVE_POSIX
namespace {

struct FillGuard {
  sigjmp_buf jump;
  const RtFileWindow* windows;
  int count;
};

// Volatile, and fenced against the fill's own stores: a store that only the
// signal handler reads must not be dropped or moved by the optimiser.
thread_local FillGuard* volatile fillGuard = nullptr;

extern "C" void onBusError(int signalNumber, siginfo_t* info, void*) {
  FillGuard* guard = fillGuard;
  if (guard != nullptr) {
    const char* at = static_cast<const char*>(info->si_addr);
    for (int i = 0; i < guard->count; i++) {
      const char* base = static_cast<const char*>(guard->windows[i].base);
      if (at >= base && at < base + guard->windows[i].length) siglongjmp(guard->jump, 1);
    }
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

bool installBusHandler() {
  static const bool installed = [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  return installed;
}

}  // namespace
#endif

int rt_FileInMemory(RtFile* file) {
#if defined(__linux__)
  struct statfs info;
  if (file->handle < 0 || fstatfs(file->handle, &info) != 0) return 0;
  const long tmpfsMagic = 0x01021994;
  const long ramfsMagic = 0x858458f6;
  return static_cast<long>(info.f_type) == tmpfsMagic ||
                 static_cast<long>(info.f_type) == ramfsMagic
             ? 1
             : 0;
#else
  (void)file;
  return 0;
#endif
}

int rt_ExtendFile(RtFile* file, int64_t size) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  if (file->handle < 0 || fstat(file->handle, &info) != 0) return 1;
  if (info.st_size >= size) return 0;
  return rt_TruncateFile(file, size);
#else
  (void)file;
  (void)size;
  return 1;
#endif
}

int rt_MapFileWindow(RtFile* file, int64_t offset, size_t bytes, RtFileWindow* window) {
#ifdef TRELVANE_HAVE_POSIX
  static const long pageBytes = sysconf(_SC_PAGESIZE);
  if (file->handle < 0 || pageBytes <= 0 || offset < 0 || bytes == 0) return 1;
  const int64_t start = offset / pageBytes * pageBytes;
  const size_t length = bytes + static_cast<size_t>(offset - start);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file->handle,
                    static_cast<off_t>(start));
  if (base == MAP_FAILED) return 1;
  window->base = base;
  window->length = length;
  window->data = static_cast<char*>(base) + (offset - start);
  window->handle = file->handle;
  window->offset = offset;
  window->bytes = bytes;
  return 0;
#else
  (void)file;
  (void)offset;
  (void)bytes;
  (void)window;
  return 1;
#endif
}

void rt_UnmapFileWindow(RtFileWindow* window) {
#ifdef TRELVANE_HAVE_POSIX
  if (window->base == nullptr) return;
  if (fileRecorder != nullptr) {
    RtFileCallRecord record = callOn(RT_CALL_WRITE, window->handle);
    record.offset = window->offset;
    record.bytes = static_cast<int64_t>(window->bytes);
    record.result = record.bytes;
    record.data = window->data;
    fileRecorder(fileRecorderContext, &record);
  }
  munmap(window->base, window->length);
  window->base = nullptr;
#else
  (void)window;
#endif
}

int rt_FillWindows(const RtFileWindow* windows, int count, void (*fill)(void*), void* context) {
#ifdef TRELVANE_HAVE_POSIX
  if (!installBusHandler()) return 1;
  FillGuard guard;
  guard.windows = windows;
  guard.count = count;
  if (sigsetjmp(guard.jump, 1) != 0) {
    fillGuard = nullptr;
    return 1;
  }
  fillGuard = &guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fill(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fillGuard = nullptr;
  return 0;
#else
  (void)windows;
  (void)count;
  fill(context);
  return 0;
#endif
}
