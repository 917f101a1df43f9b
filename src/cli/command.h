#pragma once
// The command framework: a tree of commands with flags, help, shell completion
// and Markdown documentation (docs.h).
//
// Execute(ctx, argv) on the root (argv without the program name) selects one
// command and runs, in this order:
//   1. parse the flags (a flag error ends here);
//   2. with -h/--help: print the command's help, succeed;
//   3. a command without a run function: print its help, succeed;
//   4. check the number of positional arguments;
//   5. the root's hook (SetRootHook), for every command of the tree;
//   6. the command's own pre-run step (SetPreRun), which may mark flags required;
//   7. check that every required flag was given;
//   8. the run function.
// The framework never prints errors; they are returned for the caller to print.
// The root also gets a `help [command]` command and a hidden `completion`
// command (bash|zsh|fish|powershell); `__complete <words...>` (or
// `__completeNoDesc`) as the first word prints completion candidates without
// running any hook or command.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/completion.h"
#include "cli/flags.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::cli {

using RunFunc = std::function<util::Status(const util::Context& ctx, const std::vector<std::string>& args)>;
// The root's hook: the command being run and its positional arguments.
using HookFunc = std::function<util::Status(Command& cmd, const std::vector<std::string>& args)>;
using ArgCheckFunc = std::function<util::Status(const Command& cmd, const std::vector<std::string>& args)>;

// A check of the number of positional arguments.
class ArgCheck {
 public:
  // Any number of arguments.
  ArgCheck() = default;
  explicit ArgCheck(ArgCheckFunc custom) : kind_(Kind::kCustom), custom_(std::move(custom)) {}

  util::Status Check(const Command& cmd, const std::vector<std::string>& args) const;

 private:
  friend ArgCheck NoArgs();
  friend ArgCheck ExactArgs(int n);
  friend ArgCheck MaxArgs(int n);
  friend ArgCheck MinArgs(int n);
  friend ArgCheck RangeArgs(int min, int max);
  enum class Kind { kAny, kNone, kExact, kMax, kMin, kRange, kCustom };
  ArgCheck(Kind kind, int a, int b) : kind_(kind), a_(a), b_(b) {}
  Kind kind_ = Kind::kAny;
  int a_ = 0;
  int b_ = 0;
  ArgCheckFunc custom_;
};

// "unknown command %q for %q" (first argument, command path).
ArgCheck NoArgs();
// "accepts %d arg(s), received %d"
ArgCheck ExactArgs(int n);
// "accepts at most %d arg(s), received %d"
ArgCheck MaxArgs(int n);
// "requires at least %d arg(s), only received %d"
ArgCheck MinArgs(int n);
// "accepts between %d and %d arg(s), received %d"
ArgCheck RangeArgs(int min, int max);

