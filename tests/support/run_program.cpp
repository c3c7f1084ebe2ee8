// Child-process runner for the end-to-end tests (POSIX; test code only).
//
// The child's standard output and standard error go to files outside its
// working folder, so the folder holds exactly what the program left there.
//
// A run that pauses (RunOptions::pauseAt) gets two pipes, one each way:
// the test build writes the name of each point it reaches and waits; the
// runner calls the test's handler and then writes 'r'. To know that a
// signal it sent has been handled, the runner writes 'a' and waits for the
// answer: the main thread waiting at the pause runs the handler of a
// pending signal before its read returns, so the answer comes after it.
#include "support/run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Runs a program in a child process and gathers how it ended, what it printed and which files it
// left. runProgram passes startChild a callback that runs between fork and exec, then polls the
// child without blocking, so that one loop can send signals and enforce the time limit. The
// captured streams and the folder are read after the child has ended. A ProgramRun deletes its
// folder only if runProgram created it, and a move hands that duty over.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the soft limit of `resource` in the child, before it runs the program.
bool lowerLimit(decltype(RLIMIT_STACK) resource, long long value) {
  // The current limits are read first so that the hard limit goes back unchanged and only the soft
  // one is replaced.
  rlimit limit;
  getrlimit(resource, &limit);
  limit.rlim_cur = static_cast<rlim_t>(value);
  return setrlimit(resource, &limit) == 0;
}

// The mask of the signals thread `tid` of process `pid` blocks ("SigBlk:"
// of its status), or 0 when it cannot be read.
uint64_t blockedSignalsOf(pid_t pid, long tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The mask is hexadecimal after the seven-character label: "0000000000000002" gives 2, bit 1,
    // which is signal 2 (SIGINT).
    if (line.compare(0, 7, "SigBlk:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return 0;
}

// Sends `signalNumber` to every thread of `pid`, recording each one's mask.
void signalEveryThread(pid_t pid, int signalNumber, ProgramRun* run) {
#ifdef SYS_tgkill
  // All masks are read in a first pass, because a signal may end the process and its /proc entries
  // with it.
  for (const std::string& name : listDir("/proc/" + std::to_string(pid) + "/task")) {
    const long tid = std::strtol(name.c_str(), nullptr, 10);
    run->threadMasks.push_back({tid, blockedSignalsOf(pid, tid)});
  }
  for (const auto& thread : run->threadMasks) {
    // tgkill aims at one thread; kill would let the kernel pick any thread that does not block the
    // signal.
    syscall(SYS_tgkill, static_cast<long>(pid), thread.first, static_cast<long>(signalNumber));
  }
#else
  kill(pid, signalNumber);
#endif
}

void blockStopSignals(sigset_t* previous) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signalNumber);
  sigprocmask(SIG_BLOCK, &stops, previous);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The two pipes of a pausing run, seen from the runner, and what has come
// from the child but was not read as a line yet.
struct PauseChannel {
  int toChild = -1;     // the runner writes here
  int fromChild = -1;   // and reads here
  int childReads = -1;  // the child's ends, closed in the runner once it has started
  int childWrites = -1;
  std::string pending;
  bool closed = false;  // the child's end is closed: it has ended

  // The next line from the child, waiting at most `seconds`; false at its
  // end or after that long.
  bool readLine(std::string* line, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const size_t end = pending.find('\n');
      if (end != std::string::npos) {
        *line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return true;
      }
      if (closed) return false;
      const double left = seconds - secondsSince(start);
      if (left <= 0.0) return false;
      pollfd ready = {fromChild, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left * 1000.0) + 1);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      char buffer[256];
      const ssize_t got = read(fromChild, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closed = true;
        continue;
      }
      pending.append(buffer, static_cast<size_t>(got));
    }
  }

  bool send(char command) {
    for (;;) {
      const ssize_t done = write(toChild, &command, 1);
      if (done < 0 && errno == EINTR) continue;
      return done == 1;
    }
  }

  // The child's answer to 'a': every signal sent before has been handled.
  bool confirm() {
    std::string line;
    return send('a') && readLine(&line, 120.0) && line == "a";
  }

  void closeAll() {
    for (int* fd : {&toChild, &fromChild, &childReads, &childWrites}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

void RunPause::signal(int signalNumber, int times) {
  for (int k = 0; k < times; k++) ::kill(pid, signalNumber);
  if (!channel->confirm()) ended = true;
}

void RunPause::signalEveryThread(int signalNumber) {
  ::signalEveryThread(pid, signalNumber, run);
  if (!channel->confirm()) ended = true;
}

void RunPause::kill() {
  ::kill(pid, SIGKILL);
  ended = true;
}

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/trelvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy ending in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return std::string(buffer.data());
}

void removeTree(const std::string& dir) {
  // makeTempDir returns an empty name when it fails; there is nothing to delete then.
  if (dir.empty()) return;
  for (const std::string& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat info;
    // lstat does not follow links, so a link to a folder is unlinked and its target stays
    // untouched.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // A folder left without permissions could not be listed or emptied otherwise.
      chmod(path.c_str(), 0700);
      removeTree(path);
    } else {
      unlink(path.c_str());
    }
  }
  rmdir(dir.c_str());
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return !out.fail();
}

