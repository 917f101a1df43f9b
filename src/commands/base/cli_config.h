#pragma once
// The session context of one command: the global flag values, the I/O helpers
// through which commands touch the configuration file and the network, and the
// answers derived from the configuration file (organization, resource-group
// path, galaxy, fresh tokens). The file is read once per command and that copy
// serves every answer; what the command itself stores (a change under the
// file's lock, renewed tokens) replaces the copy, so it is not read again.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/oidc_client.h"
#include "kube/client.h"
#include "logs/logging_client.h"
#include "s3/credentials.h"
#include "session/galaxy.h"
#include "session/kubeconfig.h"
#include "session/kubeconfig_store.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands {

// Values of the global flags; one per process, shared by every command.
struct GlobalParams {
  std::string kubeconfig_path;         // --config
  bool force_yes = false;              // --force-yes
  bool use_structured_output = false;  // --json
  bool in_container = false;           // --in-container (kept, changes nothing)
  bool activate_debug_errors = false;  // --debug-errors / ORBIKA_DEBUG_ERRORS
};

// Side effects of commands, so tests can substitute them.
class IoHelpers {
 public:
  virtual ~IoHelpers() = default;
  // How the due tokens of the user named are renewed (CliConfig::Renewal).
  using RenewalFor = std::function<auth::Renewal(const std::string& user_name)>;

  // A resource client for the configuration's current context (reads the
  // server's discovery; `ctx` lets an interrupt stop that). Its due tokens are
  // renewed through `renewal_for`.
  virtual util::Result<std::shared_ptr<kube::K8sClient>> K8sClient(const util::Context& ctx,
                                                                   const session::Kubeconfig& config,
                                                                   const RenewalFor& renewal_for) = 0;
  virtual util::Result<session::Kubeconfig> LoadKubeconfig(const std::string& path) = 0;
  // Claims and a valid access token for the current user of `config`; due
  // tokens are renewed through `renewal`.
  virtual util::Result<auth::TokenResult> Tokens(const util::Context& ctx, const session::Kubeconfig& config,
                                                 const auth::Renewal& renewal) = 0;
  virtual util::Status WriteKubeconfig(const session::Kubeconfig& config, const std::string& path) = 0;
  // Changes the file as it is now, under its lock (session::UpdateKubeconfig).
  virtual util::Status UpdateKubeconfig(const util::Context& ctx, const std::string& path,
                                        const session::KubeconfigChange& change,
                                        session::WhenUnreadable when_unreadable) = 0;
  // An S3 client for the galaxy's object store with the credentials of
  // `profile` (cached in the credentials file or exchanged for the access
  // token), and those credentials.
  virtual util::Result<s3::S3ClientAndCredentials> S3Client(const util::Context& ctx,
                                                            const std::string& credentials_path,
                                                            const std::string& profile, const session::Galaxy& galaxy,
                                                            const std::string& username,
                                                            const std::string& access_token) = 0;
  // A client of the galaxy's logging service and the function that closes its
  // connection; the connection is made by the first call.
  virtual util::Result<logs::LoggingConnection> LoggingClient(const session::Galaxy& galaxy) = 0;
};

// The production helpers; stateless.
class RealIoHelpers : public IoHelpers {
 public:
  util::Result<std::shared_ptr<kube::K8sClient>> K8sClient(const util::Context& ctx, const session::Kubeconfig& config,
                                                           const RenewalFor& renewal_for) override;
  util::Result<session::Kubeconfig> LoadKubeconfig(const std::string& path) override;
  util::Result<auth::TokenResult> Tokens(const util::Context& ctx, const session::Kubeconfig& config,
                                         const auth::Renewal& renewal) override;
  util::Status WriteKubeconfig(const session::Kubeconfig& config, const std::string& path) override;
  util::Status UpdateKubeconfig(const util::Context& ctx, const std::string& path,
                                const session::KubeconfigChange& change,
                                session::WhenUnreadable when_unreadable) override;
  util::Result<s3::S3ClientAndCredentials> S3Client(const util::Context& ctx, const std::string& credentials_path,
                                                    const std::string& profile, const session::Galaxy& galaxy,
                                                    const std::string& username,
                                                    const std::string& access_token) override;
  util::Result<logs::LoggingConnection> LoggingClient(const session::Galaxy& galaxy) override;
};

