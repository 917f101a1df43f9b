#pragma once
// Command-line flags. A Flag is bound to a caller's variable by pointer: parsing
// writes straight into it. Flags are registered on a command through a FlagSet
// (local or persistent view of that command, see command.h).
//
// Value rules:
//   bool         1/t/T/true/TRUE/True and 0/f/F/false/FALSE/False; a value only
//                attached with '=' (--force-yes=false)
//   int, uint    64-bit, base prefixes 0x/0o/0b and leading-0 octal, '_' between digits
//   uint32       as uint, 32-bit range
//   string       taken whole
//   time         converted by a caller-supplied parser
//   string slice each value is one CSV record ("a,b" two items, "\"a,b\"" one);
//                the first use replaces the default, later uses append
//   string array each value taken whole, appended (first use replaces the default)
//   bool slice   CSV items, each a bool
//   int slice    CSV items, each a decimal 64-bit integer

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/completion.h"
#include "util/quote.h"
#include "util/result.h"

namespace orbika::cli {

class Command;

enum class FlagType : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kUint32,
  kString,
  kTime,
  kStringSlice,
  kStringArray,
  kBoolSlice,
  kIntSlice,
};

using TimePoint = std::chrono::system_clock::time_point;
// Turns the flag's text into a point in time, or an error whose message becomes
// the reason in "invalid argument ... flag: <reason>".
using TimeParser = std::function<util::Result<TimePoint>(std::string_view text)>;

class Flag {
 public:
  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // 0 when none
  const std::string& usage() const { return usage_; }
  FlagType type() const { return type_; }
  bool persistent() const { return persistent_; }
  bool hidden() const { return hidden_; }
  bool required() const { return required_; }
  // True once a value was given on the command line (or through Set).
  bool changed() const { return changed_; }

  Flag& SetHidden(bool hidden = true) {
    hidden_ = hidden;
    return *this;
  }
  Flag& SetRequired(bool required = true) {
    required_ = required;
    return *this;
  }
  // How shell completion offers the flag's value; without one it offers
  // nothing (not even file names).
  Flag& SetCompleter(ValueCompleter completer) {
    completer_ = std::move(completer);
    return *this;
  }
  const ValueCompleter& completer() const { return completer_; }
  // The default the reference pages (--gen-help, --gen-man) show instead of
  // DefaultText(), for a default that depends on the environment the pages
  // are generated in (a home folder, an environment variable).
  Flag& SetReferenceDefault(std::string text) {
    reference_default_ = std::move(text);
    return *this;
  }
  const std::optional<std::string>& reference_default() const { return reference_default_; }

  // The type word shown in help ("string", "int", "strings", ...; empty for bool).
  std::string_view TypeName() const;
  // The default value in help form ("prod", "5", "[a,b]", "true"); empty when the
  // default is the zero value, which help does not show.
  const std::string& DefaultText() const { return default_text_; }
  bool IsBool() const { return type_ == FlagType::kBool; }

  // Parses `value`, stores it in the bound variable and marks the flag changed.
  // The error is the bare reason (`parsing "abc": invalid syntax`).
  util::Status Set(std::string_view value);

  // Internal state; use FlagSet to create flags.
  struct TimeExtra {
    TimeParser parser;
    std::string type_name;
  };
  Flag(FlagType type, void* target, std::string name, char shorthand, std::string usage, bool persistent);

 private:
  friend class FlagSet;
  friend class Command;

  std::string name_;
  std::string usage_;
  std::string default_text_;
  std::optional<std::string> reference_default_;
  void* target_;
  std::shared_ptr<const TimeExtra> time_;  // only for time flags
  ValueCompleter completer_;
  FlagType type_;
  char shorthand_;
  bool persistent_;
  bool hidden_ = false;
  bool required_ = false;
  bool changed_ = false;
};

// A view of one command's local or persistent flags. Each registration stores
// the default in the bound variable and returns the new flag; the reference is
// valid until the next flag is added to the same command (use it at once, e.g.
// to mark the flag hidden or required). Registering a name or shorthand twice
// on one command is a programming error that Execute reports.
class FlagSet {
 public:
  FlagSet(Command* cmd, bool persistent) : cmd_(cmd), persistent_(persistent) {}

  Flag& Bool(bool* target, std::string name, char shorthand, bool def, std::string usage);
  Flag& Int(std::int64_t* target, std::string name, char shorthand, std::int64_t def, std::string usage);
  Flag& Uint(std::uint64_t* target, std::string name, char shorthand, std::uint64_t def, std::string usage);
  Flag& Uint32(std::uint32_t* target, std::string name, char shorthand, std::uint32_t def, std::string usage);
  Flag& String(std::string* target, std::string name, char shorthand, std::string def, std::string usage);
  // The variable stays empty until the flag is given. `type_name` is the word
  // shown in help.
  Flag& Time(std::optional<TimePoint>* target, std::string name, char shorthand, TimeParser parser, std::string usage,
             std::string type_name = "time");
  Flag& StringSlice(std::vector<std::string>* target, std::string name, char shorthand, std::vector<std::string> def,
                    std::string usage);
  Flag& StringArray(std::vector<std::string>* target, std::string name, char shorthand, std::vector<std::string> def,
                    std::string usage);
  Flag& BoolSlice(std::vector<bool>* target, std::string name, char shorthand, std::vector<bool> def,
                  std::string usage);
  Flag& IntSlice(std::vector<std::int64_t>* target, std::string name, char shorthand, std::vector<std::int64_t> def,
                 std::string usage);

  // The flag of this set (local or persistent) with that name, or null.
  Flag* Lookup(std::string_view name) const;
  util::Status MarkHidden(std::string_view name);
  util::Status MarkRequired(std::string_view name);

 private:
  Flag& Add(Flag flag);
  Command* cmd_;
  bool persistent_;
};

using util::Quote;

}  // namespace orbika::cli
