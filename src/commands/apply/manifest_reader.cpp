/*
 * Turns a stream of bytes into a series of JSON objects, read from either JSON or YAML text. Next
 * drives the work: Detect chooses the format from the first character that is not blank, after
 * which NextJson cuts out and parses one object per call, or NextYaml takes a chunk from
 * NextYamlChunk and lets ConvertYamlChunk queue its documents in ready_. The steps share the block
 * in buf_ and pos_, which Fill renews once it is used up, and the line count used in messages.
 * YAML goes through JsonBuilder, which throws on faults; ConvertYamlChunk turns those exceptions
 * into errors.
 */
#include "commands/apply/manifest_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iostream>
#include <istream>
#include <limits>
#include <streambuf>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/errno_text.h"
#include "util/quote.h"
#include "util/utf8.h"
#include "util/yaml_alias_budget.h"

namespace orbika::commands::apply {
namespace {

using nlohmann::json;

constexpr size_t kBlockSize = 64 * 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The JSON encoder downstream refuses invalid UTF-8; a manifest's bad bytes
// become U+FFFD here instead.
std::string ValidUtf8(std::string s) {
  // Text that is valid throughout is returned after this first scan without building a second
  // string. Otherwise the valid start is kept and the repair goes on from the first bad byte.
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = util::Utf8SequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    const size_t n = util::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so two stray bytes in a row give two replacement characters and
      // a valid sequence after them is still recognised.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// A read-only stream over text that outlives it, so the parser needs no copy.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    // setg takes a non-const pointer, but the buffer is only read. With no underflow override, the
    // stream reports its end after the last byte.
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// ---------------------------------------------------------------------------
// Scalars

[[noreturn]] void Fail(const YAML::Mark& mark, const std::string& message) {
  // An exception is the way out of a parser callback, which has no result to return.
  // ConvertYamlChunk catches it and adds the line and column from the mark.
  throw YAML::ParserException(mark, message);
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Matches these spellings exactly: an unquoted NO is false and on is true, while "nO" stays text.
std::optional<bool> ParseBool(std::string_view s) {
  if (OneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"})) return true;
  if (OneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

// The empty string counts as null, so ResolvePlain can read value[0] after this test.
bool IsNullWord(std::string_view s) { return OneOf(s, {"", "~", "null", "Null", "NULL"}); }

bool IsInfOrNaN(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return OneOf(s, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"});
}

// Underscores may group digits, as in 1_000, and are dropped wherever they stand.
std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// 99 is above every base in use, so the test d >= base in ParseInt also refuses characters that
// are no digits.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer in decimal, 0x hex, 0o or leading-0 octal or 0b binary, with an
// optional sign. nullopt when the text is no integer or does not fit 64 bits.
std::optional<json> ParseInt(std::string_view text) {
  const std::string s = WithoutUnderscores(text);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // The prefixes are tried before the plain leading zero. "0755" is octal and gives 7*64 + 5*8 + 5
  // = 493. "0x" alone is too short for a prefix, falls to the octal case and fails on the x, and a
  // single "0" stays decimal.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8;
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : v) {
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. If the
    // maximum were 255, a magnitude of 25 in base 10 would accept the digit 5, as (255-5)/10 is
    // 25, and refuse 6, as (255-6)/10 is 24.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxInt64 + 1) return std::nullopt;
    // The magnitude of the smallest int64 does not fit int64 itself, so it cannot be cast and
    // negated like the others.
    if (magnitude == kMaxInt64 + 1) return json(std::numeric_limits<int64_t>::min());
    return json(-static_cast<int64_t>(magnitude));
  }
  if (magnitude <= kMaxInt64) return json(static_cast<int64_t>(magnitude));
  // Values above the int64 maximum stay exact as unsigned numbers.
  return json(magnitude);
}

// [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text has to match, so "1.2.3" is no number. The check also keeps out words such as
  // "inf" and "nan", which from_chars would accept.
  return i == s.size();
}

// A finite floating-point number, or nullopt (including for values out of range).
std::optional<json> ParseFloat(std::string_view text) {
  const std::string s = WithoutUnderscores(text);
  if (!LooksLikeFloat(s)) return std::nullopt;
  std::string_view v = s;
  // from_chars does not accept a leading plus sign. LooksLikeFloat has ensured at least one digit,
  // so v is not empty.
  if (v[0] == '+') v.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // A number out of range, such as 1e999, fails here and ends up as text when it was a plain
  // scalar.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return json(d);
}

json ResolvePlain(const YAML::Mark& mark, const std::string& value) {
  if (IsNullWord(value)) return nullptr;
  if (auto b = ParseBool(value)) return *b;
  const char first = value[0];
  // Other first characters cannot begin a number, so such text skips the number parsers.
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') {
    if (IsInfOrNaN(value)) Fail(mark, fmt::format("{} cannot be represented in JSON", value));
    // Integers come first so that they stay exact. What ParseInt refuses may still be a float:
    // "089" fails as octal and becomes 89.0, and an integer beyond 64 bits becomes the nearest
    // double.
    if (auto i = ParseInt(value)) return *i;
    if (auto f = ParseFloat(value)) return *f;
  }
  return ValidUtf8(value);
}

[[noreturn]] void Refuse(const YAML::Mark& mark, const std::string& value, std::string_view type) {
  // The value is repaired first because the message may quote bytes that are not valid UTF-8.
  Fail(mark, fmt::format("cannot read {} as {}", util::Quote(ValidUtf8(value)), type));
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

json ResolveScalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
  // The parser gives plain scalars the tag "?", and only these have their type guessed from the
  // text.
  if (tag == "?") return ResolvePlain(mark, value);
  if (tag.size() <= kCoreTag.size() || tag.compare(0, kCoreTag.size(), kCoreTag) != 0) {
    // Quoted scalars ("!"), local and unknown tags: the text itself.
    return ValidUtf8(value);
  }
  const std::string_view type = std::string_view(tag).substr(kCoreTag.size());
  if (type == "null") {
    if (!IsNullWord(value)) Refuse(mark, value, "!!null");
    return nullptr;
  }
  if (type == "bool") {
    auto b = ParseBool(value);
    if (!b) Refuse(mark, value, "!!bool");
    return *b;
  }
  if (type == "int") {
    auto i = ParseInt(value);
    if (!i) Refuse(mark, value, "!!int");
    return *i;
  }
  if (type == "float") {
    if (IsInfOrNaN(value)) Fail(mark, fmt::format("{} cannot be represented in JSON", value));
    // Integers are tried first because they include forms that ParseFloat refuses: "!!float 0x10"
    // gives 16.0.
    if (auto i = ParseInt(value)) return json(i->get<double>());
    auto f = ParseFloat(value);
    if (!f) Refuse(mark, value, "!!float");
    return *f;
  }
  return ValidUtf8(value);  // !!str, !!binary, !!timestamp, ...
}

// ---------------------------------------------------------------------------
// YAML events to JSON

// Builds one document's JSON form from the parser's events, without a node
// tree in between. Anchored nodes are kept (as copies) only when an alias
// refers to them, which the alias budget found out in its earlier pass.
class JsonBuilder : public YAML::EventHandler {
 public:
  // The budget is borrowed and must outlive the builder. It is null when the text has no '*' and
  // so no alias, in which case no anchored node is stored.
  JsonBuilder(const util::YamlAliasBudget* budget, int max_depth) : budget_(budget), max_depth_(max_depth) {}

  // Moves the result out, so it is to be called once, after the document has been parsed. A
  // document without content yields null.
  json Take() { return std::move(root_); }
  const YAML::Mark& document_mark() const { return document_mark_; }

  void OnDocumentStart(const YAML::Mark& mark) override { document_mark_ = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Complete(mark, nullptr, anchor, false); }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Only a plain << asks for a merge. A quoted "<<" carries another tag and becomes an ordinary
    // key.
    Complete(mark, ResolveScalar(mark, tag, value), anchor, tag == "?" && value == "<<");
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // A node enters anchors_ when it is complete, so in "&a [*a]" the inner alias finds nothing.
    // The stored node is copied, since later aliases may need it again.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Fail(mark, "alias refers to a node that contains it");
    Complete(mark, it->second, YAML::NullAnchor, false);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, json::array());
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, json::object());
  }
  void OnMapEnd() override { Close(); }

 private:
  // One list or map that has been opened and not yet closed; the innermost is the last on stack_.
  struct Frame {
    json value;
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark mark;
    // Maps: the key read and waiting for its value.
    bool have_key = false;
    bool merge_key = false;
    std::string key;
    // Held back until the map closes, because a key set after the << line must still win over the
    // merged one.
    std::vector<json> merges;
  };

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, json value) {
    // The stack is measured before the new level goes on: with a limit of 3, three nested
    // collections pass and the fourth fails.
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      Fail(mark, fmt::format("document nests deeper than {} levels", max_depth_));
    }
    Frame frame;
    frame.value = std::move(value);
    frame.anchor = anchor;
    frame.mark = mark;
    stack_.push_back(std::move(frame));
  }

