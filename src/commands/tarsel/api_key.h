#pragma once
// tarsel apikey: API keys of the current resource group for the model
// service's inference endpoints (create, list, delete).

#include <memory>
#include <string_view>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "util/result.h"
#include "util/time.h"

namespace orbika::commands::tarsel {

std::unique_ptr<cli::Command> NewApiKeyGroup(CliConfig& session);

// An expiry as typed, white space around it ignored, in the first form that
// fits: RFC 3339 (its zone and fraction kept), "2006-01-02 15:04:05" (UTC),
// "2006-01-02" (midnight UTC). Otherwise
// "invalid time format `<text>` must be one of: <the three layouts>".
util::Result<util::Timestamp> ParseExpiry(std::string_view text);

}  // namespace orbika::commands::tarsel
