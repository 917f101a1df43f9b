#pragma once
// Shell completion. The scripts call the program back as
//   <program> __complete <words after the program name, the last being the word under the cursor>
// which prints one candidate per line and then a directive line ":<number>",
// the number being a sum of the Directive bits.

#include <string>
#include <string_view>
#include <vector>

namespace orbika::cli {

class Command;

enum Directive : int {
  kDirectiveDefault = 0,     // the shell may fall back to file names when there are no candidates
  kDirectiveNoFileComp = 4,  // never fall back to file names
};

struct Completion {
  std::vector<std::string> candidates;
  int directive = kDirectiveDefault;
};

// The candidates for `words` (see above) in the tree of `root`: sub-command
// names and aliases, or with a word starting with '-' the flags of the command
// reached ("--name", "-x"), hidden ones left out.
Completion Complete(Command& root, const std::vector<std::string>& words);

// Scripts for the program whose root command is named `program`.
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);
std::string FishCompletionScript(std::string_view program);
std::string PowerShellCompletionScript(std::string_view program);

}  // namespace orbika::cli
