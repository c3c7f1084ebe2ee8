// POSIX forms of zvkdump's operating-system calls, with the C-library
// fallbacks where POSIX is not there.
#include "zvkdump_os.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#if defined(__unix__) || defined(__APPLE__)
#define ZD_POSIX 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef ZD_POSIX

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

FILE* zd_OsCreateExclusive(const char* path) {
  // O_EXCL alone already refuses a link under the name; O_NOFOLLOW says so
  // once more where it exists.
#ifdef O_NOFOLLOW
  const int noFollow = O_NOFOLLOW;
#else
  const int noFollow = 0;
#endif
#ifdef O_CLOEXEC
  const int closeOnExec = O_CLOEXEC;
#else
  const int closeOnExec = 0;
#endif
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | noFollow | closeOnExec, 0666);
  if (fd < 0) {
    return nullptr;
  }
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
  }
  return stream;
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

FILE* zd_OsCreateExclusive(const char* path) { return fopen(path, "wbx"); }

uint64_t zd_OsUniqueNumber() {
  static uint64_t calls = 0;
  calls++;
  return static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(clock()) << 20) ^
         (calls * 0x9E3779B97F4A7C15u);
}

#endif

int zd_OsRenameOver(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : -1; }
