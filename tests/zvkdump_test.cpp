// Tests of zvkdump, the result file viewer.
//
// Two kinds of input: files built here byte by byte from the file layout
// (tags, flags, dimensions, names, data; little- or big-endian), which give
// known answers for every line of the tree and every CSV value, and a real
// result file written by the program for a 0.05-second run, whose values are
// checked against the bytes at offsets computed from the layout alone.
//
// The built zvkdump runs as a child process for the command-line behaviour;
// the fuzz cases (every truncation and a few thousand seeded byte changes of
// the real file) run in-process through zd_Run, which is the program's
// whole main, so that thousands of cases stay quick and run under the
// sanitizers too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/bits.h"
#include "support/run_program.h"
#include "support/zvk_builder.h"
#include "zvkdump_analysis.h"
#include "zvkdump_cli.h"
#include "zvkdump_histogram.h"
#include "zvkdump_pass.h"
#include "zvkdump_psd.h"
#include "zvkdump_reader.h"
#include "zvkdump_report.h"
#include "zvkdump_stats.h"
#include "zvkdump_text.h"
#include "zvkdump_time.h"

namespace {

using namespace zvkbuild;

// One variable of every kind the viewer tells apart.
Bytes varietyFile(bool bigEndian) {
  // The encoder carries the byte order for every part built below, so the two files hold the same
  // seven variables with the same sizes and differ only in how multi-byte numbers are laid out.
  // The byte offsets used by the damage cases further down rest on "tout" staying the first
  // variable.
  const Encoder e{bigEndian};
  Bytes f = header(e);
  append(&f, column(e, "tout", {0, 0.5, 1, 1.5}));

  // The fields go into the structure as one run of bytes, so they must be appended in the order of
  // the name list given at the end: values, dimensions, label, blockName. The block name holds a
  // quote, a backslash and the code 0xE9, which the tree must show escaped, escaped and as the two
  // UTF-8 bytes C3 A9.
  Bytes sigFields = column(e, "values", {1, 2, 3, 4});
  append(&sigFields, column(e, "dimensions", {1}));
  append(&sigFields, text(e, "label", {}));
  append(&sigFields, text(e, "blockName", {'a', '"', 'b', '\\', 0xE9}));
  append(&f,
         structure(e, {1, 1}, "sig", {"values", "dimensions", "label", "blockName"}, sigFields));

  // The fields of a structure array are stored element by element: x and y of pair(1), then x and
  // y of pair(2). The same field may have a different class in each element, here int16 and then
  // an empty double for x. The text "acbd" is stored by columns, "ac" and "bd", so its rows read
  // "ab" and "cd".
  Bytes pairFields = numeric(e, 10, {1, 1}, "x", 3, ints(e, {-3}, 2));
  append(&pairFields, numeric(e, 9, {1, 3}, "y", 2, ints(e, {250, 252, 254}, 1)));
  append(&pairFields, numeric(e, 6, {0, 0}, "x", 9, Bytes()));
  append(&pairFields, numeric(e, 4, {2, 2}, "y", 4, chars16(e, codesOf("acbd"))));
  append(&f, structure(e, {1, 2}, "pair", {"x", "y"}, pairFields));

  // The flag 0x800 marks an array as complex and needs the second data part passed here; 0x200
  // marks it as logical. The real parts 1 and -0.5 pair with 2 and 0.25, which gives the CSV rows
  // "1,2" and "-0.5,0.25".
  const Bytes im = singles(e, {2.0f, 0.25f});
  append(&f, numeric(e, 7 | 0x800, {2, 1}, "z", 7, singles(e, {1.0f, -0.5f}), &im));
  // Numeric data are stored by columns as well: the six values 1 to 6 in a 2x3 array form the
  // columns (1,2), (3,4) and (5,6), so the rows printed later are 1,3,5 and 2,4,6.
  append(&f, numeric(e, 12, {2, 3}, "m", 5, ints(e, {1, 2, 3, 4, 5, 6}, 4)));
  append(&f, numeric(e, 9 | 0x200, {1, 1}, "flag", 2, Bytes{1}));
  // The NaN must count as an element and be shown as the first value, yet stay out of the
  // statistics: the mean of 2 and 4 is 3 and the standard deviation the square root of 2, with a
  // count of 3.
  append(&f, column(e, "gaps", {NAN, 2, 4}));
  return f;
}

// A chain of structures, each holding the next in its one field "n".
Bytes nestedFile(int depth) {
  // The chain is built from the inside out: the leaf first, then one structure around it for each
  // level. A depth of d therefore gives d + 1 nested arrays, with the leaf at depth d when the
  // outermost array is at depth 0. The two nesting tests use 32 and 33 to stand on either side of
  // the limit.
  const Encoder e{false};
  Bytes inner = column(e, "leaf", {1, 2});
  for (int d = 0; d < depth; d++) {
    inner = structure(e, {1, 1}, "n", {"n"}, inner);
  }
  Bytes f = header(e);
  append(&f, inner);
  return f;
}

// The layout of the model's result file, by the layout's own arithmetic: a
// column of R doubles is 56 + 8R bytes, "RayleighPDFOutput" 928 + 8R and
// "AWGN" 904 + 8R, with their values' data 664 and 640 bytes into them.
struct ResultLayout {
  // Apart from the row count, the members are offsets in bytes from the start of the file. A
  // "Start" is the place of a variable's tag, which is also where the variable before it ends; a
  // "Data" is the place of its first double.
  size_t rows;
  size_t toutData;
  size_t rayleighStart;
  size_t rayleighData;
  size_t awgnStart;
  size_t awgnData;
  size_t end;
};

// With 251 rows, "tout" ends and "RayleighPDFOutput" starts at 128 + 56 + 2008 = 2192, its values
// lie at 2856, "AWGN" starts at 2192 + 928 + 2008 = 5128 with its values at 5768, and the file
// ends at 5128 + 904 + 2008 = 8040 bytes.
ResultLayout resultLayout(size_t rows) {
  ResultLayout l;
  l.rows = rows;
  l.toutData = 184;
  l.rayleighStart = 128 + 56 + 8 * rows;
  l.rayleighData = l.rayleighStart + 664;
  l.awgnStart = l.rayleighStart + 928 + 8 * rows;
  l.awgnData = l.awgnStart + 640;
  l.end = l.awgnStart + 904 + 8 * rows;
  return l;
}

// Reads a little-endian double without regard to the byte order of the machine: the loop goes from
// the highest byte down and shifts each one in, and memcpy turns the finished bit pattern into a
// double. The caller must make sure that eight bytes follow the offset, as nothing is checked
// here.
double doubleAt(const Bytes& file, size_t offset) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; i--) {
    bits = (bits << 8) | file[offset + i];
  }
  double v;
  memcpy(&v, &bits, 8);
  return v;
}

// ------------------------------------------------------------ files and runs

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A fresh directory that lives as long as the object. If it cannot be made, the path is empty and
// the destructor removes nothing. The removal visits the contents before the directory
// (FTW_DEPTH), since a directory must be empty to be removed, and does not follow symbolic links
// (FTW_PHYS), so a link a test made goes but its target is not entered.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a string literal.
    char pattern[] = "/tmp/zvkdump_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!path.empty()) {
      nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
};

// The ASSERT macros return from the enclosing function, which must be void for that reason. A
// failure here marks the test as failed but does not stop the calling test.
void writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  // Data still in the stream's buffer are written at the close, so a full disk may show only here;
  // the result of fclose is part of the check.
  ASSERT_EQ(fclose(f), 0);
}

// Returns the bytes of a file as they are, zero bytes included, which lets it serve for result
// files as well as for pictures. A file that cannot be opened gives an empty string, the same as
// an empty file, so a caller that needs the file to exist has to test for content.
std::string readText(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return s;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
    s.append(buffer, n);
  }
  fclose(f);
  return s;
}

// The outcome of one run, whether as a child process or inside the test program. Text in `status`
// tells two stories, so `exited` must be looked at first wherever a crash or a timeout is
// possible.
struct RunResult {
  bool exited;
  int status;  // exit status, or the signal when !exited
  std::string out;
  std::string err;
};

// Runs args[0] with the other arguments in dir (its output streams are kept
// outside dir). A run that is not over after timeoutSeconds is killed.
RunResult runProcess(const std::vector<std::string>& args, const std::string& dir,
                     double timeoutSeconds = 120) {
  RunOptions options;
  options.exe = args[0];
  options.workDir = dir;
  options.timeoutSeconds = timeoutSeconds;
  const ProgramRun run =
      runProgram(std::vector<std::string>(args.begin() + 1, args.end()), options);
  // A run counts as exited only when no signal ended it, the time limit did not pass and there is
  // an exit status. In the other cases `status` carries the signal number, which the tests print
  // in their failure messages.
  const bool exited = run.termSignal == 0 && !run.timedOut && run.exitStatus >= 0;
  return RunResult{exited, exited ? run.exitStatus : run.termSignal, run.out, run.err};
}

RunResult dump(const std::vector<std::string>& args, const std::string& dir,
               double timeoutSeconds = 120) {
  // The program runs with `dir` as its working directory, so tests can pass bare file names. This
  // matters for the exact comparisons of messages: they begin "zvkdump: v.zvk: " and hold no part
  // of the random directory name.
  std::vector<std::string> full{ZVKDUMP_EXE};
  full.insert(full.end(), args.begin(), args.end());
  return runProcess(full, dir, timeoutSeconds);
}

// zvkdump --svg out [--log-density] file in dir; a run that has not ended
// within a minute (a tick loop without end) is killed.
RunResult picture(const std::string& out, const std::string& file, bool logScale,
                  const std::string& dir) {
  std::vector<std::string> args{"--svg", out};
  if (logScale) {
    args.push_back("--log-density");
  }
  args.push_back(file);
  return dump(args, dir, 60);
}

// zvkdump's main in this process, with its streams captured in memory.
RunResult dumpInProcess(const std::vector<std::string>& args) {
  // The argument vector points into the strings of `args`, which outlive the call. The first entry
  // is the program name, which is why the count passed on is args.size() + 1, and a null pointer
  // closes the vector as it does for a real main.
  std::vector<char*> argv{const_cast<char*>("zvkdump")};
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0;
  size_t errSize = 0;
  // open_memstream keeps the text pointer and the size up to date only on a flush or a close. Each
  // stream must therefore be closed before its text is copied, and the buffer freed after that.
  FILE* out = open_memstream(&outText, &outSize);
  FILE* err = open_memstream(&errText, &errSize);
  // The status starts at -1, which no test accepts, so a memory stream that could not be opened
  // shows up as a failure. `exited` is simply true: a crash in the called code would end the test
  // program itself instead of coming back as a result.
  RunResult r{true, -1, "", ""};
  if (out != nullptr && err != nullptr) {
    r.status = zd_Run(static_cast<int>(args.size()) + 1, argv.data(), out, err);
  }
  if (out != nullptr) {
    fclose(out);
    r.out.assign(outText, outSize);
  }
  if (err != nullptr) {
    fclose(err);
    r.err.assign(errText, errSize);
  }
  free(outText);
  free(errText);
  return r;
}

// The lines of a tree that follow the line of path, up to the next array.
std::string linesAfter(const std::string& tree, const std::string& path) {
  // The newline in front ties the match to the start of a line and the space behind it ends the
  // name, so that looking for "sig" cannot land on "sig.values". Even the first variable has a
  // newline before it, from the line that describes the file.
  const size_t at = tree.find("\n" + path + " ");
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = tree.find('\n', at + 1) + 1;
  size_t end = start;
  // Statistics are indented by at least four spaces while the line of an array starts with its
  // path, so the first line without the indent ends the block. An array shown on one line, such as
  // a single value, gives an empty string.
  while (end < tree.size() && tree.compare(end, 4, "    ") == 0) {
    end = tree.find('\n', end) + 1;
  }
  return tree.substr(start, end - start);
}

// Strict on purpose of the round trip: a line must be one number followed directly by a newline,
// or the test fails with the text at that place and the values read so far are returned. A second
// column would stop it at the comma.
std::vector<double> parseCsvColumn(const std::string& csv) {
  std::vector<double> values;
  const char* p = csv.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    values.push_back(strtod(p, &end));
    if (end == p || *end != '\n') {
      ADD_FAILURE() << "not a one-column CSV line at: " << std::string(p).substr(0, 40);
      break;
    }
    p = end + 1;
  }
  return values;
}

// ------------------------------------------------------------ the real file

struct RealFile {
  // `made` tells whether `bytes` can be used. Tests assert it first and print `why`, so that a
  // failure of the simulation program is not mistaken for one of the viewer.
  bool made = false;
  std::string why;
  Bytes bytes;
};

// One 0.05-second run of the program, shared by the tests that need it.
const RealFile& realFile() {
  // The flag is set before the run, so a run that fails is not repeated by each test that asks for
  // the file; they all report the first failure. The temporary directory is gone when the function
  // returns, and the tests write the kept bytes into directories of their own.
  static RealFile real;
  static bool tried = false;
  if (!tried) {
    tried = true;
    TempDir dir;
    const RunResult r = runProcess({TRELVANE_EXE, "-tf", "0.05"}, dir.path);
    const std::string zvk = readText(dir.path + "/trelvane.zvk");
    real.made = r.exited && r.status == 0 && !zvk.empty();
    real.why = "trelvane -tf 0.05 gave status " + std::to_string(r.status) + ", stderr: " + r.err;
    real.bytes.assign(zvk.begin(), zvk.end());
  }
  return real;
}

// 0.05 / 0.0002 gives 250 steps, and the sample at time 0 makes 251.
const size_t kRealRows = 251;  // samples at 0, 0.0002, ..., 0.05

// ------------------------------------------------------------ tests

const char kVarietyTree[] =
    "tout            double          4x1  count 4\n"
    "    min   0                         max   1.5\n"
    "    mean  0.75                      std   0.6454972243679028\n"
    "    first 0                         last  1.5\n"
    "sig             struct          1x1  fields: values, dimensions, label, blockName\n"
    "sig.values      double          4x1  count 4\n"
    "    min   1                         max   4\n"
    "    mean  2.5                       std   1.2909944487358056\n"
    "    first 1                         last  4\n"
    "sig.dimensions  double          1x1  value 1\n"
    "sig.label       char            0x0  \"\"\n"
    "sig.blockName   char            1x5  \"a\\\"b\\\\\xC3\xA9\"\n"
    "pair            struct          1x2  fields: x, y\n"
    "pair(1).x       int16           1x1  value -3\n"
    "pair(1).y       uint8           1x3  count 3\n"
    "    min   250                       max   254\n"
    "    mean  252                       std   2\n"
    "    first 250                       last  254\n"
    "pair(2).x       double          0x0  (empty)\n"
    "pair(2).y       char            2x2  [\"ab\", \"cd\"]\n"
    "z               single complex  2x1  count 2\n"
    "    real part\n"
    "      min   -0.5                      max   1\n"
    "      mean  0.25                      std   1.0606601717798212\n"
    "      first 1                         last  -0.5\n"
    "    imaginary part\n"
    "      min   0.25                      max   2\n"
    "      mean  1.125                     std   1.2374368670764582\n"
    "      first 2                         last  0.25\n"
    "m               int32           2x3  count 6 (2 rows, 3 columns)\n"
    "    min   1                         max   6\n"
    "    mean  3.5                       std   1.8708286933869707\n"
    "    first 1                         last  6\n"
    "    column means  min   1.5                       max   5.5\n"
    "                  mean  3.5                       std   2\n"
    "    column stds   min   0.70710678118654757       max   0.70710678118654757\n"
    "                  mean  0.70710678118654757       std   0\n"
    "flag            logical         1x1  value 1\n"
    "gaps            double          3x1  count 3\n"
    "    (1 NaN left out of min, max, mean and std)\n"
    "    min   2                         max   4\n"
    "    mean  3                         std   1.4142135623730951\n"
    "    first nan                       last  4\n";

// Both byte orders must give the same tree to the letter, since the values are the same; only the
// words for the order in the first line differ. The exact comparison also fixes the column widths,
// which follow the longest path, class name and dimensions in the file.
TEST(ZvkdumpTree, ShowsEveryKindOfArrayInBothByteOrders) {
  TempDir dir;
  struct Case {
    bool bigEndian;
    const char* order;
  };
  static const Case cases[] = {{false, "little-endian"}, {true, "big-endian"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const Bytes file = varietyFile(c.bigEndian);
    writeFile(dir.path + "/v.zvk", file);
    const RunResult r = dump({"v.zvk"}, dir.path);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "v.zvk: 7 variables, " + std::string(c.order) + ", " +
                         std::to_string(file.size()) + " bytes, header \"ZORVIK 5.0 ZVK-file\"\n" +
                         kVarietyTree);
  }
}

// A file that ends right after its 128-byte header is complete: it has no variables, and the
// viewer reports that with status 0 and no message.
TEST(ZvkdumpTree, HeaderOnlyFileHasNoVariables) {
  TempDir dir;
  writeFile(dir.path + "/h.zvk", header(Encoder{false}));
  const RunResult r = dump({"h.zvk"}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "h.zvk: 0 variables, little-endian, 128 bytes, header \"ZORVIK 5.0 ZVK-file\"\n");
  EXPECT_EQ(r.err, "");
}

// The shortest decimal that reads back to the double, for the values
// whose 17-digit form is longer than it needs to be and for the ends of the
// double range.
TEST(ZvkdumpTree, ShortestDecimalReadsBackToTheSameDouble) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.0006, "0.0006"},
               {0.7071067811865476, "0.7071067811865476"},
               {0.1 + 0.2, "0.30000000000000004"},
               {10.0, "10"},
               {-0.0, "-0"},
               {5e-324, "4.94065645841247e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"},
               {4294967295.0, "4294967295"},
               {INFINITY, "inf"},
               {-INFINITY, "-inf"}};
  for (const auto& c : cases) {
    char text[32];
    dec_FormatShortest(text, sizeof text, c.value);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(bitsOf(strtod(text, nullptr)), bitsOf(c.value)) << text;
  }
  char text[32];
  dec_FormatShortest(text, sizeof text, NAN);
  EXPECT_STREQ(text, "nan");
}

