// Platform layer: the standard descriptors and the stop signals, POSIX
// implementation with portable fallbacks.
//
// A stop signal only records what happened; the run loop and the end-of-run
// write look at the record. The first stop signal is the stop request. A
// caller often delivers one stop more than once within moments (a terminal's
// signal to the whole process group after the one to the child, a double key
// press, `timeout`), so any stop signal within one second of the request is
// the same request. One that comes later means "stop now": the write in
// progress is given up.
//
// The handler runs on the main thread only: every thread the program starts
// blocks the stop signals (rt_StartThread), and the other stop signals are
// blocked while one is handled. Its record is atomic all the same and is
// published in the order its readers need: the request's time is written
// before the request's signal is stored (release), and the signal before
// the stop flag, so that whoever sees the flag finds the signal, and
// whoever sees the signal finds its time. The first stop signal claims the
// request before it writes anything; a second one that finds the request
// claimed but not yet published came within the same moment, and is the
// same request. The handler touches only lock-free atomics, one plain
// record written before it is published, and the monotonic clock, all safe
// in a signal handler.
//
// Two steps can wait without end, so that nothing would look at the stop
// request: reading a parameter file from a pipe whose writer never comes or
// stalls, and copying the result to a standard output that nobody reads.
// The interrupted calls restart (SA_RESTART keeps a write in progress
// going), so while such a step runs the handler itself ends the process
// (rt_StopEndsAtOnce): it cuts the copy back, writes a line made before the
// step began and ends by the signal, with calls that are all safe there
// (ftruncate, write, sigaction, sigprocmask, raise, _exit).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/threadstart.h"

#if defined(__unix__) || defined(__APPLE__)
#define TRELVANE_HAVE_POSIX 1
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#endif

static_assert(ATOMIC_INT_LOCK_FREE == 2, "the stop signals' record needs lock-free atomic ints");

namespace {

std::atomic<int>* stopFlag = nullptr;
std::atomic<int> requestClaimed{0};  // a first stop signal has come; set before anything else
std::atomic<int> requestSignal{0};   // the first stop signal, once its time is written; 0 none
std::atomic<int> abandonSignal{0};   // a stop signal after the grace second

// What a stop signal does while a step that can wait without end runs: the
// texts written before and after the signal's name, and the file cut back
// to `cutTo` bytes first (cutHandle -1: none). Written before `atOnce` is
// set (release), read by the handler after it sees it set (acquire).
struct AtOnceEnd {
  const char* before;
  const char* after;
  int cutHandle;
  int64_t cutTo;
};
AtOnceEnd atOnceEnd = {nullptr, nullptr, -1, 0};
std::atomic<int> atOnce{0};

}  // namespace

#ifdef TRELVANE_HAVE_POSIX

