#pragma once
// AWS Signature Version 4 for requests to the object store (service "s3"),
// its STS endpoint and its IAM endpoint ("iam").
//
// The request's URL must be absolute and encoded exactly as it will be sent:
// the canonical request is built from the path and query as written (S3 paths
// are not normalised and not encoded a second time), so build paths with
// UriEncode(..., /*keep_slash=*/true) and queries with UriEncode(..., false).

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"
#include "util/result.h"

namespace orbika::s3 {

struct SigningCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case
// hex); '/' stays as it is when `keep_slash`.
std::string UriEncode(std::string_view text, bool keep_slash);

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// Signs `request` in place: sets Host (host[:port] of the URL, the form curl
// sends), X-Amz-Date, X-Amz-Content-Sha256 (hex SHA-256 of the body),
// X-Amz-Security-Token when a session token is given, and Authorization
// ("AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...").
// Every header already on the request is signed too. Headers it sets replace
// any of the same name. Fails only when the URL cannot be parsed.
util::Status SignV4(net::Request& request, const SigningCredentials& credentials, std::string_view region,
                    std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace orbika::s3
