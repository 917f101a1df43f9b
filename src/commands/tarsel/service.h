#pragma once
// What the tarsel commands share: the steps before a request (the resource
// group, the galaxy, the tokens and organization), the client of one of the
// two services, and reading the services' JSON answers.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
// environment" when the galaxy has none of that name. A call given a result
// fails on a successful answer that is not JSON (net::ApiClientOptions::
// require_answer); answers are read up to kMaxServiceAnswerBytes.
util::Result<net::ApiClient> ServiceClient(const session::Galaxy& galaxy, const char* service, const Caller& caller);

// Readers of answer fields: a missing key or a value of another type reads as
// empty, as an absent field decodes.
std::string TextField(const nlohmann::json& object, std::string_view key);
bool BoolField(const nlohmann::json& object, std::string_view key);
std::vector<std::string> TextListField(const nlohmann::json& object, std::string_view key);
// The object (or list) under `key`, or null.
const nlohmann::json& Member(const nlohmann::json& object, std::string_view key);

// What a command reads of an answer: a member and the JSON type it must have.
// A listing's member may be absent or null (an empty listing); its entries,
// when `entries` is set, must each be of that type. A member that is not
// `optional` must be there.
struct Expected {
  std::string_view key;
  nlohmann::json::value_t type;
  bool optional = false;
  std::optional<nlohmann::json::value_t> entries{};
};

// For ApiClient::Send: parses a JSON answer into `answer` and checks that it
// is an object holding `expected`; anything else fails with what is wrong
// (the client adds what came back).
net::ApiClient::Decoder DecodeInto(nlohmann::json& answer, std::vector<Expected> expected = {});

// The `message` of a MessageResponse, as DecodeInto expects it.
Expected MessageMember();

// The most bytes of an answer of either model service.
inline constexpr int64_t kMaxServiceAnswerBytes = int64_t{16} << 20;

// Prints the `message` of a MessageResponse and a line end.
void PrintMessage(std::ostream& out, const nlohmann::json& answer);

}  // namespace orbika::commands::tarsel
