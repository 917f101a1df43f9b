// The manifest stream reader: document splitting, YAML to JSON conversion,
// JSON streams, size and alias limits, and error texts.
#include "commands/apply/manifest_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orbika::commands::apply {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Every object of the stream, or the first error's text.
struct ReadAll {
  // Objects read before a fault are kept, so a test can check both what came through and the error
  // that ended the stream.
  std::vector<json> objects;
  // Empty when the stream ended normally.
  std::string error;
};

// Drains the reader. Next has three outcomes: an error ends the loop with its text, an empty
// optional means the end of the stream, and a value is one more object.
ReadAll Read(ManifestReader& reader) {
  ReadAll out;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      out.error = next.error().message();
      return out;
    }
    // A successful result without a value is the end of the input, not an empty document; blank
    // and null documents are skipped inside the reader.
    if (!*next) return out;
    out.objects.push_back(**next);
  }
}

ReadAll Read(const std::string& text, ManifestLimits limits = {}) {
  auto reader = ManifestReaderFromString(text, limits);
  return Read(*reader);
}

// The names (metadata.name, else the whole object) of what was read.
std::vector<std::string> Names(const ReadAll& r) {
  std::vector<std::string> names;
  for (const json& o : r.objects) {
    // The fallback to the dumped object keeps one entry per object, so an unexpected document
    // without metadata shows up in a failed comparison.
    names.push_back(o.contains("metadata") ? o["metadata"]["name"].get<std::string>() : o.dump());
  }
  return names;
}

TEST(ManifestReader, SplitsStreams) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> names;
  };
  // A stream that opens with a brace is read as JSON objects that may follow one another with no
  // separator. In the last case a name contains }{ and an escaped quote, so finding an object's
  // end by counting braces works only if strings and escapes are tracked. Documents holding
  // nothing but blanks, comments or null yield no object.
  const std::vector<Case> cases = {
      {"one document", "metadata: {name: a}\n", {"a"}},
      {"no final line feed", "metadata: {name: a}", {"a"}},
      {"separator at start and end", "---\nmetadata: {name: a}\n---\n", {"a"}},
      {"two separators in a row", "metadata: {name: a}\n---\n---\nmetadata: {name: b}\n", {"a", "b"}},
      {"comment and blanks after separator",
       "metadata: {name: a}\n---   # next one\t\nmetadata: {name: b}\n",
       {"a", "b"}},
      {"separator with carriage return", "metadata: {name: a}\r\n---\r\nmetadata: {name: b}\r\n", {"a", "b"}},
      {"empty and comment-only documents", "# header\n---\n\n   \n---\n# nothing\n---\nmetadata: {name: a}\n", {"a"}},
      {"null document skipped", "~\n---\nmetadata: {name: a}\n", {"a"}},
      {"blank stream", " \n\n\t\n", {}},
      {"empty stream", "", {}},
      {"indented first document", "\n\n  metadata:\n    name: a\n", {"a"}},
      {"json flow in yaml after separator", "---\n{\"metadata\": {\"name\": \"a\"}}\n", {"a"}},
      {"document end marker", "metadata: {name: a}\n...\n---\nmetadata: {name: b}\n", {"a", "b"}},
      {"json stream",
       "{\"metadata\":{\"name\":\"a\"}}{\"metadata\":{\"name\":\"b\"}}\n\n  {\"metadata\":{\"name\":\"c\"}}",
       {"a", "b", "c"}},
      {"json braces in strings",
       "  {\"metadata\":{\"name\":\"a}{\\\"\"}} {\"metadata\":{\"name\":\"b\"}}",
       {"a}{\"", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAll r = Read(c.text);
    // Names would look right up to a late fault, so the error is checked as well.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(Names(r), c.names);
  }
}

TEST(ManifestReader, ConvertsYamlToJson) {
  // The scalars cover the forms of YAML 1.1, where on and no are booleans and a leading zero means
  // octal, together with quotes and tags that override such a reading.
  const std::string text = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: cm
  labels: {app: web}
data:
  plain: hello
  quoted: "123"
  single: 'true'
  int: 42
  negative: -7
  hex: 0x1F
  octal: 0755
  binary: 0b101
  underscores: 1_000
  big: 18446744073709551615
  huge: 123456789012345678901234
  float: 1.5
  exp: 1e3
  on_word: on
  no_word: no
  nothing: ~
  empty:
  tagged_str: !!str 99
  tagged_float: !!float 3
  custom: !thing text
  date: 2024-01-02
  literal: |
    line one
    line two
  list: [a, 1, false]
  1: one
  true: yes-key
  null: null-key
  1.5: float-key
)";
  ReadAll r = Read(text);
  // Stops the test here, because indexing an empty objects vector below would be undefined.
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.objects.size(), 1u);
  json d = r.objects[0]["data"];
  EXPECT_EQ(r.objects[0]["metadata"]["labels"], json({{"app", "web"}}));
  EXPECT_EQ(d["plain"], "hello");
  // Quotes, double or single, keep a text that looks like a number or boolean a string.
  EXPECT_EQ(d["quoted"], "123");
  EXPECT_EQ(d["single"], "true");
  EXPECT_EQ(d["int"], 42);
  EXPECT_EQ(d["negative"], -7);
  EXPECT_EQ(d["hex"], 31);
  // 0755 is octal: 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(d["octal"], 493);
  EXPECT_EQ(d["binary"], 5);
  EXPECT_EQ(d["underscores"], 1000);
  // This is 2^64 - 1, the largest unsigned 64-bit integer, and must stay exact. The 24-digit
  // number no longer fits and becomes floating point.
  EXPECT_EQ(d["big"], json(18446744073709551615ull));
  EXPECT_TRUE(d["huge"].is_number_float());
  EXPECT_EQ(d["float"], 1.5);
  EXPECT_EQ(d["exp"], 1000.0);
  EXPECT_EQ(d["on_word"], true);
  EXPECT_EQ(d["no_word"], false);
  EXPECT_TRUE(d["nothing"].is_null());
  EXPECT_TRUE(d["empty"].is_null());
  // An explicit tag wins over the look of the text: 99 becomes a string, and 3 a float although it
  // has no fraction. The unknown tag !thing is ignored and its text kept.
  EXPECT_EQ(d["tagged_str"], "99");
  EXPECT_TRUE(d["tagged_float"].is_number_float());
  EXPECT_EQ(d["custom"], "text");
  EXPECT_EQ(d["date"], "2024-01-02");
  EXPECT_EQ(d["literal"], "line one\nline two\n");
  EXPECT_EQ(d["list"], json({"a", 1, false}));
  // JSON keys are strings, so keys that YAML reads as an integer, boolean, null or float are
  // turned back into text.
  EXPECT_EQ(d["1"], "one");
  EXPECT_EQ(d["true"], "yes-key");
  EXPECT_EQ(d["null"], "null-key");
  EXPECT_EQ(d["1.5"], "float-key");
}

