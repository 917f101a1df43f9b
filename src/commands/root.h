#pragma once
// The root command `orbika`: the global flags, the check that a configuration
// file exists before every command that needs one, debug logging, and the
// whole command tree below it.

#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "util/result.h"

namespace orbika::commands {

// Builds the whole tree; the global flags are bound to the session's
// GlobalParams, which are reset first. `session` must outlive the tree. Fails
// only when the global flags' defaults cannot be computed from the environment.
util::Result<std::unique_ptr<cli::Command>> New(CliConfig& session);

// The default of --config: ORBIKA_CONFIG when non-empty (used verbatim), else
// ~/.orbika/config.yaml expanded.
util::Result<std::string> ConfigPathFromEnvOrDefault();
// The default of --debug-errors from ORBIKA_DEBUG_ERRORS.
util::Result<bool> DebugErrorsFromEnvOrDefault();
// Success when something exists at `path`.
util::Status CheckKubeconfig(const std::string& path);

}  // namespace orbika::commands
