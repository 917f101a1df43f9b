/*
 * Builds a small tree of YAML nodes and prints it as block-style text. String scalars and keys get
 * their quotes when they enter the tree, so the printing code copies text as it stands and escapes
 * nothing. WriteYamlBlock deals with a scalar, empty or tagged root itself, then hands over to
 * BlockWriter, where Mapping and Sequence pass each child to Value and Value calls them back for
 * nested collections. Sorting is a separate step to run before writing, because the writer follows
 * the stored order.
 */
#include "util/yaml_block_writer.h"

#include <algorithm>
#include <utility>

#include "util/yaml_scalar.h"

namespace orbika::util {

YamlNode YamlNode::Scalar(std::string text) {
  YamlNode node;
  node.text = std::move(text);
  return node;
}

YamlNode YamlNode::String(std::string_view s) { return Scalar(YamlStringScalar(s)); }

YamlNode YamlNode::Mapping(std::string tag) {
  YamlNode node;
  node.kind = Kind::kMapping;
  node.text = std::move(tag);
  return node;
}

YamlNode YamlNode::Sequence(std::string tag) {
  YamlNode node;
  node.kind = Kind::kSequence;
  node.text = std::move(tag);
  return node;
}

void YamlNode::Add(std::string_view key, YamlNode value) {
  // The unquoted key is kept as the order, so a key that needs quotes still sorts by its own text
  // and not by the leading quote.
  entries.push_back(Entry{YamlStringScalar(key), std::string(key), std::move(value)});
}

void YamlNode::AddWritten(std::string written_key, std::string order, YamlNode value) {
  entries.push_back(Entry{std::move(written_key), std::move(order), std::move(value)});
}

void YamlNode::Append(YamlNode item) { items.push_back(std::move(item)); }

void SortYamlKeys(YamlNode& node) {
  if (node.kind == YamlNode::Kind::kMapping) {
    std::stable_sort(node.entries.begin(), node.entries.end(),
                     [](const YamlNode::Entry& a, const YamlNode::Entry& b) { return a.order < b.order; });
    for (YamlNode::Entry& entry : node.entries) SortYamlKeys(entry.value);
  } else if (node.kind == YamlNode::Kind::kSequence) {
    for (YamlNode& item : node.items) SortYamlKeys(item);
  }
}

namespace {

// YAML reads a key without "?" only up to 1024 characters (bytes here, which
// are never fewer).
constexpr size_t kMaxImplicitKey = 1024;

class BlockWriter {
 public:
  BlockWriter(std::string& out, YamlSequenceIndent sequences) : out_(out), sequences_(sequences) {}

  // The entries of a non-empty mapping, each line at `indent` but the first
  // when it goes on a dash's line.
  void Mapping(const YamlNode& map, size_t indent, bool first_inline) {
    bool first = true;
    for (const YamlNode::Entry& entry : map.entries) {
      // After "- " the output already stands at column `indent`, so padding the first entry again
      // would push it out of line with the ones below.
      if (!(first && first_inline)) out_.append(indent, ' ');
      first = false;
      // The size is that of the written key, so quotes and escapes count towards the limit.
      if (entry.key.size() > kMaxImplicitKey) {
        // Too long to stand before its ":": "? key", then ": value" below.
        out_ += "? ";
        out_ += entry.key;
        out_.push_back('\n');
        out_.append(indent, ' ');
      } else {
        out_ += entry.key;
      }
      out_.push_back(':');
      Value(entry.value, indent, /*in_sequence=*/false);
    }
  }

  // The items of a non-empty sequence, likewise.
  void Sequence(const YamlNode& seq, size_t indent, bool first_inline) {
    bool first = true;
    for (const YamlNode& item : seq.items) {
      if (!(first && first_inline)) out_.append(indent, ' ');
      first = false;
      out_.push_back('-');
      Value(item, indent, /*in_sequence=*/true);
    }
  }

 private:
  // After "key:" or "-" at `indent`: the value on this line, or as a block
  // below.
  void Value(const YamlNode& v, size_t indent, bool in_sequence) {
    if (!v.IsCollection()) {
      out_.push_back(' ');
      out_ += v.text;
      out_.push_back('\n');
      return;
    }
    const bool is_map = v.kind == YamlNode::Kind::kMapping;
    if (!v.text.empty()) {
      out_.push_back(' ');
      out_ += v.text;
    }
    if (v.Empty()) {
      out_ += is_map ? " {}\n" : " []\n";
      return;
    }
    // "- " is two columns wide, so a first entry on the dash's line stands at indent + 2, level
    // with the later ones. A tag fills that line, and then the entries start on the next.
    const bool inline_first = in_sequence && v.text.empty();
    out_.push_back(inline_first ? ' ' : '\n');
    if (is_map) {
      Mapping(v, indent + 2, inline_first);
    } else {
      // Items may share a key's column because the dash tells them from the next key. Under a dash
      // the same column would make them items of the outer sequence, so there the indent grows
      // whatever the setting.
      const bool at_key = !in_sequence && sequences_ == YamlSequenceIndent::kAtKey;
      Sequence(v, at_key ? indent : indent + 2, inline_first);
    }
  }

  std::string& out_;
  YamlSequenceIndent sequences_;
};

}  // namespace

std::string WriteYamlBlock(const YamlNode& root, YamlSequenceIndent sequences) {
  if (!root.IsCollection()) return root.text + "\n";
  std::string out = root.text;
  if (root.Empty()) {
    if (!out.empty()) out.push_back(' ');
    out += root.kind == YamlNode::Kind::kMapping ? "{}\n" : "[]\n";
    return out;
  }
  if (!out.empty()) out.push_back('\n');
  BlockWriter writer(out, sequences);
  if (root.kind == YamlNode::Kind::kMapping) {
    writer.Mapping(root, 0, /*first_inline=*/false);
  } else {
    writer.Sequence(root, 0, /*first_inline=*/false);
  }
  return out;
}

}  // namespace orbika::util
