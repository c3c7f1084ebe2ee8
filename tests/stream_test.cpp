// Rows streamed into the result file while the run computes them.
//
// The logging's part: which variables stream, and that the rows a stream
// hands to its sink land at their place in the file with exactly the rows
// and counters an in-memory twin gets from the same appends, through a sink
// that writes late (a half reused before its write is done would show).
//
// The whole program's part, on the test build: the streaming program
// against the same build keeping every row in memory (TRELVANE_IN_MEMORY,
// the way a run of unknown length works and the program worked before) for
// final times at and around the block and staging boundaries, runs stopped
// at seeded moments (TRELVANE_STOP_AFTER), and writes that fail during the
// run, which must end it there. And the blocks keep their scratch off the
// stack: a small stack limit must not crash a run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "support/run_program.h"
#include "support/zvk_reader.h"

namespace {

// ---- The logging's streams ---------------------------------------------------

// A sink that keeps the file in memory. In the background mode each write
// happens only when it is waited for, from the bytes as they stand then.
struct LateSink {
  struct Pending {
    uint64_t ticket;
    int64_t offset;
    const void* data;
    size_t bytes;
  };
  std::vector<uint8_t> file;
  std::vector<Pending> pending;
  bool background = false;
  uint64_t nextTicket = 1;
  LogRowSink sink = {submit, wait, this};

  void put(int64_t offset, const void* data, size_t bytes) {
    if (file.size() < static_cast<size_t>(offset) + bytes) file.resize(offset + bytes, 0xEE);
    std::memcpy(file.data() + offset, data, bytes);
  }
  static uint64_t submit(void* context, LogVariable*, int64_t offset, void* data, size_t bytes) {
    LateSink* self = static_cast<LateSink*>(context);
    if (!self->background) {
      self->put(offset, data, bytes);
      return 0;
    }
    self->pending.push_back({self->nextTicket, offset, data, bytes});
    return self->nextTicket++;
  }
  static void wait(void* context, uint64_t ticket) {
    LateSink* self = static_cast<LateSink*>(context);
    std::vector<Pending> later;
    for (const Pending& p : self->pending) {
      if (p.ticket <= ticket) {
        self->put(p.offset, p.data, p.bytes);
      } else {
        later.push_back(p);
      }
    }
    self->pending = later;
  }
};

// A logging context that knows the run's length, for variables made outside its lists.
struct RunContext {
  LogContext context = {};
  LogInfo info = {};
  explicit RunContext(int64_t runSteps) {
    context.runSteps = runSteps;
    info.context = &context;
    info.nameModifier = "none";
  }
};

struct Shape {
  const char* what;
  int dataType;
  int isComplex;
  int frameData;
  int nCols;
  int nDims;
  int maxRows;
  int decimation;
  double stepSize;  // 0: a buffer that grows
  int64_t runSteps;
  bool streams;
  int64_t rowsAtMost;
};

LogVariable* makeVar(const Shape& c, LogInfo* info, double tFinal) {
  const char* err = nullptr;
  const int32_t dims[2] = {c.frameData ? 3 : (c.nDims == 2 ? 2 : c.nCols),
                           c.nDims == 2 ? c.nCols / 2 : c.nCols};
  return log_CreateVar(info, tFinal, c.stepSize, &err, "v", c.dataType, 0, c.isComplex, c.frameData,
                       c.nCols, c.nDims, dims, c.maxRows, c.decimation, -1.0, 0);
}

// 24.75 s at 0.25 s a row: 100 rows.
TEST(Streams, OnlyVariablesTheRunCannotWrapOrGrowStream) {
  const Shape shapes[] = {
      {"one column of doubles", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.25, 100, true, 100},
      {"fewer steps than rows", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.25, 60, true, 60},
      {"a matrix signal, sample after sample", DTYPE_INT16, 0, 0, 6, 2, 0, 1, 0.25, 100, true, 100},
      {"decimation 3 keeps 34 of 100", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 3, 0.25, 100, true, 34},
      {"more steps than rows: it would wrap", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.25, 101, false,
       100},
      {"a row limit that wraps", DTYPE_DOUBLE, 0, 0, 1, 1, 50, 1, 0.25, 100, false, 50},
      {"length of the run not known", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.25, 0, false, 100},
      {"complex data", DTYPE_DOUBLE, 1, 0, 1, 1, 0, 1, 0.25, 100, false, 100},
      {"frames", DTYPE_DOUBLE, 0, 1, 2, 1, 0, 1, 0.25, 10, false, 30},
      {"two columns, reordered at the end", DTYPE_DOUBLE, 0, 0, 2, 1, 0, 1, 0.25, 100, false, 100},
      {"4 bytes in all: the small form", DTYPE_INT8, 0, 0, 1, 1, 0, 1, 0.25, 4, false, 4},
      {"5 bytes in all", DTYPE_INT8, 0, 0, 1, 1, 0, 1, 0.25, 5, true, 5},
      {"a buffer that grows holds every row", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.0, 7, false, 7},
  };
  for (const Shape& c : shapes) {
    SCOPED_TRACE(c.what);
    RunContext run(c.runSteps);
    LogVariable* v = makeVar(c, &run.info, 24.75);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->stream != nullptr, c.streams);
    EXPECT_EQ(v->re == nullptr, c.streams);
    EXPECT_EQ(v->rowsAtMost, c.rowsAtMost);
    log_DestroyVarList(v);
  }
  RunContext unknown(0);
  const Shape grows = {"", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.0, 0, false, 0};
  LogVariable* v = makeVar(grows, &unknown.info, 24.75);
  EXPECT_EQ(v->rowsAtMost, INT64_MAX);  // no bound at all
  log_DestroyVarList(v);
}