  void Close() {
    // The frame leaves the stack before Complete runs, so that Complete finds the parent on top
    // and stores the value there.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // Merged maps fill in only the keys the map does not set itself; of
    // several merged maps the earlier wins.
    for (json& source : frame.merges) {
      // emplace leaves an existing key alone. Merging {a: 1, b: 2} and then {b: 3, c: 4} into {a:
      // 9} gives a = 9, b = 2 and c = 4.
      for (auto it = source.begin(); it != source.end(); ++it) frame.value.emplace(it.key(), std::move(*it));
    }
    Complete(frame.mark, std::move(frame.value), frame.anchor, false);
  }

  // JSON keys are strings, so other scalars are written as their resolved value: 8080 becomes
  // "8080", 0x10 becomes "16" and an unquoted yes becomes "true".
  static std::string KeyText(const YAML::Mark& mark, const json& key) {
    if (key.is_string()) return key.get<std::string>();
    if (key.is_structured()) Fail(mark, "mapping keys must be scalars");
    return key.dump();
  }

  // Every finished node passes through here, and the state of the stack decides its place: the
  // root, the next list element, a key, or the value of the waiting key. In a map the calls
  // alternate between key and value.
  void Complete(const YAML::Mark& mark, json value, YAML::anchor_t anchor, bool merge_candidate) {
    // The copy has to be taken before value is moved away below.
    if (anchor != YAML::NullAnchor && budget_ != nullptr && budget_->Referenced(anchor)) anchors_[anchor] = value;
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
      return;
    }
    if (!top.have_key) {
      top.key = KeyText(mark, value);
      top.have_key = true;
      top.merge_key = merge_candidate;
      return;
    }
    top.have_key = false;
    if (top.merge_key) {
      AddMerge(mark, top, std::move(value));
      return;
    }
    // When a map repeats a key, the later value replaces the earlier one.
    top.value[top.key] = std::move(value);
  }

  static void AddMerge(const YAML::Mark& mark, Frame& frame, json value) {
    if (value.is_object()) {
      frame.merges.push_back(std::move(value));
      return;
    }
    if (value.is_array()) {
      bool all_maps = true;
      // An empty list passes this test and merges nothing.
      for (const json& item : value) all_maps = all_maps && item.is_object();
      if (all_maps) {
        for (json& item : value) frame.merges.push_back(std::move(item));
        return;
      }
    }
    Fail(mark, "the merge key << needs a mapping or a list of mappings");
  }

  const util::YamlAliasBudget* budget_;
  int max_depth_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, json> anchors_;
  json root_;
  YAML::Mark document_mark_;
};

