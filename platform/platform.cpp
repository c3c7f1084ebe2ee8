// Platform layer, POSIX implementation with portable fallbacks.
//
// Every POSIX call is guarded by the same test, so a build without POSIX
// compiles the fallback branch of each function and nothing else changes.
#include "platform/platform.h"

#include <cstdlib>

#if defined(__unix__) || defined(__APPLE__)
#define TRELVANE_HAVE_POSIX 1
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

int rt_StderrIsTerminal() {
#ifdef TRELVANE_HAVE_POSIX
  return isatty(STDERR_FILENO) ? 1 : 0;
#else
  return 0;
#endif
}

int rt_RegularFileSize(FILE* stream, uint64_t* size) {
  *size = 0;
#ifdef TRELVANE_HAVE_POSIX
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  *size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  return 1;
#else
  (void)stream;
  return 0;
#endif
}

int rt_StderrColumns() {
#if defined(TRELVANE_HAVE_POSIX) && defined(TIOCGWINSZ)
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  // The shell's idea of the width, where the terminal itself gave none.
  if (const char* text = std::getenv("COLUMNS")) {
    const long columns = std::strtol(text, nullptr, 10);
    if (columns > 0 && columns < 10000) return static_cast<int>(columns);
  }
  return 0;
}
