// Platform layer: the standard descriptors and the stop signals, POSIX
// implementation with portable fallbacks.
//
// A stop signal only records what happened; the run loop and the end-of-run
// write look at the record. The first stop signal is the stop request. A
// caller often delivers one stop more than once within moments (a terminal's
// signal to the whole process group after the one to the child, a double key
// press, `timeout`), so any stop signal within one second of the request is
// the same request. One that comes later means "stop now": the write in
// progress is given up. The handler touches only sig_atomic_t flags and the
// monotonic clock, both safe in a signal handler, and the other stop
// signals are blocked while it runs, so it never races with itself.
#include <csignal>
#include <cstdlib>

#include "platform/platform.h"

#if defined(__unix__) || defined(__APPLE__)
#define TRELVANE_HAVE_POSIX 1
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t* stopFlag = nullptr;
volatile std::sig_atomic_t requestSignal = 0;  // the first stop signal; 0 none
volatile std::sig_atomic_t abandonSignal = 0;  // a stop signal after the grace second

}  // namespace

#ifdef TRELVANE_HAVE_POSIX

namespace {

const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
timespec requestTime;  // when the request came; written by the handler only

extern "C" void onStopSignal(int signalNumber) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (requestSignal == 0) {
    requestTime = now;
    requestSignal = signalNumber;
    if (stopFlag != nullptr) *stopFlag = 1;
    return;
  }
  if (abandonSignal != 0) return;
  const double since = static_cast<double>(now.tv_sec - requestTime.tv_sec) +
                       1e-9 * static_cast<double>(now.tv_nsec - requestTime.tv_nsec);
  if (since >= 1.0) abandonSignal = signalNumber;
}

}  // namespace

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

void rt_InstallStopHandlers(volatile std::sig_atomic_t* flag) {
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
  if (requestSignal == 0) {
    requestSignal = signalNumber;
    if (stopFlag != nullptr) *stopFlag = 1;
  }
}

}  // namespace

void rt_OpenStandardDescriptors() {}

void rt_InstallStopHandlers(volatile std::sig_atomic_t* flag) {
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

int rt_StopSignal() { return requestSignal; }

int rt_AbandonSignal() { return abandonSignal; }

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