// Null and objects do not reach this function, as the caller deals with both first, which leaves
// numbers for the last line.
std::string_view JsonTypeName(const json& v) {
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  return "a number";
}

}  // namespace

// ---------------------------------------------------------------------------

ManifestReader::ManifestReader(ReadFn read, ManifestLimits limits) : read_(std::move(read)), limits_(limits) {}

ManifestReader::~ManifestReader() = default;

util::Result<std::optional<nlohmann::json>> ManifestReader::Next() {
  // A failure is final: later calls return the same error without reading on.
  if (failed_) return *failed_;
  if (!ready_.empty()) {
    json obj = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<json>(std::move(obj));
  }
  if (done_) return std::optional<json>();
  // The lambda gathers the returns of both formats, so that the failure or the end is recorded in
  // one place below.
  auto result = [&]() -> util::Result<std::optional<json>> {
    if (mode_ == Mode::kUnknown) {
      if (auto st = Detect(); !st) return st.error();
    }
    switch (mode_) {
      case Mode::kJson:
        return NextJson();
      case Mode::kYaml:
        return NextYaml();
      case Mode::kUnknown:
        // Detect leaves the mode unknown when the stream holds nothing but blanks, which counts as
        // a normal end.
        break;
    }
    return std::optional<json>();
  }();
  if (!result) {
    failed_ = result.error();
  } else if (!*result) {
    done_ = true;
  }
  return result;
}

