#pragma once
// HTTP(S) client over libcurl. Clients do not use it directly: every service
// call goes through a net::RoundTripper (transport.h), whose default,
// HttpTransport, sends with this client.
//
// - TLS is always verified. Trust: the system store, replaced by SSL_CERT_FILE /
//   SSL_CERT_DIR when those are set (libcurl ignores them; we honour them the way
//   Go programs on Linux do), or by the CA a caller passes (a kubeconfig
//   cluster's certificate-authority(-data)), unless the caller explicitly asks
//   to skip verification (insecure-skip-tls-verify).
// - Bounds of waiting: a connect timeout (TCP and TLS handshake), an idle
//   limit (no byte received or sent for that long once connected, 30 s by
//   default: a server that reads the request and never answers, or stops in
//   the middle of an answer, ends the request with an error naming the host;
//   an answer that keeps arriving is never cut off), and an overall timeout
//   only where a caller sets one. One bound governs each request: when the
//   command's Context has a deadline, it is the outer one: a limit of ours that
//   would end less than a second before it, or later, is left to it, so such a
//   stall always ends with the context's error ("context deadline exceeded"),
//   and the idle limit likewise yields to an overall timeout it would not
//   clearly beat. Cancelling the Context aborts a transfer at once and the
//   call returns util::Canceled().
// - Redirects, the same rule for every client: only a GET or HEAD without a
//   body is followed, and only to the same origin (scheme, host and port), at
//   most 10 times; it keeps its headers, since they go where they were meant
//   to. Every other redirect (of a POST, PUT, PATCH or DELETE, or of any
//   request to another host or port, or from https to http) is not followed
//   and fails the call with an error naming the status and the place it
//   pointed to: a request body, a password, a token or a signature is never
//   sent anywhere but to the URL the caller gave.
// - Plain http:// is used only for loopback addresses (localhost and names
//   below it, 127.0.0.0/8, ::1) when the request carries a credential (an
//   Authorization, Proxy-Authorization or Cookie header, user info in the URL,
//   an object-store session token) or a body: anything else fails before a
//   byte is sent, with an error saying why.
// - Certificate failures, refused plain-HTTP requests and redirects that are
//   not followed are final (IsFinalFailure): callers do not try them again.
// - An answer that is read whole (Do) is bounded: each client states the most
//   it reads in ClientOptions::max_answer_bytes, and a longer body (after
//   decompression) ends the transfer with "<METHOD> <URL>: the answer is larger
//   than <limit>, the most this client reads". Streamed answers (DoStreaming)
//   are handed on as they come and have no such bound.
// - A request is sent once. libcurl repeats a request whose reused connection
//   closed before any answer; that is let happen only for requests that may be
//   repeated (MayBeRepeated). Any other fails with an error saying it was not
//   sent again, since the server may have carried it out.
// - At debug level >= 6 every request and response is logged to standard error
//   with secrets masked (see debug_log.h).
//
// One HttpClient may be used for many requests (it keeps connections alive);
// it is not safe to use from two threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/result.h"

namespace orbika::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body read on demand instead of held in memory: `size` bytes,
// `read` fills up to `capacity` bytes of `buffer` from `offset` and returns
// how many it wrote (0 only past the end). It may be read more than once (a
// request signed over its body, a retried request).
struct BodySource {
  int64_t size = 0;
  std::function<util::Result<size_t>(int64_t offset, char* buffer, size_t capacity)> read;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // When set, the body is read from here and `body` is not used.
  std::shared_ptr<const BodySource> body_source{};
  // Overrides the client's overall timeout for this request when non-zero.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  long status = 0;
  Headers headers{};  // names lower-cased, in arrival order
  std::string body{};

  // The first value of a header (name compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
};

// The bound of ClientOptions::max_answer_bytes for a client that states none.
inline constexpr int64_t kDefaultMaxAnswerBytes = int64_t{16} << 20;

