// Child-process runner for the end-to-end tests (POSIX; test code only).
//
// The child's standard output and standard error go to files outside its
// working folder, so the folder holds exactly what the program left there.
#include "support/run_program.h"

#include <dirent.h>
#include <fcntl.h>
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

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the soft limit of `resource` in the child, before it runs the program.
bool lowerLimit(decltype(RLIMIT_STACK) resource, long long value) {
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
    if (line.compare(0, 7, "SigBlk:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return 0;
}

// Sends `signalNumber` to every thread of `pid`, recording each one's mask.
void signalEveryThread(pid_t pid, int signalNumber, ProgramRun* run) {
#ifdef SYS_tgkill
  for (const std::string& name : listDir("/proc/" + std::to_string(pid) + "/task")) {
    const long tid = std::strtol(name.c_str(), nullptr, 10);
    run->threadMasks.push_back({tid, blockedSignalsOf(pid, tid)});
  }
  for (const auto& thread : run->threadMasks) {
    syscall(SYS_tgkill, static_cast<long>(pid), thread.first, static_cast<long>(signalNumber));
  }
#else
  kill(pid, signalNumber);
#endif
}

}  // namespace

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/trelvane-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return std::string(buffer.data());
}

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  for (const std::string& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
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
  const pid_t pid = startChild(argv, [&] {
    if (chdir(run.dir.c_str()) != 0) return false;
    const int outFd =
        outPipe[1] >= 0 ? outPipe[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    for (int ignored : options.ignoredSignals) signal(ignored, SIG_IGN);
    if (options.fileSizeLimit > 0 && !lowerLimit(RLIMIT_FSIZE, options.fileSizeLimit)) return false;
    if (options.stackLimit > 0 && !lowerLimit(RLIMIT_STACK, options.stackLimit)) return false;
    return true;
  });

  if (outPipe[1] >= 0) close(outPipe[1]);
  if (options.whileRunning && pid > 0) options.whileRunning(pid);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool firstSent = false;
  bool secondSent = false;
  Clock::time_point firstSentAt;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (options.signalNumber != 0 && !firstSent && options.signalAfterSeconds > 0.0 &&
        elapsed >= options.signalAfterSeconds) {
      if (options.signalEveryThread) {
        signalEveryThread(pid, options.signalNumber, &run);
      } else {
        for (int k = 0; k < options.signalRepeat; k++) kill(pid, options.signalNumber);
      }
      firstSent = true;
      firstSentAt = Clock::now();
    }
    if (firstSent && !secondSent && options.secondSignalAfterSeconds > 0.0 &&
        std::chrono::duration<double>(Clock::now() - firstSentAt).count() >=
            options.secondSignalAfterSeconds) {
      kill(pid, options.signalNumber);
      secondSent = true;
    }
    if (elapsed >= options.timeoutSeconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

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

pid_t startChild(const std::vector<std::string>& argv, const std::function<bool()>& setUp) {
  // The argument vector is made before the fork: the child only calls.
  std::vector<std::string> text = argv;
  std::vector<char*> pointers;
  for (std::string& arg : text) pointers.push_back(&arg[0]);
  pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!setUp()) _exit(126);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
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
  std::sort(names.begin(), names.end());
  return names;
}
