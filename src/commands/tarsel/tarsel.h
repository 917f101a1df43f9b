#pragma once
// The tarsel group: the AI model service's catalogue (models, sizes, shared
// models), dedicated model instances and API keys.

#include <memory>

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::tarsel {

std::unique_ptr<cli::Command> New(CliConfig& session);

}  // namespace orbika::commands::tarsel
