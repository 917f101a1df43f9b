// Hangs the catalogue's groups, kinds and verbs into the command tree.
#include "commands/catalogued/catalogued.h"

#include <memory>
#include <string_view>

#include "catalogue/builtin.h"

namespace orbika::commands::catalogued {
namespace {

// A use line without a space is its own first word: find gives npos, and substr then keeps the
// whole text. The view points into the caller's string, which has to outlive it.
std::string_view FirstWord(std::string_view use) { return use.substr(0, use.find(' ')); }

// Catalogue texts replace hand-written ones; empty catalogue values leave them.
// The use line is only ever applied to a command found by its first word, so
// the name never changes here.
template <typename Entry>
void CopyTexts(cli::Command& command, const Entry& entry) {
  if (!entry.aliases.empty()) command.SetAliases(entry.aliases);
  if (!entry.short_description.empty()) command.SetShort(entry.short_description);
  if (!entry.long_description.empty()) command.SetLong(entry.long_description);
  if (!entry.example.empty()) command.SetExample(entry.example);
}

// The parent owns the command either way, so the reference stays good while the parent keeps it. A
// new command has only its use line until CopyTexts fills in the rest.
cli::Command& FindOrAdd(cli::Command& parent, const std::string& use) {
  if (cli::Command* found = FindExistingCommand(parent.Commands(), use)) return *found;
  return *parent.AddCommand(std::make_unique<cli::Command>(use));
}

}  // namespace

cli::Command* FindExistingCommand(const std::vector<std::unique_ptr<cli::Command>>& commands, const std::string& use) {
  std::string_view wanted = FirstWord(use);
  for (const auto& command : commands) {
    if (FirstWord(command->use()) == wanted) return command.get();
  }
  return nullptr;
}

// Walks the catalogue's groups, then their kinds. Two entries whose use lines share a first word
// end up in one command, because the second FindOrAdd finds what the first added; the later
// entry's non-empty texts then win.
void AddGeneratedCommands(cli::Command& root, CliConfig& session) {
  const catalogue::Catalogue& cat = catalogue::BuiltinCatalogue();
  bool v1_storage = catalogue::V1StorageEnabled();
  for (const auto& gv : cat.order()) {
    const auto& [group, version] = gv;
    // Decided before FindOrAdd, so an entry that is not used leaves no empty group command behind.
    if (!catalogue::UsesEntry(group, version, v1_storage)) continue;
    const catalogue::CommandGroup* grp = cat.Find(group, version);
    if (grp == nullptr) continue;
    cli::Command& group_command = FindOrAdd(root, grp->use);
    CopyTexts(group_command, *grp);

    for (const auto& [kind_name, cmd] : grp->cmds) {
      cli::Command& kind_command = FindOrAdd(group_command, cmd.use);
      CopyTexts(kind_command, cmd);
      // The strings are copied, but the entry is only pointed to, which works because grp refers
      // into the built-in catalogue and not to a copy.
      KindInfo kind{group, version, kind_name, &cmd};
      if (cmd.gen_create) AddGeneratedCreateCommand(kind_command, kind, session);
      if (cmd.gen_update) AddGeneratedUpdateCommand(kind_command, kind, session);
      if (cmd.gen_delete) AddGeneratedDeleteCommand(kind_command, kind, session);
      if (cmd.gen_list) AddGeneratedListCommand(kind_command, kind, session);
      if (cmd.gen_show) AddGeneratedShowCommand(kind_command, kind, session);
    }
  }
}

}  // namespace orbika::commands::catalogued
