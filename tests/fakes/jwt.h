#pragma once
// JSON Web Tokens for the fake platform: an RSA signing key with its published
// forms (JWK with an x5c certificate), compact JWS signing (RS256, and the
// deliberately bad forms the fault switches need: HS256 and "none"), decoding,
// and RS256 verification for the services that accept the issuer's tokens.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(readability-identifier-naming): OpenSSL's own name

namespace orbika::fakes {

// The parts of a compact JWS. `signing_input` is "header.payload" as received.
struct DecodedJwt {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signing_input;
  std::string signature;  // raw bytes
};

// Splits and decodes a compact JWS without checking its signature; nullopt
// when it is not three base64url parts of which the first two are JSON objects.
std::optional<DecodedJwt> DecodeJwt(std::string_view token);

// "base64url(header).base64url(claims)".
std::string SigningInput(const nlohmann::json& header, const nlohmann::json& claims);

// HMAC-SHA256 over the signing input with `secret`, as a compact JWS.
std::string SignHs256(const nlohmann::json& header, const nlohmann::json& claims, std::string_view secret);

// An RSA-2048 key. Copies share the key.
class SigningKey {
 public:
  static util::Result<SigningKey> Generate();
  // A key saved before: its private key in PEM form and the base64 DER
  // certificate of its JWK (the published key set stays the same).
  static util::Result<SigningKey> FromSaved(const std::string& private_pem, const std::string& certificate);

  // The private key in PEM (PKCS#8) form, for saving.
  std::string PrivatePem() const;
  // The base64 DER certificate of the JWK's x5c.
  std::string Certificate() const { return jwk_["x5c"][0].get<std::string>(); }

  // RFC 7638 thumbprint of the public key, base64url.
  const std::string& kid() const { return kid_; }
  // {"kty","kid","use":"sig","alg":"RS256","n","e","x5c":[self-signed cert]}.
  const nlohmann::json& jwk() const { return jwk_; }
  // The public key in PEM (SubjectPublicKeyInfo) form.
  const std::string& public_pem() const { return public_pem_; }

  // RS256 signature over the signing input of header and claims.
  std::string SignRs256(const nlohmann::json& header, const nlohmann::json& claims) const;
  // Decodes the token and checks that it is RS256-signed by this key (header
  // alg RS256, signature valid); the claims are not checked.
  std::optional<DecodedJwt> VerifyRs256(std::string_view token) const;

 private:
  // Fills the published forms of `raw` (taken over); a new certificate when
  // `certificate` is empty.
  static util::Result<SigningKey> FromKey(EVP_PKEY* raw, const std::string& certificate);

  std::shared_ptr<EVP_PKEY> key_;
  std::string kid_;
  nlohmann::json jwk_;
  std::string public_pem_;
};

}  // namespace orbika::fakes
