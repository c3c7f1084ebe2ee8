// The driver: command-line forms and refusals, run length, the extra final
// step, the interrupt, and the non-finite constants. The program runs as a
// child process in a fresh folder; its file sizes tell how many samples it
// logged, independently of the writer's code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"
#include "support/bits.h"
#include "support/program_texts.h"
#include "support/run_program.h"

namespace {

// A result file holds the 128-byte header, "tout" with T rows
// (56 + 8T bytes) and the two structures of R samples each
// (904 + 8R for "AWGN", 928 + 8R for "RayleighPDFOutput").
long structureSamples(long fileSize, long toutRows) {
  // What is left after the fixed parts holds R samples of 8 bytes for each of the two structures,
  // hence 16 bytes a sample. For "-tf 0" a file of 2040 bytes gives (2040 - 128 - 64 - 904 - 928)
  // / 16 = 1. The size alone can't tell tout rows from samples, so the caller must supply the row
  // count.
  return (fileSize - 128 - (56 + 8 * toutRows) - 904 - 928) / 16;
}

TEST(CommandLine, RefusalsPrintTheirTextAndExitWithStatus1) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expectedOut;
  };
  // Output is compared whole, so a case also proves that no second message follows: with "-tf x
  // -w" the refused value ends the scan before -w is reported. Two positional words are reported
  // as -port although the user typed no such option, and three give the usage lines.
  const Case cases[] = {
      {"trailing conversion", {"-tf", "5x"}, finalTimeRefusal},
      {"not a number", {"-tf", "abc"}, finalTimeRefusal},
      {"negative", {"-tf", "-1"}, finalTimeRefusal},
      {"tiny negative", {"-tf", "-1e-300"}, finalTimeRefusal},
      {"negative infinity", {"-tf", "-inf"}, finalTimeRefusal},
      {"empty value", {"-tf", ""}, finalTimeRefusal},
      {"nan", {"-tf", "nan"}, finalTimeRefusal},
      {"NaN spelled otherwise", {"-tf", "NAN"}, finalTimeRefusal},
      {"negative nan", {"-tf", "-nan"}, finalTimeRefusal},
      {"nan with payload", {"-tf", "nan(0x1)"}, finalTimeRefusal},
      {"positional nan", {"nan"}, finalTimeRefusal},
      {"positional empty", {""}, finalTimeRefusal},
      {"refusal stops the scan", {"-tf", "x", "-w"}, finalTimeRefusal},
      {"a second word", {"-tf", "1 2"}, finalTimeRefusal},
      {"a second word after a newline", {"-tf", "1\n2"}, finalTimeRefusal},
      {"a second word after inf", {"-tf", "inf x"}, finalTimeRefusal},
      {"positional with a second word", {"1 2"}, finalTimeRefusal},
      {"-tf last", {"-tf"}, "Unexpected command line argument: -tf\n"},
      {"-tf last after a value", {"-tf", "1", "-tf"}, "Unexpected command line argument: -tf\n"},
      {"-w", {"-w"}, "Unexpected command line argument: -w\n"},
      {"-port", {"-port", "300"}, "Unexpected command line argument: -port\n"},
      {"extra after value", {"-tf", "1", "more"}, "Unexpected command line argument: more\n"},
      {"two positional", {"5", "6"}, "Unexpected command line argument: -port\n"},
      {"three positional", {"1", "2", "3"}, usageLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = runProgram(c.args);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, c.expectedOut);
    EXPECT_EQ(run.err, "");
    // A refusal has to come before the program creates anything in its folder, be it a result or a
    // temporary file.
    EXPECT_TRUE(run.files.empty());
  }
}

