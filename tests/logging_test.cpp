// In-memory data logging: log variables (sizing, appending, wrapping,
// growth), structure log variables (fixed items, texts, updates), the
// logging context (time, states, outputs in both formats) and every
// allocation failure path, driven through the allocation seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "logging/logging.h"
#include "resultfile/resultfile.h"
#include "support/signal_info.h"

namespace {

// Failure tests compare this text by content, both in `status` and in the value returned by
// log_StartLogging. It is expected for refusals that involve no failed allocation too, such as an
// oversized buffer, an empty output name or a signal description that cannot be stored.
const char kMemoryError[] = "Memory allocation error";

// Text printed during one captured call, with the two streams kept apart because notices are
// expected on standard output and errors on standard error.
struct Output {
  std::string out;
  std::string err;
};

// Both captures start before `body` runs and are collected right after it. Googletest allows one
// capture per stream at a time, so calls must not be nested. Results leave `body` through
// variables captured by reference, and an ASSERT inside it would only return from the lambda, not
// from the test.
template <typename F>
Output captureOutput(F&& body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// Rows are stored one after another, so row 1, column 2 of a three-column variable is element 1 *
// 3 + 2 = 5. The cast fits DTYPE_DOUBLE variables only; tests with int16 or int32 data cast the
// buffer themselves.
double rowValue(const LogVariable* var, int row, int col = 0) {
  return static_cast<const double*>(var->re)[row * var->nCols + col];
}
// Same index as rowValue, applied to the second buffer, so the variable must have been created as
// complex.
double imagValue(const LogVariable* var, int row, int col = 0) {
  return static_cast<const double*>(var->im)[row * var->nCols + col];
}

// The names are copied into strings, so the result stays valid after the list is destroyed. A NULL
// head gives an empty vector.
std::vector<std::string> listNames(const LogVariable* head) {
  std::vector<std::string> names;
  for (; head != NULL; head = head->next) names.push_back(head->name);
  return names;
}
std::vector<std::string> listNames(const StructLogVariable* head) {
  std::vector<std::string> names;
  for (; head != NULL; head = head->next) names.push_back(head->name);
  return names;
}

// Escapes a literal for a death-test regular expression.
std::string literalRegex(const std::string& text) {
  // The anchors make the expression cover the whole text, because a death test otherwise accepts a
  // match anywhere in the output.
  std::string out = "^";
  for (char c : text) {
    // Messages here begin with "***", which would be read as repetition operators; escaping turns
    // it into "\*\*\*". The backslash is itself in the set, so it is escaped as well.
    if (strchr("\\^$.|?*+()[]{}", c) != NULL) out += '\\';
    out += c;
  }
  return out + "$";
}

// A LogInfo with a live, empty logging context, as the structure log
// variables and in-context log variables expect it.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Has to run before a test body reads rtInf, which holds zero until this call.
    rt_SetupNonFinites(8);
    // The fault plan is global state shared by all tests. It is cleared before the log_Calloc
    // below, which would otherwise be counted or refused under a plan left behind by an earlier
    // user.
    log_SetAllocFaults(0, 0);
    // `info` has no initializer, so without this the fields not assigned below would hold
    // indeterminate values. Derived fixtures rely on it too: whatever they or a test put into
    // `info` is gone after another SetUp and must be set again.
    memset(&info, 0, sizeof(info));
    info.nameModifier = "none";
    info.timeName = "";
    info.stateName = "";
    info.finalStateName = "";
    info.outputNames = "";
    info.decimation = 1;
    // Taken through the logging allocator because log_DestroyContext, or log_Free in ContextTest,
    // releases it later.
    info.context = static_cast<LogContext*>(log_Calloc(1, sizeof(LogContext)));
  }
  // Some tests finish with a plan still armed, so it is cleared first and cannot reach the next
  // test. A context that a failed start left as NULL is passed on as well.
  void TearDown() override {
    log_SetAllocFaults(0, 0);
    log_DestroyContext(&info);
    log_DestroyVarList(loose);
    // Some tests call TearDown and SetUp by hand in the middle of their body. Resetting the head
    // keeps the later automatic TearDown from freeing the same variables twice.
    loose = NULL;
  }
  // A variable outside the context, freed at the end of the test.
  LogVariable* keep(LogVariable* var) {
    // The variable is pushed to the front of `loose` through its own `next` link. The context's
    // list uses that same link, so only variables created with the last log_CreateVar argument 0
    // may be passed. NULL is handed back unchanged for the caller to assert on.
    if (var != NULL) {
      var->next = loose;
      loose = var;
    }
    return var;
  }
  // Shortens the long log_CreateVar call for a single double column. After the type, that call
  // takes the logical, complex and frame arguments, the column count, the dimension count and the
  // dimensions, then row limit, decimation, sample time and finally the in-context flag, which is
  // 0 here so that keep() can own the result.
  LogVariable* scalarVar(double tFinal, double stepSize, int maxRows, int decimation,
                         double sampleTime, int isComplex = 0) {
    const int32_t dims[1] = {1};
    return keep(log_CreateVar(&info, tFinal, stepSize, &status, "v", DTYPE_DOUBLE, 0, isComplex, 0,
                              1, 1, dims, maxRows, decimation, sampleTime, 0));
  }

  LogInfo info;
  // Receives the error text of a failed creation or start. Loops that expect a failure reset it to
  // NULL first, so that a message from the previous round cannot satisfy the check.
  const char* status = NULL;
  // Head of the chain built by keep(); these variables are released separately from those owned by
  // the context.
  LogVariable* loose = NULL;
};

// ---- Allocation seam -------------------------------------------------------

TEST_F(LoggingTest, FaultPlanFailsTheChosenAllocationAndOptionallyAllLater) {
  // One counter runs across malloc, calloc and realloc, so plan 2 hits the calloc even though it
  // is the first calloc made. The second argument 0 limits the plan to that single refusal, and
  // the realloc after it succeeds.
  log_SetAllocFaults(2, 0);
  void* a = log_Malloc(8);
  void* b = log_Calloc(1, 8);
  void* c = log_Realloc(NULL, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  log_Free(a);  // never counted
  log_Free(c);
  // The refused attempt counts as well, giving three attempts and one failure; the two frees add
  // nothing.
  EXPECT_EQ(logAllocFaults.allocCount, 3);
  EXPECT_EQ(logAllocFaults.failures, 1);

  // Arming a plan restarts both counters. That is why the failure count at the end is 3, for
  // attempts 2, 3 and 4, and not 4 with the earlier failure included.
  log_SetAllocFaults(2, 1);
  EXPECT_EQ(logAllocFaults.allocCount, 0);
  a = log_Malloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(log_Malloc(8), nullptr);
  EXPECT_EQ(log_Calloc(1, 1), nullptr);
  EXPECT_EQ(log_Realloc(a, 16), nullptr);  // refused: `a` stays valid
  // The refused realloc neither moved nor released the block, so it still has to be freed here,
  // exactly once.
  log_Free(a);
  EXPECT_EQ(logAllocFaults.failures, 3);
}

TEST_F(LoggingTest, CallocRefusesAnOverflowingProduct) {
  // The product is one more than SIZE_MAX and would wrap to 0, and the next one would wrap to 1.
  // An unchecked multiplication would hand out a tiny block for a huge request, hence NULL is
  // required for both.
  EXPECT_EQ(log_Calloc(SIZE_MAX / 2 + 1, 2), nullptr);
  EXPECT_EQ(log_Calloc(SIZE_MAX, SIZE_MAX), nullptr);
  void* p = log_Calloc(4, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, "\0\0\0\0\0\0\0\0", 8), 0);
  log_Free(p);
}

// ---- Sizing ----------------------------------------------------------------

struct SizingCase {
  // Shown through SCOPED_TRACE, so a failing row of the table can be identified.
  const char* what;
  double tFinal;
  double stepSize;
  double sampleTime;
  int maxRows;
  int decimation;
  bool frame;  // dims {4, 2} as a frame of 4 rows of 2 channels
  // Expected results start here. `mayGrow` and `defaultSizeUsed` must match as well, since the
  // same row count can come from a fixed, a growing or a default-sized buffer.
  int nRows;
  int mayGrow;
  int defaultSizeUsed;
};

