/*
 * Runs a command line against a tree of commands. Execute first lets Find walk the words down the
 * tree to choose a command, then lets ParseFlags read the remaining words with that command's
 * flags and its ancestors' persistent ones, and only then applies the argument check, the hooks,
 * the required-flag test and the run function. Both passes must agree on which flags take a value,
 * or a flag's value could be mistaken for a sub-command. Parents own their children and children
 * point back to their parent, so flags, streams and definition errors are looked up by climbing.
 * The outcome of a run is recorded on the root, whichever node Execute was called on.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/completion.h"
#include "cli/internal.h"
#include "util/ascii.h"

namespace orbika::cli {

namespace {

// Edit distance counted in bytes, kept in one row instead of a full table. For "gt" against "get"
// the row starts as 0 1 2 3, becomes 1 0 1 2 after 'g' and 2 1 1 1 after 't', so the distance is
// 1.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs it as its diagonal.
      std::size_t up = row[j];
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

// The "Did you mean this?" block for a mistyped sub-command of `cmd`.
std::string Suggestions(const Command& cmd, std::string_view word) {
  std::vector<std::string_view> names;
  const std::string lower_word = util::AsciiLower(word);
  for (const auto& child : cmd.Commands()) {
    if (!child->IsAvailable()) continue;
    const std::string lower_name = util::AsciiLower(child->Name());
    // The prefix test catches abbreviations that are too far away in edits: "comp" is six
    // insertions from "completion" but still suggests it. An empty word would match every name,
    // but Find never passes one.
    if (Levenshtein(lower_word, lower_name) <= 2 || lower_name.starts_with(lower_word)) {
      names.push_back(child->Name());
    }
  }
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  std::string out = "\n\nDid you mean this?\n";
  for (auto n : names) out += fmt::format("\t{}\n", n);
  return out;
}

// Go-style %q of a single byte: 'x'.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  // The casts matter where char is signed: bytes from 0x80 up would otherwise compare as negative.
  // Such bytes and control characters fall through to the hex form, since a single byte of a UTF-8
  // sequence cannot be printed alone.
  if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && static_cast<unsigned char>(c) < 0x80) {
    return fmt::format("'{}'", c);
  }
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

// A shorthand of 0 means the flag has none, so only the long form is shown.
std::string FlagDisplayName(const Flag& f) {
  if (f.shorthand() != 0) return fmt::format("-{}, --{}", f.shorthand(), f.name());
  return fmt::format("--{}", f.name());
}

// The cause's text goes into the message and the cause itself stays attached, so callers can still
// inspect it.
util::Error InvalidArgument(const Flag& f, std::string_view value, const util::Error& cause) {
  return util::Error::WithCause(
      fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(FlagDisplayName(f)), cause.message()),
      cause);
}

// A backquoted string has no escapes, so a backquote or a control character other than tab rules
// it out. Bytes from 0x80 up are accepted, which keeps UTF-8 text readable.
bool CanBackquote(std::string_view s) {
  for (char c : s) {
    if (c == '`' || c == 0x7f || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) return false;
  }
  return true;
}

}  // namespace

// The style is chosen word by word, so one list can mix both kinds of quotes; an empty list gives
// "[]".
std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out += CanBackquote(words[i]) ? fmt::format("`{}`", words[i]) : Quote(words[i]);
  }
  out.push_back(']');
  return out;
}

// The flag is built on demand and not stored in the command, which is why Find and ParseFlags
// treat "help" specially when lookup fails. It gets 'h' only if no flag visible from the command
// already uses that letter. Parsing writes through `target`, which must outlive the flag.
Flag MakeHelpFlag(const Command& cmd, bool* target) {
  return Flag(FlagType::kBool, target, "help", CommandAccess::HelpShorthandFree(cmd) ? 'h' : 0,
              fmt::format("help for {}", cmd.Name()), false);
}

// --- argument checks ---

util::Status ArgCheck::Check(const Command& cmd, const std::vector<std::string>& args) const {
  const int n = static_cast<int>(args.size());
  switch (kind_) {
    case Kind::kAny:
      return util::Ok();
    case Kind::kNone:
      // Only the first surplus word is named, as a command that takes no arguments most likely got
      // a mistyped sub-command.
      if (n > 0) return util::Error(fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath())));
      return util::Ok();
    case Kind::kExact:
      if (n != a_) return util::Error(fmt::format("accepts {} arg(s), received {}", a_, n));
      return util::Ok();
    case Kind::kMax:
      if (n > a_) return util::Error(fmt::format("accepts at most {} arg(s), received {}", a_, n));
      return util::Ok();
    case Kind::kMin:
      if (n < a_) return util::Error(fmt::format("requires at least {} arg(s), only received {}", a_, n));
      return util::Ok();
    case Kind::kRange:
      // Both bounds are inclusive: with 1 and 3, counts of 1, 2 and 3 pass.
      if (n < a_ || n > b_) return util::Error(fmt::format("accepts between {} and {} arg(s), received {}", a_, b_, n));
      return util::Ok();
    case Kind::kCustom:
      return custom_(cmd, args);
  }
  return util::Ok();
}

// Bounds that a kind does not use are passed as 0; Check reads the second one only for kRange.
ArgCheck NoArgs() { return ArgCheck(ArgCheck::Kind::kNone, 0, 0); }
ArgCheck ExactArgs(int n) { return ArgCheck(ArgCheck::Kind::kExact, n, 0); }
ArgCheck MaxArgs(int n) { return ArgCheck(ArgCheck::Kind::kMax, n, 0); }
ArgCheck MinArgs(int n) { return ArgCheck(ArgCheck::Kind::kMin, n, 0); }
ArgCheck RangeArgs(int min, int max) { return ArgCheck(ArgCheck::Kind::kRange, min, max); }

// --- description and tree ---

Command::Command(std::string use) : use_(std::move(use)) {}
Command::~Command() = default;

// The first word of the usage text: "help [command]" gives "help", and text without a space is
// returned whole. The view points into use_, so it must not outlive the command.
std::string_view Command::Name() const {
  std::string_view u = use_;
  return u.substr(0, u.find(' '));
}

Command& Command::SetShort(std::string text) {
  short_ = std::move(text);
  return *this;
}
Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}
Command& Command::SetAliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}
Command& Command::SetAnnotation(std::string key, std::string value) {
  // Keys stay unique: setting one again replaces its value in place and keeps its position.
  for (auto& [k, v] : annotations_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  annotations_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Command& Command::SetArgsCompleter(ValueCompleter completer) {
  args_completer_ = std::move(completer);
  return *this;
}
Command& Command::SetHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

const std::string* Command::Annotation(std::string_view key) const {
  for (const auto& [k, v] : annotations_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Command& Command::SetRun(RunFunc run) {
  run_ = std::move(run);
  return *this;
}
Command& Command::SetPreRun(RunFunc pre_run) {
  pre_run_ = std::move(pre_run);
  return *this;
}
Command& Command::SetRootHook(HookFunc hook) {
  root_hook_ = std::move(hook);
  return *this;
}
Command& Command::SetArgs(ArgCheck check) {
  // The separate mark distinguishes "no check set" from any check. Without it Execute skips the
  // check, and Find reports an unknown word at the root by itself.
  args_ = std::move(check);
  has_args_check_ = true;
  return *this;
}

// The child's address does not change when ownership moves into children_ or when that container
// grows, so the returned pointer stays usable as long as the child stays in the tree.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Two passes, so that a name beats an alias whatever the order of the children: if one child has
// the alias "ls" and a later one is named "ls", the later one is found. Matching is exact and
// case-sensitive.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->Name() == word) return child.get();
  }
  for (const auto& child : children_) {
    for (const auto& alias : child->aliases_) {
      if (alias == word) return child.get();
    }
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  if (!parent_) return std::string(Name());
  std::string path = parent_->CommandPath();
  path.push_back(' ');
  path.append(Name());
  return path;
}

// A command without a run function counts only through an available descendant, so empty groups
// stay out of suggestions. The parent is not consulted: a child of a hidden command can still be
// available itself.
bool Command::IsAvailable() const {
  if (hidden_ || is_help_) return false;
  if (Runnable()) return true;
  for (const auto& child : children_) {
    if (child->IsAvailable()) return true;
  }
  return false;
}

// --- flags ---

Flag* Command::FindFlag(std::string_view name) const {
  // The command's own flags come first, persistent or not, then the persistent flags of each
  // ancestor from the nearest up. A sub-command can thus shadow a flag of the same name above it.
  // The pointer is mutable despite the const method because parsing sets values through it.
  for (const Flag& f : flags_) {
    if (f.name_ == name) return const_cast<Flag*>(&f);
  }
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const Flag& f : c->flags_) {
      if (f.persistent_ && f.name_ == name) return const_cast<Flag*>(&f);
    }
  }
  return nullptr;
}

// Follows the same order and persistence rule as FindFlag, so both spellings of a flag are visible
// from the same commands.
Flag* Command::FindShorthand(char ch) const {
  for (const Flag& f : flags_) {
    if (f.shorthand_ == ch) return const_cast<Flag*>(&f);
  }
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const Flag& f : c->flags_) {
      if (f.persistent_ && f.shorthand_ == ch) return const_cast<Flag*>(&f);
    }
  }
  return nullptr;
}

bool Command::HelpShorthandFree() const { return FindShorthand('h') == nullptr; }

Flag* Command::LookupFlag(std::string_view name) const { return FindFlag(name); }

// False also for a name that is not known here, so a misspelt name looks like an unset flag.
bool Command::FlagChanged(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f && f->changed();
}

util::Status Command::MarkFlagRequired(std::string_view name) {
  Flag* f = FindFlag(name);
  if (!f) return util::Error(fmt::format("no such flag -{}", name));
  // The mark sits on the flag itself. If the name resolves to an ancestor's persistent flag, it
  // becomes required for the other commands that share it too.
  f->required_ = true;
  return util::Ok();
}

// Reports the nearest recorded error on the way to the root, since a command also depends on its
// ancestors' flags. Execute asks before it parses anything.
util::Status Command::FlagDefinitionError() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (!c->flag_error_.empty()) return util::Error(c->flag_error_);
  }
  return util::Ok();
}

// --- streams ---

Command& Command::SetOut(std::ostream& out) {
  // Only the address is kept, so the stream must outlive its use by this command and its
  // descendants.
  out_ = &out;
  return *this;
}
Command& Command::SetErr(std::ostream& err) {
  err_ = &err;
  return *this;
}
Command& Command::SetIn(std::istream& in) {
  in_ = &in;
  return *this;
}

// The nearest stream set on the way up wins, so setting one on the root redirects the whole tree.
std::ostream& Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}
std::ostream& Command::Err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}
std::istream& Command::In() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->in_) return *c->in_;
  }
  return std::cin;
}

void Command::PrintHelp() const { Out() << HelpText(); }

// --- command lookup ---

Command::Lookup Command::Find(const std::vector<std::string>& argv) {
  Lookup found;
  Command* cur = this;
  // Marks the words that selected a command. Only these are dropped from `rest`, so flags keep
  // their order and values: if "get" is a command and -v a bool flag, "get -v pods" leaves "-v
  // pods".
  std::vector<bool> consumed(argv.size(), false);
  bool stopped = false;
  // A flag the current command does not know is assumed to take a value, so a
  // mistyped flag does not turn its value into a command word; the flag parse
  // reports the flag itself.
  auto takes_value_long = [&](std::string_view name) {
    // `cur` is captured by reference, so a flag is judged by the command reached so far; one
    // written before a sub-command's name is looked up in the parent.
    const Flag* f = cur->FindFlag(name);
    // ParseFlags supplies the help flag itself, so lookup may miss it here. Without this case
    // "--help get" would swallow "get" as a value.
    if (!f && name == "help") return false;
    return !f || !f->IsBool();
  };
  auto takes_value_short = [&](std::string_view cluster) {
    // The next word belongs to the cluster only if its last letter is the one that needs a value.
    // With v bool and n taking a value, "-vn 5" takes the next word, while "-n5" already carries
    // its value.
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      const char c = cluster[k];
      const Flag* f = cur->FindShorthand(c);
      const bool is_bool = f ? f->IsBool() : (c == 'h');
      if (!f && c != 'h') return k + 1 == cluster.size();
      if (!is_bool) return k + 1 == cluster.size();
      // An explicit value, as in "-v=false", ends the cluster.
      if (k + 1 < cluster.size() && cluster[k + 1] == '=') return false;
    }
    return false;
  };
  std::size_t i = 0;
  for (; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    // Words after "--" neither select commands nor count as positional here, but they stay in
    // `rest` for ParseFlags.
    if (s == "--") break;
    if (s.size() > 2 && s[0] == '-' && s[1] == '-') {
      if (s.find('=') == std::string::npos && takes_value_long(std::string_view(s).substr(2))) {
        // The line ends on a flag that still wants a value. pending_flag is null when that flag is
        // unknown.
        if (i + 1 == argv.size()) {
          found.value_pending = true;
          found.pending_flag = cur->FindFlag(std::string_view(s).substr(2));
        }
        ++i;
      }
      continue;
    }
    if (s.size() > 1 && s[0] == '-') {
      if (takes_value_short(std::string_view(s).substr(1))) {
        if (i + 1 == argv.size()) {
          found.value_pending = true;
          found.pending_flag = cur->FindShorthand(s.back());
        }
        ++i;
      }
      continue;
    }
    // An empty word or a lone "-" neither selects a command nor stops the search; ParseFlags later
    // takes it as an argument.
    if (s.empty() || s == "-") continue;
    if (!stopped) {
      if (Command* child = cur->FindChild(s)) {
        cur = child;
        consumed[i] = true;
        continue;
      }
      // After the first word that is no sub-command, later words are arguments even if they match
      // a command's name.
      stopped = true;
    }
    found.positional.push_back(s);
  }
  found.cmd = cur;
  found.rest.reserve(argv.size());
  for (std::size_t k = 0; k < argv.size(); ++k) {
    if (!consumed[k]) found.rest.push_back(argv[k]);
  }
  // Only a root with sub-commands and no check of its own rejects a stray word here. Deeper
  // commands leave that to their argument check. `cmd` is filled in either case.
  if (cur->parent_ == nullptr && !cur->has_args_check_ && !cur->children_.empty() && !found.positional.empty()) {
    found.error = util::Error(fmt::format("unknown command {} for {}{}", Quote(found.positional[0]),
                                          Quote(cur->CommandPath()), Suggestions(*cur, found.positional[0])));
  }
  return found;
}

// --- flag parsing ---

util::Result<std::vector<std::string>> Command::ParseFlags(const std::vector<std::string>& args, bool* help) {
  Flag help_flag = MakeHelpFlag(*this, help);
  auto by_name = [&](std::string_view name) -> Flag* {
    // A flag declared as "help" takes precedence over the built-in one.
    if (Flag* f = FindFlag(name)) return f;
    return name == "help" ? &help_flag : nullptr;
  };
  auto by_shorthand = [&](char c) -> Flag* {
    if (Flag* f = FindShorthand(c)) return f;
    return (help_flag.shorthand() != 0 && c == help_flag.shorthand()) ? &help_flag : nullptr;
  };
  auto set = [](Flag* f, std::string_view value) -> util::Status {
    auto st = f->Set(value);
    if (!st.ok()) return InvalidArgument(*f, value, st.error());
    return util::Ok();
  };

  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Empty words and a lone "-" count as arguments, and arguments may stand between flags.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Everything after "--" is taken verbatim, dashes included; "--" itself is dropped.
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      if (name[0] == '-' || name[0] == '=') return util::Error(fmt::format("bad flag syntax: {}", s));
      std::optional<std::string_view> value;
      // Splits at the first '=', so "--sel=a=b" sets "sel" to "a=b". "--sel=" gives an empty
      // value, which the optional keeps apart from no value at all.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = by_name(name);
      if (!f) return util::Error(fmt::format("unknown flag: --{}", name));
      if (!value) {
        // A bool flag never takes the next word: "--wait false" sets it to true and leaves "false"
        // as an argument, so switching it off needs "--wait=false". Find relies on the same rule.
        if (f->IsBool()) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is taken even if it begins with a dash, just as Find skips it unseen.
          value = args[++i];
        } else {
          return util::Error(fmt::format("flag needs an argument: {}", s));
        }
      }
      // Flags are set as they are met, so those before a failing one keep their new values.
      if (auto st = set(f, *value); !st.ok()) return st.error();
      continue;
    }
    // A cluster of shorthands: -abc, -ovalue, -o=value, -o value.
    std::string_view shorthands = std::string_view(s).substr(1);
    // Each round consumes one letter, and a value ends the cluster. With v bool, "-vn5" first sets
    // v to true and leaves "n5", then sets n to "5"; "-n=5" also gives "5".
    while (!shorthands.empty()) {
      const char c = shorthands[0];
      Flag* f = by_shorthand(c);
      if (!f) return util::Error(fmt::format("unknown shorthand flag: {} in -{}", QuoteChar(c), shorthands));
      std::string_view value;
      std::string_view next = shorthands.substr(1);
      // Tested before the bool case so that "-v=false" can switch a bool flag off.
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        next = {};
      } else if (f->IsBool()) {
        value = "true";
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        next = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return util::Error(fmt::format("flag needs an argument: {} in -{}", QuoteChar(c), shorthands));
      }
      if (auto st = set(f, value); !st.ok()) return st.error();
      shorthands = next;
    }
  }
  return positional;
}

// --- default commands ---

void Command::InitDefaultCommands() {
  Command& root = Root();
  // Execute calls this on every run, so the mark keeps the commands from being added twice.
  if (root.defaults_added_) return;
  root.defaults_added_ = true;

  // A program's own command with this name or alias is kept.
  if (!root.FindChild("help")) {
    auto help = std::make_unique<Command>("help [command]");
    help->SetShort("Help about any command");
    help->SetLong(fmt::format(
        "Help provides help for any command in the application.\nType {} help [path to command] for full details.",
        root.Name()));
    help->is_help_ = true;
    // The raw pointer stays valid because moving the unique_ptr does not move the command. Root()
    // is called only when the command runs, after the parent link has been set.
    Command* self = help.get();
    help->SetRun([self](const util::Context&, const std::vector<std::string>& args) -> util::Status {
      Command& r = self->Root();
      Lookup found = r.Find(args);
      // Find fails only for a word unknown at the root. "help get foo" therefore shows the help of
      // "get" if that exists without a child "foo", and no words at all show the root's help.
      if (found.error || !found.cmd) {
        self->Out() << "Unknown help topic " << QuoteList(args) << "\n";
        r.PrintHelp();
      } else {
        found.cmd->PrintHelp();
      }
      // This command runs like any other, so Execute does not set the mark for it.
      r.help_shown_ = true;
      return util::Ok();
    });
    root.AddCommand(std::move(help));
  }

  if (!root.FindChild("completion")) {
    const std::string program(root.Name());
    auto completion = std::make_unique<Command>("completion [bash|zsh|fish|powershell]");
    completion->SetShort("Generate the autocompletion script for the specified shell");
    completion->SetLong(
        fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                    "See each sub-command's help for details on how to use the generated script.",
                    program));
    // Hiding affects availability, not lookup, so the command can still be called by name. It has
    // no run function, so calling it alone prints its help.
    completion->SetHidden();
    struct Shell {
      const char* name;
      std::string (*script)(std::string_view);
      const char* how;
    };
    // Each `how` is a format string in which {0} stands for the program name. It is only known at
    // run time to fmt, hence fmt::runtime below.
    static constexpr Shell kShells[] = {
        {"bash", BashCompletionScript,
         "To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
         "To load them in every session, write the script once to "
         "~/.local/share/bash-completion/completions/{0} (loaded by bash-completion) or to a file that ~/.bashrc "
         "sources."},
        {"zsh", ZshCompletionScript,
         "To load completions in your current shell session:\n\n\tsource <({0} completion zsh)\n\n"
         "To load them in every session, write the script as _{0} into a directory of $fpath."},
        {"fish", FishCompletionScript,
         "To load completions in your current shell session:\n\n\t{0} completion fish | source\n\n"
         "To load them in every session, write the script once to ~/.config/fish/completions/{0}.fish."},
        {"powershell", PowerShellCompletionScript,
         "To load completions in your current shell session:\n\n\t{0} completion powershell | Out-String | "
         "Invoke-Expression\n"},
    };
    for (const Shell& shell : kShells) {
      auto sub = std::make_unique<Command>(shell.name);
      sub->SetShort(fmt::format("Generate the autocompletion script for {}", shell.name));
      sub->SetLong(fmt::format("Generate the autocompletion script for the {} shell.\n\n", shell.name) +
                   fmt::format(fmt::runtime(shell.how), program));
      sub->SetArgs(NoArgs());
      Command* self = sub.get();
      auto script = shell.script;
      sub->SetRun([self, script](const util::Context&, const std::vector<std::string>&) -> util::Status {
        self->Out() << script(self->Root().Name());
        return util::Ok();
      });
      completion->AddCommand(std::move(sub));
    }
    root.AddCommand(std::move(completion));
  }
}

// --- execution ---

util::Status Command::Execute(const util::Context& ctx, const std::vector<std::string>& argv) {
  Command& root = Root();
  root.InitDefaultCommands();
  // Clears what an earlier run on the same tree recorded.
  root.executed_ = nullptr;
  root.help_shown_ = false;

  // Handled before Find, which would not know the request word as a command. The words after it
  // form the line to complete.
  if (!argv.empty() && (argv[0] == kCompleteRequest || argv[0] == kCompleteNoDescRequest)) {
    Completion c = Complete(root, std::vector<std::string>(argv.begin() + 1, argv.end()));
    root.Out() << FormatCompletion(c, argv[0] == kCompleteRequest);
    root.Out().flush();
    return util::Ok();
  }

  Lookup found = root.Find(argv);
  // Recorded before the error test, so the caller can see which command was reached even when the
  // run fails.
  root.executed_ = found.cmd;
  if (found.error) return *found.error;
  Command& cmd = *found.cmd;
  if (auto st = cmd.FlagDefinitionError(); !st.ok()) return st;

  bool help = false;
  auto parsed = cmd.ParseFlags(found.rest, &help);
  if (!parsed.ok()) return parsed.error();
  const std::vector<std::string>& args = *parsed;

  // Help comes before the argument and required-flag checks, so it works on an incomplete line; a
  // flag error has already returned by then. A command without a run function prints its help and
  // succeeds.
  if (help || !cmd.Runnable()) {
    cmd.PrintHelp();
    root.help_shown_ = true;
    return util::Ok();
  }
  if (cmd.has_args_check_) {
    if (auto st = cmd.args_.Check(cmd, args); !st.ok()) return st;
  }
  // The root's hook runs for whichever command was chosen, before that command's own pre-run.
  // Either one can stop the run by returning an error.
  if (root.root_hook_) {
    if (auto st = root.root_hook_(cmd, args); !st.ok()) return st;
  }
  if (cmd.pre_run_) {
    if (auto st = cmd.pre_run_(ctx, args); !st.ok()) return st;
  }
  // Checked only after both hooks, so their errors come first and a flag they set counts as given.
  std::vector<std::string_view> missing;
  VisitFlags(cmd, [&](const Flag& f, bool) {
    if (f.required() && !f.changed()) missing.push_back(f.name());
  });
  if (!missing.empty()) {
    // Sorted so that the message does not depend on the order in which flags were declared.
    std::sort(missing.begin(), missing.end());
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (k) names += ", ";
      names += fmt::format("\"{}\"", missing[k]);
    }
    return util::Error(fmt::format("required flag(s) {} not set", names));
  }
  return cmd.run_(ctx, args);
}

}  // namespace orbika::cli