TEST(CommandLine, AcceptedFormsSetTheFinalTime) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Kept apart from the sample count because tout stops growing at 1000 rows while the logged
    // signals don't: one second gives 5001 samples but 1000 tout rows.
    long toutRows;
    long samples;  // output samples of each logging point
  };
  // Steps are 0.0002 s apart and the final step is logged too, so 0.01 s gives 50 + 1 = 51 samples
  // and a final time of zero still gives one.
  const Case cases[] = {
      {"zero: only the final step", {"-tf", "0"}, 1, 1},
      {"negative zero", {"-tf", "-0"}, 1, 1},
      {"positional", {"0.01"}, 51, 51},
      {"later -tf wins", {"-tf", "3", "-tf", "0.1"}, 501, 501},
      {"hexadecimal float", {"-tf", "0x1p-7"}, 41, 41},  // 0.0078125 s: steps 0 to 39, then 0.008
      {"tout keeps the last 1000", {"-tf", "1"}, 1000, 5001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = runProgram(c.args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, normalRunOutput);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.hasFile("trelvane.zvk"));
    const long size = static_cast<long>(readFileBytes(run.path("trelvane.zvk")).size());
    EXPECT_EQ(structureSamples(size, c.toutRows), c.samples);
  }
}

TEST(CommandLine, DefaultRunLogsTenSeconds) {
  ProgramRun run = runProgram({});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, normalRunOutput);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.files, std::vector<std::string>{"trelvane.zvk"});
  const long size = static_cast<long>(readFileBytes(run.path("trelvane.zvk")).size());
  // Ten seconds are 50,000 steps plus the final one; tout is at its limit of 1000 rows.
  EXPECT_EQ(structureSamples(size, 1000), 50001);
}

