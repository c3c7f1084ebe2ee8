// Platform layer: where the result goes, POSIX implementation with portable
// fallbacks.
//
// A result file's name is checked before anything runs: what looking it up
// says (a name longer than its folder takes is refused then, with the
// system's own reason, instead of failing when the temporary file beside it
// is made), and where a symbolic link under it leads. The end-of-run rename
// replaces a link, never what it points at: a link to a device, a pipe or a
// process's descriptor (/dev/stdout is a link to /proc/self/fd/1) would be
// replaced by a regular file, which is why the caller refuses such links.
// The chain of links is followed one link at a time, so that a descriptor's
// entry on the way is seen before the kernel jumps through it to whatever
// the descriptor is.
//
// The result on standard output: the run writes and commits its file in a
// private folder of its own, and the file is then copied to the descriptor
// that standard output was, while every text meant for standard output
// goes to standard error instead. A copy that fails cuts a regular file
// back, so that it holds the whole result or nothing of it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#if defined(__unix__) || defined(__APPLE__)
#define TRELVANE_HAVE_POSIX 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const size_t kFallbackNameLength = 255;  // NAME_MAX of the common file systems

#ifdef TRELVANE_HAVE_POSIX
const int kMostLinks = 40;  // as the kernel follows at most, before ELOOP

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// True for the name of a process's descriptor: /dev/fd/N, or /proc/.../fd/N.
bool isDescriptorEntry(const char* path) {
  const char* number = nullptr;
  if (startsWith(path, "/dev/fd/")) {
    number = path + std::strlen("/dev/fd/");
  } else if (startsWith(path, "/proc/")) {
    const char* fd = std::strstr(path, "/fd/");
    if (fd == nullptr) return false;
    number = fd + std::strlen("/fd/");
  } else {
    return false;
  }
  if (*number == '\0') return false;
  for (const char* c = number; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// A character device named like a terminal.
bool isTerminalName(const char* path) {
  return startsWith(path, "/dev/tty") || startsWith(path, "/dev/pts/") ||
         startsWith(path, "/dev/console") || startsWith(path, "/dev/ptmx");
}

int kindOf(const struct stat& info, const char* name) {
  if (S_ISREG(info.st_mode)) return RT_LINK_TO_FILE;
  if (S_ISDIR(info.st_mode)) return RT_LINK_TO_FOLDER;
  if (S_ISFIFO(info.st_mode)) return RT_LINK_TO_PIPE;
  if (S_ISSOCK(info.st_mode)) return RT_LINK_TO_SOCKET;
  if (S_ISCHR(info.st_mode) && isTerminalName(name)) return RT_LINK_TO_TERMINAL;
  return RT_LINK_TO_DEVICE;
}

void copyText(char* out, size_t size, const char* text) {
  if (size == 0) return;
  std::snprintf(out, size, "%s", text);
}

#endif

}  // namespace

void rt_FolderOf(const char* path, char* out, size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(out, size, ".");
  } else if (slash == path) {
    std::snprintf(out, size, "/");
  } else {
    std::snprintf(out, size, "%.*s", static_cast<int>(slash - path), path);
  }
}

int rt_NameLookupError(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  if (lstat(path, &info) == 0 || errno == ENOENT) return 0;
  return errno;
#else
  (void)path;
  return 0;
#endif
}

size_t rt_LongestNameBeside(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  char folder[4096];
  rt_FolderOf(path, folder, sizeof folder);
  const long longest = pathconf(folder, _PC_NAME_MAX);
  if (longest > 0) return static_cast<size_t>(longest);
#else
  (void)path;
#endif
  return kFallbackNameLength;
}

int rt_LinkTarget(const char* path, char* shown, size_t size) {
  copyText(shown, size, "");
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) return RT_NOT_A_LINK;
  char current[8192];
  copyText(current, sizeof current, path);
  for (int hop = 0; hop <= kMostLinks; ++hop) {
    if (isDescriptorEntry(current)) {
      copyText(shown, size, current);
      return RT_LINK_TO_DESCRIPTOR;
    }
    if (lstat(current, &info) != 0) {
      copyText(shown, size, current);
      return errno == ENOENT || errno == ENOTDIR ? RT_LINK_TO_NOTHING : RT_LINK_UNREADABLE;
    }
    if (!S_ISLNK(info.st_mode)) {
      copyText(shown, size, current);
      return kindOf(info, current);
    }
    char target[4096];
    const ssize_t length = readlink(current, target, sizeof target - 1);
    if (length < 0) return RT_LINK_UNREADABLE;
    target[length] = '\0';
    char next[8192];
    if (target[0] == '/') {
      copyText(next, sizeof next, target);
    } else {
      char folder[8192];
      rt_FolderOf(current, folder, sizeof folder);
      std::snprintf(next, sizeof next, "%s/%s", std::strcmp(folder, "/") == 0 ? "" : folder,
                    target);
    }
    copyText(current, sizeof current, next);
  }
  copyText(shown, size, current);
  return RT_LINK_UNREADABLE;
#else
  (void)path;
  return RT_NOT_A_LINK;
#endif
}

