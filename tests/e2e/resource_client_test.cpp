// The resource client as commands get it from the session context, against
// the fake control plane after a real login: operations, request counts, and
// the user-facing messages for 401 and 403.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "kube/kinds/compute.h"
#include "kube/object.h"
#include "session/kubeconfig.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

// Logs in with the real program against a fake platform, then uses the resource client inside the
// test process with the kubeconfig that login wrote. The constructor has to prepare both sides
// before SetUp runs the login: the environment of the child process and that of this process. A
// test then builds a CliConfig from the shared parameters, asks it for a client of the current
// context, and checks the objects, request counts or error texts that come back.
class ResourceClientTest : public ::testing::Test {
 protected:
  ResourceClientTest()
      : fake_(json{{"users", {{{"username", "alice"}, {"password", "pw"}, {"groups", {"acme"}}}}},
                   {"forbidden_workspaces", {{"alice", {"root:acme:secret"}}}}}) {
    fake_.Configure(orbika_);
    // The child process gets its settings through orbika_, but the client under test runs in this
    // process and has to trust the fake's CA as well.
    setenv("SSL_CERT_FILE", fake_.ca_file().c_str(), 1);
    params_.kubeconfig_path = orbika_.config_path();
  }

  void SetUp() override {
    auto r =
        orbika_.Run({"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Moves the current context into a resource-group workspace (as `cd` does).
  void UseWorkspace(const std::string& suffix, const std::string& ns) {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    ASSERT_TRUE(config.ok());
    // Entry names join their parts with bars, here organization and galaxy. Both lookups need the
    // entries the login in SetUp wrote. With ":secret" the server ends in the path the constructor
    // lists as forbidden for alice.
    config->FindCluster("acme|custom")->server += suffix;
    config->FindContext("acme|alice|custom")->namespace_name = ns;
    ASSERT_TRUE(session::WriteKubeconfig(*config, orbika_.config_path()).ok());
  }

  FakePlatform fake_;
  OrbikaRunner orbika_;
  commands::GlobalParams params_;
  commands::RealIoHelpers helpers_;
};

TEST_F(ResourceClientTest, TypedCreateGetAndListAgainstTheControlPlane) {
  commands::CliConfig cli(params_, helpers_);
  util::Context ctx;
  auto client = cli.K8sClient(ctx);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ((*client)->Namespace(), "acme");

  kube::Object disk(kube::kinds::compute::kDisk);
  disk.mutable_value()["metadata"]["name"] = "d1";
  disk.mutable_value()["spec"]["diskSize"]["amount"] = 10;
  disk.mutable_value()["spec"]["diskSize"]["unit"] = "GB";
  disk.mutable_value()["spec"]["diskStorageClass"]["name"] = "persistent";
  auto handle = (*client)->CLI({"compute", "Disk"});
  auto created = handle.Create(ctx, disk);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->value()["metadata"]["generation"], 1);
  EXPECT_FALSE(created->value()["metadata"]["uid"].get<std::string>().empty());
  // A new typed object holds an empty uid, so one that is still empty shows that Create returned
  // the server's answer in a separate object.
  EXPECT_TRUE(disk.value()["metadata"]["uid"].get<std::string>().empty()) << "the caller's object is not changed";

  auto got = (*client)->CLI({"compute", "Disk"}).GetUnstructured(ctx, "d1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)["spec"]["diskSize"], (json{{"amount", 10}, {"unit", "GB"}}));
  EXPECT_EQ((*got)["metadata"]["namespace"], "acme");

  auto table = (*client)->CLI({"compute", "Disk"}).Table(ctx);
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->rows.size(), 1u);
  EXPECT_EQ(table->columns.front().name, "NAME");
  EXPECT_EQ(table->rows[0][0], "d1");

  auto missing = (*client)->CLI({"compute", "Disk"}).GetUnstructured(ctx, "nope");
  ASSERT_FALSE(missing.ok());
  // The API status sits inside the errors wrapped around it, and Find reaches it for its reason
  // and code.
  const util::Error* status = missing.error().Find(util::ErrorKind::kApiStatus);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status_reason(), "NotFound");
  EXPECT_EQ(status->status_code(), 404);
}

TEST_F(ResourceClientTest, OneGetCostsThreeRequestsWithAggregatedDiscovery) {
  commands::CliConfig cli(params_, helpers_);
  util::Context ctx;
  // Resetting after the login keeps its requests out of the count. The three that remain cover
  // making the client as well as the get; d1 does not exist here, but a get answered with NotFound
  // is still a request.
  fake_.ResetStats();
  auto client = cli.K8sClient(ctx);
  ASSERT_TRUE(client.ok()) << client.error().message();
  (void)(*client)->CLI({"compute", "Disk"}).GetUnstructured(ctx, "d1");
  json stats = fake_.Stats();
  EXPECT_EQ(stats["total"], 3) << stats.dump();
}

TEST_F(ResourceClientTest, ForbiddenAndUnauthorizedBecomeUserFacingMessages) {
  commands::CliConfig cli(params_, helpers_);
  util::Context ctx;
  UseWorkspace(":secret", "secret");
  auto forbidden = cli.K8sClient(ctx);
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error().message(),
            "failed to instantiate API client: forbidden (not authorized to access current Resource Group): secret");
  EXPECT_TRUE(forbidden.error().Is(util::ErrorKind::kForbidden));

  // A token the control plane does not accept.
  auto config = session::LoadKubeconfig(orbika_.config_path());
  ASSERT_TRUE(config.ok());
  auto& entry = config->FindUser("alice|custom")->auth_provider->config;
  std::string& id_token = entry["id-token"];
  // Swaps one character for a different one: 'A' becomes 'B', anything else becomes 'A'. In a
  // signed ID token this place belongs to the signature, and staying clear of the last character
  // matters because its low bits may not count in base64url.
  id_token[id_token.size() - 5] = id_token[id_token.size() - 5] == 'A' ? 'B' : 'A';
  // The changed token exists only in this copy of the configuration, not in the file. The copy
  // still points at the forbidden workspace, so the test also expects unauthorized to win over
  // forbidden.
  auto unauthorized = cli.K8sClientFromKubeconfig(ctx, *config);
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().message(),
            "failed to instantiate API client: unauthorized (have you run `orbika login` ?)");
  // Set after cli was built, so this relies on cli seeing later changes to params_.
  params_.activate_debug_errors = true;
  auto debug = cli.K8sClientFromKubeconfig(ctx, *config);
  // A result of 0 from rfind with start 0 means the message begins with this text; the discovery
  // error after it is left open.
  EXPECT_EQ(debug.error().message().rfind("failed to instantiate API client: unauthorized (have you run `orbika login` "
                                          "?): error during API discovery: ",
                                          0),
            0u)
      << debug.error().message();
}

}  // namespace
}  // namespace orbika::testing
