/*
 * Checks that escaping and printing URLs lose nothing, by reading each result back with the
 * matching decoder or parser.
 */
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

TEST(UrlTest, PrintedFormReadsBackTheSame) {
  struct Case {
    std::string in;
    std::string printed;
  } cases[] = {
      {"https://kcp.orbika.cloud:443/clusters/root:acme?x=1#f",
       "https://kcp.orbika.cloud:443/clusters/root:acme?x=1#f"},
      {"HTTP://host/a%2Fb c", "http://host/a%2Fb%20c"},
      // The host is held unescaped; its '%' (an IPv6 zone) is escaped again.
      {"http://[fe80::1%25en0]:8080/p", "http://[fe80::1%25en0]:8080/p"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.in);
    ASSERT_TRUE(url.ok()) << c.in << ": " << url.error().message();
    EXPECT_EQ(url->String(), c.printed) << c.in;
    // The printed text must be a fixed point: parsing and printing it again changes nothing.
    auto again = ParseUrl(url->String());
    ASSERT_TRUE(again.ok()) << c.in << ": " << again.error().message();
    EXPECT_EQ(again->host, url->host) << c.in;
    EXPECT_EQ(again->String(), c.printed) << c.in;
  }
}

}  // namespace
}  // namespace orbika::util
