// The correctly rounded logarithm against results computed elsewhere at high
// precision: the published hardest-to-round arguments, and a table made with
// MPFR (tests/data/make_log_table.c) of special values, subnormals, powers of
// two, arguments next to 1, interval edges of the reduction, the whole
// exponent range, dense arguments in (0, 1] and the arguments where the fast
// path came closest to its rounding test. Every result must match to the bit.
// Then the program itself: its result files are the same bytes whatever
// variant of the C library's own mathematics the CPU selects, and the same
// in every build, which all compare against one committed digest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/blocks.h"
#include "model/model.h"
#include "support/bits.h"
#include "support/run_program.h"

namespace {

struct LogCase {
  double x;
  double y;  // ln(x), correctly rounded; NaN for a NaN result
};

// Reads "argument result" lines of hexadecimal floats; '#' starts a comment.
std::vector<LogCase> readCases(const std::string& name) {
  std::vector<LogCase> cases;
  const std::string path = std::string(TRELVANE_TEST_DATA_DIR) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return cases;
  }
  char line[256];
  int lineNo = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++lineNo;
    if (line[0] == '#' || line[0] == '\n') continue;
    char* end = nullptr;
    LogCase c;
    c.x = std::strtod(line, &end);
    char* end2 = nullptr;
    c.y = std::strtod(end, &end2);
    if (end == line || end2 == end) {
      ADD_FAILURE() << path << ":" << lineNo << ": not two numbers";
      break;
    }
    cases.push_back(c);
  }
  std::fclose(f);
  return cases;
}

// Checks every case; reports the first few mismatches and the count.
void expectAllExact(const std::vector<LogCase>& cases, double (*log)(double)) {
  int mismatches = 0;
  for (const LogCase& c : cases) {
    const double got = log(c.x);
    const bool same = std::isnan(c.y) ? std::isnan(got) : bitsOf(got) == bitsOf(c.y);
    if (!same && ++mismatches <= 10) {
      ADD_FAILURE() << "ln(" << std::hexfloat << c.x << ") = " << got << ", expected " << c.y;
    }
  }
  EXPECT_EQ(0, mismatches) << "of " << cases.size();
}

TEST(LogSpecialValues, ZerosInfinitiesNegativesAndNaN) {
  const struct {
    uint64_t x, y;
  } table[] = {
      {0x0000000000000000ull, 0xFFF0000000000000ull},  // ln(+0) = -inf
      {0x8000000000000000ull, 0xFFF0000000000000ull},  // ln(-0) = -inf
      {0x7FF0000000000000ull, 0x7FF0000000000000ull},  // ln(+inf) = +inf
      {0x3FF0000000000000ull, 0x0000000000000000ull},  // ln(1) = +0
      {0x4000000000000000ull, 0x3FE62E42FEFA39EFull},  // ln(2)
      {0x0000000000000001ull, 0xC0874385446D71C3ull},  // ln of the least subnormal
      {0x7FEFFFFFFFFFFFFFull, 0x40862E42FEFA39EFull},  // ln of the largest double
  };
  for (const auto& c : table) {
    EXPECT_EQ(c.y, bitsOf(rt_Log(doubleOf(c.x)))) << std::hex << c.x;
  }
  const uint64_t nanResults[] = {
      0xBFF0000000000000ull,  // -1
      0x8000000000000001ull,  // the negative least subnormal
      0xFFF0000000000000ull,  // -inf
      0x7FF8000000000000ull,  // quiet NaN
      0xFFF8000000000001ull,  // negative NaN with a payload
      0x7FF0000000000001ull,  // signalling NaN
  };
  for (uint64_t x : nanResults) EXPECT_TRUE(std::isnan(rt_Log(doubleOf(x)))) << std::hex << x;
}

TEST(LogHardCases, EveryPublishedHardestToRoundArgument) {
  const std::vector<LogCase> cases = readCases("log-hard-cases.txt");
  EXPECT_EQ(134940u, cases.size());
  expectAllExact(cases, rt_Log);
}

TEST(LogTable, EveryEntryOfTheHighPrecisionTable) {
  const std::vector<LogCase> cases = readCases("log-table.txt");
  EXPECT_GT(cases.size(), 60000u);
  expectAllExact(cases, rt_Log);
}

// ---- Block form -------------------------------------------------------------

