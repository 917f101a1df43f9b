#pragma once
// The fake platform executable started for a test, and the environment that
// points the real orbika binary at it (the custom galaxy on localhost:PORT,
// its logging service on logging.localhost:LOGGING_PORT, its model services
// on tarsel.localhost:PORT and tarselshared.localhost:PORT).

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
  // The gRPC logging service's port and its target as the client names it.
  int logging_port() const { return logging_port_; }
  std::string logging_target() const { return "logging.localhost:" + std::to_string(logging_port_); }
  // The base URLs of the model service and the shared-model service.
  std::string tarsel_url() const { return "https://tarsel." + host() + "/api/v1beta1"; }
  std::string tarsel_shared_url() const { return "https://tarselshared." + host() + "/v1beta1"; }

  // Sets ORBIKA_HOST, SSL_CERT_FILE, ORBIKA_LOGGING_TARGET, ORBIKA_TARSEL_URL
  // and ORBIKA_TARSELSHARED_URL for the custom galaxy.
  void Configure(OrbikaRunner& orbika) const;

  // Control endpoints.
  nlohmann::json Stats() const;
  void ResetStats() const;
  void PatchConfig(const nlohmann::json& merge_patch) const;

  // The logging service's control endpoints (tests/fakes/README.md). The
  // entries are the fake's ENTRY objects; `generate` appends that many
  // generated entries.
  void SetLogEntries(const nlohmann::json& entries, int generate = 0) const;
  // Appends entries; an open Tail sends the matching ones at once.
  void AppendLogEntries(const nlohmann::json& entries) const;
  // Replaces the service's behaviour ({} resets it).
  void SetLoggingBehaviour(const nlohmann::json& behaviour) const;
  // The calls received since start or the last clear, in arrival order.
  std::vector<nlohmann::json> LoggingRequests() const;
  void ClearLoggingRequests() const;

  // The model services' control endpoints (tests/fakes/README.md). Every
  // request the two services received, in arrival order: {"service",
  // "method", "path", "organization", "authorization", "content_type",
  // "accept", "body"}.
  std::vector<nlohmann::json> TarselRequests() const;
  void ClearTarselRequests() const;
  // Replaces the given parts of the catalogue ("models", "sizes",
  // "shared_models"), each any JSON value, served in the key order given.
  void SetTarselCatalogue(const nlohmann::ordered_json& parts) const;
  // Replaces the canned answers: [{"service"?, "method"?, "path_suffix"?,
  // "status", "body"?, "content_type"?, "times"?}].
  void SetTarselFaults(const nlohmann::json& faults) const;
  // Ends every refresh token issued so far: `state` "expired" or "revoked".
  void EndRefreshTokens(const std::string& state) const;

 private:
  std::string Curl(const std::vector<std::string>& args, const std::string& body = "") const;
  // Sends `body` to a control endpoint with `method`.
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body) const;
  // The same with the body as JSON text (empty: none).
  nlohmann::json ControlText(const std::string& method, const std::string& path, const std::string& body) const;

  TempDir dir_;
  std::string tls_dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  int logging_port_ = 0;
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
