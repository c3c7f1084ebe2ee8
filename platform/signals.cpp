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
#include <atomic>
#include <csignal>
#include <cstdlib>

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

extern "C" void onStopSignal(int signalNumber) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (requestClaimed.exchange(1, std::memory_order_acq_rel) == 0) {
    requestTime = now;
    requestSignal.store(signalNumber, std::memory_order_release);
    if (stopFlag != nullptr) stopFlag->store(1, std::memory_order_release);
    return;
  }
  // Claimed but not yet published: this signal came within the same moment.
  if (requestSignal.load(std::memory_order_acquire) == 0) return;
  if (abandonSignal.load(std::memory_order_acquire) != 0) return;
  if (secondsBetween(requestTime, now) >= 1.0) {
    int none = 0;
    abandonSignal.compare_exchange_strong(none, signalNumber, std::memory_order_acq_rel);
  }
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

void rt_InstallStopHandlers(std::atomic<int>* flag) {
  stopFlag = flag;

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction stop = {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  for (int signalNumber : stopSignals) sigaddset(&stop.sa_mask, signalNumber);
  stop.sa_flags = SA_RESTART;  // a write or sync in progress goes on after the handler
  for (int signalNumber : stopSignals) {
    struct sigaction previous;
    if (sigaction(signalNumber, nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) continue;  // ignored by whoever started us: stays so
    sigaction(signalNumber, &stop, nullptr);
  }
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

extern "C" void onStopSignal(int signalNumber) {
  std::signal(signalNumber, onStopSignal);  // some systems reset the handler on delivery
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
