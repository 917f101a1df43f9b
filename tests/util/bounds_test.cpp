/*
 * Checks helpers that shorten long text, measure and limit JSON nesting, and print byte counts.
 */
#include "util/bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::util {
namespace {

TEST(Excerpt, KeepsShortBodiesAndCutsLongOnesWithTheirSize) {
  struct Case {
    std::string body;
    size_t limit;
    std::string want;
  };
  // In "ab" + euro + "z" the character fills bytes 2 to 4, so limits 3 and 4 back up to 2 while 5
  // keeps it; the size shown is that of the whole body.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      // A character the cut would split is left out whole.
      {"ab" + euro + "z", 3, "ab... (6 bytes)"},
      {"ab" + euro + "z", 4, "ab... (6 bytes)"},
      {"ab" + euro + "z", 5, "ab" + euro + "... (6 bytes)"},
      // Bytes that are no UTF-8 are cut where the limit says.
      {"ab\x80\x80\x80zz", 3, "ab\x80... (7 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Excerpt(c.body, c.limit), c.want);
  }
  // Without an explicit limit, 512 bytes are kept.
  const std::string page(1 << 20, 'x');
  EXPECT_EQ(Excerpt(page), std::string(512, 'x') + "... (1048576 bytes)");
}

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    int depth;
  };
  // An escaped quote does not end a string, while an escaped backslash leaves the next quote to
  // end it. Unmatched closing brackets do not take the depth below zero, so "]]]][" still gives 1.
  const Case cases[] = {
      {"", 0},
      {"42", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"({"a":"[[[[{{{{"})", 1},
      {R"({"a":"\"[[[[","b":[]})", 2},
      {R"(["\\",[[]]])", 3},
      {"[][][]", 1},
      {"]]]][", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonDepth(c.text), c.depth);
  }
}

TEST(JsonDepth, RefusesDocumentsDeeperThanTheLimit) {
  // The limit is inclusive: 1000 levels pass.
  const std::string at_limit = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(CheckJsonDepth(at_limit).ok());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Status st = CheckJsonDepth(deep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "JSON document nests deeper than 1000 levels");
  // The object and its three arrays make four levels, one above the limit of 3.
  EXPECT_FALSE(CheckJsonDepth("{\"a\":[[[1]]]}", 3).ok());
  EXPECT_TRUE(CheckJsonDepth("{\"a\":[[1]]}", 3).ok());
}

TEST(ByteSize, NamesWholeUnits) {
  EXPECT_EQ(ByteSize(int64_t{64} << 20), "64 MiB");
  EXPECT_EQ(ByteSize(int64_t{1} << 20), "1 MiB");
  EXPECT_EQ(ByteSize(int64_t{2} << 30), "2 GiB");
  EXPECT_EQ(ByteSize(512 << 10), "512 KiB");
  // 1000 is no multiple of 1024, so it stays in bytes.
  EXPECT_EQ(ByteSize(1000), "1000 bytes");
}

}  // namespace
}  // namespace orbika::util