namespace {

const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
timespec requestTime;  // when the request came; written once, before requestSignal

// The seconds from `earlier` to `later`.
double secondsBetween(const timespec& earlier, const timespec& later) {
  return static_cast<double>(later.tv_sec - earlier.tv_sec) +
         1e-9 * static_cast<double>(later.tv_nsec - earlier.tv_nsec);
}

// write(2) of a whole text; what cannot be written is lost (the process
// is ending).
void writeAll(int handle, const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  while (length > 0) {
    const ssize_t written = write(handle, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

[[noreturn]] void endAtOnce(int signalNumber) {
  if (atOnceEnd.cutHandle >= 0) {
    while (ftruncate(atOnceEnd.cutHandle, static_cast<off_t>(atOnceEnd.cutTo)) != 0 &&
           errno == EINTR) {
    }
    lseek(atOnceEnd.cutHandle, static_cast<off_t>(atOnceEnd.cutTo), SEEK_SET);
  }
  writeAll(STDERR_FILENO, atOnceEnd.before);
  writeAll(STDERR_FILENO, rt_SignalName(signalNumber));
  writeAll(STDERR_FILENO, atOnceEnd.after);
  rt_EndBySignal(signalNumber);
}

extern "C" void onStopSignal(int signalNumber) {
  const int savedErrno = errno;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (atOnce.load(std::memory_order_acquire) != 0) {
    // A repeat of the request within its second is the same request, even now.
    const bool repeat = requestSignal.load(std::memory_order_acquire) != 0 &&
                        secondsBetween(requestTime, now) < 1.0;
    if (!repeat) endAtOnce(signalNumber);
    errno = savedErrno;
    return;
  }
  if (requestClaimed.exchange(1, std::memory_order_acq_rel) == 0) {
    requestTime = now;
    requestSignal.store(signalNumber, std::memory_order_release);
    if (stopFlag != nullptr) stopFlag->store(1, std::memory_order_release);
    errno = savedErrno;
    return;
  }
  // Claimed but not yet published: this signal came within the same moment.
  if (requestSignal.load(std::memory_order_acquire) != 0 &&
      abandonSignal.load(std::memory_order_acquire) == 0 &&
      secondsBetween(requestTime, now) >= 1.0) {
    int none = 0;
    abandonSignal.compare_exchange_strong(none, signalNumber, std::memory_order_acq_rel);
  }
  errno = savedErrno;
}

}  // namespace

#ifdef TRELVANE_HAVE_THREADS
int rt_StartThread(pthread_t* thread, void* (*start)(void*), void* argument) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signalNumber : stopSignals) sigaddset(&blocked, signalNumber);
  // The new thread inherits the mask in force when it is created.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const int result = pthread_create(thread, nullptr, start, argument);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}
#endif

void rt_OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free descriptor, which is `fd` itself since the
    // ones below it are open by now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void rt_IgnoreFileSizeSignal() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

namespace {

// The file a stop signal removes; `removeOnStopSet` says whether the name
// is whole, so that a signal during its copy removes nothing.
char removeOnStopPath[4096];
volatile sig_atomic_t removeOnStopSet = 0;

extern "C" void onRemovingStop(int signalNumber) {
  if (removeOnStopSet != 0) unlink(removeOnStopPath);
  // The default action once the handler returns: the signal is blocked
  // while it runs, so it stays pending until then.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// `handler` for each stop signal that was not ignored when the process
// started, the other stop signals blocked while it runs.
void installOnStopSignals(void (*handler)(int), int flags) {
  struct sigaction stop = {};
  stop.sa_handler = handler;
  sigemptyset(&stop.sa_mask);
  for (int signalNumber : stopSignals) sigaddset(&stop.sa_mask, signalNumber);
  stop.sa_flags = flags;
  for (int signalNumber : stopSignals) {
    struct sigaction previous;
    if (sigaction(signalNumber, nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) continue;  // ignored by whoever started us: stays so
    sigaction(signalNumber, &stop, nullptr);
  }
}

}  // namespace

void rt_InstallRemovingStopHandlers() { installOnStopSignals(onRemovingStop, 0); }

void rt_RemoveOnStop(const char* path) {
  removeOnStopSet = 0;
  if (path == nullptr || std::strlen(path) >= sizeof removeOnStopPath) return;
  std::memcpy(removeOnStopPath, path, std::strlen(path) + 1);
  removeOnStopSet = 1;
}

void rt_InstallStopHandlers(std::atomic<int>* flag) {
  stopFlag = flag;

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  rt_IgnoreFileSizeSignal();
  // A write or sync in progress goes on after the handler.
  installOnStopSignals(onStopSignal, SA_RESTART);
}

void rt_EndBySignal(int signalNumber) {
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signalNumber, &standard, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);  // only if the signal's default action did not end us
}

#else

namespace {

[[noreturn]] void endAtOnce(int signalNumber) {
  std::fputs(atOnceEnd.before, stderr);
  std::fputs(rt_SignalName(signalNumber), stderr);
  std::fputs(atOnceEnd.after, stderr);
  rt_EndBySignal(signalNumber);
}

extern "C" void onStopSignal(int signalNumber) {
  std::signal(signalNumber, onStopSignal);  // some systems reset the handler on delivery
  if (atOnce.load(std::memory_order_acquire) != 0) endAtOnce(signalNumber);
  if (requestClaimed.exchange(1, std::memory_order_acq_rel) == 0) {
    requestSignal.store(signalNumber, std::memory_order_release);
    if (stopFlag != nullptr) stopFlag->store(1, std::memory_order_release);
  }
}

}  // namespace

#ifdef TRELVANE_HAVE_THREADS
int rt_StartThread(pthread_t* thread, void* (*start)(void*), void* argument) {
  return pthread_create(thread, nullptr, start, argument);
}
#endif

void rt_OpenStandardDescriptors() {}

void rt_IgnoreFileSizeSignal() {}

void rt_InstallRemovingStopHandlers() {}

void rt_RemoveOnStop(const char*) {}

void rt_InstallStopHandlers(std::atomic<int>* flag) {
  stopFlag = flag;
  for (int signalNumber : {SIGINT, SIGTERM}) {
    if (std::signal(signalNumber, onStopSignal) == SIG_IGN) std::signal(signalNumber, SIG_IGN);
  }
}

void rt_EndBySignal(int signalNumber) {
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
  std::_Exit(1);
}

#endif

int rt_StopSignal() { return requestSignal.load(std::memory_order_acquire); }

int rt_StopEndsAtOnce(const char* before, const char* after, int cutHandle, int64_t cutTo) {
  atOnceEnd = {before, after, cutHandle, cutTo};
  atOnce.store(1, std::memory_order_seq_cst);
  return requestSignal.load(std::memory_order_seq_cst);
}

void rt_StopEndsAtOnceOff() { atOnce.store(0, std::memory_order_seq_cst); }

void rt_EndAtOnce(int signalNumber) { endAtOnce(signalNumber); }

int rt_AbandonSignal() { return abandonSignal.load(std::memory_order_acquire); }

const char* rt_SignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
#ifdef TRELVANE_HAVE_POSIX
    case SIGHUP:
      return "SIGHUP";
#endif
    default:
      return "signal";
  }
}
