/*
 * Answers a command's questions about its session from one cached copy of the configuration file,
 * and builds the clients that command needs. CliConfig holds the caching and derivation, while
 * RealIoHelpers forwards file and network work to the session, auth, kube, s3 and logs modules,
 * adding context to some errors. Workspace, galaxy and token queries start at
 * CliConfig::LoadKubeconfig, which fills the mutex-guarded state. UpdateKubeconfig and the
 * callbacks made by Renewal write back into that state, so later queries see what the command
 * changed. Client construction passes a renewal callback along, which lets tokens renewed inside a
 * client reach both the file and the cached copy.
 */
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

// The path and user name are moved into the returned callback, so it stays valid after the
// caller's strings are gone. Nothing is read or renewed until the callback is invoked.
auth::Renewal FileRenewal(std::string kubeconfig_path, std::string user_name) {
  return
      [path = std::move(kubeconfig_path), user = std::move(user_name)](
          const util::Context& ctx, const util::AuthProviderConfig& held, const auth::DueFn& due,
          const auth::RefreshFn& refresh) { return session::RenewStoredTokens(ctx, path, user, held, due, refresh); };
}

Result<std::shared_ptr<kube::K8sClient>> RealIoHelpers::K8sClient(const util::Context& ctx, const Kubeconfig& config,
                                                                  const RenewalFor& renewal_for) {
  kube::ClientHooks hooks;
  hooks.is_cluster_wide = catalogue::IsClusterWide;
  hooks.renewal_for = renewal_for;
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

// Follows current context, then user, then auth-provider entry, with a separate error for each
// missing link. The returned entry pointer points into `config`, so that object must outlive the
// session and must not be reassigned while the pointer is in use.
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
                                                const auth::Renewal& renewal) {
  // OidcClientFromKubeconfig needs a mutable configuration because it hands out a pointer into it,
  // whereas the caller's is const. This copy lives until the function returns, so the pointer
  // stays valid; changes to the copy would be lost, and keeping renewed tokens is therefore the
  // job of `renewal`.
  Kubeconfig copy = config;
  auto session = OidcClientFromKubeconfig(copy);
  if (!session) return Error::Wrap("failed to reconstruct OIDCClient from kubeconfig", session.error());
  auto tokens = session->client.GetValidTokens(ctx, renewal);
  if (!tokens) return Error::Wrap("failed to retrieve valid tokens", tokens.error());
  return std::move(*tokens);
}

Result<Kubeconfig> CliConfig::LoadKubeconfig() const {
  // The lock is held across the read, so threads asking at the same time wait for one load instead
  // of each starting their own. The mutex is not recursive: code holding it must not call back
  // into this method.
  std::lock_guard lock(known_->mutex);
  // An engaged `config` may hold an error, which counts as known and is returned again without
  // another read. Only a changed path forces a new load.
  if (!known_->config || known_->path != params_->kubeconfig_path) {
    known_->path = params_->kubeconfig_path;
    known_->config.emplace(helpers_->LoadKubeconfig(known_->path));
  }
  // Returned by value, so callers can look up contexts and users without the lock; pointers found
  // in their copy do not refer to the cached one.
  return *known_->config;
}

util::Status CliConfig::UpdateKubeconfig(const util::Context& ctx, const session::KubeconfigChange& change,
                                         session::WhenUnreadable when_unreadable) const {
  const std::string path = params_->kubeconfig_path;
  std::optional<Kubeconfig> after;
  // Wraps the caller's change to take a snapshot of the configuration right after it ran. A failed
  // change leaves `after` empty, and its result is passed on untouched.
  auto keep = [&](Kubeconfig& now) -> Result<bool> {
    auto write = change(now);
    if (write) after = now;
    return write;
  };
  // The cache mutex is not held here, so a change that calls LoadKubeconfig does not deadlock. If
  // the update fails, the cached copy stays as it was.
  auto updated = helpers_->UpdateKubeconfig(ctx, path, keep, when_unreadable);
  // The change saw the file as it is now; once written (or left alone, when
  // the change asked for no write) that is what the file holds.
  if (updated && after) {
    std::lock_guard lock(known_->mutex);
    known_->path = path;
    known_->config.emplace(std::move(*after));
  }
  return updated;
}

