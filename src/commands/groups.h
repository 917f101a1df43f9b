#pragma once
// The hand-written command groups below the root, in the order they are added.

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands {

void AddHandWrittenGroups(cli::Command& root, CliConfig& session);

}  // namespace orbika::commands
