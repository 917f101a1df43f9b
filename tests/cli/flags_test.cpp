/*
 * Tests flag parsing through complete runs of the sample command tree. Argument words go into
 * Harness::Run, and the tests then read the bound variables in h.state, the recorded events or the
 * message of the returned error. Two parameterized suites hold tables of accepted values and of
 * exact error messages, while single tests cover lookup, the -- marker, flag definitions and
 * Quote. Every run gets a new Harness, because parsing writes into the state that a later run
 * would otherwise inherit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace orbika::cli::testing {
namespace {

// Renders one variable of the sample state for comparison.
std::string Field(const SampleState& s, std::string_view name) {
  // The separator is | rather than a comma, so a comma inside an element stays visible: "a,b|c" is
  // two elements, not three. An empty list and a list of one empty string both render as an empty
  // string.
  auto join = [](const auto& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}{}", i ? "|" : "", items[i]);
    return out;
  };
  if (name == "count") return fmt::format("{}", s.count);
  if (name == "size") return fmt::format("{}", s.size);
  if (name == "port") return fmt::format("{}", s.port);
  if (name == "organization") return s.organization;
  if (name == "tags") return join(s.tags);
  if (name == "notes") return join(s.notes);
  if (name == "bits") {
    std::vector<std::string> b;
    for (bool v : s.bits) b.push_back(v ? "true" : "false");
    return join(b);
  }
  if (name == "nums") return join(s.nums);
  if (name == "expires") {
    // Keeps a missing time distinct from the epoch itself, which would print as 0.
    if (!s.expires_at) return "unset";
    // Casting to seconds makes the number independent of the tick length of the clock.
    return fmt::format("{}",
                       std::chrono::duration_cast<std::chrono::seconds>(s.expires_at->time_since_epoch()).count());
  }
  // Both values share one string so that a single case can show that -wq sets the two flags, or
  // that -w=false leaves -q alone.
  if (name == "wait+quiet") return fmt::format("{},{}", s.wait, s.quiet);
  if (name == "zone") return s.zone;
  if (name == "config") return s.config;
  // A misspelt field name in a case produces this text, so the comparison fails instead of passing
  // unnoticed.
  return "no such field";
}

// One row of the value table: field must be a name that Field knows, and want is the text Field
// renders for it.
struct ValueCase {
  std::vector<std::string> flags;  // after "compute disk create d1"
  std::string field;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValueCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
  for (const auto& f : c.flags) *os << Quote(f) << " ";
  *os << "-> " << c.field;
}

class FlagValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FlagValueTest, ParsesIntoBoundVariable) {
  const ValueCase& c = GetParam();
  Harness h;
  std::vector<std::string> argv = {"compute", "disk", "create", "d1"};
  // The flags follow the positional d1, so these cases also require the parser to accept flags
  // after an argument.
  argv.insert(argv.end(), c.flags.begin(), c.flags.end());
  auto st = h.Run(argv);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Field(h.state, c.field), c.want);
  // The positional argument survives wherever the flags were.
  ASSERT_EQ(h.state.events.size(), 2u);
  EXPECT_EQ(h.state.events[1], "run orbika compute disk create d1");
}

// The integer limits are the exact edges: -9223372036854775808 is the lowest 64-bit signed value,
// 18446744073709551615 the highest 64-bit unsigned and 4294967295 the highest 32-bit unsigned.
// 0o17 and 017 are both octal, 8 + 7 = 15. In -qc5 the bool q is set first, then c takes the rest
// of the word, 5, as its value; in -wqc nothing is left, so c takes the next word. After
// --organization the next word is the value even if it looks like a flag. 1704153600 is midnight
// UTC on 2024-01-02.
INSTANTIATE_TEST_SUITE_P(
    Values, FlagValueTest,
    ::testing::Values(
        // Defaults when the flag is not given.
        ValueCase{{}, "count", "0"}, ValueCase{{}, "port", "8080"}, ValueCase{{}, "organization", "prod"},
        ValueCase{{}, "tags", "a|b"}, ValueCase{{}, "expires", "unset"}, ValueCase{{}, "zone", "eu-1"},
        // Integers: base prefixes, leading-0 octal, signs, digit separators.
        ValueCase{{"--count", "0x1f"}, "count", "31"}, ValueCase{{"--count=0o17"}, "count", "15"},
        ValueCase{{"-c", "0b101"}, "count", "5"}, ValueCase{{"-c017"}, "count", "15"},
        ValueCase{{"-c=-42"}, "count", "-42"}, ValueCase{{"--count", "+7"}, "count", "7"},
        ValueCase{{"--count", "1_000"}, "count", "1000"}, ValueCase{{"--count", "0X_FF"}, "count", "255"},
        ValueCase{{"--count", "-9223372036854775808"}, "count", "-9223372036854775808"},
        ValueCase{{"--size", "18446744073709551615"}, "size", "18446744073709551615"},
        ValueCase{{"--size", "0"}, "size", "0"}, ValueCase{{"--port", "0x10"}, "port", "16"},
        ValueCase{{"--port", "4294967295"}, "port", "4294967295"},
        // Strings in every attached and separate form; a value may start with '-'.
        ValueCase{{"-oacme"}, "organization", "acme"}, ValueCase{{"-o", "acme"}, "organization", "acme"},
        ValueCase{{"-o=acme"}, "organization", "acme"}, ValueCase{{"--organization=a=b"}, "organization", "a=b"},
        ValueCase{{"--organization", "--json"}, "organization", "--json"},
        ValueCase{{"--organization="}, "organization", ""},
        // Persistent flags of ancestors, before and after the positional argument.
        ValueCase{{"-z", "us-2"}, "zone", "us-2"}, ValueCase{{"--config", "/x.yaml"}, "config", "/x.yaml"},
        // String slices: CSV per value, first use replaces the default, later ones append.
        ValueCase{{"--tags", "x,y"}, "tags", "x|y"}, ValueCase{{"-t", "x", "-t", "y,z"}, "tags", "x|y|z"},
        ValueCase{{"--tags", "\"x,y\""}, "tags", "x,y"},
        ValueCase{{"--tags", "\"say \"\"hi\"\"\",b"}, "tags", "say \"hi\"|b"},
        ValueCase{{"--tags", " x , y"}, "tags", " x | y"}, ValueCase{{"--tags="}, "tags", ""},
        ValueCase{{"--tags", "a,,b"}, "tags", "a||b"},
        // String arrays take each value whole.
        ValueCase{{"--note", "a,b", "--note", "c"}, "notes", "a,b|c"},
        // Bool and int slices.
        ValueCase{{"--bits", "true,0,F", "--bits", "T"}, "bits", "true|false|false|true"},
        ValueCase{{"--nums", "1,-2", "--nums", "3"}, "nums", "1|-2|3"},
        // Time through the caller's parser.
        ValueCase{{"-e", "2024-01-02"}, "expires", "1704153600"},
        // Combined bool shorthands, also followed by a value-taking one.
        ValueCase{{"-wq"}, "wait+quiet", "true,true"}, ValueCase{{"-qc5"}, "count", "5"},
        ValueCase{{"-wqc", "9"}, "count", "9"}, ValueCase{{"-w=false", "-q"}, "wait+quiet", "false,true"}));

TEST(BoolFlagTest, AcceptsEveryBooleanSpelling) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& [text, want] : cases) {
    Harness h;
    // Starts from the opposite value, so the case cannot pass if the flag never writes to its
    // variable.
    h.state.force_yes = !want;
    // The value has to be attached with =, since a bool flag does not take the following word.
    auto st = h.Run({"login", "--force-yes=" + text});
    ASSERT_TRUE(st.ok()) << text << ": " << st.error().message();
    EXPECT_EQ(h.state.force_yes, want) << text;
  }
}

TEST(BoolFlagTest, SeparateWordIsPositional) {
  Harness h;
  // A bare --force-yes means true, and the word false after it is passed to the command as its
  // first argument.
  ASSERT_TRUE(h.Run({"login", "--force-yes", "false", "x"}).ok());
  EXPECT_TRUE(h.state.force_yes);
  ASSERT_EQ(h.state.events.size(), 3u);
  EXPECT_EQ(h.state.events[2], "run orbika login false x");
}

TEST(FlagParseTest, DoubleDashEndsFlags) {
  Harness h;
  // The first -- ends flag parsing and is dropped; everything after it is an argument, including
  // the second --. Without the marker --json would be taken as a flag.
  ASSERT_TRUE(h.Run({"login", "a", "--", "--json", "-x", "--"}).ok());
  EXPECT_FALSE(h.state.json);
  EXPECT_EQ(h.state.events.back(), "run orbika login a --json -x --");
}

TEST(FlagParseTest, ChangedStateAndLookup) {
  Harness h;
  // Both flags are given their default values, so comparing values could not reveal that they were
  // set.
  ASSERT_TRUE(h.Run({"compute", "disk", "create", "d1", "--count", "0", "-z", "eu-1"}).ok());
  // Flag state is read from the command that ran, create, which sees its own flags and those
  // inherited from its ancestors.
  Command* create = h.root->ExecutedCommand();
  ASSERT_NE(create, nullptr);
  EXPECT_TRUE(create->FlagChanged("count"));  // given, even with the default value
  EXPECT_TRUE(create->FlagChanged("zone"));   // inherited persistent flag
  EXPECT_FALSE(create->FlagChanged("size"));
  EXPECT_FALSE(create->FlagChanged("config"));
  // An unknown name counts as not changed and is no error.
  EXPECT_FALSE(create->FlagChanged("no-such-flag"));
  // The pointers are equal because child and root share one flag object rather than holding
  // copies.
  EXPECT_EQ(create->LookupFlag("config"), h.root->LookupFlag("config"));
  EXPECT_EQ(h.root->LookupFlag("count"), nullptr);  // local flags are not inherited upward
}

// Unlike ValueCase, argv holds all the words, since some errors need a command other than create.
struct ErrorCase {
  std::vector<std::string> argv;
  std::string want;
};

// Prints just the arguments; the expected message already appears in the output of a failed
// comparison.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  for (const auto& a : c.argv) *os << Quote(a) << " ";
}

class FlagErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FlagErrorTest, ExactMessage) {
  Harness h;
  auto st = h.Run(GetParam().argv);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), GetParam().want);
  // A flag error ends everything: no hook, no run, nothing printed.
  EXPECT_TRUE(h.state.events.empty());
  // The error travels only in the returned status, so showing it is up to the caller.
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "");
}

const std::vector<std::string> kCreate = {"compute", "disk", "create", "d1"};
// Works on a copy, so kCreate stays the same for every case.
std::vector<std::string> Create(std::vector<std::string> more) {
  std::vector<std::string> argv = kCreate;
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Shorthands are consumed from the left, and the message shows what remains: in -wxq the bool w is
// accepted, then x fails and is reported "in -xq". For list flags the outer quotes hold the whole
// value and the inner ones the failing element, as with "1,0x2" and "0x2"; --nums refuses the base
// prefix that --count accepts. 08 is a syntax error because the leading 0 selects octal, which has
// no digit 8. CSV columns count from 1: in a"b the quote is column 2, and the unclosed "ab has
// three characters, so its end is reported as column 4.
INSTANTIATE_TEST_SUITE_P(
    Errors, FlagErrorTest,
    ::testing::Values(
        ErrorCase{Create({"--foo"}), "unknown flag: --foo"}, ErrorCase{Create({"--foo=1"}), "unknown flag: --foo"},
        ErrorCase{Create({"-x"}), "unknown shorthand flag: 'x' in -x"},
        ErrorCase{Create({"-wxq"}), "unknown shorthand flag: 'x' in -xq"},
        ErrorCase{{"compute", "--size", "1"}, "unknown flag: --size"},  // a local flag of a sub-command
        ErrorCase{Create({"--config"}), "flag needs an argument: --config"},
        ErrorCase{Create({"-o"}), "flag needs an argument: 'o' in -o"},
        ErrorCase{Create({"-wo"}), "flag needs an argument: 'o' in -o"},
        ErrorCase{Create({"---x"}), "bad flag syntax: ---x"},
        ErrorCase{Create({"--count", "abc"}),
                  "invalid argument \"abc\" for \"-c, --count\" flag: parsing \"abc\": invalid syntax"},
        ErrorCase{Create({"--count", "9223372036854775808"}),
                  "invalid argument \"9223372036854775808\" for \"-c, --count\" flag: parsing "
                  "\"9223372036854775808\": value out of range"},
        ErrorCase{Create({"--count", "1__0"}),
                  "invalid argument \"1__0\" for \"-c, --count\" flag: parsing \"1__0\": invalid syntax"},
        ErrorCase{Create({"--count", "08"}),
                  "invalid argument \"08\" for \"-c, --count\" flag: parsing \"08\": invalid syntax"},
        ErrorCase{Create({"--count="}), "invalid argument \"\" for \"-c, --count\" flag: parsing \"\": invalid syntax"},
        ErrorCase{Create({"--size", "-1"}),
                  "invalid argument \"-1\" for \"--size\" flag: parsing \"-1\": invalid syntax"},
        ErrorCase{Create({"--size", "18446744073709551616"}),
                  "invalid argument \"18446744073709551616\" for \"--size\" flag: parsing \"18446744073709551616\": "
                  "value out of range"},
        ErrorCase{Create({"--port", "4294967296"}),
                  "invalid argument \"4294967296\" for \"--port\" flag: parsing \"4294967296\": value out of range"},
        ErrorCase{{"login", "--force-yes=maybe"},
                  "invalid argument \"maybe\" for \"--force-yes\" flag: parsing \"maybe\": invalid syntax"},
        ErrorCase{Create({"-w=yes"}),
                  "invalid argument \"yes\" for \"-w, --wait\" flag: parsing \"yes\": invalid syntax"},
        ErrorCase{Create({"--nums", "1,0x2"}),
                  "invalid argument \"1,0x2\" for \"--nums\" flag: parsing \"0x2\": invalid syntax"},
        ErrorCase{Create({"--bits", "true,yes"}),
                  "invalid argument \"true,yes\" for \"--bits\" flag: parsing \"yes\": invalid syntax"},
        ErrorCase{Create({"--tags", "a\"b"}),
                  "invalid argument \"a\\\"b\" for \"-t, --tags\" flag: parse error on line 1, column 2: bare \" in "
                  "non-quoted field"},
        ErrorCase{Create({"--tags", "\"ab"}),
                  "invalid argument \"\\\"ab\" for \"-t, --tags\" flag: parse error on line 1, column 4: extraneous "
                  "or missing \" in quoted-field"},
        ErrorCase{Create({"-e", "tomorrow"}),
                  "invalid argument \"tomorrow\" for \"-e, --expires-at\" flag: expected a date YYYY-MM-DD, got "
                  "\"tomorrow\""}));

TEST(FlagParseTest, TimeParserErrorStaysInChain) {
  Harness h;
  // This text has the right shape but names a day that does not exist, so it takes a different
  // error path from "tomorrow".
  auto st = h.Run(Create({"-e", "2023-02-30"}));
  ASSERT_FALSE(st.ok());
  // Stops here on null, as the next line dereferences the cause. The cause is the time parser's
  // own error, kept beneath the message about the flag.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "no such day");
}

TEST(FlagDefinitionTest, DuplicateNameIsReportedByExecute) {
  Command root("tool");
  bool a = false, b = false;
  root.Flags().Bool(&a, "same", 0, false, "first");
  // Defining the name a second time does not fail at this point; the error is kept until Execute
  // returns it, prefixed with the command name.
  root.Flags().Bool(&b, "same", 0, false, "second");
  root.SetRun([](const util::Context&, const std::vector<std::string>&) { return util::Ok(); });
  // With no arguments there is nothing to parse, so the error can come only from the definitions.
  auto st = root.Execute(util::Context(), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "tool flag redefined: same");
}

TEST(FlagSetTest, MarkHiddenAndRequiredNeedAnExistingFlag) {
  Command root("tool");
  std::string v;
  root.Flags().String(&v, "name", 'n', "", "a name");
  EXPECT_TRUE(root.Flags().MarkHidden("name").ok());
  // Hiding affects display, not lookup: the flag can still be found by name.
  EXPECT_TRUE(root.Flags().Lookup("name")->hidden());
  EXPECT_FALSE(root.Flags().MarkRequired("other").ok());
  // Flags() and PersistentFlags() are separate sets, and marking searches only the set it is
  // called on.
  EXPECT_FALSE(root.PersistentFlags().MarkHidden("name").ok());  // it is a local flag
}

TEST(QuoteTest, EscapesLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},  // valid UTF-8 kept
      {"bad\xff", "\"bad\\xff\""},           // invalid byte escaped
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

}  // namespace
}  // namespace orbika::cli::testing
