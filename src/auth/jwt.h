#pragma once
// ID-token verification: JSON Web Key sets (RSA and EC public keys) and compact
// JWS tokens signed with RS256/384/512, PS256/384/512 or ES256/384. Unsigned
// ("none") and HMAC tokens are refused.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(readability-identifier-naming): OpenSSL's own name

namespace orbika::auth {

// The signature algorithms accepted for ID tokens.
const std::vector<std::string>& SupportedSigningAlgorithms();

struct JsonWebKey {
  std::string kid;  // may be empty
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // may be empty (any algorithm fitting the key type)
  std::string crv;  // EC keys: "P-256" or "P-384"
  std::shared_ptr<EVP_PKEY> key;
};

struct KeySet {
  std::vector<JsonWebKey> keys;
};

// Parses a JWKS document ({"keys": [...]}). Keys of other types or uses
// (encryption keys, symmetric keys) are skipped; a malformed RSA or EC key is
// an error.
util::Result<KeySet> ParseKeySet(std::string_view json);

struct IdTokenCheck {
  std::string issuer;                   // iss must equal this
  std::string client_id;                // aud must contain this
  std::vector<std::string> algorithms;  // allowed header algorithms
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Verifies a compact JWS ID token: algorithm, signature (with the key named by
// `kid`, or any key when the header has none), issuer, audience, expiry and a
// not-before time at most 5 minutes ahead. Returns the claims.
util::Result<nlohmann::json> VerifyIdToken(std::string_view raw, const KeySet& keys, const IdTokenCheck& check);

}  // namespace orbika::auth
