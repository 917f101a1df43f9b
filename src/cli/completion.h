#pragma once
// Shell completion. The scripts call the program back as
//   <program> __complete <words after the program name, the last being the word under the cursor>
// which prints one candidate per line, "value<TAB>description" where there is
// a description (shells that show one beside the value: zsh, fish), and then
// a directive line ":<number>", the number being a sum of the Directive bits.
// `__completeNoDesc` answers the same without descriptions: one bare value a
// line (bash, PowerShell).

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbika::cli {

class Command;

enum Directive : int {
  kDirectiveDefault = 0,     // the shell may fall back to file names when there are no candidates
  kDirectiveNoSpace = 2,     // no space after the candidate: it is the start of a longer word ("s3://bucket/")
  kDirectiveNoFileComp = 4,  // never fall back to file names
};

// The two requests the scripts send (see above).
inline constexpr std::string_view kCompleteRequest = "__complete";
inline constexpr std::string_view kCompleteNoDescRequest = "__completeNoDesc";

// One value offered, with what the shell may show beside it: a command's
// short text, a flag's usage, what kind of thing a name is.
struct Candidate {
  Candidate(std::string value_in, std::string description_in = {})  // NOLINT(google-explicit-constructor)
      : value(std::move(value_in)), description(std::move(description_in)) {}
  Candidate(const char* value_in) : value(value_in) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const Candidate&) const = default;

  std::string value;
  std::string description;  // may be empty
};

struct Completion {
  std::vector<Candidate> candidates;
  int directive = kDirectiveDefault;
};

// What a value completer is asked: the command reached, its positional
// arguments before the word under the cursor, and that word.
struct CompletionRequest {
  const Command* command = nullptr;
  std::vector<std::string> args;
  std::string current;
};

// The candidates for a flag's value or a positional argument. The framework
// keeps only those that begin with the word being typed, so a completer may
// return them all.
using ValueCompleter = std::function<Completion(const CompletionRequest& request)>;

// A fixed set of values, in this order; never file names.
ValueCompleter FixedValues(std::vector<std::string> values);
// No candidates: the shell completes file names (for values that are paths).
ValueCompleter FileNames();

// The candidates for `words` (see above) in the tree of `root`:
// - sub-command names (described by their short texts) that begin with the word; an alias only when no name
//   does and it is the one alias that does (or, among several, the one equal
//   to the word), so a prefix of a name never stops at an alias beside it;
// - with a word starting with '-', the flags of the command reached ("--name",
//   "-x"; described by their usage), hidden ones left out; "--name=prefix" completes the value;
// - a flag's value, or a positional argument, from its ValueCompleter; with
//   none, nothing and no file names.
Completion Complete(Command& root, const std::vector<std::string>& words);

// What a request prints: one candidate a line, with "<TAB>description" when
// `descriptions` and it has one (only its first line, tabs made spaces), then
// the directive line.
std::string FormatCompletion(const Completion& completion, bool descriptions);

// Scripts for the program whose root command is named `program`.
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);
std::string FishCompletionScript(std::string_view program);
std::string PowerShellCompletionScript(std::string_view program);

}  // namespace orbika::cli
