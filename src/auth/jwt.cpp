/*
 * Checks signed ID tokens against a provider's published keys. ParseKeySet turns a JWKS document
 * into OpenSSL public keys; VerifyIdToken splits a compact token, picks a row of the algorithm
 * table by the header's alg, tries the fitting keys and looks at issuer, audience and times only
 * after a signature has matched. The table ties a name to its digest, padding scheme and curve, so
 * an algorithm without a row cannot be used whatever the caller allows. Failures come back as
 * Error values that say which step refused the input.
 */
#include "auth/jwt.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cmath>

#include "auth/encoding.h"
#include "util/bounds.h"
#include "util/time.h"

namespace orbika::auth {
namespace {

using util::Error;
using util::Result;
using Clock = std::chrono::system_clock;

// How far in the future a not-before time may be (clock skew between us and
// the identity provider).
constexpr auto kAllowedNbfSkew = std::chrono::minutes(5);

// The RSA rows leave curve null and coord_size 0, so read those two only once scheme is known to
// be kEcdsa.
struct AlgInfo {
  const char* name;
  const EVP_MD* (*digest)();
  enum { kPkcs1, kPss, kEcdsa } scheme;
  const char* curve;  // EC only
  size_t coord_size;  // EC only: bytes of r and of s
};

// A new row also appears in SupportedSigningAlgorithms. An ECDSA row needs its curve in EcKey as
// well, with the same byte size, or no parsed key could ever match it.
const AlgInfo kAlgs[] = {
    {"RS256", EVP_sha256, AlgInfo::kPkcs1, nullptr, 0},  {"RS384", EVP_sha384, AlgInfo::kPkcs1, nullptr, 0},
    {"RS512", EVP_sha512, AlgInfo::kPkcs1, nullptr, 0},  {"PS256", EVP_sha256, AlgInfo::kPss, nullptr, 0},
    {"PS384", EVP_sha384, AlgInfo::kPss, nullptr, 0},    {"PS512", EVP_sha512, AlgInfo::kPss, nullptr, 0},
    {"ES256", EVP_sha256, AlgInfo::kEcdsa, "P-256", 32}, {"ES384", EVP_sha384, AlgInfo::kEcdsa, "P-384", 48},
};

// The match is exact and case-sensitive: "rs256" and "none" both give null. The result points into
// the static table and never dangles.
const AlgInfo* FindAlg(std::string_view name) {
  for (const auto& a : kAlgs) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

// Makes an OpenSSL free function part of the pointer's type, so the aliases below release their
// object on every early return.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Builds a public key from the parameters collected in `bld`, which the caller still owns. Null
// stands for any failure, and the caller picks the message. The shared_ptr carries EVP_PKEY_free,
// so copies of a JsonWebKey share one key and the last copy frees it.
std::shared_ptr<EVP_PKEY> PkeyFromData(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// A member of another type counts as absent: {"kid": 7} reads like a key without a kid.
std::optional<std::string> StringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent, non-string and empty text are reported as missing; text that is not base64url, or that
// decodes to no bytes, is malformed.
Result<std::string> DecodedMember(const nlohmann::json& jwk, const char* name, const std::string& what) {
  auto text = StringMember(jwk, name);
  if (!text || text->empty()) return Error(fmt::format("oidc: invalid {} key: missing {}", what, Quote(name)));
  auto bytes = Base64UrlDecode(*text);
  if (!bytes || bytes->empty()) return Error(fmt::format("oidc: invalid {} key: malformed {}", what, Quote(name)));
  return *bytes;
}

// A JWK holds modulus and exponent as big-endian bytes, the form BN_bin2bn reads. The common
// exponent "AQAB" decodes to 01 00 01, which is 65537.
Result<std::shared_ptr<EVP_PKEY>> RsaKey(const nlohmann::json& jwk) {
  auto n = DecodedMember(jwk, "n", "RSA");
  if (!n) return n.error();
  auto e = DecodedMember(jwk, "e", "RSA");
  if (!e) return e.error();
  BnPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr));
  BnPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr));
  // The builder only refers to the two numbers until PkeyFromData converts it, so bn_n and bn_e
  // must live past that call.
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Error("oidc: invalid RSA key: cannot build the key");
  }
  auto key = PkeyFromData("RSA", bld.get());
  if (!key) return Error("oidc: invalid RSA key: cannot build the key");
  return key;
}

