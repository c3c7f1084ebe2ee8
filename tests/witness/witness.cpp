// The file-call witness: a shared library the tests preload (LD_PRELOAD)
// into a process, the release program or zvkdump, so that the record of its
// file calls is taken outside its own code. Each of the C library's file
// functions a program may write a file with (the opens, write and pwrite,
// ftruncate, fsync and fdatasync, close, rename, unlink and remove, and
// their 64-bit and *at forms) is wrapped here: the wrapper makes the real
// call (the next definition, dlsym(RTLD_NEXT)) and then writes the call
// down as the library received it, with its result. A sync the program
// only believes it made, a call it dropped or one it made out of order
// shows in this record whatever the program's own code says.
//
// The record goes to the file named by TRELVANE_WITNESS_RECORD (nothing is
// recorded without it), written with the real calls, each call whole before
// the wrapper returns, so that it is complete up to the last call also when
// the process is killed. Names are resolved: a path is the real path of its
// folder (links in the folders followed, as the system does) and its last
// part as given, a folder opened is its real path, and an *at call's name
// is taken from its folder's descriptor. Writes, truncates, syncs and
// closes are recorded for the descriptors opened while the library was
// loaded (those of the files the process made or opened by name); others
// (the standard streams, pipes) are left out. Each call is one line
//   CALL HANDLE OFFSET BYTES RESULT P1 P2 D
// followed by the P1 bytes of its path, the P2 of its second path and the D
// bytes a write put out; CALL is one of create (an open with O_CREAT and
// O_EXCL), open (any other open of a file), open-folder, write (OFFSET where
// its bytes went), truncate (OFFSET the new size; an open with O_TRUNC is
// followed by one), sync, close, rename and remove. The crash explorer of
// the tests reads it (tests/support/crash_explorer.h).
//
// Test code only. The library holds one mutex, taken after the real call
// and never across one but close, so that the record keeps the order in
// which calls of different threads returned, and a descriptor closed by one
// thread and opened again by another is recorded in that order.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <map>
#include <string>