// Random mixes of single appends, block appends and rows written in place,
// on one thread's sink and on one that writes only when waited for.
TEST(Streams, RowsReachTheirPlaceAsAnInMemoryTwinHoldsThem) {
  const Shape shapes[] = {
      {"doubles", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.25, 0, true, 0},
      {"decimation 3", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 3, 0.25, 0, true, 0},
      {"a matrix of int16", DTYPE_INT16, 0, 0, 6, 2, 0, 1, 0.25, 0, true, 0},
      {"bytes", DTYPE_UINT8, 0, 0, 1, 1, 0, 1, 0.25, 0, true, 0},
  };
  std::mt19937_64 rng(2020);
  for (const Shape& c : shapes) {
    for (bool background : {false, true}) {
      for (int64_t steps : {int64_t{5}, int64_t{700}, int64_t{300000}}) {
        SCOPED_TRACE(testing::Message()
                     << c.what << (background ? ", background" : "") << ", " << steps << " steps");
        const double tFinal = (static_cast<double>(steps) + 10.0) * 0.25;  // room to spare
        RunContext run(steps);
        RunContext memory(0);
        LogVariable* streamed = makeVar(c, &run.info, tFinal);
        LogVariable* twin = makeVar(c, &memory.info, tFinal);
        ASSERT_NE(streamed->stream, nullptr);
        ASSERT_EQ(twin->stream, nullptr);
        LateSink sink;
        sink.background = background;
        const int64_t dataOffset = 24;
        log_StreamRowsTo(streamed, &sink.sink, dataOffset);

        const size_t rowBytes = static_cast<size_t>(c.nCols) * streamed->elementSize;
        std::vector<uint8_t> samples(static_cast<size_t>(steps) * rowBytes);
        for (uint8_t& b : samples) b = static_cast<uint8_t>(rng());
        int64_t k = 0;
        while (k < steps) {
          const int64_t left = steps - k;
          const int kind = static_cast<int>(rng() % 3);
          int len = static_cast<int>(1 + rng() % 40000);
          if (len > left) len = static_cast<int>(left);
          const uint8_t* data = &samples[static_cast<size_t>(k) * rowBytes];
          if (kind == 0) {
            len = 1;
            log_UpdateVar(streamed, data);
          } else if (kind == 1 || c.decimation != 1) {
            log_UpdateVarBlock(streamed, data, rowBytes, len);
          } else {
            int room = 0;
            void* rows = log_BlockRows(streamed, rowBytes, len, &room);
            ASSERT_NE(rows, nullptr);
            ASSERT_GT(room, 0);
            len = room;
            std::memcpy(rows, data, static_cast<size_t>(len) * rowBytes);
            log_CommitBlockRows(streamed, len);
          }
          for (int i = 0; i < len; ++i) log_UpdateVar(twin, data + i * rowBytes);
          k += len;
        }
        log_FlushStream(streamed);
        EXPECT_TRUE(sink.pending.empty());
        EXPECT_EQ(streamed->stream->lostRows, 0);
        EXPECT_EQ(streamed->writeRow, twin->writeRow);
        EXPECT_EQ(streamed->wrapCount, twin->wrapCount);
        EXPECT_EQ(streamed->hitCount, twin->hitCount);
        const int64_t rows = twin->wrapCount > 0 ? twin->nRows : twin->writeRow;
        EXPECT_EQ(rows, streamed->rowsAtMost);
        const size_t bytes = static_cast<size_t>(rows) * rowBytes;
        ASSERT_EQ(sink.file.size(), dataOffset + bytes);
        EXPECT_EQ(0, std::memcmp(sink.file.data() + dataOffset, twin->re, bytes));
        log_DestroyVarList(streamed);
        log_DestroyVarList(twin);
      }
    }
  }
}

