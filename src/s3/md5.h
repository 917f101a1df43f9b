#pragma once
// An MD5 digest being taken (OpenSSL's EVP interface), for the content
// digests the store's ETags are compared with.

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace orbika::s3 {

struct Md5Deleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Md5Context = std::unique_ptr<EVP_MD_CTX, Md5Deleter>;

inline Md5Context NewMd5() {
  Md5Context ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  return ctx;
}

// The 16 bytes of the digest; the context is spent.
inline std::array<unsigned char, 16> FinishMd5(const Md5Context& ctx) {
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

}  // namespace orbika::s3
