#pragma once
// `orbika networking securitygroup`: editing a security group's rule list one
// rule at a time (addrule, removerule, showrules).

#include <memory>

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::securitygroup {

// The group command with its rule sub-commands; the generated verbs of the
// SecurityGroup kind join it later.
std::unique_ptr<cli::Command> New(CliConfig& session);

}  // namespace orbika::commands::securitygroup
