// Tests of the result file: the item writer byte for byte against the
// known layouts, its failure paths (short writes at every level, oversized
// elements, unhandled item kinds), the buffer fix-up (reorder, rotation,
// warnings, the temporary-file fallback), the end-of-run write with its
// messages and the fate of the file, the independent reader, and record
// variables written and read back by the reader the program shares with
// zvkdump.
//
// Log variables and structure log variables are built by hand with the
// logging's allocation wrappers, laid out the way the logging lays them out,
// so that the logging's own destroy functions free them. File tests run in
// a fresh temporary folder; the fixture restores the working directory.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "resultfile/resultfile.h"
#include "resultreader/resultreader.h"
#include "support/bits.h"
#include "support/zvk_reader.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// ---- Byte helpers ------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

uint32_t wordAt(const Bytes& b, size_t offset) {
  if (offset + 4 > b.size()) return 0xDEADBEEF;
  return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
         uint32_t(b[offset + 3]) << 24;
}

double doubleAt(const Bytes& b, size_t offset) {
  uint64_t bits = uint64_t(wordAt(b, offset)) | uint64_t(wordAt(b, offset + 4)) << 32;
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

std::string textAt(const Bytes& b, size_t offset, size_t length) {
  if (offset + length > b.size()) return "<past the end>";
  return std::string(reinterpret_cast<const char*>(&b[offset]), length);
}

Bytes readWholeFile(FILE* f) {
  Bytes out;
  fflush(f);
  rewind(f);
  uint8_t buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
    out.insert(out.end(), buffer, buffer + got);
  return out;
}

Bytes readWholeFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return Bytes();
  Bytes out = readWholeFile(f);
  fclose(f);
  return out;
}

// A new file without a name for the writer to write into, with an output
// at its start; bytes() reads back what it holds.
struct ScratchFile {
  RtFile file;
  ZvkOutput out;
  ScratchFile() {
    static int counter = 0;
    const std::string path =
        "/tmp/resultfile_test_out." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int nameTaken = 0;
    EXPECT_EQ(rt_CreateNewFile(path.c_str(), &file, &nameTaken), 0);
    unlink(path.c_str());
    out = zvk_OutputAt(&file, 0);
  }
  ~ScratchFile() { rt_CloseFile(&file); }
  Bytes bytes() {
    struct stat info;
    if (fstat(file.handle, &info) != 0) return Bytes();
    Bytes b(static_cast<size_t>(info.st_size));
    if (rt_ReadAt(&file, 0, b.data(), b.size()) != b.size()) return Bytes();
    return b;
  }
};

bool isPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Checks that the little-endian words at `offset` are `words`.
void expectWords(const Bytes& b, size_t offset, std::vector<uint32_t> words) {
  for (size_t i = 0; i < words.size(); i++) {
    EXPECT_EQ(wordAt(b, offset + 4 * i), words[i]) << "word " << i << " at offset " << offset;
  }
}

// A header made by the writer followed by `element`.
Bytes withHeader(const Bytes& element) {
  ScratchFile f;
  zvk_WriteHeader(&f.out);
  Bytes out = f.bytes();
  out.insert(out.end(), element.begin(), element.end());
  return out;
}

// Writes one item into an anonymous file and returns what the file holds.
Bytes writeItem(const void* record, int itemKind, int* result = nullptr) {
  ScratchFile f;
  ZvkItem item = {ELEM_ARRAY, 0, record};
  int r = zvk_WriteItem(&f.out, &item, itemKind);
  if (result != nullptr) *result = r;
  return f.bytes();
}

// ---- Records built the way the logging lays them out -----------------------

void setName(char* dest, const char* name) {
  memset(dest, 0, 64);
  strncpy(dest, name, 63);
}

LogVariable* newVar(const char* name, int dataType, int32_t nRows, int32_t nCols,
                    bool isComplex = false, bool allocateBuffers = true) {
  LogVariable* v = static_cast<LogVariable*>(log_Calloc(1, sizeof(LogVariable)));
  if (v == nullptr) abort();  // a fixture without memory cannot go on
  setName(v->name, name);
  v->nRows = nRows;
  v->nCols = nCols;
  v->nDims = 1;
  v->dims[0] = nCols;
  v->dataType = dataType;
  v->elementSize = static_cast<uint32_t>(rt_DataTypeSize(dataType));
  v->arrayClass = rt_DataTypeToClass(dataType);
  v->complexFlag = isComplex ? 0x800 : 0;
  v->frameSize = 1;
  v->decimation = 1;
  v->hitCount = -1;
  if (allocateBuffers) {
    size_t bytes = size_t(nRows) * size_t(nCols) * v->elementSize;
    v->re = log_Malloc(bytes);
    if (isComplex) v->im = log_Malloc(bytes);
  }
  return v;
}

// A double variable whose element k (row-major) of re is re[k] (and of im, im[k]).
LogVariable* newDoubleVar(const char* name, int32_t nRows, int32_t nCols,
                          const std::vector<double>& re, const std::vector<double>& im = {}) {
  LogVariable* v = newVar(name, DTYPE_DOUBLE, nRows, nCols, !im.empty());
  memcpy(v->re, re.data(), re.size() * 8);
  if (!im.empty()) memcpy(v->im, im.data(), im.size() * 8);
  return v;
}

std::vector<double> doublesOf(const void* buffer, size_t count) {
  std::vector<double> out(count);
  memcpy(out.data(), buffer, count * 8);
  return out;
}

// One allocation: the item record followed by its data.
ArrayDescriptor* newItem(const char* name, size_t dataBytes) {
  ArrayDescriptor* item =
      static_cast<ArrayDescriptor*>(log_Calloc(1, sizeof(ArrayDescriptor) + dataBytes));
  if (item == nullptr) abort();
  setName(item->name, name);
  item->re = dataBytes > 0 ? static_cast<void*>(item + 1) : nullptr;
  return item;
}

ArrayDescriptor* newTextItem(const char* name, const char* text) {
  size_t len = strlen(text);
  ArrayDescriptor* item = newItem(name, 2 * len);
  uint16_t* units = static_cast<uint16_t*>(item->re);
  for (size_t i = 0; i < len; i++) units[i] = static_cast<uint16_t>(static_cast<int8_t>(text[i]));
  item->nRows = len > 0 ? 1 : 0;
  item->nCols = static_cast<int32_t>(len);
  item->nDims = 1;
  item->dims[0] = item->nCols;
  item->dataType = DTYPE_INT16;
  item->elementSize = 2;
  item->arrayClass = CLASS_CHAR;
  return item;
}

ArrayDescriptor* newRowItem(const char* name, const std::vector<double>& values) {
  ArrayDescriptor* item = newItem(name, 8 * values.size());
  if (!values.empty()) memcpy(item->re, values.data(), 8 * values.size());
  item->nRows = 1;
  item->nCols = static_cast<int32_t>(values.size());
  item->nDims = 1;
  item->dims[0] = item->nCols;
  item->dataType = DTYPE_DOUBLE;
  item->elementSize = 8;
  item->arrayClass = CLASS_DOUBLE;
  return item;
}

ArrayDescriptor* newEmptyTimeItem() {
  ArrayDescriptor* item = newItem("time", 0);
  item->dataType = DTYPE_DOUBLE;
  item->elementSize = 8;
  item->arrayClass = CLASS_DOUBLE;
  return item;
}

// A logging point like the model's: one real scalar signal with R rows
// (values 0.5, 1.5, ...), an empty label, no time, and a block path.
StructLogVariable* newLoggingPoint(const char* name, int32_t rows, const char* blockPath,
                                   bool allocateValues = true) {
  StructLogVariable* s = static_cast<StructLogVariable*>(log_Calloc(1, sizeof(StructLogVariable)));
  if (s == nullptr) abort();
  setName(s->name, name);
  s->numFields = 2;
  s->time = newEmptyTimeItem();
  SignalsStruct& sig = s->signals;
  sig.sigNumFields = 3;
  sig.sigFieldNames = signalsFieldNamesPlot;
  sig.numSignals = 1;
  sig.values = newVar("values", DTYPE_DOUBLE, rows, 1, false, allocateValues);
  if (allocateValues) {
    for (int32_t r = 0; r < rows; r++) static_cast<double*>(sig.values->re)[r] = r + 0.5;
    sig.values->writeRow = 0;
    sig.values->wrapCount = rows > 0 ? 1 : 0;  // filled exactly, as after a full run
  }
  sig.dimensionItems = newRowItem("dimensions", {1.0});
  sig.labelItems = newTextItem("label", "");
  if (blockPath != nullptr) {
    s->blockName = newTextItem("blockName", blockPath);
    s->numFields = 3;
  }
  return s;
}

// ---- Temporary folder --------------------------------------------------------

class InTempDir : public testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldDir_ = cwd;
    char pattern[] = "/tmp/resultfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    zvk_SetWriteFaults(0);
    log_SetAllocFaults(0, 0);
  }
  void TearDown() override {
    zvk_SetWriteFaults(0);
    log_SetAllocFaults(0, 0);
    for (const std::string& name : entries()) unlink(name.c_str());
    EXPECT_EQ(chdir(oldDir_.c_str()), 0);
    rmdir(dir_.c_str());
  }
  // Names in the folder, "." and ".." left out.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }
  static bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
  }
  static void writeText(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    fputs(text, f);
    fclose(f);
  }
  std::string oldDir_;
  std::string dir_;
};

// =========================================================================
// Writer
// =========================================================================