struct ClientOptions {
  std::string ca_file{};              // PEM file that replaces the default trust
  std::string ca_pem{};               // PEM data that replaces the default trust
  bool insecure_skip_verify = false;  // only when a configuration asks for it
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{0};  // whole request; 0 = none
  // Longest stretch without a byte received or sent once connected; 0 = none
  // (streams that are quiet by nature, such as watches). The hidden variable
  // ORBIKA_TEST_IDLE_TIMEOUT_MS replaces a non-zero limit, for tests.
  std::chrono::milliseconds idle_timeout{30000};
  // Sends "/./" and "/../" in paths as written instead of resolving them
  // (object keys may hold them).
  bool path_as_is = false;
  // Offers gzip and hands over decoded bodies. Off for clients that must see
  // the bytes as stored (object downloads).
  bool decompress = true;
  // libcurl's receive and send buffers; 0 keeps its defaults (16 KiB, 64 KiB).
  // Bulk transfers move fewer, larger chunks with bigger ones.
  long buffer_size = 0;
  // The most bytes of a body Do keeps (see above); 0 = no bound.
  int64_t max_answer_bytes = kDefaultMaxAnswerBytes;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request and reads the whole answer. Any HTTP status is a success
  // here; only transport failures (connection, TLS, timeout, cancellation) are errors.
  util::Result<Response> Do(const util::Context& ctx, const Request& request);

  // Like Do, but hands the body to `on_chunk` as it arrives instead of keeping
  // it (response.body stays empty). A failing callback aborts the transfer and
  // its error is returned.
  util::Result<Response> DoStreaming(const util::Context& ctx, const Request& request,
                                     const std::function<util::Status(std::string_view)>& on_chunk);

  // Like DoStreaming, and calls `on_head` with the final answer's status and
  // headers (body empty) before the first chunk, so a caller can tell an
  // error answer from the stream it expected. It is not called when the body
  // is empty; the returned response carries status and headers in any case.
  // A failing `on_head` aborts the transfer and its error is returned.
  util::Result<Response> DoStreaming(const util::Context& ctx, const Request& request,
                                     const std::function<util::Status(const Response&)>& on_head,
                                     const std::function<util::Status(std::string_view)>& on_chunk);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether sending `request` twice has the effect of sending it once: GET,
// HEAD, PUT, DELETE, OPTIONS, and PATCH as a server-side apply. POST and other
// PATCHes are never sent again once written.
bool MayBeRepeated(const Request& request);

// True when `error` (anywhere in its chain) says the connection broke before
// the answer was complete: reset, closed early, or answered with nothing.
// Such a failure of an idempotent request may be retried.
bool IsBrokenConnection(const util::Error& error);

// True when `error` (anywhere in its chain) says the request never left: no
// connection could be made (refused, unreachable, the name did not resolve)
// or it broke before a byte of the request was sent (during the TLS
// handshake). Sending such a request again cannot repeat it.
bool IsConnectFailure(const util::Error& error);

// True when `error` (anywhere in its chain) says an answer was longer than
// the client's max_answer_bytes. The server did answer: sending the request
// again would only fetch the same answer.
bool IsAnswerTooLarge(const util::Error& error);

// True when `error` (anywhere in its chain) says the idle limit ended the
// request: connected, and nothing arrived (or left) for too long. Such a
// request may have reached the server.
bool IsIdleTimeout(const util::Error& error);

// True when trying the same request again cannot help: the server's
// certificate was not accepted, the request was refused because it would
// have carried a credential over plain HTTP, or the server redirected it to a
// place it is not followed to.
bool IsFinalFailure(const util::Error& error);

// Whether `host` (a URL's host name, without port or brackets) is a loopback
// address: localhost and the names below it, 127.0.0.0/8, ::1.
bool IsLoopbackHost(std::string_view host);

// The standard reason phrase of an HTTP status ("Not Found"), or "" when unknown.
const char* ReasonPhrase(long status);

}  // namespace orbika::net
