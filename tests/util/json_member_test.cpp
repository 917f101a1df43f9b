/*
 * Checks that StringMember returns the text of a string member and an empty string for everything
 * else, so a caller cannot tell an empty member from an absent one.
 */
#include "util/json_member.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace orbika::util {
namespace {

TEST(StringMemberTest, TextOfAStringMemberElseEmpty) {
  struct Case {
    const char* document;
    const char* key;
    std::string want;
  };
  // A root that is no object gives an empty result too. In the last case the key matches after its
  // escape is decoded.
  const Case cases[] = {
      {R"({"kind":"Status"})", "kind", "Status"},
      {R"({"kind":""})", "kind", ""},
      {R"({"kind":"Status"})", "reason", ""},
      {R"({"kind":7})", "kind", ""},
      {R"({"kind":null})", "kind", ""},
      {R"({"kind":["Status"]})", "kind", ""},
      {R"({"kind":{"name":"Status"}})", "kind", ""},
      {R"({"kind":true})", "kind", ""},
      {R"(["kind","Status"])", "kind", ""},
      {R"("kind")", "kind", ""},
      {R"(null)", "kind", ""},
      {R"({"a\u00fc":"x\ny"})", "a\xC3\xBC", "x\ny"},
  };
  for (const Case& c : cases) {
    // Both the sorted and the ordered JSON type must give the same answer.
    EXPECT_EQ(StringMember(nlohmann::json::parse(c.document), c.key), c.want) << c.document;
    EXPECT_EQ(StringMember(nlohmann::ordered_json::parse(c.document), c.key), c.want) << c.document;
  }
}

}  // namespace
}  // namespace orbika::util
