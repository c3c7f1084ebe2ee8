// Tests of the platform layer's thread pool, its allocation seam and
// processor counts.
//
// The pool: every piece of a job runs exactly once, on a thread of the pool,
// whatever the pool's size (more threads than processors among them), the
// order the pieces are handed out in, and the job's size (beyond what one
// job word counts); many small jobs in a row lose no wake-up. The
// processors: a CPU quota is read from control-group files laid out as the
// kernel lays them out (fixture folders for cgroup v2 and v1, nested groups,
// a container's view, no quota, unreadable values), the affinity mask
// bounds the processors usable, and no more are ever counted free.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/run_program.h"

namespace {

// ---------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------

struct CountingJob {
  std::vector<std::atomic<int>> runs;  // times each piece ran
  std::atomic<int> badWorker{0};       // pieces run on a thread index outside the pool
  std::atomic<int> order{0};           // the order the pieces started in
  std::vector<int> startedAs;          // piece -> its place in that order (one thread only)
  int threads;

  CountingJob(int pieces, int poolSize) : runs(pieces), startedAs(pieces, -1), threads(poolSize) {}
};

void countPiece(void* context, int piece, int worker) {
  CountingJob* job = static_cast<CountingJob*>(context);
  if (worker < 0 || worker >= job->threads) job->badWorker.fetch_add(1);
  job->runs[piece].fetch_add(1);
  const int place = job->order.fetch_add(1);
  if (job->threads == 1) job->startedAs[piece] = place;
}

TEST(ThreadPool, EveryPieceRunsOnceWhateverThePoolAndTheOrder) {
  const int oversubscribed = rt_UsableProcessors() + 3;
  for (int threads : {1, 2, 3, oversubscribed}) {
    RtThreadPool* pool = rt_ThreadPoolStart(threads);
    ASSERT_NE(nullptr, pool);
    const int size = rt_ThreadPoolSize(pool);
    EXPECT_LE(rt_ThreadPoolConcurrency(pool), rt_UsableProcessors());
    EXPECT_LE(rt_ThreadPoolConcurrency(pool), size);
    for (int scrambled : {0, 1}) {
      rt_ThreadPoolScramble(pool, scrambled);
      for (int pieces : {1, 2, 7, 1000, 70001}) {  // 70001: more than one job word counts
        SCOPED_TRACE(testing::Message() << threads << " threads, scrambled " << scrambled << ", "
                                        << pieces << " pieces");
        CountingJob job(pieces, size);
        rt_ThreadPoolRun(pool, countPiece, &job, pieces);
        int wrong = 0;
        for (const std::atomic<int>& runs : job.runs) wrong += runs.load() != 1;
        EXPECT_EQ(0, wrong);
        EXPECT_EQ(0, job.badWorker.load());
      }
    }
    rt_ThreadPoolStop(pool);
  }
}

// On one thread the scrambled order is visible: a permutation of the
// pieces, not the natural order, and the same for every job of that size.
TEST(ThreadPool, AScrambledPoolHandsPiecesOutOfOrder) {
  RtThreadPool* pool = rt_ThreadPoolStart(1);
  ASSERT_NE(nullptr, pool);
  rt_ThreadPoolScramble(pool, 1);
  for (int pieces : {3, 8, 100, 4096}) {
    CountingJob first(pieces, 1), second(pieces, 1);
    rt_ThreadPoolRun(pool, countPiece, &first, pieces);
    rt_ThreadPoolRun(pool, countPiece, &second, pieces);
    std::vector<bool> seen(pieces, false);
    int inPlace = 0;
    for (int piece = 0; piece < pieces; ++piece) {
      const int place = first.startedAs[piece];
      ASSERT_GE(place, 0);
      ASSERT_LT(place, pieces);
      EXPECT_FALSE(seen[place]);
      seen[place] = true;
      inPlace += place == piece;
      EXPECT_EQ(place, second.startedAs[piece]);
    }
    EXPECT_LT(inPlace, pieces / 2 + 1) << pieces << " pieces";
  }
  rt_ThreadPoolStop(pool);
}

// Jobs in quick succession, each of a few pieces, with the workers going to
// sleep and waking between them: none is lost and none runs twice.
TEST(ThreadPool, ManySmallJobsInARow) {
  RtThreadPool* pool = rt_ThreadPoolStart(4);
  ASSERT_NE(nullptr, pool);
  for (int round = 0; round < 3000; ++round) {
    const int pieces = 1 + round % 9;
    CountingJob job(pieces, rt_ThreadPoolSize(pool));
    rt_ThreadPoolRun(pool, countPiece, &job, pieces);
    int wrong = 0;
    for (const std::atomic<int>& runs : job.runs) wrong += runs.load() != 1;
    ASSERT_EQ(0, wrong) << "round " << round;
    if (round % 500 == 499) usleep(2000);  // long enough for every worker to fall asleep
  }
  rt_ThreadPoolStop(pool);
  // The null pool runs the pieces on the caller, in order.
  CountingJob alone(5, 1);
  rt_ThreadPoolRun(nullptr, countPiece, &alone, 5);
  for (int piece = 0; piece < 5; ++piece) EXPECT_EQ(piece, alone.startedAs[piece]);
  EXPECT_EQ(1, rt_ThreadPoolSize(nullptr));
  EXPECT_EQ(1, rt_ThreadPoolConcurrency(nullptr));
}

// The pool and the background writer take their memory through the
// allocation seam: each of their allocations, refused in turn, makes the
// start give NULL with nothing left behind (the sanitizer build sees a
// leak), and a start that is refused nothing gives a working record.
TEST(AllocationSeam, ThePoolAndTheBackgroundWriterAllocateThroughIt) {
  rt_SetAllocFaults(LONG_MAX, 0);  // counts without refusing
  RtThreadPool* pool = rt_ThreadPoolStart(3);
  const long poolAllocations = rtAllocFaults.allocCount;
  ASSERT_NE(nullptr, pool);
  rt_ThreadPoolStop(pool);
  rt_SetAllocFaults(LONG_MAX, 0);
  RtBackgroundWriter* writer = rt_BackgroundWriterStart();
  const long writerAllocations = rtAllocFaults.allocCount;
  rt_BackgroundWriterStop(writer);
  EXPECT_GE(poolAllocations, 1);
  for (long n = 1; n <= poolAllocations; ++n) {
    rt_SetAllocFaults(n, 0);
    EXPECT_EQ(nullptr, rt_ThreadPoolStart(3)) << "allocation " << n;
    EXPECT_EQ(1, rtAllocFaults.failures);
  }
  // Without threads there is no writer, and nothing is allocated for one.
  EXPECT_EQ(writerAllocations, writer != nullptr ? 1 : 0);
  for (long n = 1; n <= writerAllocations; ++n) {
    rt_SetAllocFaults(n, 0);
    EXPECT_EQ(nullptr, rt_BackgroundWriterStart()) << "allocation " << n;
    EXPECT_EQ(1, rtAllocFaults.failures);
  }
  rt_SetAllocFaults(0, 0);
}

// ---------------------------------------------------------------------------
// Open files
// ---------------------------------------------------------------------------

// The soft limit of open files is raised as far as the hard one lets it, and
// a wish past the hard one is refused with the limit left as it was. In a
// child, so that the limits of the tests' own process stay as they are.
TEST(OpenFiles, TheSoftLimitIsRaisedUpToTheHardOne) {
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 200) {
    GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " open files leaves no room";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit low = limit;
    low.rlim_cur = 64;
    int failed = setrlimit(RLIMIT_NOFILE, &low) != 0 ? 1 : 0;
    failed |= rt_AllowOpenFiles(50) != 0 ? 2 : 0;  // within the soft limit: left alone
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    failed |= now.rlim_cur != 64 ? 4 : 0;
    failed |= rt_AllowOpenFiles(150) != 0 ? 8 : 0;
    getrlimit(RLIMIT_NOFILE, &now);
    failed |= now.rlim_cur < 150 ? 16 : 0;
    if (limit.rlim_max != RLIM_INFINITY) {
      failed |= rt_AllowOpenFiles(static_cast<size_t>(limit.rlim_max) + 1) != -1 ? 32 : 0;
      getrlimit(RLIMIT_NOFILE, &now);
      failed |= now.rlim_cur != 150 ? 64 : 0;
    }
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the bits of the checks that failed";
}

// A tool's stop signal removes the file it named and ends the process by
// that signal; with no file named it only ends it; a signal ignored when
// the process started stays ignored. Each in a child, which raises the
// signal itself: a known point, no clock.
TEST(StopRemoval, AStopSignalTakesTheNamedFileWithIt) {
  struct Case {
    const char* what;
    int signalNumber;
    bool named;
    bool ignoredAtStart;
    bool removed;
  } cases[] = {
      {"SIGTERM, a file named", SIGTERM, true, false, true},
      {"SIGINT, a file named", SIGINT, true, false, true},
      {"SIGHUP, none named any more", SIGHUP, false, false, false},
      {"SIGTERM ignored when the process started", SIGTERM, true, true, false},
  };
  const std::string dir = makeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/picture.svg.tmp";
    std::ofstream(path) << "half a picture";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ignoredAtStart) signal(c.signalNumber, SIG_IGN);
      rt_InstallRemovingStopHandlers();
      rt_RemoveOnStop(path.c_str());
      if (!c.named) rt_RemoveOnStop(nullptr);
      raise(c.signalNumber);
      _exit(7);  // reached only where the signal is ignored
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    if (c.ignoredAtStart) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(7, WEXITSTATUS(status));
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(c.signalNumber, WTERMSIG(status));
    }
    struct stat st;
    EXPECT_EQ(c.removed, stat(path.c_str(), &st) != 0);
    unlink(path.c_str());
  }
  removeTree(dir);
}

