// zvkdump's reading as a build without zlib compiles it: its inflater has
// no functions, so the shared reader keeps a compressed variable as
// unreadable with zvkdump's reason, and every variable around it is read as
// usual.
#include <gtest/gtest.h>

#include <string>

#include "support/zvk_builder.h"
#include "zvkdump_reader.h"

namespace {

using namespace zvkbuild;

TEST(ZvkdumpWithoutZlib, ACompressedVariableIsNamedAndTheRestRead) {
  EXPECT_FALSE(zd_ReadsCompressed());
  const Encoder e{false};
  Bytes f = header(e);
  append(&f, column(e, "a", {1, 2}));
  const size_t packedAt = f.size();
  append(&f, compressed(e, column(e, "b", {3})));
  append(&f, compressed(e, column(e, "c", {4})));
  append(&f, column(e, "d", {5, 6, 7}));
  ZdFile file;
  ZdError err;
  ASSERT_TRUE(zd_ParseBuffer(f.data(), f.size(), &file, &err)) << err.text;
  ASSERT_EQ(file.nVars, 4u);
  EXPECT_EQ(file.nUnreadable, 2u);
  EXPECT_EQ(file.vars[0].kind, ZD_ARRAY_NUMERIC);
  EXPECT_EQ(file.vars[0].count, 2u);
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(file.vars[i].kind, ZD_ARRAY_UNREADABLE);
    EXPECT_EQ(std::string(file.vars[i].errorText),
              "a compressed variable, which this zvkdump cannot inflate: it was built without "
              "zlib");
  }
  EXPECT_EQ(file.vars[1].errorOffset, packedAt);
  EXPECT_EQ(file.vars[3].kind, ZD_ARRAY_NUMERIC);
  EXPECT_EQ(zd_PartValue(&file, &file.vars[3].re, 2), 7.0);
  zd_FreeFile(&file);
}

}  // namespace