TEST_F(LoggingTest, RowCountFollowsTheSizingRule) {
  // The static table is inside the function because it reads rtInf: it is filled when the body
  // first runs, after SetUp has set the constant. Worked rows: 10 / 0.0002 is 50000 steps plus the
  // first sample, 50001; decimation 2 gives 25000.5, rounded up to 25001; 1.0 / 0.3 is 3.33,
  // counted as 4 intervals plus one, 5; the frame case has 5 samples of 4 rows, 20. A row limit
  // caps the total, even inside a frame: 4 rows become 3.
  static const SizingCase cases[] = {
      {"10 s at the base step", 10.0, 0.0002, 0.0002, 0, 1, false, 50001, 0, 0},
      {"mark -1 is the base step", 10.0, 0.0002, -1.0, 0, 1, false, 50001, 0, 0},
      {"mark 0 is the base step", 10.0, 0.0002, 0.0, 0, 1, false, 50001, 0, 0},
      {"row limit", 10.0, 0.0002, 0.0002, 1000, 1, false, 1000, 0, 0},
      {"row limit above the need", 10.0, 0.0002, 0.0002, 60000, 1, false, 50001, 0, 0},
      {"decimation 2 rounds up", 10.0, 0.0002, 0.0002, 0, 2, false, 25001, 0, 0},
      {"decimation 3 divides evenly", 10.0, 0.0002, 0.0002, 0, 3, false, 16667, 0, 0},
      {"period not dividing the run", 1.0, 0.1, 0.3, 0, 1, false, 5, 0, 0},
      {"mark -2 is the whole run", 10.0, 0.0002, -2.0, 0, 1, false, 2, 0, 0},
      {"frames multiply the rows", 1.0, 0.25, 0.25, 0, 1, true, 20, 0, 0},
      {"zero-length run", 0.0, 0.0002, 0.0002, 0, 1, false, 1, 0, 0},
      {"zero-length run of frames", 0.0, 0.0002, 0.0002, 0, 1, true, 4, 0, 0},
      {"zero-length run of frames, row limit", 0.0, 0.0002, 0.0002, 3, 1, true, 3, 0, 0},
      {"unlimited run with a row limit", -1.0, 0.0002, 0.0002, 1000, 1, false, 1000, 0, 0},
      {"infinite run with a row limit", rtInf, 0.0002, 0.0002, 7, 1, false, 7, 0, 0},
      {"zero period grows from one row", 10.0, 0.0, -1.0, 0, 1, false, 1, 1, 0},
      {"zero period with a row limit wraps", 10.0, 0.0, -1.0, 5, 1, false, 5, 0, 0},
  };
  for (const SizingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t scalarDims[1] = {1};
    const int32_t frameDims[2] = {4, 2};
    LogVariable* var = NULL;
    Output o = captureOutput([&] {
      // The column and dimension counts are passed as 1 for frames as well. The expected 2 columns
      // and frame size 4 therefore have to come from `frameDims`, which holds rows per frame and
      // then channels.
      var = keep(log_CreateVar(&info, c.tFinal, c.stepSize, &status, "v", DTYPE_DOUBLE, 0, 0,
                               c.frame ? 1 : 0, 1, 1, c.frame ? frameDims : scalarDims, c.maxRows,
                               c.decimation, c.sampleTime, 0));
    });
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->nRows, c.nRows);
    EXPECT_EQ(var->nCols, c.frame ? 2 : 1);
    EXPECT_EQ(var->frameSize, c.frame ? 4 : 1);
    EXPECT_EQ(var->mayGrow, c.mayGrow);
    EXPECT_EQ(var->defaultSizeUsed, c.defaultSizeUsed);
    // No case may print the default-buffer notice, not even the endless runs, because their row
    // limit already settles the size.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(LoggingTest, UnlimitedRunGetsTheDefaultBufferWithANotice) {
  // A negative and an infinite final time both mean a run without end. With no row limit either,
  // no row count can be derived, and 1024 rows are used. Such a buffer wraps when full, as mayGrow
  // is 0.
  const double finalTimes[] = {-1.0, rtInf};
  for (double tFinal : finalTimes) {
    SCOPED_TRACE(tFinal);
    LogVariable* var = NULL;
    Output o = captureOutput([&] { var = scalarVar(tFinal, 0.0002, 0, 1, 0.0002); });
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->nRows, 1024);
    EXPECT_EQ(var->defaultSizeUsed, 1);
    EXPECT_EQ(var->mayGrow, 0);
    EXPECT_EQ(o.out, "*** Using a default buffer of size 1024 for logging variable v\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(LoggingTest, InfiniteFinalTimeNeedsNoConstantsSetUp) {
  // rtInf holds zero until rt_SetupNonFinites has run; the sizing must give
  // the same answer before and after.
  const double savedInf = rtInf;
  // Puts the global back to its value before set-up, while the final time passed below is a true
  // infinity. Sizing that compared against rtInf would miss it.
  rtInf = 0.0;
  LogVariable* var = NULL;
  Output o = captureOutput(
      [&] { var = scalarVar(std::numeric_limits<double>::infinity(), 0.0002, 0, 1, 0.0002); });
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would leave the zero behind for later tests.
  rtInf = savedInf;
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->nRows, 1024);
  EXPECT_EQ(var->defaultSizeUsed, 1);
  EXPECT_EQ(o.out, "*** Using a default buffer of size 1024 for logging variable v\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(LoggingTest, FreshVariableHasItsFieldsSet) {
  // The dimensions 2 and 3 must agree with the column count 6 passed below. Every argument differs
  // from the usual scalar case so that a mixed-up field would show.
  const int32_t dims[2] = {2, 3};
  info.nameModifier = "_m";
  LogVariable* var = keep(log_CreateVar(&info, 1.0, 0.5, &status, "sig", DTYPE_INT16, 1, 1, 0, 6, 2,
                                        dims, 0, 4, 0.5, 0));
  ASSERT_NE(var, nullptr);
  EXPECT_STREQ(var->name, "sig");  // no modifier outside the context
  EXPECT_EQ(info.context->varList, nullptr);
  EXPECT_EQ(var->nRows, 1);  // 3 samples, decimation 4
  EXPECT_EQ(var->nCols, 6);
  EXPECT_EQ(var->nDims, 2);
  EXPECT_EQ(var->dims[0], 2);
  EXPECT_EQ(var->dims[1], 3);
  EXPECT_NE(var->re, nullptr);
  EXPECT_NE(var->im, nullptr);
  EXPECT_EQ(var->dataType, DTYPE_INT16);
  EXPECT_EQ(var->elementSize, 2u);
  EXPECT_EQ(var->arrayClass, CLASS_INT16);
  // The logical and complex arguments were both 1, but they are stored as these flag values rather
  // than as given.
  EXPECT_EQ(var->logicalFlag, 0x200);
  EXPECT_EQ(var->complexFlag, 0x800);
  EXPECT_EQ(var->frameData, 0);
  EXPECT_EQ(var->frameSize, 1);
  EXPECT_EQ(var->writeRow, 0);
  EXPECT_EQ(var->wrapCount, 0);
  EXPECT_EQ(var->rowsLogged, 0);
  EXPECT_EQ(var->decimation, 4);
  // The count begins one below zero so that the very first sample is kept. After a kept sample it
  // reads 0, as the decimation test checks.
  EXPECT_EQ(var->hitCount, -1);
  EXPECT_EQ(status, nullptr);  // left alone on success
}

TEST_F(LoggingTest, RowCountAboveTheIntegerRangeIsClamped) {
  // 1e10 samples of one byte: clamped to 2147483647 rows, which the result
  // file cannot hold, so the size refusal names that row count.
  const int32_t dims[1] = {1};
  log_SetAllocFaults(1000000, 0);  // armed only to count the attempts
  LogVariable* var = NULL;
  Output o = captureOutput([&] {
    var = log_CreateVar(&info, 1e10, 1.0, &status, "big", DTYPE_UINT8, 0, 0, 0, 1, 1, dims, 0, 1,
                        1.0, 0);
  });
  // The result is not passed to keep(), since a refusal returns NULL and leaves nothing to free.
  EXPECT_EQ(var, nullptr);
  // The size is judged before any memory is taken, so not even the variable's own record was
  // requested.
  EXPECT_EQ(logAllocFaults.allocCount, 0);
  EXPECT_NE(o.err.find("*** Details:\n       varName         = big\n       nRows           = "
                       "2147483647\n       nCols           = 1\n       elementSize     = 1\n"
                       "       Bytes Required  = 2147483647\n\n"),
            std::string::npos)
      << o.err;
}

// ---- Size refusal ----------------------------------------------------------

// Every buffer accepted at creation can be written at the end: the refusal
// starts where the variable's element would be too big for the result file
// (its byte count is a signed 32-bit word), by the writer's size rule. Just
// below, the buffer is requested (and refused by the plan, so that nothing
// of that size is really taken); at the limit nothing is requested at all.
TEST_F(LoggingTest, SizeRefusalStartsWhereTheFileCannotHoldTheElement) {
  // The first two cases set the row count directly through `maxRows` in an endless run. The last
  // two derive it: 53687 / 0.0002 + 1 = 268435001 rows. For "huge", 48 + 8 * 268435449 =
  // 2147483640 still fits a signed 32-bit word, while one more row gives 2147483648, one too many.
  struct Case {
    const char* what;
    const char* name;
    double tFinal;
    int maxRows;
    int inContext;
    bool refused;
    // The wording differs by path: "Bytes Required" belongs to the size refusal and "Bytes
    // Requested" to a failed allocation. Both count the data only, without the 48 bytes of the
    // element around it.
    const char* details;
  } cases[] = {
      // "huge": 48 + 8 x rows bytes; 268435449 rows are the most that fit.
      {"one row over the limit", "huge", -1.0, 268435450, 1, true,
       "*** Details:\n       varName         = huge\n       nRows           = 268435450\n"
       "       nCols           = 1\n       elementSize     = 8\n"
       "       Bytes Required  = 2147483600\n\n"},
      {"the last row count that fits", "huge", -1.0, 268435449, 1, false,
       "*** Details:\n       varName         = huge\n       nRows           = 268435449\n"
       "       nCols           = 1\n       elementSize     = 8\n"
       "       Bytes Requested = 2147483592\n\n"},
      // The model's "values" variables at the last final time that fits and the next.
      {"-tf 53688", "values", 53688.0, 0, 0, true,
       "*** Details:\n       varName         = values\n       nRows           = 268440001\n"
       "       nCols           = 1\n       elementSize     = 8\n"
       "       Bytes Required  = 2147520008\n\n"},
      {"-tf 53687", "values", 53687.0, 0, 0, false,
       "*** Details:\n       varName         = values\n       nRows           = 268435001\n"
       "       nCols           = 1\n       elementSize     = 8\n"
       "       Bytes Requested = 2147480008\n\n"},
  };
  const int32_t dims[1] = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    info.context->varList = NULL;
    status = NULL;
    // For a refused case the plan is set too far away to fire and merely counts attempts. For an
    // accepted one, allocation 1 is the variable's record and allocation 2 the buffer, which the
    // plan turns down.
    log_SetAllocFaults(c.refused ? 1000000 : 2, 0);  // no buffer of that size is really taken
    LogVariable* var = NULL;
    Output o = captureOutput([&] {
      var = log_CreateVar(&info, c.tFinal, 0.0002, &status, c.name, DTYPE_DOUBLE, 0, 0, 0, 1, 1,
                          dims, c.maxRows, 1, 0.0002, c.inContext);
    });
    EXPECT_EQ(var, nullptr);
    EXPECT_STREQ(status, kMemoryError);
    EXPECT_EQ(info.context->varList, nullptr);
    if (c.refused) {
      // Zero attempts show that the refusal came from the size rule and not from the allocator.
      EXPECT_EQ(logAllocFaults.allocCount, 0);
      EXPECT_EQ(o.err, std::string("\n*** Memory required to log variable '") + c.name +
                           "' is too\n    big. Use the 'Limit rows to last:' and (or)\n"
                           "    'Decimation:' options to reduce the required\n"
                           "    memory size.\n" +
                           c.details);
    } else {
      // Reaching the second attempt shows that the size was accepted and the buffer really asked
      // for.
      EXPECT_EQ(logAllocFaults.allocCount, 2);
      EXPECT_EQ(o.err,
                std::string("*** Error allocating memory for the circular buffer\n") + c.details);
    }
  }
}

TEST_F(LoggingTest, DefaultBufferNoticeComesBeforeTheSizeRefusal) {
  // 1024 default rows of 524288 doubles are exactly 2^32 bytes.
  const int32_t dims[1] = {524288};
  // Width 524288 is 2^19, so 2^10 rows of 2^3-byte elements make 2^32 bytes, a product that would
  // be 0 in 32-bit arithmetic and look harmless.
  LogVariable* var = NULL;
  Output o = captureOutput([&] {
    var = log_CreateVar(&info, -1.0, 0.0002, &status, "wide", DTYPE_DOUBLE, 0, 0, 0, 524288, 1,
                        dims, 0, 1, 0.0002, 0);
  });
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(o.out, "*** Using a default buffer of size 1024 for logging variable wide\n");
  // The expected text is exactly 50 characters long including the leading newline, so this checks
  // how the error output begins.
  EXPECT_EQ(o.err.substr(0, 50), "\n*** Memory required to log variable 'wide' is too");
  EXPECT_NE(o.err.find("       nRows           = 1024\n       nCols           = 524288\n"),
            std::string::npos);
}

// ---- Allocation failures of a log variable ---------------------------------

TEST_F(LoggingTest, EachAllocationFailureOfAVariableFreesItAndLeavesTheListAlone) {
  const int32_t dims[1] = {1};
  // Created in the context so that the list is not empty. Each failure below can then be checked
  // for leaving both the head and its `next` link as they were.
  LogVariable* first = log_CreateVar(&info, 1.0, 0.5, &status, "first", DTYPE_DOUBLE, 0, 0, 0, 1, 1,
                                     dims, 0, 1, 0.5, 1);
  ASSERT_NE(first, nullptr);
  const char* details =
      "*** Details:\n       varName         = c\n       nRows           = 3\n"
      "       nCols           = 1\n       elementSize     = 8\n"
      "       Bytes Requested = 24\n\n";
  // Indexed by n - 1 in the order of the allocations: the record, the real buffer, the imaginary
  // buffer. Each buffer is 3 rows of 8 bytes, 24 in all. The same text is expected in both modes,
  // so the clean-up after a failure must not print anything more when later allocations are
  // refused too.
  const std::string expected[] = {
      "*** Error allocating memory for logging c\n",
      std::string("*** Error allocating memory for the circular buffer\n") + details,
      std::string("*** Error allocating memory for the circular buffer for logging the "
                  "imaginary part of c\n") +
          details,
  };
  info.nameModifier = "_m";  // messages name the variable as requested
  for (int persistent = 0; persistent <= 1; ++persistent) {
    for (long n = 1; n <= 4; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " persistent " + std::to_string(persistent));
      log_SetAllocFaults(n, persistent);
      status = NULL;
      LogVariable* var = NULL;
      Output o = captureOutput([&] {
        var = log_CreateVar(&info, 1.0, 0.5, &status, "c", DTYPE_DOUBLE, 0, 1, 0, 1, 1, dims, 0, 1,
                            0.5, 1);
      });
      if (n == 4) {  // three allocations in all: the fourth plan refuses none
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(logAllocFaults.failures, 0);
        EXPECT_EQ(status, nullptr);
        // The list shows "c_m" while the messages above say "c": the modifier is applied to the
        // stored name only.
        EXPECT_EQ(listNames(info.context->varList), (std::vector<std::string>{"first", "c_m"}));
        // Here the list head is `first`. The new variable is unlinked before it is destroyed,
        // otherwise the next round would follow a link into freed memory.
        info.context->varList->next = NULL;
        log_DestroyVarList(var);
        continue;
      }
      EXPECT_EQ(var, nullptr);
      EXPECT_STREQ(status, kMemoryError);
      EXPECT_EQ(o.err, expected[n - 1]);
      EXPECT_EQ(o.out, "");
      // The failed variable must not be linked even for a moment that outlasts the call: the head
      // is still `first` and nothing follows it.
      EXPECT_EQ(info.context->varList, first);
      EXPECT_EQ(first->next, nullptr);
    }
  }
}