// ---------------------------------------------------------------------------
// Processors
// ---------------------------------------------------------------------------

// A folder laid out like the files the quota is read from.
struct Fixture {
  std::string root = makeTempDir();
  ~Fixture() { removeTree(root); }

  // Writes `text` at `path` under the root, making the folders on the way.
  void write(const std::string& path, const std::string& text) const {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      mkdir((root + path.substr(0, at)).c_str(), 0700);
    }
    std::ofstream(root + path) << text;
  }
};

const char* const kMountV2 = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw\n";
const char* const kMountsV1 =
    "31 25 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "33 25 0:29 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";

struct QuotaCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  int processors;
};

TEST(Processors, TheQuotaOfTheControlGroups) {
  const QuotaCase cases[] = {
      {"v2, 2.5 processors' time in the group",
       {{"/proc/self/cgroup", "0::/work.slice/job\n"},
        {"/proc/self/mountinfo", kMountV2},
        {"/sys/fs/cgroup/work.slice/job/cpu.max", "250000 100000\n"}},
       3},
      {"v2, no limit in the group, two in its parent",
       {{"/proc/self/cgroup", "0::/work.slice/job\n"},
        {"/proc/self/mountinfo", kMountV2},
        {"/sys/fs/cgroup/work.slice/job/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/work.slice/cpu.max", "200000 100000\n"}},
       2},
      {"v2, the parent's limit is looser than the group's",
       {{"/proc/self/cgroup", "0::/work.slice/job\n"},
        {"/proc/self/mountinfo", kMountV2},
        {"/sys/fs/cgroup/work.slice/job/cpu.max", "50000 100000\n"},
        {"/sys/fs/cgroup/work.slice/cpu.max", "800000 100000\n"}},
       1},
      {"v2, no limit anywhere",
       {{"/proc/self/cgroup", "0::/work.slice/job\n"},
        {"/proc/self/mountinfo", kMountV2},
        {"/sys/fs/cgroup/work.slice/job/cpu.max", "max 100000\n"}},
       0},
      {"v2, a container's own group mounted as the root",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v1, the cpu controller with cpuacct",
       {{"/proc/self/cgroup", "4:memory:/job\n3:cpu,cpuacct:/job\n2:cpuset:/job\n"},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "10000\n"}},  // not the cpu controller
       2},
      {"v1, no quota (-1)",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/job\n"},
        {"/proc/self/mountinfo", kMountsV1},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       0},
      {"unreadable values",
       {{"/proc/self/cgroup", "0::/job\n"},
        {"/proc/self/mountinfo", kMountV2},
        {"/sys/fs/cgroup/job/cpu.max", "lots 0\n"}},
       0},
      {"no control-group files at all", {}, 0},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture;
    ASSERT_FALSE(fixture.root.empty());
    for (const auto& file : c.files) fixture.write(file.first, file.second);
    EXPECT_EQ(c.processors, rt_CpuQuotaProcessors(fixture.root.c_str()));
  }
}

