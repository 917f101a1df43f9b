#pragma once
// `orbika apply`: creates or server-side applies the objects of manifest files.

#include <memory>

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::apply {

std::unique_ptr<cli::Command> New(CliConfig& session);

}  // namespace orbika::commands::apply