// ---- Appending -------------------------------------------------------------

TEST_F(LoggingTest, FullBufferWrapsToItsFirstRow) {
  // The run would need 50001 rows, so the limit of 3 decides and the buffer wraps.
  LogVariable* var = scalarVar(10.0, 0.0002, 3, 1, 0.0002);
  ASSERT_NE(var, nullptr);
  const double samples[] = {1.0, 2.0, 3.0, 4.0, 5.0};  // a, b, c, d, e
  // Samples 1, 2 and 3 fill the buffer and move `writeRow` back to 0; 4 and 5 then replace rows 0
  // and 1. After a wrap, `writeRow` is the next row to be overwritten and therefore also the
  // oldest: row 2 with the value 3.
  for (double s : samples) log_UpdateVar(var, &s);
  EXPECT_EQ(rowValue(var, 0), 4.0);
  EXPECT_EQ(rowValue(var, 1), 5.0);
  EXPECT_EQ(rowValue(var, 2), 3.0);
  EXPECT_EQ(var->writeRow, 2);
  EXPECT_EQ(var->wrapCount, 1);
  EXPECT_EQ(var->nRows, 3);
}

// The wrap count goes on past 2^31 (a preset count here; an endless run gets
// there after some 2e12 steps).
TEST_F(LoggingTest, WrapCountPasses2To31) {
  LogVariable* var = scalarVar(10.0, 0.0002, 3, 1, 0.0002);
  ASSERT_NE(var, nullptr);
  var->wrapCount = INT32_MAX;
  // The third sample fills the buffer and raises the count by one, from 2147483647 to 2147483648,
  // which needs the 64-bit field. The fourth goes to row 0 and leaves `writeRow` at 1.
  for (double s : {1.0, 2.0, 3.0, 4.0}) log_UpdateVar(var, &s);
  EXPECT_EQ(var->wrapCount, int64_t{2147483648});
  EXPECT_EQ(var->writeRow, 1);
}

TEST_F(LoggingTest, DecimationKeepsTheFirstSampleAndThenOneInN) {
  LogVariable* var = scalarVar(10.0, 0.0002, 0, 3, 0.0002);
  ASSERT_NE(var, nullptr);
  // With decimation 3, samples 1, 4, 7 and 10 are kept. The last call is a kept one, which is why
  // `hitCount` ends at 0.
  for (int s = 1; s <= 10; ++s) {
    const double value = s;
    log_UpdateVar(var, &value);
  }
  EXPECT_EQ(var->writeRow, 4);
  EXPECT_EQ(rowValue(var, 0), 1.0);
  EXPECT_EQ(rowValue(var, 1), 4.0);
  EXPECT_EQ(rowValue(var, 2), 7.0);
  EXPECT_EQ(rowValue(var, 3), 10.0);
  EXPECT_EQ(var->hitCount, 0);
}

TEST_F(LoggingTest, ComplexSamplesSplitIntoRealAndImaginaryBuffers) {
  // Complex input is interleaved, real part first, and one update consumes a whole row of such
  // pairs.
  LogVariable* scalar = scalarVar(1.0, 0.5, 0, 1, 0.5, 1);
  ASSERT_NE(scalar, nullptr);
  const double pair[2] = {1.5, -2.0};
  log_UpdateVar(scalar, pair);
  EXPECT_EQ(rowValue(scalar, 0), 1.5);
  EXPECT_EQ(imagValue(scalar, 0), -2.0);

  const int32_t dims[1] = {3};
  LogVariable* wide = keep(
      log_CreateVar(&info, 1.0, 0.5, &status, "w", DTYPE_INT16, 0, 1, 0, 3, 1, dims, 0, 1, 0.5, 0));
  ASSERT_NE(wide, nullptr);
  // Three columns take six int16 values per update. The row written second starts at element 3 of
  // each buffer, so the comparisons below check the split, the element size and the row stride
  // together.
  const int16_t rowA[6] = {1, -1, 2, -2, 3, -3};
  const int16_t rowB[6] = {4, -4, 5, -5, 6, -6};
  log_UpdateVar(wide, rowA);
  log_UpdateVar(wide, rowB);
  const int16_t* re = static_cast<const int16_t*>(wide->re);
  const int16_t* im = static_cast<const int16_t*>(wide->im);
  const int16_t expectRe[6] = {1, 2, 3, 4, 5, 6};
  const int16_t expectIm[6] = {-1, -2, -3, -4, -5, -6};
  EXPECT_EQ(memcmp(re, expectRe, sizeof(expectRe)), 0);
  EXPECT_EQ(memcmp(im, expectIm, sizeof(expectIm)), 0);
}

// Shares a frame variable of 4 rows by 2 channels and a reader for its rows.
class FrameTest : public LoggingTest {
 protected:
  // The 99 and 7 stand where the column and dimension counts go. For a frame they must have no
  // effect: columns come from dims[1], and the variable is stored with a single dimension.
  LogVariable* frameVar(int maxRows, int decimation, int isComplex = 0) {
    const int32_t dims[2] = {4, 2};
    return keep(log_CreateVar(&info, 10.0, 1.0, &status, "f", DTYPE_DOUBLE, 0, isComplex, 1, 99, 7,
                              dims, maxRows, decimation, 1.0, 0));
  }
  // Rows of the buffer as (channel 0, channel 1) pairs.
  std::vector<std::pair<double, double>> rows(const LogVariable* var, const void* buffer) {
    std::vector<std::pair<double, double>> out;
    const double* d = static_cast<const double*>(buffer);
    // Before the first wrap only the rows below `writeRow` have been written. After a wrap the sum
    // is writeRow + (nRows - writeRow), the whole buffer: with 3 rows and writeRow 1 that is 1 + 2
    // = 3. Rows come in storage order, not in order of time.
    for (int r = 0; r < var->writeRow + (var->wrapCount ? var->nRows - var->writeRow : 0); ++r) {
      out.push_back({d[2 * r], d[2 * r + 1]});
    }
    return out;
  }
  const double frame[8] = {0, 1, 2, 3, 4, 5, 6, 7};  // channel 0: d0..d3, channel 1: d4..d7
};

TEST_F(FrameTest, AFrameIsReadChannelByChannel) {
  LogVariable* var = frameVar(0, 1);
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->nCols, 2);
  EXPECT_EQ(var->nDims, 1);
  EXPECT_EQ(var->dims[0], 2);
  EXPECT_EQ(var->frameSize, 4);
  // The input holds all of channel 0 and then all of channel 1, whereas the buffer holds one row
  // per time step. Row r is therefore (frame[r], frame[4 + r]), for example (1, 5) for row 1.
  log_UpdateVar(var, frame);
  EXPECT_EQ(var->writeRow, 4);
  typedef std::vector<std::pair<double, double>> Rows;
  EXPECT_EQ(rows(var, var->re), (Rows{{0, 4}, {1, 5}, {2, 6}, {3, 7}}));
}

TEST_F(FrameTest, DecimationCountsFrameRowsAndWrapsMidFrame) {
  typedef std::vector<std::pair<double, double>> Rows;
  // Decimation applies to single rows inside a frame and the count carries on into the next one.
  // Keeping one in two of 4 rows takes rows 0 and 2 of both frames.
  LogVariable* decimated = frameVar(0, 2);
  ASSERT_NE(decimated, nullptr);
  log_UpdateVar(decimated, frame);
  log_UpdateVar(decimated, frame);
  EXPECT_EQ(rows(decimated, decimated->re), (Rows{{0, 4}, {2, 6}, {0, 4}, {2, 6}}));

  // With three rows, the first three frame rows fill the buffer and the fourth, (3, 7), lands on
  // row 0. A wrap may therefore fall in the middle of a frame.
  LogVariable* wrapped = frameVar(3, 1);
  ASSERT_NE(wrapped, nullptr);
  log_UpdateVar(wrapped, frame);
  EXPECT_EQ(wrapped->writeRow, 1);
  EXPECT_EQ(wrapped->wrapCount, 1);
  EXPECT_EQ(rows(wrapped, wrapped->re), (Rows{{3, 7}, {1, 5}, {2, 6}}));
}

TEST_F(FrameTest, ComplexFrameTakesPairsChannelByChannel) {
  typedef std::vector<std::pair<double, double>> Rows;
  LogVariable* var = frameVar(0, 1, 1);
  ASSERT_NE(var, nullptr);
  double pairs[16];
  // Element e becomes the pair (e, -e). The channel order is the same as for real frames, only
  // each element takes two doubles.
  for (int e = 0; e < 8; ++e) {
    pairs[2 * e] = e;
    pairs[2 * e + 1] = -e;
  }
  log_UpdateVar(var, pairs);
  EXPECT_EQ(rows(var, var->re), (Rows{{0, 4}, {1, 5}, {2, 6}, {3, 7}}));
  EXPECT_EQ(rows(var, var->im), (Rows{{0, -4}, {-1, -5}, {-2, -6}, {-3, -7}}));
}

TEST_F(LoggingTest, MultiPortGathersARowFromSeveralSources) {
  const int32_t dims[1] = {3};
  LogVariable* var = keep(log_CreateVar(&info, 10.0, 1.0, &status, "x", DTYPE_DOUBLE, 0, 0, 0, 3, 1,
                                        dims, 2, 2, 1.0, 0));
  ASSERT_NE(var, nullptr);
  // The port widths have to add up to the variable's 3 columns; the ports fill a row from left to
  // right.
  const int32_t widths[2] = {1, 2};
  double a = 1.0, b[2] = {2.0, 3.0};
  const void* ptrs[2] = {&a, b};
  for (int s = 0; s < 5; ++s) {  // decimation 2 keeps samples 0, 2, 4
    // `ptrs` holds the address of `a`, so each update picks up the new value without rebuilding
    // the pointer list.
    a = 10.0 * s;
    log_UpdateVarMultiPort(var, ptrs, widths, 2);
  }
  EXPECT_EQ(var->wrapCount, 1);
  // Kept samples 0 and 2 fill both rows and cause the wrap. Sample 4 then replaces row 0 with 40
  // and moves on to row 1, where sample 2, value 20, is still stored.
  EXPECT_EQ(var->writeRow, 1);
  EXPECT_EQ(rowValue(var, 0, 0), 40.0);  // the third kept row wrapped onto row 0
  EXPECT_EQ(rowValue(var, 1, 0), 20.0);
  EXPECT_EQ(rowValue(var, 1, 1), 2.0);
  EXPECT_EQ(rowValue(var, 1, 2), 3.0);

  LogVariable* complexVar = keep(log_CreateVar(&info, 10.0, 1.0, &status, "z", DTYPE_DOUBLE, 0, 1,
                                               0, 3, 1, dims, 0, 1, 1.0, 0));
  ASSERT_NE(complexVar, nullptr);
  // Widths count elements, not doubles: the same widths 1 and 2 now read two and four doubles,
  // each element as a real and imaginary pair.
  double za[2] = {1.0, -1.0}, zb[4] = {2.0, -2.0, 3.0, -3.0};
  const void* zptrs[2] = {za, zb};
  log_UpdateVarMultiPort(complexVar, zptrs, widths, 2);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(rowValue(complexVar, 0, c), c + 1.0);
    EXPECT_EQ(imagValue(complexVar, 0, c), -(c + 1.0));
  }
}

