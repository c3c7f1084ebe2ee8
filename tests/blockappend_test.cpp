// Tests of the block appends against as many single appends.
//
// Two variables are made alike, their buffers filled with the same pattern
// so that unwritten rows compare too; one receives single appends, the other
// blocks of random sizes (single appends between some of them). Buffers,
// row counts, write rows, wrap counts and the decimation counter must agree
// after every block, over general variables: wrapping and growing buffers,
// decimation 1 to 5, several columns, every element size, complex data and
// frames.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fileformat/fileformat.h"
#include "logging/logging.h"

namespace {

struct VarCase {
  int dataType;
  int isComplex;
  int frameData;
  int nCols;
  int maxRows;  // 0: sized from the final time
  int decimation;
  bool grows;  // period 0 without a row limit: starts with one row and grows
  double tFinal;
};

LogVariable* makeVar(const VarCase& c) {
  const char* err = nullptr;
  const int32_t dims[2] = {c.frameData ? 3 : c.nCols, c.nCols};
  LogVariable* v = log_CreateVar(nullptr, c.tFinal, c.grows ? 0.0 : 0.25, &err, "v", c.dataType, 0,
                                 c.isComplex, c.frameData, c.nCols, c.frameData ? 2 : 1, dims,
                                 c.maxRows, c.decimation, -1.0, 0);
  if (v != nullptr) {
    const size_t bytes = static_cast<size_t>(v->nRows) * v->nCols * v->elementSize;
    std::memset(v->re, 0xA5, bytes);
    if (v->im != nullptr) std::memset(v->im, 0x5A, bytes);
  }
  return v;
}

size_t sampleBytesOf(const LogVariable* v) {
  size_t elements = static_cast<size_t>(v->nCols);
  if (v->frameData) elements *= static_cast<size_t>(v->frameSize);
  if (v->complexFlag) elements *= 2;
  return elements * v->elementSize;
}

// With `allRows` the whole buffer is compared (both were filled alike, so a
// stray write shows); otherwise the rows written so far (grown rows and the
// buffers of structure variables start as whatever malloc gave).
void expectSameVar(const LogVariable* a, const LogVariable* b, const std::string& where,
                   bool allRows) {
  ASSERT_EQ(a->nRows, b->nRows) << where;
  EXPECT_EQ(a->writeRow, b->writeRow) << where;
  EXPECT_EQ(a->wrapCount, b->wrapCount) << where;
  EXPECT_EQ(a->hitCount, b->hitCount) << where;
  const int32_t rows = allRows || a->wrapCount > 0 ? a->nRows : a->writeRow;
  const size_t bytes = static_cast<size_t>(rows) * a->nCols * a->elementSize;
  EXPECT_EQ(0, std::memcmp(a->re, b->re, bytes)) << where;
  if (a->im != nullptr) {
    EXPECT_EQ(0, std::memcmp(a->im, b->im, bytes)) << where;
  }
}

TEST(BlockAppend, VariablesEqualSingleAppends) {
  const VarCase cases[] = {
      {DTYPE_DOUBLE, 0, 0, 1, 0, 1, false, 100.0},  // plenty of rows
      {DTYPE_DOUBLE, 0, 0, 1, 7, 1, false, 100.0},  // wraps every 7 rows
      {DTYPE_DOUBLE, 0, 0, 1, 1, 1, false, 100.0},  // one row: wraps on every sample
      {DTYPE_DOUBLE, 0, 0, 1, 0, 1, true, 100.0},   // grows by 1024 rows
      {DTYPE_DOUBLE, 0, 0, 3, 5, 2, false, 100.0},  // three columns, decimation 2
      {DTYPE_INT8, 0, 0, 2, 11, 3, false, 100.0},   // one-byte elements
      {DTYPE_INT16, 0, 0, 1, 0, 5, true, 100.0},    // growth with decimation 5
      {DTYPE_SINGLE, 0, 0, 4, 9, 4, false, 100.0},
      {DTYPE_UINT32, 0, 0, 1, 0, 1, false, -1.0},    // no final time: 1024 rows, wraps
      {DTYPE_DOUBLE, 1, 0, 2, 6, 1, false, 100.0},   // complex
      {DTYPE_DOUBLE, 0, 1, 2, 10, 1, false, 100.0},  // frames of three rows
      {DTYPE_INT16, 1, 1, 1, 8, 2, false, 100.0},    // complex frames with decimation
  };
  std::mt19937_64 rng(11);
  for (const VarCase& c : cases) {
    for (int round = 0; round < 3; ++round) {
      LogVariable* single = makeVar(c);
      LogVariable* block = makeVar(c);
      ASSERT_NE(nullptr, single);
      ASSERT_NE(nullptr, block);
      const size_t stride = sampleBytesOf(single) + (round == 2 ? 8 : 0);  // gaps between samples
      const int total = 3000;
      std::vector<unsigned char> data(stride * total);
      for (unsigned char& byte : data) byte = static_cast<unsigned char>(rng());
      int i = 0;
      while (i < total) {
        if (rng() % 4 == 0) {
          log_UpdateVar(single, &data[stride * i]);
          log_UpdateVar(block, &data[stride * i]);
          ++i;
        } else {
          int len = rng() % 3 == 0 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % 1500);
          if (len > total - i) len = total - i;
          for (int k = 0; k < len; ++k) log_UpdateVar(single, &data[stride * (i + k)]);
          // The samples a wrapping buffer would write over within the block
          // are not read: in round 1 they are spoilt first.
          std::vector<unsigned char> blockData(data.begin() + stride * i,
                                               data.begin() + stride * (i + len));
          if (round == 1) {
            const int unread = log_FirstKeptSample(block, len);
            std::fill(blockData.begin(), blockData.begin() + stride * unread, 0xA5);
          }
          log_UpdateVarBlock(block, blockData.data(), stride, len);
          i += len;
        }
        expectSameVar(single, block,
                      "type " + std::to_string(c.dataType) + ", rows " + std::to_string(c.maxRows) +
                          ", decimation " + std::to_string(c.decimation) + ", sample " +
                          std::to_string(i),
                      !c.grows);
        if (HasFailure()) {
          log_DestroyVarList(single);
          log_DestroyVarList(block);
          return;
        }
      }
      log_DestroyVarList(single);
      log_DestroyVarList(block);
    }
  }
}

}  // namespace
