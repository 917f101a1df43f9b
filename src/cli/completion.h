#pragma once
// Shell completion. The scripts call the program back as
//   <program> __complete <words after the program name, the last being the word under the cursor>
// which prints one candidate per line and then a directive line ":<number>",
// the number being a sum of the Directive bits.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orbika::cli {

class Command;

enum Directive : int {
  kDirectiveDefault = 0,     // the shell may fall back to file names when there are no candidates
  kDirectiveNoSpace = 2,     // no space after the candidate: it is the start of a longer word ("s3://bucket/")
  kDirectiveNoFileComp = 4,  // never fall back to file names
};

struct Completion {
  std::vector<std::string> candidates;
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
// - sub-command names that begin with the word; an alias only when no name
//   does and it is the one alias that does (or, among several, the one equal
//   to the word), so a prefix of a name never stops at an alias beside it;
// - with a word starting with '-', the flags of the command reached ("--name",
//   "-x"), hidden ones left out; "--name=prefix" completes the value;
// - a flag's value, or a positional argument, from its ValueCompleter; with
//   none, nothing and no file names.
Completion Complete(Command& root, const std::vector<std::string>& words);

// Scripts for the program whose root command is named `program`.
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);
std::string FishCompletionScript(std::string_view program);
std::string PowerShellCompletionScript(std::string_view program);

}  // namespace orbika::cli
