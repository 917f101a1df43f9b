#include "commands/base/cli_config.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "catalogue/builtin.h"
#include "util/quote.h"

namespace orbika::commands {

using session::Galaxy;
using session::Kubeconfig;
using session::KubeconfigContext;
using session::User;
using util::Error;
using util::Result;

auth::Renewal FileRenewal(std::string kubeconfig_path, std::string user_name) {
  return
      [path = std::move(kubeconfig_path), user = std::move(user_name)](
          const util::Context& ctx, const util::AuthProviderConfig& held, const auth::DueFn& due,
          const auth::RefreshFn& refresh) { return session::RenewStoredTokens(ctx, path, user, held, due, refresh); };
}

Result<std::shared_ptr<kube::K8sClient>> RealIoHelpers::K8sClient(const util::Context& ctx, const Kubeconfig& config,
                                                                  const std::string& kubeconfig_path) {
  kube::ClientHooks hooks;
  hooks.is_cluster_wide = catalogue::IsClusterWide;
  hooks.renewal_for = [kubeconfig_path](const std::string& user_name) {
    return FileRenewal(kubeconfig_path, user_name);
  };
  return kube::NewK8sClientFromKubeconfig(ctx, config, std::move(hooks));
}

Result<Kubeconfig> RealIoHelpers::LoadKubeconfig(const std::string& path) { return session::LoadKubeconfig(path); }

util::Status RealIoHelpers::WriteKubeconfig(const Kubeconfig& config, const std::string& path) {
  return session::WriteKubeconfig(config, path);
}

util::Status RealIoHelpers::UpdateKubeconfig(const util::Context& ctx, const std::string& path,
                                             const session::KubeconfigChange& change,
                                             session::WhenUnreadable when_unreadable) {
  return session::UpdateKubeconfig(ctx, path, change, when_unreadable);
}

Result<s3::S3ClientAndCredentials> RealIoHelpers::S3Client(const util::Context& ctx,
                                                           const std::string& credentials_path,
                                                           const std::string& profile, const Galaxy& galaxy,
                                                           const std::string& username,
                                                           const std::string& access_token) {
  return s3::S3ClientForGalaxy(ctx, credentials_path, profile, galaxy, username, access_token);
}

Result<logs::LoggingConnection> RealIoHelpers::LoggingClient(const Galaxy& galaxy) {
  auto connection = logs::ConnectLogging(logs::LoggingTarget(galaxy));
  if (!connection) return Error::Wrap("failed to create gRPC client connection", connection.error());
  return connection;
}

Result<OidcSession> OidcClientFromKubeconfig(Kubeconfig& config) {
  KubeconfigContext* context = config.FindContext(config.current_context);
  if (!context) return Error(fmt::format("no context {} in the kubeconfig", util::Quote(config.current_context)));
  User* user = config.FindUser(context->user);
  if (!user) return Error(fmt::format("no user {} in the kubeconfig", util::Quote(context->user)));
  if (!user->auth_provider) {
    return Error(fmt::format("user {} in the kubeconfig has no auth-provider entry", util::Quote(context->user)));
  }
  auto client = auth::OidcClientFromAuthProviderConfig(*user->auth_provider);
  if (!client) return client.error();
  return OidcSession{std::move(*client), &*user->auth_provider};
}

Result<auth::TokenResult> RealIoHelpers::Tokens(const util::Context& ctx, const Kubeconfig& config,
                                                const std::string& kubeconfig_path) {
  Kubeconfig copy = config;
  auto session = OidcClientFromKubeconfig(copy);
  if (!session) return Error::Wrap("failed to reconstruct OIDCClient from kubeconfig", session.error());
  // The context exists: the session was found through it.
  const std::string& user_name = copy.FindContext(copy.current_context)->user;
  auto tokens = session->client.GetValidTokens(ctx, FileRenewal(kubeconfig_path, user_name));
  if (!tokens) return Error::Wrap("failed to retrieve valid tokens", tokens.error());
  return std::move(*tokens);
}

Result<Kubeconfig> CliConfig::LoadKubeconfig() const { return helpers_->LoadKubeconfig(params_->kubeconfig_path); }

Result<auth::TokenResult> CliConfig::GetAndPersistFreshTokens(const util::Context& ctx) const {
  auto config = LoadKubeconfig();
  if (!config) return Error::Wrap("failed to load kubeconfig", config.error());
  return helpers_->Tokens(ctx, *config, params_->kubeconfig_path);
}

Result<std::vector<std::string>> CliConfig::CurrentWorkspaceParts() const {
  auto config = LoadKubeconfig();
  if (!config) return Error::Wrap("failed to load kubeconfig", config.error());
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  if (!ref) return ref.error();
  const std::string& server = ref->cluster->server;
  std::string last = server.substr(server.rfind('/') + 1);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t colon = last.find(':', start);
    parts.push_back(last.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts[0] != "root") {
    return Error(fmt::format("last segment in cluster URL must start with 'root:<ORG>', got {}", util::Quote(last)));
  }
  return parts;
}

Result<std::string> CliConfig::CurrentOrg() const {
  auto parts = CurrentWorkspaceParts();
  if (!parts) return parts.error();
  return (*parts)[1];
}

Result<std::string> CliConfig::CurrentRgPath() const {
  auto parts = CurrentWorkspaceParts();
  if (!parts) return parts.error();
  std::string path = "/";
  for (size_t i = 2; i < parts->size(); ++i) {
    if (i > 2) path += "/";
    path += (*parts)[i];
  }
  return path;
}

Result<std::string> CliConfig::CurrentResourceGroup() const {
  auto config = LoadKubeconfig();
  if (!config) return Error::Wrap("failed to load kubeconfig", config.error());
  const KubeconfigContext* context = config->FindContext(config->current_context);
  if (!context) {
    return Error(
        fmt::format("'current-context' set to {} but no such context found", util::Quote(config->current_context)));
  }
  return context->namespace_name;
}

Result<Galaxy> CliConfig::CurrentGalaxy() const {
  auto config = LoadKubeconfig();
  if (!config) return Error::Wrap("failed to load kubeconfig", config.error());
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  if (!ref) return ref.error();
  auto galaxy = session::GetGalaxyByUrl(ref->cluster->server);
  if (!galaxy) return Error::Wrap("failed to get galaxy by URL", galaxy.error());
  return galaxy;
}

Result<std::shared_ptr<kube::K8sClient>> CliConfig::K8sClient(const util::Context& ctx) const {
  auto config = LoadKubeconfig();
  if (!config) return Error::Wrap("failed to load kubeconfig", config.error());
  return K8sClientFromKubeconfig(ctx, *config);
}

Result<std::shared_ptr<kube::K8sClient>> CliConfig::K8sClientFromKubeconfig(const util::Context& ctx,
                                                                            const Kubeconfig& config) const {
  auto client = helpers_->K8sClient(ctx, config, params_->kubeconfig_path);
  if (!client) return MapK8sClientError(client.error());
  return client;
}

Result<s3::S3ClientAndCredentials> CliConfig::S3Client(const util::Context& ctx, const std::string& credentials_path,
                                                       const std::string& profile) const {
  auto galaxy = CurrentGalaxy();
  if (!galaxy) return Error::Wrap("failed to retrieve current galaxy", galaxy.error());
  auto access = GetAndPersistFreshTokens(ctx);
  if (!access) return Error::Wrap("failed to get access token", access.error());
  auto user = GetAndPersistFreshTokens(ctx);
  if (!user) return Error::Wrap("failed to retrieve current user info", user.error());
  return helpers_->S3Client(ctx, credentials_path, profile, *galaxy, user->claims.username, access->access_token);
}

Result<logs::LoggingConnection> CliConfig::LoggingClient() const {
  auto galaxy = CurrentGalaxy();
  if (!galaxy) return Error::Wrap("failed to retrieve current galaxy", galaxy.error());
  return helpers_->LoggingClient(*galaxy);
}

util::Error CliConfig::MapK8sClientError(const util::Error& err) const {
  const Error* status = err.Find(util::ErrorKind::kApiStatus);
  if (!status) return Error::Wrap("failed to instantiate API client", err);

  std::string text;
  util::ErrorKind kind = util::ErrorKind::kGeneric;
  if (status->status_reason() == "Unauthorized" || status->status_code() == 401) {
    text = "unauthorized (have you run `orbika login` ?)";
    kind = util::ErrorKind::kUnauthorized;
  } else if (status->status_reason() == "Forbidden" || status->status_code() == 403) {
    text = "forbidden (not authorized to access current Resource Group)";
    if (auto rg = CurrentResourceGroup()) text += ": " + *rg;
    kind = util::ErrorKind::kForbidden;
  } else {
    text = status->status_reason();
  }
  if (params_->activate_debug_errors) text += ": " + err.message();
  return Error::Wrap("failed to instantiate API client", Error::WithCause(std::move(text), err, kind));
}

}  // namespace orbika::commands
