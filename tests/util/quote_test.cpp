/*
 * Checks that Unquote reverses Quote, even for control characters and invalid UTF-8, and returns
 * nullopt for a malformed literal.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orbika::util {
namespace {

TEST(UnquoteTest, ReadsBackWhatQuoteWrites) {
  for (const std::string& text :
       {std::string(""), std::string("abc"), std::string("a \"b\" \\ c"), std::string("tab\tnew\nline\x01"),
        std::string("\xC3\xBC and \xF0\x9F\x98\x80"), std::string("\xE2\x80\xA8"), std::string("bad \xFF byte")}) {
    EXPECT_EQ(Unquote(Quote(text)), std::optional<std::string>(text)) << Quote(text);
  }
}

TEST(UnquoteTest, EscapesAndRefusals) {
  struct Case {
    std::string literal;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"\"d41d8cd98f00b204e9800998ecf8427e\"", "d41d8cd98f00b204e9800998ecf8427e"},
      {R"("\u00fc\U0001F600\x41\101")",
       "\xC3\xBC\xF0\x9F\x98\x80"
       "AA"},
      {"d41d8cd98f00b204", std::nullopt},
      {"\"open", std::nullopt},
      {"\"a\"b\"", std::nullopt},
      {R"("ends in \")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\400")", std::nullopt},
      {"\"two\nlines\"", std::nullopt},
      {"\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Unquote(c.literal), c.content) << c.literal;
}

}  // namespace
}  // namespace orbika::util
