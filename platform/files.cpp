// Platform layer: the file steps of the end-of-run commit, POSIX
// implementation with portable fallbacks.
//
// A result file is written under a new name beside its final one and then
// renamed over it, so the name holds either the old file or the complete new
// one at every moment. The new file is created with O_EXCL and O_NOFOLLOW so
// that nothing that already stands under its name (a file, a link planted
// there, a pipe) is ever opened; its bytes are synced before the rename, and
// the folder after it, so that a crash cannot leave the name pointing at a
// file whose data never reached the disk.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

#if defined(__unix__) || defined(__APPLE__)
#define TRELVANE_HAVE_POSIX 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

FILE* rt_CreateNewFile(const char* path, int* nameTaken) {
  *nameTaken = 0;
#ifdef TRELVANE_HAVE_POSIX
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *nameTaken = errno == EEXIST ? 1 : 0;
    return nullptr;
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlink(path);
  }
  return file;
#else
  errno = 0;
  FILE* file = std::fopen(path, "wbx");
  if (file == nullptr) *nameTaken = errno == EEXIST ? 1 : 0;
  return file;
#endif
}

int rt_SyncFile(FILE* file) {
  if (std::fflush(file) != 0) return 1;
#ifdef TRELVANE_HAVE_POSIX
  int result;
  do {
    result = fsync(fileno(file));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : 1;
#else
  return 0;
#endif
}

int rt_ReplaceFile(const char* from, const char* to) {
  // POSIX rename replaces `to` atomically and never follows a link there.
  return std::rename(from, to) == 0 ? 0 : 1;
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
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems refuse to sync a folder (EINVAL); the rename stands all the same.
  while (fsync(fd) != 0 && errno == EINTR) {
  }
  close(fd);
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

long rt_ProcessId() {
#ifdef TRELVANE_HAVE_POSIX
  return static_cast<long>(getpid());
#else
  return 0;
#endif
}
