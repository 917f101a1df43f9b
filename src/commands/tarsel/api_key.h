#pragma once
// tarsel apikey: API keys of the current resource group for the model
// service's inference endpoints (create, list, delete).

#include <memory>
#include <string_view>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "commands/tarsel/expiry.h"
#include "util/result.h"
#include "util/time.h"

namespace orbika::commands::tarsel {

std::unique_ptr<cli::Command> NewApiKeyGroup(CliConfig& session);

}  // namespace orbika::commands::tarsel
