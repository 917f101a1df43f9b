#pragma once
// The hand-written command groups below the root, in the order they are added.

#include "cli/command.h"
#include "commands/framework/cli_config.h"

namespace orbika::commands {

void AddHandWrittenGroups(cli::Command& root, commands::GlobalParams& params, commands::IOHelpers& helpers);

}  // namespace orbika::commands
