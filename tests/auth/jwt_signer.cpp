/*
 * Makes compact JWS tokens for the auth tests, from generated OpenSSL keys or, for the two forms
 * that need no key pair, from claims alone. Signing runs one way throughout: Header and Part
 * encode the two JSON halves, the text joined by a dot is what gets signed, and the encoded
 * signature follows a second dot. A TestKey with an empty crv_ is an RSA key; PublicJwk branches
 * on that, while Sign picks digest, padding and signature format from the algorithm name.
 */
#include "jwt_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "auth/encoding.h"

namespace orbika::auth::testing {
namespace {

std::string Part(const nlohmann::json& j) { return Base64UrlEncode(j.dump()); }

nlohmann::json Header(const std::string& alg, const std::string& kid) {
  nlohmann::json h = {{"alg", alg}, {"typ", "JWT"}};
  if (!kid.empty()) h["kid"] = kid;
  return h;
}

// Big-endian bytes, filled with zeros on the left up to pad_to. Without padding a value with a
// leading zero byte would come out short, which EC coordinates and signature halves must not do.
// RSA numbers use the default 0 and stay minimal: an exponent of 65537 gives three bytes.
std::string BnBytes(const BIGNUM* bn, size_t pad_to = 0) {
  size_t len = std::max(size_t(BN_num_bytes(bn)), pad_to);
  std::string out(len, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), int(len));
  return out;
}

// The hash depends only on what follows the two-letter prefix, so RS256, PS256 and ES256 all give
// SHA-256.
const EVP_MD* Digest(const std::string& alg) {
  auto bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  throw std::runtime_error("unknown algorithm " + alg);
}

}  // namespace

TestKey TestKey::Rsa(std::string kid) {
  TestKey k;
  k.kid_ = std::move(kid);
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("RSA key generation failed");
  return k;
}

TestKey TestKey::Ec(std::string kid, const char* curve) {
  TestKey k;
  k.kid_ = std::move(kid);
  k.crv_ = curve;
  const char* group = k.crv_ == "P-256" ? "P-256" : "P-384";
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group), EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("EC key generation failed");
  return k;
}

nlohmann::json TestKey::PublicJwk() const {
  nlohmann::json jwk = {{"kid", kid_}, {"use", "sig"}};
  if (crv_.empty()) {
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    jwk["kty"] = "RSA";
    jwk["n"] = Base64UrlEncode(BnBytes(n));
    jwk["e"] = Base64UrlEncode(BnBytes(e));
    BN_free(n);
    BN_free(e);
  } else {
    // Bytes in one coordinate: 256 / 8 = 32 or 384 / 8 = 48.
    size_t size = crv_ == "P-256" ? 32 : 48;
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    jwk["kty"] = "EC";
    jwk["crv"] = crv_;
    jwk["x"] = Base64UrlEncode(BnBytes(x, size));
    jwk["y"] = Base64UrlEncode(BnBytes(y, size));
    BN_free(x);
    BN_free(y);
  }
  return jwk;
}

std::string TestKey::Sign(const std::string& alg, const nlohmann::json& claims, const std::string& kid) const {
  std::string input = Part(Header(alg, kid)) + "." + Part(claims);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(md, &pctx, Digest(alg), nullptr, key_.get());
  // PS* needs PSS padding set before any data is signed, with a salt as long as the digest (32
  // bytes for PS256). RS* keeps OpenSSL's PKCS #1 v1.5 default.
  if (alg[0] == 'P') {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  // The call with a null buffer only reports the largest possible size. A DER-encoded ECDSA
  // signature can be shorter, hence the resize after the real call.
  size_t len = 0;
  auto* data = reinterpret_cast<const unsigned char*>(input.data());
  EVP_DigestSign(md, nullptr, &len, data, input.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size()) != 1) {
    EVP_MD_CTX_free(md);
    throw std::runtime_error("signing failed");
  }
  EVP_MD_CTX_free(md);
  sig.resize(len);
  if (alg[0] == 'E') {
    // DER ECDSA-Sig-Value -> fixed-size r||s.
    size_t size = crv_ == "P-256" ? 32 : 48;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    // es still owns r and s, so both are copied out before it is freed. The result is 64 bytes for
    // P-256 and 96 for P-384.
    sig = BnBytes(ECDSA_SIG_get0_r(es), size) + BnBytes(ECDSA_SIG_get0_s(es), size);
    ECDSA_SIG_free(es);
  }
  return input + "." + Base64UrlEncode(sig);
}

// The last dot leaves an empty third part, so the token still splits into three.
std::string UnsignedToken(const nlohmann::json& claims) { return Part(Header("none", "")) + "." + Part(claims) + "."; }

std::string HmacToken(const nlohmann::json& claims, const std::string& secret, const std::string& kid) {
  std::string input = Part(Header("HS256", kid)) + "." + Part(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

int64_t UnixIn(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

}  // namespace orbika::auth::testing
