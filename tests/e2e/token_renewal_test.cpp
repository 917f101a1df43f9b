// Renewal of the access token by the session context: what it costs on the
// wire, and what it writes back to the configuration file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "session/kubeconfig.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

class TokenRenewalTest : public ::testing::Test {
 protected:
  void LoginWithLifetime(int access_token_seconds) {
    fake_ = std::make_unique<FakePlatform>(
        json{{"users", {{{"username", "alice"}, {"password", "pw"}, {"groups", {"acme"}}}}},
             {"access_token_lifetime_seconds", access_token_seconds}});
    fake_->Configure(orbika_);
    auto r =
        orbika_.Run({"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // This process talks to the fake too.
    setenv("SSL_CERT_FILE", fake_->ca_file().c_str(), 1);
    params_.kubeconfig_path = orbika_.config_path();
  }

  std::map<std::string, std::string> OidcEntry() {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    EXPECT_TRUE(config.ok());
    return config->FindUser("alice|custom")->auth_provider->config;
  }

  OrbikaRunner orbika_;
  std::unique_ptr<FakePlatform> fake_;
  commands::GlobalParams params_;
  commands::RealIoHelpers helpers_;
};

TEST_F(TokenRenewalTest, ExpiringAccessTokenIsRenewedAndWrittenBack) {
  LoginWithLifetime(5);  // within the 10 s margin: due for renewal at once
  auto before = OidcEntry();
  fake_->ResetStats();
  // A second later, so the renewed expiry (whole seconds) differs too.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  commands::CliConfig cli(params_, helpers_);
  auto tokens = cli.GetAndPersistFreshTokens(util::Context());
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  EXPECT_EQ(tokens->claims.username, "alice");
  EXPECT_EQ(tokens->claims.groups, std::vector<std::string>{"acme"});

  auto after = OidcEntry();
  for (const char* key : {"access-token", "refresh-token", "id-token", "expiry"}) {
    EXPECT_NE(after[key], before[key]) << key;
  }
  EXPECT_EQ(after["access-token"], tokens->access_token);
  EXPECT_EQ(after["client-id"], before["client-id"]);
  EXPECT_EQ(after["idp-issuer-url"], before["idp-issuer-url"]);

  // A renewal from a fresh process: discovery, the refresh grant and the key set.
  json stats = fake_->Stats();
  EXPECT_EQ(stats["total"], 3) << stats.dump();
  EXPECT_EQ(stats["paths"]["/realms/orbika-customer/protocol/openid-connect/token"], 1);

  // Everything else in the file is as it was, and kubectl still reads it.
  auto config = session::LoadKubeconfig(orbika_.config_path());
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->current_context, "acme|alice|custom");
  EXPECT_EQ(config->FindCluster("acme|custom")->server, "https://kcp." + fake_->host() + "/clusters/root:acme");
  auto view = RunProcess({"kubectl", "config", "view", "--kubeconfig", orbika_.config_path(), "-o", "json"});
  EXPECT_EQ(view.exit_code, 0) << view.err;
}

TEST_F(TokenRenewalTest, ValidAccessTokenIsKeptButStillVerified) {
  LoginWithLifetime(300);
  auto before = OidcEntry();
  fake_->ResetStats();
  commands::CliConfig cli(params_, helpers_);
  auto tokens = cli.GetAndPersistFreshTokens(util::Context());
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  EXPECT_EQ(OidcEntry(), before);
  json stats = fake_->Stats();
  EXPECT_EQ(stats["paths"].value("/realms/orbika-customer/protocol/openid-connect/token", 0), 0) << stats.dump();
}

TEST_F(TokenRenewalTest, UnreachableIssuerLeavesTheFileAsItWas) {
  LoginWithLifetime(5);
  // Point the entry at a port where nothing listens.
  std::string text = ReadFile(orbika_.config_path());
  const std::string from = "authn." + fake_->host(), to = "authn.localhost:" + std::to_string(FreePort());
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  WriteFile(orbika_.config_path(), text);

  commands::CliConfig cli(params_, helpers_);
  auto tokens = cli.GetAndPersistFreshTokens(util::Context());
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().message().rfind("failed to retrieve valid tokens: failed to create OIDC provider: ", 0), 0u)
      << tokens.error().message();
  EXPECT_EQ(ReadFile(orbika_.config_path()), text);
}

}  // namespace
}  // namespace orbika::testing
