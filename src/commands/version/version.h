#pragma once
// `orbika version`: the revision, operating system and architecture of the build.

#include <memory>

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::version {

std::unique_ptr<cli::Command> New(CliConfig& session);

// "Commit: <rev>\n" (only when the build recorded one), "OS: <os>\n",
// "Architecture: <arch>\n".
void WriteVersionStr(std::ostream& out);
// {"Architecture", "Commit", "OS"} with four-space indentation, no trailing line feed.
void WriteVersionAsJson(std::ostream& out, std::ostream& err);

}  // namespace orbika::commands::version
