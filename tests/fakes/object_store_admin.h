#pragma once
// The fake platform's side of the S3 object store (radosgw) behind the Bucket
// kind, in two parts:
// - ObjectStoreAdmin: the store calls the platform makes, SigV4-signed with the
//   client's signer and sent with the client's HTTP client: tenant users (the
//   admin REST API), OpenID Connect providers and roles (IAM), buckets (S3).
// - BucketStoreHook: the control plane's write hook that mirrors
//   storage.orbikalabs.net/v1alpha3 Buckets into the store and gives each User
//   owner the role "<user>STS" that their access token is exchanged for
//   (AssumeRoleWithWebIdentity).
//
// A workspace is a tenant of the store: "root:acme:dev" is "rg_" + the hex MD5
// of "/acme/dev", with a user "<tenant>$admin" that owns the tenant's buckets,
// providers and roles. Every step is idempotent: several fake platforms (each
// with its own issuer and key) share one store during a test run, and earlier
// runs leave users, providers, roles and buckets behind.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "kcp_store.h"
#include "net/http.h"
#include "net/transport.h"
#include "platform.h"
#include "s3/sigv4.h"
#include "util/result.h"

namespace orbika::fakes {

// "root:acme:dev" -> "rg_" + lower-case hex MD5 of "/acme/dev".
std::string TenantOfWorkspace(const std::string& ws);
// Lower-case hex SHA-1 of the DER certificate in the JWK's "x5c" (the
// thumbprint a provider is registered with); empty when the JWK has none.
std::string JwkThumbprint(const nlohmann::json& jwk);

// How a bucket is made.
struct BucketSettings {
  std::string versioning;  // "Enabled", "Suspended", or "" to leave it off
  bool object_lock = false;
  // The default retention under object lock; no default when `retention_mode` is empty.
  std::string retention_mode;  // "GOVERNANCE" or "COMPLIANCE"
  int retention_count = 0;
  std::string retention_unit;  // "Days" or "Years"
};

class ObjectStoreAdmin {
 public:
  explicit ObjectStoreAdmin(ObjectStoreConfig config);

  const ObjectStoreConfig& config() const { return config_; }

  // The keys of the tenant's admin user "<tenant>$admin" (caps for OpenID
  // Connect providers, roles and buckets), made with fresh keys when missing.
  util::Result<s3::SigningCredentials> TenantAdmin(const std::string& tenant);

  // Registers `issuer_url` in the tenant with the thumbprint and client id; a
  // registration of the same URL with other values is replaced.
  util::Status EnsureOidcProvider(const s3::SigningCredentials& admin, const std::string& tenant,
                                  const std::string& issuer_url, const std::string& thumbprint,
                                  const std::string& client_id);

  // Creates the role with this trust policy, or gives the role there is this
  // trust policy.
  util::Status PutRole(const s3::SigningCredentials& admin, const std::string& role, const std::string& trust_policy);
  util::Status PutRolePolicy(const s3::SigningCredentials& admin, const std::string& role,
                             const std::string& policy_name, const std::string& document);
  // Deletes the role's inline policies, then the role; a missing role is no error.
  util::Status DeleteRole(const s3::SigningCredentials& admin, const std::string& role);

  // Creates the bucket with the settings; one the tenant has already is
  // reused. True when the bucket was made now.
  util::Result<bool> CreateBucket(const s3::SigningCredentials& admin, const std::string& bucket,
                                  const BucketSettings& settings);
  // "Enabled" or "Suspended".
  util::Status SetVersioning(const s3::SigningCredentials& admin, const std::string& bucket, const std::string& status);
  // Sets the default retention of a bucket with object lock (none when the
  // settings' mode is empty).
  util::Status SetDefaultRetention(const s3::SigningCredentials& admin, const std::string& bucket,
                                   const BucketSettings& settings);
  // Deletes the bucket when it is empty: true when it is gone (or was not
  // there), false when it still holds objects.
  util::Result<bool> DeleteBucket(const s3::SigningCredentials& admin, const std::string& bucket);

 private:
  // Signs the request with `credentials` for `service` ("s3" or "iam") and sends it.
  util::Result<net::Response> Send(net::Request request, const s3::SigningCredentials& credentials,
                                   std::string_view service);
  // An IAM action: a form POST to the endpoint's root.
  util::Result<net::Response> Iam(const s3::SigningCredentials& credentials,
                                  const std::vector<std::pair<std::string, std::string>>& params);
  std::string BucketUrl(const std::string& bucket, std::string_view query = {}) const;

  ObjectStoreConfig config_;
  net::HttpTransport http_;
  std::map<std::string, s3::SigningCredentials> tenant_admins_;  // by tenant
};

// The write hook of the control plane for Buckets, acting while a store is
// configured ("object_store"); without one Buckets are plain objects.
//  - create: the bucket in the workspace's tenant (versioning, object lock and
//    default retention from the spec), then the owners' roles; on a failure
//    the write is refused with a 500 and a bucket made for it is removed.
//  - update: versioning and retention follow the spec; when the owners change,
//    so do the roles of the users added and removed.
//  - delete: an empty bucket is deleted and its owners' roles follow; one that
//    holds objects stays, and so does the object, marked for deletion (a
//    deletionTimestamp and a Ready condition "False", reason BucketNotEmpty)
//    until a later delete finds the bucket empty.
// A User owner's role "<user>STS" trusts this platform's issuer for the
// user's subject and allows s3:* on every bucket of the tenant the user owns;
// a user who owns none has no role. Owners that are service accounts or users
// the platform does not know get no role.
class BucketStoreHook : public KcpWriteHook {
 public:
  // `issuer_url` and `jwk` (of the signing key, with its x5c certificate):
  // the issuer the store's providers are registered for.
  BucketStoreHook(Platform& platform, std::string issuer_url, const nlohmann::json& jwk);

  std::optional<ApiError> BeforeWrite(const std::string& ws, const KcpKind& kind, const nlohmann::json* previous,
                                      nlohmann::json& object,
                                      const std::vector<const nlohmann::json*>& siblings) override;
  Outcome<DeleteDecision> BeforeDelete(const std::string& ws, const KcpKind& kind, nlohmann::json& object,
                                       const std::vector<const nlohmann::json*>& siblings) override;

 private:
  // The admin client for the configured store, made anew when the
  // configuration names another store.
  ObjectStoreAdmin& Admin(const ObjectStoreConfig& store);
  // Gives each of `users` the role for the buckets it owns among `buckets`
  // (none: no role).
  util::Status SyncRoles(const FakeConfig& config, const std::string& tenant, const s3::SigningCredentials& admin,
                         const std::set<std::string>& users, const std::vector<const nlohmann::json*>& buckets);

  Platform& platform_;
  const std::string issuer_url_;
  const std::string thumbprint_;
  std::unique_ptr<ObjectStoreAdmin> admin_;
  // Tenants (with the client id) whose provider is registered in the current store.
  std::set<std::string> registered_;
};

}  // namespace orbika::fakes