util::Status ManifestReader::Fill() {
  // Reads only when the block is used up. After a successful call, pos_ == buf_.size() therefore
  // means the end of the input, and the callers test for just that.
  if (pos_ < buf_.size() || eof_) return util::Ok();
  buf_.resize(kBlockSize);
  auto n = read_(buf_.data(), buf_.size());
  if (!n) {
    // Drops the enlarged buffer, whose bytes would otherwise pass for input.
    buf_.clear();
    pos_ = 0;
    return n.error();
  }
  buf_.resize(*n);
  pos_ = 0;
  // Remembered so that the source is not read again after its end.
  if (*n == 0) eof_ = true;
  return util::Ok();
}

util::Error ManifestReader::TooLarge() const {
  return util::Error(fmt::format("the document that begins on line {} is longer than the limit of {} bytes", doc_line_,
                                 limits_.max_document_bytes));
}

util::Status ManifestReader::Detect() {
  // Leading blank lines are dropped (and counted); the indentation of the
  // first line with content stays with it.
  for (;;) {
    if (auto st = Fill(); !st) return st;
    if (pos_ == buf_.size()) return util::Ok();  // empty or blank stream
    const char c = buf_[pos_];
    if (!IsSpace(c)) {
      // A leading '{' selects JSON for the whole stream, so a YAML flow mapping in this place has
      // to be valid JSON.
      mode_ = c == '{' ? Mode::kJson : Mode::kYaml;
      // The collected indentation matters to YAML alone, where NextYamlChunk appends the rest of
      // the line to it.
      if (mode_ == Mode::kJson) line_.clear();
      return util::Ok();
    }
    if (c == '\n') {
      ++line_no_;
      line_.clear();
    } else {
      line_ += c;
      // Keeps one endless line of blanks from growing without bound. TooLarge reports doc_line_,
      // so it is set first.
      if (line_.size() > limits_.max_document_bytes) {
        doc_line_ = line_no_;
        return TooLarge();
      }
    }
    ++pos_;
  }
}

util::Result<std::optional<nlohmann::json>> ManifestReader::NextJson() {
  for (;;) {
    if (auto st = Fill(); !st) return st.error();
    if (pos_ == buf_.size()) return std::optional<json>();
    const char c = buf_[pos_];
    // Blanks between objects are optional: "{}{}" yields two objects.
    if (!IsSpace(c)) break;
    if (c == '\n') ++line_no_;
    ++pos_;
  }
  if (buf_[pos_] != '{') {
    return util::Error(fmt::format("json: line {}: expected an object, found {}", line_no_,
                                   util::Quote(std::string_view(&buf_[pos_], 1))));
  }
  doc_.clear();
  doc_line_ = line_no_;
  // These four variables live outside the loop because an object, or even an escape in a string,
  // may be split between two blocks.
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  bool complete = false;
  while (!complete) {
    if (auto st = Fill(); !st) return st.error();
    if (pos_ == buf_.size()) {
      return util::Error(
          fmt::format("json: line {}: the object that begins on line {} is cut short", line_no_, doc_line_));
    }
    // Scanned only up to the byte that makes the document too long, so the
    // first fault in the text is the one reported, however it was read.
    const size_t stop = std::min(buf_.size(), pos_ + (limits_.max_document_bytes - doc_.size()) + 1);
    size_t i = pos_;
    for (; i < stop && !complete; ++i) {
      const char ch = buf_[i];
      if (ch == '\n') ++line_no_;
      if (in_string) {
        if (escape) {
          escape = false;
        } else if (ch == '\\') {
          escape = true;
        } else if (ch == '"') {
          in_string = false;
        }
        // Brackets inside a string do not count, while the line feed test above still applies to
        // them.
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        if (++depth > limits_.max_depth) {
          return util::Error(fmt::format("json: line {}: the object that begins on line {} nests deeper than {} levels",
                                         line_no_, doc_line_, limits_.max_depth));
        }
      } else if (ch == '}' || ch == ']') {
        // Both kinds of bracket share one counter, so "{]" also ends the cut and is left for
        // json::parse to refuse. The loop steps past the closing bracket before it stops, which
        // makes that bracket part of doc_.
        complete = --depth == 0;
      }
    }
    doc_.append(buf_, pos_, i - pos_);
    pos_ = i;
    // With a limit of 100 and 90 bytes held, the scan takes at most 11 more, so doc_ can reach 101
    // and is refused here. Since no longer text gets past this line, the subtraction above cannot
    // wrap.
    if (doc_.size() > limits_.max_document_bytes) return TooLarge();
  }
  try {
    json obj = json::parse(doc_);
    doc_.clear();
    return std::optional<json>(std::move(obj));
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // Cuts the library's "[json.exception...] " prefix off the message.
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    return util::Error(fmt::format("json: the object that begins on line {}: {}", doc_line_, what));
  }
}