int rt_DescriptorKind(const char* entry) {
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  if (stat(entry, &info) != 0) return RT_LINK_TO_NOTHING;
  char name[4096] = "";
  const ssize_t length = readlink(entry, name, sizeof name - 1);
  name[length > 0 ? length : 0] = '\0';
  return kindOf(info, name);
#else
  (void)entry;
  return RT_LINK_TO_NOTHING;
#endif
}

int rt_StdoutIsTerminal() {
#ifdef TRELVANE_HAVE_POSIX
  return isatty(STDOUT_FILENO) ? 1 : 0;
#else
  return 0;
#endif
}

int rt_DivertStandardOutput(int keep) {
#ifdef TRELVANE_HAVE_POSIX
  const int saved = keep ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : 0;
  if (saved < 0) return -1;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (keep) close(saved);
    return -1;
  }
  return saved;
#else
  (void)keep;
  return -1;
#endif
}

int rt_SilenceStandardOutput() {
#ifdef TRELVANE_HAVE_POSIX
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return 1;
  const bool moved = dup2(devNull, STDOUT_FILENO) >= 0;
  close(devNull);
  return moved ? 0 : 1;
#else
  return std::freopen(nullptr, "w", stdout) != nullptr ? 0 : 1;
#endif
}

int rt_MakePrivateFolder(char* path, size_t size) {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || base[0] == '\0') base = "/tmp";
  const int written = std::snprintf(path, size, "%s/trelvane-XXXXXX", base);
  if (written < 0 || static_cast<size_t>(written) >= size) return ENAMETOOLONG;
#ifdef TRELVANE_HAVE_POSIX
  if (mkdtemp(path) != nullptr) return 0;  // mode 0700, a name no one else has
  const int error = errno;
#else
  const int error = ENOSYS;
#endif
  std::snprintf(path, size, "%s", base);
  return error;
}

void rt_RemoveFolder(const char* path) {
#ifdef TRELVANE_HAVE_POSIX
  rmdir(path);
#else
  (void)path;
#endif
}

int rt_OpenScratchFile(RtFile* file) {
  file->handle = -1;
  file->stream = nullptr;
#ifdef TRELVANE_HAVE_POSIX
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || base[0] == '\0') base = "/tmp";
#ifdef O_TMPFILE
  do {
    file->handle = open(base, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  } while (file->handle < 0 && errno == EINTR);
  if (file->handle >= 0) return 0;
#endif
  char path[4096];
  const int written = std::snprintf(path, sizeof path, "%s/zvk-scratch-XXXXXX", base);
  if (written < 0 || static_cast<size_t>(written) >= sizeof path) return ENAMETOOLONG;
  file->handle = mkstemp(path);  // mode 0600, a name no one else has
  if (file->handle < 0) return errno;
  unlink(path);
  fcntl(file->handle, F_SETFD, FD_CLOEXEC);
  return 0;
#else
  file->stream = std::tmpfile();
  return file->stream != nullptr ? 0 : (errno != 0 ? errno : EIO);
#endif
}

int rt_OpenToRead(const char* path, RtFile* file) {
  file->handle = -1;
  file->stream = nullptr;
#ifdef TRELVANE_HAVE_POSIX
  do {
    file->handle = open(path, O_RDONLY | O_CLOEXEC);
  } while (file->handle < 0 && errno == EINTR);
  return file->handle >= 0 ? 0 : 1;
#else
  file->stream = std::fopen(path, "rb");
  return file->stream != nullptr ? 0 : 1;
#endif
}

int rt_EndOfFileAt(int handle, int64_t* size) {
  *size = 0;
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  const int flags = fcntl(handle, F_GETFL);
  const off_t position = lseek(handle, 0, SEEK_CUR);
  if ((flags < 0 || (flags & O_APPEND) == 0) && position != info.st_size) return 0;
  *size = static_cast<int64_t>(info.st_size);
  return 1;
#else
  (void)handle;
  return 0;
#endif
}

int rt_CopyToDescriptor(RtFile* from, int handle, int64_t cutTo) {
#ifdef TRELVANE_HAVE_POSIX
  static char buffer[1 << 16];  // the main thread's alone
  int64_t offset = 0;
  int failure = 0;
  for (;;) {
    const size_t got = rt_ReadAt(from, offset, buffer, sizeof buffer);
    if (got == 0) break;
    offset += static_cast<int64_t>(got);
    size_t done = 0;
    while (done < got && failure == 0) {
      const ssize_t written = write(handle, buffer + done, got - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) failure = written < 0 ? errno : EIO;
      if (written > 0) done += static_cast<size_t>(written);
    }
    if (failure != 0) break;
  }
  // A read that ends early is a failure too: the file is the run's whole result.
  struct stat info;
  if (failure == 0 && (from->handle < 0 || fstat(from->handle, &info) != 0 ||
                       static_cast<int64_t>(info.st_size) != offset)) {
    failure = EIO;
  }
  if (failure != 0 && cutTo >= 0) {
    while (ftruncate(handle, static_cast<off_t>(cutTo)) != 0 && errno == EINTR) {
    }
    lseek(handle, static_cast<off_t>(cutTo), SEEK_SET);  // whoever writes there next
  }
  return failure;
#else
  (void)from;
  (void)handle;
  (void)cutTo;
  return ENOSYS;
#endif
}
