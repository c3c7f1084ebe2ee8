// Runs a built program in a fresh temporary folder and collects what it
// did: exit status (or the signal that ended it), standard output, standard
// error and the files it left there. The folder is removed with the record.
#ifndef TRELVANE_TESTS_RUN_PROGRAM_H
#define TRELVANE_TESTS_RUN_PROGRAM_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun;
struct PauseChannel;

// A pause of the test build at one of its points (TRELVANE_PAUSE_AT; the
// points are listed in driver/main.cpp): the run waits there until the
// test's handler returns, so that what the test does there happens at that
// point of the run on every machine, fast or slow.
struct RunPause {
  pid_t pid = -1;
  std::string point;  // the point, as RunOptions::pauseAt names it
  int index = 0;      // 0 at the run's first pause, 1 at its second, ...
  ProgramRun* run = nullptr;
  PauseChannel* channel = nullptr;
  bool ended = false;  // the process was killed here: it does not go on

  // Sends `signalNumber` to the process `times` times back to back and
  // returns once the run has handled them (the points on the main thread).
  void signal(int signalNumber, int times = 1);
  // Sends it to each thread of the process, one after another (Linux),
  // recording each thread's blocked signals in run->threadMasks first, and
  // returns once the main thread has handled its copy.
  void signalEveryThread(int signalNumber);
  // Ends the process here by SIGKILL.
  void kill();
};

struct RunOptions {
  std::string exe = TRELVANE_EXE;                        // program to run
  std::vector<std::pair<std::string, std::string>> env;  // extra environment entries
  std::string workDir;              // run here instead of a fresh folder (kept)
  double timeoutSeconds = 120.0;    // a run that hangs is then killed (counted as a failure)
  bool stdinFromDevNull = true;     // the child's standard input
  bool closeStdout = false;         // the child starts with descriptor 1 closed
  std::vector<int> ignoredSignals;  // the child starts with these ignored
  bool stopSignalsBlocked = false;  // the child starts with SIGINT, SIGTERM and SIGHUP blocked
  long long fileSizeLimit = 0;      // > 0: the child's RLIMIT_FSIZE, in bytes
  long long stackLimit = 0;         // > 0: the child's RLIMIT_STACK, in bytes

  // The test build's pause points (TRELVANE_PAUSE_AT): at each one the run
  // reaches, `atPause` is called and the run goes on once it returns.
  std::vector<std::string> pauseAt;
  std::function<void(RunPause&)> atPause;
  // A shorthand for the commonest pause: at the point `signalAt`,
  // `signalNumber` is sent `signalRepeat` times back to back (or, with
  // `signalEveryThread`, to each thread), handled before the run goes on.
  std::string signalAt;
  int signalNumber = 0;
  int signalRepeat = 1;
  bool signalEveryThread = false;
  // Standard output on a pipe instead of a file: STDOUT_UNREAD, one the test
  // holds open and never reads (a reader that stalls); STDOUT_NO_READER,
  // one whose reader is gone before the child starts.
  int stdoutPipe = 0;
  // Called once the child is started, before the test waits for it: to act
  // at a known event of the run (waitUntilBlocked, then a signal).
  std::function<void(pid_t)> whileRunning;
};

enum StdoutPipe { STDOUT_TO_FILE = 0, STDOUT_UNREAD = 1, STDOUT_NO_READER = 2 };

struct ProgramRun {
  int exitStatus = -1;             // exit status, or -1 when a signal ended it
  int termSignal = 0;              // the signal that ended it, or 0
  bool timedOut = false;           // killed after RunOptions.timeoutSeconds
  std::string out;                 // standard output, byte for byte
  std::string err;                 // standard error, byte for byte
  std::string dir;                 // the folder it ran in
  std::vector<std::string> files;  // names left in `dir`, sorted
  bool ownsDir = false;
  // With signalEveryThread: each thread's id and the mask of the signals it
  // blocked (bit n - 1 for signal n), read just before it was sent the signal.
  std::vector<std::pair<long, uint64_t>> threadMasks;
  std::vector<std::string> pausesReached;  // the pause points the run reached, in order

  ProgramRun() = default;
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ProgramRun(ProgramRun&& other) noexcept;
  ProgramRun& operator=(ProgramRun&& other) noexcept;
  ~ProgramRun();

  std::string path(const std::string& name) const { return dir + "/" + name; }
  bool hasFile(const std::string& name) const;
};

// Runs `args` (without argv[0]) as described by `options`.
ProgramRun runProgram(const std::vector<std::string>& args,
                      const RunOptions& options = RunOptions());

// Starts the program argv[0] with the arguments argv in a child process,
// which first runs `setUp` (its folder, streams and the like; false ends it
// with status 126); 127 means the program could not be started. With
// `stopSignalsBlocked` the child is made with SIGINT, SIGTERM and SIGHUP
// blocked, so that one sent to it at once waits for the program to let it
// in (TRELVANE_HOLD_AT). Returns the child's id, or -1 when there is no child.
pid_t startChild(const std::vector<std::string>& argv, const std::function<bool()>& setUp,
                 bool stopSignalsBlocked = false);

// Waits until the process `pid` sleeps in the system call `syscallNumber`
// (a SYS_ number) whose first argument is at least `firstArgAtLeast`: a
// program known to be blocked in an open, a read or a write. False when it
// ends first, or after `limitSeconds` (a bound on a broken run, not a
// timing the test relies on). Linux: /proc/PID/syscall and /proc/PID/stat.
bool waitUntilBlocked(pid_t pid, long syscallNumber, long long firstArgAtLeast = 0,
                      double limitSeconds = 120.0);

// A fresh empty folder under $TMPDIR (or /tmp); removeTree deletes one.
std::string makeTempDir();
void removeTree(const std::string& dir);

// The whole content of a file; empty when it cannot be read.
std::vector<uint8_t> readFileBytes(const std::string& path);

// Writes `text` as the whole content of the file at `path`; false when it cannot.
bool writeFile(const std::string& path, const std::string& text);

// True when `part` occurs in `text`.
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Bytes as text.
inline std::string textOf(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The names in a folder, sorted, without "." and ".."; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir);

#endif