TEST(ManifestReader, AliasesAndMergeKeys) {
  const std::string text = R"(base: &base {cpu: 1, memory: 2}
metadata: {name: m}
spec:
  a: *base
  b:
    <<: *base
    memory: 4
  c:
    <<: [{p: 1}, {p: 2, q: 2}]
  copies: [*base, *base]
)";
  ReadAll r = Read(text);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.objects.size(), 1u);
  json spec = r.objects[0]["spec"];
  EXPECT_EQ(spec["a"], json({{"cpu", 1}, {"memory", 2}}));
  // The mapping's own memory: 4 beats the merged value 2, while cpu comes from the base.
  EXPECT_EQ(spec["b"], json({{"cpu", 1}, {"memory", 4}}));
  // With a list of merged mappings the earlier one wins: p stays 1 from the first, and the second
  // adds only q.
  EXPECT_EQ(spec["c"], json({{"p", 1}, {"q", 2}}));
  EXPECT_EQ(spec["copies"].size(), 2u);
  // Each alias is expanded in place, so both list items carry the full content of the base.
  EXPECT_EQ(spec["copies"][1], spec["a"]);
}

// Nine levels of ten aliases each stand for ten thousand million nodes.
std::string AliasBomb() {
  // Level 0 is a list of ten scalars and each later level lists the level below ten times, so
  // level i stands for 10^(i+1) scalars. The text itself stays below a kilobyte, which is why a
  // limit on bytes cannot catch it.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    text += "]\n";
  }
  return text + "metadata: {name: bomb}\n";
}

TEST(ManifestReader, AliasBombIsRefused) {
  // A harmless document first: the bomb in the second fails on the line of
  // the first alias that passes the limit (a6 stands for ten million nodes).
  ReadAll r = Read("metadata: {name: ok}\n---\n" + AliasBomb());
  EXPECT_EQ(Names(r), std::vector<std::string>{"ok"});
  EXPECT_THAT(r.error, StartsWith("yaml: line 9, column "));
  EXPECT_THAT(r.error, HasSubstr("expands to more than 3000000 nodes through aliases"));
}