// Maps the JWK curve name to OpenSSL's group name and to the exact byte length of a coordinate.
// Curves other than these two are an error, not a skipped key.
Result<std::shared_ptr<EVP_PKEY>> EcKey(const nlohmann::json& jwk, const std::string& crv) {
  const char* group;
  size_t size;
  if (crv == "P-256") {
    group = "prime256v1", size = 32;
  } else if (crv == "P-384") {
    group = "secp384r1", size = 48;
  } else {
    return Error(fmt::format("oidc: invalid EC key: unsupported curve {}", Quote(crv)));
  }
  auto x = DecodedMember(jwk, "x", "EC");
  if (!x) return x.error();
  auto y = DecodedMember(jwk, "y", "EC");
  if (!y) return y.error();
  // Coordinates keep their leading zero bytes in a JWK, so a P-256 x of 31 bytes is refused rather
  // than padded.
  if (x->size() != size || y->size() != size) return Error("oidc: invalid EC key: coordinates do not fit the curve");
  // The uncompressed point form: byte 04, then x, then y, 65 bytes for P-256 and 97 for P-384.
  // Nothing marks where x ends, which is why both lengths are checked first.
  std::string point = "\x04" + *x + *y;
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return Error("oidc: invalid EC key: cannot build the key");
  }
  // Building the key decodes the point, which fails for a point off the curve.
  auto key = PkeyFromData("EC", bld.get());
  if (!key) return Error("oidc: invalid EC key: the point is not on the curve");
  return key;
}

// A key that names an alg serves that one only: an RSA key marked RS256 is not tried for PS256. A
// key without one is matched by type and, for EC, by curve.
bool KeyFits(const JsonWebKey& key, const AlgInfo& alg) {
  if (!key.alg.empty() && key.alg != alg.name) return false;
  if (alg.scheme == AlgInfo::kEcdsa) return key.kty == "EC" && key.crv == alg.curve;
  return key.kty == "RSA";
}

// JWS ECDSA signatures are r||s, each padded to the coordinate size; OpenSSL
// verifies the DER form.
std::optional<std::string> EcdsaToDer(std::string_view raw, size_t coord_size) {
  // For ES256 this demands exactly 64 bytes, 32 for r and 32 for s. Shorter input would make the
  // two reads below run past its end.
  if (raw.size() != 2 * coord_size) return std::nullopt;
  auto* data = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(data, int(coord_size), nullptr);
  BIGNUM* s = BN_bin2bn(data + coord_size, int(coord_size), nullptr);
  EcSigPtr sig(ECDSA_SIG_new());
  // `sig` does not own r and s yet, so this path frees them by hand. BN_free accepts null, so it
  // does not matter which allocation failed.
  if (!r || !s || !sig) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  ECDSA_SIG_set0(sig.get(), r, s);  // takes ownership of r and s
  // A null `der` makes i2d_ECDSA_SIG allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

// Any OpenSSL failure counts as a mismatch, so the caller simply goes on to the next key. The key
// must have passed KeyFits for `alg`; that pairing is not checked again here.
bool VerifyWith(const AlgInfo& alg, EVP_PKEY* key, std::string_view signed_part, std::string_view signature) {
  // Declared outside the branch because `signature` is a view and points into it until the final
  // call.
  std::string der;
  if (alg.scheme == AlgInfo::kEcdsa) {
    auto converted = EcdsaToDer(signature, alg.coord_size);
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, alg.digest(), nullptr, key) != 1) return false;
  // RSA keys default to PKCS #1 v1.5 padding, so only the PS algorithms need settings. The salt
  // must be as long as the digest, 32 bytes for PS256. `pctx` belongs to `md` and is not freed
  // separately.
  if (alg.scheme == AlgInfo::kPss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return false;
    }
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// Depth is checked on the bytes before the parser sees them. With exceptions off, a syntax error
// gives a discarded value, so the one is_object test refuses bad JSON as well as arrays and plain
// values.
Result<nlohmann::json> DecodeJsonPart(std::string_view part, const char* what) {
  auto bytes = Base64UrlDecode(part);
  if (!bytes) return Error(fmt::format("oidc: malformed jwt: {} is not valid base64url", what));
  if (!util::CheckJsonDepth(*bytes)) return Error(fmt::format("oidc: malformed jwt: {} nests too deep", what));
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return Error(fmt::format("oidc: malformed jwt: {} is not a JSON object", what));
  return value;
}

// Gives nullopt both for an absent or null claim and for one that is not a finite number; only the
// latter sets `malformed`. The flag is never cleared here, so start it as false and test it after
// each call.
std::optional<Clock::time_point> TimeClaim(const nlohmann::json& claims, const char* name, bool& malformed) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::nullopt;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    malformed = true;
    return std::nullopt;
  }
  const double seconds = it->is_number_unsigned()  ? double(it->get<uint64_t>())
                         : it->is_number_integer() ? double(it->get<int64_t>())
                                                   : it->get<double>();
  // A time beyond the clock's range is held inside it rather than overflowing.
  return util::TimeFromUnixSeconds(seconds);
}

}  // namespace

