#pragma once
// The exchange of the user's OIDC access token for temporary S3 credentials:
// an AssumeRoleWithWebIdentity form POSTed to the object store's endpoint.

#include <cstdint>
#include <memory>
#include <string>

#include "net/transport.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::s3 {

// The most bytes of the exchange's answer (a small XML document).
inline constexpr int64_t kMaxAssumeRoleAnswerBytes = int64_t{1} << 20;

// The temporary credentials of the answer.
struct AssumeRoleCredentials {
  std::string session_token;
  std::string secret_access_key;
  int64_t expiration = 0;  // Unix seconds
  std::string access_key_id;
};

// Sends the exchange for the role "<account>:role/<username>STS", where the
// account is the part of `profile` after its last "|", through `transport`
// (the caller's tracing transport). Errors: "error creating request: ...",
// "error sending request: ...", "error reading response body: ...",
// "error response: code <status>, body: <body>", "error decoding body XML: ...".
util::Result<AssumeRoleCredentials> CallAssumeRole(const util::Context& ctx, net::RoundTripper& transport,
                                                   const std::string& endpoint, const std::string& profile,
                                                   const std::string& username, const std::string& token);

// The answer's document decoded; exposed for tests.
util::Result<AssumeRoleCredentials> DecodeAssumeRoleAnswer(std::string_view body);

}  // namespace orbika::s3
