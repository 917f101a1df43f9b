/*
 * Builds, signs and checks compact JWTs (header.claims.signature, each part URL-safe base64) with
 * OpenSSL, and keeps the RSA key used for the RS256 ones. A key is either generated or restored
 * from PEM; both ways end in one function that derives the key ID, the JWK and the public PEM from
 * it. Signing and verifying work on the exact text of the first two parts, so that text is built
 * once or cut from the token, not serialised again. Failures come back as error results, nullopt
 * or an empty or unsigned string.
 */
#include "jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "codec.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

util::Error OpenSslError(std::string_view what) { return util::Error(std::string(what) + " failed"); }

// Big-endian bytes without leading zeros, the form a JWK wants: the exponent 65537 gives 01 00 01,
// "AQAB" once encoded. OpenSSL allocates the number because `bn` starts null, so it is freed here.
std::optional<std::string> BigNumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return std::nullopt;
  std::string out(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// A self-signed certificate for the key, base64 DER, for the JWK's x5c chain.
std::optional<std::string> SelfSignedCertificate(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return std::nullopt;
  // Version numbers count from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  std::string serial = RandomToken(8);
  // Uses the first 8 characters of the token's text, not its 8 random bytes. They are ASCII, so
  // the top bit is clear and the serial is positive.
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 8, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a verifier whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orbika-customer"), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-signed. The signature covers every field, so all of them
  // must be set before it is made.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::nullopt;
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(size_t(len), '\0');
  // i2d_X509 advances the pointer it is given, hence a separate one; the earlier call with null
  // only measured the length.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return Base64Encode(der);
}

}  // namespace

std::string SigningInput(const Json& header, const Json& claims) {
  return Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
}

// Splits and decodes only; the signature is not checked here. Exactly two dots are required: for
// "aa.bb.cc" a is 2 and b is 5, so the signing input is "aa.bb".
std::optional<DecodedJwt> DecodeJwt(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto header = Base64Decode(token.substr(0, a));
  auto claims = Base64Decode(token.substr(a + 1, b - a - 1));
  auto signature = Base64Decode(token.substr(b + 1));
  if (!header || !claims || !signature) return std::nullopt;
  DecodedJwt out;
  // With exceptions off, bad JSON yields a discarded value, which the is_object test below turns
  // away.
  out.header = Json::parse(*header, nullptr, false);
  out.claims = Json::parse(*claims, nullptr, false);
  if (!out.header.is_object() || !out.claims.is_object()) return std::nullopt;
  out.signing_input = std::string(token.substr(0, b));
  out.signature = std::move(*signature);
  return out;
}

// The header is used as given, so the caller must put the matching "alg" in it.
std::string SignHs256(const Json& header, const Json& claims, std::string_view secret) {
  std::string input = SigningInput(header, claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &mac_len);
  return input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

util::Result<SigningKey> SigningKey::Generate() {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) return OpenSslError("RSA key generation");
  return FromKey(raw, "");
}

util::Result<SigningKey> SigningKey::FromSaved(const std::string& private_pem, const std::string& certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_pem.data(), int(private_pem.size())), BIO_free);
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (raw == nullptr || EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
    EVP_PKEY_free(raw);
    return util::Error("the saved signing key is not an RSA private key in PEM form");
  }
  // An empty certificate would make FromKey create a new one, so a restored key would publish a
  // different x5c under the same kid.
  if (certificate.empty()) {
    EVP_PKEY_free(raw);
    return util::Error("the saved signing key has no certificate");
  }
  return FromKey(raw, certificate);
}

// Takes ownership of `raw` at once, so each early return frees it. The kid depends on the key
// alone and thus survives saving and restoring.
util::Result<SigningKey> SigningKey::FromKey(EVP_PKEY* raw, const std::string& certificate) {
  SigningKey key;
  key.key_.reset(raw, EVP_PKEY_free);

  auto n = BigNumParam(raw, OSSL_PKEY_PARAM_RSA_N);
  auto e = BigNumParam(raw, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return OpenSslError("reading the RSA key");
  std::string n64 = Base64UrlEncode(*n), e64 = Base64UrlEncode(*e);
  // RFC 7638: the required members in lexicographic order, no whitespace.
  key.kid_ = Base64UrlEncode(Sha256(R"({"e":")" + e64 + R"(","kty":"RSA","n":")" + n64 + R"("})"));

  std::optional<std::string> cert = certificate;
  if (certificate.empty()) cert = SelfSignedCertificate(raw);
  if (!cert) return OpenSslError("making the key's certificate");
  // n and e use the URL alphabet, but x5c entries are standard base64 of the DER.
  key.jwk_ = Json{{"kty", "RSA"},
                  {"kid", key.kid_},
                  {"use", "sig"},
                  {"alg", "RS256"},
                  {"n", n64},
                  {"e", e64},
                  {"x5c", Json::array({*cert})}};

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), raw) != 1) return OpenSslError("writing the public key");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's buffer and has no terminating zero, so it is copied by length
  // before the BIO is freed.
  key.public_pem_.assign(data, size_t(len));
  return key;
}

// Unencrypted PEM that FromSaved can read back; empty on failure.
std::string SigningKey::PrivatePem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

std::string SigningKey::SignRs256(const Json& header, const Json& claims) const {
  std::string input = SigningInput(header, claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  std::string sig;
  // The first EVP_DigestSign call, without a buffer, reports the largest signature size; the
  // second signs and sets the actual length.
  if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1) {
    sig.resize(sig_len);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      sig.resize(sig_len);
      return input + "." + Base64UrlEncode(sig);
    }
  }
  // Signing with a valid in-memory key only fails when memory runs out; an
  // unsigned token is then refused by every verifier, which is the safe side.
  return input + ".";
}

// Insisting on RS256 before using the key refuses "none" and HMAC tokens made with the public key
// as secret. Expiry, issuer and audience are left to the caller.
std::optional<DecodedJwt> SigningKey::VerifyRs256(std::string_view token) const {
  auto jwt = DecodeJwt(token);
  if (!jwt || jwt->header.value("alg", Json()) != "RS256") return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return std::nullopt;
  int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(jwt->signature.data()), jwt->signature.size(),
                       reinterpret_cast<const unsigned char*>(jwt->signing_input.data()), jwt->signing_input.size());
  // A mismatch gives 0 and other errors may be negative, so only 1 counts as verified.
  if (ok != 1) return std::nullopt;
  return jwt;
}

}  // namespace orbika::fakes