// An endless run goes on until a stop signal, here SIGINT once 20,000
// steps have run: it says it may run forever, then writes its file and
// ends with status 0.
TEST(CommandLine, InfRunsUntilInterrupted) {
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.signalAt = "step:20000";
  options.signalNumber = SIGINT;
  ProgramRun run = runProgram({"-tf", "inf"}, options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out.rfind("\n** starting the model **\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\n**May run forever. Model stop time set to infinity.**\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("** created trelvane.zvk **\n\n"), std::string::npos);
  EXPECT_TRUE(run.hasFile("trelvane.zvk"));
}

// Each spelling of an endless run gives the notices of one, in order; each
// run is interrupted once 20,000 steps have run.
TEST(CommandLine, EveryInfiniteFinalTimeIsAnnounced) {
  const std::string notice =
      "*** Using a default buffer of size 1024 for logging variable values\n";
  const std::string start = "\n** starting the model **\n" + notice + notice +
                            "\n**May run forever. Model stop time set to infinity.**\n";
  const std::vector<std::vector<std::string>> spellings = {{"-tf", "inf"},      {"-tf", "INF"},
                                                           {"-tf", "infinity"}, {"-tf", "Inf"},
                                                           {"-tf", "1e999"},    {"1e999"}};
  for (const std::vector<std::string>& args : spellings) {
    SCOPED_TRACE(args.back());
    RunOptions options;
    options.exe = TRELVANE_FAULT_EXE;
    options.signalAt = "step:20000";
    options.signalNumber = SIGINT;
    ProgramRun run = runProgram(args, options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.rfind(start, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("** created trelvane.zvk **\n\n"), std::string::npos);
  }
}

// ---- Progress line -----------------------------------------------------------

TEST(Progress, NeverShownWhenStandardErrorIsNotATerminal) {
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  // The terminal tests use this same setting to make the line appear, so its absence here is due
  // to standard error not being a terminal and not to a short run.
  options.env = {{"TRELVANE_PROGRESS_AFTER", "0"}};
  ProgramRun run = runProgram({"-tf", "20"}, options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, normalRunOutput);
  EXPECT_EQ(run.err, "");
}

// How a run on the terminal is stopped.
struct TerminalRun {
  int holdAt = 0;                // > 0: the run holds at this step until SIGINT, sent at once
  bool interruptOnLine = false;  // SIGINT once the progress line has come
  bool progressAtOnce = true;    // TRELVANE_PROGRESS_AFTER=0; else the program's own delay
  int columns = 0;               // > 0: the terminal's width
};

// Runs the test build with its standard error on a pseudo-terminal and
// returns what the terminal received; *lineAfter is the time from just
// before the start to the first progress line (-1 when none came).
std::string runOnTerminal(const std::vector<std::string>& args, const TerminalRun& how,
                          int* exitStatus, double* lineAfter = nullptr) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
  if (how.columns > 0) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(how.columns);
    if (ioctl(master, TIOCSWINSZ, &size) != 0) return "no window size";
  }
  const std::string slaveName = ptsname(master);
  const std::string dir = makeTempDir();
  std::vector<std::string> argv = {TRELVANE_FAULT_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = startChild(
      argv,
      [&] {
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        const int devNull = open("/dev/null", O_RDWR);
        if (slave < 0 || devNull < 0 || chdir(dir.c_str()) != 0) return false;
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(slave, 2);
        close(master);
        if (how.progressAtOnce) setenv("TRELVANE_PROGRESS_AFTER", "0", 1);
        if (how.holdAt > 0) setenv("TRELVANE_HOLD_AT", std::to_string(how.holdAt).c_str(), 1);
        return true;
      },
      how.holdAt > 0);
  // Blocked in the child until it holds: taken at the hold, however soon it is sent.
  if (how.holdAt > 0) kill(pid, SIGINT);
  if (lineAfter != nullptr) *lineAfter = -1.0;
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      received.append(buffer, static_cast<size_t>(got));
      if (received.find("\r  t = ") != std::string::npos && lineAfter != nullptr &&
          *lineAfter < 0.0) {
        *lineAfter =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (how.interruptOnLine) kill(pid, SIGINT);
      }
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(master);
  removeTree(dir);
  return received;
}

// A finite run of 200,001 steps shows its line from its first check (after
// 1,024 steps) on and erases it; an endless run, held at step 100,000 until
// a SIGINT sent at its start is let in, has shown its line by then.
TEST(Progress, ShownAndErasedOnATerminal) {
  int exitStatus = -1;
  const std::string finite = runOnTerminal({"-tf", "40"}, TerminalRun(), &exitStatus);
  EXPECT_EQ(exitStatus, 0);
  EXPECT_NE(finite.find("\r  t = "), std::string::npos) << finite;
  EXPECT_NE(finite.find(" / 40.0000 s"), std::string::npos) << finite;
  EXPECT_NE(finite.find(" %  "), std::string::npos);
  EXPECT_NE(finite.find(" steps/s  "), std::string::npos);
  EXPECT_NE(finite.find(" left"), std::string::npos);
  // The last thing on the terminal is the erase: blanks between two returns.
  const size_t lastReturn = finite.find_last_of('\r');
  ASSERT_NE(lastReturn, std::string::npos);
  EXPECT_EQ(lastReturn, finite.size() - 1);
  const size_t eraseStart = finite.find_last_of('\r', lastReturn - 1);
  EXPECT_EQ(finite.find_first_not_of(' ', eraseStart + 1), lastReturn);

  TerminalRun held;
  held.holdAt = 100000;
  const std::string endless = runOnTerminal({"-tf", "inf"}, held, &exitStatus);
  EXPECT_EQ(exitStatus, 0);
  EXPECT_NE(endless.find("\r  t = "), std::string::npos) << endless;
  EXPECT_NE(endless.find(" steps/s"), std::string::npos);
  EXPECT_EQ(endless.find(" left"), std::string::npos);
  EXPECT_EQ(endless.find('%'), std::string::npos);
}

// With the program's own delay the line never shows in a run's first
// second: an endless run (it cannot end first) is interrupted once its
// line has come, which is a second or more after it was started.
TEST(Progress, NotShownInTheFirstSecond) {
  TerminalRun how;
  how.progressAtOnce = false;
  how.interruptOnLine = true;
  int exitStatus = -1;
  double lineAfter = -1.0;
  const std::string received = runOnTerminal({"-tf", "inf"}, how, &exitStatus, &lineAfter);
  EXPECT_EQ(exitStatus, 0);
  ASSERT_NE(received.find("\r  t = "), std::string::npos) << received;
  EXPECT_GE(lineAfter, 1.0);
}

// -q shows no progress line either, and the run's texts go nowhere.
TEST(Progress, QuietRunsShowNone) {
  int exitStatus = -1;
  EXPECT_EQ(runOnTerminal({"-tf", "40", "-q"}, TerminalRun(), &exitStatus), "");
  EXPECT_EQ(exitStatus, 0);
}

// -o - refuses a terminal as standard output: the file would go to a screen.
TEST(CommandLine, TheResultIsNotWrittenToATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
  const std::string slaveName = ptsname(master);
  const std::string dir = makeTempDir();
  const std::string errPath = dir + "/err";
  const pid_t pid = startChild({TRELVANE_EXE, "-tf", "0.01", "-o", "-"}, [&] {
    const int slave = open(slaveName.c_str(), O_RDWR);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (slave < 0 || err < 0 || chdir(dir.c_str()) != 0) return false;
    dup2(slave, 1);
    dup2(err, 2);
    close(master);
    return true;
  });
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::vector<uint8_t> err = readFileBytes(errPath);
  EXPECT_EQ(std::string(err.begin(), err.end()),
            "trelvane: -o \"-\": standard output is a terminal; send it to a file or a pipe, or "
            "give -o FILE\n");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"err"});
  close(master);
  removeTree(dir);
}

