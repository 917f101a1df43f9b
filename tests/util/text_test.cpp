/*
 * Checks the text helpers one call at a time, mostly through tables of inputs and expected
 * results. Trimming takes an explicit character set and gives back a view, splitting gives back
 * owned strings, and integer parsing gives an optional that is empty when the text is refused. The
 * tests share no state, so they can run in any order.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbika::util {
namespace {

TEST(TrimTest, OnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string_view text, chars, left, right, both;
  };
  // An empty set trims nothing, as "abc" shows. Blanks inside the text stay: "  a b  " becomes "a
  // b".
  const Case cases[] = {
      {"", " \t", "", "", ""},
      {" \t ", " \t", "", "", ""},
      {"  a b  ", " ", "a b  ", "  a b", "a b"},
      {"\t x\t", " \t", "x\t", "\t x", "x"},
      // Characters outside the set stay, at the ends as well.
      {"\n a \n", " ", "\n a \n", "\n a \n", "\n a \n"},
      {"\r\n a \r\n", " \t\n\r", "a \r\n", "\r\n a", "a"},
      {"xxaxx", "x", "axx", "xxa", "a"},
      {"abc", "", "abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimLeft(c.text, c.chars), c.left) << '"' << c.text << '"';
    EXPECT_EQ(TrimRight(c.text, c.chars), c.right) << '"' << c.text << '"';
    EXPECT_EQ(Trim(c.text, c.chars), c.both) << '"' << c.text << '"';
  }
}

TEST(TrimTest, ResultIsAViewOfTheInput) {
  const std::string text = "  abc  ";
  const std::string_view trimmed = Trim(text, " ");
  // The result points two bytes into `text`, past the leading spaces, so the input must outlive
  // it.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
}

TEST(SplitTest, KeepsEveryPieceIncludingEmptyOnes) {
  struct Case {
    std::string_view text;
    char sep;
    std::vector<std::string> parts;
  };
  // The number of pieces is the number of separators plus one. So "" gives one empty piece and "/"
  // gives two.
  const Case cases[] = {
      {"", '/', {""}},
      {"a", '/', {"a"}},
      {"a/b/c", '/', {"a", "b", "c"}},
      {"/a", '/', {"", "a"}},
      {"a/", '/', {"a", ""}},
      {"a//b", '/', {"a", "", "b"}},
      {"/", '/', {"", ""}},
      {"spec.template.name", '.', {"spec", "template", "name"}},
      {"a/b", '.', {"a/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text, c.sep), c.parts) << '"' << c.text << '"';
}

TEST(ParseInt64Test, WholeTextDecimalOnly) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> refused_plus, allowed_plus;
  };
  // The first result is for the default call, the second for PlusSign::kAllowed; they differ for
  // "+42" alone. One past either end of int64_t is refused, not wrapped or clamped.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"-42", -42, -42},
      {"007", 7, 7},
      {"+42", std::nullopt, 42},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {std::string_view("5\0", 2), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.refused_plus) << '"' << c.text << '"';
    EXPECT_EQ(ParseInt64(c.text, PlusSign::kAllowed), c.allowed_plus) << '"' << c.text << '"';
  }
}

TEST(ParseInt64Test, ReadsOnlyTheViewNotWhatFollowsIt) {
  const std::string text = "12345";
  // The digits "345" directly follow the view in memory, so a parser that ran on to the
  // terminating zero would return 12345.
  EXPECT_EQ(ParseInt64(std::string_view(text).substr(0, 2)), 12);
}

}  // namespace
}  // namespace orbika::util