TEST(ManifestReader, TextNoNodeCanStartWithIsAnErrorNotAHang) {
  // The YAML parser hands out empty documents without end for a "," where a
  // node should start; with and without aliases (which run a budget first).
  const std::pair<std::string, std::string> cases[] = {
      {",x\n", "yaml: line 1, column 1: did not find expected node content"},
      {"metadata: {name: a}\n---\n{a: 1}, b\n", "yaml: line 3, column 7: did not find expected node content"},
      {"k: v\n---\n{a: &a x}, *a\n", "yaml: line 3, column 10: did not find expected node content"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Read(text).error, error);
  }
}

TEST(ManifestReader, NestedAnchorsStayWithinTheBudget) {
  // Each level refers to the whole level below twice: the expansion doubles
  // per level, which the budget must catch even though no single alias is big.
  std::string text = "l0: &l0 [x]\n";
  // Level i stands for 2^i scalars: level 13 has 8192 and level 14 has 16384, more than the budget
  // set below. If all 40 levels were expanded, the top one alone would reach about 10^12.
  for (int i = 1; i <= 40; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" +
            std::to_string(i - 1) + "]\n";
  }
  ManifestLimits limits;
  // A budget far below the default of 3000000 also shows that the limit is taken from
  // ManifestLimits, message included.
  limits.max_expanded_nodes = 10000;
  ReadAll r = Read(text, limits);
  EXPECT_THAT(r.error, HasSubstr("expands to more than 10000 nodes"));
}

TEST(ManifestReader, DocumentSizeLimit) {
  // 5 MiB, the 5242880 bytes that the error texts below name.
  const size_t limit = size_t{5} << 20;
  // A 10 KiB value is read whole.
  const std::string value(10 * 1024, 'v');
  ReadAll small = Read("metadata: {name: a}\ndata: {big: " + value + "}\n");
  ASSERT_EQ(small.error, "");
  EXPECT_EQ(small.objects.at(0)["data"]["big"], value);

  // A document of exactly the limit is fine; one byte more is refused, in YAML
  // (with and without line feeds) and in JSON.
  const std::string head = "metadata: {name: a}\nx: ";
  // One byte is left for the final line feed, which counts towards the size.
  std::string exact = head + std::string(limit - head.size() - 1, 'y') + "\n";
  ASSERT_EQ(exact.size(), limit);
  // The separator lines do not count: this document has exactly the permitted length and is
  // accepted with a separator before and after it.
  ReadAll at_limit = Read("---\n" + exact + "---\nmetadata: {name: b}\n");
  EXPECT_EQ(at_limit.error, "");
  EXPECT_EQ(Names(at_limit), (std::vector<std::string>{"a", "b"}));

  struct Case {
    std::string name;
    std::string text;
    int line;  // where the refused document begins
  };
  // The first text leaves no room for its line feed and so is exactly one byte over. The one of
  // many lines has two halves that are each well below the limit, so the size must be summed over
  // lines. In the JSON case the filler alone reaches the limit and the syntax around it goes over.
  const std::vector<Case> over = {
      {"yaml", "metadata: {name: first}\n---\n" + head + std::string(limit - head.size(), 'y') + "\n", 3},
      {"yaml without line feeds", "metadata: {name: first}\n---\n" + std::string(limit + 1, 'z'), 3},
      {"yaml of many lines",
       "metadata: {name: first}\n---\n" + std::string((limit + 1) / 2 + 1, 'q') + "\n" + std::string(limit / 2, 'q') +
           "\n",
       3},
      {"json", "{\"metadata\":{\"name\":\"first\"}}\n{\"x\":\"" + std::string(limit, 'j') + "\"}", 2},
  };
  for (const Case& c : over) {
    SCOPED_TRACE(c.name);
    ReadAll r = Read(c.text);
    // The document in front of the refused one is still handed out; the limit applies to each
    // document and not to the stream.
    EXPECT_EQ(Names(r), std::vector<std::string>{"first"});
    EXPECT_EQ(r.error, "the document that begins on line " + std::to_string(c.line) +
                           " is longer than the limit of 5242880 bytes");
  }
}