TEST(ZvkHeader, HoldsTextSpacesVersionAndEndianIndicator) {
  ScratchFile f;
  zvk_SetWriteFaults(0);
  EXPECT_EQ(zvk_WriteHeader(&f.out), 0);
  Bytes b = f.bytes();
  ASSERT_EQ(b.size(), 128u);
  EXPECT_EQ(textAt(b, 0, 19), "ZORVIK 5.0 ZVK-file");
  EXPECT_EQ(textAt(b, 19, 105), std::string(105, ' '));
  EXPECT_EQ(b[124], 0x00);
  EXPECT_EQ(b[125], 0x01);
  EXPECT_EQ(b[126], 0x49);
  EXPECT_EQ(b[127], 0x4D);
}

// A short write anywhere in the header fails it and leaves a prefix; the
// padding must not make up for a cut text.
TEST(ZvkHeader, ShortWriteAtEachStepFailsAndLeavesAPrefix) {
  Bytes good;
  {
    ScratchFile f;
    zvk_SetWriteFaults(0);
    ASSERT_EQ(zvk_WriteHeader(&f.out), 0);
    good = f.bytes();
  }
  long writes = zvkWriteFaults.writeCount;
  ASSERT_GE(writes, 1);
  for (long n = 1; n <= writes; n++) {
    SCOPED_TRACE(n);
    ScratchFile g;
    zvk_SetWriteFaults(n);
    EXPECT_EQ(zvk_WriteHeader(&g.out), 1);
    Bytes part = g.bytes();
    EXPECT_LT(part.size(), good.size());
    EXPECT_TRUE(isPrefix(part, good));
  }
  zvk_SetWriteFaults(0);
}