// Arguments of every kind: random bit patterns (specials, subnormals and
// negatives among them), random doubles in (0, 1], the model's own sums of
// squares, and all hard cases and table entries, where many lanes need the
// accurate path.
std::vector<double> blockArguments() {
  std::vector<double> args;
  uint64_t r = 0x853C49E6748FEA9Bull;
  auto next = [&r]() {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    return r;
  };
  for (int i = 0; i < 200000; ++i) args.push_back(doubleOf(next()));
  for (int i = 0; i < 200000; ++i) args.push_back(static_cast<double>(next() >> 11) * 0x1p-53);
  uint32_t seed = rt_PrepareSeed(41u);
  while (args.size() < 500000) {
    const double x = 2.0 * rt_UniformDraw(&seed) - 1.0;
    const double y = 2.0 * rt_UniformDraw(&seed) - 1.0;
    if (x * x + y * y <= 1.0) args.push_back(x * x + y * y);
  }
  for (const char* name : {"log-hard-cases.txt", "log-table.txt"}) {
    for (const LogCase& c : readCases(name)) args.push_back(c.x);
  }
  return args;
}

// rt_LogBlock on blocks of every length 0 to 13 and on the whole array, and
// in place, against rt_Log element by element.
void expectBlockMatchesScalar(const std::vector<double>& args) {
  std::vector<double> expected(args.size());
  for (size_t i = 0; i < args.size(); ++i) expected[i] = rt_Log(args[i]);
  std::vector<double> got(args.size(), 0.0);
  size_t at = 0;
  for (int len = 0; at + len <= args.size() && len <= 13; ++len) {
    rt_LogBlock(args.data() + at, got.data() + at, len);
    at += len;
  }
  rt_LogBlock(args.data() + at, got.data() + at, static_cast<int>(args.size() - at));
  std::vector<double> inPlace = args;
  rt_LogBlock(inPlace.data(), inPlace.data(), static_cast<int>(inPlace.size()));
  int mismatches = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const uint64_t want = bitsOf(expected[i]);
    if ((bitsOf(got[i]) != want || bitsOf(inPlace[i]) != want) && ++mismatches <= 10) {
      ADD_FAILURE() << "element " << i << ": ln(" << std::hexfloat << args[i]
                    << ") = " << expected[i] << ", block " << got[i] << ", in place " << inPlace[i];
    }
  }
  EXPECT_EQ(0, mismatches) << "of " << args.size();
}

TEST(LogBlock, SameBitsAsRtLogOnBothPaths) {
  const std::vector<double> args = blockArguments();
  rt_BlockUseVectorCode(0);
  EXPECT_EQ(0, model_Kernels().vector);
  {
    SCOPED_TRACE("scalar loop");
    expectBlockMatchesScalar(args);
  }
  rt_BlockUseVectorCode(1);
  if (model_Kernels().vector == 0) {
    GTEST_SKIP() << "no vector evaluation on this compiler or CPU";
  }
  SCOPED_TRACE("vector evaluation");
  expectBlockMatchesScalar(args);
}

// 64-bit FNV-1a of a whole file.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

// The files' digests, and the same files when the C library picks its
// variants for a CPU without FMA and AVX2. The program's own kernels choose
// by the CPU alone, not by these tunables: their vector and scalar paths
// are compared bit for bit by their own tests (LogBlock, ModelBlock), and
// these digests hold in every build the suite runs in.
TEST(CanonicalResults, KnownFilesWhicheverVariantsTheCLibraryPicks) {
  const struct {
    std::vector<std::string> args;
    uint64_t digest;  // of trelvane.zvk
  } runs[] = {
      {{"-tf", "1"}, 0x6ECD077A12BB9B1Cull},
      {{}, 0xE8D1CB3C324493C3ull},  // the default run, 10 s
      {{"-tf", "100"}, 0x2340FA73BE9E3A1Cull},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.args.empty() ? std::string("default run") : r.args[1]);
    ProgramRun normal = runProgram(r.args);
    RunOptions withoutFma;
    // What a CPU without FMA and AVX2 gets from the C library.
    withoutFma.env = {{"GLIBC_TUNABLES", "glibc.cpu.hwcaps=-FMA,-AVX2"}};
    ProgramRun reduced = runProgram(r.args, withoutFma);
    ASSERT_EQ(0, normal.exitStatus);
    ASSERT_EQ(0, reduced.exitStatus);
    const std::vector<uint8_t> a = readFileBytes(normal.path("trelvane.zvk"));
    const std::vector<uint8_t> b = readFileBytes(reduced.path("trelvane.zvk"));
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "the result file depends on the CPU features";
    EXPECT_EQ(r.digest, fnv1a(a)) << std::hex << fnv1a(a);
  }
}

}  // namespace
