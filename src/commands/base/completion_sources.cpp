#include "commands/base/completion_sources.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

#include "catalogue/builtin.h"
#include "console/progress.h"
#include "kube/client.h"
#include "kube/client_auth.h"
#include "kube/rest_mapper.h"
#include "net/api_client.h"
#include "net/http.h"
#include "net/transport.h"
#include "s3/credentials.h"
#include "s3/http_s3_client.h"
#include "util/bounds.h"
#include "util/context.h"
#include "util/url.h"

namespace orbika::commands {
namespace {

// The most bytes of a service's answer a lookup reads.
constexpr int64_t kMaxCompletionAnswerBytes = int64_t{4} << 20;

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

// What every control-plane lookup needs: its budget, the connection
// settings, a valid bearer token, and where the current context points.
struct ControlPlane {
  util::Context ctx;
  kube::ConnectionSettings settings;
  std::string token;
  std::string ns;  // the current resource group's name
};

std::optional<ControlPlane> ConnectControlPlane(const CliConfig& session) {
  auto config = session.LoadKubeconfig();
  if (!config) return std::nullopt;
  auto settings = kube::RestConfigFromKubeconfig(*config);
  if (!settings) return std::nullopt;
  // The context exists: reading the connection settings checked it.
  const session::KubeconfigContext* context = config->FindContext(config->current_context);
  auto ctx = util::Context::WithTimeout(util::Context(), kCompletionTimeout);
  auto token = BearerToken(ctx, settings->credentials.get(), session, context->user);
  if (!token) return std::nullopt;
  const std::string ns = context->namespace_name.empty() ? "default" : context->namespace_name;
  return ControlPlane{ctx, std::move(*settings), std::move(*token), ns};
}

// The collection path of the kind in namespace `ns`.
std::string CollectionPath(const CompletedKind& kind, const std::string& ns) {
  std::string path = kind.group.empty()
                         ? "/api/" + util::PathEscape(kind.version)
                         : "/apis/" + util::PathEscape(kind.group) + "/" + util::PathEscape(kind.version);
  if (!catalogue::IsClusterWide(kind.group, kind.version, kind.kind)) path += "/namespaces/" + util::PathEscape(ns);
  return path + "/" + util::PathEscape(kube::ConventionalResource(kind.kind));
}

// The one GET of a lookup: the JSON object at `server` + `path`, or nothing.
std::optional<nlohmann::json> GetObject(const ControlPlane& plane, const std::string& server, const std::string& path) {
  const auto* settings = &plane.settings;
  const auto& ctx = plane.ctx;
  // The context's budget is the lookup's one bound, connection included: the
  // HTTP client leaves its own limits to a deadline that comes first.
  auto http = kube::NewRoundTripper(*settings, settings->tls);
  net::Request request;
  request.url = server + path;
  request.headers = {
      {"Accept", "application/json"}, {"User-Agent", settings->user_agent}, {"Authorization", "Bearer " + plane.token}};
  auto response = http->RoundTrip(net::RequestContext(ctx), request);
  if (!response || response->status != 200 || !util::CheckJsonDepth(response->body)) return std::nullopt;
  auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// The server URL of the workspace of `resource_groups` below the current
// organization, and the namespace of its objects; nothing when the current
// server is no workspace URL.
std::optional<std::pair<std::string, std::string>> WorkspaceOf(const std::string& server,
                                                               const std::vector<std::string>& resource_groups) {
  constexpr std::string_view kRoot = "/clusters/root:";
  const auto at = server.find(kRoot);
  if (at == std::string::npos) return std::nullopt;
  const auto org_start = at + kRoot.size();
  const auto org_end = server.find_first_of(":/?#", org_start);
  std::string organization = server.substr(org_start, org_end == std::string::npos ? org_end : org_end - org_start);
  if (organization.empty()) return std::nullopt;
  std::string url = server.substr(0, org_start) + organization;
  for (const auto& group : resource_groups) url += ":" + group;
  return std::make_pair(url, resource_groups.empty() ? organization : resource_groups.back());
}

}  // namespace

std::vector<cli::Candidate> ObjectNamesForCompletion(const CliConfig& session, const CompletedKind& kind,
                                                     const std::optional<std::vector<std::string>>& resource_groups) {
  auto plane = ConnectControlPlane(session);
  if (!plane) return {};
  std::string server = plane->settings.server;
  std::string ns = plane->ns;
  if (resource_groups) {
    auto workspace = WorkspaceOf(server, *resource_groups);
    if (!workspace) return {};
    std::tie(server, ns) = std::move(*workspace);
  }
  auto doc = GetObject(*plane, server, CollectionPath(kind, ns));
  if (!doc) return {};
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) return {};
  std::vector<cli::Candidate> names;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto metadata = item.find("metadata");
    if (metadata == item.end() || !metadata->is_object()) continue;
    auto name = metadata->find("name");
    if (name != metadata->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      names.emplace_back(name->get<std::string>(), kind.kind);
    }
  }
  std::sort(names.begin(), names.end(),
            [](const cli::Candidate& a, const cli::Candidate& b) { return a.value < b.value; });
  return names;
}