TEST(Progress, FitsANarrowTerminal) {
  for (const int columns : {40, 24}) {
    SCOPED_TRACE(columns);
    int exitStatus = -1;
    TerminalRun how;
    how.columns = columns;
    const std::string received = runOnTerminal({"-tf", "40"}, how, &exitStatus);
    EXPECT_EQ(exitStatus, 0);
    ASSERT_NE(received.find("\r  "), std::string::npos) << received;
    // Every redraw starts with a return; none may reach the last column.
    size_t start = 0;
    while ((start = received.find('\r', start)) != std::string::npos) {
      const size_t end = received.find_first_of("\r\n", start + 1);
      const size_t length = (end == std::string::npos ? received.size() : end) - start - 1;
      EXPECT_LT(length, static_cast<size_t>(columns)) << received.substr(start + 1, length);
      start += 1;
    }
  }
}

TEST(Progress, LineKeepsWhatMattersMostAsTheWidthShrinks) {
  struct Case {
    int columns;
    double tFinal;
    double rate;
    const char* expected;
  };
  // Zero columns mean no limit and a negative final time means an endless run. Otherwise the text
  // may take columns - 1 characters: the full first line has 59, so at 50 the rate goes (44 left),
  // at 30 the time too (20), at 12 the remaining time (9), and at 6 the percentage is cut to 5
  // characters. A rate of 999.96e3 would round to 1000.0 k and so moves up to 1.0 M.
  const Case cases[] = {
      {0, 10.0, 9.3e6, "  t = 2.5000 / 10.0000 s   25.0 %  9.3 M steps/s  1:15 left"},
      {120, 10.0, 950.0, "  t = 2.5000 / 10.0000 s   25.0 %  950 steps/s  1:15 left"},
      {80, 10.0, 12345.0, "  t = 2.5000 / 10.0000 s   25.0 %  12.3 k steps/s  1:15 left"},
      {80, 10.0, 2.5e9, "  t = 2.5000 / 10.0000 s   25.0 %  2.5 G steps/s  1:15 left"},
      {50, 10.0, 9.3e6, "  t = 2.5000 / 10.0000 s   25.0 %  1:15 left"},
      {30, 10.0, 9.3e6, "   25.0 %  1:15 left"},
      {12, 10.0, 9.3e6, "   25.0 %"},
      {6, 10.0, 9.3e6, "   25"},
      {1, 10.0, 9.3e6, ""},
      {0, -1.0, 999.96e3, "  t = 2.5000 s  1.0 M steps/s"},
      {15, -1.0, 9.3e6, "  t = 2.5000 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    char line[160];
    const int length = rt_ProgressFormat(line, sizeof line, c.columns, 2.5, c.tFinal, c.rate, 75.0);
    EXPECT_STREQ(line, c.expected);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected)));
  }
}

