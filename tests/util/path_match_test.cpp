// Shell file-name patterns over slash-separated names.
#include "util/path_match.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::util {
namespace {

struct Case {
  std::string pattern;
  std::string name;
  bool match;
};

TEST(PathMatchTest, MatchesWholeNames) {
  const Case cases[] = {
      // Literals and the whole-name rule.
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", "a", false},
      // '*' stays inside one path segment.
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*.txt", "a.txt", true},
      {"*.txt", "dir/a.txt", false},
      {"logs/*.txt", "logs/a.txt", true},
      {"logs/*.txt", "logs/a.txt.gz", false},
      {"logs/*.txt", "logs/sub/a.txt", false},
      {"logs/*.txt", "logs/.txt", true},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyc/", false},
      {"a*b", "abab", true},
      {"a**b", "axb", true},
      {"*x", "xxx", true},
      {"a*", "a/", false},
      // '?' takes one character, never '/'.
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "/", false},
      {"a?c", "a/c", false},
      {"???", "abc", true},
      // Classes, ranges, negation.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a-c]", "", false},
      {"[a-cx-z]", "y", true},
      {"[z-a]", "m", false},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[?]", "?", true},
      {"[/]", "/", true},
      {"[^x]", "/", true},
      // A star before a chunk whose class can take '/' is not fooled by the
      // first place the chunk fits.
      {"*[x/][x/]*y", "xx/y", true},
      // Escapes, also in classes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?c", "a?c", true},
      {"a\\?c", "abc", false},
      {"\\[x]", "[x]", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[\\^a]", "^", true},
      {"[a\\-z]", "m", false},
      {"[a\\-z]", "-", true},
      {"\\\\", "\\", true},
      // A lone ']' outside a class is itself.
      {"a]", "a]", true},
      // Blanks, '+', '#' and '%' are ordinary characters.
      {"a b*", "a b.txt", true},
      {"x+y#*", "x+y#1", true},
      {"100%", "100%", true},
  };
  for (const Case& c : cases) {
    auto matched = MatchPathPattern(c.pattern, c.name);
    ASSERT_TRUE(matched.ok()) << c.pattern << ": " << matched.error().message();
    EXPECT_EQ(*matched, c.match) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(PathMatchTest, CharactersAreCodePoints) {
  const Case cases[] = {
      {"?", "é", true},
      {"??", "é", false},
      {"caf?.txt", "café.txt", true},
      {"?", "😀", true},
      {"[é]", "é", true},
      {"[^é]", "é", false},
      {"[^é]", "e", true},
      {"[à-ü]", "é", true},
      {"[à-ü]", "e", false},
      {"*é", "aé", true},
      {"日本/*", "日本/語.txt", true},
      // An invalid byte in a name is one character that no class names.
      {"?", "\xff", true},
      {"a?b",
       "a\xff"
       "b",
       true},
      {"[^a]", "\xff", true},
      {"[a-z]", "\xff", false},
  };
  for (const Case& c : cases) {
    auto matched = MatchPathPattern(c.pattern, c.name);
    ASSERT_TRUE(matched.ok()) << c.pattern << ": " << matched.error().message();
    EXPECT_EQ(*matched, c.match) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(PathMatchTest, MalformedPatternsAreErrorsWhateverTheName) {
  const std::string bad[] = {
      "[",     "[a",  "[a-",  "[a-b",  "[]",     "[^]", "[]a]",   "[-a]",  "[a-]",   "[^",    "\\",
      "abc\\", "[\\", "[a\\", "[a-\\", "[\xff]", "*[",  "a*[b-]", "[a]\\", "x/[!-]", "[a--]",
  };
  for (const std::string& pattern : bad) {
    // "zzz" stops matching at the first character of every pattern here; a
    // name that fits the well-formed start must fail the same way.
    for (const std::string name : {"", "zzz", "a", "[a", "abc"}) {
      auto matched = MatchPathPattern(pattern, name);
      ASSERT_FALSE(matched.ok()) << "pattern " << pattern << " name " << name;
      EXPECT_EQ(matched.error().message(), "syntax error in pattern");
    }
  }
}

TEST(PathMatchTest, LongNamesDoNotBacktrackExponentially) {
  const std::string name(2000, 'a');
  auto matched = MatchPathPattern("*a*a*a*a*a*a*a*a*a*a*b", name);
  ASSERT_TRUE(matched.ok());
  EXPECT_FALSE(*matched);
  matched = MatchPathPattern("*a*a*a*a*a*a*a*a*a*a", name);
  ASSERT_TRUE(matched.ok());
  EXPECT_TRUE(*matched);
}

}  // namespace
}  // namespace orbika::util