TEST(ZvkWriteItem, DataElementsInSmallAndNormalForm) {
  const float singles[3] = {1.0f, 2.0f, 3.0f};
  const uint8_t threeBytes[3] = {0xAA, 0xBB, 0xCC};
  struct Case {
    const char* what;
    int32_t elementType;
    int32_t nBytes;
    const void* data;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"4-character name, small form",
       ELEM_INT8,
       4,
       "tout",
       {0x01, 0, 0x04, 0, 't', 'o', 'u', 't'}},
      {"5-character name, normal form with 3 fill bytes",
       ELEM_INT8,
       5,
       "label",
       {1, 0, 0, 0, 5, 0, 0, 0, 'l', 'a', 'b', 'e', 'l', 0, 0, 0}},
      {"empty name", ELEM_INT8, 0, "", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"no doubles", ELEM_DOUBLE, 0, nullptr, {9, 0, 0, 0, 0, 0, 0, 0}},
      {"no characters", ELEM_UINT16, 0, nullptr, {4, 0, 0, 0, 0, 0, 0, 0}},
      {"3 bytes, small form filled to 8",
       ELEM_UINT8,
       3,
       threeBytes,
       {2, 0, 3, 0, 0xAA, 0xBB, 0xCC, 0}},
      {"12 bytes of singles and 4 fill bytes",
       ELEM_SINGLE,
       12,
       singles,
       {7, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile f;
    ZvkItem item = {c.elementType, c.nBytes, c.data};
    EXPECT_EQ(zvk_WriteItem(&f.out, &item, DATA_ITEM), 0);
    EXPECT_EQ(f.bytes(), c.expected);
  }
}

TEST(ZvkWriteItem, EmptyTimeItemIs56Bytes) {
  ArrayDescriptor* time = newEmptyTimeItem();
  int result = -2;
  Bytes b = writeItem(time, ARRAY_ITEM, &result);
  log_Free(time);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(b.size(), 56u);
  expectWords(b, 0, {14, 48, 6, 8, 6, 0, 5, 8, 0, 0, 0x00040001});
  EXPECT_EQ(textAt(b, 44, 4), "time");
  expectWords(b, 48, {9, 0});
}

TEST(ZvkWriteItem, EmptySignalsStructureIs72Bytes) {
  SignalsStruct none = {};
  int result = -2;
  Bytes b = writeItem(&none, SIGNALS_ITEM, &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(b.size(), 72u);
  expectWords(b, 0, {14, 64, 6, 8, 2, 0, 5, 8, 1, 0, 1, 7});
  EXPECT_EQ(textAt(b, 48, 8), std::string("signals\0", 8));
  expectWords(b, 56, {0x00040005, 64, 1, 0});
}

TEST(ZvkWriteItem, MatrixSignalWritesThreeDimensionsRowsLast) {
  LogVariable* v = newDoubleVar("m", 2, 6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  v->nDims = 2;
  v->dims[0] = 2;
  v->dims[1] = 3;
  int result = -2;
  Bytes b = writeItem(static_cast<ArrayDescriptor*>(v), ARRAY_ITEM, &result);
  log_DestroyVarList(v);
  EXPECT_EQ(result, 0);
  // Dimensions: tag 5, 12; 2, 3, 2; 4 zero bytes.
  expectWords(b, 24, {5, 12, 2, 3, 2, 0});
  zvkread::File file = zvkread::readBytes(withHeader(b));
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.vars[0].dims, (std::vector<int32_t>{2, 3, 2}));
  EXPECT_EQ(file.vars[0].re.size(), 12u);
  EXPECT_EQ(b.size(), 8u + 16 + 24 + 8 + 8 + 96);
}

TEST(ZvkWriteItem, ComplexAndLogicalFlags) {
  LogVariable* c = newDoubleVar("z", 2, 1, {1.5, 2.5}, {-2.0, -3.0});
  Bytes b = writeItem(static_cast<ArrayDescriptor*>(c), ARRAY_ITEM);
  log_DestroyVarList(c);
  ASSERT_EQ(b.size(), 8u + 16 + 16 + 8 + 24 + 24);
  expectWords(b, 8, {6, 8, 0x806, 0});
  expectWords(b, 48, {9, 16});
  EXPECT_EQ(doubleAt(b, 56), 1.5);
  EXPECT_EQ(doubleAt(b, 64), 2.5);
  expectWords(b, 72, {9, 16});
  EXPECT_EQ(doubleAt(b, 80), -2.0);
  EXPECT_EQ(doubleAt(b, 88), -3.0);

  LogVariable* l = newVar("flag", DTYPE_BOOLEAN, 3, 1);
  l->logicalFlag = 0x200;
  memcpy(l->re, "\1\0\1", 3);
  Bytes lb = writeItem(static_cast<ArrayDescriptor*>(l), ARRAY_ITEM);
  log_DestroyVarList(l);
  ASSERT_EQ(lb.size(), 8u + 16 + 16 + 8 + 8);
  expectWords(lb, 8, {6, 8, 0x209, 0});
  expectWords(lb, 48, {0x00030002, 0x00010001});
}

TEST(ZvkWriteItem, TimeVariableLayoutByteForByte) {
  LogVariable* tout = newVar("tout", DTYPE_DOUBLE, 1000, 1);
  for (int r = 0; r < 1000; r++) static_cast<double*>(tout->re)[r] = r * 0.25;
  ScratchFile f;
  ASSERT_EQ(zvk_WriteHeader(&f.out), 0);
  ZvkItem item = {ELEM_ARRAY, 0, static_cast<ArrayDescriptor*>(tout)};
  EXPECT_EQ(zvk_WriteItem(&f.out, &item, ARRAY_ITEM), 0);
  EXPECT_EQ(item.nBytes, 8048);
  Bytes b = f.bytes();
  log_DestroyVarList(tout);
  ASSERT_EQ(b.size(), 128u + 8056);
  expectWords(b, 128, {14, 8048});
  expectWords(b, 136, {6, 8, 6, 0});
  expectWords(b, 152, {5, 8, 1000, 1});
  expectWords(b, 168, {0x00040001});
  EXPECT_EQ(textAt(b, 172, 4), "tout");
  expectWords(b, 176, {9, 8000});
  EXPECT_EQ(doubleAt(b, 184), 0.0);
  EXPECT_EQ(doubleAt(b, 184 + 8), 0.25);
  EXPECT_EQ(doubleAt(b, 184 + 8 * 999), 249.75);
}

// The known layout of a logging point; `shift` is 0 for a name of up to 4
// characters and 24 for "RayleighPDFOutput".
void expectLoggingPointLayout(const Bytes& b, const char* name, const char* path, size_t R,
                              size_t shift) {
  size_t pathLen = strlen(path);
  size_t e = 8 * R + shift;  // offsets after the values' data
  expectWords(b, 0, {14, uint32_t(896 + 8 * R + shift)});
  expectWords(b, 8, {6, 8, 2, 0});
  expectWords(b, 24, {5, 8, 1, 1});
  if (shift == 0) {
    expectWords(b, 40, {0x00040001});
    EXPECT_EQ(textAt(b, 44, 4), name);
  } else {
    expectWords(b, 40, {1, uint32_t(strlen(name))});
    EXPECT_EQ(textAt(b, 48, strlen(name)), name);
  }
  expectWords(b, 48 + shift, {0x00040005, 64});
  expectWords(b, 56 + shift, {1, 192});
  EXPECT_EQ(textAt(b, 64 + shift, 64), std::string("time") + std::string(60, '\0'));
  EXPECT_EQ(textAt(b, 128 + shift, 64), std::string("signals") + std::string(57, '\0'));
  EXPECT_EQ(textAt(b, 192 + shift, 64), std::string("blockName") + std::string(55, '\0'));
  expectWords(b, 256 + shift, {14, 48, 6, 8, 6, 0, 5, 8, 0, 0, 0x00040001});
  EXPECT_EQ(textAt(b, 300 + shift, 4), "time");
  expectWords(b, 304 + shift, {9, 0});
  expectWords(b, 312 + shift, {14, uint32_t(464 + 8 * R)});
  expectWords(b, 320 + shift, {6, 8, 2, 0});
  expectWords(b, 336 + shift, {5, 8, 1, 1});
  expectWords(b, 352 + shift, {1, 7});
  EXPECT_EQ(textAt(b, 360 + shift, 8), std::string("signals\0", 8));
  expectWords(b, 368 + shift, {0x00040005, 64});
  expectWords(b, 376 + shift, {1, 192});
  EXPECT_EQ(textAt(b, 384 + shift, 64), std::string("values") + std::string(58, '\0'));
  EXPECT_EQ(textAt(b, 448 + shift, 64), std::string("dimensions") + std::string(54, '\0'));
  EXPECT_EQ(textAt(b, 512 + shift, 64), std::string("label") + std::string(59, '\0'));
  expectWords(b, 576 + shift, {14, uint32_t(56 + 8 * R)});
  expectWords(b, 584 + shift, {6, 8, 6, 0});
  expectWords(b, 600 + shift, {5, 8, uint32_t(R), 1});
  expectWords(b, 616 + shift, {1, 6});
  EXPECT_EQ(textAt(b, 624 + shift, 8), std::string("values\0\0", 8));
  expectWords(b, 632 + shift, {9, uint32_t(8 * R)});
  for (size_t r = 0; r < R; r++) EXPECT_EQ(doubleAt(b, 640 + shift + 8 * r), r + 0.5);
  expectWords(b, 640 + e, {14, 72, 6, 8, 6, 0, 5, 8, 1, 1, 1, 10});
  EXPECT_EQ(textAt(b, 688 + e, 16), std::string("dimensions\0\0\0\0\0\0", 16));
  expectWords(b, 704 + e, {9, 8});
  EXPECT_EQ(doubleAt(b, 712 + e), 1.0);
  expectWords(b, 720 + e, {14, 56, 6, 8, 4, 0, 5, 8, 0, 0, 1, 5});
  EXPECT_EQ(textAt(b, 768 + e, 8), std::string("label\0\0\0", 8));
  expectWords(b, 776 + e, {4, 0});
  expectWords(b, 784 + e, {14, 112});
  expectWords(b, 792 + e, {6, 8, 4, 0});
  expectWords(b, 808 + e, {5, 8, 1, uint32_t(pathLen)});
  expectWords(b, 824 + e, {1, 9});
  EXPECT_EQ(textAt(b, 832 + e, 16), std::string("blockName\0\0\0\0\0\0\0", 16));
  expectWords(b, 848 + e, {4, uint32_t(2 * pathLen)});
  for (size_t i = 0; i < pathLen; i++) {
    EXPECT_EQ(b[856 + e + 2 * i], uint8_t(path[i]));
    EXPECT_EQ(b[857 + e + 2 * i], 0);
  }
  for (size_t i = 856 + e + 2 * pathLen; i < 904 + e; i++) EXPECT_EQ(b[i], 0) << "fill byte " << i;
}

TEST(ZvkWriteItem, LoggingPointLayoutsByteForByte) {
  struct Case {
    const char* name;
    const char* path;
    size_t rows;
    size_t shift;
    size_t expectedSize;
  } cases[] = {
      {"AWGN", "trelvane/To Workspace1", 3, 0, 904 + 8 * 3},
      {"AWGN", "trelvane/To Workspace1", 1, 0, 904 + 8 * 1},
      {"RayleighPDFOutput", "trelvane/To Workspace", 5, 24, 928 + 8 * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StructLogVariable* s = newLoggingPoint(c.name, int32_t(c.rows), c.path);
    int result = -2;
    Bytes b = writeItem(s, STRUCT_VAR_ITEM, &result);
    log_DestroyStructVarList(s);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(b.size(), c.expectedSize);
    expectLoggingPointLayout(b, c.name, c.path, c.rows, c.shift);
  }
}

TEST(ZvkWriteItem, StructureWithoutBlockNameHasTwoFields) {
  StructLogVariable* s = newLoggingPoint("p", 2, nullptr);
  Bytes b = writeItem(s, STRUCT_VAR_ITEM);
  log_DestroyStructVarList(s);
  // Field names: tag 1, 128.
  expectWords(b, 48, {0x00040005, 64, 1, 128});
  EXPECT_EQ(b.size(), 8u + 16 + 16 + 8 + 8 + 136 + 56 + (8 + 464 + 16));
}

TEST(ZvkWriteItem, UnhandledItemKindsPrintTheirDiagnostic) {
  LogVariable* v = newDoubleVar("v", 1, 1, {1.0});
  struct Case {
    int kind;
    const char* text;
  } cases[] = {
      {DATA_ITEM, "Unexpected itemKind = DATA_ITEM in rt_ProcessZvkItem @A\n"},
      {-1, "Unexpected itemKind=-1 in rt_ProcessZvkItem @B\n"},
      {4, "Unexpected itemKind=4 in rt_ProcessZvkItem @B\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ScratchFile f;
    ZvkItem item = {ELEM_ARRAY, 0, static_cast<ArrayDescriptor*>(v)};
    CaptureStderr();
    EXPECT_EQ(rt_ProcessZvkItem(&f.out, &item, c.kind, 0), -1);
    EXPECT_EQ(GetCapturedStderr(), c.text);
    CaptureStderr();
    EXPECT_EQ(zvk_WriteItem(&f.out, &item, c.kind), 1);
    EXPECT_EQ(GetCapturedStderr(), c.text);
    EXPECT_TRUE(f.bytes().empty());
  }
  log_DestroyVarList(v);
}

// A short write at any level makes every level fail and leaves the file a
// prefix of the complete element.
// The logging's check that a structure fits the file agrees with the
// writer's size pass to the byte: "RayleighPDFOutput" counts 920 + 8R bytes,
// so 268435340 rows are the most it can hold (nothing of that size is
// allocated: the size pass reads no data).
TEST(ZvkWriteItem, StructureSizeLimitAgreesWithTheLogging) {
  for (int32_t rows : {268435340, 268435341}) {
    SCOPED_TRACE(rows);
    StructLogVariable* s =
        newLoggingPoint("RayleighPDFOutput", rows, "trelvane/To Workspace", false);
    ZvkItem item = {ELEM_ARRAY, 0, s};
    const bool writerFits = rt_ProcessZvkItem(nullptr, &item, STRUCT_VAR_ITEM, 0) == 0;
    EXPECT_EQ(writerFits, rows == 268435340);
    if (writerFits) {
      EXPECT_EQ(item.nBytes, 920 + 8 * int64_t{rows});
    }
    EXPECT_EQ(log_StructVarFitsInFile(s), writerFits);
    log_DestroyStructVarList(s);
  }
}

TEST(ZvkWriteItem, ShortWriteAtEveryStepOfAStructure) {
  StructLogVariable* s = newLoggingPoint("AWGN", 3, "trelvane/To Workspace1");
  zvk_SetWriteFaults(0);
  Bytes good = writeItem(s, STRUCT_VAR_ITEM);
  long writes = zvkWriteFaults.writeCount;
  ASSERT_EQ(good.size(), 904u + 24);
  ASSERT_GE(writes, 2);  // the tag, then the content assembled
  for (long n = 1; n <= writes; n++) {
    SCOPED_TRACE(n);
    zvk_SetWriteFaults(n);
    int result = -2;
    Bytes part = writeItem(s, STRUCT_VAR_ITEM, &result);
    EXPECT_EQ(result, 1);
    EXPECT_LT(part.size(), good.size());
    EXPECT_TRUE(isPrefix(part, good));
    EXPECT_EQ(zvkWriteFaults.writeCount, n);  // nothing more is attempted after the failure
  }
  zvk_SetWriteFaults(0);
  log_DestroyStructVarList(s);
}

// The writer counts the bytes that went through the seam after every
// element: a write pass that puts out one byte more than its size pass
// counted fails, wherever the extra byte comes from.
TEST(ZvkWriteItem, AWritePassThatDisagreesWithItsSizePassFails) {
  StructLogVariable* s = newLoggingPoint("AWGN", 3, "trelvane/To Workspace1");
  zvk_SetWriteFaults(0);
  Bytes good = writeItem(s, STRUCT_VAR_ITEM);
  EXPECT_EQ(zvkWriteFaults.bytesWritten, static_cast<int64_t>(good.size()));
  const long writes = zvkWriteFaults.writeCount;
  for (long n = 1; n <= writes; n++) {
    SCOPED_TRACE(n);
    zvk_SetWriteSkew(n);
    int result = -2;
    writeItem(s, STRUCT_VAR_ITEM, &result);
    EXPECT_EQ(result, 1);
  }
  zvk_SetWriteFaults(0);
  log_DestroyStructVarList(s);
}

// Byte counts are 32-bit signed words: an element that does not fit fails
// before a byte of it is written, never with a wrapped-around count.
TEST(ZvkWriteItem, ElementTooBigForItsCountIsRefusedUnwritten) {
  // 65536 x 65536 bytes: exactly 2^32, which a 32-bit count would wrap to 0.
  LogVariable* wraps = newVar("big", DTYPE_UINT8, 65536, 65536, false, false);
  // 2^31 - 8 bytes of data fit a count, the array around them does not.
  StructLogVariable* s = newLoggingPoint("S", 268435455, "p", false);
  // Two parts of 2^30 bytes each fit, the whole does not.
  LogVariable* complexBig = newVar("c", DTYPE_DOUBLE, 134217728, 1, true, false);

  struct Case {
    const char* what;
    const void* record;
    int kind;
  } cases[] = {
      {"data of 2^32 bytes", static_cast<ArrayDescriptor*>(wraps), ARRAY_ITEM},
      {"structure content past 2^31 - 1", s, STRUCT_VAR_ITEM},
      {"complex parts adding up past 2^31 - 1", static_cast<ArrayDescriptor*>(complexBig),
       ARRAY_ITEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = -2;
    zvk_SetWriteFaults(0);
    Bytes b = writeItem(c.record, c.kind, &result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(zvkWriteFaults.writeCount, 0);
  }
  log_DestroyVarList(wraps);
  log_DestroyVarList(complexBig);
  log_DestroyStructVarList(s);
}

// =========================================================================
// Reader (on the writer's output)
// =========================================================================

Bytes sampleFile() {
  ScratchFile f;
  zvk_WriteHeader(&f.out);
  LogVariable* v = newDoubleVar("abcde", 2, 1, {3.0, 4.0});
  ZvkItem item = {ELEM_ARRAY, 0, static_cast<ArrayDescriptor*>(v)};
  zvk_WriteItem(&f.out, &item, ARRAY_ITEM);
  StructLogVariable* s = newLoggingPoint("AWGN", 2, "trelvane/To Workspace1");
  ZvkItem structItem = {ELEM_ARRAY, 0, s};
  zvk_WriteItem(&f.out, &structItem, STRUCT_VAR_ITEM);
  Bytes b = f.bytes();
  log_DestroyVarList(v);
  log_DestroyStructVarList(s);
  return b;
}

TEST(ZvkReader, ReadsBackArraysAndNestedStructures) {
  Bytes b = sampleFile();
  zvkread::File file = zvkread::readBytes(b);
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.vars.size(), 2u);
  const zvkread::Node& v = file.vars[0];
  EXPECT_EQ(v.name, "abcde");
  EXPECT_EQ(v.offset, 128u);
  EXPECT_EQ(v.arrayClass, CLASS_DOUBLE);
  EXPECT_EQ(v.dims, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(v.re, (std::vector<double>{3.0, 4.0}));
  const zvkread::Node& s = file.vars[1];
  EXPECT_EQ(s.name, "AWGN");
  EXPECT_EQ(s.size, 904u + 16);
  EXPECT_EQ(s.fieldNames, (std::vector<std::string>{"time", "signals", "blockName"}));
  ASSERT_NE(s.field("blockName"), nullptr);
  EXPECT_EQ(s.field("blockName")->text(), "trelvane/To Workspace1");
  const zvkread::Node* signals = s.field("signals");
  ASSERT_NE(signals, nullptr);
  EXPECT_EQ(signals->dims, (std::vector<int32_t>{1, 1}));
  ASSERT_NE(signals->field("values"), nullptr);
  EXPECT_EQ(signals->field("values")->re, (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(signals->field("dimensions")->re, (std::vector<double>{1.0}));
  EXPECT_EQ(signals->field("label")->dims, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(s.field("time")->dims, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(s.field("nothing"), nullptr);
}

// ---- Record variables ----------------------------------------------------------

// Values whose bits a round trip must keep: signed zeros, the smallest
// subnormal, the largest double, and a NaN with a payload.
std::vector<double> awkwardValues() {
  const uint64_t payloadNaN = 0x7FF8000000C0FFEEull;
  double nan;
  memcpy(&nan, &payloadNaN, sizeof nan);
  return {1.5, -0.0, 0.0, 4.9406564584124654e-324, 1.7976931348623157e308, nan, -2.0};
}

LogRecordVariable* newRecord(const std::vector<double>& column) {
  static const double scalar = -0.0;
  const LogRecordField fields[] = {
      {"version", "1.2.0 (commit 0123456789ab)", nullptr, 0},
      {"empty", "", nullptr, 0},
      {"scalar", nullptr, &scalar, 1},
      {"column", nullptr, column.data(), static_cast<int32_t>(column.size())},
      {"nothing", nullptr, nullptr, 0},
  };
  const char* error = nullptr;
  LogRecordVariable* record = log_CreateRecordVar(nullptr, &error, "trelvaneRun", fields, 5);
  EXPECT_NE(record, nullptr);
  EXPECT_EQ(error, nullptr);
  return record;
}

// The bytes the plan gives a record's whole element.
int64_t recordElementBytes(const LogRecordVariable* record) {
  ZvkPlan plan;
  zvk_InitPlan(&plan, nullptr, 0, nullptr, 0);
  int64_t bytes = -1;
  if (zvk_PlanRecord(&plan, record) == 0 && zvk_PlacePlan(&plan, 0, 1, 0, ZVK_ROWS_HELD) == 0) {
    bytes = plan.elements[0].bytes;
  }
  zvk_FreePlan(&plan);
  return bytes;
}

// What the writer writes, the reader the program and zvkdump share reads
// back: names, classes, shapes, texts and every value's bits; the
// independent reader checks the layout byte for byte.
TEST(ZvkWriteRecord, RoundTripsThroughTheSharedReader) {
  const std::vector<double> column = awkwardValues();
  LogRecordVariable* record = newRecord(column);
  ASSERT_NE(record, nullptr);
  ScratchFile f;
  ASSERT_EQ(zvk_WriteHeader(&f.out), 0);
  ASSERT_EQ(zvk_WriteRecord(&f.out, record), 0);
  const Bytes bytes = f.bytes();
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), 128 + recordElementBytes(record));
  log_DestroyRecordVarList(record);

  const zvkread::File strict = zvkread::readBytes(bytes);
  ASSERT_TRUE(strict.ok) << strict.error;
  ASSERT_EQ(strict.vars.size(), 1u);
  EXPECT_EQ(strict.vars[0].fieldNames,
            (std::vector<std::string>{"version", "empty", "scalar", "column", "nothing"}));

  ZdFile file;
  ZdError err;
  ASSERT_TRUE(zd_Parse(bytes.data(), bytes.size(), nullptr, &file, &err)) << err.text;
  ASSERT_EQ(file.nVars, 1u);
  const ZdArray& var = file.vars[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(var.name), var.nameLength), "trelvaneRun");
  ASSERT_EQ(var.kind, ZD_ARRAY_STRUCT);
  EXPECT_EQ(var.count, 1u);
  ASSERT_EQ(var.nFields, 5u);
  ASSERT_EQ(var.nChildren, 5u);
  struct Expected {
    const char* name;
    ZdArrayKind kind;
    uint32_t rows, cols;
  } expected[] = {{"version", ZD_ARRAY_CHAR, 1, 27},
                  {"empty", ZD_ARRAY_CHAR, 0, 0},
                  {"scalar", ZD_ARRAY_NUMERIC, 1, 1},
                  {"column", ZD_ARRAY_NUMERIC, static_cast<uint32_t>(column.size()), 1},
                  {"nothing", ZD_ARRAY_NUMERIC, 0, 1}};
  for (size_t i = 0; i < 5; ++i) {
    const ZdArray& field = var.children[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.label), field.labelLength),
              expected[i].name);
    EXPECT_EQ(field.kind, expected[i].kind);
    ASSERT_EQ(field.nDims, 2u);
    EXPECT_EQ(field.dims[0], expected[i].rows);
    EXPECT_EQ(field.dims[1], expected[i].cols);
    EXPECT_FALSE(field.isComplex);
  }
  std::string version;
  for (size_t c = 0; c < var.children[0].count; ++c) {
    version += static_cast<char>(zd_PartCode(&file, &var.children[0].re, c));
  }
  EXPECT_EQ(version, "1.2.0 (commit 0123456789ab)");
  EXPECT_EQ(bitsOf(zd_PartValue(&file, &var.children[2].re, 0)), bitsOf(-0.0));
  for (size_t k = 0; k < column.size(); ++k) {
    EXPECT_EQ(bitsOf(zd_PartValue(&file, &var.children[3].re, k)), bitsOf(column[k])) << k;
  }
  zd_FreeFile(&file);
}

// Names the file's slots cannot hold, and an element past what a tag can
// count, are refused before any memory is taken.
TEST(ZvkWriteRecord, RefusesWhatTheFileCannotHold) {
  const double one = 1.0;
  const std::string longName(64, 'n');
  struct Case {
    const char* what;
    const char* name;
    LogRecordField field;
  } cases[] = {
      {"empty record name", "", {"a", nullptr, &one, 1}},
      {"long record name", longName.c_str(), {"a", nullptr, &one, 1}},
      {"empty field name", "r", {"", nullptr, &one, 1}},
      {"long field name", "r", {longName.c_str(), nullptr, &one, 1}},
      {"negative count", "r", {"a", nullptr, &one, -1}},
      {"too many values", "r", {"a", nullptr, &one, 268435456}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_SetAllocFaults(1000000, 0);  // counts the allocations without failing any
    const char* error = nullptr;
    EXPECT_EQ(log_CreateRecordVar(nullptr, &error, c.name, &c.field, 1), nullptr);
    EXPECT_STREQ(error, "Memory allocation error");
    EXPECT_EQ(logAllocFaults.allocCount, 0);
  }
  log_SetAllocFaults(1, 0);
  const char* error = nullptr;
  EXPECT_EQ(log_CreateRecordVar(nullptr, &error, "r", &cases[0].field, 1), nullptr);
  EXPECT_STREQ(error, "Memory allocation error");
  log_SetAllocFaults(0, 0);
}

// The plan says where each column of a variable lies: the file keeps an
// array column after column, each of its rows. Placed with the most rows a
// run can leave it, the columns lie that many rows apart (where writers of
// several columns put theirs); placed with the rows it holds, they are where
// the written bytes are.
TEST(ZvkPlan, ColumnsOfAVariableLieWhereThePlanSays) {
  const int32_t rows = 5, cols = 3;
  std::vector<double> values;
  for (int32_t j = 0; j < cols; j++) {
    for (int32_t i = 0; i < rows; i++) values.push_back(100.0 * j + i);
  }
  LogVariable* before = newDoubleVar("tout", 2, 1, {0.0, 0.5});
  LogVariable* columns = newDoubleVar("values", rows, cols, values);
  columns->rowsAtMost = 7;
  ZvkPlan plan;
  zvk_InitPlan(&plan, nullptr, 0, nullptr, 0);
  ASSERT_EQ(zvk_PlanVariable(&plan, before), 0);
  ASSERT_EQ(zvk_PlanVariable(&plan, columns), 0);
  ASSERT_EQ(plan.numElements, 2);
  const ZvkPiece* piece = &plan.pieces[plan.elements[1].firstPiece];

  before->rowsAtMost = 2;
  ASSERT_EQ(zvk_PlacePlan(&plan, 0, 2, 128, ZVK_ROWS_AT_MOST), 0);
  for (int64_t j = 0; j < cols; j++) {
    EXPECT_EQ(zvk_PieceColumnOffset(piece, j), zvk_PieceDataOffset(piece) + 7 * 8 * j);
  }

  ASSERT_EQ(zvk_PlacePlan(&plan, 0, 2, 128, ZVK_ROWS_HELD), 0);
  ScratchFile f;
  ASSERT_EQ(zvk_WriteHeader(&f.out), 0);
  ASSERT_EQ(zvk_WritePlanned(&f.out, &plan, 0, 1), 0);
  ASSERT_EQ(zvk_WritePlanned(&f.out, &plan, 1, 1), 0);
  const Bytes b = f.bytes();
  ASSERT_EQ(static_cast<int64_t>(b.size()), plan.placedEnd);
  for (int64_t j = 0; j < cols; j++) {
    const int64_t at = zvk_PieceColumnOffset(piece, j);
    ASSERT_LE(at + 8 * rows, static_cast<int64_t>(b.size()));
    EXPECT_EQ(doublesOf(b.data() + at, rows),
              std::vector<double>(values.begin() + j * rows, values.begin() + (j + 1) * rows));
  }
  zvk_FreePlan(&plan);
  log_DestroyVarList(before);
  log_DestroyVarList(columns);
}

TEST(ZvkReader, RejectsDamagedFiles) {
  const Bytes good = sampleFile();
  ASSERT_TRUE(zvkread::readBytes(good).ok);
  struct Case {
    const char* what;
    size_t offset;  // byte to change; SIZE_MAX: cut the last 8 bytes
    uint8_t value;
  } cases[] = {
      {"header text", 3, 'x'},
      {"header space", 100, 0},
      {"version byte", 125, 2},
      {"endian bytes", 126, 'M'},
      {"fill byte after a 5-character name", 128 + 40 + 8 + 5, 1},
      {"top-level byte count", 128 + 4, 80},
      {"data count", 128 + 56 + 4, 8},
      {"flags second word", 128 + 20, 1},
      {"field name tail", 128 + 80 + 64 + 10, 'q'},
      {"truncated", SIZE_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    if (c.offset == SIZE_MAX) {
      bad.resize(bad.size() - 8);
    } else {
      ASSERT_LT(c.offset, bad.size());
      ASSERT_NE(bad[c.offset], c.value);
      bad[c.offset] = c.value;
    }
    zvkread::File file = zvkread::readBytes(bad);
    EXPECT_FALSE(file.ok);
    EXPECT_FALSE(file.error.empty());
  }
}

// =========================================================================
// Fix-up
// =========================================================================

TEST(FixupVar, NothingLoggedLeavesZeroRows) {
  LogVariable* v = newVar("v", DTYPE_DOUBLE, 10, 2);
  EXPECT_EQ(log_FixupVar(v), nullptr);
  EXPECT_EQ(v->rowsLogged, 0);
  EXPECT_EQ(v->nRows, 0);
  log_DestroyVarList(v);
}

// One column of 8 rows: the rotation by writeRow brings the oldest row first.
TEST(FixupVar, RotatesAWrappedColumn) {
  struct Case {
    int32_t writeRow, wrapCount;
    std::vector<double> expected;
    int32_t rowsLogged, nRows;
  } cases[] = {
      {3, 1, {3, 4, 5, 6, 7, 0, 1, 2}, 11, 8},    // one cycle of 8
      {2, 1, {2, 3, 4, 5, 6, 7, 0, 1}, 10, 8},    // two cycles of 4
      {4, 1, {4, 5, 6, 7, 0, 1, 2, 3}, 12, 8},    // four cycles of 2
      {1, 50, {1, 2, 3, 4, 5, 6, 7, 0}, 401, 8},  // many wraps, shift 1
      {0, 1, {0, 1, 2, 3, 4, 5, 6, 7}, 8, 8},     // wrapped exactly at the end
      {5, 0, {0, 1, 2, 3, 4}, 5, 5},              // not wrapped: trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "writeRow " << c.writeRow << " wrapCount " << c.wrapCount);
    LogVariable* v = newDoubleVar("v", 8, 1, {0, 1, 2, 3, 4, 5, 6, 7});
    v->writeRow = c.writeRow;
    v->wrapCount = c.wrapCount;
    EXPECT_EQ(log_FixupVar(v), nullptr);
    EXPECT_EQ(v->rowsLogged, c.rowsLogged);
    EXPECT_EQ(v->nRows, c.nRows);
    EXPECT_EQ(v->writeRow, 0 + (c.wrapCount == 0 ? c.writeRow : 0));
    EXPECT_EQ(doublesOf(v->re, c.expected.size()), c.expected);
    log_DestroyVarList(v);
  }
}

TEST(FixupVar, ReordersTwoColumnsToColumnOrder) {
  LogVariable* v = newVar("v", DTYPE_DOUBLE, 1000, 2);
  double* re = static_cast<double*>(v->re);
  for (int r = 0; r < 5; r++) {
    re[2 * r] = 10 * r;
    re[2 * r + 1] = 10 * r + 1;
  }
  v->writeRow = 5;
  EXPECT_EQ(log_FixupVar(v), nullptr);
  EXPECT_EQ(v->nRows, 5);
  EXPECT_EQ(v->rowsLogged, 5);
  EXPECT_EQ(doublesOf(v->re, 10), (std::vector<double>{0, 10, 20, 30, 40, 1, 11, 21, 31, 41}));
  log_DestroyVarList(v);
}

TEST(FixupVar, ReordersAndRotatesOneByteElements) {
  LogVariable* v = newVar("b", DTYPE_UINT8, 4, 3);
  // Rows r = 0..3: (r, 10 + r, 20 + r), oldest row 2.
  const uint8_t rows[12] = {0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23};
  memcpy(v->re, rows, 12);
  v->writeRow = 2;
  v->wrapCount = 3;
  EXPECT_EQ(log_FixupVar(v), nullptr);
  const uint8_t expected[12] = {2, 3, 0, 1, 12, 13, 10, 11, 22, 23, 20, 21};
  EXPECT_EQ(memcmp(v->re, expected, 12), 0);
  EXPECT_EQ(v->rowsLogged, 14);
  EXPECT_EQ(v->nRows, 4);
  log_DestroyVarList(v);
}

TEST(FixupVar, MatrixSignalKeepsEachSampleTogether) {
  // Samples of a 2 x 2 signal, one row each; the buffer wrapped with row 2 oldest.
  LogVariable* v = newDoubleVar("m", 3, 4, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23});
  v->nDims = 2;
  v->dims[0] = 2;
  v->dims[1] = 2;
  v->writeRow = 2;
  v->wrapCount = 1;
  EXPECT_EQ(log_FixupVar(v), nullptr);
  EXPECT_EQ(doublesOf(v->re, 12),
            (std::vector<double>{20, 21, 22, 23, 0, 1, 2, 3, 10, 11, 12, 13}));
  EXPECT_EQ(v->nRows, 3);
  log_DestroyVarList(v);
}

// Complex data, two columns, wrapped with row 1 oldest: the in-memory branch
// and the temporary-file branch give the same buffers, and no file remains.
class FixupInTempDir : public InTempDir {};

TEST_F(FixupInTempDir, ComplexDataInMemoryAndThroughTheTemporaryFile) {
  const std::vector<double> expectedRe = {10, 20, 30, 0, 11, 21, 31, 1};
  const std::vector<double> expectedIm = {110, 120, 130, 100, 111, 121, 131, 101};
  for (bool memoryShort : {false, true}) {
    SCOPED_TRACE(memoryShort ? "through the temporary file" : "in memory");
    LogVariable* v = newDoubleVar("cplx", 4, 2, {0, 1, 10, 11, 20, 21, 30, 31},
                                  {100, 101, 110, 111, 120, 121, 130, 131});
    v->writeRow = 1;
    v->wrapCount = 1;
    if (memoryShort) log_SetAllocFaults(1, 0);
    CaptureStderr();
    EXPECT_EQ(log_FixupVar(v), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    if (memoryShort) {
      EXPECT_EQ(logAllocFaults.failures, 1);
    }
    log_SetAllocFaults(0, 0);
    EXPECT_EQ(doublesOf(v->re, 8), expectedRe);
    EXPECT_EQ(doublesOf(v->im, 8), expectedIm);
    EXPECT_EQ(v->nRows, 4);
    EXPECT_EQ(v->writeRow, 0);
    EXPECT_EQ(v->rowsLogged, 5);
    EXPECT_TRUE(entries().empty());
    log_DestroyVarList(v);
  }
}

TEST_F(FixupInTempDir, RealDataThroughTheTemporaryFileMatchesInMemory) {
  LogVariable* v = newVar("v", DTYPE_DOUBLE, 1000, 2);
  double* re = static_cast<double*>(v->re);
  for (int r = 0; r < 5; r++) {
    re[2 * r] = 10 * r;
    re[2 * r + 1] = 10 * r + 1;
  }
  v->writeRow = 5;
  log_SetAllocFaults(1, 0);
  EXPECT_EQ(log_FixupVar(v), nullptr);
  log_SetAllocFaults(0, 0);
  EXPECT_EQ(doublesOf(v->re, 10), (std::vector<double>{0, 10, 20, 30, 40, 1, 11, 21, 31, 41}));
  EXPECT_EQ(v->nRows, 5);
  EXPECT_TRUE(entries().empty());
  log_DestroyVarList(v);
}

// Something already standing under the temporary name is neither followed
// nor overwritten: the fix-up fails and leaves the variable as it was.
TEST_F(FixupInTempDir, ExistingFileOrLinkUnderTheTemporaryNameFailsTheFixup) {
  for (bool asLink : {false, true}) {
    SCOPED_TRACE(asLink ? "symbolic link" : "regular file");
    if (asLink) {
      ASSERT_EQ(symlink("link_target", "a_qhx_jdv.jdv"), 0);
    } else {
      writeText("a_qhx_jdv.jdv", "keep me");
    }
    LogVariable* v = newDoubleVar("a", 4, 2, {0, 1, 10, 11, 20, 21, 30, 31});
    v->writeRow = 3;
    void* reBefore = v->re;
    log_SetAllocFaults(1, 0);
    CaptureStderr();
    const char* result = log_FixupVar(v);
    std::string err = GetCapturedStderr();
    log_SetAllocFaults(0, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "unable to open data file\n");
    EXPECT_EQ(err, "*** Error opening a_qhx_jdv.jdv");
    EXPECT_EQ(v->re, reBefore);
    EXPECT_EQ(doublesOf(v->re, 8), (std::vector<double>{0, 1, 10, 11, 20, 21, 30, 31}));
    EXPECT_EQ(v->nRows, 4);
    EXPECT_EQ(v->rowsLogged, 3);
    if (asLink) {
      EXPECT_FALSE(exists("link_target"));
      char target[64] = {0};
      EXPECT_EQ(readlink("a_qhx_jdv.jdv", target, sizeof target - 1), 11);
    } else {
      Bytes kept = readWholeFile(std::string("a_qhx_jdv.jdv"));
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
    }
    unlink("a_qhx_jdv.jdv");
    log_DestroyVarList(v);
  }
}

// A temporary file that cannot take the data (here: a file size limit) fails
// the fix-up instead of reading back unverified bytes, and is removed.
TEST_F(FixupInTempDir, ShortWriteToTheTemporaryFileFailsTheFixup) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (freopen("child_stderr", "w", stderr) == nullptr) _exit(10);
    signal(SIGXFSZ, SIG_IGN);
    LogVariable* v = newVar("a", DTYPE_DOUBLE, 64, 2);
    v->writeRow = 63;  // not wrapped: 126 elements, 1008 bytes
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 100;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
    log_SetAllocFaults(1, 0);
    const char* result = log_FixupVar(v);
    fflush(stderr);
    if (result == nullptr) _exit(12);
    if (strcmp(result, "unable to open data file\n") != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists("a_qhx_jdv.jdv"));
  Bytes err = readWholeFile(std::string("child_stderr"));
  EXPECT_EQ(std::string(err.begin(), err.end()), "*** Error writing to a_qhx_jdv.jdv");
}

TEST(FixupVar, WrapWarningsOnlyForDefaultSizeBuffers) {
  for (int defaultSize : {1, 0}) {
    SCOPED_TRACE(defaultSize);
    LogVariable* v = newVar("tout", DTYPE_DOUBLE, 1024, 1);
    for (int r = 0; r < 1024; r++) static_cast<double*>(v->re)[r] = r;
    v->writeRow = 100;
    v->wrapCount = 2;
    v->defaultSizeUsed = defaultSize;
    CaptureStdout();
    EXPECT_EQ(log_FixupVar(v), nullptr);
    std::string out = GetCapturedStdout();
    if (defaultSize) {
      EXPECT_EQ(
          out,
          "*** Log variable tout has wrapped 2 times\n    using a circular buffer of size 1024\n"
          "*** To avoid wrapping, explicitly specify a\n    buffer size of 2148 in your Plendrix "
          "model.\n");
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(v->rowsLogged, 2148);
    EXPECT_EQ(v->nRows, 1024);
    EXPECT_EQ(static_cast<double*>(v->re)[0], 100.0);
    EXPECT_EQ(static_cast<double*>(v->re)[1023], 99.0);
    log_DestroyVarList(v);
  }
}

// An endless run wraps a small buffer more than 2^31 times (preset counters
// here): the rotation, the row count and the warning stay right; a count
// past the largest 64-bit one stays at that one.
TEST(FixupVar, WrapCountsPast2To31) {
  struct Case {
    int64_t wrapCount;
    int64_t rowsLogged;
    const char* warning;
  } cases[] = {
      {2147483653,  // 2^31 + 5
       17179869227,
       "*** Log variable v has wrapped 2147483653 times\n    using a circular buffer of size 8\n"
       "*** To avoid wrapping, explicitly specify a\n    buffer size of 17179869227 in your "
       "Plendrix model.\n"},
      {INT64_MAX, INT64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrapCount);
    LogVariable* v = newDoubleVar("v", 8, 1, {0, 1, 2, 3, 4, 5, 6, 7});
    v->writeRow = 3;
    v->wrapCount = c.wrapCount;
    v->defaultSizeUsed = 1;
    CaptureStdout();
    EXPECT_EQ(log_FixupVar(v), nullptr);
    const std::string out = GetCapturedStdout();
    if (c.warning != nullptr) {
      EXPECT_EQ(out, c.warning);
    }
    EXPECT_EQ(v->rowsLogged, c.rowsLogged);
    EXPECT_EQ(v->nRows, 8);
    EXPECT_EQ(doublesOf(v->re, 8), (std::vector<double>{3, 4, 5, 6, 7, 0, 1, 2}));
    log_DestroyVarList(v);
  }
}

// =========================================================================
// End of the run
// =========================================================================

class StopLogging : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    memset(&logInfo_, 0, sizeof logInfo_);
    context_ = static_cast<LogContext*>(log_Calloc(1, sizeof(LogContext)));
    logInfo_.context = context_;
  }
  void TearDown() override {
    if (logInfo_.context != nullptr) {  // a test that failed before stopping
      log_DestroyVarList(context_->varList);
      log_DestroyStructVarList(context_->structVarList);
      log_DestroyRecordVarList(context_->recordVarList);
      log_Free(context_);
    }
    InTempDir::TearDown();
  }
  void addVar(LogVariable* v) {
    LogVariable** link = &context_->varList;
    while (*link != nullptr) link = &(*link)->next;
    *link = v;
  }
  void addStruct(StructLogVariable* s) {
    StructLogVariable** link = &context_->structVarList;
    while (*link != nullptr) link = &(*link)->next;
    *link = s;
  }
  // Runs the end-of-run write, capturing both streams.
  int stop(const char* fileName = "trelvane.zvk") {
    CaptureStdout();
    CaptureStderr();
    int result = log_StopLogging(fileName, &logInfo_, 1);
    err_ = GetCapturedStderr();
    out_ = GetCapturedStdout();
    return result;
  }
  // Writes counted for the header and one logging point written alone, as
  // the end of a run writes them: from the point's plan.
  static long writesOfHeaderAndPoint(const char* name, int32_t rows, const char* path) {
    StructLogVariable* s = newLoggingPoint(name, rows, path);
    ScratchFile f;
    zvk_SetWriteFaults(0);
    zvk_WriteHeader(&f.out);
    ZvkPlan plan;
    zvk_InitPlan(&plan, nullptr, 0, nullptr, 0);
    EXPECT_EQ(zvk_PlanStruct(&plan, s), 0);
    EXPECT_EQ(zvk_PlacePlan(&plan, 0, 1, f.out.offset, ZVK_ROWS_HELD), 0);
    EXPECT_EQ(zvk_WritePlanned(&f.out, &plan, 0, 1), 0);
    zvk_FreePlan(&plan);
    long writes = zvkWriteFaults.writeCount;
    log_DestroyStructVarList(s);
    zvk_SetWriteFaults(0);
    return writes;
  }

  LogInfo logInfo_;
  LogContext* context_ = nullptr;
  std::string out_, err_;
};

TEST_F(StopLogging, WritesPlainVariablesThenStructuresAndAnnouncesTheFile) {
  // "tout": 10 rows, wrapped twice, oldest row 3.
  LogVariable* tout = newVar("tout", DTYPE_DOUBLE, 10, 1);
  for (int r = 0; r < 10; r++) static_cast<double*>(tout->re)[r] = r;
  tout->writeRow = 3;
  tout->wrapCount = 2;
  addVar(tout);
  addVar(newVar("idle", DTYPE_DOUBLE, 10, 1));  // no rows: passed over
  addStruct(newLoggingPoint("RayleighPDFOutput", 4, "trelvane/To Workspace"));
  StructLogVariable* timed = newLoggingPoint("AWGN", 3, "trelvane/To Workspace1");
  // This one records its time in a wrapped variable of 3 rows, oldest row 1.
  log_Free(timed->time);
  LogVariable* time = newDoubleVar("time", 3, 1, {0.3, 0.1, 0.2});
  time->writeRow = 1;
  time->wrapCount = 1;
  timed->time = time;
  timed->logTime = true;
  addStruct(timed);
  context_->outputVars = static_cast<void**>(log_Calloc(2, sizeof(void*)));

  EXPECT_EQ(stop(), 1);
  EXPECT_EQ(out_, "** created trelvane.zvk **\n\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(logInfo_.context, nullptr);

  zvkread::File file = zvkread::readFile("trelvane.zvk");
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.vars.size(), 3u);
  EXPECT_EQ(file.vars[0].name, "tout");
  EXPECT_EQ(file.vars[0].re, (std::vector<double>{3, 4, 5, 6, 7, 8, 9, 0, 1, 2}));
  EXPECT_EQ(file.vars[1].name, "RayleighPDFOutput");
  EXPECT_EQ(file.vars[1].size, 928u + 32);
  EXPECT_EQ(file.vars[2].name, "AWGN");
  ASSERT_NE(file.vars[2].field("time"), nullptr);
  EXPECT_EQ(file.vars[2].field("time")->re, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(file.vars[2].field("signals")->field("values")->re,
            (std::vector<double>{0.5, 1.5, 2.5}));
}

TEST_F(StopLogging, UnopenableFileIsReportedAndTheMemoryFreed) {
  addVar(newDoubleVar("tout", 1, 1, {0.0}));
  addVar(newDoubleVar("tout", 1, 1, {0.0}));
  addStruct(newLoggingPoint("AWGN", 2, "p"));
  EXPECT_EQ(stop("no_such_folder/trelvane.zvk"), 0);
  EXPECT_EQ(err_, "*** Error opening no_such_folder/trelvane.zvk");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(logInfo_.context, nullptr);
  EXPECT_TRUE(entries().empty());
}

TEST_F(StopLogging, FileWithNothingWrittenIsRemovedSilently) {
  addVar(newVar("tout", DTYPE_DOUBLE, 1000, 1));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(exists("trelvane.zvk"));
  EXPECT_EQ(logInfo_.context, nullptr);
}

TEST_F(StopLogging, ARunWithoutRowsStillWritesItsStructures) {
  addVar(newVar("tout", DTYPE_DOUBLE, 1000, 1));
  StructLogVariable* s = newLoggingPoint("AWGN", 50001, "trelvane/To Workspace1");
  s->signals.values->wrapCount = 0;  // stopped before the first step
  addStruct(s);
  EXPECT_EQ(stop(), 1);
  zvkread::File file = zvkread::readFile("trelvane.zvk");
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.vars.size(), 1u);
  EXPECT_EQ(file.vars[0].field("signals")->field("values")->dims, (std::vector<int32_t>{0, 1}));
}

// A full disk shows only when stdio flushes (here a file size limit that the
// small file stays under until then): nothing is announced or committed,
// and the previous result stays as it was.
// A real file-size limit (not the seam) in the middle of the first
// variable: the file writes straight through, so the failure shows at that
// variable; the previous result stays and nothing else is left.
TEST_F(StopLogging, AFileSizeLimitMidVariableKeepsThePreviousFile) {
  writeText("trelvane.zvk", "previous result");
  addVar(newDoubleVar("tout", 3, 1, {0.0, 0.5, 1.0}));
  context_->varList->writeRow = 3;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (freopen("child_stderr", "w", stderr) == nullptr) _exit(10);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 200;  // the header and the start of the 80-byte element
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
    const int created = log_StopLogging("trelvane.zvk", &logInfo_, 1);
    fflush(stderr);
    _exit(created == 0 && logInfo_.context == nullptr ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Bytes err = readWholeFile(std::string("child_stderr"));
  EXPECT_EQ(std::string(err.begin(), err.end()),
            "*** Error writing log variable tout to file trelvane.zvk");
  Bytes kept = readWholeFile(std::string("trelvane.zvk"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous result");
  std::vector<std::string> names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"child_stderr", "trelvane.zvk"}));
}

TEST_F(StopLogging, AnItemWrittenOtherwiseThanSizedRemovesTheFile) {
  addStruct(newLoggingPoint("AWGN", 3, "trelvane/To Workspace1"));
  const long headerWrites = writesOfHeaderAndPoint("AWGN", 3, "trelvane/To Workspace1");
  zvk_SetWriteSkew(headerWrites);  // the last write of the structure
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(err_.find("AWGN"), std::string::npos) << err_;
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(exists("trelvane.zvk"));
  EXPECT_EQ(logInfo_.context, nullptr);
}

TEST_F(StopLogging, HeaderWriteFailureRemovesTheFile) {
  addVar(newDoubleVar("tout", 1, 1, {0.0}));
  zvk_SetWriteFaults(1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(err_, "*** Error writing to trelvane.zvk");
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(exists("trelvane.zvk"));
  EXPECT_EQ(logInfo_.context, nullptr);
}

// The first plain variable's fix-up fails: the other plain variables are
// neither fixed up nor written, the structures still are, and the file goes.
TEST_F(StopLogging, FixupFailureOfTheFirstPlainVariable) {
  writeText("a_qhx_jdv.jdv", "in the way");
  LogVariable* a = newDoubleVar("a", 2, 2, {0, 1, 2, 3});
  a->writeRow = 2;
  addVar(a);
  LogVariable* b = newDoubleVar("b", 2, 1, {0, 1});
  b->writeRow = 2;
  addVar(b);
  addStruct(newLoggingPoint("AWGN", 2, "trelvane/To Workspace1"));
  const long expectedWrites = writesOfHeaderAndPoint("AWGN", 2, "trelvane/To Workspace1");

  log_SetAllocFaults(1, 0);  // no second buffer for "a": the temporary file is tried
  EXPECT_EQ(stop(), 0);
  log_SetAllocFaults(0, 0);
  EXPECT_EQ(err_,
            "*** Error opening a_qhx_jdv.jdv*** Error writing trelvane.zvk due to: unable to open "
            "data file\n\n");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(zvkWriteFaults.writeCount, expectedWrites);  // header and AWGN only
  EXPECT_FALSE(exists("trelvane.zvk"));
  Bytes kept = readWholeFile(std::string("a_qhx_jdv.jdv"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "in the way");
  EXPECT_EQ(logInfo_.context, nullptr);
}

// A structure with two signals whose values have two columns each, so that
// each fix-up needs one allocation.
StructLogVariable* newTwoSignalPoint(const char* name) {
  StructLogVariable* s = newLoggingPoint(name, 2, "p");
  SignalsStruct& sig = s->signals;
  log_DestroyVarList(sig.values);
  log_Free(sig.dimensionItems);
  log_Free(sig.labelItems);
  sig.numSignals = 2;
  LogVariable* first = newDoubleVar("values", 2, 2, {0, 1, 2, 3});
  first->writeRow = 2;
  first->next = newDoubleVar("values", 2, 2, {4, 5, 6, 7});
  first->next->writeRow = 2;
  sig.values = first;
  sig.dimensionItems = static_cast<ArrayDescriptor*>(log_Calloc(2, sizeof(ArrayDescriptor) + 8));
  sig.labelItems = static_cast<ArrayDescriptor*>(log_Calloc(2, sizeof(ArrayDescriptor)));
  double* dimensions = reinterpret_cast<double*>(sig.dimensionItems + 2);
  for (int k = 0; k < 2; k++) {
    ArrayDescriptor& d = sig.dimensionItems[k];
    setName(d.name, "dimensions");
    d.nRows = d.nCols = d.nDims = d.dims[0] = 1;
    dimensions[k] = 2.0;
    d.re = &dimensions[k];
    d.elementSize = 8;
    d.arrayClass = CLASS_DOUBLE;
    ArrayDescriptor& l = sig.labelItems[k];
    setName(l.name, "label");
    l.nDims = 1;
    l.elementSize = 2;
    l.arrayClass = CLASS_CHAR;
  }
  return s;
}

TEST_F(StopLogging, TwoSignalStructureIsWrittenAsAOneByTwoArray) {
  addStruct(newTwoSignalPoint("pair"));
  EXPECT_EQ(stop(), 1);
  zvkread::File file = zvkread::readFile("trelvane.zvk");
  ASSERT_TRUE(file.ok) << file.error;
  const zvkread::Node* signals = file.vars[0].field("signals");
  ASSERT_NE(signals, nullptr);
  EXPECT_EQ(signals->dims, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(signals->field("values", 0)->re, (std::vector<double>{0, 2, 1, 3}));
  EXPECT_EQ(signals->field("values", 1)->re, (std::vector<double>{4, 6, 5, 7}));
  EXPECT_EQ(signals->field("dimensions", 1)->re, (std::vector<double>{2.0}));
}

// A values variable whose fix-up fails: no further values of that structure
// are fixed up, the structure is still written, so is the next one, and the
// file is removed at the end.
TEST_F(StopLogging, FixupFailureOfAValuesVariable) {
  writeText("values_qhx_jdv.jdv", "in the way");
  addStruct(newTwoSignalPoint("first"));
  addStruct(newLoggingPoint("AWGN", 2, "trelvane/To Workspace1"));

  log_SetAllocFaults(1, 0);
  EXPECT_EQ(stop(), 0);
  const long writesDuringStop = zvkWriteFaults.writeCount;
  EXPECT_EQ(logAllocFaults.allocCount, 1);  // the second values variable was left alone
  log_SetAllocFaults(0, 0);
  EXPECT_EQ(err_,
            "*** Error opening values_qhx_jdv.jdv*** Error writing trelvane.zvk due to: unable to "
            "open data file\n\n");
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(exists("trelvane.zvk"));

  // The header and both structures went out in full.
  StructLogVariable* pair = newTwoSignalPoint("first");
  ScratchFile f;
  ZvkPlan plan;
  zvk_InitPlan(&plan, nullptr, 0, nullptr, 0);
  ASSERT_EQ(zvk_PlanStruct(&plan, pair), 0);
  ASSERT_EQ(zvk_PlacePlan(&plan, 0, 1, 0, ZVK_ROWS_HELD), 0);
  zvk_SetWriteFaults(0);
  EXPECT_EQ(zvk_WritePlanned(&f.out, &plan, 0, 1), 0);
  const long pairWrites = zvkWriteFaults.writeCount;
  zvk_FreePlan(&plan);
  log_DestroyStructVarList(pair);
  EXPECT_EQ(writesDuringStop,
            pairWrites + writesOfHeaderAndPoint("AWGN", 2, "trelvane/To Workspace1"));
}

// A record comes after every structure, and a failed write of it is
// reported as a structure's.
TEST_F(StopLogging, RecordsFollowTheStructures) {
  addVar(newDoubleVar("tout", 2, 1, {0, 1}));
  context_->varList->writeRow = 2;
  addStruct(newLoggingPoint("first", 2, "p"));
  LogRecordVariable* record = newRecord(awkwardValues());
  log_AppendToList(&context_->recordVarList, record);
  ScratchFile alone;
  zvk_SetWriteFaults(0);
  ASSERT_EQ(zvk_WriteRecord(&alone.out, record), 0);
  const long recordWrites = zvkWriteFaults.writeCount;
  zvk_SetWriteFaults(0);
  EXPECT_EQ(stop(), 1);
  const long allWrites = zvkWriteFaults.writeCount;
  zvkread::File file = zvkread::readFile("trelvane.zvk");
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.vars.size(), 3u);
  EXPECT_EQ(file.vars[1].name, "first");
  EXPECT_EQ(file.vars[2].name, "trelvaneRun");
  EXPECT_EQ(file.vars[2].field("column")->re.size(), awkwardValues().size());

  // The first and the last write of the record failing: the file of the
  // first stop stays as it was.
  const Bytes previous = readWholeFile("trelvane.zvk");
  for (long fromEnd : {recordWrites, 1L}) {
    SCOPED_TRACE(fromEnd);
    context_ = static_cast<LogContext*>(log_Calloc(1, sizeof(LogContext)));
    logInfo_.context = context_;
    addVar(newDoubleVar("tout", 2, 1, {0, 1}));
    context_->varList->writeRow = 2;
    addStruct(newLoggingPoint("first", 2, "p"));
    log_AppendToList(&context_->recordVarList, newRecord(awkwardValues()));
    zvk_SetWriteFaults(allWrites - fromEnd + 1);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(err_, "*** Error writing structure log variable trelvaneRun to file trelvane.zvk");
    EXPECT_EQ(readWholeFile("trelvane.zvk"), previous);
    EXPECT_EQ(logInfo_.context, nullptr);
    zvk_SetWriteFaults(0);
  }
}

TEST_F(StopLogging, WriteFailuresOfVariablesAndStructures) {
  struct Case {
    const char* what;
    long failAt;  // the header takes write 1
    const char* expectedErr;
    long writesAfterFailure;  // further writes the loop still makes
  } cases[] = {
      {"plain variable", 2, "*** Error writing log variable tout to file trelvane.zvk", -1},
      {"first structure", 0, "*** Error writing structure log variable first to file trelvane.zvk",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (logInfo_.context == nullptr) {
      context_ = static_cast<LogContext*>(log_Calloc(1, sizeof(LogContext)));
      logInfo_.context = context_;
    }
    addVar(newDoubleVar("tout", 2, 1, {0, 1}));
    context_->varList->writeRow = 2;
    addStruct(newLoggingPoint("first", 2, "p"));
    addStruct(newLoggingPoint("second", 2, "p"));
    // The header takes one write and "tout" one (its 16 rows' bytes
    // assembled with everything around them).
    long failAt = c.failAt != 0 ? c.failAt : 1 + 1 + 1;
    zvk_SetWriteFaults(failAt);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(err_, c.expectedErr);
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(exists("trelvane.zvk"));
    EXPECT_EQ(logInfo_.context, nullptr);
    if (c.writesAfterFailure == 0) {
      EXPECT_EQ(zvkWriteFaults.writeCount, failAt);  // no further structure
    } else {
      EXPECT_GT(zvkWriteFaults.writeCount, failAt);  // the structures are still written
    }
    zvk_SetWriteFaults(0);
  }
}

// ---- Streamed rows and the plan of the file ---------------------------------

// Streams and growing buffers of doubles, made as a run of `runSteps` steps
// at 0.25 s to `tFinal` makes them (0: a run of unknown length), each
// appended to the context's plain variables in order.
class PlannedFile : public StopLogging {
 protected:
  LogVariable* addDoubles(const char* name, int64_t runSteps, bool grows, double tFinal = 24.75) {
    const int64_t known = context_->runSteps;
    context_->runSteps = runSteps;
    const char* err = nullptr;
    const int32_t dims[1] = {1};
    LogVariable* v = log_CreateVar(&logInfo_, tFinal, grows ? 0.0 : 0.25, &err, name, DTYPE_DOUBLE,
                                   0, 0, 0, 1, 1, dims, 0, 1, -1.0, 0);
    context_->runSteps = known;
    if (v != nullptr) addVar(v);
    return v;
  }
  // Starts the result file, capturing what it says.
  int start() {
    CaptureStderr();
    const int result = log_StartResultFile("trelvane.zvk", &logInfo_, 0);
    err_ = GetCapturedStderr();
    return result;
  }
  static void appendBlock(LogVariable* v, const std::vector<double>& rows) {
    log_UpdateVarBlock(v, rows.data(), sizeof(double), static_cast<int>(rows.size()));
  }
};

// A streamed variable planned for 4 rows (a run of 4 steps to 0.75 s)
// given a block of 6: the rows with nowhere to go are neither skipped as a
// ring's would be nor dropped in silence: the write fails, naming the
// variable, and no file is left.
TEST_F(PlannedFile, RowsPastThePlanFailTheWrite) {
  LogVariable* streamed = addDoubles("v", 4, false, 0.75);
  ASSERT_NE(streamed, nullptr);
  ASSERT_NE(streamed->stream, nullptr);
  ASSERT_EQ(streamed->rowsAtMost, 4);
  ASSERT_EQ(start(), 0);
  appendBlock(streamed, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(err_, "*** Error writing log variable v to file trelvane.zvk");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// An element that cannot be planned (a buffer without bound, of a run of
// unknown length) after the last streamed one ends the plan there without
// harm: the file starts, and at the end it holds both, row for row.
TEST_F(PlannedFile, AnUnplannableElementAfterTheStreamsDoesNotFailTheStart) {
  LogVariable* streamed = addDoubles("v", 4, false);
  LogVariable* unbounded = addDoubles("w", 0, true);
  ASSERT_NE(streamed, nullptr);
  ASSERT_NE(unbounded, nullptr);
  ASSERT_NE(streamed->stream, nullptr);
  ASSERT_EQ(unbounded->stream, nullptr);
  ASSERT_EQ(unbounded->rowsAtMost, INT64_MAX);
  ASSERT_EQ(start(), 0) << err_;
  appendBlock(streamed, {1, 2, 3, 4});
  appendBlock(unbounded, {7, 8, 9});
  EXPECT_EQ(stop(), 1) << err_;
  const zvkread::File file = zvkread::readFile("trelvane.zvk");
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.vars.size(), 2u);
  EXPECT_EQ(file.vars[0].re, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(file.vars[1].re, (std::vector<double>{7, 8, 9}));
}

// An element before streamed rows that ends up larger than planned (a
// growing buffer given more rows than the run's steps) would write over
// them: it fails itself, by name, before anything reaches them.
TEST_F(PlannedFile, AnElementThatOutgrowsItsRoomBeforeStreamedRowsFails) {
  LogVariable* grown = addDoubles("a", 4, true);
  LogVariable* streamed = addDoubles("v", 4, false);
  ASSERT_NE(grown, nullptr);
  ASSERT_NE(streamed, nullptr);
  ASSERT_EQ(grown->stream, nullptr);
  ASSERT_NE(streamed->stream, nullptr);
  ASSERT_EQ(start(), 0) << err_;
  appendBlock(grown, {1, 2, 3, 4, 5, 6});
  appendBlock(streamed, {1, 2, 3, 4});
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(err_, "*** Error writing log variable a to file trelvane.zvk");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

}  // namespace