TEST(Progress, AnEnsemblesLineCountsRealisations) {
  struct Case {
    int columns;
    const char* expected;
  };
  const Case cases[] = {
      {0, "  250 / 1000 runs   25.0 %  1250 runs/s  0:01 left"},
      {40, "  250 / 1000 runs   25.0 %  0:01 left"},
      {25, "   25.0 %  0:01 left"},
      {12, "   25.0 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    char line[160];
    const int length = rt_ProgressFormatRuns(line, sizeof line, c.columns, 250, 1000, 1250.0, 0.6);
    EXPECT_STREQ(line, c.expected);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected)));
  }
}

// ---- Non-finite constants ----------------------------------------------------

uint32_t lowWordOf(double value) {
  // Takes the first four bytes in memory, which are the low half of a double on a little-endian
  // host.
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

TEST(NonFinites, DoublePatterns) {
  rt_SetupNonFinites(8);
  EXPECT_EQ(bitsOf(rtInf), 0x7FF0000000000000ull);
  EXPECT_EQ(bitsOf(rtMinusInf), 0xFFF0000000000000ull);
  // The expected NaN has a clear sign and every other bit set. NaN patterns are many, so the bits
  // are compared here and the behaviour, being unequal to itself, below.
  EXPECT_EQ(bitsOf(rtNaN), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_GT(rtInf, 1.7976931348623157e308);
  EXPECT_LT(rtMinusInf, -1.7976931348623157e308);
  EXPECT_NE(rtNaN, rtNaN);
}

TEST(ByteOrder, TheOneAnswerMatchesTheBytesOfAStoredNumber) {
  const uint16_t one = 1;
  unsigned char bytes[2];
  std::memcpy(bytes, &one, 2);
  // A stored 1 has its first byte equal to 1 exactly when the low byte comes first, which checks
  // the function without using its own method.
  EXPECT_EQ(rt_HostIsLittleEndian(), bytes[0] == 1);
}

TEST(NonFinites, SinglePatternsFillOnlyTheFirstFourBytes) {
  // The 8-byte setup comes first so that the upper halves are known before the 4-byte one
  // overwrites the lower: rtInf ends as 0x7FF000007F800000.
  rt_SetupNonFinites(8);
  rt_SetupNonFinites(4);
  EXPECT_EQ(lowWordOf(rtInf), 0x7F800000u);
  EXPECT_EQ(lowWordOf(rtMinusInf), 0xFF800000u);
  EXPECT_EQ(lowWordOf(rtNaN), 0x7FFFFFFFu);
  // On this little-endian host the upper word of the earlier doubles stays.
  EXPECT_EQ(bitsOf(rtInf) >> 32, 0x7FF00000u);
  // The constants are globals shared by the tests of this process. Left as they are, rtInf read as
  // a double would be a NaN, so the double patterns are put back.
  rt_SetupNonFinites(8);
}

TEST(NonFinitesDeathTest, OtherSizesEndTheProcess) {
  // The call runs in a child process, so its exit doesn't end the test program. The anchors
  // require the message to be all that standard error receives.
  EXPECT_EXIT(rt_SetupNonFinites(2), testing::ExitedWithCode(1),
              "^Unable to initialize rtInf, rtMinusInf and rtNaN\n$");
}

}  // namespace
