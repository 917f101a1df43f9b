#pragma once
// Block-style YAML out of a small tree whose scalars and keys are already in
// their written form (quoted where needed by util/yaml_scalar.h).
//
// The layout, for a mapping under a key and items of a sequence:
//   key:               - a              - !tag
//     inner: 1         - k: 1             k: 1
//     empty: {}          j: 2           - - x
//   tagged: !!map                         - y
//     k: v
// Two spaces per level; empty collections written "{}" / "[]" on their key's
// or dash's line (after a tag if any); an untagged collection under a dash
// starts on the dash's line. Sequences under a mapping key go two spaces in
// from the key or at the key's own indentation (YamlSequenceIndent). A key
// longer than YAML reads before a ":" (1024) is written "? key" with ": value"
// on the next line. Every line ends with a line feed, the document too.

#include <string>
#include <string_view>
#include <vector>

namespace orbika::util {

struct YamlNode {
  enum class Kind { kScalar, kMapping, kSequence };
  struct Entry;

  Kind kind = Kind::kScalar;
  // A scalar's text as written; a collection's tag as written ("!!map",
  // "!local", "!<tag:x>"), or empty for none.
  std::string text;
  std::vector<Entry> entries;   // a mapping's, in the order written
  std::vector<YamlNode> items;  // a sequence's

  // A scalar whose text is already written ("null", "42", "\"007\"", ...).
  static YamlNode Scalar(std::string text);
  // A string scalar, plain or quoted as YamlStringScalar says.
  static YamlNode String(std::string_view s);
  static YamlNode Mapping(std::string tag = {});
  static YamlNode Sequence(std::string tag = {});

  bool IsCollection() const { return kind != Kind::kScalar; }
  bool Empty() const { return kind == Kind::kMapping ? entries.empty() : items.empty(); }

  // A mapping entry with a string key, written as YamlStringScalar says and
  // ordered (SortYamlKeys) by its text.
  void Add(std::string_view key, YamlNode value);
  // A mapping entry whose key is already written, ordered by `order`.
  void AddWritten(std::string written_key, std::string order, YamlNode value);
  // A sequence item.
  void Append(YamlNode item);
};

struct YamlNode::Entry {
  std::string key;    // as written
  std::string order;  // what SortYamlKeys orders by
  YamlNode value;
};

// Orders every mapping's entries by `order` (bytewise) at every level; entries
// of the same order keep theirs.
void SortYamlKeys(YamlNode& node);

// Where a sequence under a mapping key goes.
enum class YamlSequenceIndent {
  kIndented,  // "key:\n  - a": two spaces in from the key
  kAtKey,     // "key:\n- a": at the key's indentation, as kubectl writes its files
};

// The tree as a YAML document in the layout above. A scalar or an empty
// collection makes a one-line document ("42\n", "{}\n"); a tagged non-empty
// collection puts its tag on a line of its own.
std::string WriteYamlBlock(const YamlNode& root, YamlSequenceIndent sequences);

}  // namespace orbika::util
