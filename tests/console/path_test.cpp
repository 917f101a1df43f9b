/*
 * Checks path expansion against a controlled environment. ExpandPath first replaces a leading ~
 * with $HOME and cleans that path, then substitutes $NAME and ${NAME}; paths without the ~ skip
 * the cleaning. CleanPath is tested alone as a purely textual step. The order matters, because
 * slashes that come from a variable's value stay as they are.
 */
#include "console/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "support/scoped_env.h"

namespace orbika::console {
namespace {

using testing::ScopedEnv;

TEST(ExpandPath, Cases) {
  ScopedEnv env;
  env.Set("HOME", "/home/tester");
  env.Set("ORBIKA_T_DIR", "/data");
  env.Set("ORBIKA_T_X", "ex");
  env.Set("ORBIKA_T_UNSET", std::nullopt);
  // A shell could not assign names like "1" or "A B", but setenv can, and they show how far a
  // reference's name reaches.
  env.Set("1", "one");
  env.Set("A B", "spaced");

  // "~bob/x" lands under the current $HOME, not in another user's directory. An unclosed "${" is
  // dropped and the text after it kept, so "a${b" gives "ab", while a '$' before a character that
  // cannot start a name stays.
  const std::pair<const char*, const char*> cases[] = {
      {"~/.orbika/config.yaml", "/home/tester/.orbika/config.yaml"},
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~bob/x", "/home/tester/bob/x"},
      {"~//a/./b/../c/", "/home/tester/a/c"},
      {"~/../../../..", "/"},
      {"~/$ORBIKA_T_DIR/f", "/home/tester//data/f"},  // expansion comes after cleaning
      {"$HOME/x", "/home/tester/x"},
      {"${HOME}/x", "/home/tester/x"},
      {"/a/$ORBIKA_T_UNSET/b", "/a//b"},
      {"/a/./b/../c//", "/a/./b/../c//"},  // no cleaning without a leading ~
      {"$ORBIKA_T_X.yaml", "ex.yaml"},
      {"$ORBIKA_T_Xyz", ""},  // the longest run of name characters is the name
      {"${ORBIKA_T_X}yz", "exyz"},
      {"$1abc", "oneabc"},  // digits are one-character names
      {"${1}", "one"},
      {"${A B}", "spaced"},  // anything up to the brace is a name
      {"cost$", "cost$"},
      {"a$/b", "a$/b"},
      {"a$%b", "a$%b"},
      {"a${}b", "ab"},
      {"a${b", "ab"},
      {"~x${", "/home/tester/x"},
      {"~", "/home/tester"},
      {"", ""},
      {"~user$", "/home/tester/user$"},
  };
  for (const auto& [input, want] : cases) {
    auto r = ExpandPath(input);
    // Malformed references must expand without an error too.
    ASSERT_TRUE(r.ok()) << input << ": " << r.error().message();
    EXPECT_EQ(*r, want) << "input: " << input;
  }
}

TEST(ExpandPath, SpecialShellNamesExpandToTheirVariables) {
  ScopedEnv env;
  for (const char* name : {"*", "#", "$", "@", "!", "?", "-"}) env.Set(name, std::string("<") + name + ">");
  // Each special character is a whole name by itself, so "$$" reads the variable called "$" and
  // gives "<$>".
  auto r = ExpandPath("$*|$#|$$|$@|$!|$?|$-|${?}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "<*>|<#>|<$>|<@>|<!>|<?>|<->|<?>");
}

TEST(ExpandPath, MissingHome) {
  ScopedEnv env;
  // An unset and an empty HOME must fail alike; otherwise "~/x" could turn into a path from the
  // root.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.Set("HOME", home);
    auto r = ExpandPath("~/.orbika/config.yaml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not determine user home dir: $HOME is not defined");
    // Without a leading ~ the home directory is not needed.
    auto plain = ExpandPath("/etc/x");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, "/etc/x");
  }
}

TEST(CleanPath, Cases) {
  // ".." removes the element before it, is kept at the start of a relative path and vanishes at
  // the root: in "a/../../b" the first one cancels "a" and the second stays, giving "../b".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},     {"/", "/"},         {"a/b/", "a/b"},       {"a//b", "a/b"}, {"./a", "a"},
      {"a/..", "."}, {"../a", "../a"},   {"a/../../b", "../b"}, {"/../a", "/a"}, {"/a/b/./../c", "/a/c"},
      {"..", ".."},  {"../..", "../.."},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(CleanPath(input), want) << input;
}

}  // namespace
}  // namespace orbika::console
