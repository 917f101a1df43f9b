// Block-style YAML from a tree of written scalars, in both sequence layouts.
#include "util/yaml_block_writer.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace orbika::util {
namespace {

// {name: web, ports: [80, 443], disks: [{size: 10, boot: true}, [a, b]],
//  labels: {}, tags: [], owner: {team: "007"}}, entries in that order.
YamlNode Sample() {
  // Scalar text is written as given, while String adds quotes where the plain text would read as
  // another type: "007" is quoted, "web" is not.
  YamlNode ports = YamlNode::Sequence();
  ports.Append(YamlNode::Scalar("80"));
  ports.Append(YamlNode::Scalar("443"));
  YamlNode disk = YamlNode::Mapping();
  disk.Add("size", YamlNode::Scalar("10"));
  disk.Add("boot", YamlNode::Scalar("true"));
  YamlNode pair = YamlNode::Sequence();
  pair.Append(YamlNode::String("a"));
  pair.Append(YamlNode::String("b"));
  YamlNode disks = YamlNode::Sequence();
  // Children are moved into their parent, so each one is filled before it is handed over and not
  // used afterwards.
  disks.Append(std::move(disk));
  disks.Append(std::move(pair));
  YamlNode owner = YamlNode::Mapping();
  owner.Add("team", YamlNode::String("007"));
  YamlNode root = YamlNode::Mapping();
  root.Add("name", YamlNode::String("web"));
  root.Add("ports", std::move(ports));
  root.Add("disks", std::move(disks));
  root.Add("labels", YamlNode::Mapping());
  root.Add("tags", YamlNode::Sequence());
  root.Add("owner", std::move(owner));
  return root;
}

TEST(YamlBlockWriterTest, SequencesUnderKeysIndentedOrAtTheKey) {
  // The layout affects just the sequences directly under a key: their dashes stand two columns in
  // from the key, or in its own column. A collection inside a sequence item starts on the dash's
  // line in both layouts, and its later entries line up two columns after that dash. Empty
  // collections have no lines of their own and are written as {} or [].
  EXPECT_EQ(WriteYamlBlock(Sample(), YamlSequenceIndent::kIndented),
            "name: web\n"
            "ports:\n"
            "  - 80\n"
            "  - 443\n"
            "disks:\n"
            "  - size: 10\n"
            "    boot: true\n"
            "  - - a\n"
            "    - b\n"
            "labels: {}\n"
            "tags: []\n"
            "owner:\n"
            "  team: \"007\"\n");
  EXPECT_EQ(WriteYamlBlock(Sample(), YamlSequenceIndent::kAtKey),
            "name: web\n"
            "ports:\n"
            "- 80\n"
            "- 443\n"
            "disks:\n"
            "- size: 10\n"
            "  boot: true\n"
            "- - a\n"
            "  - b\n"
            "labels: {}\n"
            "tags: []\n"
            "owner:\n"
            "  team: \"007\"\n");
}

TEST(YamlBlockWriterTest, TaggedCollectionsStartBelowTheirTag) {
  YamlNode set = YamlNode::Mapping("!!set");
  // AddWritten takes the key as it is to appear, then the text it stands for; here the two are
  // equal.
  set.AddWritten("a", "a", YamlNode::Scalar("null"));
  YamlNode items = YamlNode::Sequence("!list");
  items.Append(std::move(set));
  items.Append(YamlNode::Mapping("!!map"));
  items.Append(YamlNode::Scalar("!!str 5"));
  YamlNode root = YamlNode::Mapping();
  root.Add("items", std::move(items));
  // A block collection cannot begin on the line of its tag, so "a: null" goes below "- !!set",
  // still two columns after the dash. The empty mapping is in flow form and can follow its tag
  // directly.
  EXPECT_EQ(WriteYamlBlock(root, YamlSequenceIndent::kAtKey),
            "items: !list\n"
            "- !!set\n"
            "  a: null\n"
            "- !!map {}\n"
            "- !!str 5\n");
  EXPECT_EQ(WriteYamlBlock(root, YamlSequenceIndent::kIndented),
            "items: !list\n"
            "  - !!set\n"
            "    a: null\n"
            "  - !!map {}\n"
            "  - !!str 5\n");
}

TEST(YamlBlockWriterTest, ScalarsAndEmptyCollectionsMakeOneLineDocuments) {
  // The same kind of text differs by constructor: Scalar("42") stays bare, and String("true") is
  // quoted so that it does not read as a boolean.
  EXPECT_EQ(WriteYamlBlock(YamlNode::Scalar("42"), YamlSequenceIndent::kIndented), "42\n");
  EXPECT_EQ(WriteYamlBlock(YamlNode::String("true"), YamlSequenceIndent::kIndented), "\"true\"\n");
  EXPECT_EQ(WriteYamlBlock(YamlNode::Mapping(), YamlSequenceIndent::kAtKey), "{}\n");
  EXPECT_EQ(WriteYamlBlock(YamlNode::Sequence(), YamlSequenceIndent::kAtKey), "[]\n");
  EXPECT_EQ(WriteYamlBlock(YamlNode::Sequence("!x"), YamlSequenceIndent::kAtKey), "!x []\n");

  YamlNode inner = YamlNode::Sequence();
  inner.Append(YamlNode::Scalar("1"));
  inner.Append(YamlNode::Scalar("2"));
  YamlNode outer = YamlNode::Sequence();
  outer.Append(std::move(inner));
  // Both dashes share the first line; the second item aligns with the inner dash.
  EXPECT_EQ(WriteYamlBlock(outer, YamlSequenceIndent::kAtKey), "- - 1\n  - 2\n");

  YamlNode tagged = YamlNode::Mapping("!!map");
  tagged.Add("k", YamlNode::String("v"));
  // At the root the entries follow the tag without indentation, as there is no parent to be nested
  // under.
  EXPECT_EQ(WriteYamlBlock(tagged, YamlSequenceIndent::kAtKey), "!!map\nk: v\n");
}

TEST(YamlBlockWriterTest, SortingOrdersByTheKeysTextAtEveryLevel) {
  YamlNode inner = YamlNode::Mapping();
  inner.Add("b", YamlNode::Scalar("1"));
  inner.Add("a", YamlNode::Scalar("2"));
  YamlNode list = YamlNode::Sequence();
  list.Append(std::move(inner));
  YamlNode root = YamlNode::Mapping();
  root.Add("z", std::move(list));
  // Written quoted, ordered by the text: "007" before "1" before "x".
  root.Add("x", YamlNode::Scalar("3"));
  root.Add("007", YamlNode::Scalar("4"));
  // The key is written null but sorts as the empty text, which puts it before "007".
  root.AddWritten("null", "", YamlNode::Scalar("5"));
  root.Add("1", YamlNode::Scalar("6"));
  root.AddWritten("\"1\"", "1", YamlNode::Scalar("7"));  // same order: kept after the first
  // Sorts in place and also reaches mappings inside sequences: the one under "z" was filled as b,
  // a and comes out as a, b, each value staying with its key.
  SortYamlKeys(root);
  EXPECT_EQ(WriteYamlBlock(root, YamlSequenceIndent::kAtKey),
            "null: 5\n"
            "\"007\": 4\n"
            "\"1\": 6\n"
            "\"1\": 7\n"
            "x: 3\n"
            "z:\n"
            "- a: 2\n"
            "  b: 1\n");
}

TEST(YamlBlockWriterTest, KeysTooLongToStandBeforeTheirColonAreExplicit) {
  // YAML reads at most 1024 characters of a key before its ":".
  const std::string longest(1024, 'k');
  const std::string longer(1025, 'k');
  YamlNode inner = YamlNode::Mapping();
  inner.Add(longer, YamlNode::Scalar("1"));
  inner.Add("b", YamlNode::Scalar("2"));
  YamlNode list = YamlNode::Sequence();
  list.Append(std::move(inner));
  YamlNode root = YamlNode::Mapping();
  root.Add(longest, YamlNode::Scalar("v"));
  root.Add(longer, std::move(list));
  const std::string text = WriteYamlBlock(root, YamlSequenceIndent::kAtKey);
  // An explicit key follows "? " and its value follows a ":" on a later line. The sequence starts
  // below that colon, while the scalar 1 fits beside it. Inside the sequence item the colon lines
  // up with the question mark, two columns in. The choice is made per key, so "b" in the same
  // mapping keeps the short form.
  EXPECT_EQ(text, longest + ": v\n? " + longer + "\n:\n- ? " + longer + "\n  : 1\n  b: 2\n");
  // A separate parser reads the text back, so the test shows that the layout is valid YAML with
  // the same structure and not just the expected characters.
  const YAML::Node read = YAML::Load(text);
  EXPECT_EQ(read[longest].as<std::string>(), "v");
  EXPECT_EQ(read[longer][0][longer].as<std::string>(), "1");
  EXPECT_EQ(read[longer][0]["b"].as<std::string>(), "2");
}

}  // namespace
}  // namespace orbika::util
