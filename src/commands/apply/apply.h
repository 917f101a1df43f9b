#pragma once
// `orbika apply`: creates or server-side applies the objects of manifest files.

#include <memory>

#include "cli/command.h"
#include "commands/framework/cli_config.h"

namespace orbika::commands::apply {

std::unique_ptr<cli::Command> New(commands::GlobalParams& params, commands::IOHelpers& helpers);

}  // namespace orbika::commands::apply