class Command {
 public:
  // `use`: the first word is the command's name, the rest documents its
  // arguments ("help [command]", "create NAME").
  explicit Command(std::string use);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // --- description ---
  const std::string& use() const { return use_; }
  std::string_view Name() const;
  Command& SetShort(std::string text);
  Command& SetLong(std::string text);
  Command& SetExample(std::string text);
  Command& SetAliases(std::vector<std::string> aliases);
  Command& SetAnnotation(std::string key, std::string value);
  Command& SetHidden(bool hidden = true);
  const std::string& short_desc() const { return short_; }
  const std::string& long_desc() const { return long_; }
  const std::string& example() const { return example_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  // The annotation's value, or null when absent.
  const std::string* Annotation(std::string_view key) const;
  bool hidden() const { return hidden_; }

  // --- behaviour ---
  Command& SetRun(RunFunc run);
  Command& SetPreRun(RunFunc pre_run);
  // Honoured on the root only: runs before every command of the tree.
  Command& SetRootHook(HookFunc hook);
  Command& SetArgs(ArgCheck check);
  // How shell completion offers the positional arguments; without one it
  // offers nothing (not even file names).
  Command& SetArgsCompleter(ValueCompleter completer);
  const ValueCompleter& args_completer() const { return args_completer_; }
  bool Runnable() const { return static_cast<bool>(run_); }

  // --- tree ---
  // Adds `child` below this command and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // The child whose name or one of whose aliases is `word`, or null.
  Command* FindChild(std::string_view word) const;
  // "orbika compute disk create".
  std::string CommandPath() const;
  // Not hidden, not the help command, and runnable or with such sub-commands.
  bool IsAvailable() const;

  // --- flags ---
  FlagSet Flags() { return FlagSet(this, false); }
  FlagSet PersistentFlags() { return FlagSet(this, true); }
  // A flag this command accepts: its own (local or persistent) or a persistent
  // flag of an ancestor; null when none.
  Flag* LookupFlag(std::string_view name) const;
  // Whether that flag was given on the command line.
  bool FlagChanged(std::string_view name) const;
  // Marks a flag this command accepts as required (usable in a pre-run step).
  util::Status MarkFlagRequired(std::string_view name);
  // The flags registered on this command itself, local and persistent.
  const std::vector<Flag>& OwnFlags() const { return flags_; }

  // --- streams (inherited from the parent unless set; default stdout/stderr/stdin) ---
  Command& SetOut(std::ostream& out);
  Command& SetErr(std::ostream& err);
  Command& SetIn(std::istream& in);
  std::ostream& Out() const;
  std::ostream& Err() const;
  std::istream& In() const;

  // --- help ---
  // "orbika compute disk create NAME [flags]".
  std::string UseLine() const;
  std::string HelpText() const;
  void PrintHelp() const;
  // The flag lines of help: the command's own flags with -h/--help, and the
  // persistent flags it inherits.
  // kReference: the flags' reference defaults where they have one (see
  // Flag::SetReferenceDefault), for the generated pages.
  enum class UsageFor : std::uint8_t { kHelp, kReference };
  std::string LocalFlagUsages(UsageFor usage_for = UsageFor::kHelp) const;
  std::string InheritedFlagUsages(UsageFor usage_for = UsageFor::kHelp) const;
  // The same flags one by one, sorted by name: "-f, --from string" and the
  // usage text with its "(default ...)".
  struct FlagUsage {
    std::string head;
    std::string text;
  };
  std::vector<FlagUsage> FlagUsageList(bool inherited, UsageFor usage_for) const;

  // --- execution ---
  // Adds `help` and the hidden `completion` commands to the root once (Execute
  // does this itself).
  void InitDefaultCommands();
  // Runs the command line `argv` (without the program name) on this command's root.
  util::Status Execute(const util::Context& ctx, const std::vector<std::string>& argv);
  // After Execute: the selected command (null when none was found) and whether
  // help text was printed instead of running a command.
  Command* ExecutedCommand() const { return Root().executed_; }
  bool HelpShown() const { return Root().help_shown_; }
  // True for the help command that InitDefaultCommands adds.
  bool IsHelpCommand() const { return is_help_; }

 private:
  friend class FlagSet;
  friend struct CommandAccess;
  struct Lookup;

  Lookup Find(const std::vector<std::string>& argv);
  util::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string>& args, bool* help);
  // Searches own flags then ancestors' persistent flags.
  Flag* FindFlag(std::string_view name) const;
  Flag* FindShorthand(char c) const;
  bool HelpShorthandFree() const;
  std::string FlagUsages(bool inherited, UsageFor usage_for) const;
  util::Status FlagDefinitionError() const;

  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::vector<std::string> aliases_;
  std::vector<std::pair<std::string, std::string>> annotations_;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  RunFunc run_;
  RunFunc pre_run_;
  HookFunc root_hook_;
  ArgCheck args_;
  ValueCompleter args_completer_;
  bool has_args_check_ = false;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  std::string flag_error_;  // first bad flag registration, reported by Execute
  Command* executed_ = nullptr;
  bool help_shown_ = false;
  bool hidden_ = false;
  bool is_help_ = false;
  bool defaults_added_ = false;
};

}  // namespace orbika::cli
