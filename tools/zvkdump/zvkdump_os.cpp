// POSIX forms of zvkdump's operating-system calls, with the C-library
// fallbacks where POSIX is not there.
#include "zvkdump_os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(__unix__) || defined(__APPLE__)
#define ZD_POSIX 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

ZdOsRecorder recorder = nullptr;
void* recorderContext = nullptr;

}  // namespace

void zd_OsSetRecorder(ZdOsRecorder newRecorder, void* context) {
  recorder = newRecorder;
  recorderContext = context;
}

#ifdef ZD_POSIX

namespace {

// The record of a call before it is made: what it is and its arguments.
ZdOsCallRecord callOn(int call, int fd, const char* path = nullptr, const char* path2 = nullptr) {
  return {call, fd, path, path2, 0, nullptr, 0, -1};
}

// Makes the call function(arguments...) and reports it, with its result,
// when a recorder is set: the call and its report are one step, so a call
// left out is missing from the record too. errno is the call's own.
template <typename Function, typename... Arguments>
long long systemCall(ZdOsCallRecord record, Function function, Arguments... arguments) {
  record.result = static_cast<long long>(function(arguments...));
  if (recorder != nullptr) {
    const int saved = errno;
    recorder(recorderContext, &record);
    errno = saved;
  }
  return record.result;
}

}  // namespace

ZdFileKind zd_OsPathKind(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return errno == ENOENT ? ZD_KIND_MISSING : ZD_KIND_UNKNOWN;
  }
  return S_ISREG(st.st_mode) ? ZD_KIND_REGULAR : ZD_KIND_OTHER;
}

bool zd_OsIsStandardStream(const char* path) {
  struct stat named;
  if (stat(path, &named) != 0) {
    return false;
  }
  for (int fd = 1; fd <= 2; fd++) {
    struct stat open;
    if (fstat(fd, &open) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
      return true;
    }
  }
  return false;
}

ZdFileKind zd_OsStreamKind(FILE* stream, uint64_t* size) {
  *size = 0;
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) {
    return ZD_KIND_UNKNOWN;
  }
  if (!S_ISREG(st.st_mode)) {
    return ZD_KIND_OTHER;
  }
  *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return ZD_KIND_REGULAR;
}