// ---- Growth ----------------------------------------------------------------

TEST_F(LoggingTest, ZeroPeriodBufferGrowsBy1024RowsKeepingItsRows) {
  // A step of 0 with the base-step mark -1 gives no period to size from. The buffer starts with
  // one row and may grow, as no row limit is set.
  LogVariable* var = scalarVar(10.0, 0.0, 0, 1, -1.0, 1);
  ASSERT_NE(var, nullptr);
  ASSERT_EQ(var->nRows, 1);
  double pair[2] = {0.0, 0.0};
  log_UpdateVar(var, pair);
  // The single row is full after the first sample, and the buffer grows within that same call,
  // from 1 to 1 + 1024 rows. `writeRow` goes on to 1 instead of returning to 0.
  EXPECT_EQ(var->nRows, 1025);
  EXPECT_EQ(var->writeRow, 1);
  // Another 1024 samples fill rows 1 to 1024. The last of them triggers the second growth to 2049
  // rows, so old rows of both buffers have to survive two resizes.
  for (int s = 1; s < 1025; ++s) {
    pair[0] = s;
    pair[1] = -s;
    log_UpdateVar(var, pair);
  }
  EXPECT_EQ(var->nRows, 2049);
  EXPECT_EQ(var->writeRow, 1025);
  EXPECT_EQ(var->wrapCount, 0);
  EXPECT_EQ(rowValue(var, 0), 0.0);
  EXPECT_EQ(rowValue(var, 1000), 1000.0);
  EXPECT_EQ(rowValue(var, 1024), 1024.0);
  EXPECT_EQ(imagValue(var, 1024), -1024.0);
}

TEST_F(LoggingTest, ZeroPeriodBufferWithARowLimitWrapsInstead) {
  // A row limit takes away the permission to grow. Seven samples in five rows wrap once and leave
  // samples 5 and 6 in rows 0 and 1.
  LogVariable* var = scalarVar(10.0, 0.0, 5, 1, -1.0);
  ASSERT_NE(var, nullptr);
  for (int s = 0; s < 7; ++s) {
    const double v = s;
    log_UpdateVar(var, &v);
  }
  EXPECT_EQ(var->nRows, 5);
  EXPECT_EQ(var->writeRow, 2);
  EXPECT_EQ(var->wrapCount, 1);
  EXPECT_EQ(rowValue(var, 0), 5.0);
}

TEST_F(LoggingTest, LargestRowLimitWithAZeroPeriodWraps) {
  // No columns, so that 2^31 - 1 rows cost nothing.
  const int32_t dims[1] = {0};
  LogVariable* var = keep(log_CreateVar(&info, 10.0, 0.0, &status, "v", DTYPE_DOUBLE, 0, 0, 0, 0, 1,
                                        dims, INT32_MAX, 1, -1.0, 0));
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->nRows, INT32_MAX);
  ASSERT_EQ(var->mayGrow, 0);  // a growing buffer could not pass the limit
  // Jumps to the last row in place of logging some two billion samples. This is possible because a
  // row without columns stores nothing.
  var->writeRow = INT32_MAX - 1;
  const double v = 1.0;
  log_UpdateVar(var, &v);
  EXPECT_EQ(var->writeRow, 0);
  EXPECT_EQ(var->wrapCount, 1);
  EXPECT_EQ(var->nRows, INT32_MAX);
}

TEST_F(LoggingTest, FailedGrowthEndsTheProcess) {
  LogVariable* var = scalarVar(10.0, 0.0, 0, 1, -1.0);
  ASSERT_NE(var, nullptr);
  const double v = 1.0;
  // The statement runs in a child process, so neither the fault plan nor the exit reaches this
  // one. The expected sizes are 1 row * 8 bytes now and 1025 rows * 8 bytes = 8200 after the
  // failed resize.
  EXPECT_EXIT(
      {
        log_SetAllocFaults(1, 0);
        log_UpdateVar(var, &v);
      },
      testing::ExitedWithCode(1),
      literalRegex("*** Memory allocation error.\n"
                   "    varName          = v\n    nRows            = 1\n"
                   "    nCols            = 1\n    elementSize      = 8\n"
                   "    Current Size     = 8\n    Failed resize    = 8200\n\n"));

  // Each buffer of a complex variable is resized by its own allocation, and the message tells
  // which one failed.
  LogVariable* complexVar = scalarVar(10.0, 0.0, 0, 1, -1.0, 1);
  ASSERT_NE(complexVar, nullptr);
  const double pair[2] = {1.0, 2.0};
  EXPECT_EXIT(
      {
        log_SetAllocFaults(1, 0);
        log_UpdateVar(complexVar, pair);
      },
      testing::ExitedWithCode(1),
      literalRegex("*** Memory allocation error.\n"
                   "    varName          = v (real part)\n    nRows            = 1\n"
                   "    nCols            = 1\n    elementSize      = 8\n"
                   "    Current Size     = 8\n    Failed resize    = 8200\n\n"));
  // Plan 2 lets the real buffer grow and refuses the imaginary one.
  EXPECT_EXIT(
      {
        log_SetAllocFaults(2, 0);
        log_UpdateVar(complexVar, pair);
      },
      testing::ExitedWithCode(1),
      literalRegex("*** Memory allocation error.\n"
                   "    varName          = v (complex part)\n    nRows            = 1\n"
                   "    nCols            = 1\n    elementSize      = 8\n"
                   "    Current Size     = 8\n    Failed resize    = 8200\n\n"));
  // The parent's variables are untouched by the children.
  EXPECT_EQ(var->nRows, 1);
  EXPECT_EQ(complexVar->writeRow, 0);
}

// ---- Names -----------------------------------------------------------------