// More rows than the file has room for, or rows that fill a half before
// the file is planned, have nowhere to go: they are lost, and said to be.
TEST(Streams, RowsWithNowhereToGoAreCountedLost) {
  const Shape doubles = {"", DTYPE_DOUBLE, 0, 0, 1, 1, 0, 1, 0.25, 0, true, 0};
  const double row = 1.5;
  {
    RunContext run(3);
    LogVariable* v = makeVar(doubles, &run.info, 24.75);
    LateSink sink;
    log_StreamRowsTo(v, &sink.sink, 0);
    for (int i = 0; i < 3; ++i) log_UpdateVar(v, &row);
    EXPECT_EQ(v->stream->lostRows, 0);
    int room = -1;
    EXPECT_EQ(log_BlockRows(v, sizeof(double), 5, &room), nullptr);
    EXPECT_EQ(room, 0);
    log_UpdateVar(v, &row);  // a fourth row of a run of three
    EXPECT_NE(v->stream->lostRows, 0);
    EXPECT_EQ(v->writeRow, 3);  // the counters saw three rows
    log_FlushStream(v);
    EXPECT_EQ(sink.file.size(), 3 * sizeof(double));
    log_DestroyVarList(v);
  }
  {
    RunContext run(1000000);
    LogVariable* v = makeVar(doubles, &run.info, 250000.0);
    const int32_t half = v->stream->stagingRows;
    for (int32_t i = 0; i < half - 1; ++i) log_UpdateVar(v, &row);
    EXPECT_EQ(v->stream->lostRows, 0);  // still in the staging
    log_UpdateVar(v, &row);             // the half is full, and no file to go to
    EXPECT_NE(v->stream->lostRows, 0);
    log_DestroyVarList(v);
  }
}

// ---- The whole program ---------------------------------------------------------

const double kStep = 0.0002;

std::string timeText(double tf) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", tf);
  return text;
}

struct Outcome {
  int exitStatus = -1;
  int termSignal = 0;
  std::string out, err;
  std::vector<uint8_t> file;
  std::vector<std::string> files;
  long steps = -1;  // steps run, from the fault report
  long writes = -1;
};

// The test build with `env`, in a folder holding a previous result.
Outcome runBuild(const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> env,
                 long long fileSizeLimit = 0) {
  const std::string reportDir = makeTempDir();
  env.emplace_back("TRELVANE_FAULT_REPORT", reportDir + "/report");
  RunOptions options;
  options.exe = TRELVANE_FAULT_EXE;
  options.env = env;
  options.fileSizeLimit = fileSizeLimit;
  options.workDir = makeTempDir();
  std::ofstream(options.workDir + "/trelvane.zvk") << "previous";
  ProgramRun run = runProgram(args, options);
  run.ownsDir = true;
  Outcome o;
  o.exitStatus = run.exitStatus;
  o.termSignal = run.termSignal;
  o.out = run.out;
  o.err = run.err;
  o.file = readFileBytes(run.path("trelvane.zvk"));
  o.files = run.files;
  long allocations = 0, refused = 0;
  std::ifstream(reportDir + "/report") >> allocations >> refused >> o.writes >> o.steps;
  removeTree(reportDir);
  return o;
}

void expectSameOutcome(const Outcome& streamed, const Outcome& inMemory) {
  EXPECT_EQ(streamed.exitStatus, inMemory.exitStatus);
  EXPECT_EQ(streamed.termSignal, inMemory.termSignal);
  EXPECT_EQ(streamed.out, inMemory.out);
  EXPECT_EQ(streamed.err, inMemory.err);
  EXPECT_EQ(streamed.steps, inMemory.steps);
  EXPECT_TRUE(streamed.file == inMemory.file)
      << streamed.file.size() << " bytes against " << inMemory.file.size();
  EXPECT_EQ(streamed.files, inMemory.files);
}