namespace {

#ifdef O_CLOEXEC
const int kCloseOnExec = O_CLOEXEC;
#else
const int kCloseOnExec = 0;
#endif

// An open that an interrupting signal does not make fail.
int openRetrying(int call, const char* path, int flags) {
  int fd;
  do {
    fd = static_cast<int>(systemCall(callOn(call, -1, path), open, path, flags, 0666));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool zd_OsCreateExclusive(const char* path, ZdOsFile* file) {
  // O_EXCL alone already refuses a link under the name; O_NOFOLLOW says so
  // once more where it exists.
#ifdef O_NOFOLLOW
  const int noFollow = O_NOFOLLOW;
#else
  const int noFollow = 0;
#endif
  file->stream = nullptr;
  file->written = 0;
  file->fd =
      openRetrying(ZD_CALL_CREATE, path, O_WRONLY | O_CREAT | O_EXCL | noFollow | kCloseOnExec);
  return file->fd >= 0;
}

bool zd_OsOpenAppend(const char* path, ZdOsFile* file) {
  file->stream = nullptr;
  file->written = 0;
  file->fd = openRetrying(ZD_CALL_OPEN_APPEND, path, O_WRONLY | O_CREAT | O_APPEND | kCloseOnExec);
  return file->fd >= 0;
}

bool zd_OsWrite(ZdOsFile* file, const void* data, size_t bytes) {
  const char* from = static_cast<const char*>(data);
  size_t done = 0;
  while (done < bytes) {
    ZdOsCallRecord record = callOn(ZD_CALL_WRITE, file->fd);
    record.offset = file->written;
    record.data = from + done;
    record.bytes = bytes - done;
    const long long moved = systemCall(record, write, file->fd, from + done, bytes - done);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved <= 0) {
      if (moved == 0) {
        errno = ENOSPC;  // a write that takes nothing and names no error: the device is full
      }
      return false;
    }
    done += static_cast<size_t>(moved);
    file->written += moved;
  }
  return true;
}

int zd_OsSync(ZdOsFile* file) {
  int result;
  do {
    result = static_cast<int>(systemCall(callOn(ZD_CALL_SYNC, file->fd), fsync, file->fd));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

int zd_OsClose(ZdOsFile* file) {
  // A close interrupted by a signal has still released the descriptor.
  const long long result = systemCall(callOn(ZD_CALL_CLOSE, file->fd), close, file->fd);
  file->fd = -1;
  return result == 0 || errno == EINTR ? 0 : -1;
}

int zd_OsRenameOver(const char* from, const char* to) {
  return systemCall(callOn(ZD_CALL_RENAME, -1, from, to), rename, from, to) == 0 ? 0 : -1;
}

void zd_OsSyncFolderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  char folder[4096];
  if (slash == nullptr) {
    strcpy(folder, ".");
  } else {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof folder) {
      return;
    }
    memcpy(folder, path, length);
    folder[length] = '\0';
  }
#ifdef O_DIRECTORY
  const int fd = openRetrying(ZD_CALL_OPEN_FOLDER, folder, O_RDONLY | O_DIRECTORY | kCloseOnExec);
#else
  const int fd = openRetrying(ZD_CALL_OPEN_FOLDER, folder, O_RDONLY | kCloseOnExec);
#endif
  if (fd < 0) {
    return;
  }
  // Some file systems refuse to sync a folder (EINVAL); the rename stands all the same.
  while (systemCall(callOn(ZD_CALL_SYNC, fd), fsync, fd) != 0 && errno == EINTR) {
  }
  systemCall(callOn(ZD_CALL_CLOSE, fd), close, fd);
}

int zd_OsRemove(const char* path) {
  return systemCall(callOn(ZD_CALL_REMOVE, -1, path), unlink, path) == 0 ? 0 : -1;
}

uint64_t zd_OsUniqueNumber() {
  static uint64_t calls = 0;
  calls++;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(getpid()) << 40) ^ (static_cast<uint64_t>(now.tv_nsec) << 8) ^
         static_cast<uint64_t>(now.tv_sec) ^ (calls * 0x9E3779B97F4A7C15u);
}

#else

ZdFileKind zd_OsPathKind(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    return errno == ENOENT ? ZD_KIND_MISSING : ZD_KIND_UNKNOWN;
  }
  fclose(f);
  return ZD_KIND_REGULAR;
}

bool zd_OsIsStandardStream(const char*) { return false; }

ZdFileKind zd_OsStreamKind(FILE*, uint64_t* size) {
  *size = 0;
  return ZD_KIND_UNKNOWN;
}

namespace {

bool openStream(const char* path, const char* mode, ZdOsFile* file) {
  file->fd = -1;
  file->written = 0;
  file->stream = fopen(path, mode);
  return file->stream != nullptr;
}

}  // namespace

bool zd_OsCreateExclusive(const char* path, ZdOsFile* file) {
  return openStream(path, "wbx", file);
}

bool zd_OsOpenAppend(const char* path, ZdOsFile* file) { return openStream(path, "ab", file); }

bool zd_OsWrite(ZdOsFile* file, const void* data, size_t bytes) {
  errno = 0;
  const bool ok = fwrite(data, 1, bytes, file->stream) == bytes;
  file->written += static_cast<long long>(bytes);
  return ok;
}

int zd_OsSync(ZdOsFile* file) { return fflush(file->stream) == 0 ? 0 : -1; }

int zd_OsClose(ZdOsFile* file) {
  errno = 0;
  const int result = fclose(file->stream);
  file->stream = nullptr;
  return result == 0 ? 0 : -1;
}

int zd_OsRenameOver(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : -1; }

void zd_OsSyncFolderOf(const char*) {}

int zd_OsRemove(const char* path) { return remove(path) == 0 ? 0 : -1; }

uint64_t zd_OsUniqueNumber() {
  static uint64_t calls = 0;
  calls++;
  return static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(clock()) << 20) ^
         (calls * 0x9E3779B97F4A7C15u);
}

#endif