// A process bound to one processor may use one, and a pool of four in it
// is oversubscribed: one thread at work on a job at once.
TEST(Processors, TheAffinityMaskBoundsTheProcessorsUsable) {
  const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const int usable = rt_UsableProcessors();
  EXPECT_GE(usable, 1);
  EXPECT_LE(usable, online);
#ifdef __linux__
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof one, &one) != 0) _exit(10);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(11);
    if (rt_UsableProcessors() != 1) _exit(12);
    RtThreadPool* pool = rt_ThreadPoolStart(4);
    const bool oneAtOnce = pool != nullptr && rt_ThreadPoolConcurrency(pool) == 1;
    rt_ThreadPoolStop(pool);
    _exit(oneAtOnce ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

// Two looks at the processors some time apart, and a first guess from one
// moment: whatever the machine is doing, no more processors are free than
// the process may use, give or take the clock ticks idle time is counted
// in: each processor's idle time may be off by a tick at each look, which
// over the time between the looks (at least the 120 ms slept, more on a
// busy machine) is a bound of its own that shrinks as the looks lie apart.
TEST(Processors, TheProcessorsFreeLieWithinThoseUsable) {
  const int usable = rt_UsableProcessors();
  const int now = rt_ProcessorsFreeNow(1);
  EXPECT_GE(now, -1);
  EXPECT_LE(now, usable);
  RtProcessorLook earlier = {}, later = {};
  const int first = rt_LookAtProcessors(&earlier);
  usleep(120000);
  const int second = rt_LookAtProcessors(&later);
  const double free = rt_ProcessorsFreeBetween(&earlier, &later);
  if (first != 0 || second != 0) {
    EXPECT_EQ(-1.0, free);
    return;
  }
  EXPECT_GE(free, 0.0);
  // The idle time counted is that of the processors of the affinity mask,
  // which a CPU quota may leave more of than are usable.
  int counted = usable;
#if defined(__linux__)
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) counted = std::max(usable, CPU_COUNT(&mask));
#endif
  const double wall = later.wallSeconds - earlier.wallSeconds;
  ASSERT_GE(wall, 0.12);
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_LE(free, counted + counted * tick / wall + 0.05) << wall << " s between the looks";
  EXPECT_EQ(-1.0, rt_ProcessorsFreeBetween(&later, &earlier)) << "looks in the wrong order";
}

}  // namespace

