/*
 * Runs Print and PrintJson on string streams and compares the exact bytes written, so a changed
 * blank, key order or escape fails a test. A flag given to Print picks one of two sources: the
 * JSON one, a value or a callable that makes it, or the text one, a string or a callable that
 * writes to the stream. The first test goes through the options by table; the others check which
 * source runs and what comes back when a source or the encoding fails.
 */
#include "console/printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace orbika::console {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// "b" is inserted before "a"; an ordered_json keeps that order.
json Plain() { return json{{"b", "<&>"}, {"a", json::array({1, json::object()})}}; }
// Holds the same members as Plain, so a default print of either must give the same bytes; with
// sorting off, "b" stays in front of "a".
ordered_json Ordered() { return ordered_json{{"b", "<&>"}, {"a", ordered_json::array({1, ordered_json::object()})}}; }

// A case sets just the options it is about and leaves the others at their defaults, so a changed
// default in PrintOptions shows up here too.
TEST(Printer, EachOptionShapesTheBytes) {
  struct Case {
    const char* name;
    JsonValue value;
    PrintOptions options;
    std::string want;
  };
  PrintOptions with_message;
  with_message.message = "made";
  // An empty string is not the same as no message: it prints a message member with an empty value,
  // while an unset one prints no member.
  PrintOptions empty_message;
  empty_message.message = "";
  PrintOptions error_code;
  error_code.return_code = "ERROR";
  error_code.message = "it broke";
  PrintOptions bare;
  bare.envelope = false;
  // Copied from bare, so the envelope is already off; an empty array then comes out as the two
  // bytes [].
  PrintOptions bare_no_line_feed = bare;
  bare_no_line_feed.line_feed = false;
  PrintOptions two_blanks;
  two_blanks.indent = "  ";
  PrintOptions unsorted;
  // Sorting governs the keys inside the value; the envelope keeps message, result, returnCode
  // either way.
  unsorted.sort_keys = false;
  unsorted.message = "m";
  PrintOptions raw_markup = bare;
  raw_markup.escape_html = false;
  raw_markup.indent = "\t";

  const Case cases[] = {
      {"envelope, sorted keys, four blanks, HTML escapes, line feed",
       Plain(),
       {},
       "{\n"
       "    \"result\": {\n"
       "        \"a\": [\n"
       "            1,\n"
       "            {}\n"
       "        ],\n"
       "        \"b\": \"\\u003c\\u0026\\u003e\"\n"
       "    },\n"
       "    \"returnCode\": \"SUCCESS\"\n"
       "}\n"},
      {"an ordered value is sorted too unless told",
       Ordered(),
       {},
       "{\n"
       "    \"result\": {\n"
       "        \"a\": [\n"
       "            1,\n"
       "            {}\n"
       "        ],\n"
       "        \"b\": \"\\u003c\\u0026\\u003e\"\n"
       "    },\n"
       "    \"returnCode\": \"SUCCESS\"\n"
       "}\n"},
      {"message comes first", json{{"k", 1}}, with_message,
       "{\n    \"message\": \"made\",\n    \"result\": {\n        \"k\": 1\n    },\n    \"returnCode\": "
       "\"SUCCESS\"\n}\n"},
      {"an empty message is still printed", NoResult{}, empty_message,
       "{\n    \"message\": \"\",\n    \"returnCode\": \"SUCCESS\"\n}\n"},
      {"no result, no message", NoResult{}, {}, "{\n    \"returnCode\": \"SUCCESS\"\n}\n"},
      {"an empty object is a result",
       json::object(),
       {},
       "{\n    \"result\": {},\n    \"returnCode\": \"SUCCESS\"\n}\n"},
      {"error return code", NoResult{}, error_code,
       "{\n    \"message\": \"it broke\",\n    \"returnCode\": \"ERROR\"\n}\n"},
      {"bare", Plain(), bare,
       "{\n    \"a\": [\n        1,\n        {}\n    ],\n    \"b\": \"\\u003c\\u0026\\u003e\"\n}\n"},
      {"bare without line feed", json::array(), bare_no_line_feed, "[]"},
      {"bare without a value", NoResult{}, bare, "null\n"},
      {"two blanks", json{{"k", json::array({true})}}, two_blanks,
       "{\n  \"result\": {\n    \"k\": [\n      true\n    ]\n  },\n  \"returnCode\": \"SUCCESS\"\n}\n"},
      {"insertion order inside, envelope order outside", Ordered(), unsorted,
       "{\n"
       "    \"message\": \"m\",\n"
       "    \"result\": {\n"
       "        \"b\": \"\\u003c\\u0026\\u003e\",\n"
       "        \"a\": [\n"
       "            1,\n"
       "            {}\n"
       "        ]\n"
       "    },\n"
       "    \"returnCode\": \"SUCCESS\"\n"
       "}\n"},
      {"markup as it is, tab indentation", json{{"k", "<&>"}}, raw_markup, "{\n\t\"k\": \"<&>\"\n}\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // The value is a variant, so the source is built from whichever alternative it holds, without
    // a branch per type.
    const JsonSource source = std::visit([](const auto& v) { return JsonSource(v); }, c.value);
    // The text source is passed although the flag asks for JSON: its words in the output would
    // break the comparison.
    auto printed = Print(out, true, source, "not this", c.options);
    ASSERT_TRUE(printed.ok()) << c.name << ": " << printed.error().message();
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

// Both sources count their calls, which tells a form that was never made from one that was made
// and thrown away.
TEST(Printer, WithoutJsonOnlyTheTextIsWrittenAndOnlyTheChosenFormIsMade) {
  int made = 0;
  auto make = [&]() -> util::Result<json> {
    ++made;
    return json{{"k", 1}};
  };
  int written = 0;
  auto write = [&](std::ostream& out) -> util::Status {
    ++written;
    out << "line one\nline two\n";
    return util::Ok();
  };

  std::ostringstream text;
  ASSERT_TRUE(Print(text, false, make, write).ok());
  EXPECT_EQ(text.str(), "line one\nline two\n");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(written, 1);

  std::ostringstream as_json;
  ASSERT_TRUE(Print(as_json, true, make, write).ok());
  EXPECT_EQ(as_json.str(), "{\n    \"result\": {\n        \"k\": 1\n    },\n    \"returnCode\": \"SUCCESS\"\n}\n");
  // The counters run on across both calls, so written still being 1 shows that the JSON run left
  // the writer alone.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(written, 1);

  // A given string is written as it is, without a line feed of its own.
  std::ostringstream plain;
  ASSERT_TRUE(Print(plain, false, json{{"k", 1}}, "no line feed").ok());
  EXPECT_EQ(plain.str(), "no line feed");
}

TEST(Printer, FailuresOfTheSourcesAreReturnedUnchanged) {
  // This maker yields a JsonValue where the one above yields a json, so Print has to accept both
  // result types.
  auto failing_make = []() -> util::Result<JsonValue> { return util::Error("listing failed"); };
  std::ostringstream out;
  auto made = Print(out, true, failing_make, "text");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "listing failed");
  // The maker has to succeed before anything reaches the stream; otherwise half an envelope would
  // be left behind.
  EXPECT_EQ(out.str(), "");

  // Writes some text before it fails. The test checks the error and leaves open what the stream
  // holds by then.
  auto failing_write = [](std::ostream& stream) -> util::Status {
    stream << "partial";
    return util::Error("table failed");
  };
  auto written = Print(out, false, json::object(), failing_write);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "table failed");
}

// JSON has no form for NaN or infinity, so such a number makes the encoder fail on an otherwise
// valid value.
TEST(Printer, EncodingFailurePrintsNothingAndReturnsTheErrorAsTold) {
  struct Case {
    const char* name;
    std::string encode_error;
    bool hides_cause;
    std::string want;
  };
  // Text and cause are joined with a colon and a blank; an empty text leaves the cause alone, and
  // a hidden cause leaves the text alone.
  const Case cases[] = {
      {"wrapped (the default)", "error when marshalling object to json", false,
       "error when marshalling object to json: json: unsupported value: NaN"},
      {"the cause alone", "", false, "json: unsupported value: NaN"},
      {"replaced", "could not print", true, "could not print"},
  };
  for (const auto& c : cases) {
    // Both layouts are tried because output written piece by piece would already have sent its
    // opening lines before meeting the bad number.
    for (bool envelope : {true, false}) {
      PrintOptions options;
      options.encode_error = c.encode_error;
      options.encode_error_hides_cause = c.hides_cause;
      options.envelope = envelope;
      std::ostringstream out;
      auto printed = PrintJson(out, json{{"ratio", std::nan("")}}, options);
      ASSERT_FALSE(printed.ok()) << c.name;
      EXPECT_EQ(printed.error().message(), c.want) << c.name;
      EXPECT_EQ(out.str(), "") << c.name;
    }
  }
  // The default of PrintOptions is the wrapped form.
  std::ostringstream out;
  // No options are passed here, and the ordered type must fail just as the sorted one does.
  auto printed = PrintJson(out, ordered_json{{"x", -INFINITY}});
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error().message(), "error when marshalling object to json: json: unsupported value: -Inf");
}

}  // namespace
}  // namespace orbika::console