// Around one and two blocks (8192 steps on one thread), one staging half
// and a threaded block (32768 rows), the 1000 rows of "tout", the first
// steps, and times a hair off a whole number of steps.
TEST(StreamedProgram, SameBytesAsInMemoryForEveryFinalTime) {
  const double finalTimes[] = {0.0,
                               kStep,
                               std::nextafter(kStep, 1.0),
                               0.05,
                               999 * kStep,
                               1000 * kStep,
                               8191 * kStep,
                               8192 * kStep,
                               std::nextafter(8192 * kStep, 0.0),
                               16384 * kStep,
                               32767 * kStep,
                               32768 * kStep,
                               32769 * kStep,
                               std::nextafter(32768 * kStep, 10.0),
                               65536 * kStep + kStep / 2,
                               0.1 + 0.2,
                               20.0};
  for (const char* threads : {"", "3"}) {
    for (double tf : finalTimes) {
      SCOPED_TRACE(testing::Message() << "tf " << timeText(tf) << " threads [" << threads << "]");
      std::vector<std::pair<std::string, std::string>> env;
      if (*threads) env.push_back({"TRELVANE_THREADS", threads});
      const Outcome streamed = runBuild({"-tf", timeText(tf)}, env);
      env.push_back({"TRELVANE_IN_MEMORY", "1"});
      const Outcome inMemory = runBuild({"-tf", timeText(tf)}, env);
      ASSERT_EQ(inMemory.exitStatus, 0) << inMemory.err;
      expectSameOutcome(streamed, inMemory);
      if (HasFailure()) return;
    }
  }
}

// A run stopped before its final time: every element after the first
// streamed one moves down, and the file is cut. Stops before the first
// step, at block and staging boundaries and at seeded moments.
TEST(StreamedProgram, StoppedRunsGiveTheInMemoryFile) {
  std::vector<long> stops = {1, 8192, 8193, 32768, 65537, 99999};
  std::mt19937 rng(424242);
  for (int i = 0; i < 6; ++i) stops.push_back(static_cast<long>(rng() % 100000) + 1);
  for (const char* threads : {"", "2"}) {
    for (long stop : stops) {
      SCOPED_TRACE(testing::Message() << "stop after " << stop << " threads [" << threads << "]");
      std::vector<std::pair<std::string, std::string>> env = {
          {"TRELVANE_STOP_AFTER", std::to_string(stop)}};
      if (*threads) env.push_back({"TRELVANE_THREADS", threads});
      const Outcome streamed = runBuild({"-tf", "20"}, env);
      env.push_back({"TRELVANE_IN_MEMORY", "1"});
      const Outcome inMemory = runBuild({"-tf", "20"}, env);
      ASSERT_EQ(inMemory.exitStatus, 0) << inMemory.err;
      EXPECT_GE(streamed.steps, stop);
      EXPECT_LT(streamed.steps, 100001);
      expectSameOutcome(streamed, inMemory);
      const zvkread::File file = zvkread::readBytes(streamed.file);
      ASSERT_TRUE(file.ok) << file.error;
      ASSERT_EQ(file.vars.size(), 3u);
      const zvkread::Node* values = file.vars[2].field("signals")->field("values");
      ASSERT_NE(values, nullptr);
      EXPECT_EQ(static_cast<long>(values->re.size()), streamed.steps);
      if (HasFailure()) return;
    }
  }
}

