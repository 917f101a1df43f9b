#pragma once
// Test-side token maker: keys generated with OpenSSL, their public JWKs, and a
// small compact-JWS signer (including deliberately bad forms: "none", HS256).

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(readability-identifier-naming): OpenSSL's own name

namespace orbika::auth::testing {

class TestKey {
 public:
  static TestKey Rsa(std::string kid);                    // 2048 bits
  static TestKey Ec(std::string kid, const char* curve);  // "P-256" or "P-384"

  const std::string& kid() const { return kid_; }
  // The public key as a JWK object (with "kid", "use": "sig").
  nlohmann::json PublicJwk() const;
  // Signs header.payload with `alg` (RS*, PS*, ES*); the header gets "alg",
  // "typ" and, unless `kid` is empty, "kid".
  std::string Sign(const std::string& alg, const nlohmann::json& claims, const std::string& kid) const;
  std::string Sign(const std::string& alg, const nlohmann::json& claims) const { return Sign(alg, claims, kid_); }

 private:
  std::string kid_;
  std::string crv_;
  std::shared_ptr<EVP_PKEY> key_;
};

// An unsigned token ("alg": "none", empty signature).
std::string UnsignedToken(const nlohmann::json& claims);
// An HS256 token whose secret is `secret`.
std::string HmacToken(const nlohmann::json& claims, const std::string& secret, const std::string& kid);

// Seconds since the Unix epoch, `offset` from now.
int64_t UnixIn(std::chrono::seconds offset);

}  // namespace orbika::auth::testing
