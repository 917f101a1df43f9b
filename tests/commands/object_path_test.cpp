/*
 * Runs CleanObjectPath over a table of bucket and key pairs, expecting one path with a leading
 * slash and no empty, "." or ".." segments.
 */
#include "commands/storage/object_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orbika::commands::storage {
namespace {

TEST(CleanObjectPathTest, Cases) {
  struct Case {
    std::string_view bucket, key, want;
  };
  // In "a/b/../../../.." the first three ".." remove b, a and b1; the fourth finds nothing left,
  // giving "/".
  const Case cases[] = {
      {"b1", "", "/b1"},
      {"b1", "x", "/b1/x"},
      {"b1", "dir//x/", "/b1/dir/x"},
      {"b1", "./a/./b", "/b1/a/b"},
      {"b1", "a/../b", "/b1/b"},
      // ".." takes away the bucket too, and stops at the top.
      {"b1", "..", "/"},
      {"b1", "../../x", "/x"},
      {"b1", "a/b/../../../..", "/"},
      {"", "", "/"},
      {"", "x", "/x"},
      {"b1", "...", "/b1/..."},
      {"b1", ".hidden/..x", "/b1/.hidden/..x"},
      {"b1", "d\xC3\xBC/\xF0\x9F\x98\x80", "/b1/d\xC3\xBC/\xF0\x9F\x98\x80"},
  };
  // EXPECT_EQ lets later rows run after a mismatch; the streamed bucket and key identify the row.
  for (const Case& c : cases) EXPECT_EQ(CleanObjectPath(c.bucket, c.key), c.want) << c.bucket << " " << c.key;
}

}  // namespace
}  // namespace orbika::commands::storage
