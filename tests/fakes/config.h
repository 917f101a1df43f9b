#pragma once
// The fake platform's configuration: its users, the OIDC client it serves and
// the fault switches tests use to make the issuer misbehave. Read from a JSON
// file (unknown keys are refused so that a misspelt switch does not silently
// test nothing); without a file a default with one demo user is used.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace orbika::fakes {

// How the issuer spoils the ID tokens it hands out.
enum class IdTokenFault {
  kNone,
  kExpired,          // exp in the past
  kWrongAudience,    // aud is another client
  kWrongIssuer,      // iss is another realm
  kAlgNone,          // alg "none", empty signature
  kTampered,         // claims changed after signing
  kHs256,            // HMAC-signed with the public key as secret
  kNotBeforeFuture,  // nbf ten minutes ahead
};

// Which client-authentication style the token endpoint accepts.
enum class ClientAuth { kAny, kBasic, kForm };

struct FakeUser {
  std::string username;
  std::string password;
  std::string sub;    // defaults to a stable value derived from the username
  std::string email;  // defaults to "<username>@example.com"
  std::vector<std::string> groups;
  // Per-user fault switches; unset means the global setting applies.
  std::optional<IdTokenFault> id_token_fault;
  std::optional<bool> omit_refresh_token;
  std::optional<bool> omit_id_token;
};

// A fault the control plane injects into the requests it matches: an empty
// method or path suffix matches any. It answers `status` (with a Retry-After
// header when `retry_after` >= 0) instead of serving the request, or, with
// `truncate_body`, serves it but closes the connection halfway through the
// body. Each match uses up one of `times`; a spent fault is removed.
struct KcpFault {
  std::string method;
  std::string path_suffix;
  int status = 0;
  int retry_after = -1;
  bool truncate_body = false;
  int times = 1;
};

// A request after which the connection is reset (TCP RST) instead of
// answered. The request is served as usual first, so its effects happen. An
// empty host (the service label, "kcp"), method or path suffix matches any;
// with `reused_only` only a request that is not the first on its connection
// matches. Each match uses up one of `times`; a spent fault is removed.
struct ConnectionFault {
  std::string host;
  std::string method;
  std::string path_suffix;
  bool reused_only = false;
  int times = 1;
};

// A redirect answered instead of serving a request, on any service: `status`
// (a 3xx) with `Location: <location>`. An empty host (the service label),
// method or path suffix matches any. Each match uses up one of `times`; a
// spent one is removed.
struct RedirectFault {
  std::string host;
  std::string method;
  std::string path_suffix;
  int status = 307;
  std::string location;
  int times = 1;
};

// The S3 object store behind the Bucket kind (a store started by
// scripts/objectstore describes itself in DIR/objectstore.json with these keys).
struct ObjectStoreConfig {
  std::string url;  // "https://localhost:PORT"
  std::string region = "default";
  std::string admin_access_key;
  std::string admin_secret_key;
  std::string ca_file;  // PEM file to trust the store by; empty: the system's trust store

  bool operator==(const ObjectStoreConfig&) const = default;
};

struct FakeConfig {
  std::vector<FakeUser> users;
  std::string approve_user;  // approved by the authorization endpoint; "" refuses everyone
  std::string client_id = "orbika-cluster-client";
  int access_token_lifetime_seconds = 300;
  int64_t id_token_lifetime_seconds = 300;
  IdTokenFault id_token_fault = IdTokenFault::kNone;
  bool omit_refresh_token = false;
  bool omit_id_token = false;
  ClientAuth require_client_auth = ClientAuth::kAny;
  // Control-plane workspaces a user may not reach (each with everything
  // below it), by user name.
  std::map<std::string, std::vector<std::string>> forbidden_workspaces;
  std::vector<KcpFault> kcp_faults;
  std::vector<ConnectionFault> connection_faults;
  std::vector<RedirectFault> redirects;
  // False: the control plane answers /api and /apis only in the legacy forms
  // (APIVersions, APIGroupList), whatever the Accept header asks for, so a
  // client must read each group version's resource list on its own.
  bool aggregated_discovery = true;
  // Non-zero: the IAM service answers every request with this HTTP status.
  int iam_status = 0;
  // Set: creating, changing and deleting Buckets acts on this store (see
  // object_store_admin.h); unset: Buckets are plain objects.
  std::optional<ObjectStoreConfig> object_store;

  const FakeUser* FindUser(std::string_view username) const;
  IdTokenFault FaultFor(const FakeUser& user) const { return user.id_token_fault.value_or(id_token_fault); }
  bool OmitRefreshTokenFor(const FakeUser& user) const { return user.omit_refresh_token.value_or(omit_refresh_token); }
  bool OmitIdTokenFor(const FakeUser& user) const { return user.omit_id_token.value_or(omit_id_token); }
};

// The built-in configuration: user "alice" (password "alice-demo-password",
// groups "acme" and "beta"), approved by the authorization endpoint.
FakeConfig DefaultConfig();

// Missing keys take the defaults of FakeConfig (an absent "users" list gives
// the demo user; an absent "approve_user" approves the first user).
util::Result<FakeConfig> ParseConfig(const nlohmann::json& doc);
util::Result<FakeConfig> LoadConfigFile(const std::string& path);
// The "object_store" value: {"url", "region"?, "admin_access_key",
// "admin_secret_key", "ca_file"?}; other keys are refused.
util::Result<ObjectStoreConfig> ParseObjectStoreConfig(const nlohmann::json& obj);
// Reads the objectstore.json that scripts/objectstore writes (its other keys,
// such as the pids, are passed over).
util::Result<ObjectStoreConfig> LoadObjectStoreFile(const std::string& path);
nlohmann::json ConfigToJson(const FakeConfig& config);

}  // namespace orbika::fakes
