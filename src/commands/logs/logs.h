#pragma once
// The logs group: read and tail the log entries of the current organization
// and resource group from the logging service.

#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "logs/logging_client.h"

namespace orbika::commands::logs {

std::unique_ptr<cli::Command> New(CliConfig& session);

// One entry as a JSON document of its own: two-space indentation, fields in
// the schema's order under their schema names, fields holding their default
// value left out, labels as an object with sorted keys; no trailing newline.
std::string EntryJson(const orbika::logs::LogEntry& entry);

}  // namespace orbika::commands::logs
