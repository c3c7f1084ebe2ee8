// Platform layer, POSIX implementation with portable fallbacks.
//
// Every POSIX call is guarded by the same test, so a build without POSIX
// compiles the fallback branch of each function and nothing else changes.
#include "platform/platform.h"

#if defined(__unix__) || defined(__APPLE__)
#define TRELVANE_HAVE_POSIX 1
#include <unistd.h>
#endif

int rt_StderrIsTerminal() {
#ifdef TRELVANE_HAVE_POSIX
  return isatty(STDERR_FILENO) ? 1 : 0;
#else
  return 0;
#endif
}
