#pragma once
// Framework internals shared by the cli sources; not part of the public API.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace orbika::cli {

// The command selected by a command line and what is left of it.
struct Command::Lookup {
  Command* cmd = nullptr;
  std::vector<std::string> rest;        // the command line without the command words
  std::vector<std::string> positional;  // words before "--" that were no sub-command
  bool value_pending = false;           // the last word is a flag waiting for its value
  const Flag* pending_flag = nullptr;   // that flag, when the command knows it
  std::optional<util::Error> error;
};

struct CommandAccess {
  static Command::Lookup Find(Command& root, const std::vector<std::string>& argv) { return root.Find(argv); }
  static Flag* FindShorthand(const Command& cmd, char c) { return cmd.FindShorthand(c); }
  static Flag* FindFlag(const Command& cmd, std::string_view name) { return cmd.FindFlag(name); }
  static bool HelpShorthandFree(const Command& cmd) { return cmd.HelpShorthandFree(); }
};

// Calls fn(flag) for every flag `cmd` accepts (its own, then the persistent
// flags of its ancestors that it does not shadow), help flag excluded.
template <typename F>
void VisitFlags(const Command& cmd, F&& fn) {
  std::vector<std::string_view> seen;
  for (const Flag& f : cmd.OwnFlags()) {
    seen.push_back(f.name());
    fn(f, false);
  }
  for (const Command* c = cmd.Parent(); c; c = c->Parent()) {
    for (const Flag& f : c->OwnFlags()) {
      if (!f.persistent()) continue;
      bool shadowed = false;
      for (auto s : seen) shadowed = shadowed || s == f.name();
      if (shadowed) continue;
      seen.push_back(f.name());
      fn(f, true);
    }
  }
}

// The built-in help flag of a command (bool, -h when the letter is free).
Flag MakeHelpFlag(const Command& cmd, bool* target);

// "[`a` `b`]": the words as a list of back-quoted texts.
std::string QuoteList(const std::vector<std::string>& words);

}  // namespace orbika::cli
