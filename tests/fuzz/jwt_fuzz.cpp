// Fuzzes ID-token verification and the reading of JSON Web Key sets.
//
// Keys are generated once per process (RSA 2048 and EC P-256) and published
// as a key set read by the real parser. The first byte picks the mode:
//   0  the rest is the token's claims (JSON text), signed with a supported
//      algorithm (the second byte picks which): a token that verifies has
//      exactly those claims, our issuer, our audience and an expiry not
//      before now;
//   1  the rest is the token's header, over fixed valid claims, signed with
//      the algorithm the header names when it is one of ours: a token that
//      verifies names an allowed algorithm;
//   2  the rest is a whole token, checked against our key set;
//   3  the rest is a key set, against which a token signed with our EC key
//      is checked: it verifies only when the set holds that very key.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/encoding.h"
#include "auth/jwt.h"
#include "fuzz_check.h"

namespace {

using namespace orbika;
using fuzz::Fail;

constexpr const char* kIssuer = "https://authn.example/realms/orbika-customer";
constexpr const char* kClient = "orbika-cluster-client";
constexpr int64_t kNow = 1700000000;

struct Keys {
  std::shared_ptr<EVP_PKEY> rsa;
  std::shared_ptr<EVP_PKEY> ec;
  std::string jwks;
  auth::KeySet set;
};

std::string BigNum(EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) std::abort();
  std::string out(static_cast<size_t>(pad > 0 ? pad : BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return auth::Base64UrlEncode(out);
}

const Keys& TheKeys() {
  static const Keys keys = [] {
    Keys k;
    k.rsa.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    k.ec.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!k.rsa || !k.ec) std::abort();
    nlohmann::json rsa = {{"kty", "RSA"},
                          {"kid", "rsa-1"},
                          {"use", "sig"},
                          {"n", BigNum(k.rsa.get(), OSSL_PKEY_PARAM_RSA_N, 0)},
                          {"e", BigNum(k.rsa.get(), OSSL_PKEY_PARAM_RSA_E, 0)}};
    nlohmann::json ec = {{"kty", "EC"},
                         {"kid", "ec-1"},
                         {"crv", "P-256"},
                         {"x", BigNum(k.ec.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32)},
                         {"y", BigNum(k.ec.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32)}};
    k.jwks = nlohmann::json{{"keys", {rsa, ec}}}.dump();
    auto set = auth::ParseKeySet(k.jwks);
    if (!set.ok() || set->keys.size() != 2) std::abort();
    k.set = std::move(*set);
    return k;
  }();
  return keys;
}

// The JWS signature of `input` with the named algorithm (RS/PS/ES 256).
std::string Sign(std::string_view alg, std::string_view input) {
  const Keys& keys = TheKeys();
  const bool ec = alg == "ES256";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, ec ? keys.ec.get() : keys.rsa.get()) != 1) {
    std::abort();
  }
  if (alg == "PS256") {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) std::abort();
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) {
    std::abort();
  }
  sig.resize(len);
  if (!ec) return sig;
  // DER to the JWS form r||s.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (parsed == nullptr) std::abort();
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(parsed);
  return raw;
}

std::string Token(std::string_view alg, std::string_view header, std::string_view claims) {
  std::string input = auth::Base64UrlEncode(header) + "." + auth::Base64UrlEncode(claims);
  return input + "." + auth::Base64UrlEncode(Sign(alg, input));
}

auth::IdTokenCheck Check() {
  auth::IdTokenCheck check;
  check.issuer = kIssuer;
  check.client_id = kClient;
  check.algorithms = auth::SupportedSigningAlgorithms();
  check.now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  return check;
}

std::string ValidClaims() {
  return nlohmann::json{{"iss", kIssuer}, {"aud", kClient}, {"sub", "alice"}, {"exp", kNow + 300}, {"iat", kNow}}
      .dump();
}

void FuzzClaims(uint8_t pick, std::string_view claims) {
  static constexpr std::string_view kAlgs[] = {"ES256", "RS256", "PS256"};
  const std::string_view alg = kAlgs[pick % 3];
  const std::string kid = alg == "ES256" ? "ec-1" : "rsa-1";
  const std::string header = nlohmann::json{{"alg", alg}, {"kid", kid}, {"typ", "JWT"}}.dump();
  auto verified = auth::VerifyIdToken(Token(alg, header, claims), TheKeys().set, Check());
  if (!verified.ok()) return;
  const nlohmann::json parsed = nlohmann::json::parse(claims, nullptr, false);
  if (*verified != parsed) Fail("the verified claims differ from the token's", claims, verified->dump());
  if (parsed.value("iss", nlohmann::json()) != kIssuer) Fail("a token of another issuer verified", claims);
  const nlohmann::json aud = parsed.value("aud", nlohmann::json());
  const bool ours = aud == kClient || (aud.is_array() && std::find(aud.begin(), aud.end(), kClient) != aud.end());
  if (!ours) Fail("a token for another audience verified", claims);
  const nlohmann::json exp = parsed.value("exp", nlohmann::json());
  if (!exp.is_number() || exp.get<double>() < static_cast<double>(kNow)) Fail("an expired token verified", claims);
}

void FuzzHeader(std::string_view header) {
  const nlohmann::json parsed = nlohmann::json::parse(header, nullptr, false);
  std::string alg = "ES256";
  if (parsed.is_object() && parsed.contains("alg") && parsed["alg"].is_string()) {
    const std::string named = parsed["alg"].get<std::string>();
    if (named == "RS256" || named == "PS256") alg = named;
  }
  auto verified = auth::VerifyIdToken(Token(alg, header, ValidClaims()), TheKeys().set, Check());
  if (!verified.ok()) return;
  const auto& allowed = auth::SupportedSigningAlgorithms();
  if (!parsed.is_object() || !parsed.contains("alg") || !parsed["alg"].is_string() ||
      std::find(allowed.begin(), allowed.end(), parsed["alg"].get<std::string>()) == allowed.end()) {
    Fail("a token whose header names no allowed algorithm verified", header);
  }
}

void FuzzKeySet(std::string_view jwks) {
  auto set = auth::ParseKeySet(jwks);
  if (!set.ok()) return;
  static const std::string token =
      Token("ES256", nlohmann::json{{"alg", "ES256"}, {"typ", "JWT"}}.dump(), ValidClaims());
  auto verified = auth::VerifyIdToken(token, *set, Check());
  if (!verified.ok()) return;
  for (const auth::JsonWebKey& key : set->keys) {
    if (key.key && EVP_PKEY_eq(key.key.get(), TheKeys().ec.get()) == 1) return;
  }
  Fail("a token verified with a key set that lacks its key", jwks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0:
      FuzzClaims(data[1], rest);
      break;
    case 1:
      FuzzHeader(rest);
      break;
    case 2:
      (void)auth::VerifyIdToken(rest, TheKeys().set, Check());
      break;
    default:
      FuzzKeySet(rest);
      break;
  }
  return 0;
}