namespace {

// The next definition of `name` after this library's: the C library's.
void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using WriteFunction = ssize_t (*)(int, const void*, size_t);

WriteFunction realWrite() {
  static const WriteFunction function = reinterpret_cast<WriteFunction>(next("write"));
  return function;
}

struct Witness {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int record = -2;                              // -2 not yet looked at, -1 none
  std::map<int, std::string>* paths = nullptr;  // the descriptors followed, and their names
};

Witness witness;

// The record's descriptor, opened at the first call; -1 when there is none.
int recordFile() {
  if (witness.record != -2) return witness.record;
  witness.record = -1;
  const char* path = getenv("TRELVANE_WITNESS_RECORD");
  if (path == nullptr || *path == '\0') return -1;
  static const OpenFunction realOpen = reinterpret_cast<OpenFunction>(next("open"));
  witness.record = realOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  witness.paths = new std::map<int, std::string>();
  return witness.record;
}

// The record exists from the start, so that a test can tell the library was loaded.
__attribute__((constructor)) void startRecord() {
  pthread_mutex_lock(&witness.mutex);
  recordFile();
  pthread_mutex_unlock(&witness.mutex);
}

void writeAll(int fd, const char* data, size_t bytes) {
  while (bytes > 0) {
    const ssize_t done = realWrite()(fd, data, bytes);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    data += done;
    bytes -= static_cast<size_t>(done);
  }
}

void append(const char* call, int handle, int64_t offset, int64_t bytes, int64_t result,
            const std::string& path, const std::string& path2, const void* data, size_t dataBytes) {
  char line[256];
  const int length =
      snprintf(line, sizeof line, "%s %d %" PRId64 " %" PRId64 " %" PRId64 " %zu %zu %zu\n", call,
               handle, offset, bytes, result, path.size(), path2.size(), dataBytes);
  std::string entry(line, static_cast<size_t>(length));
  entry += path;
  entry += path2;
  if (dataBytes > 0) entry.append(static_cast<const char*>(data), dataBytes);
  writeAll(witness.record, entry.data(), entry.size());
}

// The real path of `path`'s folder and its last part as given; `path`
// taken from the folder of descriptor `folderFd` (AT_FDCWD: the working
// folder) when it is relative. The whole real path with `whole`.
std::string resolve(int folderFd, const char* path, bool whole) {
  std::string full = path != nullptr ? path : "";
  if (full.empty() || full[0] != '/') {
    std::string base;
    if (folderFd == AT_FDCWD) {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
    } else {
      const auto it = witness.paths->find(folderFd);
      if (it != witness.paths->end()) {
        base = it->second;
      } else {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", folderFd);
        const ssize_t got = readlink(link, target, sizeof target - 1);
        if (got > 0) base.assign(target, static_cast<size_t>(got));
      }
    }
    full = base + "/" + full;
  }
  char real[PATH_MAX];
  if (whole) return realpath(full.c_str(), real) != nullptr ? std::string(real) : full;
  const size_t slash = full.rfind('/');
  const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
  const std::string name = full.substr(slash + 1);
  std::string resolvedFolder = realpath(folder.c_str(), real) != nullptr ? real : folder;
  if (resolvedFolder == "/") resolvedFolder.clear();
  return resolvedFolder + "/" + name;
}

bool followed(int fd) { return witness.paths != nullptr && witness.paths->count(fd) != 0; }

// Everything below runs after the real call, under the mutex, with errno
// saved around it by the caller.
void noteOpen(int folderFd, const char* path, int flags, int fd) {
  if (recordFile() < 0) return;
  struct stat info;
  const bool folder = fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  const std::string name = resolve(folderFd, path, folder);
  const bool exclusive = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
  append(folder      ? "open-folder"
         : exclusive ? "create"
                     : "open",
         -1, 0, 0, fd, name, "", nullptr, 0);
  if (fd < 0) return;
  (*witness.paths)[fd] = name;
  if (!folder && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    append("truncate", fd, 0, 0, 0, "", "", nullptr, 0);
  }
}

void noteWrite(int fd, int64_t offset, size_t asked, ssize_t result, const void* data) {
  if (recordFile() < 0 || !followed(fd)) return;
  append("write", fd, offset, static_cast<int64_t>(asked), result, "", "", data,
         result > 0 ? static_cast<size_t>(result) : 0);
}

void noteOnDescriptor(const char* call, int fd, int64_t offset, int result) {
  if (recordFile() < 0 || !followed(fd)) return;
  append(call, fd, offset, 0, result, "", "", nullptr, 0);
  if (strcmp(call, "close") == 0) witness.paths->erase(fd);
}

void noteNames(const char* call, int folderFd, const char* path, int folderFd2, const char* path2,
               int result) {
  if (recordFile() < 0) return;
  append(call, -1, 0, 0, result, resolve(folderFd, path, false),
         path2 != nullptr ? resolve(folderFd2, path2, false) : "", nullptr, 0);
}

// Runs `note` under the mutex with errno kept as the real call left it.
template <typename Note>
void record(Note note) {
  const int saved = errno;
  pthread_mutex_lock(&witness.mutex);
  note();
  pthread_mutex_unlock(&witness.mutex);
  errno = saved;
}

mode_t modeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(arguments, int))
             : 0;
}

int openVia(const char* name, const char* path, int flags, mode_t mode) {
  const OpenFunction real = reinterpret_cast<OpenFunction>(next(name));
  const int fd = real(path, flags, mode);
  record([&] { noteOpen(AT_FDCWD, path, flags, fd); });
  return fd;
}

