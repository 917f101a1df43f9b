#include "util/url.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::util {
namespace {

TEST(PathEscapeTest, KeepsANameOneSegment) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"my-llm_1.v2~x", "my-llm_1.v2~x"},
      {"a/b", "a%2Fb"},
      {"../keys", "..%2Fkeys"},
      {"x?admin=1#frag", "x%3Fadmin=1%23frag"},
      {"100% sure", "100%25%20sure"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
    EXPECT_EQ(PercentDecode(PathEscape(c.in)), c.in) << c.in;
  }
}

}  // namespace
}  // namespace orbika::util
