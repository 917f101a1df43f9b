/*
 * Joins a child process and this process through one configuration file: the constructor points
 * both at the fake platform, SetUp has the real binary write the file by logging in, and the
 * helpers then read or change it from here. They need that login first, since they look up the
 * file's current context. Edits go through EditConfig, which loads, changes and rewrites the whole
 * file.
 */
#include "e2e/logged_in.h"

#include <cstdlib>

#include "kube/status.h"

namespace orbika::testing {

using nlohmann::json;

json LoggedInTest::AliceInAcme() {
  return json{{"users", {{{"username", "alice"}, {"password", "pw"}, {"groups", {"acme"}}}}}};
}

LoggedInTest::LoggedInTest(const json& config) : fake_(config) {
  fake_.Configure(orbika_);
  // The session context of this process trusts the fake's CA too.
  setenv("SSL_CERT_FILE", fake_.ca_file().c_str(), 1);
  params_.kubeconfig_path = orbika_.config_path();
}

void LoggedInTest::SetUp() {
  auto r = orbika_.Run({"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::shared_ptr<kube::K8sClient> LoggedInTest::Client() {
  // Built anew for each call, so nothing an earlier CliConfig held is reused after EditConfig.
  commands::CliConfig cli(params_, helpers_);
  auto client = cli.K8sClient(ctx_);
  if (!client) {
    ADD_FAILURE() << client.error().message();
    return nullptr;
  }
  return *client;
}

json LoggedInTest::Stored(const std::string& group, const std::string& version, const std::string& kind,
                          const std::string& name) {
  auto client = Client();
  if (!client) return nullptr;
  auto got = client->Kind(group, version, kind).GetUnstructured(ctx_, name);
  if (!got) {
    // Not found is a plain answer here; any other error also returns null but fails the test.
    EXPECT_TRUE(kube::IsNotFound(got.error())) << got.error().message();
    return nullptr;
  }
  return *got;
}

int LoggedInTest::PathCount(const std::string& path) const {
  json paths = fake_.Stats()["paths"];
  // The check comes first because an absent path would read as null, and get<int>() throws on
  // null.
  return paths.contains(path) ? paths[path].get<int>() : 0;
}

void LoggedInTest::EditConfig(const std::function<void(session::Cluster&, session::User&)>& change) {
  auto config = session::LoadKubeconfig(orbika_.config_path());
  // A failed ASSERT leaves only this function: the file stays unwritten and the calling test goes
  // on.
  ASSERT_TRUE(config) << config.error().message();
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  ASSERT_TRUE(ref) << ref.error().message();
  session::User* user = config->FindUser(ref->context->user);
  ASSERT_NE(user, nullptr);
  change(*ref->cluster, *user);
  auto written = session::WriteKubeconfig(*config, orbika_.config_path());
  ASSERT_TRUE(written) << written.error().message();
}

void LoggedInTest::PointAt(const std::string& ws) {
  EditConfig([&](session::Cluster& cluster, session::User&) {
    // Replaces what follows the last slash: ".../clusters/root:acme" with ws "root:acme:dev:web"
    // becomes ".../clusters/root:acme:dev:web".
    cluster.server = cluster.server.substr(0, cluster.server.rfind('/') + 1) + ws;
  });
}

std::string LoggedInTest::AccessToken() const {
  auto config = session::LoadKubeconfig(orbika_.config_path());
  // Problems come back as text in parentheses, so a failed comparison shows the reason in place of
  // a token.
  if (!config) return "(" + config.error().message() + ")";
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  const session::User* user = ref ? config->FindUser(ref->context->user) : nullptr;
  if (user == nullptr || !user->auth_provider) return "(no user with tokens)";
  auto token = user->auth_provider->config.find("access-token");
  return token == user->auth_provider->config.end() ? "(no access token)" : token->second;
}

}  // namespace orbika::testing