TEST(ZvkdumpCsv, WritesRowsColumnsAndComplexPairs) {
  TempDir dir;
  writeFile(dir.path + "/v.zvk", varietyFile(false));
  struct Case {
    const char* path;
    const char* csv;
  };
  // The cases cover a matrix stored by columns and printed by rows, a complex column whose real
  // and imaginary parts become two neighbouring values, a row vector on one line, an empty array
  // with no output at all, and a NaN that stays in its row.
  static const Case cases[] = {
      {"m", "1,3,5\n2,4,6\n"},        {"z", "1,2\n-0.5,0.25\n"}, {"tout", "0\n0.5\n1\n1.5\n"},
      {"pair(1).y", "250,252,254\n"}, {"pair(2).x", ""},         {"gaps", "nan\n2\n4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = dump({"--csv", c.path, "v.zvk"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.csv);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ZvkdumpCsv, RefusesUnknownAndNonNumericPaths) {
  TempDir dir;
  writeFile(dir.path + "/v.zvk", varietyFile(false));
  struct Case {
    const char* path;
    const char* err;
  };
  // A path must match in full: "sig.value" is only the beginning of a field's name, and "pair.x"
  // lacks the index that an array of two structures needs, as in pair(1).x. The last two paths
  // exist but lead to arrays without numbers, and the message then names their class.
  static const Case cases[] = {
      {"nope", "zvkdump: v.zvk: no array at path \"nope\"\n"},
      {"sig.value", "zvkdump: v.zvk: no array at path \"sig.value\"\n"},
      {"pair.x", "zvkdump: v.zvk: no array at path \"pair.x\"\n"},
      {"sig", "zvkdump: v.zvk: \"sig\" is a struct array, not a numeric one\n"},
      {"sig.blockName", "zvkdump: v.zvk: \"sig.blockName\" is a char array, not a numeric one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = dump({"--csv", c.path, "v.zvk"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Signals of n samples of step 0.0002 s beside a tout of its last m
// times, the first of them moved by shift seconds.
Bytes keptTimesFile(size_t n, size_t m, double shift) {
  // With n = 1500 and m = 1000 the kept times are those of samples 500 to 1499, from 0.1 to 0.2998
  // s. The function needs 1 <= m <= n, because it writes tout[0] and subtracts unsigned numbers.
  const Encoder e{false};
  std::vector<double> tout(m);
  std::vector<double> values(n);
  for (size_t k = 0; k < m; k++) {
    tout[k] = static_cast<double>(n - m + k) * 0.0002;
  }
  // Only the first time moves, so the spacing is broken at one place while the number of times and
  // the last time stay right. A check that looked at the end of the vector alone would miss it.
  tout[0] += shift;
  for (size_t k = 0; k < n; k++) {
    // Repeating 0 to 6 makes single rows easy to predict: sample 7 is 0 again, and sample 1499 is
    // 1, because 1498 is a multiple of 7.
    values[k] = static_cast<double>(k % 7);
  }
  Bytes f = header(e);
  append(&f, column(e, "tout", tout));
  append(&f, column(e, "v", values));
  return f;
}

TEST(ZvkdumpCsv, HeaderAndTimeColumns) {
  TempDir dir;
  writeFile(dir.path + "/v.zvk", varietyFile(false));
  struct Case {
    std::vector<std::string> args;
    const char* csv;
  };
  // A name is quoted when it holds characters such as a comma, a parenthesis or a space, as in
  // "m(:,1)", while sig.values stands bare. A complex array gets two headings per column, and the
  // options are accepted on either side of --csv and its path.
  const Case cases[] = {
      {{"--csv", "m", "--header", "v.zvk"}, "\"m(:,1)\",\"m(:,2)\",\"m(:,3)\"\n1,3,5\n2,4,6\n"},
      {{"--header", "--csv", "z", "v.zvk"}, "\"z re\",\"z im\"\n1,2\n-0.5,0.25\n"},
      {{"--csv", "sig.values", "--time", "--header", "v.zvk"},
       "\"time (s)\",sig.values\n0,1\n0.5,2\n1,3\n1.5,4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult r = dump(c.args, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.csv);
  }
  // The array m has 2 rows while tout has 4 times, so neither equal length nor the rule of the
  // last kept times applies. Without a time axis the whole command is refused and no partial table
  // reaches standard output.
  const RunResult none = dump({"--csv", "m", "--time", "v.zvk"}, dir.path);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "zvkdump: v.zvk: no time axis for \"m\": its 2 rows match no rule of the file's "
            "tout\n");

  // The program's own rule: tout keeps the last times of a fixed step.
  writeFile(dir.path + "/k.zvk", keptTimesFile(1500, 1000, 0.0));
  RunResult r = dump({"--csv", "v", "--time", "k.zvk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  // Splits the output at its newlines. Row k must start with the time k x 0.0002, so row 7 is
  // "0.0014,0" and the last row, 1499, is "0.2998,1", although tout itself begins only at sample
  // 500.
  for (size_t from = 0; from < r.out.size();) {
    const size_t end = r.out.find('\n', from);
    lines.push_back(r.out.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_EQ(lines.size(), 1500u);
  EXPECT_EQ(lines[0], "0,0");
  EXPECT_EQ(lines[7], "0.0014,0");
  EXPECT_EQ(lines[1499], "0.2998,1");
  // A tout whose times are not evenly spaced gives no time axis.
  writeFile(dir.path + "/u.zvk", keptTimesFile(1500, 1000, 0.0001));
  r = dump({"--csv", "v", "--time", "u.zvk"}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no time axis"), std::string::npos) << r.err;
}

// One time alone fits any step (0.5 is tick 2 of the step 0.25, tick 1 of
// 0.5, ...): a tout of one time beside a longer signal gives no time axis,
// to the CSV as to the picture.
TEST(ZvkdumpTime, ASingleTimeGivesNoFixedStep) {
  TempDir dir;
  const Encoder e{false};
  Bytes f = header(e);
  append(&f, column(e, "tout", {0.5}));
  append(&f, column(e, "v", {1, 2, 3}));
  writeFile(dir.path + "/one.zvk", f);
  const RunResult csv = dump({"--csv", "v", "--time", "one.zvk"}, dir.path);
  EXPECT_EQ(csv.status, 1);
  EXPECT_EQ(csv.out, "");
  EXPECT_EQ(csv.err,
            "zvkdump: one.zvk: no time axis for \"v\": its 3 rows match no rule of the file's "
            "tout\n");
  const RunResult svg = dump({"--svg", "one.svg", "one.zvk"}, dir.path);
  ASSERT_EQ(svg.status, 0) << svg.err;
  const std::string picture = readText(dir.path + "/one.svg");
  EXPECT_NE(picture.find("sample index (no time axis in the file)"), std::string::npos);
  EXPECT_EQ(picture.find("time (s)"), std::string::npos);
}

// A signal of n samples (one byte each: only their number matters) beside
// a tout of the times of its last m samples, tick x 0.0002 as the program
// computes them, the first of them moved by `shift` ticks.
Bytes fixedStepFile(size_t n, size_t m, double firstTick, int shift = 0) {
  const Encoder e{false};
  std::vector<double> tout(m);
  for (size_t i = 0; i < m; i++) {
    // The tick is complete before the one multiplication, which gives the same rounding as k x
    // 0.0002 for sample k. Adding up steps of 0.0002 would gather rounding errors, and the
    // comparisons of bits below would fail.
    tout[i] = (firstTick + static_cast<double>(i) + (i == 0 ? shift : 0)) * 0.0002;
  }
  Bytes f = header(e);
  append(&f, column(e, "tout", tout));
  // One byte per sample keeps the longest case, 10000001 samples, at about 10 MB where doubles
  // would take 80 MB.
  append(&f, numeric(e, 9, {static_cast<uint32_t>(n), 1}, "v", 2, Bytes(n, 7)));
  return f;
}

// The time of row k is the very double the program stepped at, k x 0.0002,
// on runs of any length (the step read from tout's spacing drifted past
// about 1024 s), and equals tout's own time for each of the last rows.
TEST(ZvkdumpTime, RowTimesAreTheProgramsOwnOnRunsOfAnyLength) {
  struct Case {
    const char* what;
    size_t n;
    size_t m;
    double firstTick;  // of tout
    int shift;
    ZdTimeRule rule;
  };
  // The fixed-step rule holds when the first tick equals n - m, as in 5150001 - 1000 = 5149001.
  // The wrapped run fails it: 1024 samples and 1000 times would need a first tick of 24, not
  // 80000000. Equal lengths take tout as it stands, and a tout longer than the signal gives no
  // axis.
  const Case cases[] = {
      {"-tf 0.2998", 1500, 1000, 500, 0, ZD_TIME_FIXED_STEP},
      {"-tf 1030", 5150001, 1000, 5149001, 0, ZD_TIME_FIXED_STEP},
      {"-tf 2000", 10000001, 1000, 9999001, 0, ZD_TIME_FIXED_STEP},
      {"-tf 0.0008, every time kept", 5, 5, 0, 0, ZD_TIME_TOUT},
      {"-tf 0, one step", 1, 1, 0, 0, ZD_TIME_TOUT},
      {"a first time one tick off", 5150001, 1000, 5149001, 1, ZD_TIME_NONE},
      {"a wrapped -tf inf run", 1024, 1000, 80000000, 0, ZD_TIME_NONE},
      {"a longer tout", 900, 1000, 0, 0, ZD_TIME_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = fixedStepFile(c.n, c.m, c.firstTick, c.shift);
    ZdFile file;
    ZdError err;
    ASSERT_TRUE(zd_ParseBuffer(f.data(), f.size(), &file, &err)) << err.text;
    const ZdTimeAxis axis = zd_TimeAxis(&file, c.n);
    EXPECT_EQ(axis.rule, c.rule);
    if (axis.rule == ZD_TIME_FIXED_STEP) {
      // Times are compared by their bits, so a difference in the last place fails the test, which
      // a comparison with a tolerance would let pass.
      EXPECT_EQ(bitsOf(axis.step), bitsOf(0.0002));
      // Rows before the kept times have no stored time to lean on, so they are checked against the
      // product itself: two near the start, one a third of the way in, and n - m - 1, the row just
      // before the first time in tout.
      for (size_t k : {size_t{1}, size_t{3}, c.n / 3, c.n - c.m - 1}) {
        EXPECT_EQ(bitsOf(zd_SampleTime(&file, &axis, k)), bitsOf(static_cast<double>(k) * 0.0002))
            << k;
      }
      // The last m rows must agree with the stored times, so row n - m + i is set against tout[i].
      // ASSERT stops at the first difference and spares the output a thousand lines of the same
      // fault.
      for (size_t i = 0; i < c.m; i++) {
        ASSERT_EQ(bitsOf(zd_SampleTime(&file, &axis, c.n - c.m + i)),
                  bitsOf(zd_PartValue(&file, &file.vars[0].re, i)))
            << i;
      }
    }
    zd_FreeFile(&file);
  }
}

// The program's own files: a run of one step gives its row the time 0, and
// a run past 1024 s every row its time, the last rows those of tout.
TEST(ZvkdumpTime, TheProgramsRunsOfOneStepAndOfMoreThan1024Seconds) {
  TempDir dir;
  RunResult run = runProcess({TRELVANE_EXE, "-tf", "0"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string path = dir.path + "/trelvane.zvk";
  const RunResult csv = dumpInProcess({"--csv", "AWGN.signals.values", "--time", path});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "0,-0.19015355736766906\n");

  run = runProcess({TRELVANE_EXE, "-tf", "1030"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  static ZdOpenFile open;  // large for the stack, and it must not move
  ZdError err;
  ASSERT_TRUE(zd_OpenFile(path.c_str(), &open, &err)) << err.text;
  const ZdFile* file = &open.file;
  const size_t rows = 5150001;
  const ZdTimeAxis axis = zd_TimeAxis(file, rows);
  EXPECT_EQ(axis.rule, ZD_TIME_FIXED_STEP);
  const ZdArray* tout = zd_FindTout(file);
  ASSERT_NE(tout, nullptr);
  ASSERT_EQ(tout->count, 1000u);
  std::vector<double> times(1000);
  ZdCursor cursor;
  zd_CursorStart(&cursor, &file->access);
  ASSERT_TRUE(zd_ReadDoubles(&cursor, &tout->re, 0, 1000, times.data(), &err)) << err.text;
  zd_CursorEnd(&cursor);
  for (size_t i = 0; i < tout->count; i++) {
    ASSERT_EQ(bitsOf(zd_SampleTime(file, &axis, rows - 1000 + i)), bitsOf(times[i])) << i;
  }
  EXPECT_EQ(zd_SampleTime(file, &axis, rows - 1), 1030.0);
  zd_CloseFile(&open);
}

// --help and --version answer on standard output; a faulty command line
// gives one line saying what is wrong, then the usage, with status 2.
TEST(ZvkdumpCommandLine, HelpVersionAndUsageErrors) {
  TempDir dir;
  const RunResult help = dump({"--help"}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.compare(0, 20, "usage: zvkdump FILE\n"), 0) << help.out;
  EXPECT_NE(help.out.find("--csv PATH FILE"), std::string::npos);
  EXPECT_NE(help.out.find("--svg OUT.svg FILE"), std::string::npos);
  EXPECT_EQ(dump({"-h"}, dir.path).out, help.out);

  // The version is the program's own, under zvkdump's name.
  const RunResult version = dump({"--version"}, dir.path);
  const RunResult programVersion = runProcess({TRELVANE_EXE, "--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  ASSERT_EQ(programVersion.out.compare(0, 9, "trelvane "), 0) << programVersion.out;
  EXPECT_EQ(version.out, "zvkdump " + programVersion.out.substr(9));

  const struct {
    std::vector<std::string> args;
    std::string why;
  } bad[] = {
      {{}, "no FILE given"},
      {{"--bogus", "f.zvk"}, "unknown option \"--bogus\""},
      {{"-\x1b[2J", "f.zvk"}, "unknown option \"-\\x1B[2J\""},
      {{"--csv", "tout"}, "no FILE given"},
      {{"--csv"}, "--csv needs a PATH"},
      {{"--svg", "a.svg"}, "no FILE given"},
      {{"a.zvk", "b.zvk"}, "2 files given: only --svg reads several"},
      {{"--csv", "a", "b", "c"}, "2 files given: only --svg reads several"},
      {{"--column", "2", "f.zvk"}, "--column goes with --csv"},
      {{"--csv", "a", "--column", "0", "f.zvk"},
       "--column needs a whole number from 1 up, not \"0\""},
      {{"--csv", "a", "--column", "2x", "f.zvk"},
       "--column needs a whole number from 1 up, not \"2x\""},
      {{"--csv", "a", "--column", "1", "--column", "2", "f.zvk"}, "--column given twice"},
      {{"--header", "f.zvk"}, "--header goes with --csv"},
      {{"--svg", "a.svg", "--time", "f.zvk"}, "--time goes with --csv"},
      {{"--csv", "a", "--log-density", "f.zvk"}, "--log-density goes with --svg"},
      {{"--csv", "a", "--header", "--header", "f.zvk"}, "--header given twice"},
      {{"--csv", "a", "--csv", "b", "f.zvk"}, "--csv given twice"},
      {{"--csv", "a", "--svg", "b", "f.zvk"}, "--csv and --svg cannot be given together"},
      {{"--help", "f.zvk"}, "--help takes nothing else"},
      {{"f.zvk", "--version"}, "--version takes nothing else"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    const RunResult r = dump(c.args, dir.path);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zvkdump: " + c.why + "\n" + help.out);
  }
  // "--" ends the options: a file whose name begins with a dash is read.
  const Encoder e{false};
  Bytes f = header(e);
  append(&f, column(e, "x", {1, 2}));
  writeFile(dir.path + "/-odd.zvk", f);
  const RunResult odd = dump({"--", "-odd.zvk"}, dir.path);
  EXPECT_EQ(odd.status, 0) << odd.err;
  EXPECT_EQ(odd.out.compare(0, 8, "-odd.zvk"), 0) << odd.out;
}

// One variable per case, in the layouts other writers use, read in both
// byte orders, as it stands and compressed; tree and CSV must give exactly
// the values written.
struct LayoutCase {
  // A case builds its variables for a given byte order through a plain function pointer, which the
  // lambdas in the table convert to because they capture nothing. One case may return several
  // variables in a row; `tree` then holds the lines of them all, aligned to common column widths.
  const char* what;
  Bytes (*build)(const Encoder& e);
  const char* tree;     // the lines after the file line
  const char* csvPath;  // nullptr: no CSV check
  const char* csv;
};

const int64_t kInt64Min = INT64_MIN;

const LayoutCase kLayoutCases[] = {
    {"int64 exact",
     [](const Encoder& e) {
       // 9007199254740993 is 2^53 + 1, which no double can hold, and the two ends of the int64
       // range would be rounded or clipped in the same way. The expected digits come out only if
       // the integers are printed as integers; the mean and the standard deviation are doubles.
       return numeric(e, 14, {4, 1}, "i", 12,
                      ints(e, {kInt64Min, -1, 9007199254740993, INT64_MAX}, 8));
     },
     "i  int64  4x1  count 4\n"
     "    min   -9223372036854775808      max   9223372036854775807\n"
     "    mean  2251799813685247.8        std   7.5308530793374269e+18\n"
     "    first -9223372036854775808      last  9223372036854775807\n",
     "i", "-9223372036854775808\n-1\n9007199254740993\n9223372036854775807\n"},
    {"uint64 exact",
     [](const Encoder& e) {
       // The cast turns the largest uint64 into a signed number with the same 64 bits, which is
       // what the builder's list can carry. The reader must take the bits as unsigned again: a
       // signed reading would print -1 in place of 18446744073709551615.
       return numeric(e, 15, {1, 3}, "u", 13,
                      ints(e, {0, static_cast<int64_t>(UINT64_MAX), 9007199254740993}, 8));
     },
     "u  uint64  1x3  count 3\n"
     "    min   0                         max   18446744073709551615\n"
     "    mean  6.1519170909880975e+18    std   1.0647633454608646e+19\n"
     "    first 0                         last  9007199254740993\n",
     "u", "0,18446744073709551615,9007199254740993\n"},
    {"small integer classes",
     [](const Encoder& e) {
       // The two ends of the int8 range show whether the sign is extended from one byte: read as
       // unsigned, -128 would appear as 128.
       return numeric(e, 8, {1, 2}, "i8", 1, ints(e, {-128, 127}, 1));
     },
     "i8  int8  1x2  count 2\n"
     "    min   -128                      max   127\n"
     "    mean  -0.5                      std   180.31222920256963\n"
     "    first -128                      last  127\n",
     "i8", "-128,127\n"},
    {"double stored as uint8, N-dimensional",
     [](const Encoder& e) {
       // The array's class says double while its data are stored as single bytes, a space-saving
       // form that must not change the class shown. With three dimensions the CSV keeps the 2 rows
       // and puts the pages side by side: 1 + r + 2c + 4p gives 1,3,5,7 for row r = 0.
       return numeric(e, 6, {2, 2, 2}, "d3", 2, ints(e, {1, 2, 3, 4, 5, 6, 7, 8}, 1));
     },
     "d3  double  2x2x2  count 8\n"
     "    min   1                         max   8\n"
     "    mean  4.5                       std   2.4494897427831779\n"
     "    first 1                         last  8\n",
     "d3", "1,3,5,7\n2,4,6,8\n"},
    {"uint32 and logical",
     [](const Encoder& e) {
       // 4294967295 has all 32 bits set and would be shown as -1 by a signed reading. The second
       // variable shares the table case, so "w" is padded to the width of "yes".
       Bytes b = numeric(e, 13, {1, 1}, "w", 6, ints(e, {4294967295}, 4));
       append(&b, numeric(e, 9 | 0x200, {1, 3}, "yes", 2, Bytes{1, 0, 1}));
       return b;
     },
     "w    uint32   1x1  value 4294967295\n"
     "yes  logical  1x3  count 3\n"
     "    min   0                         max   1\n"
     "    mean  0.66666666666666663       std   0.57735026918962573\n"
     "    first 1                         last  1\n",
     "yes", "1,0,1\n"},
    {"complex double",
     [](const Encoder& e) {
       // Real and imaginary parts are stored as two separate runs, 3, 4 and -1, 0.5, and have to
       // be interleaved for the CSV row: 3,-1,4,0.5.
       const Bytes im = doubles(e, {-1, 0.5});
       return numeric(e, 6 | 0x800, {1, 2}, "z", 9, doubles(e, {3, 4}), &im);
     },
     "z  double complex  1x2  count 2\n"
     "    real part\n"
     "      min   3                         max   4\n"
     "      mean  3.5                       std   0.70710678118654757\n"
     "      first 3                         last  4\n"
     "    imaginary part\n"
     "      min   -1                        max   0.5\n"
     "      mean  -0.25                     std   1.0606601717798212\n"
     "      first -1                        last  0.5\n",
     "z", "3,-1,4,0.5\n"},
    {"text in every encoding",
     [](const Encoder& e) {
       Bytes b = numeric(e, 4, {1, 3}, "t8", 2, utf8("abc"));
       append(&b, numeric(e, 4, {1, 4}, "u8", 16, utf8("n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")));
       append(&b,
              numeric(e, 4, {1, 5}, "u16", 17, chars16(e, {'n', 0xE9, 0x20AC, 0xD83D, 0xDE00})));
       append(&b, numeric(e, 4, {1, 2}, "u32", 18, ints(e, {0x1F600, 'x'}, 4)));
       append(&b, numeric(e, 4, {2, 1}, "rows", 16,
                          utf8("\xC3\xA9"
                               "\n")));
       return b;
     },
     "t8    char  1x3  \"abc\"\n"
     "u8    char  1x4  \"n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\n"
     "u16   char  1x5  \"n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\n"
     "u32   char  1x2  \"\xF0\x9F\x98\x80x\"\n"
     "rows  char  2x1  [\"\xC3\xA9\", \"\\u000A\"]\n",
     nullptr, nullptr},
    {"empty arrays",
     [](const Encoder& e) {
       // An array is empty as soon as one dimension is 0. Numbers and cells then show "(empty)"
       // and text shows an empty pair of quotes, and the CSV of an empty array is no output rather
       // than an error.
       Bytes b = numeric(e, 6, {0, 0}, "none", 9, Bytes());
       append(&b, numeric(e, 4, {1, 0}, "blank", 16, Bytes()));
       append(&b, cell(e, {0, 0}, "nocells", {}));
       return b;
     },
     "none     double  0x0  (empty)\n"
     "blank    char    1x0  \"\"\n"
     "nocells  cell    0x0  (empty)\n",
     "none", ""},
    {"cells, nested",
     [](const Encoder& e) {
       // Arrays inside cells have no name of their own, so their path is built from the parent's
       // and a one-based index in braces. The structure has one element and gets no index in
       // parentheses, which leads to c{3}{1}.f for the innermost column.
       const Bytes inner = structure(e, {1, 1}, "", {"f"}, column(e, "", {7, 8}));
       return cell(e, {1, 3}, "c",
                   {column(e, "", {1.5}), numeric(e, 4, {1, 2}, "", 16, utf8("hi")),
                    cell(e, {1, 1}, "", {inner})});
     },
     "c          cell    1x3  3 cells\n"
     "c{1}       double  1x1  value 1.5\n"
     "c{2}       char    1x2  \"hi\"\n"
     "c{3}       cell    1x1  1 cell\n"
     "c{3}{1}    struct  1x1  fields: f\n"
     "c{3}{1}.f  double  2x1  count 2\n"
     "    min   7                         max   8\n"
     "    mean  7.5                       std   0.70710678118654757\n"
     "    first 7                         last  8\n",
     "c{3}{1}.f", "7\n8\n"},
    {"struct array with a cell field",
     [](const Encoder& e) {
       // The four field values come in the order a, b, a, b, one pair per element. With two
       // elements the paths carry an index, s(1) and s(2), and the cell inside the first adds its
       // own, giving s(1).b{1}.
       Bytes fields = column(e, "a", {1});
       append(&fields, cell(e, {1, 1}, "b", {column(e, "", {2})}));
       append(&fields, column(e, "a", {3}));
       append(&fields, cell(e, {0, 0}, "b", {}));
       return structure(e, {2, 1}, "s", {"a", "b"}, fields);
     },
     "s          struct  2x1  fields: a, b\n"
     "s(1).a     double  1x1  value 1\n"
     "s(1).b     cell    1x1  1 cell\n"
     "s(1).b{1}  double  1x1  value 2\n"
     "s(2).a     double  1x1  value 3\n"
     "s(2).b     cell    0x0  (empty)\n",
     "s(2).a", "3\n"},
    {"sparse",
     [](const Encoder& e) {
       // The lists are the zero-based row of each stored value, the start of each column in that
       // list, and the values. Column j owns the entries from start j up to start j + 1: the
       // starts 0,1,2,2,3 leave the third column empty. The CSV lists one-based row, column and
       // value, so the last entry, row 1 of column 3, becomes 2,4,7.5.
       return sparse(e, 5, 3, 4, "sp", {0, 2, 1}, {0, 1, 2, 2, 3}, {5, -1, 7.5});
     },
     "sp  sparse  3x4  nnz 3\n"
     "    min   -1                        max   7.5\n"
     "    mean  3.8333333333333335        std   4.368447474027052\n"
     "    first 5                         last  7.5\n",
     "sp", "1,1,5\n3,2,-1\n2,4,7.5\n"},
    {"sparse complex, logical and empty",
     [](const Encoder& e) {
       // A complex sparse array gives four values per CSV row: row, column, real and imaginary
       // part, as in 2,1,1,2. The matrix "nothing" has column starts but no entries, so it is
       // listed with nnz 0 and without statistics.
       const std::vector<double> im = {2, -2};
       Bytes b = sparse(e, 5 | 0x800, 2, 2, "zc", {1, 0}, {0, 1, 2}, {1, 3}, &im);
       append(&b, sparse(e, 5 | 0x200, 2, 1, "lg", {1}, {0, 1}, {1}));
       append(&b, sparse(e, 5, 4, 2, "nothing", {}, {0, 0, 0}, {}));
       // A sparse logical matrix under the logical class, as some writers
       // store it.
       append(&b, sparse(e, 9 | 0x200, 2, 2, "lu8", {0, 1}, {0, 1, 2}, {1, 1}));
       return b;
     },
     "zc       sparse complex  2x2  nnz 2\n"
     "    real part\n"
     "      min   1                         max   3\n"
     "      mean  2                         std   1.4142135623730951\n"
     "      first 1                         last  3\n"
     "    imaginary part\n"
     "      min   -2                        max   2\n"
     "      mean  0                         std   2.8284271247461903\n"
     "      first 2                         last  -2\n"
     "lg       sparse logical  2x1  nnz 1\n"
     "    min   1                         max   1\n"
     "    mean  1                         std   0\n"
     "    first 1                         last  1\n"
     "nothing  sparse          4x2  nnz 0\n"
     "lu8      sparse logical  2x2  nnz 2\n"
     "    min   1                         max   1\n"
     "    mean  1                         std   0\n"
     "    first 1                         last  1\n",
     "zc", "2,1,1,2\n1,2,3,-2\n"},
    {"objects and function handles are listed",
     [](const Encoder& e) {
       // The content of an object is not read beyond its class name. The variable "after" at the
       // end of the list proves the point of the case: the skipped arrays are passed over by their
       // byte counts, and reading goes on at the right place behind them.
       Bytes object = element(e, 1, utf8("Polynom"));
       append(&object, element(e, 5, uintBytes(e, 8, 4)));
       append(&object, element(e, 1, Bytes(8, 0)));
       append(&object, column(e, "", {1}));
       Bytes b = opaqueArray(e, 3, "obj", object);
       append(&b, opaqueArray(e, 16, "fh", column(e, "", {1, 2})));
       // An opaque value: flags, then no dimensions but its name, the type
       // system's name, the class name and the data.
       Bytes opaque = element(e, 6, ints(e, {17, 0}, 4));
       append(&opaque, element(e, 1, utf8("op")));
       append(&opaque, element(e, 1, utf8("TS")));
       append(&opaque, element(e, 1, utf8("Thing")));
       append(&opaque, column(e, "", {3}));
       append(&b, element(e, 14, opaque));
       append(&b, column(e, "after", {4}));
       return b;
     },
     "obj    object           1x1  class \"Polynom\", skipped: objects are not read\n"
     "fh     function_handle  1x1  skipped: function handles are not read\n"
     "op     opaque                class \"Thing\", skipped: opaque values are not read\n"
     "after  double           1x1  value 4\n",
     nullptr, nullptr},
};

TEST(ZvkdumpLayouts, EveryClassInBothByteOrdersPlainAndCompressed) {
  TempDir dir;
  for (const LayoutCase& c : kLayoutCases) {
    // The two low bits of the variant choose the form: 0 and 1 are plain files in little- and
    // big-endian order, 2 and 3 the same two with compressed variables. The expected text is one
    // for all four.
    for (int variant = 0; variant < 4; variant++) {
      const Encoder e{(variant & 1) != 0};
      const bool packed = (variant & 2) != 0;
      if (packed && !zd_ReadsCompressed()) {
        continue;  // the reader's build without zlib: zvkdump_nozlib_test
      }
      SCOPED_TRACE(std::string(c.what) + (e.bigEndian ? ", big-endian" : ", little-endian") +
                   (packed ? ", compressed" : ""));
      const Bytes vars = c.build(e);
      Bytes f = header(e);
      if (!packed) {
        append(&f, vars);
      } else {
        // Each top-level array compressed on its own, as writers do.
        for (size_t at = 0; at < vars.size();) {
          // A variable takes the 8 bytes of its tag and the byte count stored 4 bytes into the
          // tag, read in the file's own byte order. Stepping by that sum lands on the next
          // variable's tag, so each array gets a compressed stream of its own.
          const size_t n = 8 + wordAt(e, vars, at + 4);
          append(&f, compressed(e, Bytes(vars.begin() + at, vars.begin() + at + n)));
          at += n;
        }
      }
      writeFile(dir.path + "/l.zvk", f);
      const RunResult r = dump({"l.zvk"}, dir.path);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // The first line names the byte order and the file size, which differ between the variants,
      // so the comparison starts on the second line.
      const size_t firstEnd = r.out.find('\n');
      ASSERT_NE(firstEnd, std::string::npos) << r.out;
      EXPECT_EQ(r.out.substr(firstEnd + 1), c.tree);
      if (c.csvPath != nullptr) {
        const RunResult csv = dump({"--csv", c.csvPath, "l.zvk"}, dir.path);
        EXPECT_EQ(csv.status, 0) << csv.err;
        EXPECT_EQ(csv.out, c.csv);
      }
    }
  }
}

TEST(ZvkdumpLayouts, AnyHeaderTextVersionAndSubsystemData) {
  TempDir dir;
  // The header's text, its version number and the eight bytes in front of them are not conditions
  // for reading the file. The size is 128 bytes of header and 64 for one column with a single
  // double.
  const Encoder e{true};
  Bytes f = headerWith(e, "Written by a test, any text at all", 0x0200, 0x0102030405060708ull);
  append(&f, column(e, "x", {1}));
  writeFile(dir.path + "/h.zvk", f);
  const RunResult r = dump({"h.zvk"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "h.zvk: 1 variable, big-endian, 192 bytes, header \"Written by a test, any text at "
            "all\"\nx  double  1x1  value 1\n");
}

// Byte changes of the variety file (little-endian): its "tout" element
// starts at 128, its flags data at 144, dimensions data at 160, name at 168,
// real part tag at 176 and data at 184; it ends at 216.
void putWord(Bytes* f, size_t offset, uint32_t v) {
  // Writes the low byte first, so it suits little-endian files only, and replaces bytes in place
  // without changing the file's length. The byte counts around the changed word stay as they were,
  // which is what most of the damage cases need.
  for (int i = 0; i < 4; i++) {
    (*f)[offset + i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

// Files that other programs wrote are kept in the source tree; the build passes the directory's
// path in as a macro.
std::string fixture(const std::string& name) {
  return std::string(TRELVANE_TEST_DATA_DIR) + "/zvkdump/" + name;
}

// GNU Octave's save -v6 claims 52 bytes for the array of a 2 x 2 character
// matrix and writes 48 (and a structure holding one claims as much more):
// such arrays are read as scipy reads them, and what follows them too,
// where neither scipy nor Octave finds it.
TEST(ZvkdumpLayouts, ArraysThatClaimMoreThanTheyHoldAsOctaveWritesThem) {
  struct Case {
    const char* file;
    const char* tree;  // the lines after the file line
    bool compressed;
  };
  const Case cases[] = {
      {"octave_char2x2.zvk", "x  char  2x2  [\"ab\", \"cd\"]\n", false},
      {"octave_char2x2_v7.zvk", "x  char  2x2  [\"ab\", \"cd\"]\n", true},
      {"octave_char2x2_then_y.zvk",
       "x  char    2x2  [\"ab\", \"cd\"]\n"
       "y  double  1x1  value 5\n",
       false},
      {"octave_struct_char2x2.zvk",
       "s    struct  1x1  fields: a, b\n"
       "s.a  char    2x2  [\"ab\", \"cd\"]\n"
       "s.b  double  1x1  value 5\n",
       false},
      {"octave_struct_two_char2x2.zvk",
       "t    struct  1x1  fields: a, b, c\n"
       "t.a  char    2x2  [\"ab\", \"cd\"]\n"
       "t.b  char    2x2  [\"ef\", \"gh\"]\n"
       "t.c  double  1x1  value 1\n"
       "y    double  1x1  value 5\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The fixture with a compressed variable can be read only by a build with zlib, so it is
    // passed over where the reader has no inflater; the plain ones are still checked.
    if (c.compressed && !zd_ReadsCompressed()) {
      continue;
    }
    const RunResult r = dumpInProcess({fixture(c.file)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.tree);
  }
  // Built here: an array that claims up to 7 bytes more than the file holds
  // is read; 8 are more than a padding shortfall, and the file's structure
  // is broken, as before.
  TempDir dir;
  // The column x has 72 bytes, 8 for the tag and 64 claimed by it. Raised to 68 the claim runs 4
  // bytes past the end of the file and is forgiven; raised to 72 it runs 8 bytes past and is
  // refused with the offset 136, the first byte behind the tag.
  const Encoder e{false};
  for (uint32_t extra : {4u, 8u}) {
    SCOPED_TRACE(extra);
    Bytes f = header(e);
    Bytes x = column(e, "x", {1, 2});
    putWord(&x, 4, static_cast<uint32_t>(wordAt(e, x, 4)) + extra);
    append(&f, x);
    writeFile(dir.path + "/x.zvk", f);
    const RunResult r = dumpInProcess({dir.path + "/x.zvk"});
    if (extra < 8) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("\nx  double  2x1  count 2\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zvkdump: " + dir.path + "/x.zvk: offset 136: data of " +
                           std::to_string(wordAt(e, x, 4)) +
                           " bytes runs past the end of the file\n");
    }
  }
}

// scipy's compressed cell arrays of empty matrices: a cell takes less than
// a byte of the file and a record of a few hundred in memory. A variable of
// more arrays than its bytes in the file allow, and one that would take the
// file past what its size allows, are refused with the reason; the others
// are read.
TEST(ZvkdumpBadInput, ArraysAreBoundedByTheBytesTheyComeFrom) {
  if (!zd_ReadsCompressed()) {
    GTEST_SKIP() << "zvkdump built without zlib";
  }
  const std::string path = fixture("scipy_many_cells.zvk");
  const RunResult r = dumpInProcess({path});
  EXPECT_EQ(r.status, 1);
  // Both limits in the expected messages equal 65536 plus a quarter of the bytes, rounded down:
  // 65536 + 4094 = 69630 for the variable's 16378 bytes and 65536 + 7448 = 72984 for the file's
  // 29795. c1 with its 40000 cells fits; c2 with as many more would pass the limit of the file.
  const std::string big =
      "offset 184: in the inflated data, at byte 48: 100000 cells would take the variable past "
      "69630 arrays, the most read for its 16378 bytes in the file";
  const std::string c2 =
      "offset 23156: in the inflated data, at byte 48: 40000 cells would take the file past "
      "72984 arrays, the most read for its 29795 bytes";
  for (const std::string& line :
       std::vector<std::string>{"\na          double      1x3       count 3\n",
                                "\nbig        unreadable  1x100000  " + big + "\n",
                                "\nc1         cell        1x40000   40000 cells\n",
                                "\nc2         unreadable  1x40000   " + c2 + "\n",
                                "\nz          double      1x1       value 5\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // The refused variables do not stop the reading: "z" behind them is listed with its value. Each
  // one adds its own line to standard error in file order, and the status is 1 because something
  // could not be read.
  EXPECT_EQ(r.err, "zvkdump: " + path + ": variable 2 (big) could not be read: " + big +
                       "\nzvkdump: " + path + ": variable 4 (c2) could not be read: " + c2 + "\n");
}

// A variable found unreadable after its arrays were made gives them back:
// bad's 40000 cells are made before its last one turns out to be of a class
// no reader knows, and good's 40000 then still fit the file's bound, which
// they would not with bad's kept.
TEST(ZvkdumpBadInput, AnUnreadableVariableGivesItsArraysBack) {
  if (!zd_ReadsCompressed()) {
    GTEST_SKIP() << "zvkdump built without zlib";
  }
  const std::string path = fixture("scipy_damaged_cells.zvk");
  const RunResult r = dump({path}, "/");
  EXPECT_EQ(r.status, 1);
  const std::string bad =
      "offset 128: in the inflated data, at byte 2240008: unsupported array class 99";
  EXPECT_NE(r.out.find("\nbad          unreadable  1x40000  " + bad + "\n"), std::string::npos)
      << r.out.substr(0, 600);
  EXPECT_NE(r.out.find("\ngood         cell        1x40000  40000 cells\n"), std::string::npos)
      << r.out.substr(0, 600);
  EXPECT_NE(r.out.find("\ngood{40000}  double      0x0      (empty)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nz            double      1x1      value 5\n"), std::string::npos);
  EXPECT_EQ(r.err, "zvkdump: " + path + ": variable 1 (bad) could not be read: " + bad + "\n");
}

TEST(ZvkdumpBadInput, OneLineNamingFileAndOffset) {
  TempDir dir;
  const Bytes good = varietyFile(false);
  // A fault inside a variable (var names it) lists that variable as
  // unreadable and goes on; a fault in the file's structure stops at once.
  struct Case {
    // `var` chooses the form of outcome that is expected: a null pointer for a broken file
    // structure with no tree, an empty string for a variable that failed before its name was read,
    // and otherwise the variable's name. Cases that give no fourth value get the null pointer.
    const char* what;
    Bytes file;
    std::string err;
    const char* var = nullptr;
  };
  std::vector<Case> cases;
  // Each damaged file starts from a fresh copy of the good one, so the offsets in the messages can
  // be worked out from the layout of "tout" given above, one fault at a time.
  cases.push_back({"empty", Bytes(), "offset 0: the file is empty"});
  cases.push_back({"short header", Bytes(good.begin(), good.begin() + 100),
                   "offset 100: the file ends inside the 128-byte header"});
  Bytes f = good;
  f[126] = 0;
  cases.push_back({"byte order", f,
                   "offset 126: unknown byte order mark 0x00 0x4D (expected \"IM\" or \"MI\")"});
  // At 200 bytes the cut lies inside "tout", whose tag claims 80 bytes from offset 136 and so up
  // to 216. At 220 bytes, two cases on, "tout" is whole and 4 bytes remain of the next tag, which
  // needs 8. The messages must tell these two apart.
  cases.push_back({"cut in tout", Bytes(good.begin(), good.begin() + 200),
                   "offset 136: data of 80 bytes runs past the end of the file"});
  cases.push_back({"cut in a tag", Bytes(good.begin(), good.begin() + 220),
                   "offset 216: the element tag runs past the end of the file"});
  f = good;
  // The count of the real part grows from 32 to 40, so it would end at 184 + 40 = 224, past the
  // end of "tout" at 216 but well inside the file. The limit that has to catch it is the enclosing
  // element, not the end of the file.
  putWord(&f, 180, 40);
  cases.push_back({"part past parent", f,
                   "offset 184: data of 40 bytes runs past the end of its enclosing element",
                   "tout"});
  f = good;
  // The word at 176 is the type of the real part's tag. A type the reader does not know and a
  // known type in the wrong place, as in the next case, where 14 is an array, lead to different
  // messages.
  putWord(&f, 176, 8);
  cases.push_back({"unknown type", f, "offset 176: unsupported element type 8", "tout"});
  f = good;
  putWord(&f, 176, 14);
  cases.push_back({"array as data", f,
                   "offset 176: real part has element type 14, expected a numeric type", "tout"});
  f = good;
  // The dimensions now ask for 3 values while the real part still holds 32 bytes, which are 4
  // doubles. The name had already been read, so the variable is listed as "tout", and the offset
  // is that of the data and not of the dimensions.
  putWord(&f, 160, 3);
  cases.push_back({"dims mismatch", f,
                   "offset 176: dimensions 3x1 need 3 values but the real part holds 32 bytes of "
                   "8-byte values",
                   "tout"});
  f = good;
  // Dimensions are signed 32-bit numbers, so this pattern is -1. The fault is met before the name
  // is read, hence the empty name in the case.
  putWord(&f, 160, 0xFFFFFFFFu);
  cases.push_back({"negative dim", f, "offset 160: dimension 1 is negative (-1)", ""});
  f = good;
  // The product, 4611686014132420609, still fits in 64 bits, so the complaint is that the data are
  // too short. Three such dimensions, in a case further down, pass 64 bits, and the overflow
  // itself is reported, at the dimensions' offset 160.
  putWord(&f, 160, 0x7FFFFFFF);
  putWord(&f, 164, 0x7FFFFFFF);
  cases.push_back({"size overflow", f,
                   "offset 176: dimensions 2147483647x2147483647 need 4611686014132420609 values "
                   "but the real part "
                   "holds 32 bytes of 8-byte values",
                   "tout"});
  f = good;
  // The class sits in the low byte of the flags word at 144. The next case keeps a valid class,
  // text, and adds the complex flag, a combination that is refused at the same offset.
  putWord(&f, 144, 99);
  cases.push_back({"unknown class", f, "offset 144: unsupported array class 99", ""});
  f = good;
  putWord(&f, 144, 4 | 0x800);
  cases.push_back({"complex text", f, "offset 144: a char array cannot be complex", ""});
  f = good;
  putWord(&f, 128, 9);
  cases.push_back({"top-level data", f,
                   "offset 128: a top-level element of type 9 where an array (14) belongs"});
  f = good;
  // Eight zero bytes behind the last variable make a complete tag of type 0. They are not taken as
  // fill at the end of the file but refused, with the old file size as the offset.
  f.insert(f.end(), 8, 0);
  cases.push_back({"zero tag at end", f,
                   "offset " + std::to_string(good.size()) + ": unsupported element type 0"});
  {
    const Encoder e{false};
    Bytes three = header(e);
    append(&three, numeric(e, 6, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, "big", 9, doubles(e, {1})));
    cases.push_back({"dims product overflow", three,
                     "offset 160: the product of the dimensions overflows", ""});
    Bytes crowd = header(e);
    // One field for 1000 elements would need 1000 arrays, while one array of 64 bytes follows. The
    // count is compared with the bytes left before the fields are read, so the message comes from
    // the structure and not from a missing field.
    append(&crowd, structure(e, {1, 1000}, "s", {"a"}, column(e, "a", {1})));
    cases.push_back(
        {"too many fields", crowd,
         "offset 256: the fields of 1000 structure elements do not fit in the 64 bytes left", "s"});
  }
  // 34 arrays deep: the 34th (depth 33) begins 128 bytes after its
  // parent's tag; its content 8 bytes after its own tag at 128 + 33 * 128.
  cases.push_back(
      {"deep nesting", nestedFile(33), "offset 4360: arrays nested deeper than 32 levels", "n"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.path + "/bad.zvk", c.file);
    const RunResult r = dump({"bad.zvk"}, dir.path);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    if (c.var == nullptr) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zvkdump: bad.zvk: " + c.err + "\n");
    } else {
      // A variable that failed before its name is named by its place.
      const std::string name = *c.var != '\0' ? c.var : "(variable 1)";
      // The line must begin with the name, say "unreadable" and end with the very reason that
      // standard error gives. The reason is cut out by its length, counted back from the end of
      // the line.
      const std::string line = "\n" + name + " ";
      const size_t at = r.out.find(line);
      ASSERT_NE(at, std::string::npos) << r.out;
      const size_t end = r.out.find('\n', at + 1);
      EXPECT_NE(r.out.find(" unreadable ", at), std::string::npos) << r.out;
      EXPECT_EQ(r.out.substr(end - c.err.size(), c.err.size()), c.err) << r.out;
      EXPECT_EQ(r.err, "zvkdump: bad.zvk: variable 1" +
                           (*c.var != '\0' ? " (" + std::string(c.var) + ")" : "") +
                           " could not be read: " + c.err + "\n");
    }
  }

  const RunResult missing = dump({"none.zvk"}, dir.path);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zvkdump: none.zvk: cannot open: No such file or directory\n");

  // 33 arrays deep, the leaf at depth 32, is still read.
  writeFile(dir.path + "/deep.zvk", nestedFile(32));
  const RunResult allowed = dump({"deep.zvk"}, dir.path);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  // The outermost structure is "n" and each level adds ".n", so the leaf's path has 33 parts. The
  // name "leaf" does not appear, as a field goes by its name in the parent.
  std::string leafPath = "n";
  for (int depth = 1; depth <= 32; depth++) {
    leafPath += ".n";
  }
  EXPECT_NE(allowed.out.find(leafPath + "  double  2x1"), std::string::npos) << allowed.out;
}

TEST(ZvkdumpRealFile, TreeShowsTheModelsVariables) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  // The size is checked before the tree, so that a change in the result file's layout shows up as
  // that and not as a puzzling difference in the text.
  ASSERT_EQ(real.bytes.size(), resultLayout(kRealRows).end);
  TempDir dir;
  writeFile(dir.path + "/trelvane.zvk", real.bytes);
  const RunResult r = dump({"trelvane.zvk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string firstLine =
      "trelvane.zvk: 3 variables, little-endian, 8040 bytes, header \"ZORVIK 5.0 ZVK-file\"\n";
  EXPECT_EQ(r.out.compare(0, firstLine.size(), firstLine), 0) << r.out;
  static const char* const lines[] = {
      "\ntout                                  double  251x1  count 251\n",
      "\nRayleighPDFOutput                     struct  1x1    fields: time, signals, blockName\n",
      "\nRayleighPDFOutput.time                double  0x0    (empty)\n",
      "\nRayleighPDFOutput.signals             struct  1x1    fields: values, dimensions, label\n",
      "\nRayleighPDFOutput.signals.values      double  251x1  count 251\n",
      "\nRayleighPDFOutput.signals.dimensions  double  1x1    value 1\n",
      "\nRayleighPDFOutput.signals.label       char    0x0    \"\"\n",
      "\nRayleighPDFOutput.blockName           char    1x21   \"trelvane/To Workspace\"\n",
      "\nAWGN                                  struct  1x1    fields: time, signals, blockName\n",
      "\nAWGN.time                             double  0x0    (empty)\n",
      "\nAWGN.signals                          struct  1x1    fields: values, dimensions, label\n",
      "\nAWGN.signals.values                   double  251x1  count 251\n",
      "\nAWGN.signals.dimensions               double  1x1    value 1\n",
      "\nAWGN.signals.label                    char    0x0    \"\"\n",
      "\nAWGN.blockName                        char    1x22   \"trelvane/To Workspace1\"\n",
  };
  // Searching on from the last match makes the order part of the test. Going one character past
  // the match is enough and no more is allowed: the newline that ends one line is also the one
  // that begins the next. A missing line is reported and the search goes on from the same place.
  size_t from = 0;
  for (const char* line : lines) {
    const size_t at = r.out.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing in order: " << line << r.out;
    from = at == std::string::npos ? from : at + 1;
  }
  EXPECT_NE(linesAfter(r.out, "tout")
                .find("    first 0                         last  0.050000000000000003\n"),
            std::string::npos)
      << r.out;
  const std::string awgn = linesAfter(r.out, "AWGN.signals.values");
  const size_t first = awgn.find("    first ");
  ASSERT_NE(first, std::string::npos) << awgn;
  // The model's first AWGN sample, known to 12 digits.
  EXPECT_NEAR(strtod(awgn.c_str() + first + 10, nullptr), -0.190153557368, 5e-13) << awgn;
}

// A run made with -p and -run holds the structure of its making: its text
// and single values read as given (a single value in the shortest form that
// reads back to it), its long field list goes on over lines of at most 100
// columns, and the picture draws none of its fields.
TEST(ZvkdumpRealFile, TheRunRecordReadsWell) {
  TempDir dir;
  const RunResult run =
      runProcess({TRELVANE_EXE, "-tf", "0.05", "-run", "2", "-p", "gain2=0.1"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  const RunResult r = dump({"trelvane.zvk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const RunResult version = runProcess({TRELVANE_EXE, "--version"}, dir.path);
  const std::string versionText = version.out.substr(9, version.out.size() - 10);
  // The dimensions' column is as wide as its widest entry, "101x1" or more.
  const std::string versionDims = "1x" + std::to_string(versionText.size());
  const std::string versionColumn =
      versionDims + std::string(versionDims.size() < 5 ? 7 - versionDims.size() : 2, ' ');
  const std::string lines[] = {
      "\ntrelvaneRun                           struct  1x1    fields: version, finalTime, "
      "lastTime, run,\n    noise1Seed, noise1Mean, ",
      "\ntrelvaneRun.version                   char    " + versionColumn + "\"" + versionText +
          "\"\n",
      "\ntrelvaneRun.finalTime                 double  1x1    value 0.05\n",
      "\ntrelvaneRun.lastTime                  double  1x1    value 0.05\n",
      "\ntrelvaneRun.run                       double  1x1    value 2\n",
      "\ntrelvaneRun.gain1                     double  1x1    value 0.7071067811865476\n",
      "\ntrelvaneRun.gain2                     double  1x1    value 0.1\n",
      "\ntrelvaneRun.filterNum                 double  101x1  count 101\n",
      "\ntrelvaneRun.noise2StartState          double  1x1    value ",
  };
  size_t from = 0;
  for (const std::string& line : lines) {
    const size_t at = r.out.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing in order: " << line << r.out;
    from = at == std::string::npos ? from : at + 1;
  }
  const std::string record = r.out.substr(r.out.find("\ntrelvaneRun "));
  for (size_t start = 1, end; (end = record.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_LE(end - start, 100u) << record.substr(start, end - start);
  }
  const RunResult svg = dump({"--svg", "run.svg", "trelvane.zvk"}, dir.path);
  ASSERT_EQ(svg.status, 0) << svg.err;
  const std::string picture = readText(dir.path + "/run.svg");
  EXPECT_NE(picture.find("AWGN.signals.values"), std::string::npos);
  EXPECT_EQ(picture.find("trelvaneRun"), std::string::npos);
}

TEST(ZvkdumpRealFile, CsvRoundTripsTheStoredDoubles) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  const ResultLayout layout = resultLayout(kRealRows);
  ASSERT_EQ(real.bytes.size(), layout.end);
  TempDir dir;
  writeFile(dir.path + "/trelvane.zvk", real.bytes);
  struct Case {
    const char* path;
    size_t dataOffset;
  };
  // The offsets come from the layout's arithmetic and not from the viewer's reader, so a mistake
  // in finding the data cannot hide on both sides of the comparison.
  const Case cases[] = {
      {"tout", layout.toutData},
      {"RayleighPDFOutput.signals.values", layout.rayleighData},
      {"AWGN.signals.values", layout.awgnData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = dump({"--csv", c.path, "trelvane.zvk"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> values = parseCsvColumn(r.out);
    ASSERT_EQ(values.size(), kRealRows);
    for (size_t i = 0; i < kRealRows; i++) {
      // The text of each number must read back to the same 64 bits as in the file. Comparing bits
      // also tells 0 from -0, which an ordinary comparison of doubles would not.
      ASSERT_EQ(bitsOf(values[i]), bitsOf(doubleAt(real.bytes, c.dataOffset + 8 * i)))
          << "row " << i;
    }
  }
  EXPECT_EQ(doubleAt(real.bytes, layout.toutData + 8 * (kRealRows - 1)), 0.05);
}

TEST(ZvkdumpSvg, PictureOfTheRealFile) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  TempDir dir;
  writeFile(dir.path + "/trelvane.zvk", real.bytes);
  const RunResult r = dump({"--svg", "out.svg", "trelvane.zvk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string svg = readText(dir.path + "/out.svg");
  EXPECT_EQ(svg.compare(0, 5, "<svg "), 0);
  ASSERT_GE(svg.size(), 7u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  // Each panel is titled by what its signal is, its path beneath.
  EXPECT_NE(svg.find(">channel output y = w1\xC2\xB7"
                     "d + h\xC2\xB7w2</text>"),
            std::string::npos);
  EXPECT_NE(svg.find(">random gain w2</text>"), std::string::npos);
  EXPECT_NE(svg.find(">RayleighPDFOutput.signals.values  \xC2\xB7  double 251x1"),
            std::string::npos);
  EXPECT_NE(svg.find(">AWGN.signals.values  \xC2\xB7  double 251x1"), std::string::npos);
  EXPECT_NE(svg.find(">value y (no unit)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">gain w2 (no unit)</text>"), std::string::npos);
  EXPECT_NE(svg.find("time (s), from tout"), std::string::npos);
  EXPECT_EQ(svg.find("dimensions"), std::string::npos);
  EXPECT_LT(svg.size(), 100000u);
  EXPECT_EQ(readText(dir.path + "/out.svg.tmp"), "");
}

// A model-shaped file of R samples per signal, built here.
Bytes modelShapedFile(size_t rows) {
  const Encoder e{false};
  std::vector<double> t(rows);
  std::vector<double> a(rows);
  std::vector<double> b(rows);
  // The fixed seed makes the data the same from run to run. The standard fixes the numbers of the
  // engine but not those of the normal distribution, so another library may draw other samples;
  // tests on these files therefore need tolerances and not exact values.
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (size_t i = 0; i < rows; i++) {
    t[i] = static_cast<double>(i) * 0.0002;
    a[i] = gauss(random);
    b[i] = gauss(random) * 0.5 + 1.0;
  }
  Bytes f = header(e);
  append(&f, column(e, "tout", t));
  // Both signals have the shape the program writes: an empty time, a nested structure with the
  // values, and the block name. Only the first holds standard normal data; the second has a mean
  // of 1 and a standard deviation of 0.5, so that the two panels can be told apart by their fits.
  for (int k = 0; k < 2; k++) {
    Bytes signal = column(e, "values", k == 0 ? a : b);
    append(&signal, column(e, "dimensions", {1}));
    append(&signal, text(e, "label", {}));
    Bytes fields = column(e, "time", {});
    append(&fields, structure(e, {1, 1}, "signals", {"values", "dimensions", "label"}, signal));
    append(&fields, text(e, "blockName",
                         codesOf(k == 0 ? "trelvane/To Workspace" : "trelvane/To Workspace1")));
    append(&f, structure(e, {1, 1}, k == 0 ? "RayleighPDFOutput" : "AWGN",
                         {"time", "signals", "blockName"}, fields));
  }
  return f;
}

TEST(ZvkdumpSvg, SizeDoesNotGrowWithTheSamples) {
  TempDir dir;
  size_t sizes[2] = {0, 0};
  // The second file has 40 times as many samples as the first, and its picture may be at most 2
  // percent larger. Drawing a band per pixel column makes this possible, since the number of
  // columns does not depend on the samples.
  const size_t rows[2] = {5000, 200000};
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(rows[k]);
    writeFile(dir.path + "/m.zvk", modelShapedFile(rows[k]));
    const RunResult r = dump({"--svg", "m.svg", "m.zvk"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readText(dir.path + "/m.svg");
    EXPECT_NE(svg.find(std::to_string(rows[k]) + " samples: band from min to max per pixel column"),
              std::string::npos);
    sizes[k] = svg.size();
  }
  EXPECT_LT(sizes[0], 150000u);
  EXPECT_LT(sizes[1], sizes[0] + sizes[0] / 50) << sizes[0] << " against " << sizes[1];
}

// The texts of an SVG centred on the same line, as (x, text) per y: the
// tick labels of the x axes and the captions below them.
std::map<std::string, std::vector<std::pair<double, std::string>>> centredTexts(
    const std::string& svg) {
  // The key is the y coordinate as written in the file, so texts share a line only if their y has
  // the same digits. The offsets 9 and 4 are the lengths of the opening pieces up to the quote of
  // x and of y.
  std::map<std::string, std::vector<std::pair<double, std::string>>> lines;
  for (size_t at = svg.find("<text x=\""); at != std::string::npos;
       at = svg.find("<text x=\"", at + 1)) {
    const size_t end = svg.find("</text>", at);
    const std::string element = svg.substr(at, end - at);
    if (element.find("text-anchor=\"middle\"") == std::string::npos) {
      continue;
    }
    const double x = strtod(element.c_str() + 9, nullptr);
    const size_t y = element.find(" y=\"");
    const std::string yValue = element.substr(y + 4, element.find('"', y + 4) - y - 4);
    lines[yValue].push_back({x, element.substr(element.find('>') + 1)});
  }
  return lines;
}

// Neighbouring centred texts on one line must not overlap (6.6 pixels per
// character is the width the picture plans with for 11-pixel text).
void expectNoOverlap(const std::string& svg) {
  for (auto& line : centredTexts(svg)) {
    // A reference into the map, so the sorting is done in place; the range-based loop keeps the
    // temporary map alive. Sorting by x leaves only direct neighbours to compare.
    std::vector<std::pair<double, std::string>>& texts = line.second;
    std::sort(texts.begin(), texts.end());
    for (size_t i = 1; i < texts.size(); i++) {
      // Centred texts touch when their centres are half of both widths apart, so labels of 4 and 6
      // characters need (4 + 6) / 2 x 6 = 30 pixels. The 6 pixels used here are a little under the
      // planned 6.6, which leaves room for rounded coordinates. Bytes are counted, so a character
      // of two bytes weighs double.
      const double need = (texts[i - 1].second.size() + texts[i].second.size()) / 2.0 * 6.0;
      EXPECT_GE(texts[i].first - texts[i - 1].first, need)
          << "y " << line.first << ": \"" << texts[i - 1].second << "\" and \"" << texts[i].second
          << "\"";
    }
  }
}

TEST(ZvkdumpSvg, TimeAxesInSecondsAndLabelsThatNeverOverlap) {
  TempDir dir;
  const Encoder e{false};
  Bytes shortRun = header(e);
  append(&shortRun, column(e, "tout", {0, 0.0002}));
  append(&shortRun, column(e, "v", {-0.19015355736800001, 0.41234567890123}));
  struct Case {
    const char* what;
    Bytes file;
    const char* axis;
    const char* frequency;
  };
  Bytes wide = header(e);
  append(&wide, column(e, "v", {-2.25, 1e308, 3, 4}));
  const Case cases[] = {
      {"two samples", shortRun, "time (s), from tout", nullptr},
      {"values near the largest double", wide, "sample index (no time axis in the file)", nullptr},
      {"kept times", keptTimesFile(1500, 1000, 0.0),
       "time (s): sample k at k \xC3\x97 0.0002 s, the step of tout", "frequency (Hz)"},
      {"uneven tout", keptTimesFile(1500, 1000, 0.0001), "sample index (no time axis in the file)",
       "frequency (cycles per sample)"},
      {"same length", modelShapedFile(3000), "time (s), from tout", "frequency (Hz)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.path + "/t.zvk", c.file);
    const RunResult r = dump({"--svg", "t.svg", "t.zvk"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readText(dir.path + "/t.svg");
    EXPECT_NE(svg.find(std::string(">") + c.axis + "</text>"), std::string::npos) << svg;
    if (c.frequency != nullptr) {
      EXPECT_NE(svg.find(std::string(">") + c.frequency + "</text>"), std::string::npos);
      EXPECT_NE(svg.find(">PSD: Welch, Hann "), std::string::npos);
      // The y axis's unit: the density's, per hertz where the step is known.
      const bool hertz = strcmp(c.frequency, "frequency (Hz)") == 0;
      EXPECT_NE(svg.find(hertz ? ">dB re 1 unit\xC2\xB2/Hz</text>"
                               : ">dB re 1 unit\xC2\xB2 per cycle/sample</text>"),
                std::string::npos);
    } else {
      EXPECT_NE(svg.find(">too few samples</text>"), std::string::npos);
    }
    // The program's files show the stretch after the delay line and the filter filled.
    EXPECT_NE(svg.find(strcmp(c.what, "same length") == 0 ? ">detail: samples 101 to 400<"
                                                          : ">detail: the first "),
              std::string::npos);
    expectNoOverlap(svg);
  }
}

// The number after `key` at or after `from` in text.
double numberAfter(const std::string& text, const std::string& key, size_t from) {
  // Gives NaN when the key is missing. A comparison with NaN is false, so a test that expects the
  // number to be near some value fails instead of passing by chance.
  const size_t at = text.find(key, from);
  return at == std::string::npos ? NAN : strtod(text.c_str() + at + key.size(), nullptr);
}

// The fitted normal's text of the histogram after `from` is under the plot
// (allowed only when `mayBeBelow`) or clear of every bar and every point of
// the curve (5.5 pixels a character, 10 pixels above the baseline and 3
// below).
void expectFitClearOfTheData(const std::string& svg, size_t from, bool mayBeBelow) {
  const size_t bars = svg.find("<g fill=\"#1f5fa8\" fill-opacity=\"0.6\" stroke=\"none\">", from);
  const size_t curve =
      svg.find("<path fill=\"none\" stroke=\"#c4352b\" stroke-width=\"1.5\"", from);
  const size_t fit = svg.find("normal fit:", from);
  ASSERT_NE(bars, std::string::npos);
  ASSERT_NE(curve, std::string::npos);
  ASSERT_NE(fit, std::string::npos);
  if (svg.compare(fit - 2, 2, "; ") == 0) {
    EXPECT_TRUE(mayBeBelow) << "the fit is under the plot";
    return;
  }
  const size_t group = svg.rfind("<g font-size=\"10\" fill=\"#c4352b\" text-anchor=\"", fit);
  ASSERT_NE(group, std::string::npos);
  const bool fromTheRight =
      svg.substr(group, fit - group).find("text-anchor=\"end\"") != std::string::npos;
  struct Box {
    double x0, y0, x1, y1;
  };
  std::vector<Box> texts;
  for (size_t at = svg.find("<text x=\"", group); at < svg.find("</g>", group);
       at = svg.find("<text x=\"", at + 1)) {
    const double x = strtod(svg.c_str() + at + 9, nullptr);
    const double y = numberAfter(svg, " y=\"", at);
    const size_t open = svg.find('>', at) + 1;
    const double width = 5.5 * static_cast<double>(svg.find('<', open) - open);
    texts.push_back(fromTheRight ? Box{x - width, y - 10, x, y + 3}
                                 : Box{x, y - 10, x + width, y + 3});
  }
  ASSERT_EQ(texts.size(), 4u);
  for (size_t at = svg.find("<rect x=\"", bars); at < svg.find("</g>", bars);
       at = svg.find("<rect x=\"", at + 1)) {
    const double x = strtod(svg.c_str() + at + 9, nullptr);
    const double y = numberAfter(svg, " y=\"", at);
    const double w = numberAfter(svg, " width=\"", at);
    for (const Box& b : texts) {
      EXPECT_FALSE(x < b.x1 && x + w > b.x0 && y < b.y1) << "a bar at x " << x << " y " << y;
    }
  }
  const size_t d = svg.find(" d=\"", curve) + 4;
  const std::string path = svg.substr(d, svg.find('"', d) - d);
  for (size_t at = 0; (at = path.find_first_of("ML", at)) != std::string::npos; at++) {
    const char* point = path.c_str() + at + 1;
    char* comma = nullptr;
    const double x = strtod(point, &comma);
    const double y = strtod(comma + 1, nullptr);
    for (const Box& b : texts) {
      EXPECT_FALSE(x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1)
          << "the curve at " << x << "," << y;
    }
  }
}

TEST(ZvkdumpSvg, DensityHistogramWithTheFittedNormalClearOfTheData) {
  TempDir dir;
  writeFile(dir.path + "/m.zvk", modelShapedFile(20000));
  for (bool logScale : {false, true}) {
    SCOPED_TRACE(logScale ? "log" : "linear");
    const RunResult r = logScale ? dump({"--svg", "m.svg", "--log-density", "m.zvk"}, dir.path)
                                 : dump({"--svg", "m.svg", "m.zvk"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readText(dir.path + "/m.svg");
    EXPECT_NE(svg.find(logScale ? " bins of 0.125, log scale</text>" : " bins of 0.125</text>"),
              std::string::npos);
    for (const char* signal : {">channel output y = w1\xC2\xB7"
                               "d + h\xC2\xB7w2</text>",
                               ">random gain w2</text>"}) {
      SCOPED_TRACE(signal);
      const size_t panel = svg.find(signal);
      ASSERT_NE(panel, std::string::npos);
      // Normal data leave a top corner of the linear scale free.
      expectFitClearOfTheData(svg, panel, logScale);
    }
    // The second signal is 0.5 x N(0, 1) + 1: its fit says so.
    const size_t fit = svg.find("normal fit:", svg.find(">random gain w2</text>"));
    EXPECT_NEAR(numberAfter(svg, "mean ", fit), 1.0, 0.02);
    EXPECT_NEAR(numberAfter(svg, "std ", fit), 0.5, 0.02);
    EXPECT_EQ(svg.find(">1e-") != std::string::npos, logScale);
    expectNoOverlap(svg);
  }
}

// A histogram whose bins are subnormal wide (values 0 and 8e-308, saved by
// scipy): the densities pass the double range. The picture ends, on both
// scales, whole; the log scale shows the decades near 1e308.
TEST(ZvkdumpSvg, HistogramOfSubnormalBinsEnds) {
  TempDir dir;
  const std::string subnormal = fixture("scipy_subnormal_bin.zvk");
  for (bool logScale : {false, true}) {
    SCOPED_TRACE(logScale ? "log" : "linear");
    const RunResult r = picture("out.svg", subnormal, logScale, dir.path);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readText(dir.path + "/out.svg");
    ASSERT_GE(svg.size(), 7u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(svg.find("inf"), std::string::npos);
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    if (logScale) {
      EXPECT_NE(svg.find(">1e308</text>"), std::string::npos);
    } else {
      EXPECT_NE(svg.find(">values out of the plotting range</text>"), std::string::npos);
    }
    // The input lies in the fixture directory, so the picture must be the sole entry here; a
    // temporary file left behind would show.
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"out.svg"});
  }
}

TEST(ZvkdumpSpectrum, FftMatchesADirectTransform) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (size_t n = 1; n <= 512; n *= 2) {
    SCOPED_TRACE(n);
    // The transform works in place, so the input is kept in a second pair of vectors for the
    // direct sum.
    std::vector<double> re(n), im(n), xr(n), xi(n);
    for (size_t j = 0; j < n; j++) {
      re[j] = xr[j] = uniform(random);
      im[j] = xi[j] = uniform(random);
    }
    zd_Fft(re.data(), im.data(), n);
    for (size_t k = 0; k < n; k++) {
      long double sr = 0;
      long double si = 0;
      for (size_t j = 0; j < n; j++) {
        // Reducing j x k modulo n first keeps the angle within one turn, where the long double
        // sine and cosine are most accurate. The minus sign makes it the forward transform, and
        // the sums are compared without a scale factor.
        const long double angle = -2.0L * 3.14159265358979323846264338L * ((j * k) % n) / n;
        sr += xr[j] * cosl(angle) - xi[j] * sinl(angle);
        si += xr[j] * sinl(angle) + xi[j] * cosl(angle);
      }
      // Rounding errors grow with the number of terms, so the tolerance does too: 1e-12 for n = 1
      // and about 5e-10 for n = 512.
      ASSERT_NEAR(re[k], static_cast<double>(sr), 1e-12 * n) << k;
      ASSERT_NEAR(im[k], static_cast<double>(si), 1e-12 * n) << k;
    }
  }
}

TEST(ZvkdumpSpectrum, WelchFindsTheToneAndKeepsThePower) {
  const size_t n = 8192;
  const double rate = 5000.0;
  std::vector<double> x(n);
  std::mt19937 random(5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (size_t j = 0; j < n; j++) {
    x[j] = gauss(random);
  }
  const size_t L = 256;
  // A segment of 256 real samples gives 129 bins, from 0 to half the rate. Segments overlap by
  // half, so 8192 samples hold 2 x 8192 / 256 - 1 = 63 of them, which is the value returned.
  std::vector<double> psd(L / 2 + 1);
  ASSERT_EQ(zd_WelchPsd(x.data(), n, rate, L, psd.data()), 2 * n / L - 1);
  // White noise of variance 1: the density integrates to the variance.
  double power = 0.0;
  for (double p : psd) {
    // The sum is an integral over frequency: each bin is rate / L = 5000 / 256, about 19.5 Hz,
    // wide.
    power += p * rate / L;
  }
  EXPECT_NEAR(power, 1.0, 0.08);
  // A tone at 1250 Hz (bin 64) stands far above the noise there.
  for (size_t j = 0; j < n; j++) {
    // 1250 Hz is exactly 64 bins of 19.53125 Hz, so the tone falls on the middle of a bin and the
    // peak is not shared between two. Bin 32, at half that frequency, stands for the noise.
    x[j] += 4.0 * std::sin(2.0 * 3.14159265358979323846 * 1250.0 * j / rate);
  }
  ASSERT_GT(zd_WelchPsd(x.data(), n, rate, L, psd.data()), 0u);
  const size_t peak = std::max_element(psd.begin(), psd.end()) - psd.begin();
  EXPECT_EQ(peak, 64u);
  EXPECT_GT(psd[64], 100 * psd[32]);
  // Segments with a non-finite value are left out; none left gives 0.
  x[10] = NAN;
  EXPECT_EQ(zd_WelchPsd(x.data(), n, rate, L, psd.data()), 2 * n / L - 2);
  EXPECT_EQ(zd_WelchPsd(x.data(), 200, rate, L, psd.data()), 0u);
}

TEST(ZvkdumpSvg, FileWithoutSignalsAndUnwritableOutput) {
  TempDir dir;
  writeFile(dir.path + "/h.zvk", header(Encoder{false}));
  // A file with nothing to plot still gives a complete picture that says so, and status 0.
  RunResult r = dump({"--svg", "h.svg", "h.zvk"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string svg = readText(dir.path + "/h.svg");
  EXPECT_NE(svg.find("no numeric arrays of 2 or more samples to plot"), std::string::npos) << svg;
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");

  r = dump({"--svg", "no/such/dir/x.svg", "h.zvk"}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zvkdump: no/such/dir/x.svg: cannot create: No such file or directory\n");
  // A device that takes nothing: the message says why.
  r = dump({"--svg", "/dev/full", "h.zvk"}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zvkdump: /dev/full: cannot write the picture: No space left on device\n");
}

// On both density scales: no broken coordinate and no endless tick loop.
TEST(ZvkdumpSvg, ExtremeValuesGiveNoBrokenCoordinates) {
  TempDir dir;
  const Encoder e{false};
  Bytes f = header(e);
  // The range of "huge" is 2e308 and passes the largest double, "tiny" holds the smallest number
  // above 0, "flat" has a range of 0 and "none" has no finite value. Each would put an infinity or
  // a NaN into a coordinate if a scale were computed from it without care.
  append(&f, column(e, "huge", {-1e308, 1e308, NAN, INFINITY}));
  append(&f, column(e, "tiny", {0, 5e-324}));
  append(&f, column(e, "subnormal", {1e-310, 3e-310, 2e-310}));
  append(&f, column(e, "flat", {-2, -2, -2}));
  append(&f, column(e, "none", {NAN, NAN}));
  // Room for the five panels: a small file gets one per KB.
  append(&f, column(e, "pad", std::vector<double>(600, 1.0)));
  writeFile(dir.path + "/x.zvk", f);
  for (bool logScale : {false, true}) {
    SCOPED_TRACE(logScale ? "log" : "linear");
    const RunResult r = picture("x.svg", "x.zvk", logScale, dir.path);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readText(dir.path + "/x.svg");
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    EXPECT_EQ(svg.find("inf"), std::string::npos);
    EXPECT_NE(svg.find(">values out of the plotting range</text>"), std::string::npos);
    EXPECT_NE(svg.find(">no finite values</text>"), std::string::npos);
    EXPECT_NE(svg.find(">flat</text>"), std::string::npos);
    EXPECT_NE(svg.find(">subnormal</text>"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  }
}

TEST(ZvkdumpSvg, NothingBesideTheOutputIsOpenedFollowedOrRemoved) {
  TempDir dir;
  writeFile(dir.path + "/h.zvk", modelShapedFile(50));
  writeFile(dir.path + "/victim", Bytes{'k', 'e', 'e', 'p'});
  // The link and the plain file stand where a temporary output name might be guessed. Writing
  // through the link would destroy "victim", and cleaning up by name would delete files that the
  // viewer did not make.
  ASSERT_EQ(symlink("victim", (dir.path + "/out.svg.tmp").c_str()), 0);
  writeFile(dir.path + "/two.svg.tmp", Bytes{'m', 'i', 'n', 'e'});
  for (const char* name : {"out.svg", "two.svg"}) {
    SCOPED_TRACE(name);
    const RunResult r = dump({"--svg", name, "h.zvk"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText(dir.path + "/" + name).compare(0, 5, "<svg "), 0);
  }
  EXPECT_EQ(readText(dir.path + "/victim"), "keep");
  EXPECT_EQ(readText(dir.path + "/two.svg.tmp"), "mine");
  char target[64] = "";
  // readlink returns the length, 6 for "victim", and adds no terminating zero. The buffer starts
  // out as zeros and one byte is held back, so the text can be compared as a string.
  EXPECT_EQ(readlink((dir.path + "/out.svg.tmp").c_str(), target, sizeof target - 1), 6);
  EXPECT_STREQ(target, "victim");
  const std::vector<std::string> expected{"h.zvk",   "out.svg",     "out.svg.tmp",
                                          "two.svg", "two.svg.tmp", "victim"};
  // The list is exact, so it catches a temporary file left under some other name as well as a
  // removed one.
  EXPECT_EQ(listDir(dir.path), expected);
}

TEST(ZvkdumpSvg, APipeUnderTheNameIsWrittenAndKept) {
  TempDir dir;
  writeFile(dir.path + "/h.zvk", modelShapedFile(50));
  const std::string fifo = dir.path + "/out.svg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is open before zvkdump starts, so its open does not
  // wait; the picture is drained while it is written.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The child's output streams are sent to /dev/null, since the picture itself goes through the
  // pipe. The alarm ends a child that hangs, so the reading loop below cannot wait for it without
  // end.
  const pid_t pid = startChild({ZVKDUMP_EXE, "--svg", "out.svg", "h.zvk"}, [&] {
    alarm(20);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    return chdir(dir.path.c_str()) == 0;
  });
  ASSERT_GT(pid, 0);
  std::string svg;
  int status = 0;
  bool done = false;
  for (;;) {
    char buffer[4096];
    // The reading end does not block: the result is 0 when no writer has the pipe open and -1 when
    // a writer is there but has sent nothing yet. Both mean that there is nothing to take now, and
    // the loop goes on to look at the child.
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) {
      svg.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // The order matters: the end of the child is noted first, and the loop then reads until the
    // pipe is empty before it leaves. Leaving as soon as waitpid reports the end could lose the
    // last bytes still in the pipe.
    if (done) {
      break;
    }
    done = waitpid(pid, &status, WNOHANG) == pid;
    if (!done) {
      usleep(1000);
    }
  }
  close(reader);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  // lstat looks at the name itself. A viewer that wrote a new file and renamed it into place would
  // have left a regular file here.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(svg.compare(0, 5, "<svg "), 0);
  ASSERT_GE(svg.size(), 7u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  const std::vector<std::string> expected{"h.zvk", "out.svg"};
  EXPECT_EQ(listDir(dir.path), expected);
}

TEST(ZvkdumpSvg, StandardOutputRedirectedToAFileIsWrittenNotReplaced) {
  // /proc/self/fd/1 is what /dev/stdout leads to; standard output is a
  // regular file here (run.stdout), which must receive the picture.
  TempDir dir;
  writeFile(dir.path + "/h.zvk", modelShapedFile(50));
  const RunResult r = dump({"--svg", "/proc/self/fd/1", "h.zvk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.compare(0, 5, "<svg "), 0) << r.out.substr(0, 80);
  ASSERT_GE(r.out.size(), 7u);
  EXPECT_EQ(r.out.substr(r.out.size() - 7), "</svg>\n");
}

TEST(ZvkdumpSvg, ManyTinyArraysGiveABoundedPicture) {
  TempDir dir;
  const Encoder e{false};
  Bytes f = header(e);
  // Of the 3000 arrays, 16 are drawn (v0 to v15) and 2984 counted as not drawn; 200 of those are
  // named and 2784 summed up in the last line. The picture thus stays within twice the file's
  // size.
  const int kArrays = 3000;
  for (int i = 0; i < kArrays; i++) {
    append(&f, column(e, "v" + std::to_string(i), {0, 1}));
  }
  writeFile(dir.path + "/many.zvk", f);
  const RunResult r = dump({"--svg", "many.svg", "many.zvk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = readText(dir.path + "/many.svg");
  EXPECT_LT(svg.size(), 2 * f.size()) << f.size();
  EXPECT_NE(svg.find(">v15</text>"), std::string::npos);
  // The first and the last match must be the same, so v16 cannot appear both as a panel and in the
  // list of names.
  EXPECT_EQ(svg.find(">v16</text>"), svg.rfind(">v16</text>"));
  EXPECT_NE(svg.find(">2984 more signals, not drawn:</text>"), std::string::npos);
  EXPECT_NE(svg.find(">... and 2784 more</text>"), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");

  // A small file of tiny arrays: fewer panels, the rest named.
  Bytes small = header(e);
  // The file has 128 + 20 x 72 = 1568 bytes. At about one panel per KB that allows two, and the
  // other 18 are listed by name.
  for (int i = 0; i < 20; i++) {
    append(&small, column(e, "w" + std::to_string(i), {0, 1}));
  }
  writeFile(dir.path + "/small.zvk", small);
  const RunResult s = dump({"--svg", "small.svg", "small.zvk"}, dir.path);
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string picture = readText(dir.path + "/small.svg");
  EXPECT_LT(picture.size(), 40 * small.size()) << small.size();
  EXPECT_NE(picture.find(">18 more signals, not drawn:</text>"), std::string::npos);
}

TEST(ZvkdumpBadInput, AnEndlessInputIsRefusedAtItsHeader) {
  TempDir dir;
  // /dev/zero has no end, so reading the whole input before checking it would run until the time
  // limit of 20 seconds. The answer has to come from the first 128 bytes.
  const RunResult r = dump({"/dev/zero"}, dir.path, 20);
  ASSERT_TRUE(r.exited) << "signal " << r.status;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zvkdump: /dev/zero: offset 126: unknown byte order mark 0x00 0x00 (expected \"IM\" or "
            "\"MI\")\n");
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(ZvkdumpTree, StatisticsOfExtremeFiniteValuesStayFinite) {
  TempDir dir;
  const Encoder e{false};
  Bytes f = header(e);
  // Plain formulas fail on these values: the square of 1e308 and the sum 1.5e308 + 1.7e308 are
  // infinite, and the squares of numbers near 1e-320 are 0. The results themselves are ordinary
  // doubles.
  append(&f, column(e, "wide", {0, 1e-300, 1e308}));
  append(&f, column(e, "top", {1.5e308, 1.7e308}));
  append(&f, column(e, "low", {3e-320, 5e-320}));
  writeFile(dir.path + "/x.zvk", f);
  const RunResult r = dump({"x.zvk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    const char* path;
    double mean;
    double std;
  };
  // The expected values are worked out by hand. For 0, almost 0 and a, the mean is a / 3 and the
  // squared deviations add up to 2a^2 / 3, which divided by n - 1 = 2 gives a standard deviation
  // of a times the root of 1/3.
  const Case cases[] = {{"wide", 1e308 / 3, 1e308 * std::sqrt(1.0 / 3)},
                        {"top", 1.6e308, 0.1e308 * std::sqrt(2.0)},
                        {"low", 4e-320, 1e-320 * std::sqrt(2.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string lines = linesAfter(r.out, c.path);
    const size_t mean = lines.find("mean  ");
    // A variable called std does not get in the way of std::fabs or std::string, because a name in
    // front of :: is looked up among namespaces and types only.
    const size_t std = lines.find("std   ");
    ASSERT_NE(mean, std::string::npos) << r.out;
    ASSERT_NE(std, std::string::npos) << r.out;
    const double m = strtod(lines.c_str() + mean + 6, nullptr);
    const double s = strtod(lines.c_str() + std + 6, nullptr);
    // For "low" the tolerance 4e-320 x 1e-12 is below the smallest double and becomes 0, so that
    // mean has to match exactly. The tolerance of the standard deviation is about three steps of
    // the smallest size there.
    EXPECT_NEAR(m, c.mean, std::fabs(c.mean) * 1e-12) << lines;
    EXPECT_NEAR(s, c.std, c.std * 1e-3) << lines;
  }
}

// Checks one run on a damaged copy of a file: status 0 with a tree; or
// status 1 with exactly one line that names the file and an offset (a broken
// structure, nothing on standard output); or status 1 with the tree and one
// line per unreadable variable, each naming the file and an offset.
void expectCleanOutcome(const RunResult& r, const std::string& path, size_t* failures) {
  // The ASSERT macros leave this helper and not the test that called it, so a caller's loop goes
  // on to its next case. `failures` counts the runs with status 1, which lets a test check that
  // its damage had an effect.
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
  if (r.status == 0) {
    ASSERT_EQ(r.err, "");
    return;
  }
  ++*failures;
  ASSERT_FALSE(r.err.empty());
  ASSERT_EQ(r.err.back(), '\n') << r.err;
  const std::string file = "zvkdump: " + path + ": ";
  size_t from = 0;
  size_t lines = 0;
  while (from < r.err.size()) {
    const size_t end = r.err.find('\n', from);
    const std::string line = r.err.substr(from, end - from);
    from = end + 1;
    lines++;
    ASSERT_EQ(line.compare(0, file.size(), file), 0) << r.err;
    const size_t offset = line.find("offset ", file.size());
    ASSERT_NE(offset, std::string::npos) << r.err;
    const char* digits = line.c_str() + offset + 7;
    char* after = nullptr;
    strtoul(digits, &after, 10);
    ASSERT_GT(after, digits) << r.err;
    ASSERT_EQ(strncmp(after, ": ", 2), 0) << r.err;
    // An offset directly behind the file name is a fault of the file's structure. If other text
    // comes between them, it must be the "variable ..." form, which names the array that could not
    // be read.
    if (offset != file.size()) {
      ASSERT_EQ(line.compare(file.size(), 9, "variable "), 0) << r.err;
    }
  }
  // The two kinds of failure must not mix: without a tree there is one line and it names no
  // variable, and with a tree at least one array has to be listed as unreadable.
  if (r.out.empty()) {
    ASSERT_EQ(lines, 1u) << r.err;
    ASSERT_EQ(r.err.find("variable "), std::string::npos) << r.err;
  } else {
    ASSERT_NE(r.out.find(" unreadable "), std::string::npos) << r.out;
  }
}

TEST(ZvkdumpFuzz, EveryTruncationOfTheRealFile) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  const ResultLayout layout = resultLayout(kRealRows);
  TempDir dir;
  const std::string path = dir.path + "/cut.zvk";
  size_t failures = 0;
  writeFile(path, real.bytes);
  // Cutting from the end down keeps this to one system call per length.
  for (size_t n = real.bytes.size() - 1; n + 1 > 0; n--) {
    // The file is written once and then shortened in place, so the lengths have to go downwards.
    // The loop's condition n + 1 > 0 lets the length 0 be tested as well: after it the unsigned n
    // wraps to its largest value and n + 1 becomes 0.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(n)), 0);
    const RunResult r = dumpInProcess({path});
    SCOPED_TRACE(n);
    expectCleanOutcome(r, path, &failures);
    // Only a cut between whole variables leaves a readable file.
    const bool boundary = n == 128 || n == layout.rayleighStart || n == layout.awgnStart;
    ASSERT_EQ(r.status, boundary ? 0 : 1) << r.err;
  }
  // The lengths 0 to 8039 are 8040 cases, and three of them, 128, 2192 and 5128, end between
  // variables and can be read.
  EXPECT_EQ(failures, real.bytes.size() - 3);
}

TEST(ZvkdumpFuzz, SeededByteChangesOfTheRealFile) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  TempDir dir;
  const std::string path = dir.path + "/flip.zvk";
  const std::string svgPath = dir.path + "/flip.svg";
  // The bytes outside the three data blocks: header, tags, flags,
  // dimensions, names and the small items. Half of the changes land there.
  const ResultLayout layout = resultLayout(kRealRows);
  // Each pair is a start and an end that is not included. Together with the three data blocks of
  // 251 doubles they cover the whole file.
  const size_t structure[4][2] = {{0, layout.toutData},
                                  {layout.rayleighStart, layout.rayleighData},
                                  {layout.rayleighData + 8 * kRealRows, layout.awgnData},
                                  {layout.awgnData + 8 * kRealRows, layout.end}};
  // The engine's numbers are fixed by the C++ standard, so a case number from a failure message
  // leads to the same damaged file on the next run.
  std::mt19937 random(20240611);
  size_t failures = 0;
  const int kCases = 3000;
  for (int k = 0; k < kCases; k++) {
    Bytes f = real.bytes;
    // The first 2000 cases change one byte and the other 1000 change 2 to 8. The place is drawn
    // from the whole file and then, half of the time, drawn again from one of the four regions, as
    // most bytes are signal values whose change the reader cannot notice.
    const int changes = k < 2000 ? 1 : 2 + static_cast<int>(random() % 7);
    for (int c = 0; c < changes; c++) {
      size_t at = random() % f.size();
      if (random() % 2 == 0) {
        const size_t* region = structure[random() % 4];
        at = region[0] + random() % (region[1] - region[0]);
      }
      f[at] =
          static_cast<unsigned char>(random() % 2 == 0 ? f[at] ^ (1u << (random() % 8)) : random());
    }
    writeFile(path, f);
    SCOPED_TRACE("case " + std::to_string(k));
    const RunResult tree = dumpInProcess({path});
    expectCleanOutcome(tree, path, &failures);
    // A file whose tree was read without fault must also give a picture. The CSV may fail, because
    // a changed byte can alter the name or the class of the array asked for.
    if (tree.status == 0 && k % 5 == 0) {
      const RunResult svg = dumpInProcess({"--svg", svgPath, path});
      ASSERT_EQ(svg.status, 0) << svg.err;
      const RunResult csv = dumpInProcess({"--csv", "AWGN.signals.values", path});
      ASSERT_TRUE(csv.status == 0 || csv.status == 1) << csv.err;
    }
  }
  // Both outcomes must occur, or the changes missed the structure.
  EXPECT_GT(failures, static_cast<size_t>(kCases) / 10);
  EXPECT_LT(failures, static_cast<size_t>(kCases));
}

// The ensemble views on damaged input: an ensemble file of the program's
// with seeded changes (its tree, its picture, one column as CSV) and a set
// of runs' files of which one is damaged (their picture). Each ends with
// status 0 or 1, never a crash or a sanitizer report, and both outcomes occur.
TEST(ZvkdumpFuzz, SeededChangesOfAnEnsembleAndOfOneOfSeveralFiles) {
  TempDir dir;
  const RunResult made =
      runProcess({TRELVANE_EXE, "-q", "-run", "1-6", "-tf", "0.02", "-o", "ens.zvk"}, dir.path);
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult runs =
      runProcess({TRELVANE_EXE, "-q", "-run", "1-3", "-tf", "0.02", "-o", "r_%d.zvk"}, dir.path);
  ASSERT_EQ(runs.status, 0) << runs.err;
  const std::string ensemble = readText(dir.path + "/ens.zvk");
  const std::string run = readText(dir.path + "/r_2.zvk");
  ASSERT_FALSE(ensemble.empty() || run.empty());
  const std::string path = dir.path + "/flip.zvk";
  const std::string svgPath = dir.path + "/flip.svg";
  std::mt19937 random(20270103);
  // A change in the first 700 bytes lands in the structure: the header, the
  // time base's tags and the first signal's record.
  auto damaged = [&random](const std::string& from) {
    Bytes f(from.begin(), from.end());
    if (random() % 5 == 0) {
      f.resize(random() % f.size());
      return f;
    }
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; c++) {
      const size_t at = random() % (random() % 2 == 0 ? std::min<size_t>(f.size(), 700) : f.size());
      f[at] =
          static_cast<unsigned char>(random() % 2 == 0 ? f[at] ^ (1u << (random() % 8)) : random());
    }
    return f;
  };
  size_t failures = 0;
  const int kCases = 400;
  for (int k = 0; k < kCases; k++) {
    SCOPED_TRACE("case " + std::to_string(k));
    writeFile(path, damaged(ensemble));
    const RunResult tree = dumpInProcess({path});
    expectCleanOutcome(tree, path, &failures);
    const RunResult svg = dumpInProcess({"--svg", svgPath, path});
    ASSERT_TRUE(svg.status == 0 || svg.status == 1) << svg.err;
    ASSERT_TRUE(tree.status == 1 || svg.status == 0) << svg.err;
    const RunResult csv = dumpInProcess({"--csv", "AWGN.signals.values", "--column", "4", path});
    ASSERT_TRUE(csv.status == 0 || csv.status == 1) << csv.err;
  }
  EXPECT_GT(failures, static_cast<size_t>(kCases) / 10);
  EXPECT_LT(failures, static_cast<size_t>(kCases));
  size_t refused = 0;
  for (int k = 0; k < kCases / 4; k++) {
    SCOPED_TRACE("files case " + std::to_string(k));
    writeFile(path, damaged(run));
    const RunResult svg =
        dumpInProcess({"--svg", svgPath, dir.path + "/r_1.zvk", path, dir.path + "/r_3.zvk"});
    ASSERT_TRUE(svg.status == 0 || svg.status == 1) << svg.err;
    refused += svg.status == 1;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, static_cast<size_t>(kCases / 4));
}

// Every case of the layout table in one file, each variable plain and
// compressed, in the given byte order.
Bytes richFile(bool bigEndian) {
  const Encoder e{bigEndian};
  Bytes f = header(e);
  for (const LayoutCase& c : kLayoutCases) {
    const Bytes vars = c.build(e);
    append(&f, vars);
    // The condition on zlib stands in the loop, so a build without it adds the plain variables
    // only. With it, each name occurs twice in the file, which the reader has to accept.
    for (size_t at = 0; at < vars.size() && zd_ReadsCompressed();) {
      const size_t n = 8 + wordAt(e, vars, at + 4);
      append(&f, compressed(e, Bytes(vars.begin() + at, vars.begin() + at + n)));
      at += n;
    }
  }
  return f;
}

TEST(ZvkdumpFuzz, TruncatedAndChangedFilesOfEveryLayout) {
  TempDir dir;
  const std::string path = dir.path + "/rich.zvk";
  const std::string svgPath = dir.path + "/rich.svg";
  std::mt19937 random(15);
  size_t failures = 0;
  for (bool bigEndian : {false, true}) {
    const Bytes rich = richFile(bigEndian);
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    writeFile(path, rich);
    const RunResult whole = dumpInProcess({path});
    ASSERT_EQ(whole.status, 0) << whole.err;
    // The steps are 1 to 7 bytes, so the cuts fall at every position relative to the 8-byte units
    // over time without the cost of trying each length. The test n >= step comes before the
    // subtraction and keeps the unsigned length from wrapping.
    for (size_t n = rich.size() - 1, step = 1; n >= step; n -= step, step = 1 + random() % 7) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(n)), 0);
      SCOPED_TRACE("cut at " + std::to_string(n));
      expectCleanOutcome(dumpInProcess({path}), path, &failures);
    }
    for (int k = 0; k < 1500; k++) {
      Bytes f = rich;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int c = 0; c < changes; c++) {
        const size_t at = random() % f.size();
        f[at] = static_cast<unsigned char>(random() % 2 == 0 ? f[at] ^ (1u << (random() % 8))
                                                             : random());
      }
      writeFile(path, f);
      SCOPED_TRACE("case " + std::to_string(k));
      const RunResult tree = dumpInProcess({path});
      expectCleanOutcome(tree, path, &failures);
      // Files with some unreadable variables still give a tree, and the picture and the CSV are
      // tried on these too. Either status is fine here; what counts is that the damaged data end
      // in a regular return.
      if (k % 10 == 0 && !tree.out.empty()) {
        const RunResult svg = dumpInProcess({"--svg", svgPath, path});
        ASSERT_TRUE(svg.status == 0 || svg.status == 1) << svg.err;
        const RunResult csv = dumpInProcess({"--csv", "sp", path});
        ASSERT_TRUE(csv.status == 0 || csv.status == 1) << csv.err;
      }
    }
  }
  EXPECT_GT(failures, 1000u);
}

TEST(ZvkdumpBadInput, CompressedVariablesNameTheRealCause) {
  if (!zd_ReadsCompressed()) {
    GTEST_SKIP() << "zvkdump built without zlib: zvkdump_nozlib_test covers it";
  }
  TempDir dir;
  const Encoder e{false};
  const Bytes x = column(e, "x", {1, 2, 3});
  struct Case {
    const char* what;
    Bytes variable;
    std::string err;
  };
  std::vector<Case> cases;
  Bytes stream = deflated(x);
  // The first two bytes of a zlib stream carry a check of their own, so turning over the bits of
  // the first one is noticed before any data are inflated.
  stream[0] ^= 0xFF;
  cases.push_back({"bad zlib header", compressedRaw(e, stream),
                   "offset 128: the compressed data does not inflate: incorrect header check"});
  // The builder's streams are stored, not compressed: a changed value byte
  // still inflates, and only the check value at the stream's end tells.
  stream = deflated(x);
  // The stream ends with a check value of 4 bytes, so the tenth byte from the end lies in the last
  // of the column's three doubles.
  stream[stream.size() - 10] ^= 0x01;
  cases.push_back({"changed data", compressedRaw(e, stream),
                   "offset 128: the compressed data does not inflate: incorrect data check"});
  stream = deflated(x);
  // Two of the 4 check bytes are gone while the data are complete. Nine bytes off, in the next
  // case, take the whole check value and 5 bytes of data, and the message has to tell the two
  // situations apart.
  stream.resize(stream.size() - 2);
  cases.push_back({"no check value", compressedRaw(e, stream),
                   "offset 128: the compressed data ends before its check value"});
  stream = deflated(x);
  stream.resize(stream.size() - 9);
  cases.push_back(
      {"cut stream", compressedRaw(e, stream), "offset 128: the compressed data ends after "});
  // A tag that claims nearly 4 GB with 64 bytes behind it. The claim must be weighed against the
  // size of the compressed element and refused, not used as the size of a buffer.
  Bytes claim = uintBytes(e, 14, 4);
  append(&claim, uintBytes(e, 0xFFFFFFF0u, 4));
  append(&claim, Bytes(64, 0));
  cases.push_back({"out of proportion", compressedRaw(e, deflated(claim)),
                   "offset 128: the compressed element of "});
  Bytes inner = x;
  // The offset is the 8 bytes of the array's tag, the 16 of its flags and the 8 of the dimensions'
  // tag. The fault is reported at byte 48, where the data begin that no longer match: 8 + 16 + 16
  // + 8 for the short name.
  inner[8 + 16 + 8] = 0x63;  // a dimension's byte: 3 rows become 99
  cases.push_back({"fault inside", compressedRaw(e, deflated(inner)),
                   "offset 128: in the inflated data, at byte 48: dimensions 99x1 need 99 values"});
  cases.push_back(
      {"not an array", compressedRaw(e, deflated(element(e, 9, doubles(e, {1})))),
       "offset 128: the compressed data holds an element of type 9, expected an array"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = header(e);
    append(&f, c.variable);
    // A sound variable follows each damaged one, so the checks at the end show that the reader
    // finds its way by the byte count of the compressed element, whatever its content is worth.
    append(&f, column(e, "after", {5}));
    writeFile(dir.path + "/c.zvk", f);
    const RunResult r = dump({"c.zvk"}, dir.path);
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "zvkdump: c.zvk: variable 1";
    ASSERT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("fill"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const size_t after = r.out.find("\nafter ");
    ASSERT_NE(after, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 9), " value 5\n") << r.out;
  }
}

TEST(ZvkdumpFuzz, DamagedFilesAsChildProcesses) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  TempDir dir;
  std::mt19937 random(99);
  size_t failures = 0;
  for (int k = 0; k < 24; k++) {
    Bytes f = real.bytes;
    // The first 8 files are cut at a random length, the other 16 get four random bytes within the
    // first 1200, which take in the header, the tags of "tout" and part of its values.
    if (k < 8) {
      f.resize(random() % f.size());
    } else {
      for (int c = 0; c < 4; c++) {
        f[random() % 1200] = static_cast<unsigned char>(random());
      }
    }
    writeFile(dir.path + "/d.zvk", f);
    SCOPED_TRACE(k);
    const RunResult r = dump({"d.zvk"}, dir.path);
    // As a child process, a crash shows as a signal with its number and the test can go on to
    // report it. The in-process cases above would end the test program itself.
    ASSERT_TRUE(r.exited) << "signal " << r.status;
    expectCleanOutcome(r, "d.zvk", &failures);
  }
  EXPECT_GE(failures, 8u);
}

// ------------------------------------------------------------ reading at offsets

// A file in memory read at offsets, as a regular file is read.
size_t readFromBytes(void* context, uint64_t offset, void* out, size_t n) {
  const Bytes* bytes = static_cast<const Bytes*>(context);
  if (offset >= bytes->size()) {
    return 0;
  }
  const size_t got = std::min(n, static_cast<size_t>(bytes->size() - offset));
  memcpy(out, bytes->data() + offset, got);
  return got;
}

// The numeric parts of a parsed file, in walk order.
bool collectNumeric(void* context, const ZdArray* a, const char*, int) {
  if (a->kind == ZD_ARRAY_NUMERIC || a->kind == ZD_ARRAY_SPARSE) {
    static_cast<std::vector<const ZdArray*>*>(context)->push_back(a);
  }
  return true;
}

std::vector<double> valuesOf(ZdCursor* cursor, const ZdPart* part) {
  std::vector<double> v(part->count);
  ZdError err;
  EXPECT_TRUE(part->count == 0 || zd_ReadDoubles(cursor, part, 0, part->count, v.data(), &err))
      << err.text;
  return v;
}

size_t appendAt(void* context, uint64_t offset, const void* bytes, size_t n) {
  Bytes* copy = static_cast<Bytes*>(context);
  if (offset != copy->size()) {
    return 0;  // the copy goes forwards, piece after piece
  }
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  copy->insert(copy->end(), b, b + n);
  return n;
}

// A pipe's copy holds exactly the bytes that reading it into memory holds,
// and fails where that fails, with the same words: whole files of every
// layout, cuts of them, what follows the last element (a tag that begins
// none, a short tag) and the limit.
TEST(ZvkdumpReader, AStreamsCopyHoldsWhatReadingItIntoMemoryHolds) {
  const Bytes rich = richFile(false);
  Bytes trailing = rich;
  const unsigned char notAnElement[8] = {1, 0, 0, 0, 4, 0, 0, 0};
  trailing.insert(trailing.end(), notAnElement, notAnElement + 8);
  trailing.insert(trailing.end(), 100, 0x55);
  Bytes shortTag = rich;
  shortTag.insert(shortTag.end(), notAnElement, notAnElement + 5);
  struct Case {
    std::string what;
    Bytes input;
    size_t limit;
  } cases[] = {
      {"every layout", rich, size_t{1} << 31},
      {"every layout, big-endian", richFile(true), size_t{1} << 31},
      {"a tag that begins no element, and bytes after it", trailing, size_t{1} << 31},
      {"a short tag at the end", shortTag, size_t{1} << 31},
      {"cut in the header", Bytes(rich.begin(), rich.begin() + 100), size_t{1} << 31},
      {"cut in an element", Bytes(rich.begin(), rich.begin() + rich.size() / 2), size_t{1} << 31},
      {"not a result file", Bytes(4000, 0x7f), size_t{1} << 31},
      {"past the limit", rich, rich.size() / 2},
      {"exactly the limit", rich, rich.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes input = c.input;
    FILE* a = fmemopen(input.data(), input.size(), "rb");
    FILE* b = fmemopen(input.data(), input.size(), "rb");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ZdFile held;
    ZdError heldErr;
    const bool heldOk = zd_ReadStream(a, nullptr, c.limit, zd_Inflater(), &held, &heldErr);
    Bytes copy;
    uint64_t size = 0;
    ZdError copyErr;
    bool copyOk = zd_CopyStream(b, c.limit, appendAt, &copy, &size, &copyErr);
    EXPECT_EQ(size, copy.size());
    ZdFile parsed;
    if (copyOk) {
      copyOk = zd_Parse(copy.data(), copy.size(), zd_Inflater(), &parsed, &copyErr);
    }
    EXPECT_EQ(copyOk, heldOk);
    EXPECT_STREQ(copyErr.text, heldErr.text);
    EXPECT_EQ(copyErr.offset, heldErr.offset);
    if (heldOk && copyOk) {
      ASSERT_EQ(copy.size(), held.size);
      EXPECT_EQ(memcmp(copy.data(), held.owned, copy.size()), 0);
      EXPECT_EQ(parsed.nVars, held.nVars);
      zd_FreeFile(&parsed);
      zd_FreeFile(&held);
    }
    fclose(a);
    fclose(b);
  }
}

// A file on a pipe (`cat FILE | zvkdump /dev/stdin`) gives the tree, the
// picture, a column and the messages that the file gives, read through a
// scratch file without a name in TMPDIR (the folder is empty again after
// every run), and the same where TMPDIR holds no folder (read into memory).
TEST(ZvkdumpReader, AFileOnAPipeGivesWhatTheFileGives) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  TempDir dir;
  const RunResult made =
      runProcess({TRELVANE_EXE, "-q", "-run", "1-4", "-tf", "0.05", "-o", "ens.zvk"}, dir.path);
  ASSERT_EQ(made.status, 0) << made.err;
  writeFile(dir.path + "/one.zvk", real.bytes);
  writeFile(dir.path + "/cut.zvk", Bytes(real.bytes.begin(), real.bytes.begin() + 5000));
  ASSERT_EQ(mkdir((dir.path + "/scratch").c_str(), 0700), 0);
  const auto viaShell = [&dir](const std::string& command, const std::string& tmpdir) {
    RunOptions options;
    options.exe = "/bin/sh";
    options.workDir = dir.path;
    options.env = {{"TMPDIR", tmpdir}};
    const ProgramRun run = runProgram({"-c", command}, options);
    return RunResult{run.termSignal == 0 && !run.timedOut, run.exitStatus, run.out, run.err};
  };
  const std::string zvkdump = ZVKDUMP_EXE;
  const std::vector<std::vector<std::string>> views = {
      {}, {"--svg", "OUT"}, {"--csv", "AWGN.signals.values", "--column", "3"}};
  for (const char* file : {"one.zvk", "ens.zvk", "cut.zvk"}) {
    for (const std::vector<std::string>& view : views) {
      if (view.size() == 4 && std::string(file) != "ens.zvk") {
        continue;
      }
      std::string options;
      for (const std::string& word : view) {
        options += " " + (word == "OUT" ? std::string("file.svg") : word);
      }
      const RunResult direct = viaShell(zvkdump + options + " " + file, dir.path + "/scratch");
      for (const std::string& tmpdir : {dir.path + "/scratch", dir.path + "/none"}) {
        SCOPED_TRACE(std::string(file) + options + ", TMPDIR " + tmpdir);
        std::string piped = options;
        if (!view.empty() && view[0] == "--svg") {
          piped = " --svg pipe.svg";
        }
        const RunResult r =
            viaShell("cat " + std::string(file) + " | " + zvkdump + piped + " /dev/stdin", tmpdir);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, direct.status) << r.err;
        const auto named = [](std::string text, const std::string& from, const std::string& to) {
          for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
          }
          return text;
        };
        EXPECT_EQ(named(r.out, "/dev/stdin", "F"), named(direct.out, file, "F"));
        EXPECT_EQ(named(r.err, "/dev/stdin", "F"), named(direct.err, file, "F"));
        if (piped == " --svg pipe.svg" && direct.status == 0) {
          EXPECT_EQ(named(readText(dir.path + "/pipe.svg"), "/dev/stdin", "F"),
                    named(readText(dir.path + "/file.svg"), file, "F"));
        }
        DIR* scratch = opendir((dir.path + "/scratch").c_str());
        ASSERT_NE(scratch, nullptr);
        size_t entries = 0;
        while (const dirent* entry = readdir(scratch)) {
          entries += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
        }
        closedir(scratch);
        EXPECT_EQ(entries, 0u);
      }
    }
  }
}

// A file-size limit (ulimit -f) below what zvkdump writes is a write that
// fails, said in one line with status 1, not a process ended by SIGXFSZ:
// neither the picture's new file beside OUT.svg nor the scratch file of a
// pipe is left behind.
TEST(ZvkdumpReader, AFileSizeLimitIsAFailedWriteNotAKilledProcess) {
  const RealFile& real = realFile();
  ASSERT_TRUE(real.made) << real.why;
  const long long kLimit = 2048;
  ASSERT_GT(real.bytes.size(), static_cast<size_t>(2 * kLimit));
  const std::string zvkdump = ZVKDUMP_EXE;
  struct Case {
    const char* what;
    std::string command;
    std::string said;  // the one line's end, after "zvkdump: "
  } cases[] = {
      {"the picture", zvkdump + " --svg p.svg one.zvk", "p.svg: cannot write the picture: "},
      {"a pipe's scratch file", "cat one.zvk | " + zvkdump + " /dev/stdin",
       "/dev/stdin: cannot keep the bytes read after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.path + "/one.zvk", real.bytes);
    ASSERT_EQ(mkdir((dir.path + "/scratch").c_str(), 0700), 0);
    RunOptions options;
    options.exe = "/bin/sh";
    options.workDir = dir.path;
    options.env = {{"TMPDIR", dir.path + "/scratch"}};
    options.fileSizeLimit = kLimit;
    const ProgramRun run = runProgram({"-c", c.command}, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1) << "ended by signal " << run.termSignal;
    EXPECT_EQ(run.err.rfind("zvkdump: " + c.said, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(strerror(EFBIG)), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"one.zvk", "scratch"}));
    EXPECT_TRUE(listDir(dir.path + "/scratch").empty());
  }
}

// Every layout, plain and compressed, read at offsets with every compressed
// variable inflated again whenever its values are read, gives the values
// of the file held in memory; a cursor reads a compressed part backwards
// too, inflating it from its start again.
TEST(ZvkdumpReader, ValuesReadAtOffsetsAreThoseHeldInMemory) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    const Bytes rich = richFile(bigEndian);
    ZdFile held;
    ZdFile streamed;
    ZdError err;
    ASSERT_TRUE(zd_Parse(rich.data(), rich.size(), zd_Inflater(), &held, &err)) << err.text;
    const ZdSource source = {readFromBytes, const_cast<Bytes*>(&rich), rich.size(), 0};
    ASSERT_TRUE(zd_ParseSource(&source, zd_Inflater(), &streamed, &err)) << err.text;
    EXPECT_EQ(streamed.nVars, held.nVars);
    EXPECT_EQ(streamed.nUnreadable, held.nUnreadable);
    std::vector<const ZdArray*> a;
    std::vector<const ZdArray*> b;
    zd_WalkArrays(&held, collectNumeric, &a);
    zd_WalkArrays(&streamed, collectNumeric, &b);
    ASSERT_EQ(a.size(), b.size());
    ZdCursor ca;
    ZdCursor cb;
    zd_CursorStart(&ca, &held.access);
    zd_CursorStart(&cb, &streamed.access);
    size_t packed = 0;
    for (size_t i = 0; i < a.size(); i++) {
      SCOPED_TRACE(i);
      packed += b[i]->re.packedOffset != 0 && b[i]->re.bytes == nullptr ? 1 : 0;
      for (int imaginary = 0; imaginary < (a[i]->isComplex ? 2 : 1); imaginary++) {
        const ZdPart* pa = imaginary != 0 ? &a[i]->im : &a[i]->re;
        const ZdPart* pb = imaginary != 0 ? &b[i]->im : &b[i]->re;
        const std::vector<double> va = valuesOf(&ca, pa);
        const std::vector<double> vb = valuesOf(&cb, pb);
        ASSERT_EQ(va.size(), vb.size());
        for (size_t k = 0; k < va.size(); k++) {
          EXPECT_EQ(bitsOf(va[k]), bitsOf(vb[k])) << k;
        }
        if (vb.size() >= 2) {
          double last = 0.0;
          double first = 0.0;
          ASSERT_TRUE(zd_ReadDoubles(&cb, pb, vb.size() - 1, 1, &last, &err)) << err.text;
          ASSERT_TRUE(zd_ReadDoubles(&cb, pb, 0, 1, &first, &err)) << err.text;
          EXPECT_EQ(bitsOf(last), bitsOf(vb.back()));
          EXPECT_EQ(bitsOf(first), bitsOf(vb[0]));
        }
      }
    }
    EXPECT_GT(packed, zd_ReadsCompressed() ? 10u : 0u);  // the compressed ones stayed compressed
    zd_CursorEnd(&ca);
    zd_CursorEnd(&cb);
    zd_FreeFile(&held);
    zd_FreeFile(&streamed);
  }
}

// The histogram's bins and counts are those of the set of values: added in
// any order, in pieces merged in any order, they are the same.
TEST(ZvkdumpHistogram, TheSameBinsWhateverTheOrder) {
  std::mt19937 random(3);
  std::normal_distribution<double> gauss(1.0, 3.0);
  std::vector<double> v(20000);
  for (double& x : v) {
    x = gauss(random);
  }
  v[17] = 1e-300;  // a tiny value and a far one widen the bins as they come
  v[19000] = -4000.0;
  static ZdHistogram whole;
  zd_HistogramStart(&whole);
  zd_HistogramAdd(&whole, v.data(), v.size());
  ZdDisplayBins expected;
  zd_HistogramDisplay(&whole, &expected);
  ASSERT_GT(expected.count, 8);
  for (int trial = 0; trial < 4; trial++) {
    SCOPED_TRACE(trial);
    std::vector<double> shuffled = v;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    static ZdHistogram parts[3];
    static ZdHistogram merged;
    zd_HistogramStart(&merged);
    for (int p = 0; p < 3; p++) {
      zd_HistogramStart(&parts[p]);
      const size_t from = shuffled.size() * p / 3;
      const size_t to = shuffled.size() * (p + 1) / 3;
      zd_HistogramAddFinite(&parts[p], shuffled.data() + from, to - from);
    }
    for (int p : {2, 0, 1}) {
      zd_HistogramMerge(&merged, &parts[p]);
    }
    ZdDisplayBins bins;
    zd_HistogramDisplay(&merged, &bins);
    EXPECT_EQ(merged.exponent, whole.exponent);
    EXPECT_EQ(merged.total, whole.total);
    ASSERT_EQ(bins.count, expected.count);
    EXPECT_EQ(bins.first, expected.first);
    EXPECT_EQ(bins.width, expected.width);
    for (int b = 0; b < bins.count; b++) {
      EXPECT_EQ(bins.counts[b], expected.counts[b]) << b;
    }
  }
}

// ------------------------------------------------------------ ensembles

// An ensemble of `cols` realisations of `rows` samples: the gain N(0.25,
// 0.5), the output zero in two rows of five and N(0, 1) in the others.
struct Realisations {
  size_t rows;
  size_t cols;
  std::vector<double> output;
  std::vector<double> gain;
};

Realisations someRealisations(size_t rows, size_t cols) {
  Realisations r{rows, cols, {}, {}};
  std::mt19937 random(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (size_t i = 0; i < rows * cols; i++) {
    r.gain.push_back(0.25 + 0.5 * gauss(random));
    r.output.push_back(i % 5 < 2 ? 0.0 : gauss(random));
  }
  return r;
}

zvkbuild::RunRecordField numberField(const std::string& name, std::vector<double> values,
                                     bool row = false) {
  zvkbuild::RunRecordField f;
  f.name = name;
  f.dims = {row ? 1u : static_cast<uint32_t>(values.size()),
            row ? static_cast<uint32_t>(values.size()) : 1u};
  f.values = values;
  return f;
}

// The program's file of columns [first, first + n) of the realisations, the
// k-th of them run first + k + 1, made with gain2 0.5 and noise2Mean 0.5.
Bytes realisationsFile(const Realisations& r, size_t first, size_t n) {
  zvkbuild::ProgramFile f;
  f.rows = static_cast<uint32_t>(r.rows);
  f.cols = static_cast<uint32_t>(n);
  for (size_t k = 0; k < 1000 && k < r.rows; k++) {
    f.tout.push_back(static_cast<double>(r.rows - std::min<size_t>(1000, r.rows) + k) * 0.0002);
  }
  f.output.assign(r.output.begin() + first * r.rows, r.output.begin() + (first + n) * r.rows);
  f.gain.assign(r.gain.begin() + first * r.rows, r.gain.begin() + (first + n) * r.rows);
  zvkbuild::RunRecordField version;
  version.name = "version";
  version.isText = true;
  version.text = "1.1.0 (test)";
  std::vector<double> runs;
  std::vector<double> states;
  for (size_t k = 0; k < n; k++) {
    runs.push_back(static_cast<double>(first + k + 1));
    states.push_back(1000.0 + static_cast<double>(first + k));
  }
  f.record = {version,
              numberField("finalTime", {static_cast<double>(r.rows - 1) * 0.0002}),
              numberField("run", runs, true),
              numberField("noise1Seed", {41}),
              numberField("noise2Seed", {41}),
              numberField("noise2Mean", {0.5}),
              numberField("noise2StdDev", {1}),
              numberField("gain2", {0.5}),
              numberField("bias2", {0}),
              numberField("noise1StartState", states, true),
              numberField("noise2StartState", states, true)};
  return zvkbuild::programFile(Encoder{false}, f);
}

struct FoundArray {
  const char* path;
  const ZdArray* array;
};

bool findArrayAt(void* context, const ZdArray* a, const char* path, int) {
  FoundArray* found = static_cast<FoundArray*>(context);
  if (strcmp(path, found->path) == 0) {
    found->array = a;
    return false;
  }
  return true;
}

const ZdArray* arrayAt(const ZdFile* file, const char* path) {
  FoundArray found{path, nullptr};
  zd_WalkArrays(file, findArrayAt, &found);
  return found.array;
}

// The analysis of the signal at `path` of the opened files, their columns
// one after another.
bool analyse(const std::vector<ZdOpenFile*>& files, const char* path, ZdWorkers* workers,
             ZdAnalysis* a, std::vector<ZdColumnRef>* refs) {
  for (ZdOpenFile* f : files) {
    const ZdArray* array = arrayAt(&f->file, path);
    for (size_t c = 0; c < zd_MatrixCols(array); c++) {
      refs->push_back({&f->file.access, &array->re, c * zd_MatrixRows(array)});
    }
  }
  ZdSignalSource source;
  memset(&source, 0, sizeof source);
  source.rows = zd_MatrixRows(arrayAt(&files[0]->file, path));
  source.columns = refs->size();
  source.re = refs->data();
  source.time = zd_TimeAxis(&files[0]->file, source.rows);
  source.timeAccess = &files[0]->file.access;
  ZdError err;
  const bool ok = zd_Analyse(workers, &source, a, &err);
  EXPECT_TRUE(ok) << err.text;
  return ok;
}

double meanOf(const double* v, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; i++) {
    sum += v[i];
  }
  return sum / static_cast<double>(n);
}

double stdOf(const double* v, size_t n) {
  const double m = meanOf(v, n);
  double squares = 0.0;
  for (size_t i = 0; i < n; i++) {
    squares += (v[i] - m) * (v[i] - m);
  }
  return std::sqrt(squares / static_cast<double>(n - 1));
}

void expectClose(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

// The numbers of the ensemble panel against a straight computation: each
// realisation's mean and deviation, the pooled ones, the correlations
// between the sampled realisations, the averaged spectrum (where every
// segment is taken), the band of the realisations' means and deviations
// per pixel column, and the zeros held apart; for shapes of one block of
// rows and realisations, of several of each (and a short last one), and of
// more realisations than a round of the pass takes.
void expectStraightNumbers(size_t rows, size_t cols) {
  TempDir dir;
  const Realisations r = someRealisations(rows, cols);
  writeFile(dir.path + "/e.zvk", realisationsFile(r, 0, cols));
  static ZdOpenFile open;
  ZdError err;
  ASSERT_TRUE(zd_OpenFile((dir.path + "/e.zvk").c_str(), &open, &err)) << err.text;
  static ZdAnalysis gain;
  static ZdAnalysis output;
  std::vector<ZdColumnRef> refs;
  std::vector<ZdColumnRef> outputRefs;
  ASSERT_TRUE(analyse({&open}, "AWGN.signals.values", nullptr, &gain, &refs));
  ASSERT_TRUE(analyse({&open}, "RayleighPDFOutput.signals.values", nullptr, &output, &outputRefs));
  const size_t n = r.rows;
  for (size_t c = 0; c < r.cols; c++) {
    expectClose(gain.columnMean[c], meanOf(&r.gain[c * n], n), "a realisation's mean");
    expectClose(gain.columnStd[c], stdOf(&r.gain[c * n], n), "a realisation's std");
  }
  expectClose(zd_MomentsMean(&gain.all), meanOf(r.gain.data(), r.gain.size()), "pooled mean");
  expectClose(zd_MomentsStd(&gain.all), stdOf(r.gain.data(), r.gain.size()), "pooled std");
  ASSERT_EQ(gain.nSampled, static_cast<int>(std::min<size_t>(cols, ZD_MOST_SAMPLED)));
  EXPECT_EQ(gain.correlationRows, n);
  for (int i = 0; i < gain.nSampled; i++) {
    for (int j = 0; j < gain.nSampled; j++) {
      const double* x = &r.gain[gain.sampled[i] * n];
      const double* y = &r.gain[gain.sampled[j] * n];
      const double mx = meanOf(x, n);
      const double my = meanOf(y, n);
      double sxy = 0.0;
      double sxx = 0.0;
      double syy = 0.0;
      for (size_t k = 0; k < n; k++) {
        sxy += (x[k] - mx) * (y[k] - my);
        sxx += (x[k] - mx) * (x[k] - mx);
        syy += (y[k] - my) * (y[k] - my);
      }
      expectClose(gain.correlation[i][j], sxy / std::sqrt(sxx * syy), "a correlation");
    }
  }
  // Welch over each realisation, averaged, where every segment is taken.
  EXPECT_TRUE(gain.psdHertz);
  const size_t L = gain.psdLength;
  const size_t perColumn = (n - L) / (L / 2) + 1;
  EXPECT_EQ(gain.psdAvailable, perColumn * cols);
  if (gain.psdSegments == gain.psdAvailable) {
    std::vector<double> mean(L / 2 + 1, 0.0);
    for (size_t c = 0; c < r.cols; c++) {
      std::vector<double> psd(L / 2 + 1);
      ASSERT_EQ(zd_WelchPsd(&r.gain[c * n], n, 5000.0, L, psd.data()), perColumn);
      for (size_t k = 0; k <= L / 2; k++) {
        mean[k] += psd[k] / static_cast<double>(r.cols);
      }
    }
    for (size_t k = 0; k <= L / 2; k++) {
      EXPECT_NEAR(gain.psd[k], mean[k], 1e-9 * mean[k]) << k;
    }
  }
  // The rows' mean and mean +- std across the realisations, per pixel column.
  std::vector<double> low(ZD_PLOT_COLUMNS, INFINITY);
  std::vector<double> high(ZD_PLOT_COLUMNS, -INFINITY);
  std::vector<double> bandHigh(ZD_PLOT_COLUMNS, -INFINITY);
  std::vector<double> meanSum(ZD_PLOT_COLUMNS, 0.0);
  std::vector<double> stdSum(ZD_PLOT_COLUMNS, 0.0);
  std::vector<double> rowsIn(ZD_PLOT_COLUMNS, 0.0);
  for (size_t k = 0; k < n; k++) {
    std::vector<double> row;
    for (size_t c = 0; c < r.cols; c++) {
      row.push_back(r.gain[c * n + k]);
    }
    const double x = static_cast<double>(k) * 0.0002;
    const int p =
        std::min(ZD_PLOT_COLUMNS - 1,
                 static_cast<int>((x - gain.xLo) / (gain.xHi - gain.xLo) * ZD_PLOT_COLUMNS));
    const double m = meanOf(row.data(), row.size());
    low[p] = std::min(low[p], m);
    high[p] = std::max(high[p], m);
    bandHigh[p] = std::max(bandHigh[p], m + stdOf(row.data(), row.size()));
    meanSum[p] += m;
    stdSum[p] += stdOf(row.data(), row.size()) * stdOf(row.data(), row.size());
    rowsIn[p] += 1.0;
  }
  for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
    if (rowsIn[p] == 0.0) {
      EXPECT_TRUE(std::isnan(gain.meanAverage[p]) && std::isnan(gain.stdAverage[p])) << p;
      continue;
    }
    expectClose(gain.meanAverage[p], meanSum[p] / rowsIn[p], "the mean row mean of a pixel column");
    expectClose(gain.stdAverage[p], std::sqrt(stdSum[p] / rowsIn[p]),
                "the root mean row variance of a pixel column");
    expectClose(gain.meanLow[p], low[p], "the least row mean of a pixel column");
    expectClose(gain.meanHigh[p], high[p], "the largest row mean of a pixel column");
    expectClose(gain.bandHigh[p], bandHigh[p], "the top of the band of a pixel column");
  }
  // The output's zeros: one cluster, counted exactly, the rest's moments
  // those of the other values.
  ASSERT_EQ(output.nClusters, 1);
  EXPECT_EQ(output.clusterValue[0], 0.0);
  EXPECT_EQ(output.clusterCount[0], r.rows * r.cols * 2 / 5);
  std::vector<double> rest;
  for (double v : r.output) {
    if (v != 0.0) {
      rest.push_back(v);
    }
  }
  expectClose(zd_MomentsMean(&output.rest), meanOf(rest.data(), rest.size()), "the rest's mean");
  expectClose(zd_MomentsStd(&output.rest), stdOf(rest.data(), rest.size()), "the rest's std");
  EXPECT_EQ(output.histogram.total, rest.size());
  zd_FreeAnalysis(&gain);
  zd_FreeAnalysis(&output);
  zd_CloseFile(&open);
}

TEST(ZvkdumpEnsemble, ThePanelsNumbersAreThoseOfAStraightComputation) {
  const size_t shapes[][2] = {{3000, 7}, {9000, 37}, {600, 1100}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape[0]) + " x " + std::to_string(shape[1]));
    expectStraightNumbers(shape[0], shape[1]);
  }
}

// The same bits in every field (the records' padding aside, which copies
// leave as they find it).
bool sameBits(double x, double y) { return memcmp(&x, &y, sizeof x) == 0; }

void expectSameMoments(const ZdMoments& got, const ZdMoments& want) {
  EXPECT_TRUE(sameBits(got.count, want.count) && sameBits(got.mean, want.mean) &&
              sameBits(got.m2, want.m2) && sameBits(got.min, want.min) &&
              sameBits(got.max, want.max) && got.shift == want.shift);
}

// The analysis is the same bits on any number of threads, with the pieces
// handed out in any order, and of the realisations in one file or in a
// file each.
TEST(ZvkdumpEnsemble, TheSameNumbersOnEveryThreadCountAndFromSeveralFiles) {
  TempDir dir;
  const Realisations r = someRealisations(9000, 5);
  writeFile(dir.path + "/e.zvk", realisationsFile(r, 0, 5));
  std::vector<ZdOpenFile*> single = {new ZdOpenFile};
  std::vector<ZdOpenFile*> several;
  ZdError err;
  ASSERT_TRUE(zd_OpenFile((dir.path + "/e.zvk").c_str(), single[0], &err)) << err.text;
  for (size_t c = 0; c < 5; c++) {
    const std::string path = dir.path + "/run_" + std::to_string(c + 1) + ".zvk";
    writeFile(path, realisationsFile(r, c, 1));
    several.push_back(new ZdOpenFile);
    ASSERT_TRUE(zd_OpenFile(path.c_str(), several.back(), &err)) << err.text;
  }
  // The file with every variable compressed, none held in memory: its
  // blocks read in order, on one thread, into the same numbers.
  const Bytes plain = realisationsFile(r, 0, 5);
  Bytes packedBytes(plain.begin(), plain.begin() + 128);
  for (size_t at = 128; at < plain.size() && zd_ReadsCompressed();) {
    const size_t n = 8 + wordAt(Encoder{false}, plain, at + 4);
    append(&packedBytes,
           compressed(Encoder{false}, Bytes(plain.begin() + at, plain.begin() + at + n)));
    at += n;
  }
  std::vector<ZdOpenFile*> packed = {new ZdOpenFile};
  memset(packed[0], 0, sizeof(ZdOpenFile));
  const ZdSource source = {readFromBytes, &packedBytes, packedBytes.size(), 0};
  ASSERT_TRUE(zd_ParseSource(&source, zd_Inflater(), &packed[0]->file, &err)) << err.text;
  ZdWorkers* workers = zd_WorkersStart(4);
  ASSERT_NE(workers, nullptr);
  zd_WorkersScramble(workers, 1);
  static ZdAnalysis a[4];
  std::vector<ZdColumnRef> refs[4];
  const char* path = "RayleighPDFOutput.signals.values";
  ASSERT_TRUE(analyse(single, path, nullptr, &a[0], &refs[0]));
  ASSERT_TRUE(analyse(single, path, workers, &a[1], &refs[1]));
  ASSERT_TRUE(analyse(several, path, workers, &a[2], &refs[2]));
  ASSERT_TRUE(analyse(packed, path, workers, &a[3], &refs[3]));
  EXPECT_TRUE(!zd_ReadsCompressed() ||
              (refs[3][0].part->bytes == nullptr && refs[3][0].part->packedOffset != 0));
  const char* what[] = {"", "four threads", "a file each", "compressed"};
  for (int k = 1; k < (zd_ReadsCompressed() ? 4 : 3); k++) {
    SCOPED_TRACE(what[k]);
    expectSameMoments(a[k].all, a[0].all);
    expectSameMoments(a[k].rest, a[0].rest);
    EXPECT_EQ(memcmp(a[k].clusterCount, a[0].clusterCount, sizeof a[0].clusterCount), 0);
    EXPECT_EQ(memcmp(a[k].columnMean, a[0].columnMean, 5 * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a[k].columnStd, a[0].columnStd, 5 * sizeof(double)), 0);
    EXPECT_EQ(memcmp(a[k].correlation, a[0].correlation, sizeof a[0].correlation), 0);
    EXPECT_EQ(memcmp(a[k].psd, a[0].psd, sizeof a[0].psd), 0);
    EXPECT_EQ(memcmp(a[k].meanLow, a[0].meanLow, sizeof a[0].meanLow), 0);
    EXPECT_EQ(memcmp(a[k].bandHigh, a[0].bandHigh, sizeof a[0].bandHigh), 0);
    ZdDisplayBins mine;
    ZdDisplayBins first;
    zd_HistogramDisplay(&a[k].histogram, &mine);
    zd_HistogramDisplay(&a[0].histogram, &first);
    EXPECT_EQ(mine.count, first.count);
    EXPECT_TRUE(sameBits(mine.first, first.first) && sameBits(mine.width, first.width));
    EXPECT_EQ(memcmp(mine.counts, first.counts, sizeof mine.counts), 0);
  }
  for (ZdAnalysis& analysis : a) {
    zd_FreeAnalysis(&analysis);
  }
  zd_WorkersStop(workers);
  zd_FreeFile(&packed[0]->file);
  delete packed[0];
  for (ZdOpenFile* f : single) {
    zd_CloseFile(f);
    delete f;
  }
  for (ZdOpenFile* f : several) {
    zd_CloseFile(f);
    delete f;
  }
}

// The tree of an ensemble: each signal's shape, the statistics over all
// its values, and the spread of its realisations' means and deviations.
// One run's signal, compressed and read in order on one thread, and plain
// on four threads: the same numbers (its units, pixel columns, spectrum).
TEST(ZvkdumpSvg, ACompressedRunGivesTheNumbersOfThePlainOne) {
  if (!zd_ReadsCompressed()) {
    GTEST_SKIP() << "a build without zlib";
  }
  const Encoder e{false};
  std::mt19937 random(17);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> x(200000);
  for (size_t i = 0; i < x.size(); i++) {
    x[i] = i % 7 == 0 ? 0.0 : gauss(random);
  }
  x[77777] = NAN;
  Bytes plain = header(e);
  append(&plain, column(e, "x", x));
  Bytes packedBytes = header(e);
  append(&packedBytes, compressed(e, column(e, "x", x)));
  ZdOpenFile files[2];
  memset(files, 0, sizeof files);
  ZdError err;
  const ZdSource sources[2] = {{readFromBytes, &plain, plain.size(), 0},
                               {readFromBytes, &packedBytes, packedBytes.size(), 0}};
  static ZdAnalysis a[2];
  std::vector<ZdColumnRef> refs[2];
  ZdWorkers* workers = zd_WorkersStart(4);
  ASSERT_NE(workers, nullptr);
  for (int k = 0; k < 2; k++) {
    ASSERT_TRUE(zd_ParseSource(&sources[k], zd_Inflater(), &files[k].file, &err)) << err.text;
    ASSERT_TRUE(analyse({&files[k]}, "x", workers, &a[k], &refs[k]));
  }
  EXPECT_TRUE(refs[1][0].part->bytes == nullptr && refs[1][0].part->packedOffset != 0);
  expectSameMoments(a[1].all, a[0].all);
  expectSameMoments(a[1].rest, a[0].rest);
  EXPECT_EQ(a[1].nan, 1u);
  EXPECT_EQ(a[1].nan, a[0].nan);
  EXPECT_EQ(memcmp(a[1].clusterCount, a[0].clusterCount, sizeof a[0].clusterCount), 0);
  EXPECT_EQ(memcmp(a[1].low, a[0].low, sizeof a[0].low), 0);
  EXPECT_EQ(memcmp(a[1].high, a[0].high, sizeof a[0].high), 0);
  EXPECT_EQ(memcmp(a[1].psd, a[0].psd, sizeof a[0].psd), 0);
  ZdDisplayBins bins[2];
  for (int k = 0; k < 2; k++) {
    zd_HistogramDisplay(&a[k].histogram, &bins[k]);
  }
  EXPECT_EQ(bins[1].count, bins[0].count);
  EXPECT_TRUE(sameBits(bins[1].first, bins[0].first) && sameBits(bins[1].width, bins[0].width));
  EXPECT_EQ(memcmp(bins[1].counts, bins[0].counts, sizeof bins[0].counts), 0);
  zd_WorkersStop(workers);
  for (int k = 0; k < 2; k++) {
    zd_FreeAnalysis(&a[k]);
    zd_FreeFile(&files[k].file);
  }
}

// This build's inflater, counting the bytes it gives.
std::atomic<size_t> inflatedBytes{0};

int countingInflate(void* stream, const unsigned char* in, size_t inSize, size_t* used,
                    unsigned char* out, size_t outSize, size_t* got) {
  const int status = zd_Inflater()->inflate(stream, in, inSize, used, out, outSize, got);
  inflatedBytes += *got;
  return status;
}

// An ensemble in one compressed element too large to be kept inflated is
// inflated a few times over, however many row blocks and segments it has,
// and gives the numbers of the plain matrix. Two ways back to the start of
// the element are watched: the columns of a row block lie apart in it, so
// one cursor for them all would go back at every block (a picture of 3
// million rows of 2 columns took 19 s, not 0.6); and the spectrum's
// segments overlap by half where all are taken, so reading each whole
// would go back at every segment (a 27 MB file's picture took 73 s, not
// 0.8). Here: 61 MB and 2.2 GB inflated for a 4 MB element.
TEST(ZvkdumpEnsemble, ACompressedEnsembleIsInflatedForwardsColumnByColumn) {
  if (!zd_ReadsCompressed()) {
    GTEST_SKIP() << "a build without zlib";
  }
  const Encoder e{false};
  const size_t rows = 16 * 16384;  // many row blocks
  const size_t cols = 2;
  const Realisations r = someRealisations(rows, cols);
  const Bytes matrix = numeric(e, ZD_CLASS_DOUBLE, {static_cast<uint32_t>(rows), 2}, "x",
                               ZD_ELEM_DOUBLE, doubles(e, r.gain));
  Bytes plain = header(e);
  append(&plain, matrix);
  Bytes packedBytes = header(e);
  append(&packedBytes, compressed(e, matrix));
  ZdInflater counting = *zd_Inflater();
  counting.inflate = countingInflate;
  ZdOpenFile files[2];
  memset(files, 0, sizeof files);
  ZdError err;
  const ZdSource sources[2] = {{readFromBytes, &plain, plain.size(), 0},
                               {readFromBytes, &packedBytes, packedBytes.size(), 0}};
  static ZdAnalysis a[2];
  std::vector<ZdColumnRef> refs[2];
  ZdWorkers* workers = zd_WorkersStart(4);
  ASSERT_NE(workers, nullptr);
  for (int k = 0; k < 2; k++) {
    ASSERT_TRUE(zd_ParseSource(&sources[k], &counting, &files[k].file, &err)) << err.text;
    inflatedBytes = 0;
    ASSERT_TRUE(analyse({&files[k]}, "x", workers, &a[k], &refs[k]));
  }
  EXPECT_TRUE(refs[1][0].part->bytes == nullptr && refs[1][0].part->packedOffset != 0);
  EXPECT_LE(inflatedBytes.load(), (2 * cols + 1) * matrix.size());
  expectSameMoments(a[1].all, a[0].all);
  EXPECT_EQ(memcmp(a[1].psd, a[0].psd, sizeof a[0].psd), 0);
  zd_WorkersStop(workers);
  for (int k = 0; k < 2; k++) {
    zd_FreeAnalysis(&a[k]);
    zd_FreeFile(&files[k].file);
  }
}

TEST(ZvkdumpEnsemble, TheTreeShowsTheShapeAndTheSpreadOfTheColumns) {
  TempDir dir;
  const Realisations r = someRealisations(3000, 7);
  writeFile(dir.path + "/e.zvk", realisationsFile(r, 0, 7));
  const RunResult tree = dump({"e.zvk"}, dir.path);
  ASSERT_EQ(tree.status, 0) << tree.err;
  const std::string lines = linesAfter(tree.out, "AWGN.signals.values");
  EXPECT_NE(tree.out.find("\nAWGN.signals.values                   double  3000x7  count 21000 "
                          "(3000 rows, 7 columns)\n"),
            std::string::npos)
      << lines;
  std::vector<double> means;
  std::vector<double> stds;
  for (size_t c = 0; c < r.cols; c++) {
    means.push_back(meanOf(&r.gain[c * r.rows], r.rows));
    stds.push_back(stdOf(&r.gain[c * r.rows], r.rows));
  }
  double all[2];
  double spread[8];
  ASSERT_EQ(sscanf(lines.c_str(),
                   "    min %*s max %*s\n    mean %lf std %lf\n    first %*s last %*s\n"
                   "    column means min %lf max %lf\n mean %lf std %lf\n"
                   "    column stds min %lf max %lf\n mean %lf std %lf\n",
                   &all[0], &all[1], &spread[0], &spread[1], &spread[2], &spread[3], &spread[4],
                   &spread[5], &spread[6], &spread[7]),
            10)
      << lines;
  expectClose(all[0], meanOf(r.gain.data(), r.gain.size()), "the mean of all values");
  expectClose(all[1], stdOf(r.gain.data(), r.gain.size()), "the std of all values");
  const std::vector<double>* of[2] = {&means, &stds};
  for (int k = 0; k < 2; k++) {
    const std::vector<double>& v = *of[k];
    expectClose(spread[4 * k], *std::min_element(v.begin(), v.end()), "the least");
    expectClose(spread[4 * k + 1], *std::max_element(v.begin(), v.end()), "the largest");
    expectClose(spread[4 * k + 2], meanOf(v.data(), v.size()), "their mean");
    expectClose(spread[4 * k + 3], stdOf(v.data(), v.size()), "their std");
  }
}

// --csv of an ensemble: one line per row of every realisation, or with
// --column K the one realisation; a column that is not there is refused.
TEST(ZvkdumpEnsemble, CsvOfTheMatrixAndOfOneColumn) {
  TempDir dir;
  const Realisations r = someRealisations(50, 4);
  writeFile(dir.path + "/e.zvk", realisationsFile(r, 0, 4));
  const RunResult all = dump({"--csv", "AWGN.signals.values", "e.zvk"}, dir.path);
  ASSERT_EQ(all.status, 0) << all.err;
  std::string expected;
  std::string third = "\"time (s)\",\"AWGN.signals.values(:,3)\"\n";
  for (size_t k = 0; k < r.rows; k++) {
    char cell[40];
    for (size_t c = 0; c < r.cols; c++) {
      snprintf(cell, sizeof cell, c == 0 ? "%.17g" : ",%.17g", r.gain[c * r.rows + k]);
      expected += cell;
    }
    expected += "\n";
    snprintf(cell, sizeof cell, "%.17g", static_cast<double>(k) * 0.0002);
    char shortest[40];
    dec_FormatShortest(shortest, sizeof shortest, strtod(cell, nullptr));
    snprintf(cell, sizeof cell, ",%.17g\n", r.gain[2 * r.rows + k]);
    third += shortest + std::string(cell);
  }
  EXPECT_EQ(all.out, expected);
  const RunResult one = dump(
      {"--csv", "AWGN.signals.values", "--column", "3", "--header", "--time", "e.zvk"}, dir.path);
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, third);
  const RunResult none = dump({"--csv", "AWGN.signals.values", "--column", "5", "e.zvk"}, dir.path);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "zvkdump: e.zvk: \"AWGN.signals.values\" has 4 columns: there is no column 5\n");
}

// The picture renders where rsvg-convert is installed; skipped, with a
// notice, where it is not.
void expectRenders(const std::string& svgPath) {
  static const bool renderer = system("command -v rsvg-convert > /dev/null 2>&1") == 0;
  if (!renderer) {
    std::printf("[ notice ] rsvg-convert not found: the picture's rendering is not checked\n");
    return;
  }
  const std::string command = "rsvg-convert '" + svgPath + "' -o '" + svgPath + ".png' 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << svgPath;
  EXPECT_GT(readText(svgPath + ".png").size(), 1000u);
}

// A picture of many files keeps of each further file only its values'
// places, its structure let go, unless the values are held in memory (a
// small compressed variable, inflated once): whichever files are kept whole
// and whichever by their places, the picture is the same, byte for byte.
TEST(ZvkdumpEnsemble, SeveralFilesKeptByTheirValuesPlacesGiveTheSamePicture) {
  TempDir dir;
  const Realisations r = someRealisations(3000, 4);
  ASSERT_EQ(mkdir((dir.path + "/plain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path + "/mixed").c_str(), 0755), 0);
  std::vector<std::string> args = {"--svg", "s.svg"};
  for (size_t c = 0; c < r.cols; c++) {
    const std::string name = "run_" + std::to_string(c + 1) + ".zvk";
    args.push_back(name);
    const Bytes plain = realisationsFile(r, c, 1);
    writeFile(dir.path + "/plain/" + name, plain);
    Bytes mixed(plain.begin(), plain.begin() + 128);
    for (size_t at = 128; at < plain.size();) {
      const size_t n = 8 + wordAt(Encoder{false}, plain, at + 4);
      const Bytes element(plain.begin() + at, plain.begin() + at + n);
      append(&mixed,
             c % 2 == 1 && zd_ReadsCompressed() ? compressed(Encoder{false}, element) : element);
      at += n;
    }
    writeFile(dir.path + "/mixed/" + name, mixed);
  }
  const RunResult plain = dump(args, dir.path + "/plain");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const RunResult mixed = dump(args, dir.path + "/mixed");
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  const std::string svg = readText(dir.path + "/plain/s.svg");
  EXPECT_NE(svg.find(" \xC2\xB7 4 realisations \xC2\xB7 "), std::string::npos);
  EXPECT_TRUE(svg == readText(dir.path + "/mixed/s.svg"));

  // What is kept of each further file.
  ZdOpenFile open[3];
  ZdPictureFile files[3];
  ZdError err;
  const char* names[] = {"plain/run_1.zvk", "plain/run_2.zvk", "mixed/run_2.zvk"};
  for (int f = 0; f < 3; f++) {
    ASSERT_TRUE(zd_OpenFile((dir.path + "/" + names[f]).c_str(), &open[f], &err)) << err.text;
    files[f] = {names[f], &open[f], nullptr, 0};
  }
  ZdMaking making;
  zd_ReadMaking(&open[0].file, &making);
  ASSERT_TRUE(zd_TakeFurtherFile(&files[1], &open[1], &making));
  EXPECT_EQ(open[1].file.vars, nullptr);
  EXPECT_EQ(open[1].file.size, open[0].file.size);
  EXPECT_EQ(files[1].nParts, 2u);  // the two signals' values, in the file
  ASSERT_TRUE(zd_TakeFurtherFile(&files[2], &open[2], &making));
  if (zd_ReadsCompressed()) {
    EXPECT_NE(open[2].file.vars, nullptr);
    EXPECT_EQ(files[2].parts, nullptr);
  }
  EXPECT_EQ(making.runs, 3u);
  for (int f = 0; f < 3; f++) {
    zd_FreePictureFile(&files[f]);
    zd_CloseFile(&open[f]);
  }
}

// The picture of an ensemble file, and of its realisations in a file each
// given at once: the panels of an ensemble, what made it, the same drawing
// from both; files of another shape are refused in one line.
TEST(ZvkdumpEnsemble, PicturesOfAnEnsembleFileAndOfSeveralFiles) {
  TempDir dir;
  const Realisations r = someRealisations(6000, 6);
  writeFile(dir.path + "/e.zvk", realisationsFile(r, 0, 6));
  std::vector<std::string> runs = {"--svg", "s.svg"};
  for (size_t c = 0; c < r.cols; c++) {
    runs.push_back("run_" + std::to_string(c + 1) + ".zvk");
    writeFile(dir.path + "/" + runs.back(), realisationsFile(r, c, 1));
  }
  const RunResult one = dump({"--svg", "e.svg", "e.zvk"}, dir.path);
  ASSERT_EQ(one.status, 0) << one.err;
  const RunResult several = dump(runs, dir.path);
  ASSERT_EQ(several.status, 0) << several.err;
  const std::string e = readText(dir.path + "/e.svg");
  const std::string s = readText(dir.path + "/s.svg");
  for (const std::string& svg : {e, s}) {
    EXPECT_NE(svg.find(">random gain w2</text>"), std::string::npos);
    EXPECT_NE(svg.find(" \xC2\xB7 6 realisations \xC2\xB7 "), std::string::npos);
    EXPECT_NE(svg.find("runs 1 to 6  \xC2\xB7  seeds 41 and 41"), std::string::npos);
    EXPECT_NE(svg.find("off their defaults: noise2Mean 0.5, gain2 0.5"), std::string::npos);
    EXPECT_NE(svg.find(">correlations of the 6 realisations<"), std::string::npos);
    EXPECT_NE(svg.find(">pairwise correlations, 15 pairs<"), std::string::npos);
    EXPECT_NE(svg.find(">the realisations' means<"), std::string::npos);
    EXPECT_NE(svg.find("theory dashed"), std::string::npos);
    EXPECT_NE(svg.find(">\xE2\x89\x88"
                       "0 holds 40.0% (orange)<"),
              std::string::npos);
    EXPECT_LT(svg.size(), 400000u);
  }
  // Past the header, which names the files, the two are the same drawing,
  // but for the shape each panel names ("double 6000x6", "double 6000x1 in
  // each file").
  const auto panels = [](const std::string& svg) {
    std::string kept;
    for (size_t at = svg.find(">channel output y"); at < svg.size();) {
      const size_t end = svg.find('\n', at) + 1;
      const std::string line = svg.substr(at, end - at);
      if (line.find("  \xC2\xB7  double 6000x") == std::string::npos) {
        kept += line;
      }
      at = end;
    }
    return kept;
  };
  EXPECT_GT(panels(e).size(), 100000u);
  EXPECT_TRUE(panels(e) == panels(s));
  EXPECT_NE(s.find("  \xC2\xB7  double 6000x1 in each file \xC2\xB7 6 realisations"),
            std::string::npos);
  EXPECT_NE(s.find(">run_1.zvk \xE2\x80\xA6 run_6.zvk: 6 files of one shape</text>"),
            std::string::npos);
  expectRenders(dir.path + "/e.svg");
  expectRenders(dir.path + "/s.svg");

  // A file of other rows is refused, in one line naming it; nothing is written.
  const Realisations shorter = someRealisations(5000, 1);
  writeFile(dir.path + "/short.zvk", realisationsFile(shorter, 0, 1));
  const RunResult refused =
      dump({"--svg", "x.svg", "run_1.zvk", "run_2.zvk", "short.zvk"}, dir.path);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zvkdump: short.zvk: not of the shape of run_1.zvk: \"tout\" is double 1000x1 where "
            "the first file's is double 1000x1\n" == refused.err
                ? refused.err
                : "zvkdump: short.zvk: not of the shape of run_1.zvk: "
                  "\"RayleighPDFOutput.signals.values\" is double 5000x1 where the first file's "
                  "is double 6000x1\n");
  EXPECT_EQ(readText(dir.path + "/x.svg"), "");
}

// A filter of 101 taps that passes the pulse as it is.
std::string onePulseTaps() {
  std::string taps = "1";
  for (int k = 1; k < 101; k++) {
    taps += ",0";
  }
  return taps;
}

// What made a file, from its record: the run and its seeds and start
// states, the parameters off their defaults; a file without a record says
// it holds none.
TEST(ZvkdumpSvg, TheHeaderSaysWhatMadeTheFile) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"-tf", "0.1"},
       {"no trelvaneRun record: the file does not say which run made it (a run without -p or "
        "-run: every parameter at its default)"}},
      {{"-tf", "0.1", "-run", "3"},
       {"  \xC2\xB7  run 3  \xC2\xB7  seeds 41 and 41, start states ",
        "  \xC2\xB7  final time 0.1 s", ">every parameter at its default<"}},
      {{"-tf", "0.1", "-p", "gain2=0.5", "-p", "pulsePeriod=4"},
       {">off their defaults: gain2 0.5, pulsePeriod 4<"}},
      {{"-tf", "0.1", "-p", "filterNum=" + onePulseTaps()},
       {">off their defaults: filterNum (101 taps, not the Hilbert transformer's)<"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back().substr(0, 40));
    TempDir dir;
    std::vector<std::string> args = {TRELVANE_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = runProcess(args, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const RunResult r = dump({"--svg", "p.svg", "trelvane.zvk"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readText(dir.path + "/p.svg");
    for (const std::string& line : c.lines) {
      EXPECT_NE(svg.find(line), std::string::npos) << line;
    }
    // The output's typical stretch, once its delay line and filter are full.
    EXPECT_NE(svg.find(">detail: samples 101 to 400<"), std::string::npos);
  }
}

// The densities of the program's default run: the output's samples that
// the unfilled filter leaves all but zero are held apart, and the normal
// density fits the rest; a uniform signal is said to fit poorly.
TEST(ZvkdumpSvg, ALargeShareIsHeldApartAndAPoorFitIsSaid) {
  TempDir dir;
  const RunResult run = runProcess({TRELVANE_EXE, "-tf", "2"}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  Bytes uniform = header(Encoder{false});
  std::vector<double> ramp;
  for (int k = 0; k < 5000; k++) {
    ramp.push_back(k);
  }
  append(&uniform, column(Encoder{false}, "ramp", ramp));
  writeFile(dir.path + "/u.zvk", uniform);
  ASSERT_EQ(dump({"--svg", "t.svg", "trelvane.zvk"}, dir.path).status, 0);
  ASSERT_EQ(dump({"--svg", "u.svg", "u.zvk"}, dir.path).status, 0);
  const std::string t = readText(dir.path + "/t.svg");
  const std::string u = readText(dir.path + "/u.svg");
  const size_t gain = t.find(">random gain w2</text>");
  const size_t apart = t.find(" (orange)</text>");
  ASSERT_NE(apart, std::string::npos);
  EXPECT_LT(apart, gain);  // the output's, not the gain's
  EXPECT_EQ(t.find(" (orange)</text>", gain), std::string::npos);
  EXPECT_NE(t.find(">density of the rest, "), std::string::npos);
  EXPECT_NE(t.find("normal fit:", gain), std::string::npos);
  EXPECT_NE(u.find("normal fit poor"), std::string::npos);
  EXPECT_EQ(u.find("normal fit:"), std::string::npos);
  expectRenders(dir.path + "/t.svg");
}

// The lines of the statistics of values held in memory, as the tree
// prints them: of all, and for a matrix of `rows` rows the spread of its
// columns (zvkdump_stats_test.cpp checks zd_StatsOf against an exact
// reference).
std::string statsLines(const std::vector<double>& v, size_t rows) {
  ZdBins* bins = zd_BinsNew();
  const ZdStats s = zd_StatsOf(bins, v.data(), nullptr, v.size(), ZD_ELEM_DOUBLE);
  char left[32];
  char right[32];
  char line[160];
  zd_FormatValue(left, sizeof left, s.mean);
  zd_FormatValue(right, sizeof right, s.std);
  snprintf(line, sizeof line, "    mean  %-24s  std   %s\n", left, right);
  std::string lines = line;
  ZdSpread spreads[2];
  memset(spreads, 0, sizeof spreads);
  for (size_t c = 0; rows != 0 && c < v.size() / rows; c++) {
    const ZdStats column = zd_StatsOf(bins, &v[c * rows], nullptr, rows, ZD_ELEM_DOUBLE);
    zd_SpreadAdd(&spreads[0], column.mean);
    zd_SpreadAdd(&spreads[1], column.std);
  }
  for (int k = 0; rows != 0 && k < 2; k++) {
    zd_FormatValue(left, sizeof left, spreads[k].min);
    zd_FormatValue(right, sizeof right, spreads[k].max);
    snprintf(line, sizeof line, "    %-12s  min   %-24s  max   %s\n",
             k == 0 ? "column means" : "column stds", left, right);
    lines += line;
    zd_FormatValue(left, sizeof left, spreads[k].mean);
    zd_FormatValue(right, sizeof right, zd_SpreadStd(&spreads[k]));
    snprintf(line, sizeof line, "    %-12s  mean  %-24s  std   %s\n", "", left, right);
    lines += line;
  }
  zd_BinsFree(bins);
  return lines;
}

// The tree of a parsed file on `threads` threads (0: none), the pieces
// handed out scrambled or not.
std::string treeOf(const ZdFile* file, int threads, bool scrambled) {
  ZdWorkers* workers = threads == 0 ? nullptr : zd_WorkersStart(threads);
  zd_WorkersScramble(workers, scrambled ? 1 : 0);
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  char text[320] = "";
  EXPECT_TRUE(zd_PrintTree(out, "l.zvk", file, workers, text, sizeof text)) << text;
  fclose(out);
  std::string tree(buffer, size);
  free(buffer);
  zd_WorkersStop(workers);
  return tree;
}

// Parts cut into pieces (plain ones, whole short columns, pieces of long
// columns) on 1, 3 and 8 threads, handed out scrambled: the same lines as
// the statistics of the values in memory.
TEST(ZvkdumpTree, LargePartsGiveTheSameLinesOnEveryThreadCount) {
  TempDir dir;
  const Encoder e{false};
  std::mt19937 random(5);
  std::normal_distribution<double> gauss(3.0, 2.0);
  std::vector<double> a(1300000);
  for (double& x : a) {
    x = gauss(random);
  }
  a[12345] = NAN;
  std::vector<double> m(1200000);
  for (double& x : m) {
    x = gauss(random);
  }
  std::vector<double> w(1500 * 1000);
  for (size_t i = 0; i < w.size(); i++) {
    w[i] = gauss(random) * static_cast<double>(1 + i / 1000);
  }
  Bytes f = header(e);
  append(&f, column(e, "a", a));
  append(&f, numeric(e, 6, {400000, 3}, "m", 9, doubles(e, m)));
  append(&f, numeric(e, 6, {1000, 1500}, "w", 9, doubles(e, w)));
  writeFile(dir.path + "/l.zvk", f);
  static ZdOpenFile open;
  ZdError err;
  ASSERT_TRUE(zd_OpenFile((dir.path + "/l.zvk").c_str(), &open, &err)) << err.text;
  std::string texts[3];
  for (int k = 0; k < 3; k++) {
    texts[k] = treeOf(&open.file, k == 0 ? 0 : k == 1 ? 3 : 8, k == 2);
  }
  // The same parts compressed, each inflated forwards through its own
  // cursor (none held in memory).
  if (zd_ReadsCompressed()) {
    Bytes g = header(e);
    append(&g, compressed(e, column(e, "a", a)));
    append(&g, compressed(e, numeric(e, 6, {400000, 3}, "m", 9, doubles(e, m))));
    append(&g, compressed(e, numeric(e, 6, {1000, 1500}, "w", 9, doubles(e, w))));
    const ZdSource source = {readFromBytes, &g, g.size(), 0};
    ZdFile packed;
    ASSERT_TRUE(zd_ParseSource(&source, zd_Inflater(), &packed, &err)) << err.text;
    ASSERT_EQ(packed.vars[0].re.bytes, nullptr);
    const std::string body = texts[0].substr(texts[0].find('\n'));
    for (int threads : {0, 8}) {
      const std::string text = treeOf(&packed, threads, false);
      EXPECT_EQ(text.substr(text.find('\n')), body) << threads;
    }
    zd_FreeFile(&packed);
  }
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(texts[2], texts[0]);
  const std::string expected[] = {statsLines(a, 0), statsLines(m, 400000), statsLines(w, 1000)};
  const char* names[] = {"a", "m", "w"};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(names[k]);
    const std::string lines = linesAfter(texts[0], names[k]);
    const size_t mean = lines.find("    mean");
    const size_t first = lines.find("    first");
    ASSERT_NE(mean, std::string::npos) << lines;
    ASSERT_NE(first, std::string::npos) << lines;
    const size_t firstEnd = lines.find('\n', first) + 1;
    EXPECT_EQ(lines.substr(mean, first - mean) + lines.substr(firstEnd), expected[k]);
  }
  EXPECT_NE(texts[0].find("(1 NaN left out of min, max, mean and std)"), std::string::npos);
  zd_CloseFile(&open);
}

}  // namespace