std::optional<nlohmann::json> ObjectForCompletion(const CliConfig& session, const CompletedKind& kind,
                                                  const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto plane = ConnectControlPlane(session);
  if (!plane) return std::nullopt;
  return GetObject(*plane, plane->settings.server, CollectionPath(kind, plane->ns) + "/" + util::PathEscape(name));
}

std::optional<nlohmann::json> ServiceAnswerForCompletion(const CliConfig& session, const std::string& service,
                                                         const std::string& path) {
  auto galaxy = session.CurrentGalaxy();
  if (!galaxy) return std::nullopt;
  auto base = galaxy->orbika_apis.find(service);
  if (base == galaxy->orbika_apis.end() || base->second.empty()) return std::nullopt;
  auto organization = session.CurrentOrg();
  if (!organization) return std::nullopt;
  auto ctx = util::Context::WithTimeout(util::Context(), kCompletionTimeout);
  auto tokens = session.GetAndPersistFreshTokens(ctx);
  if (!tokens || tokens->access_token.empty()) return std::nullopt;
  // Sent once, and what the client would say about a failure is not shown.
  std::ostringstream unsaid;
  net::ApiClientOptions options;
  options.retries = 0;
  options.diagnostics = &unsaid;
  options.cancel = ctx;
  options.http.max_answer_bytes = kMaxCompletionAnswerBytes;
  auto client = net::NewApiClient(base->second, tokens->access_token, *organization, std::move(options));
  nlohmann::json answer;
  if (!client.Get(path, &answer) || !answer.is_object()) return std::nullopt;
  return answer;
}

std::vector<cli::Candidate> ObjectKeysForCompletion(const CliConfig& session, const std::string& credentials_path,
                                                    const std::string& bucket, const std::string& prefix) {
  auto config = session.LoadKubeconfig();
  if (!config) return {};
  auto profile = s3::NameFromKubeconfig(*config);
  if (!profile) return {};
  auto galaxy = session.CurrentGalaxy();
  if (!galaxy) return {};
  auto credentials = s3::StoredS3Credentials(credentials_path, *profile);
  if (!credentials) return {};
  s3::HttpS3ClientOptions options;
  options.endpoint = galaxy->s3_url;
  options.region = galaxy->s3_region;
  options.credentials = {credentials->aws_access_key_id, credentials->aws_secret_access_key,
                         credentials->aws_session_token};
  options.max_attempts = 1;
  auto client = s3::NewHttpS3Client(std::move(options));
  auto ctx = util::Context::WithTimeout(util::Context(), kCompletionTimeout);
  s3::ListObjectsV2Input input;
  input.bucket = bucket;
  input.prefix = prefix;
  input.delimiter = "/";
  auto listed = client->ListObjectsV2(ctx, input);
  if (!listed) return {};
  std::vector<cli::Candidate> keys;
  for (const auto& folder : listed->common_prefixes) keys.emplace_back(folder, "folder");
  for (const auto& object : listed->contents) {
    // The folder's own marker object is where the user already is.
    if (object.key == prefix) continue;
    keys.emplace_back(object.key, console::HumanBytes(object.size));
  }
  std::sort(keys.begin(), keys.end(),
            [](const cli::Candidate& a, const cli::Candidate& b) { return a.value < b.value; });
  return keys;
}

cli::ValueCompleter ObjectNameCompleter(const CliConfig& session, CompletedKind kind) {
  return [&session, kind = std::move(kind)](const cli::CompletionRequest& request) {
    cli::Completion result{{}, cli::kDirectiveNoFileComp};
    if (request.args.empty()) result.candidates = ObjectNamesForCompletion(session, kind);
    return result;
  };
}

cli::ValueCompleter ReferenceCompleter(const CliConfig& session, CompletedKind kind) {
  return [&session, kind = std::move(kind)](const cli::CompletionRequest&) {
    return cli::Completion{ObjectNamesForCompletion(session, kind), cli::kDirectiveNoFileComp};
  };
}

}  // namespace orbika::commands