TEST_F(LoggingTest, NameModifierAddsAPrefixOrASuffixWithin63Characters) {
  // Lengths on either side of the 63-character limit: sixty leaves room for part of a modifier,
  // seventy is too long by itself.
  const std::string sixty(60, 'n');
  const std::string seventy(70, 'l');
  struct Case {
    const char* modifier;
    std::string name;
    std::string expected;
  };
  // A leading underscore makes the modifier a suffix and a trailing one makes it a prefix; NULL,
  // "none" and an empty text change nothing. The limit cuts the end of the result: 60 characters
  // leave room for 3 of a suffix, while a five-character prefix leaves room for 58 of the name.
  const Case cases[] = {
      {NULL, "tout", "tout"},
      {"none", "tout", "tout"},
      {"", "tout", "tout"},
      {"_run1", "tout", "tout_run1"},
      {"run1_", "tout", "run1_tout"},
      {"_run1", sixty, sixty + "_ru"},
      {"run1_", sixty, "run1_" + std::string(58, 'n')},
      {"none", seventy, std::string(63, 'l')},
      {"_x", seventy, std::string(63, 'l')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.modifier ? c.modifier : "(null)") + " " + c.name);
    info.nameModifier = c.modifier;
    // Room for 63 characters and the terminator. The buffer is filled with 'X' beforehand, so the
    // terminator has to be written by the call itself for the comparison to hold.
    char out[64];
    memset(out, 'X', sizeof(out));
    log_ApplyNameModifier(&info, c.name.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST_F(LoggingTest, InContextVariablesGetTheModifierAndJoinTheListInOrder) {
  const int32_t dims[1] = {1};
  info.nameModifier = "_r";
  LogVariable* a =
      log_CreateVar(&info, 1.0, 0.5, &status, "a", DTYPE_DOUBLE, 0, 0, 0, 1, 1, dims, 0, 1, 0.5, 1);
  // Created between the two others to show that a variable outside the context neither joins the
  // list nor disturbs its order. Only this one goes to keep(), as `a` and `b` belong to the
  // context.
  LogVariable* outside = keep(log_CreateVar(&info, 1.0, 0.5, &status, "o", DTYPE_DOUBLE, 0, 0, 0, 1,
                                            1, dims, 0, 1, 0.5, 0));
  LogVariable* b =
      log_CreateVar(&info, 1.0, 0.5, &status, "b", DTYPE_DOUBLE, 0, 0, 0, 1, 1, dims, 0, 1, 0.5, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(outside, nullptr);
  EXPECT_STREQ(outside->name, "o");
  EXPECT_EQ(listNames(info.context->varList), (std::vector<std::string>{"a_r", "b_r"}));
  EXPECT_EQ(log_DataTypeId(DTYPE_UINT32), DTYPE_UINT32);
}

// ---- Structure log variables -----------------------------------------------

const int32_t kOne[1] = {1};
// These arrays have static lifetime because a SignalInfo stores pointers to them, as the
// assignments in modelPointInfo show.
const int32_t kDouble[1] = {DTYPE_DOUBLE};
const int32_t kZero[1] = {0};

// The description of the model's logging points.
SignalInfo modelPointInfo() {
  // The arguments are the number of signals, their widths, their dimension counts and all
  // dimensions in one flat list. A point is thus one signal of width 1 with the single dimension
  // 1.
  SignalInfo s = describeSignals(1, kOne, kOne, kOne);
  s.dataTypes = kDouble;
  s.complexFlags = kZero;
  s.frameFlags = kZero;
  return s;
}

class StructLogTest : public LoggingTest {
 protected:
  // Runs of 10 at a step of 0.0002 without limit or decimation give 50001 rows per variable. A
  // successful result belongs to the context's structure list and is freed with it, so it must not
  // be passed to keep().
  StructLogVariable* create(const char* name, const SignalInfo* sigInfo, const char* blockPath,
                            bool logTime = false) {
    return log_CreateStructVar(&info, 10.0, 0.0002, &status, name, logTime, 0, 1, 0.0002, sigInfo,
                               blockPath);
  }
  // Text items store one 16-bit unit per character, and `nCols` is the text length.
  static std::vector<uint16_t> units(const ArrayDescriptor& item) {
    const uint16_t* u = static_cast<const uint16_t*>(item.re);
    return std::vector<uint16_t>(u, u + item.nCols);
  }
  // Checks the layout shared by label, title and block name items. An empty text has 0 rows as
  // well as 0 columns, where any other text is a single row.
  static void expectCharItem(const ArrayDescriptor& item, const char* name, int length) {
    EXPECT_STREQ(item.name, name);
    EXPECT_EQ(item.nRows, length != 0 ? 1 : 0);
    EXPECT_EQ(item.nCols, length);
    EXPECT_EQ(item.nDims, 1);
    EXPECT_EQ(item.dims[0], length);
    EXPECT_EQ(item.im, nullptr);
    EXPECT_EQ(item.dataType, DTYPE_INT16);
    EXPECT_EQ(item.elementSize, 2u);
    EXPECT_EQ(item.arrayClass, CLASS_CHAR);
    EXPECT_EQ(item.logicalFlag, 0);
    EXPECT_EQ(item.complexFlag, 0);
  }
};

// First offset after `count` records that is a multiple of `elementSize`.
const char* dataStart(const void* items, size_t count, size_t elementSize) {
  // The data of fixed items is expected in the same block as the records, directly behind the last
  // one. The offset is rounded up to the element size: 100 bytes of records with 8-byte elements
  // would give (100 + 7) / 8 * 8 = 104.
  size_t offset = count * sizeof(ArrayDescriptor);
  offset = (offset + elementSize - 1) / elementSize * elementSize;
  return static_cast<const char*>(items) + offset;
}

TEST_F(StructLogTest, ModelLoggingPointHasItsFixedItems) {
  const SignalInfo point = modelPointInfo();
  info.nameModifier = "none";
  StructLogVariable* sv = create("RayleighPDFOutput", &point, "trelvane/To Workspace");
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(status, nullptr);
  EXPECT_STREQ(sv->name, "RayleighPDFOutput");
  // One field more than for a structure without a path, which has 2.
  EXPECT_EQ(sv->numFields, 3);
  EXPECT_FALSE(sv->logTime);

  // Without time logging this is only an empty descriptor with no buffer. It must not be cast to a
  // LogVariable, which is possible only when `logTime` is set.
  const ArrayDescriptor* time = sv->time;
  ASSERT_NE(time, nullptr);
  EXPECT_STREQ(time->name, "time");
  EXPECT_EQ(time->nRows, 0);
  EXPECT_EQ(time->nCols, 0);
  EXPECT_EQ(time->nDims, 0);
  EXPECT_EQ(time->re, nullptr);
  EXPECT_EQ(time->dataType, DTYPE_DOUBLE);
  EXPECT_EQ(time->elementSize, 8u);
  EXPECT_EQ(time->arrayClass, CLASS_DOUBLE);

  const SignalsStruct& sig = sv->signals;
  // Three fields are the minimum for a described signal: values, dimensions and label. Titles,
  // plot styles and block names each add one.
  EXPECT_EQ(sig.sigNumFields, 3);
  // Compares addresses: the structure refers to the shared name table and does not carry a copy.
  EXPECT_EQ(sig.sigFieldNames, signalsFieldNamesPlot);
  EXPECT_EQ(sig.numSignals, 1);
  ASSERT_NE(sig.values, nullptr);
  EXPECT_STREQ(sig.values->name, "values");
  EXPECT_EQ(sig.values->nRows, 50001);
  EXPECT_EQ(sig.values->nCols, 1);
  EXPECT_EQ(sig.values->next, nullptr);

  ASSERT_NE(sig.dimensionItems, nullptr);
  const ArrayDescriptor& dim = sig.dimensionItems[0];
  EXPECT_STREQ(dim.name, "dimensions");
  EXPECT_EQ(dim.nRows, 1);
  EXPECT_EQ(dim.nCols, 1);
  EXPECT_EQ(dim.nDims, 1);
  EXPECT_EQ(dim.dims[0], 1);
  EXPECT_EQ(dim.re, dataStart(sig.dimensionItems, 1, 8));
  EXPECT_EQ(*static_cast<const double*>(dim.re), 1.0);
  EXPECT_EQ(dim.im, nullptr);
  EXPECT_EQ(dim.dataType, DTYPE_DOUBLE);
  EXPECT_EQ(dim.elementSize, 8u);
  EXPECT_EQ(dim.arrayClass, CLASS_DOUBLE);

  ASSERT_NE(sig.labelItems, nullptr);
  expectCharItem(sig.labelItems[0], "label", 0);
  EXPECT_EQ(sig.plotStyleItems, nullptr);
  EXPECT_EQ(sig.titleItems, nullptr);
  EXPECT_EQ(sig.blockNameItems, nullptr);

  ASSERT_NE(sv->blockName, nullptr);
  expectCharItem(*sv->blockName, "blockName", 21);
  EXPECT_EQ(sv->blockName->re, dataStart(sv->blockName, 1, 2));
  const std::string path = "trelvane/To Workspace";
  EXPECT_EQ(units(*sv->blockName), std::vector<uint16_t>(path.begin(), path.end()));
  // The name field is NUL-filled to its end, as the writer copies all 64 bytes.
  EXPECT_EQ(memcmp(sv->blockName->name + 9, std::string(55, '\0').data(), 55), 0);

  StructLogVariable* second = create("AWGN", &point, "trelvane/To Workspace1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(listNames(info.context->structVarList),
            (std::vector<std::string>{"RayleighPDFOutput", "AWGN"}));
  // The "values" variables hang off their structure only. If they were in the context's plain list
  // too, they would have two owners.
  EXPECT_EQ(info.context->varList, nullptr);

  const double y = 0.25;
  // No time pointer is needed because this structure does not log time.
  log_UpdateStructVar(sv, NULL, &y);
  EXPECT_EQ(rowValue(sv->signals.values, 0), 0.25);
  EXPECT_EQ(sv->signals.values->writeRow, 1);
  EXPECT_EQ(second->signals.values->writeRow, 0);
}

TEST_F(StructLogTest, WithoutDescriptionOrWithAnEmptyPath) {
  // Neither a description nor a path: the structure keeps its time item, and the signals part is
  // left empty with all its pointers NULL.
  StructLogVariable* bare = create("bare", NULL, NULL);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->numFields, 2);
  EXPECT_EQ(bare->blockName, nullptr);
  const SignalsStruct& sig = bare->signals;
  EXPECT_EQ(sig.sigNumFields, 0);
  EXPECT_EQ(sig.numSignals, 0);
  EXPECT_EQ(sig.sigFieldNames, nullptr);
  EXPECT_EQ(sig.values, nullptr);
  EXPECT_EQ(sig.dimensionItems, nullptr);
  EXPECT_EQ(sig.labelItems, nullptr);
  log_UpdateStructVar(bare, NULL, NULL);  // nothing to append

  // An empty path is not the same as a NULL one. The item exists with length 0 and counts as a
  // field.
  StructLogVariable* emptyPath = create("empty", NULL, "");
  ASSERT_NE(emptyPath, nullptr);
  EXPECT_EQ(emptyPath->numFields, 3);
  ASSERT_NE(emptyPath->blockName, nullptr);
  expectCharItem(*emptyPath->blockName, "blockName", 0);
}

TEST_F(StructLogTest, LogTimeAddsATimeVariableAndTheModifierTouchesOnlyTheTopName) {
  const SignalInfo point = modelPointInfo();
  info.nameModifier = "pre_";
  StructLogVariable* sv = create("s", &point, NULL, true);
  ASSERT_NE(sv, nullptr);
  EXPECT_STREQ(sv->name, "pre_s");
  EXPECT_TRUE(sv->logTime);
  // The cast is valid because `logTime` was requested; the time item is then a full log variable
  // with its own buffer, sized like the values.
  const LogVariable* time = static_cast<const LogVariable*>(sv->time);
  EXPECT_STREQ(time->name, "time");
  EXPECT_EQ(time->nRows, 50001);
  EXPECT_EQ(time->nCols, 1);
  EXPECT_EQ(time->hitCount, -1);
  // Nested items keep their plain names, since the modifier belongs to the structure's name only.
  EXPECT_STREQ(sv->signals.values->name, "values");
  EXPECT_EQ(info.context->varList, nullptr);

  const double t = 0.5, y = 3.0;
  log_UpdateStructVar(sv, &t, &y);
  EXPECT_EQ(rowValue(time, 0), 0.5);
  EXPECT_EQ(rowValue(sv->signals.values, 0), 3.0);
}

TEST_F(StructLogTest, LabelsFollowTheirLengthsOrRepeatTheWholeText) {
  static const int32_t widths[3] = {1, 1, 1};
  static const int32_t numDims[3] = {1, 1, 1};
  static const int32_t dims[3] = {1, 1, 1};
  // The labels are cut one after another from "abcde": "abc", nothing, "de". Each label starts
  // where the lengths before it end, so the lengths must add up to the text.
  static const int32_t lengths[3] = {3, 0, 2};
  SignalInfo s = describeSignals(3, widths, numDims, dims);
  s.labels = "abcde";
  s.labelLengths = lengths;
  StructLogVariable* withLengths = create("l", &s, NULL);
  ASSERT_NE(withLengths, nullptr);
  const ArrayDescriptor* items = withLengths->signals.labelItems;
  expectCharItem(items[0], "label", 3);
  expectCharItem(items[1], "label", 0);
  expectCharItem(items[2], "label", 2);
  // The text follows the three records, aligned to 2 bytes. Three units of 2 bytes precede the
  // later labels, hence the offset 6.
  const char* text = dataStart(items, 3, 2);
  EXPECT_EQ(items[0].re, text);
  EXPECT_EQ(items[1].re, text + 6);  // the empty label starts where the next one does
  EXPECT_EQ(items[2].re, text + 6);
  EXPECT_EQ(units(items[0]), (std::vector<uint16_t>{'a', 'b', 'c'}));
  EXPECT_EQ(units(items[2]), (std::vector<uint16_t>{'d', 'e'}));

  // Without lengths there is no way to divide the text, so each of the three signals receives all
  // five characters.
  s.labelLengths = NULL;
  StructLogVariable* whole = create("w", &s, NULL);
  ASSERT_NE(whole, nullptr);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    expectCharItem(whole->signals.labelItems[k], "label", 5);
    EXPECT_EQ(units(whole->signals.labelItems[k]),
              (std::vector<uint16_t>{'a', 'b', 'c', 'd', 'e'}));
  }
}

TEST_F(StructLogTest, HighBytesAreSignExtended) {
  SignalInfo s = modelPointInfo();
  // Bytes from 0x80 up are widened as signed values: 0xC3 becomes 0xFFC3, while 0x7F stays 0x7F.
  // Multi-byte characters are not decoded; every byte gives one unit.
  s.labels = "A\xC3\xA9\x7F\x80\xFF";
  StructLogVariable* sv = create("x", &s, "p\xE9");
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(units(sv->signals.labelItems[0]),
            (std::vector<uint16_t>{0x41, 0xFFC3, 0xFFA9, 0x7F, 0xFF80, 0xFFFF}));
  EXPECT_EQ(units(*sv->blockName), (std::vector<uint16_t>{0x70, 0xFFE9}));
}

TEST_F(StructLogTest, TitlesAndPlotStylesOrBlockNamesPickTheirTable) {
  static const int32_t widths[2] = {2, 1};
  static const int32_t numDims[2] = {2, 1};
  // A flat list shared by both signals: the first takes the two entries {1, 2}, as its dimension
  // count is 2, and the second takes the last one.
  static const int32_t dims[3] = {1, 2, 1};
  // One style per element, not per signal: widths 2 and 1 consume 7 and -3, then 5. They are
  // stored as doubles.
  static const int32_t styles[3] = {7, -3, 5};
  static const int32_t titleLengths[2] = {1, 2};
  SignalInfo s = describeSignals(2, widths, numDims, dims);
  s.titles = "xyz";
  s.titleLengths = titleLengths;
  s.plotStyles = styles;
  StructLogVariable* plot = create("p", &s, NULL);
  ASSERT_NE(plot, nullptr);
  const SignalsStruct& sig = plot->signals;
  // Values, dimensions, label, title and plot style make five fields.
  EXPECT_EQ(sig.sigNumFields, 5);
  EXPECT_EQ(sig.sigFieldNames, signalsFieldNamesPlot);
  const ArrayDescriptor* dim = sig.dimensionItems;
  EXPECT_EQ(dim[0].nCols, 2);
  EXPECT_EQ(dim[0].dims[0], 2);
  EXPECT_EQ(static_cast<const double*>(dim[0].re)[0], 1.0);
  EXPECT_EQ(static_cast<const double*>(dim[0].re)[1], 2.0);
  EXPECT_EQ(dim[1].nCols, 1);
  EXPECT_EQ(static_cast<const double*>(dim[1].re)[0], 1.0);
  const ArrayDescriptor* ps = sig.plotStyleItems;
  ASSERT_NE(ps, nullptr);
  EXPECT_STREQ(ps[0].name, "plotStyle");
  EXPECT_EQ(ps[0].nRows, 1);
  EXPECT_EQ(ps[0].nCols, 2);
  EXPECT_EQ(ps[0].nDims, 2);
  EXPECT_EQ(ps[0].dims[0], 1);
  EXPECT_EQ(ps[0].dims[1], 2);
  EXPECT_EQ(ps[0].re, dataStart(ps, 2, 8));
  EXPECT_EQ(static_cast<const double*>(ps[0].re)[0], 7.0);
  EXPECT_EQ(static_cast<const double*>(ps[0].re)[1], -3.0);
  EXPECT_EQ(ps[1].nDims, 1);
  EXPECT_EQ(ps[1].dims[0], 1);
  EXPECT_EQ(static_cast<const double*>(ps[1].re)[0], 5.0);
  EXPECT_EQ(ps[1].arrayClass, CLASS_DOUBLE);
  expectCharItem(sig.titleItems[0], "title", 1);
  expectCharItem(sig.titleItems[1], "title", 2);
  EXPECT_EQ(units(sig.titleItems[1]), (std::vector<uint16_t>{'y', 'z'}));
  EXPECT_EQ(sig.blockNameItems, nullptr);

  // Block names cannot be combined with titles or plot styles, so both are removed first. Four
  // fields then remain, and the structure switches to the other name table.
  s.titles = NULL;
  s.plotStyles = NULL;
  s.blockNames = "B";
  StructLogVariable* block = create("b", &s, NULL);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->signals.sigNumFields, 4);
  EXPECT_EQ(block->signals.sigFieldNames, signalsFieldNamesBlock);
  expectCharItem(block->signals.blockNameItems[1], "blockName", 1);
}