// ---- Windows of a file ---------------------------------------------------------

struct WindowFill {
  char* data;
  size_t from;
  size_t to;
};

void fillBytes(void* context) {
  WindowFill* f = static_cast<WindowFill*>(context);
  for (size_t i = f->from; i < f->to; ++i) f->data[i] = static_cast<char>('a' + i % 26);
}

// Bytes put into a window are the file's once it is unmapped; a page the
// file cannot give (past its end, as on a file system that filled up) is a
// failed fill, not a killed process, and the fills after it still work.
TEST(FileWindows, FilledBytesReachTheFileAndAMissingPageFails) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/windows.bin";
  RtFile file;
  int taken = 0;
  ASSERT_EQ(rt_CreateNewFile(path.c_str(), &file, &taken), 0);
  ASSERT_EQ(rt_ExtendFile(&file, 3 * 4096), 0);
  RtFileWindow window = {};
  if (rt_MapFileWindow(&file, 100, 8000, &window) != 0) {
    rt_CloseFile(&file);
    removeTree(dir);
    GTEST_SKIP() << "no mapped windows on this system";
  }
  WindowFill fill = {window.data, 0, 8000};
  EXPECT_EQ(rt_FillWindows(&window, 1, fillBytes, &fill), 0);
  rt_UnmapFileWindow(&window);
  std::vector<char> back(8000);
  ASSERT_EQ(rt_ReadAt(&file, 100, back.data(), back.size()), back.size());
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], static_cast<char>('a' + i % 26));

  // A window reaching past the end: its last page has no page of the file.
  ASSERT_EQ(rt_MapFileWindow(&file, 2 * 4096, 2 * 4096, &window), 0);
  WindowFill past = {window.data, 0, 2 * 4096};
  EXPECT_EQ(rt_FillWindows(&window, 1, fillBytes, &past), 1);
  rt_UnmapFileWindow(&window);
  ASSERT_EQ(rt_MapFileWindow(&file, 0, 4096, &window), 0);
  WindowFill again = {window.data, 0, 4096};
  EXPECT_EQ(rt_FillWindows(&window, 1, fillBytes, &again), 0);
  rt_UnmapFileWindow(&window);
  rt_CloseFile(&file);
  removeTree(dir);
}
