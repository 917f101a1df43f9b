// A request the server carried out but never answered, because its
// connection broke right after the server read it: the real binary against
// the fake platform resetting that connection. A request that must not be
// repeated (a create, a token refresh, a POST of the REST client) is sent
// once and the command says why it failed; a read is repeated and succeeds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/logged_in.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

constexpr const char* kDisks = "/clusters/root:acme/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/disks";
constexpr const char* kTokenPath = "/realms/orbika-customer/protocol/openid-connect/token";
constexpr const char* kNotRepeated = "the request was not sent again, as the server may have carried it out";

class DuplicateRequestTest : public LoggedInTest {
 protected:
  explicit DuplicateRequestTest(const json& config = AliceInAcme()) : LoggedInTest(config) {}

  void ResetAfter(const json& fault) {
    fake_.PatchConfig({{"connection_faults", json::array({fault})}});
    fake_.ResetStats();
  }

  ProcessResult CreateDisk() {
    return orbika_.Run({"compute", "disk", "create", "d1", "--disk-storage-class", "persistent", "--disk-size-amount",
                        "5", "--disk-size-unit", "MB"});
  }
};

TEST_F(DuplicateRequestTest, CreateIsSentOnceWhenItsReusedConnectionBreaks) {
  // Discovery opens the connection; the create goes over it.
  ResetAfter({{"host", "kcp"}, {"method", "POST"}, {"reused_only", true}});
  auto r = CreateDisk();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find(kNotRepeated), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(PathCount(kDisks), 1) << fake_.Stats().dump();
  // The server did carry it out: the user can see it with a read.
  EXPECT_FALSE(Stored("compute.orbikalabs.net", "v1alpha1", "Disk", "d1").is_null());
}

TEST_F(DuplicateRequestTest, ReadIsRepeatedWhenItsReusedConnectionBreaks) {
  ASSERT_EQ(CreateDisk().exit_code, 0);
  // show reads the list of disks, after discovery, over the same connection.
  ResetAfter({{"host", "kcp"}, {"method", "GET"}, {"path_suffix", "/disks"}, {"reused_only", true}});
  auto r = orbika_.Run({"compute", "disk", "show", "d1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("d1"), std::string::npos) << r.out;
  EXPECT_EQ(PathCount(kDisks), 2) << fake_.Stats().dump();
}

TEST_F(DuplicateRequestTest, RefreshIsSentOnceAndTheFileIsKept) {
  // An ID token that expired long ago ({"exp":1}) makes the resource client
  // refresh.
  EditConfig(
      [](session::Cluster&, session::User& user) { user.auth_provider->config["id-token"] = "x.eyJleHAiOjF9.x"; });
  const std::string before = ReadFile(orbika_.config_path());
  ResetAfter({{"host", "authn"}, {"method", "POST"}, {"path_suffix", "/token"}});
  auto r = orbika_.Run({"compute", "disk", "list"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("failed to renew the ID token: oauth2: cannot fetch token: POST "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("invalid_grant"), std::string::npos) << r.err;
  EXPECT_EQ(PathCount(kTokenPath), 1) << fake_.Stats().dump();
  EXPECT_EQ(ReadFile(orbika_.config_path()), before);
}

class DuplicateRestRequestTest : public DuplicateRequestTest {
 protected:
  DuplicateRestRequestTest() { orbika_.env()["ORBIKA_S3_REGION"] = "local"; }
};

TEST_F(DuplicateRestRequestTest, RestPostIsSentOnceWithoutRetryWarnings) {
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "team-a"}).exit_code, 0);
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "cd", "team-a"}).exit_code, 0);
  fake_.ClearTarselRequests();
  ResetAfter({{"host", "tarselshared"}, {"method", "POST"}});
  auto r = orbika_.Run({"tarsel", "apikey", "create", "my-key"});
  EXPECT_EQ(r.exit_code, 255);
  // Not a retry: the key may exist now.
  EXPECT_EQ(r.err.rfind("POST https://tarselshared.", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("attempt"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("tsk-"), std::string::npos) << r.out;
  EXPECT_EQ(fake_.TarselRequests().size(), 1u) << json(fake_.TarselRequests()).dump(2);
}

}  // namespace
}  // namespace orbika::testing