// The members first get their default values, so the assignment finds ownsDir false and deletes
// nothing.
ProgramRun::ProgramRun(ProgramRun&& other) noexcept { *this = std::move(other); }

ProgramRun& ProgramRun::operator=(ProgramRun&& other) noexcept {
  if (this != &other) {
    if (ownsDir) removeTree(dir);
    exitStatus = other.exitStatus;
    termSignal = other.termSignal;
    timedOut = other.timedOut;
    out = std::move(other.out);
    err = std::move(other.err);
    dir = std::move(other.dir);
    files = std::move(other.files);
    ownsDir = other.ownsDir;
    threadMasks = std::move(other.threadMasks);
    pausesReached = std::move(other.pausesReached);
    other.ownsDir = false;
  }
  return *this;
}

ProgramRun::~ProgramRun() {
  if (ownsDir) removeTree(dir);
}

bool ProgramRun::hasFile(const std::string& name) const {
  return std::find(files.begin(), files.end(), name) != files.end();
}

ProgramRun runProgram(const std::vector<std::string>& args, const RunOptions& options) {
  ProgramRun run;
  if (options.workDir.empty()) {
    run.dir = makeTempDir();
    run.ownsDir = true;
  } else {
    run.dir = options.workDir;
  }
  const std::string captureDir = makeTempDir();
  const std::string outPath = captureDir + "/stdout";
  const std::string errPath = captureDir + "/stderr";

  std::vector<std::string> pauseAt = options.pauseAt;
  if (!options.signalAt.empty()) pauseAt.push_back(options.signalAt);
  PauseChannel channel;
  std::string pausePlan;
  if (!pauseAt.empty()) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
      run.err = "runProgram: no pipes for the pauses";
      return run;
    }
    channel.childReads = down[0];
    channel.toChild = down[1];
    channel.fromChild = up[0];
    channel.childWrites = up[1];
    for (const std::string& point : pauseAt) pausePlan += (pausePlan.empty() ? "" : ",") + point;
  }

  std::vector<std::string> argv;
  argv.push_back(options.exe);
  argv.insert(argv.end(), args.begin(), args.end());
  int outPipe[2] = {-1, -1};
  if (options.stdoutPipe != STDOUT_TO_FILE) {
    if (pipe(outPipe) != 0) return run;
    if (options.stdoutPipe == STDOUT_NO_READER) {
      close(outPipe[0]);
      outPipe[0] = -1;
    }
  }
  const pid_t pid = startChild(
      argv,
      [&] {
        if (chdir(run.dir.c_str()) != 0) return false;
        const int outFd = outPipe[1] >= 0
                              ? outPipe[1]
                              : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int inFd = open("/dev/null", O_RDONLY);
        if (outFd < 0 || errFd < 0 || inFd < 0) return false;
        if (outPipe[0] >= 0) close(outPipe[0]);
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (options.stdinFromDevNull) dup2(inFd, 0);
        for (int fd : {outFd, errFd, inFd})
          if (fd > 2) close(fd);
        if (options.closeStdout) close(1);
        for (const auto& entry : options.env) setenv(entry.first.c_str(), entry.second.c_str(), 1);
        if (!pausePlan.empty()) {
          // Only the child's own ends stay open across the exec.
          if (fcntl(channel.childWrites, F_SETFD, 0) != 0) return false;
          if (fcntl(channel.childReads, F_SETFD, 0) != 0) return false;
          setenv("TRELVANE_PAUSE_AT", pausePlan.c_str(), 1);
          setenv("TRELVANE_PAUSE_FDS",
                 (std::to_string(channel.childWrites) + "," + std::to_string(channel.childReads))
                     .c_str(),
                 1);
        }
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        for (int ignored : options.ignoredSignals) signal(ignored, SIG_IGN);
        if (options.fileSizeLimit > 0 && !lowerLimit(RLIMIT_FSIZE, options.fileSizeLimit))
          return false;
        if (options.stackLimit > 0 && !lowerLimit(RLIMIT_STACK, options.stackLimit)) return false;
        return true;
      },
      options.stopSignalsBlocked);
  for (int* fd : {&channel.childReads, &channel.childWrites}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (options.whileRunning && pid > 0) options.whileRunning(pid);

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  bool ended = false;  // reaped
  // The pauses, one after another, until the child's end of the pipe closes.
  while (!pausePlan.empty() && !channel.closed) {
    std::string point;
    const double left = options.timeoutSeconds - secondsSince(start);
    if (!channel.readLine(&point, left > 0.0 ? left : 0.0)) break;
    RunPause pause;
    pause.pid = pid;
    pause.point = point;
    pause.index = static_cast<int>(run.pausesReached.size());
    pause.run = &run;
    pause.channel = &channel;
    run.pausesReached.push_back(point);
    if (point == options.signalAt && options.signalNumber != 0) {
      if (options.signalEveryThread) {
        pause.signalEveryThread(options.signalNumber);
      } else {
        pause.signal(options.signalNumber, options.signalRepeat);
      }
    }
    if (options.atPause && !pause.ended) options.atPause(pause);
    if (pause.ended) break;
    channel.send('r');
  }
  while (!ended) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (secondsSince(start) >= options.timeoutSeconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  channel.closeAll();

  if (WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.termSignal = WTERMSIG(status);
  }
  if (outPipe[0] >= 0) close(outPipe[0]);
  run.out = readText(outPath);
  run.err = readText(errPath);
  removeTree(captureDir);
  run.files = listDir(run.dir);
  return run;
}

pid_t startChild(const std::vector<std::string>& argv, const std::function<bool()>& setUp,
                 bool stopSignalsBlocked) {
  // The argument vector is made before the fork: the child only calls.
  std::vector<std::string> text = argv;
  std::vector<char*> pointers;
  for (std::string& arg : text) pointers.push_back(&arg[0]);
  pointers.push_back(nullptr);
  // Blocked before the fork, so that the child never has them unblocked.
  sigset_t previous;
  if (stopSignalsBlocked) blockStopSignals(&previous);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!setUp()) _exit(126);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  if (stopSignalsBlocked) sigprocmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

bool waitUntilBlocked(pid_t pid, long syscallNumber, long long firstArgAtLeast,
                      double limitSeconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const std::string proc = "/proc/" + std::to_string(pid);
  while (std::chrono::duration<double>(Clock::now() - start).count() < limitSeconds) {
    // "NUMBER ARG0 ARG1 ...", or "running" / "-1 ..." outside a call.
    std::ifstream syscallFile(proc + "/syscall");
    long number = -1;
    std::string firstArg;
    syscallFile >> number >> firstArg;
    std::ifstream statFile(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t afterName = stat.rfind(')');
    if (afterName == std::string::npos || stat.size() < afterName + 3) return false;  // gone
    const char state = stat[afterName + 2];
    if (state == 'Z' || state == 'X') return false;
    if (state == 'S' && number == syscallNumber && !firstArg.empty() &&
        static_cast<long long>(std::strtoull(firstArg.c_str(), nullptr, 0)) >= firstArgAtLeast) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}