// Collects in doc_ the lines up to the next separator or the end of the input. True means a chunk
// is there, though it may be empty, as when the stream opens with "---"; false means nothing is
// left.
util::Result<bool> ManifestReader::NextYamlChunk() {
  if (bad_separator_) return *bad_separator_;
  doc_.clear();
  doc_line_ = line_no_;
  for (;;) {
    if (auto st = Fill(); !st) return st.error();
    const bool at_end = pos_ == buf_.size();
    if (!at_end) {
      const char* start = buf_.data() + pos_;
      const size_t avail = buf_.size() - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      const size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      line_.append(start, take);
      pos_ += take;
      // A separator line is no part of the document before it.
      const bool separator = std::string_view(line_).substr(0, 3) == std::string_view("---").substr(0, line_.size());
      // A line read only in part counts as a possible separator while it matches the start of
      // "---". With "--" at the end of a block, a document just within the limit is therefore not
      // refused before the rest arrives.
      if ((separator ? 0 : doc_.size()) + line_.size() > limits_.max_document_bytes) return TooLarge();
      // The line goes on in the next block, and line_ keeps its first part.
      if (nl == nullptr) continue;
    } else if (line_.empty()) {
      return !doc_.empty();
    }
    // line_ now holds one whole line (the last one may lack its line feed).
    std::string_view line = line_;
    if (line.substr(0, 3) == "---") {
      const std::string_view rest = util::TrimAsciiSpace(line.substr(3));
      // A comment may follow the dashes, as in "--- # next"; content on the same line, as in "---
      // a: 1", is an error.
      if (!rest.empty() && rest[0] != '#') {
        // The document before the bad line is still handed out first.
        bad_separator_ = util::Error(fmt::format("invalid Yaml document separator: {}", rest));
        line_.clear();
        return true;
      }
      line_.clear();
      ++line_no_;
      return true;
    }
    doc_ += line_;
    line_.clear();
    ++line_no_;
    // Reached when the last line had no line feed. The next call finds line_ empty and returns
    // false.
    if (at_end) return true;
  }
}

util::Status ManifestReader::ConvertYamlChunk() {
  try {
    // Only a document with an alias can expand; an alias needs a '*'. The
    // budget parses each document before the builder sees it.
    const bool may_expand = doc_.find('*') != std::string::npos;
    // Each of these refers to the one before it, so the order of declaration matters: they are
    // destroyed in reverse.
    std::optional<ViewBuf> budget_buf;
    std::optional<std::istream> budget_in;
    std::optional<YAML::Parser> budget_parser;
    util::YamlAliasBudget budget(limits_.max_expanded_nodes);
    if (may_expand) {
      budget_buf.emplace(doc_);
      budget_in.emplace(&*budget_buf);
      budget_parser.emplace(*budget_in);
    }
    ViewBuf buf(doc_);
    std::istream in(&buf);
    YAML::Parser parser(in);
    int last_start = -1;
    // A chunk can still hold several documents, for instance after a "..." line, hence the loop.
    for (;;) {
      // Both parsers advance by one document per turn, so the anchors the budget has noted belong
      // to the document the builder is about to read.
      if (may_expand && !budget_parser->HandleNextDocument(budget)) break;
      JsonBuilder builder(may_expand ? &budget : nullptr, limits_.max_depth);
      if (!parser.HandleNextDocument(builder)) break;
      // For text it cannot start a node with (a "," where a node should
      // begin) the parser hands out an empty document again and again
      // without moving on.
      if (builder.document_mark().pos == last_start) {
        Fail(builder.document_mark(), "did not find expected node content");
      }
      last_start = builder.document_mark().pos;
      json obj = builder.Take();
      // Documents that are empty or hold only comments are skipped.
      if (obj.is_null()) continue;
      if (!obj.is_object()) {
        Fail(builder.document_mark(), fmt::format("a manifest document must be a mapping, got {}", JsonTypeName(obj)));
      }
      ready_.push_back(std::move(obj));
    }
    return util::Ok();
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard, below this reader's max_depth for block and
    // flow collections alike; its text ("bad file") would say nothing.
    return util::Error(fmt::format("yaml: line {}, column {}: the document nests deeper than {} levels",
                                   doc_line_ + static_cast<size_t>(e.mark.line), e.mark.column + 1, e.depth() - 1));
  } catch (const YAML::Exception& e) {
    // Some exceptions carry no position. DeepRecursion is a kind of YAML::Exception, so its
    // handler has to stand before this one.
    if (e.mark.is_null()) return util::Error(fmt::format("yaml: {}", e.msg));
    return util::Error(fmt::format("yaml: line {}, column {}: {}", doc_line_ + static_cast<size_t>(e.mark.line),
                                   e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return util::Error(fmt::format("yaml: {}", e.what()));
  }
}

util::Result<std::optional<nlohmann::json>> ManifestReader::NextYaml() {
  // Goes round again when a chunk yields no object, so blank documents do not look like the end of
  // the stream.
  for (;;) {
    if (!ready_.empty()) {
      json obj = std::move(ready_.front());
      ready_.pop_front();
      return std::optional<json>(std::move(obj));
    }
    auto more = NextYamlChunk();
    if (!more) return more.error();
    if (!*more) return std::optional<json>();
    if (auto st = ConvertYamlChunk(); !st) return st.error();
  }
}

util::Result<std::unique_ptr<ManifestReader>> OpenManifestFile(const std::string& path, ManifestLimits limits) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error(fmt::format("open {}: {}", path, util::ErrnoText(errno)));
  // Copies of the read function share the descriptor, which is closed when the last of them is
  // gone.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  auto read = [owned, path](char* buffer, size_t size) -> util::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(*owned, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that interrupts the read is no error, so the call is repeated.
      if (errno == EINTR) continue;
      return util::Error(fmt::format("read {}: {}", path, util::ErrnoText(errno)));
    }
  };
  return std::make_unique<ManifestReader>(std::move(read), limits);
}

