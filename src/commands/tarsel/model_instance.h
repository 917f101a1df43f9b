#pragma once
// tarsel modelinstance: dedicated model instances of the current resource
// group (create, list, delete, update, stop, start, logs).

#include <memory>

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::tarsel {

std::unique_ptr<cli::Command> NewModelInstanceGroup(CliConfig& session);

}  // namespace orbika::commands::tarsel
