#pragma once
// The hand-written command groups below the root, in the order they are added.

#include "cli/command.h"
#include "session/cli_config.h"

namespace orbika::commands {

void AddHandWrittenGroups(cli::Command& root, session::GlobalParams& params, session::IOHelpers& helpers);

}  // namespace orbika::commands
