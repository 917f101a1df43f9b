#pragma once
// HTTP(S) client over libcurl, used by every service call.
//
// - TLS is always verified. Trust: the system store, replaced by SSL_CERT_FILE /
//   SSL_CERT_DIR when those are set (libcurl ignores them; we honour them the way
//   Go programs on Linux do), or by the CA a caller passes (a kubeconfig
//   cluster's certificate-authority(-data)), unless the caller explicitly asks
//   to skip verification (insecure-skip-tls-verify).
// - Connect and overall timeouts; the command's Context aborts a transfer at once
//   and the call returns util::Canceled() (or the deadline error).
// - An answer that is read whole (Do) is bounded: each client states the most
//   it reads in ClientOptions::max_answer_bytes, and a longer body (after
//   decompression) ends the transfer with "<METHOD> <URL>: the answer is larger
//   than <limit>, the most this client reads". Streamed answers (DoStreaming)
//   are handed on as they come and have no such bound.
// - Redirects are followed (at most 10, http and https only); the response is
//   the final answer.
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
  std::chrono::milliseconds timeout{60000};  // whole request; 0 = none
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

// The standard reason phrase of an HTTP status ("Not Found"), or "" when unknown.
const char* ReasonPhrase(long status);

}  // namespace orbika::net