std::unique_ptr<ManifestReader> ManifestReaderFromInput(std::istream& in, const util::Context& ctx,
                                                        ManifestLimits limits) {
  if (&in != &std::cin) {
    // The stream is captured by reference and must outlive the reader.
    auto read = [&in](char* buffer, size_t size) -> util::Result<size_t> {
      in.read(buffer, static_cast<std::streamsize>(size));
      // A short read at the end sets the fail and end flags but not the bad one, and gcount still
      // tells how many bytes arrived.
      if (in.bad()) return util::Error("read standard input: input/output error");
      return static_cast<size_t>(in.gcount());
    };
    return std::make_unique<ManifestReader>(std::move(read), limits);
  }
  // Straight from the descriptor: a pipe's writer may pause between
  // documents, and what has arrived is applied meanwhile.
  auto read = [ctx](char* buffer, size_t size) -> util::Result<size_t> {
    // Bytes that std::cin has already buffered are not seen by this path, so nothing should read
    // from it beforehand. A negative descriptor means there is nothing to wait on for
    // cancellation, and the poll below then covers input alone.
    const int cancel_fd = ctx.WaitFd();
    for (;;) {
      if (auto err = ctx.Err()) return *err;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      const int ready = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno != EINTR)
        return util::Error(fmt::format("read standard input: {}", util::ErrnoText(errno)));
      // When only the cancel descriptor woke the poll, the loop returns to the context check at
      // its top. A closed pipe sets revents as well, and the read then returns 0 for the end.
      if (ready <= 0 || fds[0].revents == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::Error(fmt::format("read standard input: {}", util::ErrnoText(errno)));
    }
  };
  return std::make_unique<ManifestReader>(std::move(read), limits);
}

std::unique_ptr<ManifestReader> ManifestReaderFromString(std::string text, ManifestLimits limits) {
  auto owned = std::make_shared<std::string>(std::move(text));
  size_t offset = 0;
  // The offset is part of the lambda's own state, which is why it is mutable; the text itself is
  // shared.
  auto read = [owned, offset](char* buffer, size_t size) mutable -> util::Result<size_t> {
    // Once the text is used up this is 0, which Fill takes as the end of the input.
    const size_t n = std::min(size, owned->size() - offset);
    std::memcpy(buffer, owned->data() + offset, n);
    offset += n;
    return n;
  };
  return std::make_unique<ManifestReader>(std::move(read), limits);
}

}  // namespace orbika::commands::apply
