#include "commands/base/completion_sources.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "catalogue/builtin.h"
#include "kube/client.h"
#include "kube/client_auth.h"
#include "kube/rest_mapper.h"
#include "net/http.h"
#include "net/transport.h"
#include "util/bounds.h"
#include "util/context.h"
#include "util/url.h"

namespace orbika::commands {
namespace {

// The bearer token of the connection settings. Due OIDC tokens are renewed
// through the program's one renewal within the lookup's budget (`ctx`); when
// that cannot be done in time, or fails, there is no token and nothing was
// written.
std::optional<std::string> BearerToken(const util::Context& ctx, kube::TokenSource* credentials,
                                       const CliConfig& session, const std::string& user_name) {
  if (credentials == nullptr) return std::nullopt;
  if (auto* oidc = dynamic_cast<kube::OidcTokenSource*>(credentials)) oidc->RenewWith(session.Renewal(user_name));
  auto token = credentials->Token(ctx);
  if (!token || token->empty()) return std::nullopt;
  return *token;
}

}  // namespace

std::vector<std::string> ObjectNamesForCompletion(const CliConfig& session, const CompletedKind& kind) {
  auto config = session.LoadKubeconfig();
  if (!config) return {};
  auto settings = kube::RestConfigFromKubeconfig(*config);
  if (!settings) return {};
  // The context exists: reading the connection settings checked it.
  const session::KubeconfigContext* context = config->FindContext(config->current_context);
  auto ctx = util::Context::WithTimeout(util::Context(), kCompletionTimeout);
  auto token = BearerToken(ctx, settings->credentials.get(), session, context->user);
  if (!token) return {};
  const std::string ns = context->namespace_name.empty() ? "default" : context->namespace_name;

  std::string path = kind.group.empty()
                         ? "/api/" + util::PathEscape(kind.version)
                         : "/apis/" + util::PathEscape(kind.group) + "/" + util::PathEscape(kind.version);
  if (!catalogue::IsClusterWide(kind.group, kind.version, kind.kind)) path += "/namespaces/" + util::PathEscape(ns);
  path += "/" + util::PathEscape(kube::ConventionalResource(kind.kind));

  // The context's budget is the lookup's one bound, connection included: the
  // HTTP client leaves its own limits to a deadline that comes first.
  auto http = kube::NewRoundTripper(*settings, settings->tls);
  net::Request request;
  request.url = settings->server + path;
  request.headers = {
      {"Accept", "application/json"}, {"User-Agent", settings->user_agent}, {"Authorization", "Bearer " + *token}};
  auto response = http->RoundTrip(net::RequestContext(ctx), request);
  if (!response || response->status != 200 || !util::CheckJsonDepth(response->body)) return {};

  auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (!doc.is_object()) return {};
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto metadata = item.find("metadata");
    if (metadata == item.end() || !metadata->is_object()) continue;
    auto name = metadata->find("name");
    if (name != metadata->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      names.push_back(name->get<std::string>());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

cli::ValueCompleter ObjectNameCompleter(const CliConfig& session, CompletedKind kind) {
  return [&session, kind = std::move(kind)](const cli::CompletionRequest& request) {
    cli::Completion result{{}, cli::kDirectiveNoFileComp};
    if (request.args.empty()) result.candidates = ObjectNamesForCompletion(session, kind);
    return result;
  };
}

}  // namespace orbika::commands