TEST(ManifestReader, ReadsTheInputInBlocks) {
  // The reader must not pull the whole input before handing out the first
  // object: with a stream far longer than one document, it stops early.
  std::string doc = "metadata: {name: a}\n---\n";
  // Filled to at least 4 MiB of small documents, so that reading everything up front would show
  // clearly in the served count.
  std::string tail;
  while (tail.size() < (size_t{4} << 20)) tail += "metadata: {name: b}\n---\n";
  const std::string text = doc + tail;
  // Total bytes handed to the reader so far; also the offset at which the next read continues.
  size_t served = 0;
  // The source contract: fill at most size bytes and return how many were written. Once the text
  // is used up n is 0, which marks the end of the input. The text and the counter are captured by
  // reference and must outlive the reader.
  ManifestReader reader([&](char* buffer, size_t size) -> util::Result<size_t> {
    const size_t n = std::min(size, text.size() - served);
    std::memcpy(buffer, text.data() + served, n);
    served += n;
    return n;
  });
  auto first = reader.Next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((**first)["metadata"]["name"], "a");
  // Well under the 4 MiB on offer; the bound leaves room for the reader to change its block size.
  EXPECT_LT(served, size_t{1} << 20);
}

TEST(ManifestReader, TheFirstFaultIsReportedHoweverTheInputIsRead) {
  // Files hand over whole blocks, pipes a few bytes at a time: the error is
  // the same, the fault that comes first in the text.
  ManifestLimits limits;
  // Both limits are small enough for one short text to break both, so the order of the two faults
  // decides the outcome.
  limits.max_document_bytes = 64;
  limits.max_depth = 4;
  struct Case {
    std::string text;
    std::string error;
  };
  // In the first text 80 spaces pass the 64 bytes before the brackets begin. In the second the
  // fourth bracket opens the fifth level at byte 9, long before the size is exceeded. Checking the
  // size of a whole block before looking at its content would report the wrong fault for the
  // second text.
  const Case cases[] = {
      {"{\"a\":" + std::string(80, ' ') + "[[[[[1]]]]]}",
       "the document that begins on line 1 is longer than the limit of 64 bytes"},
      {"{\"a\":[[[[[1]]]]]" + std::string(80, ' ') + "}",
       "json: line 1: the object that begins on line 1 nests deeper than 4 levels"},
  };
  for (const Case& c : cases) {
    // One byte at a time, an uneven small piece, and the whole text in one read. Each run needs a
    // new reader and a new offset.
    for (size_t piece : {size_t{1}, size_t{7}, c.text.size()}) {
      SCOPED_TRACE(piece);
      size_t served = 0;
      ManifestReader reader(
          [&](char* buffer, size_t size) -> util::Result<size_t> {
            const size_t n = std::min({size, piece, c.text.size() - served});
            std::memcpy(buffer, c.text.data() + served, n);
            served += n;
            return n;
          },
          limits);
      EXPECT_EQ(Read(reader).error, c.error);
    }
  }
}

TEST(ManifestReader, Errors) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> names;  // read before the error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad separator", "metadata: {name: a}\n--- kind: x\n", {"a"}, "invalid Yaml document separator: kind: x"},
      {"four dashes", "metadata: {name: a}\n----\n", {"a"}, "invalid Yaml document separator: -"},
      {"invalid yaml", "metadata: {name: a}\n---\nmetadata:\n  name: [b\n", {"a"}, "yaml: line 5, column "},
      {"bad indentation", "a: 1\n  b: 2\n", {}, "yaml: line 2, column "},
      {"not a mapping", "- a\n- b\n", {}, "yaml: line 1, column 1: a manifest document must be a mapping, got a list"},
      {"scalar document",
       "---\njust text\n",
       {},
       "yaml: line 2, column 1: a manifest document must be a mapping, got a string"},
      {"complex key", "? [a, b]\n: c\n", {}, "yaml: line 1, column "},
      {"infinity", "x: .inf\n", {}, "yaml: line 1, column 4: .inf cannot be represented in JSON"},
      {"bad int tag", "x: !!int abc\n", {}, "yaml: line 1, column 4: cannot read \"abc\" as !!int"},
      {"bad merge", "x:\n  <<: 3\n", {}, "yaml: line 2, column "},
      {"undefined alias", "x: *nope\n", {}, "yaml: line 1, column "},
      {"json cut short",
       "{\"metadata\": {\"name\": \"a\"}}\n{\"b\": [1,\n",
       {"a"},
       "json: line 3: the object that begins on line 2 is cut short"},
      {"json not an object",
       "{\"metadata\": {\"name\": \"a\"}}\n[1]",
       {"a"},
       "json: line 2: expected an object, found \"[\""},
      {"json syntax",
       "{\"metadata\": {\"name\": \"a\"}}\n{\"b\" 1}",
       {"a"},
       "json: the object that begins on line 2: parse error at line 1, column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = ManifestReaderFromString(c.text);
    ReadAll r = Read(*reader);
    // Objects in front of the fault must have been delivered before the error appears.
    EXPECT_EQ(Names(r), c.names);
    // Only the beginning is compared, since several expected texts stop before the column and the
    // parser's own wording.
    EXPECT_THAT(r.error, StartsWith(c.error));
    // The error stays: the reader does not resume after it.
    auto again = reader->Next();
    // A caller that keeps calling Next gets the same error again. Resuming in the middle of a
    // broken document could otherwise turn its remains into objects.
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), r.error);
  }
}

