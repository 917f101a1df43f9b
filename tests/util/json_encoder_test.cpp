/*
 * Pins the exact bytes of the JSON encoder: string escapes, number formats, key order,
 * indentation, base64 for binary values, and the errors for values JSON cannot hold. Two helpers
 * carry many of the cases: Compact runs a whole value through Marshal, and Quoted runs one string
 * through AppendJsonString. The last test covers FormatFloatShortest, whose number format differs
 * from that of the encoder.
 */
#include "util/json_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orbika::util {
namespace {

std::string Compact(const nlohmann::json& v) {
  auto r = Marshal(v);
  // EXPECT_TRUE does not leave the function, so a failed Marshal is reported here and then yields
  // an empty string, which the caller's comparison also rejects.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

std::string Quoted(std::string_view s, bool escape_html = true) {
  std::string out;
  AppendJsonString(out, s, escape_html);
  return out;
}

struct StringCase {
  std::string input;
  std::string want;
};

TEST(GoJson, StringEscapes) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f", 4), R"("\u0008\u000c\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character here
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"héllo wörld ✓ 日本 😀", "\"héllo wörld ✓ 日本 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      // Invalid UTF-8: every bad byte becomes its own replacement character.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x", R"("\ufffdx")"},                              // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.input), c.want) << "input: " << c.input;
  }
}

TEST(GoJson, HtmlEscapingCanBeSwitchedOff) {
  EXPECT_EQ(Quoted("<a&b>", false), R"("<a&b>")");
  // The separators and control characters stay escaped either way.
  EXPECT_EQ(Quoted("\u2028\n", false), R"("\u2028\n")");
  JsonFormat f;
  f.escape_html = false;
  auto r = EncodeJson(nlohmann::json{{"k<", "v>"}}, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"k<":"v>"})");
}

TEST(GoJson, KeyOrderOfAnOrderedValueCanBeKept) {
  // ordered_json keeps the order of insertion, so a sorted result must come from the encoder, and
  // it must reach the nested object too.
  nlohmann::ordered_json record = {{"name", "b"}, {"direction", "x"}, {"remote", {{"z", 1}, {"a", 2}}}};
  auto sorted = EncodeJson(record, JsonFormat{});
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(*sorted, R"({"direction":"x","name":"b","remote":{"a":2,"z":1}})");
  JsonFormat f;
  f.sort_keys = false;
  auto kept = EncodeJson(record, f);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, R"({"name":"b","direction":"x","remote":{"z":1,"a":2}})");
}

TEST(GoJson, InvalidUtf8InKeysAndValuesOfParsedDocuments) {
  // Keys are escaped like values.
  nlohmann::json v = nlohmann::json::object();
  v["a\xff"] = "b<";
  EXPECT_EQ(Compact(v), R"({"a\ufffd":"b\u003c"})");
}

struct NumberCase {
  nlohmann::json value;
  std::string want;
};

TEST(GoJson, Numbers) {
  // Integers print exactly over the full signed and unsigned 64-bit range. Floats print the
  // shortest digits that read back as the same value, so 123456789012345678.0 ends in 680. They
  // stay positional from 0.000001 up to 1e20; 1e-7 and 1e21 switch to an exponent, which has no
  // leading zero. Negative zero keeps its sign.
  const NumberCase cases[] = {
      {0, "0"},
      {-42, "-42"},
      {123456789012345678LL, "123456789012345678"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1234567.5, "1234567.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {1e21, "1e+21"},
      {-2.5e21, "-2.5e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.value), c.want) << "value: " << c.value.dump();
  }
}

TEST(GoJson, NonFiniteFloatsAreRefused) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [value, message] : cases) {
    // The inner braces make an array, since their first element is no string, so the bad value
    // sits two levels down and must still fail the whole document.
    auto r = MarshalIndent(nlohmann::json{{"a", {1, value}}}, "", "  ");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(GoJson, IndentedNestingAndEmptyContainers) {
  nlohmann::json v = nlohmann::json::parse(R"({
    "z": [1, [], {}, {"b": null, "a": true}],
    "a": {"nested": {"deep": "x"}},
    "m": {}
  })");
  // The keys come out sorted although the input starts with z, and empty containers stay on one
  // line at any depth.
  const char* want =
      "{\n"
      "    \"a\": {\n"
      "        \"nested\": {\n"
      "            \"deep\": \"x\"\n"
      "        }\n"
      "    },\n"
      "    \"m\": {},\n"
      "    \"z\": [\n"
      "        1,\n"
      "        [],\n"
      "        {},\n"
      "        {\n"
      "            \"a\": true,\n"
      "            \"b\": null\n"
      "        }\n"
      "    ]\n"
      "}";
  auto r = MarshalIndent(v, "", "    ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, want);
  EXPECT_EQ(Compact(v), R"({"a":{"nested":{"deep":"x"}},"m":{},"z":[1,[],{},{"a":true,"b":null}]})");
}

TEST(GoJson, PrefixStartsEveryLineButTheFirst) {
  // The prefix goes before the indentation on each line after the first. A scalar or an empty
  // array has just one line and so shows no prefix at all.
  auto r = MarshalIndent(nlohmann::json{{"a", {1}}}, "> ", "\t");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n> \t\"a\": [\n> \t\t1\n> \t]\n> }");
  auto scalar = MarshalIndent(nlohmann::json("x"), "> ", "\t");
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(*scalar, "\"x\"");
  EXPECT_EQ(*MarshalIndent(nlohmann::json::array(), "> ", "\t"), "[]");
}

TEST(GoJson, KeysSortedByBytesWhateverTheInputOrder) {
  // By byte value B (0x42) comes before _ (0x5f) and a (0x61), and the first byte of é (0xc3)
  // comes last. The nested object is sorted as well.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["returnCode"] = "SUCCESS";
  v["b"] = 1;
  v["B"] = 2;
  v["é"] = 3;  // bytes above 0x7f sort after ASCII
  v["_"] = 4;
  v["message"] = "m";
  v["a"] = nlohmann::ordered_json::object();
  v["a"]["y"] = 1;
  v["a"]["x"] = 2;
  auto r = Marshal(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"B":2,"_":4,"a":{"x":2,"y":1},"b":1,"message":"m","returnCode":"SUCCESS","é":3})");
}

TEST(GoJson, BinaryAsBase64) {
  // The inputs of one, two and three bytes cover both paddings and none; the last one needs the
  // "/" of the standard alphabet.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{0xff, 0xfe, 0xfd, 0x00}, R"("//79AA==")"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(Compact(nlohmann::json::binary(bytes)), want);
}

TEST(GoJson, FloatShortestForPeople) {
  // The exponent starts earlier than in JSON and has at least two digits: 0.0001 stays positional
  // but 0.00001 gives 1e-05, and 999999 stays while 1e6 gives 1e+06. Values that are not finite
  // get a text here instead of an error.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1.5e300, "1.5e+300"},
      {-3.25e-7, "-3.25e-07"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(FormatFloatShortest(value), want) << value;
}

}  // namespace
}  // namespace orbika::util