TEST_F(StructLogTest, DescriptionsTheTablesCannotNameAreRefused) {
  static const int32_t styles[1] = {1};
  struct Case {
    const char* what;
    const char* labels;
    const char* titles;
    const int32_t* plotStyles;
    const char* blockNames;
  };
  // The refused combinations follow from the two tables: labels are always required, plot styles
  // need titles, and block names exclude both titles and plot styles.
  const Case cases[] = {
      {"no labels", NULL, NULL, NULL, NULL},
      {"plot styles without titles", "", NULL, styles, NULL},
      {"block names with titles", "", "t", NULL, "b"},
      {"block names with plot styles", "", NULL, styles, "b"},
  };
  info.nameModifier = "_m";
  // Gives the list an entry that has to remain untouched. It has no description, so the rules
  // tested below do not apply to it.
  StructLogVariable* existing = create("kept", NULL, NULL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalInfo s = modelPointInfo();
    s.labels = c.labels;
    s.titles = c.titles;
    s.plotStyles = c.plotStyles;
    s.blockNames = c.blockNames;
    status = NULL;
    StructLogVariable* sv = NULL;
    Output o = captureOutput([&] { sv = create("odd", &s, "path"); });
    EXPECT_EQ(sv, nullptr);
    EXPECT_STREQ(status, kMemoryError);
    // Two levels report in turn. The inner message uses the modified name "odd_m", the outer one
    // the name as requested.
    EXPECT_EQ(o.err,
              "*** Error creating signals structure in the struct log variable odd_m\n"
              "*** Error creating log variable odd\n");
    EXPECT_EQ(info.context->structVarList, existing);
    EXPECT_EQ(existing->next, nullptr);
  }
}

TEST_F(StructLogTest, ReadPositionSkipsWhatEachSignalConsumed) {
  // Three kinds of signal in one input block: a complex scalar, a frame and a real pair. The frame
  // takes two entries of the flat dimension list, the others one.
  static const int32_t widths[3] = {1, 1, 2};
  static const int32_t numDims[3] = {1, 2, 1};
  static const int32_t dims[4] = {1, 3, 1, 2};  // the second is a frame of 3 rows, 1 channel
  static const int32_t complexFlags[3] = {1, 0, 0};
  static const int32_t frameFlags[3] = {0, 1, 0};
  SignalInfo s = describeSignals(3, widths, numDims, dims);
  s.complexFlags = complexFlags;
  s.frameFlags = frameFlags;
  StructLogVariable* sv = create("mix", &s, NULL);
  ASSERT_NE(sv, nullptr);
  // complex (1, -1), frame (4, 5, 6), real (2, 3): 7 values in all
  const double data[8] = {1.0, -1.0, 4.0, 5.0, 6.0, 2.0, 3.0, 99.0};
  // Each signal must advance the read position by what it really used: 2 values for the complex
  // one, 3 for the frame, then 2, so the reads start at 0, 2 and 5. Advancing by width alone would
  // hand the frame the value -1. The final 99 lies past the end and must not turn up.
  log_UpdateStructVar(sv, NULL, data);
  // The variables are chained through `next` in the order of the signals.
  const LogVariable* z = sv->signals.values;
  const LogVariable* f = z->next;
  const LogVariable* r = f->next;
  EXPECT_EQ(rowValue(z, 0), 1.0);
  EXPECT_EQ(imagValue(z, 0), -1.0);
  EXPECT_EQ(rowValue(r, 0, 0), 2.0);
  EXPECT_EQ(rowValue(r, 0, 1), 3.0);
  EXPECT_EQ(f->writeRow, 3);
  EXPECT_EQ(rowValue(f, 0), 4.0);
  EXPECT_EQ(rowValue(f, 2), 6.0);
}

// ---- Allocation failure sweeps ---------------------------------------------

// Runs `attempt` with the n-th allocation failing (n = 1, 2, ..., once with a
// single failure and once with all later ones failing too) until an attempt
// succeeds; `expectedErr(n)` gives the exact standard error of failure n.
// `attempt` returns true on success and then undoes what it made. Returns
// the number of allocations a successful attempt takes.
template <typename Attempt, typename Check>
long sweepAllocationFailures(Attempt attempt, Check checkFailure) {
  // Stays -1 if no attempt succeeds within the loop, which makes the caller's comparison fail.
  long allocations = -1;
  for (int persistent = 0; persistent <= 1; ++persistent) {
    // The bound stops the sweep should an attempt never succeed. It must stay above the largest
    // count tested, which is 36 for the structure start.
    for (long n = 1; n <= 64; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + (persistent ? " and later" : ""));
      log_SetAllocFaults(n, persistent);
      bool succeeded = false;
      Output o = captureOutput([&] { succeeded = attempt(); });
      // Read before the plan is cleared, because setting a plan resets the counters.
      const long failures = logAllocFaults.failures;
      log_SetAllocFaults(0, 0);
      if (succeeded) {
        EXPECT_EQ(failures, 0);
        if (allocations >= 0) {
          // The first plan that lies beyond the last allocation refuses nothing. Success at n
          // therefore means n - 1 allocations, and both modes have to arrive at the same number.
          EXPECT_EQ(allocations, n - 1);
        }
        allocations = n - 1;
        break;
      }
      // An attempt that fails without any refusal failed for some other reason, which must not
      // pass as a tested allocation failure.
      EXPECT_GE(failures, 1);
      checkFailure(n, o);
    }
  }
  return allocations;
}

TEST_F(StructLogTest, EveryFailingStepOfAModelPointFreesItAll) {
  const SignalInfo point = modelPointInfo();
  info.nameModifier = "_m";
  StructLogVariable* existing = create("kept", NULL, NULL);
  ASSERT_NE(existing, nullptr);
  const std::string logVar = "*** Error creating log variable P\n";
  const std::string signals =
      "*** Error creating signals structure in the struct log variable P_m\n";
  // One entry per allocation, in order. A failure inside the signals part adds a line at each
  // level it passes through on the way out, so the text grows from the inside to the outside.
  const std::string expected[] = {
      logVar,  // the record
      logVar,  // the empty time item
      "*** Error allocating memory for logging values\n" + signals + logVar,
      "*** Error allocating memory for the circular buffer\n"
      "*** Details:\n       varName         = values\n       nRows           = 50001\n"
      "       nCols           = 1\n       elementSize     = 8\n"
      "       Bytes Requested = 400008\n\n" +
          signals + logVar,
      signals + logVar,  // the dimensions items
      signals + logVar,  // the label items
      logVar,            // the top blockName item
  };
  long allocations = sweepAllocationFailures(
      [&] {
        // Any non-NULL value would do. It shows that a successful structure creation sets the
        // status back to NULL.
        status = "stale";
        StructLogVariable* sv = create("P", &point, "trelvane/To Workspace");
        if (sv == NULL) return false;
        EXPECT_EQ(status, nullptr);
        // Cuts the new structure off the list before destroying it, so that the next attempt does
        // not append to freed memory.
        existing->next = NULL;
        log_DestroyStructVarList(sv);
        return true;
      },
      [&](long n, const Output& o) {
        // Protects the lookup in `expected` from running past its end if the number of allocations
        // ever grows.
        ASSERT_LE(n, 7);
        EXPECT_EQ(o.err, expected[n - 1]);
        EXPECT_EQ(o.out, "");
        EXPECT_STREQ(status, kMemoryError);
        EXPECT_EQ(info.context->structVarList, existing);
        EXPECT_EQ(existing->next, nullptr);
      });
  EXPECT_EQ(allocations, 7);
}

TEST_F(StructLogTest, FailureAtTheSecondSignalFreesTheFirst) {
  static const int32_t widths[2] = {1, 1};
  static const int32_t numDims[2] = {1, 1};
  static const int32_t dims[2] = {1, 1};
  SignalInfo s = describeSignals(2, widths, numDims, dims);
  s.labels = "ab";
  s.titles = "t";
  // Any array with one entry per element serves as plot styles; the two ones in `widths` are
  // reused.
  s.plotStyles = widths;
  long allocations = sweepAllocationFailures(
      [&] {
        StructLogVariable* sv = create("two", &s, NULL, true);
        if (sv == NULL) return false;
        log_DestroyStructVarList(sv);
        // The destroyed structure was the only one, so the head itself has to be cleared.
        info.context->structVarList = NULL;
        return true;
      },
      [&](long, const Output& o) {
        EXPECT_STREQ(status, kMemoryError);
        const std::string tail = "*** Error creating log variable two\n";
        ASSERT_GE(o.err.size(), tail.size());
        // Only the last line is compared, since the text before it depends on which step failed.
        EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail);
        EXPECT_EQ(info.context->structVarList, nullptr);
      });
  // record, time (2), values (2 x 2), dimensions, labels, plot styles, titles
  EXPECT_EQ(allocations, 11);
}

// ---- Logging context -------------------------------------------------------

class ContextTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // The base fixture made an empty context, which holds no lists and can be released with a
    // plain free.
    log_Free(info.context);  // the context is log_StartLogging's to make
    info.context = NULL;
    info.maxRows = 0;
  }
  // By default a run has 1.0 / 0.25 + 1 = 5 samples, the row count seen in many expectations
  // below. The result is NULL on success, otherwise the error text that `status` points to as
  // well.
  const char* start(double tFinal = 1.0, double stepSize = 0.25) {
    return log_StartLogging(&info, tFinal, stepSize, &status);
  }
  // Reads the pointer anew on each use, because starting replaces the context and a failed start
  // leaves it NULL.
  LogContext* ctx() { return info.context; }
};