// Built once, on the first call, in table order; the reference stays valid afterwards.
const std::vector<std::string>& SupportedSigningAlgorithms() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> out;
    for (const auto& a : kAlgs) out.emplace_back(a.name);
    return out;
  }();
  return kNames;
}

// One malformed RSA or EC signing key fails the whole set, while skipped entries do not. The set
// can therefore come back empty without an error, and VerifyIdToken then refuses every token.
util::Result<KeySet> ParseKeySet(std::string_view json) {
  if (auto deep = util::CheckJsonDepth(json); !deep) return Error::Wrap("oidc: failed to decode keys", deep.error());
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // operator[] on a non-const object would insert a missing member, so contains has to come first.
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return Error("oidc: failed to decode keys: not a JSON Web Key Set");
  }
  KeySet set;
  for (const auto& jwk : doc["keys"]) {
    if (!jwk.is_object()) continue;
    auto use = StringMember(jwk, "use");
    // A key without "use" is taken as a signing key. The test precedes the decoding, so a
    // malformed encryption key does not fail the set.
    if (use && *use != "sig") continue;
    JsonWebKey key;
    key.kty = StringMember(jwk, "kty").value_or("");
    key.kid = StringMember(jwk, "kid").value_or("");
    key.alg = StringMember(jwk, "alg").value_or("");
    if (key.kty == "RSA") {
      auto pkey = RsaKey(jwk);
      if (!pkey) return pkey.error();
      key.key = std::move(*pkey);
    } else if (key.kty == "EC") {
      key.crv = StringMember(jwk, "crv").value_or("");
      auto pkey = EcKey(jwk, key.crv);
      if (!pkey) return pkey.error();
      key.key = std::move(*pkey);
    } else {
      continue;  // symmetric or other key types cannot sign ID tokens for us
    }
    set.keys.push_back(std::move(key));
  }
  return set;
}

