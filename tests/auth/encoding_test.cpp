/*
 * Pins the exact output of the base64, query, form and quoting helpers, and which malformed inputs
 * they refuse.
 */
#include "auth/encoding.h"

#include <gtest/gtest.h>

namespace orbika::auth {
namespace {

TEST(EncodingTest, Base64Forms) {
  struct Case {
    std::string data, std, url;
  };
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62, the two on which the
  // alphabets differ.
  std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.data), c.std);
    EXPECT_EQ(Base64UrlEncode(c.data), c.url);
    EXPECT_EQ(Base64UrlDecode(c.url), c.data);
  }
  EXPECT_EQ(Base64UrlDecode("Zg=="), "f");  // padding tolerated
  // "Z" holds only six bits, less than a byte. In "Zh" the h is 33, binary 100001, and leaves a
  // set bit beyond the one full byte.
  for (const char* bad : {"Z", "Zh", "+//+", "Zm9v!", "Zm 9"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(EncodingTest, QueryAndForm) {
  EXPECT_EQ(QueryEscape("a b+c/d=e~f.g_h-i:é"), "a+b%2Bc%2Fd%3De~f.g_h-i%3A%C3%A9");
  EXPECT_EQ(QueryUnescape("a+b%2Bc%2fd"), "a b+c/d");
  EXPECT_FALSE(QueryUnescape("bad%2").has_value());
  EXPECT_FALSE(QueryUnescape("bad%zz").has_value());
  // The pairs come out sorted by key, not in the order given.
  EXPECT_EQ(FormEncode({{"state", "x/y"}, {"client_id", "c"}, {"scope", "openid offline_access"}}),
            "client_id=c&scope=openid+offline_access&state=x%2Fy");
  // The empty piece in "&&" is skipped, and the pair with the bad escape is dropped without
  // failing the rest.
  EXPECT_EQ(FormDecode("a=1&b=x+y%21&&c&d=%zz"), (FormValues{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
}

TEST(EncodingTest, QuoteEscapesLikeErrorMessagesNeed) {
  EXPECT_EQ(Quote("plain"), R"("plain")");
  EXPECT_EQ(Quote("say \"hi\"\\"), R"("say \"hi\"\\")");
  EXPECT_EQ(Quote("a\nb\tc\x01"), R"("a\nb\tc\x01")");
  EXPECT_EQ(Quote("é✓"), "\"é✓\"");
  EXPECT_EQ(Quote(std::string("\xff", 1)), R"("\xff")");
  EXPECT_EQ(QuoteList({"a", "b c"}), R"(["a" "b c"])");
  EXPECT_EQ(QuoteList({}), "[]");
}

}  // namespace
}  // namespace orbika::auth
