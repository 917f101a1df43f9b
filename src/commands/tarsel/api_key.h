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

// A key id read as a UUID, in its canonical text form (36 characters, lower
// case). It takes the forms a UUID decoder takes: "xxxxxxxx-xxxx-xxxx-xxxx-
// xxxxxxxxxxxx" in either case, the same in braces or after "urn:uuid:", and
// 32 hex digits. Errors: "invalid UUID length: N", "invalid UUID format".
util::Result<std::string> CanonicalUuid(std::string_view text);

}  // namespace orbika::commands::tarsel