// The program's one renewal of user `user_name`'s tokens, for every client
// (control plane, services, completion): serialised between processes through
// the configuration file at `kubeconfig_path` (session::RenewStoredTokens), so
// that commands started together spend the refresh token once and the others
// take what it gave.
auth::Renewal FileRenewal(std::string kubeconfig_path, std::string user_name);

// The session read from the current user's "oidc" auth-provider entry, and
// that entry (so renewed tokens can replace it in place).
struct OidcSession {
  auth::OidcClient client;
  util::AuthProviderConfig* entry;
};
util::Result<OidcSession> OidcClientFromKubeconfig(session::Kubeconfig& config);

class CliConfig {
 public:
  CliConfig(GlobalParams& params, IoHelpers& helpers) : params_(&params), helpers_(&helpers) {}
  CliConfig(const CliConfig&) = delete;
  CliConfig& operator=(const CliConfig&) = delete;

  GlobalParams& global_params() const { return *params_; }
  IoHelpers& helpers() const { return *helpers_; }

  // The configuration file at --config as this command knows it: read through
  // the helpers on first use (a failure to read it is kept too), afterwards
  // the same copy, as the command's own changes left it.
  util::Result<session::Kubeconfig> LoadKubeconfig() const;
  // Changes the file under its lock, to a copy read afresh there
  // (IoHelpers::UpdateKubeconfig); the configuration as the change left it is
  // the one this command knows from then on.
  util::Status UpdateKubeconfig(const util::Context& ctx, const session::KubeconfigChange& change,
                                session::WhenUnreadable when_unreadable) const;
  // The program's one renewal of user `user_name`'s tokens through the file
  // (FileRenewal); the entry it gives also replaces that user's entry in the
  // configuration this command knows.
  auth::Renewal Renewal(const std::string& user_name) const;

  // Valid tokens for the current user. The configuration file is written only
  // when they were renewed, and then only the token fields of the user's entry
  // change (FileRenewal); everything else is kept as the file holds it then.
  util::Result<auth::TokenResult> GetAndPersistFreshTokens(const util::Context& ctx) const;
  // The current context's namespace: the current resource group's name.
  util::Result<std::string> CurrentResourceGroup() const;
  // "/" and the resource-group path below the organization ("/" at its root).
  util::Result<std::string> CurrentRgPath() const;
  util::Result<std::string> CurrentOrg() const;
  util::Result<session::Galaxy> CurrentGalaxy() const;
  // The resource client of the file's current context, or the client of a
  // given (possibly changed, not yet written) configuration; failures carry the
  // user-facing messages of MapK8sClientError.
  util::Result<std::shared_ptr<kube::K8sClient>> K8sClient(const util::Context& ctx) const;
  util::Result<std::shared_ptr<kube::K8sClient>> K8sClientFromKubeconfig(const util::Context& ctx,
                                                                         const session::Kubeconfig& config) const;

  // An S3 client for the current galaxy with the credentials of `profile`
  // for the current user (fresh tokens are fetched twice: once for the access
  // token, once for the user name).
  util::Result<s3::S3ClientAndCredentials> S3Client(const util::Context& ctx, const std::string& credentials_path,
                                                    const std::string& profile) const;

  // A client of the current galaxy's logging service and its close function.
  util::Result<logs::LoggingConnection> LoggingClient() const;

  // The user-facing form of a failure to build the resource client:
  // "failed to instantiate API client: " followed by "unauthorized (...)" for a
  // 401 answer, "forbidden (...): <resource group>" for a 403 (both stay
  // recognisable as kUnauthorized / kForbidden), the status reason for other
  // API answers, or the error itself. With --debug-errors the underlying
  // error's text follows the replacement.
  util::Error MapK8sClientError(const util::Error& err) const;

 private:
  // "root", the organization, then the resource groups from the top down.
  util::Result<std::vector<std::string>> CurrentWorkspaceParts() const;

  // The configuration as this command knows it, and the path it is of (the
  // copy of another path is not used). Shared with the threads a command
  // starts, so it is guarded, and with the renewals it hands out, which may
  // outlive this object inside a resource client.
  struct Known {
    std::mutex mutex;
    std::optional<util::Result<session::Kubeconfig>> config;
    std::string path;
  };

  GlobalParams* params_;
  IoHelpers* helpers_;
  std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

}  // namespace orbika::commands
