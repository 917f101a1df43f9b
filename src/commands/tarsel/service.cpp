#include "commands/tarsel/service.h"

#include <ostream>

namespace orbika::commands::tarsel {

std::unique_ptr<cli::Command> NewCommand(const CommandTexts& texts) {
  auto command = std::make_unique<cli::Command>(texts.use);
  command->SetAliases(texts.aliases)
      .SetShort(texts.short_help)
      .SetLong(texts.long_help)
      .SetExample(texts.example)
      .SetArgs(texts.args);
  return command;
}

util::Result<std::string> ResourceGroupPath(const CliConfig& session) {
  auto path = session.CurrentRgPath();
  if (!path) return path.error();
  if (*path == "/") {
    return util::Error("please set your resource group/project with `orbika iam rg cd <resource_group/project>`");
  }
  return path;
}

util::Result<Caller> CurrentCaller(const CliConfig& session, const util::Context& ctx) {
  auto tokens = session.GetAndPersistFreshTokens(ctx);
  if (!tokens) return tokens.error();
  auto org = session.CurrentOrg();
  if (!org) return org.error();
  return Caller{tokens->access_token, std::move(*org), ctx};
}

util::Result<net::ApiClient> ServiceClient(const session::Galaxy& galaxy, const char* service, const Caller& caller) {
  auto it = galaxy.orbika_apis.find(service);
  // An empty base URL would only fail later as a transport error naming no
  // service at all.
  if (it == galaxy.orbika_apis.end() || it->second.empty()) {
    return util::Error("not available in this environment");
  }
  net::ApiClientOptions options;
  options.cancel = caller.cancel;
  return net::NewApiClient(it->second, caller.access_token, caller.organization, std::move(options));
}

const nlohmann::json& Member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string TextField(const nlohmann::json& object, std::string_view key) {
  const auto& value = Member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool BoolField(const nlohmann::json& object, std::string_view key) {
  const auto& value = Member(object, key);
  return value.is_boolean() && value.get<bool>();
}

std::vector<std::string> TextListField(const nlohmann::json& object, std::string_view key) {
  std::vector<std::string> out;
  const auto& value = Member(object, key);
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

net::ApiClient::Decoder DecodeInto(nlohmann::json& answer) {
  return [&answer](std::string_view text) -> util::Status {
    try {
      answer = nlohmann::json::parse(text.begin(), text.end());
      return util::Ok();
    } catch (const std::exception& e) {
      return util::Error(e.what());
    }
  };
}

void PrintMessage(std::ostream& out, const nlohmann::json& answer) { out << TextField(answer, "message") << "\n"; }

}  // namespace orbika::commands::tarsel