int openAtVia(const char* name, int folderFd, const char* path, int flags, mode_t mode) {
  const OpenAtFunction real = reinterpret_cast<OpenAtFunction>(next(name));
  const int fd = real(folderFd, path, flags, mode);
  record([&] { noteOpen(folderFd, path, flags, fd); });
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openVia("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openVia("open64", path, flags, mode);
}

int openat(int folderFd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openAtVia("openat", folderFd, path, flags, mode);
}

int openat64(int folderFd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openAtVia("openat64", folderFd, path, flags, mode);
}

// The forms a build with _FORTIFY_SOURCE calls (no mode: no O_CREAT).
int __open_2(const char* path, int flags) { return openVia("open", path, flags, 0); }
int __open64_2(const char* path, int flags) { return openVia("open64", path, flags, 0); }
int __openat_2(int folderFd, const char* path, int flags) {
  return openAtVia("openat", folderFd, path, flags, 0);
}
int __openat64_2(int folderFd, const char* path, int flags) {
  return openAtVia("openat64", folderFd, path, flags, 0);
}

int creat(const char* path, mode_t mode) {
  return openVia("open", path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return openVia("open64", path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* data, size_t bytes) {
  const ssize_t result = realWrite()(fd, data, bytes);
  record([&] {
    if (!followed(fd)) return;
    // Where the bytes went: the position they moved the descriptor to, less their count.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    noteWrite(fd, end - (result > 0 ? result : 0), bytes, result, data);
  });
  return result;
}

ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  using Function = ssize_t (*)(int, const void*, size_t, off_t);
  static const Function real = reinterpret_cast<Function>(next("pwrite"));
  const ssize_t result = real(fd, data, bytes, offset);
  record([&] { noteWrite(fd, offset, bytes, result, data); });
  return result;
}

ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset) {
  using Function = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Function real = reinterpret_cast<Function>(next("pwrite64"));
  const ssize_t result = real(fd, data, bytes, offset);
  record([&] { noteWrite(fd, offset, bytes, result, data); });
  return result;
}

int ftruncate(int fd, off_t length) {
  using Function = int (*)(int, off_t);
  static const Function real = reinterpret_cast<Function>(next("ftruncate"));
  const int result = real(fd, length);
  record([&] { noteOnDescriptor("truncate", fd, length, result); });
  return result;
}

int ftruncate64(int fd, off64_t length) {
  using Function = int (*)(int, off64_t);
  static const Function real = reinterpret_cast<Function>(next("ftruncate64"));
  const int result = real(fd, length);
  record([&] { noteOnDescriptor("truncate", fd, length, result); });
  return result;
}

int fsync(int fd) {
  using Function = int (*)(int);
  static const Function real = reinterpret_cast<Function>(next("fsync"));
  const int result = real(fd);
  record([&] { noteOnDescriptor("sync", fd, 0, result); });
  return result;
}

int fdatasync(int fd) {
  using Function = int (*)(int);
  static const Function real = reinterpret_cast<Function>(next("fdatasync"));
  const int result = real(fd);
  record([&] { noteOnDescriptor("sync", fd, 0, result); });
  return result;
}

// The one call made under the mutex: once the descriptor is closed another
// thread's open may get the same number, and its record must come after
// this close's, or the close would end the following of the new file.
int close(int fd) {
  using Function = int (*)(int);
  static const Function real = reinterpret_cast<Function>(next("close"));
  pthread_mutex_lock(&witness.mutex);
  const int result = real(fd);
  const int saved = errno;
  noteOnDescriptor("close", fd, 0, result);
  pthread_mutex_unlock(&witness.mutex);
  errno = saved;
  return result;
}

int rename(const char* from, const char* to) {
  using Function = int (*)(const char*, const char*);
  static const Function real = reinterpret_cast<Function>(next("rename"));
  const int result = real(from, to);
  record([&] { noteNames("rename", AT_FDCWD, from, AT_FDCWD, to, result); });
  return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using Function = int (*)(int, const char*, int, const char*);
  static const Function real = reinterpret_cast<Function>(next("renameat"));
  const int result = real(fromFolder, from, toFolder, to);
  record([&] { noteNames("rename", fromFolder, from, toFolder, to, result); });
  return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  using Function = int (*)(int, const char*, int, const char*, unsigned);
  static const Function real = reinterpret_cast<Function>(next("renameat2"));
  const int result = real(fromFolder, from, toFolder, to, flags);
  record([&] { noteNames("rename", fromFolder, from, toFolder, to, result); });
  return result;
}

int unlink(const char* path) {
  using Function = int (*)(const char*);
  static const Function real = reinterpret_cast<Function>(next("unlink"));
  const int result = real(path);
  record([&] { noteNames("remove", AT_FDCWD, path, AT_FDCWD, nullptr, result); });
  return result;
}

int unlinkat(int folderFd, const char* path, int flags) {
  using Function = int (*)(int, const char*, int);
  static const Function real = reinterpret_cast<Function>(next("unlinkat"));
  const int result = real(folderFd, path, flags);
  if ((flags & AT_REMOVEDIR) == 0) {
    record([&] { noteNames("remove", folderFd, path, AT_FDCWD, nullptr, result); });
  }
  return result;
}

// The C library's remove unlinks through its own inner call, which no
// wrapper sees: remove itself is wrapped.
int remove(const char* path) {
  using Function = int (*)(const char*);
  static const Function real = reinterpret_cast<Function>(next("remove"));
  const int result = real(path);
  record([&] { noteNames("remove", AT_FDCWD, path, AT_FDCWD, nullptr, result); });
  return result;
}

}  // extern "C"