auth::Renewal CliConfig::Renewal(const std::string& user_name) const {
  // Captures the shared state and copies of the strings rather than `this`, so the callback keeps
  // working after this object is destroyed.
  return [known = known_, path = params_->kubeconfig_path, renew = FileRenewal(params_->kubeconfig_path, user_name),
          user_name](const util::Context& ctx, const util::AuthProviderConfig& held, const auth::DueFn& due,
                     const auth::RefreshFn& refresh) -> Result<util::AuthProviderConfig> {
    // Runs before the lock is taken, so other threads can still read the cached configuration
    // while a renewal is in progress.
    auto entry = renew(ctx, held, due, refresh);
    if (!entry) return entry;
    // The file now holds these tokens for the user (or, without an entry for
    // the user there, this process alone uses them).
    std::lock_guard lock(known->mutex);
    // The cached copy is patched only if it was loaded successfully and still belongs to the path
    // this callback was made for; otherwise the renewed entry is just returned.
    if (known->config && known->config->ok() && known->path == path) {
      User* user = (*known->config)->FindUser(user_name);
      if (user != nullptr && user->auth_provider) user->auth_provider = *entry;
    }
    return entry;
  };
}

Result<auth::TokenResult> CliConfig::GetAndPersistFreshTokens(const util::Context& ctx) const {
  auto config = LoadKubeconfig();
  if (!config) return Error::Wrap("failed to load kubeconfig", config.error());
  const KubeconfigContext* context = config->FindContext(config->current_context);
  // Without a context there is no session: Tokens says so before it renews.
  return helpers_->Tokens(ctx, *config, Renewal(context != nullptr ? context->user : std::string()));
}

Result<std::vector<std::string>> CliConfig::CurrentWorkspaceParts() const {
  auto config = LoadKubeconfig();
  if (!config) return Error::Wrap("failed to load kubeconfig", config.error());
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  if (!ref) return ref.error();
  const std::string& server = ref->cluster->server;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is taken. A
  // server ending in "/root:acme:team:dev" leaves "root:acme:team:dev", which splits into four
  // parts.
  std::string last = server.substr(server.rfind('/') + 1);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t colon = last.find(':', start);
    // For the last part `colon` is npos, and the resulting oversized count is clamped by substr to
    // the end of the string.
    parts.push_back(last.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Guarantees at least two parts to callers, which is why CurrentOrg can index [1] without a
  // check.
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
  // Starts at 2 to skip "root" and the organization. The parts root, acme, team, dev give
  // "/team/dev", and root, acme alone leave "/".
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
  // The lambda itself refers to this object, while each Renewal it returns holds its own share of
  // the cached state.
  auto client = helpers_->K8sClient(ctx, config, [this](const std::string& user_name) { return Renewal(user_name); });
  if (!client) return MapK8sClientError(client.error());
  return client;
}

Result<s3::S3ClientAndCredentials> CliConfig::S3Client(const util::Context& ctx, const std::string& credentials_path,
                                                       const std::string& profile) const {
  auto galaxy = CurrentGalaxy();
  if (!galaxy) return Error::Wrap("failed to retrieve current galaxy", galaxy.error());
  auto access = GetAndPersistFreshTokens(ctx);
  if (!access) return Error::Wrap("failed to get access token", access.error());
  // If the first call renewed the tokens, its callback has already updated the cached entry, so
  // this call starts from the renewed ones.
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
  // Searches the error for an API status; failures without one, such as an unreadable
  // configuration, are wrapped with their own text and skip the mapping below.
  const Error* status = err.Find(util::ErrorKind::kApiStatus);
  if (!status) return Error::Wrap("failed to instantiate API client", err);

  std::string text;
  util::ErrorKind kind = util::ErrorKind::kGeneric;
  if (status->status_reason() == "Unauthorized" || status->status_code() == 401) {
    text = "unauthorized (have you run `orbika login` ?)";
    kind = util::ErrorKind::kUnauthorized;
  } else if (status->status_reason() == "Forbidden" || status->status_code() == 403) {
    text = "forbidden (not authorized to access current Resource Group)";
    // Best effort: when the resource group cannot be determined, the suffix is left out and the
    // forbidden message still stands.
    if (auto rg = CurrentResourceGroup()) text += ": " + *rg;
    kind = util::ErrorKind::kForbidden;
  } else {
    text = status->status_reason();
  }
  if (params_->activate_debug_errors) text += ": " + err.message();
  // The original error is attached as the cause and `kind` is set on the replacement, so callers
  // can test for kUnauthorized or kForbidden instead of parsing text. Other API answers stay
  // kGeneric.
  return Error::Wrap("failed to instantiate API client", Error::WithCause(std::move(text), err, kind));
}

}  // namespace orbika::commands