TEST_F(ContextTest, ModelConfigurationLogsTheTimeOnly) {
  info.format = 0;
  info.maxRows = 1000;
  info.timeName = "tout";
  EXPECT_EQ(start(10.0, 0.0002), nullptr);
  EXPECT_EQ(status, nullptr);
  ASSERT_NE(ctx(), nullptr);
  EXPECT_EQ(listNames(ctx()->varList), std::vector<std::string>{"tout"});
  EXPECT_EQ(ctx()->timeVar, ctx()->varList);
  EXPECT_EQ(ctx()->structVarList, nullptr);
  EXPECT_EQ(ctx()->outputVars, nullptr);
  EXPECT_EQ(ctx()->numOutputVars, 0);
  EXPECT_EQ(ctx()->timeVar->nRows, 1000);
  EXPECT_EQ(ctx()->timeVar->mayGrow, 0);
  // The run takes 50001 samples, counting both ends, through a buffer of 1000 rows.
  for (long tick = 0; tick <= 50000; ++tick) {
    const double t = tick * 0.0002;
    ASSERT_EQ(log_UpdateLogging(&info, &t), nullptr);
  }
  const LogVariable* tout = ctx()->timeVar;
  // 50001 = 50 * 1000 + 1, so there are 50 wraps and one further row. Row 0 holds tick 50000, and
  // row 1 still holds tick 49001 from the round before.
  EXPECT_EQ(tout->wrapCount, 50);
  EXPECT_EQ(tout->writeRow, 1);
  EXPECT_EQ(rowValue(tout, 0), 50000 * 0.0002);  // the last step, 10.0
  EXPECT_EQ(rowValue(tout, 1), 49001 * 0.0002);  // the oldest row kept
}

TEST_F(ContextTest, NoTimeNameMeansNoTimeVariable) {
  EXPECT_EQ(start(), nullptr);
  ASSERT_NE(ctx(), nullptr);
  EXPECT_EQ(ctx()->timeVar, nullptr);
  EXPECT_EQ(ctx()->varList, nullptr);
  const double t = 0.0;
  EXPECT_EQ(log_UpdateLogging(&info, &t), nullptr);
}

// Three outputs: a double scalar, a pair of int32 values, a double scalar.
class OutputsTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    for (int k = 0; k < 3; ++k) {
      // The descriptions are indexed by logged port, not by port. Entry 1 is the int32 pair that
      // sits on the third port, because the second one is NULL.
      outInfo[k] = describeSignals(1, k == 1 ? kTwo : kOne, kOne, k == 1 ? kTwo : kOne);
      outInfo[k].dataTypes = k == 1 ? kInt32 : kDouble;
    }
    info.ySignalInfo = outInfo;
    // The addresses point into the fixture, so a test can change a port's value after the start
    // and the next update will see it.
    info.ySignalPtrs = ports;
    info.timeName = "tout";
  }
  static const int32_t kTwo[1];
  static const int32_t kInt32[1];
  SignalInfo outInfo[3];
  double p0 = 1.5;
  int32_t p2[2] = {7, -8};
  // NULL marks a port that is not logged.
  const void* ports[3] = {&p0, NULL, p2};
};
const int32_t OutputsTest::kTwo[1] = {2};
const int32_t OutputsTest::kInt32[1] = {DTYPE_INT32};

TEST_F(OutputsTest, NamesWithANullPortAreSkippedInArrayFormat) {
  info.outputNames = "y1,y2,y3";
  EXPECT_EQ(start(), nullptr);
  ASSERT_NE(ctx(), nullptr);
  // The count covers all names given, including the skipped one. The variables themselves are
  // packed without gaps, so "y3" sits at index 1 and the unused last entry is NULL.
  EXPECT_EQ(ctx()->numOutputVars, 3);
  EXPECT_EQ(listNames(ctx()->varList), (std::vector<std::string>{"tout", "y1", "y3"}));
  LogVariable* y1 = static_cast<LogVariable*>(ctx()->outputVars[0]);
  LogVariable* y3 = static_cast<LogVariable*>(ctx()->outputVars[1]);
  EXPECT_EQ(ctx()->outputVars[2], nullptr);
  EXPECT_EQ(y1, ctx()->varList->next);
  EXPECT_EQ(y1->nCols, 1);
  EXPECT_EQ(y1->dataType, DTYPE_DOUBLE);
  EXPECT_EQ(y3->nCols, 2);  // from ySignalInfo[1], the second logged port
  EXPECT_EQ(y3->dataType, DTYPE_INT32);
  EXPECT_EQ(y3->nRows, 5);
  const double t = 0.25;
  log_UpdateLogging(&info, &t);
  EXPECT_EQ(rowValue(ctx()->timeVar, 0), 0.25);
  EXPECT_EQ(rowValue(y1, 0), 1.5);
  EXPECT_EQ(static_cast<const int32_t*>(y3->re)[0], 7);
  EXPECT_EQ(static_cast<const int32_t*>(y3->re)[1], -8);
  EXPECT_EQ(y3->writeRow, 1);
}

TEST_F(OutputsTest, NamesAreSplitAtCommasKeepingBlanksAndCutAt63) {
  info.outputNames = "a, b";
  const void* both[2] = {&p0, &p0};
  info.ySignalPtrs = both;
  EXPECT_EQ(start(), nullptr);
  EXPECT_EQ(listNames(ctx()->varList), (std::vector<std::string>{"tout", "a", " b"}));
  // Starts the second half from a fresh state within the same test. SetUp clears `info`, so the
  // names and ports have to be assigned again.
  TearDown();
  SetUp();

  // Two different halves make it visible where the cut falls. The prefix "p_" takes 2 of the 63
  // characters and leaves 61 of the name.
  const std::string seventy = std::string(35, 'x') + std::string(35, 'y');
  // Kept in a local variable because `info` stores only the pointer from c_str().
  const std::string names = seventy + ",z";
  info.outputNames = names.c_str();
  info.nameModifier = "p_";
  const void* two[2] = {&p0, &p0};
  info.ySignalPtrs = two;
  EXPECT_EQ(start(), nullptr);
  EXPECT_EQ(listNames(ctx()->varList),
            (std::vector<std::string>{"p_tout", "p_" + seventy.substr(0, 61), "p_z"}));
}

TEST_F(OutputsTest, ASingleNameTakesAllSignalsAndMayNeverReceiveARow) {
  static const int32_t widths[2] = {1, 2};
  static const int32_t numDims[2] = {1, 1};
  static const int32_t dims[2] = {1, 2};
  // A single name collects every signal of the description: widths 1 and 2 give one variable with
  // 3 columns, read from one block of three doubles.
  outInfo[0].numSignals = 2;
  outInfo[0].widths = widths;
  outInfo[0].numDimsList = numDims;
  outInfo[0].dimsList = dims;
  info.outputNames = "y";
  const double all[3] = {1.0, 2.0, 3.0};
  const void* one[1] = {all};
  info.ySignalPtrs = one;
  EXPECT_EQ(start(), nullptr);
  LogVariable* y = static_cast<LogVariable*>(ctx()->outputVars[0]);
  EXPECT_EQ(y->nCols, 3);
  EXPECT_EQ(y->nDims, 1);
  EXPECT_EQ(y->dims[0], 3);
  const double t = 0.0;
  log_UpdateLogging(&info, &t);
  EXPECT_EQ(rowValue(y, 0, 2), 3.0);

  // The port array is read at every update, so a port may turn NULL after the start. The output
  // then skips its row while the time goes on, and the two no longer have the same number of rows.
  one[0] = NULL;
  log_UpdateLogging(&info, &t);
  EXPECT_EQ(y->writeRow, 1);  // no row for a NULL port
  EXPECT_EQ(ctx()->timeVar->writeRow, 2);
}

TEST_F(OutputsTest, ASingleNameFindsItsLoggedPortInEveryFormat) {
  // The first port is not logged; the array format records from the one
  // that is, as the structures do.
  double y = 2.5;
  const void* twoPorts[2] = {NULL, &y};
  info.ySignalPtrs = twoPorts;
  info.numOutputPorts = 2;
  info.outputNames = "y";
  for (int format = 0; format <= 1; ++format) {
    SCOPED_TRACE(format);
    info.format = format;
    ASSERT_EQ(start(), nullptr);
    // What an entry of `outputVars` points to depends on the format, so the cast has to follow it:
    // a log variable for the array format, a structure otherwise.
    const LogVariable* values =
        format == 0 ? static_cast<LogVariable*>(ctx()->outputVars[0])
                    : static_cast<StructLogVariable*>(ctx()->outputVars[0])->signals.values;
    const double t = 0.0;
    log_UpdateLogging(&info, &t);
    EXPECT_EQ(values->writeRow, 1);
    EXPECT_EQ(rowValue(values, 0), 2.5);
    // Leaves the context NULL for the next start and frees the variables of this format.
    log_DestroyContext(&info);
  }
}

TEST_F(OutputsTest, ASingleStructureNameReadsNoPortPastTheLast) {
  static const int32_t ones[2] = {1, 1};
  outInfo[0].numSignals = 2;
  outInfo[0].widths = ones;
  outInfo[0].numDimsList = ones;
  outInfo[0].dimsList = ones;
  outInfo[0].dataTypes = NULL;
  info.outputNames = "y";
  info.format = 1;
  double a = 1.0, b = 2.0;
  struct Case {
    const char* what;
    int portEntries;  // entries of the port array given to the logging
    int numOutputPorts;
    int secondRows;  // rows the second signal receives
  };
  // A single structure name maps one port to each signal. With a count of 1 the second signal gets
  // no row, even if the array has a second entry. A count of 0 means that none was given, and the
  // array must then have an entry per signal.
  const Case cases[] = {
      {"one port for two signals", 1, 1, 0},
      {"an entry past the count is not read", 2, 1, 0},
      {"without a count, one port per signal", 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // On the heap and exactly as long as said, so that a read past it shows.
    std::vector<const void*> ports(static_cast<size_t>(c.portEntries), &b);
    // Every entry was filled with the address of `b`; the first now gets `a`, so the value 1.0
    // below identifies the port that was read.
    ports[0] = &a;
    info.ySignalPtrs = ports.data();
    info.numOutputPorts = c.numOutputPorts;
    ASSERT_EQ(start(), nullptr);
    const LogVariable* first =
        static_cast<StructLogVariable*>(ctx()->outputVars[0])->signals.values;
    const double t = 0.0;
    log_UpdateLogging(&info, &t);
    EXPECT_EQ(first->writeRow, 1);
    EXPECT_EQ(rowValue(first, 0), 1.0);
    EXPECT_EQ(first->next->writeRow, c.secondRows);
    log_DestroyContext(&info);
  }
}

TEST_F(OutputsTest, EmptyNamesAreRefused) {
  // An empty name at the start, at the end, in the middle, and on both sides of a lone comma.
  const char* lists[] = {",a", "a,", "a,,b", ","};
  for (const char* names : lists) {
    SCOPED_TRACE(names);
    info.outputNames = names;
    const char* result = NULL;
    Output o = captureOutput([&] { result = start(); });
    EXPECT_STREQ(result, kMemoryError);
    // Compares pointers: the start returns the very text it stored in `status`.
    EXPECT_EQ(result, status);
    EXPECT_EQ(o.err, "*** Errors occured when starting data logging.\n");
    EXPECT_EQ(ctx(), nullptr);
  }
}

class StatesTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    // Two states of widths 1 and 2, each read through its own pointer. The array format joins them
    // in one variable of 3 columns, the structure formats keep them as two signals.
    stateInfo = describeSignals(2, kWidths, kNumDims, kDims);
    info.xSignalInfo = &stateInfo;
    info.xSignalPtrs = statePtrs;
    info.timeName = "tout";
    info.stateName = "xout";
    info.finalStateName = "xFinal";
  }
  static const int32_t kWidths[2];
  static const int32_t kNumDims[2];
  static const int32_t kDims[2];
  // One logged output of the model's kind, y, under the given name.
  void logOutput(const char* name) {
    // Has to be called again after every SetUp, which clears these fields.
    info.ySignalInfo = &outputInfo;
    info.ySignalPtrs = outputPorts;
    info.outputNames = name;
  }
  SignalInfo stateInfo;
  double x0 = 0.0;
  double x1[2] = {0.0, 0.0};
  const void* statePtrs[2] = {&x0, x1};
  SignalInfo outputInfo = modelPointInfo();
  double y = 0.0;
  const void* outputPorts[1] = {&y};
};
const int32_t StatesTest::kWidths[2] = {1, 2};
const int32_t StatesTest::kNumDims[2] = {1, 1};
const int32_t StatesTest::kDims[2] = {1, 2};