// Every write of a run with writes during it made to fail, on one thread
// (the rows written as each staging fills) and with a writer thread: the
// message, status 1, the previous result, no temporary file. On one thread
// a failed write of rows ends the run there; a failure during the run is
// the run's last write.
TEST(StreamedProgram, AFailedWriteDuringTheRunEndsItThere) {
  const long fullRun = 70001;  // -tf 14
  for (const char* threads : {"", "3"}) {
    SCOPED_TRACE(testing::Message() << "threads [" << threads << "]");
    std::vector<std::pair<std::string, std::string>> env;
    if (*threads) env.push_back({"TRELVANE_THREADS", threads});
    const Outcome good = runBuild({"-tf", "14"}, env);
    ASSERT_EQ(good.exitStatus, 0);
    ASSERT_EQ(good.steps, fullRun);
    int endedEarly = 0;
    for (long n = 1; n <= good.writes; ++n) {
      SCOPED_TRACE("write " + std::to_string(n));
      std::vector<std::pair<std::string, std::string>> faulty = env;
      faulty.push_back({"TRELVANE_FAIL_WRITE", std::to_string(n)});
      const Outcome o = runBuild({"-tf", "14"}, faulty);
      ASSERT_EQ(o.termSignal, 0);
      EXPECT_EQ(o.exitStatus, 1);
      EXPECT_NE(o.err.find("*** Error writing"), std::string::npos) << o.err;
      EXPECT_EQ(o.out.find("** created"), std::string::npos);
      EXPECT_EQ(std::string(o.file.begin(), o.file.end()), "previous");
      EXPECT_EQ(o.files, std::vector<std::string>{"trelvane.zvk"});
      if (o.steps < fullRun) {
        endedEarly++;
        // A failed write of the run's rows gives the file up: no write comes after it.
        EXPECT_EQ(o.writes, n);
      }
      if (HasFailure()) return;
    }
    // Two streams of 70001 rows fill 2 halves of 32768 rows each before the end.
    if (!*threads) {
      EXPECT_GE(endedEarly, 4);
    }
  }
  // A file-size limit reached by the second logging point's rows, as a disk
  // that fills up: found at its first write, long before the run's end.
  const Outcome limited = runBuild({"-tf", "30"}, {}, 1300000);
  EXPECT_EQ(limited.exitStatus, 1);
  EXPECT_EQ(limited.err, "*** Error writing structure log variable AWGN to file trelvane.zvk");
  EXPECT_EQ(std::string(limited.file.begin(), limited.file.end()), "previous");
  EXPECT_EQ(limited.files, std::vector<std::string>{"trelvane.zvk"});
  EXPECT_LE(limited.steps, 32768 + 8192);
}

// The block kernels once kept about 200 KB of arrays on the stack, and a
// stack limit below that ended the run by SIGSEGV. The limit is also the
// size of every worker thread's stack, which ThreadSanitizer's own records
// outgrow: under it only the run on one thread is tried.
TEST(StreamedProgram, ASmallStackLimitDoesNotCrashTheRun) {
#if defined(__SANITIZE_THREAD__)
  const char* const threadCounts[] = {""};
#else
  const char* const threadCounts[] = {"", "4"};
#endif
  for (const char* threads : threadCounts) {
    SCOPED_TRACE(testing::Message() << "threads [" << threads << "]");
    RunOptions options;
    options.stackLimit = 196608;
    if (*threads) options.env.push_back({"TRELVANE_THREADS", threads});
    const ProgramRun run = runProgram({"-tf", "10"}, options);
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(run.hasFile("trelvane.zvk"));
  }
}

}  // namespace

