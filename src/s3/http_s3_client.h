#pragma once
// The S3 client that talks to the object store over HTTPS.
//
// - Every request goes to the configured endpoint (its scheme, host, port and
//   base path), path-style: <endpoint>/<bucket>/<key>, whatever the bucket
//   name looks like; bucket and key are percent-encoded (the key's slashes
//   kept, "/./" and "//" sent as written).
// - Requests are signed with SigV4 (payload hashed) for the client's region.
// - TCP connect and TLS handshake together must finish within the connect
//   timeout (3.1 s); there is no overall timeout, but a transfer that moves no
//   byte for the HTTP client's idle limit (30 s) fails; Ctrl-C ends a
//   transfer at once.
// - A request is tried at most `max_attempts` times: again after a broken or
//   refused connection, a stalled transfer (the idle limit) or another
//   timeout, an HTTP 500/502/503/504/429 or a
//   throttling error code, after an exponential backoff with full jitter
//   (up to 1 s, then 2 s, ... capped at 20 s); a request that may have
//   reached the store is tried again only when repeating it is harmless
//   (net::MayBeRepeated), and a certificate failure or a redirect is never
//   tried again (net::IsFinalFailure). Bodies are kept, so every attempt sends
//   the same bytes.
// - Safe to use from several threads at once (one connection per request in
//   flight).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/transport.h"
#include "s3/s3_client.h"
#include "s3/sigv4.h"
#include "util/result.h"

namespace orbika::s3 {

struct HttpS3ClientOptions {
  std::string endpoint;  // the store's base URL
  std::string region;
  SigningCredentials credentials;
  std::chrono::milliseconds connect_timeout{3100};
  int max_attempts = 3;
  // Waits between attempts; returns early with an error when `ctx` ends.
  // Default: a cancellable sleep. Tests replace it to record the delays.
  std::function<util::Status(const util::Context& ctx, std::chrono::milliseconds delay)> sleep;
  // The transport requests go through; default: an HTTP transport with the
  // timeouts above (tests may wrap it).
  std::shared_ptr<net::RoundTripper> transport;
  // The clock requests are signed with (tests pin it).
  std::function<std::chrono::system_clock::time_point()> now;
};

std::unique_ptr<S3Client> NewHttpS3Client(HttpS3ClientOptions options);

// Content-MD5 header value: base64 of the MD5 digest of `body`.
std::string ContentMd5(std::string_view body);

}  // namespace orbika::s3
