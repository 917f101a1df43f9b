#pragma once
// The logs group: read and tail the log entries of the current organization
// and resource group from the logging service.

#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "commands/logs/entry_json.h"
#include "logs/logging_client.h"

namespace orbika::commands::logs {

std::unique_ptr<cli::Command> New(CliConfig& session);

}  // namespace orbika::commands::logs