// The parts are views into `raw`, which must outlive the call. The first failure ends the checks,
// so an error about issuer, audience or time implies that the signature matched.
util::Result<nlohmann::json> VerifyIdToken(std::string_view raw, const KeySet& keys, const IdTokenCheck& check) {
  size_t dot1 = raw.find('.');
  // Without a first dot the second search is skipped, as npos + 1 would wrap to 0. For "aa.bb.cc"
  // the dots are at 2 and 5.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || raw.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("oidc: malformed jwt: compact JWS format must have three parts");
  }
  auto header = DecodeJsonPart(raw.substr(0, dot1), "header");
  if (!header) return header.error();
  auto alg_name = StringMember(*header, "alg");
  if (!alg_name) return Error("oidc: malformed jwt: header has no \"alg\"");
  const AlgInfo* alg = FindAlg(*alg_name);
  // The name must be in both the table and the caller's list, so an empty list refuses every
  // token.
  bool allowed = alg != nullptr &&
                 std::find(check.algorithms.begin(), check.algorithms.end(), *alg_name) != check.algorithms.end();
  if (!allowed) {
    return Error(fmt::format("oidc: id token signed with unsupported algorithm, expected {} got {}",
                             QuoteList(check.algorithms), Quote(*alg_name)));
  }
  auto claims = DecodeJsonPart(raw.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
  if (!claims) return claims.error();
  auto signature = Base64UrlDecode(raw.substr(dot2 + 1));
  if (!signature || signature->empty()) return Error("oidc: malformed jwt: signature is not valid base64url");

  std::string kid = StringMember(*header, "kid").value_or("");
  // The signature covers the encoded text as received, so this is cut from `raw`; re-encoding the
  // decoded JSON could give other bytes.
  std::string_view signed_part = raw.substr(0, dot2);
  bool kid_found = false;
  bool verified = false;
  for (const auto& key : keys.keys) {
    if (!kid.empty() && key.kid != kid) continue;
    // Set before the fit test, so a key with the right kid but the wrong type is reported as a
    // mismatch, not as an unknown kid. The loop goes on after it, as another key may share that
    // kid.
    kid_found = true;
    if (!KeyFits(key, *alg)) continue;
    if (VerifyWith(*alg, key.key.get(), signed_part, *signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    if (!kid.empty() && !kid_found) {
      return Error(
          fmt::format("oidc: failed to verify signature: no key with kid {} in the provider's key set", Quote(kid)));
    }
    return Error("oidc: failed to verify signature: the signature does not match the provider's keys");
  }

  auto iss = StringMember(*claims, "iss").value_or("");
  if (iss != check.issuer) {
    return Error(fmt::format("oidc: id token issued by a different provider, expected {} got {}", Quote(check.issuer),
                             Quote(iss)));
  }

  // A single string and a list end up in the same vector. An absent or null "aud" leaves it empty,
  // which fails the search below.
  std::vector<std::string> audience;
  if (auto it = claims->find("aud"); it != claims->end()) {
    if (it->is_string()) {
      audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Error("oidc: malformed jwt: \"aud\" is not a string or a list of strings");
        audience.push_back(a.get<std::string>());
      }
    } else if (!it->is_null()) {
      return Error("oidc: malformed jwt: \"aud\" is not a string or a list of strings");
    }
  }
  if (std::find(audience.begin(), audience.end(), check.client_id) == audience.end()) {
    return Error(fmt::format("oidc: expected audience {} got {}", Quote(check.client_id), QuoteList(audience)));
  }

  // One flag can serve both claims because a malformed "exp" returns before "nbf" is read.
  bool malformed = false;
  auto exp = TimeClaim(*claims, "exp", malformed);
  if (malformed) return Error("oidc: malformed jwt: \"exp\" is not a number");
  if (!exp) return Error("oidc: malformed jwt: missing \"exp\" claim");
  // Expiry has no leeway: a token that expires at 12:00:00 still passes at that instant and fails
  // right after it.
  if (*exp < check.now)
    return Error(fmt::format("oidc: token is expired (Token Expiry: {})", util::FormatRfc3339Utc(*exp)));

  auto nbf = TimeClaim(*claims, "nbf", malformed);
  if (malformed) return Error("oidc: malformed jwt: \"nbf\" is not a number");
  // At 12:00 a token valid from 12:05 passes and one valid from 12:06 does not. An absent "nbf"
  // sets no limit.
  if (nbf && *nbf > check.now + kAllowedNbfSkew) {
    return Error(fmt::format("oidc: current time {} before the nbf (not before) time: {}",
                             util::FormatRfc3339Utc(check.now), util::FormatRfc3339Utc(*nbf)));
  }
  return std::move(*claims);
}

}  // namespace orbika::auth
