#pragma once
// What the tarsel commands share: the steps before a request (the resource
// group, the galaxy, the tokens and organization), the client of one of the
// two services, and reading the services' JSON answers.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "net/api_client.h"
#include "session/galaxy.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands::tarsel {

// Names and ids typed by the user go into request paths percent-encoded, so
// that each stays one path segment; the resource-group path goes in as it is.

// Keys of the galaxy's service map.
inline constexpr const char* kModelService = "tarsel";
inline constexpr const char* kSharedModelService = "tarselshared";

// The texts and argument check of one command.
struct CommandTexts {
  const char* use;
  std::vector<std::string> aliases;
  const char* short_help;
  const char* long_help;
  const char* example;
  cli::ArgCheck args;
};
std::unique_ptr<cli::Command> NewCommand(const CommandTexts& texts);

// The current resource-group path; refused at the organization's root.
util::Result<std::string> ResourceGroupPath(const CliConfig& session);

// The access token and the organization a request is sent with.
struct Caller {
  std::string access_token;
  std::string organization;
  util::Context cancel;  // the command's context: Ctrl-C ends the service calls
};
// Fresh tokens (written back), then the current organization; errors
// unchanged.
util::Result<Caller> CurrentCaller(const CliConfig& session, const util::Context& ctx);

// The REST client of one of the galaxy's services, or "not available in this
// environment" when the galaxy has none of that name.
util::Result<net::ApiClient> ServiceClient(const session::Galaxy& galaxy, const char* service, const Caller& caller);

// Readers of answer fields: a missing key or a value of another type reads as
// empty, as an absent field decodes.
std::string TextField(const nlohmann::json& object, std::string_view key);
bool BoolField(const nlohmann::json& object, std::string_view key);
std::vector<std::string> TextListField(const nlohmann::json& object, std::string_view key);
// The object (or list) under `key`, or null.
const nlohmann::json& Member(const nlohmann::json& object, std::string_view key);

// For ApiClient::Send: parses a JSON answer into `answer`.
net::ApiClient::Decoder DecodeInto(nlohmann::json& answer);

// Prints the `message` of a MessageResponse and a line end.
void PrintMessage(std::ostream& out, const nlohmann::json& answer);

}  // namespace orbika::commands::tarsel
