/*
 * Registers typed flags on a command and converts their text into the caller's variables. A
 * FlagSet method stores the default in the variable, builds a Flag with the default's help text
 * and passes it to Add, which appends it to the command's single list, shared by the local and
 * persistent views. Later Flag::Set chooses a parser by type and writes through an untyped
 * pointer, so the type and the variable must agree. For list flags the changed mark decides
 * between replacing the default and appending, which is why Set updates it last.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <limits>

#include "cli/command.h"

namespace orbika::cli {

namespace {

util::Error SyntaxError(std::string_view text) {
  return util::Error(fmt::format("parsing {}: invalid syntax", Quote(text)));
}
util::Error RangeError(std::string_view text) {
  return util::Error(fmt::format("parsing {}: value out of range", Quote(text)));
}

// Handles ASCII only and ignores the locale; other bytes, including negative char values, come
// back as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores are only allowed between digits (or right after a base prefix).
bool UnderscoresOk(std::string_view s) {
  // Holds the kind of the last character: '^' for none yet, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. "1_000" and "0x_ff" pass, while "_1", "1__0" and
  // "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // The letters a to f count as digits only after 0x.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned parse of `digits` (no sign). base 0 picks the base from the prefix.
// Errors quote `whole`, the text as the user wrote it.
util::Result<std::uint64_t> ParseUnsigned(std::string_view digits, std::string_view whole, int base,
                                          std::uint64_t max) {
  // Also catches a lone sign: ParseSigned strips "+" and passes on empty digits, while the error
  // still quotes "+".
  if (digits.empty()) return SyntaxError(whole);
  const bool base0 = base == 0;
  std::string_view s = digits;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // Asks for at least one character after the prefix. A bare "0x" therefore falls to the octal
      // branch, where 'x' is not a valid digit.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // "010" is 8. A single "0" leaves nothing to loop over, so the result is the initial 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    // Underscores are skipped here, and their placement is judged after the loop. With an explicit
    // base they fall through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10 up to 35; the comparison with base below rejects those too large for it.
      d = Lower(c) - 'a' + 10;
    } else {
      return SyntaxError(whole);
    }
    if (d >= base) return SyntaxError(whole);
    // Tests before multiplying, as n * base + d could wrap around unnoticed. With n =
    // 1844674407370955161 in base 10, a next digit of 5 gives exactly the 64-bit maximum and
    // passes, while 6 lowers the limit to 1844674407370955160 and fails.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / base) {
      return RangeError(whole);
    }
    n = n * base + d;
    // Applies the caller's narrower limit: for uint32, 4294967295 passes and 4294967296 fails.
    if (n > max) return RangeError(whole);
  }
  // Looks at digits rather than s, because the removed prefix is what makes the underscore in
  // "0x_ff" valid.
  if (underscores && !UnderscoresOk(digits)) return SyntaxError(whole);
  return n;
}

util::Result<std::int64_t> ParseSigned(std::string_view s, int base) {
  if (s.empty()) return SyntaxError(s);
  bool neg = false;
  std::string_view digits = s;
  // Takes off one sign only; in "--5" the second one reaches ParseUnsigned and is a syntax error.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  auto u = ParseUnsigned(digits, s, base, std::numeric_limits<std::uint64_t>::max());
  if (!u.ok()) return u.error();
  // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
  // is accepted only with a minus sign.
  if ((!neg && *u >= kCutoff) || (neg && *u > kCutoff)) return RangeError(s);
  // Negates while still unsigned, where wrapping is well defined. The lowest value,
  // -9223372036854775808, has no positive counterpart in int64 that could be negated.
  if (neg) return static_cast<std::int64_t>(0 - *u);
  return static_cast<std::int64_t>(*u);
}

// Only these spellings count; "yes" or "tRUE" is a syntax error.
util::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return SyntaxError(s);
}

// Columns count bytes from 1, starting at the record itself and not at any empty lines skipped
// before it.
util::Error CsvError(int column, std::string_view what) {
  return util::Error(fmt::format("parse error on line 1, column {}: {}", column, what));
}

// Reads the first record of `text` as CSV: fields separated by ',', optionally
// enclosed in double quotes (a doubled quote stands for one); a line break
// outside quotes ends the record. Empty text gives no items.
util::Result<std::vector<std::string>> ReadCsvRecord(std::string_view text) {
  std::vector<std::string> fields;
  // Because this is a success with no items, an empty value given first to a list flag clears its
  // default.
  if (text.empty()) return fields;
  std::size_t i = 0;
  // Leading empty lines are skipped, as a CSV reader does.
  while (i < text.size() && (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
    i += text[i] == '\r' ? 2 : 1;
  }
  // Text made up of line breaks alone is an error, unlike empty text.
  if (i == text.size()) return util::Error("EOF");
  const std::size_t start = i;
  // A '\r' ends the record only before '\n' or at the very end of the text; elsewhere it is part
  // of the field. Whatever follows the first record is ignored, so "a\nb" gives just "a".
  auto at_end_of_record = [&](std::size_t p) {
    return p >= text.size() || text[p] == '\n' || (text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ||
           (text[p] == '\r' && p + 1 == text.size());
  };
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        // Searches for the next quote only, so commas and line breaks inside the quotes become
        // part of the field.
        std::size_t q = text.find('"', i);
        if (q == std::string_view::npos) {
          return CsvError(static_cast<int>(text.size() - start + 1), "extraneous or missing \" in quoted-field");
        }
        field.append(text.substr(i, q - i));
        i = q + 1;
        // Two quotes in a row stand for one and the field goes on: "a""b" in quotes reads as a"b.
        if (i < text.size() && text[i] == '"') {
          field.push_back('"');
          ++i;
          continue;
        }
        break;
      }
      fields.push_back(std::move(field));
      // After the closing quote only a comma or the end of the record may follow. The end is
      // tested first, which keeps text[i] within bounds.
      if (at_end_of_record(i)) break;
      if (text[i] == ',') {
        ++i;
        continue;
      }
      return CsvError(static_cast<int>(i - start + 1), "extraneous or missing \" in quoted-field");
    }
    std::size_t j = i;
    while (!at_end_of_record(j) && text[j] != ',') {
      if (text[j] == '"') return CsvError(static_cast<int>(j - start + 1), "bare \" in non-quoted field");
      ++j;
    }
    // A trailing comma leads to one more pass with i at the end of the text, so "a," gives "a" and
    // an empty item.
    fields.emplace_back(text.substr(i, j - i));
    if (at_end_of_record(j)) break;
    i = j + 1;
  }
  return fields;
}

// An empty item stays unquoted. A leading blank or tab calls for quotes, so that it remains
// visible in the joined text.
bool CsvNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return f[0] == ' ' || f[0] == '\t';
}

// Writes the form ReadCsvRecord takes apart again: the items a and b,c become a,"b,c", with inner
// quotes doubled.
std::string CsvJoin(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    if (!CsvNeedsQuotes(items[i])) {
      out += items[i];
      continue;
    }
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

template <typename T, typename F>
std::string ListText(const std::vector<T>& items, F&& to_text) {
  // No brackets for an empty list: an empty default text is what tells help to show no default.
  if (items.empty()) return {};
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += to_text(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Does not touch the target; the FlagSet methods store the default. The pointer is kept without
// ownership, so the variable must outlive the flag's use.
Flag::Flag(FlagType type, void* target, std::string name, char shorthand, std::string usage, bool persistent)
    : name_(std::move(name)),
      usage_(std::move(usage)),
      target_(target),
      type_(type),
      shorthand_(shorthand),
      persistent_(persistent) {}

std::string_view Flag::TypeName() const {
  switch (type_) {
    case FlagType::kBool:
      return "";
    case FlagType::kInt:
      return "int";
    case FlagType::kUint:
      return "uint";
    case FlagType::kUint32:
      return "uint32";
    case FlagType::kString:
      return "string";
    case FlagType::kTime:
      // time_ is filled in by FlagSet::Time, not by the constructor, hence the fallback word.
      return time_ ? std::string_view(time_->type_name) : std::string_view("time");
    case FlagType::kStringSlice:
      return "strings";
    case FlagType::kStringArray:
      return "stringArray";
    case FlagType::kBoolSlice:
      return "bools";
    case FlagType::kIntSlice:
      return "ints";
  }
  return "";
}

// Each case parses before it writes, so a rejected value leaves both the variable and the changed
// mark as they were.
util::Status Flag::Set(std::string_view value) {
  switch (type_) {
    case FlagType::kBool: {
      auto v = ParseBool(value);
      if (!v.ok()) return v.error();
      *static_cast<bool*>(target_) = *v;
      break;
    }
    case FlagType::kInt: {
      // Base 0 lets the prefix decide, so "0x10" stores 16.
      auto v = ParseSigned(value, 0);
      if (!v.ok()) return v.error();
      *static_cast<std::int64_t*>(target_) = *v;
      break;
    }
    case FlagType::kUint: {
      auto v = ParseUnsigned(value, value, 0, std::numeric_limits<std::uint64_t>::max());
      if (!v.ok()) return v.error();
      *static_cast<std::uint64_t*>(target_) = *v;
      break;
    }
    case FlagType::kUint32: {
      auto v = ParseUnsigned(value, value, 0, std::numeric_limits<std::uint32_t>::max());
      if (!v.ok()) return v.error();
      *static_cast<std::uint32_t*>(target_) = static_cast<std::uint32_t>(*v);
      break;
    }
    case FlagType::kString:
      static_cast<std::string*>(target_)->assign(value);
      break;
    case FlagType::kTime: {
      // Relies on time_ being set, which holds for flags made through FlagSet::Time.
      auto v = time_->parser(value);
      if (!v.ok()) return v.error();
      *static_cast<std::optional<TimePoint>*>(target_) = *v;
      break;
    }
    case FlagType::kStringSlice: {
      auto items = ReadCsvRecord(value);
      if (!items.ok()) return items.error();
      auto* vec = static_cast<std::vector<std::string>*>(target_);
      // With default x, the values "a,b" and then "c" leave a, b, c: the first call drops x, the
      // second finds changed_ set and appends.
      if (!changed_) vec->clear();
      for (auto& item : *items) vec->push_back(std::move(item));
      break;
    }
    case FlagType::kStringArray: {
      auto* vec = static_cast<std::vector<std::string>*>(target_);
      if (!changed_) vec->clear();
      vec->emplace_back(value);
      break;
    }
    case FlagType::kBoolSlice: {
      auto items = ReadCsvRecord(value);
      if (!items.ok()) return items.error();
      // Collected separately so that "true,oops" fails without having cleared or extended the
      // caller's list.
      std::vector<bool> parsed;
      for (const auto& item : *items) {
        auto b = ParseBool(item);
        if (!b.ok()) return b.error();
        parsed.push_back(*b);
      }
      auto* vec = static_cast<std::vector<bool>*>(target_);
      if (!changed_) vec->clear();
      vec->insert(vec->end(), parsed.begin(), parsed.end());
      break;
    }
    case FlagType::kIntSlice: {
      auto items = ReadCsvRecord(value);
      if (!items.ok()) return items.error();
      std::vector<std::int64_t> parsed;
      for (const auto& item : *items) {
        // Base 10 is fixed here, unlike for single integers: "010" is 10, and "0x10" or "1_0" is
        // an error.
        auto n = ParseSigned(item, 10);
        if (!n.ok()) return n.error();
        parsed.push_back(*n);
      }
      auto* vec = static_cast<std::vector<std::int64_t>*>(target_);
      if (!changed_) vec->clear();
      vec->insert(vec->end(), parsed.begin(), parsed.end());
      break;
    }
  }
  // Must stay after the switch. Set any earlier, the first value of a list flag would be appended
  // to the default instead of replacing it.
  changed_ = true;
  return util::Ok();
}

Flag& FlagSet::Add(Flag flag) {
  auto& flags = cmd_->flags_;
  // Most commands carry a handful of flags: one allocation instead of several regrowths.
  if (flags.capacity() == 0) flags.reserve(8);
  // Keeps the first conflict only. The scan covers local and persistent flags alike, so the same
  // name in both views is a conflict too.
  if (cmd_->flag_error_.empty()) {
    for (const Flag& f : flags) {
      if (f.name_ == flag.name_) {
        cmd_->flag_error_ = fmt::format("{} flag redefined: {}", cmd_->Name(), flag.name_);
        break;
      }
      // 0 means no shorthand, and flags without one must not clash with each other.
      if (flag.shorthand_ != 0 && f.shorthand_ == flag.shorthand_) {
        cmd_->flag_error_ =
            fmt::format("unable to redefine {} shorthand in \"{}\" flagset: it's already used for {} flag",
                        Quote(std::string(1, flag.shorthand_)), cmd_->Name(), Quote(f.name_));
        break;
      }
    }
  }
  // Added even after a conflict, so the caller still gets a reference to its own flag for chained
  // calls.
  flags.push_back(std::move(flag));
  return flags.back();
}

Flag& FlagSet::Bool(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  *target = def;
  Flag f(FlagType::kBool, target, std::move(name), shorthand, std::move(usage), persistent_);
  // A false default leaves the text empty, and help then shows none; the number flags treat 0 the
  // same way.
  if (def) f.default_text_ = "true";
  return Add(std::move(f));
}

Flag& FlagSet::Int(std::int64_t* target, std::string name, char shorthand, std::int64_t def, std::string usage) {
  *target = def;
  Flag f(FlagType::kInt, target, std::move(name), shorthand, std::move(usage), persistent_);
  if (def != 0) f.default_text_ = fmt::format("{}", def);
  return Add(std::move(f));
}

Flag& FlagSet::Uint(std::uint64_t* target, std::string name, char shorthand, std::uint64_t def, std::string usage) {
  *target = def;
  Flag f(FlagType::kUint, target, std::move(name), shorthand, std::move(usage), persistent_);
  if (def != 0) f.default_text_ = fmt::format("{}", def);
  return Add(std::move(f));
}

Flag& FlagSet::Uint32(std::uint32_t* target, std::string name, char shorthand, std::uint32_t def, std::string usage) {
  *target = def;
  Flag f(FlagType::kUint32, target, std::move(name), shorthand, std::move(usage), persistent_);
  if (def != 0) f.default_text_ = fmt::format("{}", def);
  return Add(std::move(f));
}

Flag& FlagSet::String(std::string* target, std::string name, char shorthand, std::string def, std::string usage) {
  Flag f(FlagType::kString, target, std::move(name), shorthand, std::move(usage), persistent_);
  // Copies the text before def is moved into the variable below; the other way round it would read
  // a moved-from string.
  if (!def.empty()) f.default_text_ = def;
  *target = std::move(def);
  return Add(std::move(f));
}

Flag& FlagSet::Time(std::optional<TimePoint>* target, std::string name, char shorthand, TimeParser parser,
                    std::string usage, std::string type_name) {
  // There is no default to pass: an empty optional is how callers tell that the flag was not
  // given.
  target->reset();
  Flag f(FlagType::kTime, target, std::move(name), shorthand, std::move(usage), persistent_);
  f.time_ = std::make_shared<const Flag::TimeExtra>(Flag::TimeExtra{std::move(parser), std::move(type_name)});
  return Add(std::move(f));
}

Flag& FlagSet::StringSlice(std::vector<std::string>* target, std::string name, char shorthand,
                           std::vector<std::string> def, std::string usage) {
  Flag f(FlagType::kStringSlice, target, std::move(name), shorthand, std::move(usage), persistent_);
  if (!def.empty()) f.default_text_ = "[" + CsvJoin(def) + "]";
  *target = std::move(def);
  return Add(std::move(f));
}

Flag& FlagSet::StringArray(std::vector<std::string>* target, std::string name, char shorthand,
                           std::vector<std::string> def, std::string usage) {
  Flag f(FlagType::kStringArray, target, std::move(name), shorthand, std::move(usage), persistent_);
  // Shown in CSV form although Set never splits this type, so an item containing a comma appears
  // in quotes as one item.
  if (!def.empty()) f.default_text_ = "[" + CsvJoin(def) + "]";
  *target = std::move(def);
  return Add(std::move(f));
}

Flag& FlagSet::BoolSlice(std::vector<bool>* target, std::string name, char shorthand, std::vector<bool> def,
                         std::string usage) {
  Flag f(FlagType::kBoolSlice, target, std::move(name), shorthand, std::move(usage), persistent_);
  // Has to run before def is moved away.
  f.default_text_ = ListText(def, [](bool b) { return std::string(b ? "true" : "false"); });
  *target = std::move(def);
  return Add(std::move(f));
}

Flag& FlagSet::IntSlice(std::vector<std::int64_t>* target, std::string name, char shorthand,
                        std::vector<std::int64_t> def, std::string usage) {
  Flag f(FlagType::kIntSlice, target, std::move(name), shorthand, std::move(usage), persistent_);
  f.default_text_ = ListText(def, [](std::int64_t n) { return fmt::format("{}", n); });
  *target = std::move(def);
  return Add(std::move(f));
}

// Sees only this view: a persistent flag is not found through the local set. The pointer leads
// into the command's list and may dangle once another flag is added.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (Flag& f : cmd_->flags_) {
    if (f.persistent_ == persistent_ && f.name_ == name) return &f;
  }
  return nullptr;
}

util::Status FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return util::Error(fmt::format("flag {} does not exist", Quote(name)));
  f->hidden_ = true;
  return util::Ok();
}

// Only records the mark; nothing here checks whether a value was given. An unknown name is
// returned as an error and changes nothing.
util::Status FlagSet::MarkRequired(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return util::Error(fmt::format("no such flag -{}", name));
  f->required_ = true;
  return util::Ok();
}

}  // namespace orbika::cli