namespace {

// ---- The plan of the file against the file ---------------------------------

// One placed array or structure element of a plan record: its depth in the
// element, name, tag offset, content bytes and (arrays) its data's offset.
struct PlannedPiece {
  int depth = 0;
  std::string name;
  int64_t offset = 0, content = 0, dataOffset = -1;
  bool operator==(const PlannedPiece& o) const {
    return depth == o.depth && name == o.name && offset == o.offset && content == o.content &&
           dataOffset == o.dataOffset;
  }
};

// The "planned" and "written" sections of a plan record.
struct PlanRecord {
  std::vector<PlannedPiece> planned, written;
};

PlanRecord readPlanRecord(const std::string& path) {
  PlanRecord record;
  std::ifstream in(path);
  std::vector<PlannedPiece>* section = nullptr;
  std::string word;
  while (in >> word) {
    if (word == "planned" || word == "written") {
      section = word == "planned" ? &record.planned : &record.written;
      continue;
    }
    PlannedPiece piece;
    piece.depth = std::stoi(word);
    in >> piece.name >> piece.offset >> piece.content >> piece.dataOffset;
    if (section != nullptr) section->push_back(piece);
  }
  return record;
}

// The reader's nodes in file order, each with its depth.
void flatten(const zvkread::Node& node, int depth,
             std::vector<std::pair<int, const zvkread::Node*>>* out) {
  out->push_back({depth, &node});
  for (const zvkread::Node& field : node.fields) flatten(field, depth + 1, out);
}

double doubleAt(const std::vector<uint8_t>& bytes, int64_t offset) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | bytes[static_cast<size_t>(offset) + i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Every element and field of the file stands where the written plan puts
// it, tag and size, and every array's values lie at its planned data
// offset; the plan of a finished run is the one placed before the first
// step. For finished, stopped and endless runs, threaded or not, rows kept
// in memory, and files with the record of the run's making.
TEST(FilePlan, OffsetsAreWhereTheBytesLand) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool finished;
  } cases[] = {
      {"finished", {"-tf", "10"}, {}, true},
      {"finished on 3 threads", {"-tf", "10"}, {{"TRELVANE_THREADS", "3"}}, true},
      {"finished, rows in memory", {"-tf", "1"}, {{"TRELVANE_IN_MEMORY", "1"}}, true},
      {"stopped", {"-tf", "20"}, {{"TRELVANE_STOP_AFTER", "40000"}}, false},
      {"stopped on 2 threads",
       {"-tf", "20"},
       {{"TRELVANE_STOP_AFTER", "12345"}, {"TRELVANE_THREADS", "2"}},
       false},
      {"endless, stopped by a signal", {"-tf", "inf"}, {{"TRELVANE_SIGNAL_AFTER", "30000"}}, false},
      {"with the record", {"-tf", "10", "-run", "3"}, {}, true},
      {"with the record, stopped",
       {"-tf", "0.5", "-run", "2", "-p", "gain1=0.5"},
       {{"TRELVANE_STOP_AFTER", "1000"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string recordDir = makeTempDir();
    std::vector<std::pair<std::string, std::string>> env = c.env;
    env.push_back({"TRELVANE_PLAN_RECORD", recordDir + "/plan"});
    const Outcome o = runBuild(c.args, env);
    const PlanRecord plan = readPlanRecord(recordDir + "/plan");
    removeTree(recordDir);
    ASSERT_EQ(o.exitStatus, 0) << o.err;
    const zvkread::File file = zvkread::readBytes(o.file);
    ASSERT_TRUE(file.ok) << file.error;

    std::vector<std::pair<int, const zvkread::Node*>> nodes;
    for (const zvkread::Node& var : file.vars) flatten(var, 0, &nodes);
    ASSERT_EQ(plan.written.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const PlannedPiece& piece = plan.written[i];
      const zvkread::Node& node = *nodes[i].second;
      SCOPED_TRACE(piece.name + " at " + std::to_string(piece.offset));
      EXPECT_EQ(piece.depth, nodes[i].first);
      EXPECT_EQ(piece.name, node.name);
      EXPECT_EQ(piece.offset, static_cast<int64_t>(node.offset));
      EXPECT_EQ(piece.content + 8, static_cast<int64_t>(node.size));
      // The values of a double array in the normal form lie at its data offset.
      if (piece.dataOffset >= 0 && node.dataElementType == 9 && node.re.size() * 8 > 4) {
        ASSERT_LE(piece.dataOffset + 8 * static_cast<int64_t>(node.re.size()),
                  static_cast<int64_t>(o.file.size()));
        for (size_t k = 0; k < node.re.size(); k += 997) {
          ASSERT_EQ(doubleAt(o.file, piece.dataOffset + 8 * static_cast<int64_t>(k)), node.re[k]);
        }
        EXPECT_EQ(doubleAt(o.file, piece.dataOffset + 8 * static_cast<int64_t>(node.re.size() - 1)),
                  node.re.back());
      }
    }
    if (c.finished) {
      EXPECT_TRUE(plan.planned == plan.written);
    } else {
      // Placed with the most rows at the start, the elements only move down.
      ASSERT_EQ(plan.planned.size(), plan.written.size());
      for (size_t i = 0; i < plan.planned.size(); ++i) {
        EXPECT_LE(plan.written[i].offset, plan.planned[i].offset) << plan.planned[i].name;
        EXPECT_LE(plan.written[i].content, plan.planned[i].content) << plan.planned[i].name;
      }
    }
    if (HasFailure()) return;
  }
}

// The elements kept in memory go into the file in a handful of writes, not
// one per tag: the header, each staging of rows as it fills, and a write
// for each stretch of the file between streamed rows.
TEST(FilePlan, ARunMakesFewWrites) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    long atMost;
  } cases[] = {
      {{"-tf", "10", "-run", "3"}, {}, 20},
      {{"-tf", "10", "-run", "3"}, {{"TRELVANE_THREADS", "4"}}, 20},
      {{"-tf", "10"}, {}, 20},
      // Rows in memory: each buffer goes out in one write with its element.
      {{"-tf", "10", "-run", "3"}, {{"TRELVANE_IN_MEMORY", "1"}}, 10},
      // A stopped run moves the later rows down: a write per piece of staging moved.
      {{"-tf", "10", "-run", "3"}, {{"TRELVANE_STOP_AFTER", "20000"}}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
    const Outcome o = runBuild(c.args, c.env);
    ASSERT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_GT(o.writes, 1);
    EXPECT_LE(o.writes, c.atMost);
  }
}

}  // namespace
