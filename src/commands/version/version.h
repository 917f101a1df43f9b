#pragma once
// `orbika version`: the revision, operating system and architecture of the build.

#include <memory>

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::version {

std::unique_ptr<cli::Command> New(CliConfig& session);

}  // namespace orbika::commands::version
