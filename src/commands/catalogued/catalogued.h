#pragma once
// The commands generated from the built-in catalogue: a group command per API
// group and version, a command per kind, and the verbs the kind's catalogue
// entry switches on (create, update, delete, list, show), merged by name into
// the hand-written groups.

#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::catalogued {

// The identity of a generated kind: API group, version and kind name as in the
// catalogue (e.g. compute.orbikalabs.net, v1alpha1, Disk), and its entry.
struct KindInfo {
  std::string group;
  std::string version;
  std::string kind;
  const catalogue::KindCommands* cmd = nullptr;  // lives as long as the process-wide catalogue
};

// Adds every generated command below `root`.
void AddGeneratedCommands(cli::Command& root, CliConfig& session);

// The first of `commands` whose use line has the same first word as `use`.
cli::Command* FindExistingCommand(const std::vector<std::unique_ptr<cli::Command>>& commands, const std::string& use);

// One verb below the kind's command each.
void AddGeneratedCreateCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session);
void AddGeneratedUpdateCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session);
void AddGeneratedDeleteCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session);
void AddGeneratedListCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session);
void AddGeneratedShowCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session);

}  // namespace orbika::commands::catalogued