TEST_F(StatesTest, ArrayFormatGathersTheStatesAndKeepsTheLastFinalRow) {
  info.format = 0;
  info.decimation = 2;
  EXPECT_EQ(start(), nullptr);
  EXPECT_EQ(listNames(ctx()->varList), (std::vector<std::string>{"tout", "xout", "xFinal"}));
  LogVariable* states = static_cast<LogVariable*>(ctx()->stateVar);
  LogVariable* final = static_cast<LogVariable*>(ctx()->finalStateVar);
  EXPECT_EQ(states->nCols, 3);
  EXPECT_EQ(states->nDims, 1);
  EXPECT_EQ(states->dims[0], 3);
  EXPECT_EQ(states->nRows, 3);  // 5 samples, decimation 2
  EXPECT_EQ(final->nRows, 1);
  for (int s = 0; s < 5; ++s) {
    const double t = s * 0.25;
    // Changing the members is enough, as `statePtrs` holds their addresses.
    x0 = s;
    x1[0] = 10.0 * s;
    x1[1] = -10.0 * s;
    log_UpdateLogging(&info, &t);
  }
  // Samples 0, 2 and 4 fill the three rows exactly. The wrap is counted as soon as the last row is
  // written, although nothing has been overwritten yet.
  EXPECT_EQ(states->writeRow, 0);
  EXPECT_EQ(states->wrapCount, 1);
  EXPECT_EQ(rowValue(states, 2, 0), 4.0);
  EXPECT_EQ(rowValue(states, 2, 1), 40.0);
  EXPECT_EQ(rowValue(states, 2, 2), -40.0);
  EXPECT_EQ(final->writeRow, 0);
  // With a single row every kept sample completes a round, so the buffer ends up with the latest
  // kept state.
  EXPECT_EQ(final->wrapCount, 3);  // samples 0, 2 and 4 kept
  EXPECT_EQ(rowValue(final, 0, 0), 4.0);
}

TEST_F(StatesTest, StructureFormatsGiveEachStructureItsOwnTime) {
  y = 5.0;
  logOutput("yout");
  // Formats 1 and 2 build the same structures. Only format 2 gives each of them a time buffer of
  // its own.
  for (int format = 1; format <= 2; ++format) {
    SCOPED_TRACE(format);
    info.format = format;
    ASSERT_EQ(start(), nullptr);
    // The time variable remains a plain variable in both structure formats; states and outputs
    // move to the structure list.
    EXPECT_EQ(listNames(ctx()->varList), std::vector<std::string>{"tout"});
    EXPECT_EQ(listNames(ctx()->structVarList),
              (std::vector<std::string>{"xout", "xFinal", "yout"}));
    StructLogVariable* states = static_cast<StructLogVariable*>(ctx()->stateVar);
    StructLogVariable* final = static_cast<StructLogVariable*>(ctx()->finalStateVar);
    StructLogVariable* out = static_cast<StructLogVariable*>(ctx()->outputVars[0]);
    EXPECT_EQ(states->logTime, format == 2);
    EXPECT_STREQ(states->time->name, "time");
    EXPECT_EQ(states->time->nRows, format == 2 ? 5 : 0);
    EXPECT_EQ(final->signals.values->nRows, 1);
    EXPECT_EQ(states->blockName, nullptr);
    EXPECT_EQ(states->signals.numSignals, 2);
    x0 = 3.0;
    x1[0] = 4.0;
    x1[1] = 6.0;
    const double t = 0.75;
    log_UpdateLogging(&info, &t);
    const LogVariable* second = states->signals.values->next;
    EXPECT_EQ(rowValue(states->signals.values, 0), 3.0);
    EXPECT_EQ(rowValue(second, 0, 1), 6.0);
    EXPECT_EQ(rowValue(final->signals.values->next, 0, 0), 4.0);
    EXPECT_EQ(rowValue(out->signals.values, 0), 5.0);
    if (format == 2) {
      EXPECT_EQ(rowValue(static_cast<LogVariable*>(states->time), 0), 0.75);
      EXPECT_EQ(rowValue(static_cast<LogVariable*>(final->time), 0), 0.75);
      EXPECT_EQ(rowValue(static_cast<LogVariable*>(out->time), 0), 0.75);
    }
    // A fresh context is needed for the next format. SetUp also clears the output settings, so
    // they are put back right after it.
    TearDown();
    SetUp();
    logOutput("yout");
  }
}

TEST_F(StatesTest, SeveralStructureOutputsReceiveTheirPortsInOrder) {
  SignalInfo outInfo[2] = {modelPointInfo(), modelPointInfo()};
  double a = 1.0, c = 3.0;
  const void* ports[3] = {&a, NULL, &c};
  info.stateName = "";
  info.finalStateName = "";
  info.ySignalInfo = outInfo;
  info.ySignalPtrs = ports;
  // The second port is NULL, so "b" gets no structure and "c" takes the second description and the
  // second entry of `outputVars`.
  info.outputNames = "a,b,c";
  info.format = 1;
  ASSERT_EQ(start(), nullptr);
  EXPECT_EQ(listNames(ctx()->structVarList), (std::vector<std::string>{"a", "c"}));
  const double t = 0.0;
  log_UpdateLogging(&info, &t);
  EXPECT_EQ(rowValue(static_cast<StructLogVariable*>(ctx()->outputVars[0])->signals.values, 0),
            1.0);
  EXPECT_EQ(rowValue(static_cast<StructLogVariable*>(ctx()->outputVars[1])->signals.values, 0),
            3.0);
}

TEST_F(StatesTest, StatesTooBigAfterTheTimeFreesEverything) {
  static const int32_t wide[2] = {268435456, 1};  // 2 rows x 268435457 doubles > 2^32 bytes
  stateInfo.widths = wide;
  info.finalStateName = "";
  info.format = 0;
  const char* result = NULL;
  // Step 1.0 gives 2 rows, and the widths add up to 268435457 columns: 2 * 268435457 * 8 =
  // 4294967312 bytes. The time variable exists by then and has to be freed along with the context.
  Output o = captureOutput([&] { result = start(1.0, 1.0); });
  EXPECT_STREQ(result, kMemoryError);
  EXPECT_EQ(ctx(), nullptr);
  EXPECT_EQ(o.err,
            "\n*** Memory required to log variable 'xout' is too\n"
            "    big. Use the 'Limit rows to last:' and (or)\n"
            "    'Decimation:' options to reduce the required\n"
            "    memory size.\n"
            "*** Details:\n       varName         = xout\n       nRows           = 2\n"
            "       nCols           = 268435457\n       elementSize     = 8\n"
            "       Bytes Required  = 4294967312\n\n"
            "*** Errors occured when starting data logging.\n");
}

TEST_F(StatesTest, EveryFailingStepOfTheArrayStartFreesItAll) {
  info.format = 0;
  info.finalStateName = "";
  logOutput("y");
  const std::string failed = "*** Errors occured when starting data logging.\n";
  // Builds the message for a refused buffer. The byte count is worked out from the shape, for
  // example 5 * 3 * 8 = 120 for the states.
  auto buffer = [](const char* name, int rows, int cols) {
    return std::string(
               "*** Error allocating memory for the circular buffer\n"
               "*** Details:\n       varName         = ") +
           name + "\n       nRows           = " + std::to_string(rows) +
           "\n       nCols           = " + std::to_string(cols) +
           "\n       elementSize     = 8\n       Bytes Requested = " +
           std::to_string(rows * cols * 8) + "\n\n";
  };
  // The order shows how a start proceeds: context, time, states, the array of output pointers,
  // then the outputs. Steps with only the last line have no message of their own.
  const std::string expected[] = {
      failed,  // the context
      "*** Error allocating memory for logging tout\n" + failed,
      buffer("tout", 5, 1) + failed,
      "*** Error allocating memory for logging xout\n" + failed,
      buffer("xout", 5, 3) + failed,
      failed,  // outputVars
      "*** Error allocating memory for logging y\n" + failed,
      buffer("y", 5, 1) + failed,
  };
  long allocations = sweepAllocationFailures(
      [&] {
        status = NULL;
        const char* result = start();
        if (result != NULL) {
          EXPECT_EQ(result, status);
          return false;
        }
        // Undoes a successful start by hand. The `outputVars` array only refers to variables that
        // the list owns, so it is freed without touching its entries.
        log_DestroyVarList(ctx()->varList);
        log_Free(ctx()->outputVars);
        log_Free(ctx());
        info.context = NULL;
        return true;
      },
      [&](long n, const Output& o) {
        ASSERT_LE(n, 8);
        EXPECT_EQ(o.err, expected[n - 1]);
        EXPECT_STREQ(status, kMemoryError);
        EXPECT_EQ(ctx(), nullptr);
      });
  EXPECT_EQ(allocations, 8);
}

TEST_F(StatesTest, EveryFailingStepOfTheStructureStartFreesItAll) {
  info.format = 2;
  SignalInfo outInfo[2] = {modelPointInfo(), modelPointInfo()};
  double a = 1.0, b = 2.0;
  const void* ports[2] = {&a, &b};
  info.ySignalInfo = outInfo;
  info.ySignalPtrs = ports;
  info.outputNames = "ya,yb";
  // Printed last for every failure, whatever was reported before it.
  const std::string failed = "*** Errors occured when starting data logging.\n";
  long allocations = sweepAllocationFailures(
      [&] {
        status = NULL;
        if (start() != NULL) return false;
        log_DestroyVarList(ctx()->varList);
        log_DestroyStructVarList(ctx()->structVarList);
        log_Free(ctx()->outputVars);
        log_Free(ctx());
        info.context = NULL;
        return true;
      },
      [&](long n, const Output& o) {
        ASSERT_GE(o.err.size(), failed.size());
        EXPECT_EQ(o.err.substr(o.err.size() - failed.size()), failed);
        // 1 + 2 + 18 + 1 = 22: the context, the time variable, two state structures of nine
        // allocations each, then this array.
        const long outputVarsAllocation = 1 + 2 + 2 * 9 + 1;  // has no message of its own
        if (n > 1 && n != outputVarsAllocation) {
          // Apart from the context and that array, each failing step must have printed something
          // before the closing line.
          EXPECT_NE(o.err, failed) << "the failed creation reports first";
        }
        EXPECT_STREQ(status, kMemoryError);
        EXPECT_EQ(ctx(), nullptr);
      });
  // context, tout (2), two state structures of two signals (record, time (2),
  // values (2 x 2), dimensions, labels), outputVars, two output structures of
  // one signal
  EXPECT_EQ(allocations, 1 + 2 + 2 * 9 + 1 + 2 * 7);
}

}  // namespace
