/*
 * Answers a command's session calls from memory and logs each call by name before doing anything
 * else, so calls that fail are logged too. Loading, writing and updating the configuration all
 * work on the one config member, so a later load sees what an earlier write left. Paths and
 * contexts passed in are ignored. S3 clients share one store, while the resource and logging
 * clients are refused with an error.
 */
#include "support/fake_io_helpers.h"

#include <utility>

namespace orbika::testing {

session::Kubeconfig LoggedInKubeconfig(const std::string& username, const std::string& cluster_server,
                                       const std::string& namespace_name) {
  session::Kubeconfig config;
  config.current_context = "orbika";
  session::Cluster cluster;
  cluster.server = cluster_server;
  config.SetCluster("orbika", std::move(cluster));
  // The context refers to its user by username, so SetUser below has to store the entry under that
  // same name.
  config.SetContext("orbika", {"orbika", username, namespace_name, {}});
  session::User user;
  user.auth_provider = util::AuthProviderConfig{"oidc",
                                                {{"client-id", "orbika-cluster-client"},
                                                 {"id-token", "id-token-of-" + username},
                                                 {"access-token", "access-token-of-" + username},
                                                 {"refresh-token", "refresh-token-of-" + username},
                                                 {"idp-issuer-url", "https://authn.orbika.cloud/realms/orbika"}}};
  config.SetUser(username, std::move(user));
  return config;
}

FakeIoHelpers::FakeIoHelpers()
    : config(LoggedInKubeconfig("alice", "https://kcp.orbika.cloud/clusters/root:acme:web", "web")) {
  tokens.claims.username = "alice";
  tokens.claims.subject = "alice-subject";
  // Equals the access token LoggedInKubeconfig builds for alice. The two are set separately: a
  // test that replaces config with another user's has to change tokens as well.
  tokens.access_token = "access-token-of-alice";
}

std::vector<std::string> FakeIoHelpers::RequestsAndWrites() const {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    // Drops only reads. An UpdateKubeconfig call stays in the list even when its change failed or
    // chose to write nothing.
    if (call != "LoadKubeconfig") out.push_back(call);
  }
  return out;
}

util::Result<std::shared_ptr<kube::K8sClient>> FakeIoHelpers::K8sClient(const util::Context&,
                                                                        const session::Kubeconfig&, const RenewalFor&) {
  calls.push_back("K8sClient");
  return util::Error("the in-memory session has no control plane");
}

util::Result<session::Kubeconfig> FakeIoHelpers::LoadKubeconfig(const std::string&) {
  calls.push_back("LoadKubeconfig");
  return config;
}

util::Result<auth::TokenResult> FakeIoHelpers::Tokens(const util::Context&, const session::Kubeconfig&,
                                                      const auth::Renewal&) {
  calls.push_back("Tokens");
  return tokens;
}

util::Status FakeIoHelpers::WriteKubeconfig(const session::Kubeconfig& written, const std::string&) {
  calls.push_back("WriteKubeconfig");
  config = written;
  return util::Ok();
}

util::Status FakeIoHelpers::UpdateKubeconfig(const util::Context&, const std::string&,
                                             const session::KubeconfigChange& change, session::WhenUnreadable) {
  calls.push_back("UpdateKubeconfig");
  // The change edits a copy, so that an error or a false answer leaves config as it was, even if
  // the callback had already modified its argument. Only a true answer moves the copy into place.
  session::Kubeconfig changed = config;
  auto write = change(changed);
  if (!write) return write.error();
  if (*write) config = std::move(changed);
  return util::Ok();
}

util::Result<s3::S3ClientAndCredentials> FakeIoHelpers::S3Client(const util::Context&, const std::string&,
                                                                 const std::string& profile, const session::Galaxy&,
                                                                 const std::string&, const std::string&) {
  calls.push_back("S3Client");
  // Gets one entry for each "S3Client" in calls, in the same order.
  s3_profiles.push_back(profile);
  s3::S3ClientAndCredentials made;
  // The shared store, not a new one: what one client deletes is gone for the next, and the test
  // sees it through store.
  made.client = store;
  made.credentials = {profile, "fake-access-key-id", "fake-secret-access-key", "fake-session-token"};
  return made;
}

util::Result<logs::LoggingConnection> FakeIoHelpers::LoggingClient(const session::Galaxy&) {
  calls.push_back("LoggingClient");
  return util::Error("the in-memory session has no logging service");
}

}  // namespace orbika::testing
