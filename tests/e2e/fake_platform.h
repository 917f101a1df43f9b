#pragma once
// The fake platform executable started for a test, and the environment that
// points the real orbika binary at it (the custom galaxy on localhost:PORT).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/e2e.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {

class FakePlatform {
 public:
  // `config` is the fake's JSON configuration (empty: its built-in demo user).
  explicit FakePlatform(const nlohmann::json& config = nullptr);

  int port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  std::string ca_file() const { return tls_dir_ + "/ca.pem"; }
  std::string issuer() const { return "https://authn." + host() + "/realms/orbika-customer"; }

  // Sets ORBIKA_HOST and SSL_CERT_FILE for the custom galaxy.
  void Configure(OrbikaRunner& orbika) const;

  // Control endpoints.
  nlohmann::json Stats() const;
  void ResetStats() const;
  void PatchConfig(const nlohmann::json& merge_patch) const;

 private:
  std::string Curl(const std::vector<std::string>& args) const;

  TempDir dir_;
  std::string tls_dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

// The npm OIDC provider of tests/peers, when installed (nullptr otherwise).
class OidcPeer {
 public:
  static std::unique_ptr<OidcPeer> StartIfInstalled();
  int port() const { return port_; }
  std::string issuer() const { return "https://localhost:" + std::to_string(port_); }
  std::string ca_file() const { return dir_ / "ca.pem"; }

 private:
  OidcPeer() = default;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace orbika::testing
