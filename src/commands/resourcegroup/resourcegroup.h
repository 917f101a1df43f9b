#pragma once
// `orbika iam resourcegroup`: moving through the resource-group hierarchy
// (cd, pwd, tree and the hidden find).

#include <memory>

#include "cli/command.h"
#include "commands/framework/cli_config.h"

namespace orbika::commands::resourcegroup {

// The group command with its navigation sub-commands; the generated verbs of
// the ResourceGroup kind join it later.
std::unique_ptr<cli::Command> New(commands::GlobalParams& params, commands::IOHelpers& helpers);

}  // namespace orbika::commands::resourcegroup
