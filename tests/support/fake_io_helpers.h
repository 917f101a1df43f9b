#pragma once
// The session seam of commands (commands::IoHelpers) in memory: the
// configuration file is a session::Kubeconfig held here, tokens are handed
// out as they are set here, the S3 client is a FakeObjectStore, and every
// call is recorded. A test that runs a command with these helpers sees what
// the command asked of its session, and can assert that a refusal asked
// nothing: no token, no client, no write.
//
// The resource client and the logging client are not modelled: asking for
// one is recorded and fails with an error saying so. Commands whose work
// needs them are tested against the fake platform (tests/e2e).

#include <memory>
#include <string>
#include <vector>

#include "auth/oidc_client.h"
#include "commands/base/cli_config.h"
#include "session/kubeconfig.h"
#include "support/fake_object_store.h"

namespace orbika::testing {

// A configuration logged in as `username` at `cluster_server` (the current
// context's cluster URL, e.g. "https://kcp.orbika.cloud/clusters/root:acme:web";
// its host names the galaxy), the current resource group `namespace_name`,
// with an "oidc" entry of made-up tokens.
session::Kubeconfig LoggedInKubeconfig(const std::string& username, const std::string& cluster_server,
                                       const std::string& namespace_name);

class FakeIoHelpers : public commands::IoHelpers {
 public:
  // Logged in as alice to the resource group web of organization acme, in
  // the galaxy prod.
  FakeIoHelpers();

  // The configuration file as the helpers hold it; a write replaces it.
  session::Kubeconfig config;
  // What Tokens hands out.
  auth::TokenResult tokens;
  // The store behind every S3 client.
  std::shared_ptr<FakeObjectStore> store = std::make_shared<FakeObjectStore>();

  // Every call, by name ("LoadKubeconfig", "Tokens", "K8sClient",
  // "WriteKubeconfig", "UpdateKubeconfig", "S3Client", "LoggingClient"), in
  // order.
  std::vector<std::string> calls;
  // The calls but reading the configuration: the requests and writes a
  // command made through its session.
  std::vector<std::string> RequestsAndWrites() const;
  // The profiles S3 clients were asked for.
  std::vector<std::string> s3_profiles;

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

}  // namespace orbika::testing