TEST(ManifestReader, DeepNestingIsRefusedWithoutCrashing) {
  // Deep enough to exhaust the stack of a parser or converter that recurses once per level without
  // a limit.
  const int depth = 100000;
  ReadAll yaml = Read("x: " + std::string(depth, '[') + std::string(depth, ']') + "\n");
  EXPECT_THAT(yaml.error, StartsWith("yaml: line 1, column "));
  ReadAll js = Read("{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
  // For JSON the reader's default depth limit is visible in the message; for YAML only the
  // position prefix is checked.
  EXPECT_THAT(js.error, HasSubstr("nests deeper than 1000 levels"));
}

TEST(ManifestReader, DeepBlockNestingIsRefusedToo) {
  // Block sequences and maps, one more space of indentation per level: the
  // parser's own guard stops them, and the message says why and where.
  for (const std::string item : {"- ", "a: "}) {
    SCOPED_TRACE(item);
    std::string text = "kind: ConfigMap\ndata:\n";
    // Line i is indented by i spaces, so each line opens a collection inside the one before it,
    // 1200 levels in all. No brackets are involved, which makes this a different route through the
    // parser from the flow lists above.
    for (int i = 1; i <= 1200; ++i) text += std::string(static_cast<size_t>(i), ' ') + item + "\n";
    ReadAll r = Read(text);
    EXPECT_THAT(r.error,
                MatchesRegex("yaml: line [0-9]+, column [0-9]+: the document nests deeper than [0-9]+ levels"));
  }
}

TEST(ManifestReader, InvalidUtf8BecomesReplacementCharacter) {
  // In a quoted value, a plain value and a key.
  ReadAll r =
      Read(std::string("metadata: {name: a}\nx: \"a") + "\xff" + "b\"\nz: c" + "\xfe" + "\nk" + "\xc3" + ": 1\n");
  // Bad bytes are replaced and not reported. The literals above are split after each \x escape
  // because a hex escape takes in all hex digits that follow: "\xffb" would be read as one escape.
  ASSERT_EQ(r.error, "");
  json o = r.objects.at(0);
  EXPECT_EQ(o["x"], "a\uFFFDb");
  EXPECT_EQ(o["z"], "c\uFFFD");
  // 0xC3 announces a two-byte character, but a colon follows. Only the broken byte may be
  // replaced; if the colon were swallowed too, the line would no longer be a key with a value.
  EXPECT_TRUE(o.contains("k\uFFFD"));
  // The object must encode as JSON for the request body.
  EXPECT_NO_THROW((void)o.dump());
}

TEST(ManifestReader, OpenErrorsNameThePath) {
  // This testing is not gtest's namespace, whose TempDir is a function and not a type; the leading
  // :: on the matchers above keeps the two apart.
  testing::TempDir dir;
  const std::string missing = dir / "missing.yaml";
  auto reader = OpenManifestFile(missing);
  // A missing file is reported when it is opened, before any call of Next.
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().message(), "open " + missing + ": no such file or directory");

  const std::string present = dir / "present.yaml";
  testing::WriteFile(present, "metadata: {name: a}\n---\nmetadata: {name: b}\n");
  auto ok = OpenManifestFile(present);
  ASSERT_TRUE(ok.ok());
  // The result holds a pointer to the reader, hence the double dereference.
  EXPECT_EQ(Names(Read(**ok)), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace orbika::commands::apply
