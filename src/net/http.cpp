#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "net/curl_api.h"
#include "net/debug_log.h"
#include "util/ascii.h"
#include "util/bounds.h"
#include "util/url.h"

namespace orbika::net {
namespace {

using Clock = std::chrono::steady_clock;

// The cause every broken-connection error carries, so callers can recognise it
// through any wrapping.
constexpr std::string_view kBrokenConnection = "connection closed before the answer was complete";
constexpr std::string_view kConnectFailure = "could not connect to the server";
constexpr std::string_view kAnswerTooLarge = "the answer is larger than this client reads";
constexpr std::string_view kNotRepeated =
    "connection closed before any answer arrived; the request was not sent again, as the server may have carried "
    "it out";

// The causes of the failures that trying again cannot mend (IsFinalFailure).
constexpr std::string_view kCertificateRejected = "the server's certificate was not accepted";
constexpr std::string_view kPlainHttpRefused = "credentials are not sent over plain HTTP";
constexpr std::string_view kRedirectNotFollowed = "the redirect was not followed";
// The cause every idle-limit error carries.
constexpr std::string_view kIdle = "the server stopped answering";

constexpr int kMaxRedirects = 10;

// One bound governs each request: a limit of ours that would end within this
// margin of the context's deadline, or later, is left to the context (libcurl
// gets it only as a backstop, later still), so two timers never race to
// report the same stall.
constexpr std::chrono::milliseconds kOuterBoundMargin{1000};

// How long one wait may last before we look at the context again; cancellation
// wakes the wait at once through the context's descriptor, so this only bounds
// the cost of a missing descriptor.
constexpr int kMaxWaitMs = 1000;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return util::AsciiLower(h.first) == name; });
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

struct Transfer {
  Response response;
  const CurlApi* curl = nullptr;
  CURL* easy = nullptr;
  std::string url;  // the request's
  const std::function<util::Status(const Response&)>* on_head = nullptr;
  const std::function<util::Status(std::string_view)>* on_chunk = nullptr;
  bool head_sent = false;
  std::optional<util::Error> callback_error;
  const BodySource* source = nullptr;
  int64_t source_offset = 0;
  // libcurl sends a request again, on a new connection, when a reused
  // connection closes before any answer: only a request that may be repeated
  // is let through a second time.
  bool may_resend = true;
  int sends = 0;
  bool answer_seen = false;
  bool resend_refused = false;
  // The bound of a body that is kept whole (0 = none), and whether it was passed.
  int64_t max_body = 0;
  bool body_too_large = false;
  // The idle limit runs once the connection is made (the connect timeout
  // covers the time before); any byte in either direction restarts it.
  bool connected = false;
  Clock::time_point last_activity{};
  curl_off_t received = 0;
  curl_off_t sent = 0;
  // Set when the answer is a redirect: the transfer ends after its headers
  // (its body is of no use) and the caller decides whether to follow it.
  bool redirect = false;
  std::string redirect_url;
};

// Called by libcurl each time it is about to send the request: first, after a
// redirect (an answer came), and when it would repeat a request that got no
// answer at all.
int OnPrereq(void* user, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/, int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  bool repeat = t->sends > 0 && !t->answer_seen;
  ++t->sends;
  t->answer_seen = false;
  t->connected = true;
  t->last_activity = Clock::now();
  if (repeat && !t->may_resend) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const int64_t left = t->source->size - t->source_offset;
  const size_t capacity = std::min(size * count, static_cast<size_t>(std::max<int64_t>(left, 0)));
  if (capacity == 0) return 0;
  util::Result<size_t> n = t->source->read(t->source_offset, buffer, capacity);
  if (!n || *n == 0) {
    t->callback_error = n ? util::Error("request body ended early") : n.error();
    return CURL_READFUNC_ABORT;
  }
  t->source_offset += static_cast<int64_t>(*n);
  return *n;
}

// libcurl rewinds an upload it has to send again (a redirect).
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > t->source->size) return CURL_SEEKFUNC_CANTSEEK;
  t->source_offset = offset;
  return CURL_SEEKFUNC_OK;
}

// Progress in either direction restarts the idle limit.
int OnProgress(void* user, curl_off_t /*download_total*/, curl_off_t received, curl_off_t /*upload_total*/,
               curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (received != t->received || sent != t->sent) {
    t->received = received;
    t->sent = sent;
    t->last_activity = Clock::now();
  }
  return 0;
}

// `reference` (a Location) resolved against `base`; "" when it is no URL.
std::string ResolveReference(const CurlApi& curl, const std::string& base, const std::string& reference) {
  CURLU* url = curl.url();
  if (url == nullptr) return {};
  std::string resolved;
  char* text = nullptr;
  if (curl.url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl.url_set(url, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
      curl.url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    resolved = text;
  }
  if (text != nullptr) curl.free(text);
  curl.url_cleanup(url);
  return resolved;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  std::string_view trimmed = Trim(line);
  if (trimmed.empty() && !line.empty()) {
    // The end of an answer's headers. A redirect ends the transfer here:
    // libcurl follows none itself, and the caller decides (see http.h).
    long status = 0;
    t->curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (auto location = t->response.Header("location"); location && IsRedirectStatus(status)) {
      t->redirect = true;
      t->redirect_url = ResolveReference(*t->curl, t->url, *location);
      return 0;
    }
    return n;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts another answer (after a redirect or an interim
    // 1xx): only the last answer's headers are kept.
    t->answer_seen = true;
    t->response.headers.clear();
    return n;
  }
  if (trimmed.empty()) return n;
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    auto& last = t->response.headers.back().second;
    last.append(" ").append(trimmed);
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(util::AsciiLower(Trim(trimmed.substr(0, colon))),
                                   std::string(Trim(trimmed.substr(colon + 1))));
  return n;
}

size_t DeliverChunk(Transfer* t, std::string_view chunk) {
  size_t n = chunk.size();
  if (!t->head_sent) {
    t->head_sent = true;
    if (t->on_head != nullptr && *t->on_head) {
      t->curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      util::Status st = (*t->on_head)(t->response);
      if (!st.ok()) {
        t->callback_error = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  util::Status st = (*t->on_chunk)(chunk);
  if (!st.ok()) {
    t->callback_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->on_chunk == nullptr) {
    if (t->max_body > 0 && t->response.body.size() + n > static_cast<uint64_t>(t->max_body)) {
      t->body_too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, n);
    return n;
  }
  if (n == 0 || !*t->on_chunk) return n;
  // Callbacks are not meant to throw, but an exception must not unwind
  // through libcurl's C frames.
  try {
    return DeliverChunk(t, std::string_view(data, n));
  } catch (const std::exception& e) {
    t->callback_error = util::Error(e.what());
  } catch (...) {
    t->callback_error = util::Error("stream callback failed");
  }
  return CURL_WRITEFUNC_ERROR;
}

// libcurl's texts start with a capital; ours are lower-case, except where the
// first word is an acronym ("SSL certificate problem").
std::string LowerFirst(std::string text) {
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[1]))) return text;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool IsCertificateCode(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// "30 s", "250 ms".
std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::chrono::milliseconds IdleTimeoutFromEnv(std::chrono::milliseconds configured) {
  if (configured.count() <= 0) return configured;
  const char* text = std::getenv("ORBIKA_TEST_IDLE_TIMEOUT_MS");
  if (text == nullptr) return configured;
  long long ms = 0;
  std::string_view v(text);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms <= 0) return configured;
  return std::chrono::milliseconds(ms);
}

// Whether the request carries something that must not cross the network in
// clear text: a credential header, user info in the URL, or any body (a form
// with a password or a refresh token, a document with secrets).
std::optional<std::string_view> SecretCarried(const Request& request, const util::Url& url) {
  for (const auto& [name, value] : request.headers) {
    std::string lower = util::AsciiLower(name);
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
        lower == "x-amz-security-token") {
      return "credentials";
    }
  }
  if (url.userinfo) return "credentials";
  if (!request.body.empty() || (request.body_source && request.body_source->size > 0)) return "the request body";
  return std::nullopt;
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view raw) {
  auto url = util::ParseUrl(raw);
  if (!url || url->scheme.empty() || url->host.empty()) return std::nullopt;
  std::string port = url->Port();
  if (port.empty()) port = DefaultPort(url->scheme);
  return Origin{url->scheme, util::AsciiLower(url->Hostname()), port};
}

bool IsBrokenConnectionCode(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool MayBeRepeated(const Request& request) {
  const std::string& m = request.method;
  if (m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS") return true;
  if (m != "PATCH") return false;
  // Server-side apply states the whole wanted object: applying it twice is
  // applying it once.
  for (const auto& [name, value] : request.headers) {
    if (util::AsciiLower(name) == "content-type" && util::AsciiLower(value).rfind("application/apply-patch", 0) == 0) {
      return true;
    }
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  std::string name = util::AsciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  std::string lower = util::AsciiLower(name);
  for (const auto& [key, value] : headers) {
    if (key == lower) return value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  ClientOptions options;
  // Set with the handles; a client that never sent a request never loads libcurl.
  const CurlApi* curl = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Owned here rather than on the stack: libcurl keeps the pointer between calls.
  char error_buffer[CURL_ERROR_SIZE] = {};

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    options.idle_timeout = IdleTimeoutFromEnv(options.idle_timeout);
  }
  ~Impl() {
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (multi != nullptr) curl->multi_cleanup(multi);
  }

  util::Status EnsureHandles() {
    if (easy != nullptr) return util::Ok();
    if (curl == nullptr) {
      auto loaded = LoadCurl();
      if (!loaded) return loaded.error();
      curl = *loaded;
    }
    if (multi == nullptr) multi = curl->multi_init();
    if (easy == nullptr) easy = curl->easy_init();
    if (multi == nullptr || easy == nullptr) return util::Error("could not initialise the HTTP client");
    return util::Ok();
  }

  void ConfigureTrust() {
    if (options.insecure_skip_verify) {
      curl->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      return;
    }
    curl->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_pem.empty()) {
      // The given CA replaces the default store entirely.
      curl->easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl->easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_blob blob{options.ca_pem.data(), options.ca_pem.size(), CURL_BLOB_COPY};
      curl->easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      return;
    }
    if (!options.ca_file.empty()) {
      curl->easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
      curl->easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      return;
    }
    // Each variable replaces its own default, as on Linux elsewhere: the file
    // replaces the CA bundle, the directory (colon-separated list) the CA path.
    std::string file = EnvOrEmpty("SSL_CERT_FILE");
    std::string dir = EnvOrEmpty("SSL_CERT_DIR");
    if (!file.empty()) curl->easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
    if (!dir.empty()) curl->easy_setopt(easy, CURLOPT_CAPATH, dir.c_str());
  }

  util::Result<Response> Run(const util::Context& ctx, const Request& request,
                             const std::function<util::Status(const Response&)>* on_head,
                             const std::function<util::Status(std::string_view)>* on_chunk) {
    if (auto refused = RefusePlainHttp(request)) {
      LogRequest(request);
      LogResponse(request, nullptr, &*refused, std::chrono::milliseconds(0), on_chunk != nullptr);
      return *refused;
    }
    const Request* current = &request;
    Request next;
    for (int redirects = 0;; ++redirects) {
      LogRequest(*current);
      auto start = Clock::now();
      auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
      Transfer transfer;
      transfer.on_head = on_head;
      transfer.on_chunk = on_chunk;
      util::Result<Response> result = Perform(ctx, *current, transfer);
      if (result.ok()) {
        LogResponse(*current, &result.value(), nullptr, elapsed(), on_chunk != nullptr);
      } else {
        LogResponse(*current, nullptr, &result.error(), elapsed(), on_chunk != nullptr);
      }
      if (!result.ok() || !transfer.redirect) return result;
      if (auto refused = RefuseRedirect(*current, result->status, transfer.redirect_url, redirects)) return *refused;
      Request hop = *current;
      hop.url = transfer.redirect_url;
      next = std::move(hop);
      current = &next;
    }
  }

  // A request that would carry a credential or a body over plain HTTP to a
  // host other than this machine is not sent.
  std::optional<util::Error> RefusePlainHttp(const Request& request) {
    auto url = util::ParseUrl(request.url);
    if (!url || url->scheme != "http" || IsLoopbackHost(url->Hostname())) return std::nullopt;
    auto secret = SecretCarried(request, *url);
    if (!secret) return std::nullopt;
    return util::Error::WithCause(
        TransportError(request, fmt::format("refusing to send {} over plain HTTP to {}: without TLS anyone on the "
                                            "way can read them; only loopback addresses (localhost, 127.0.0.0/8, "
                                            "::1) are reached over http://, use an https:// URL",
                                            *secret, url->host))
            .message(),
        util::Error(std::string(kPlainHttpRefused)));
  }

  // Why the redirect to `target` is not followed, or nothing when it is (the
  // rule of http.h).
  std::optional<util::Error> RefuseRedirect(const Request& request, long status, const std::string& target,
                                            int redirects) {
    const char* reason = ReasonPhrase(status);
    const std::string answer = *reason != '\0' ? fmt::format("{} {}", status, reason) : std::to_string(status);
    auto refuse = [&](const std::string& why) {
      return util::Error::WithCause(TransportError(request, why).message(),
                                    util::Error(std::string(kRedirectNotFollowed)));
    };
    auto from = OriginOf(request.url);
    auto to = OriginOf(target);
    if (!to) return refuse(fmt::format("the server answered {} with a Location that is not a URL", answer));
    const std::string shown = MaskUrl(target);
    const bool bodiless = !request.body_source && request.body.empty();
    if ((request.method != "GET" && request.method != "HEAD") || !bodiless) {
      return refuse(
          fmt::format("the server answered {}, a redirect to {}; it was not followed: only GET and HEAD "
                      "requests are redirected, so that a request's body and credentials go nowhere else",
                      answer, shown));
    }
    if (from && from->scheme == "https" && to->scheme != "https") {
      return refuse(
          fmt::format("the server answered {}, a redirect to plain HTTP ({}); it was not followed: a "
                      "request made over https is never sent on over http",
                      answer, shown));
    }
    if (!from || !(*from == *to)) {
      return refuse(
          fmt::format("the server answered {}, a redirect to another origin ({}); it was not followed: "
                      "redirects are followed only within the same scheme, host and port",
                      answer, shown));
    }
    if (redirects >= kMaxRedirects) {
      return refuse(fmt::format("the server answered {} once more after {} redirects; stopped following them", answer,
                                kMaxRedirects));
    }
    return std::nullopt;
  }

  util::Error IdleError(const Request& request) {
    std::string host;
    if (auto url = util::ParseUrl(request.url)) host = url->host;
    return util::Error::WithCause(TransportError(request, fmt::format("nothing received from {} for {}: {}", host,
                                                                      Duration(options.idle_timeout), kIdle))
                                      .message(),
                                  util::Error(std::string(kIdle)), util::ErrorKind::kDeadline);
  }

  util::Error TransportError(const Request& request, std::string text,
                             util::ErrorKind kind = util::ErrorKind::kGeneric) {
    // Only the method and the masked URL go into the text: never headers or body.
    return util::Error(fmt::format("{} {}: {}", request.method, MaskUrl(request.url), text), kind);
  }

  util::Result<Response> Perform(const util::Context& ctx, const Request& request, Transfer& transfer) {
    if (auto err = ctx.Err()) return *err;
    if (auto st = EnsureHandles(); !st.ok()) return st.error();
    transfer.curl = curl;
    transfer.easy = easy;
    transfer.url = request.url;

    curl->easy_reset(easy);
    error_buffer[0] = '\0';
    curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by Run, under the rule of http.h.
    curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (options.path_as_is) curl->easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Compressed answers are decoded for us. Only gzip is offered: it is what
    // the platform's servers speak, and a server that would pick brotli spends
    // far longer compressing a small answer (13 ms against 1 ms for a 6 KB
    // table) than the transfer saves. Streams are asked for uncompressed: a
    // server's compressor may hold back a watch event or a log line.
    if (transfer.on_chunk == nullptr && options.decompress) curl->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl->easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl->easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl->easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    // libcurl's own limits, each either governing or, when the context's
    // deadline comes first or at about the same time, only a backstop past it.
    const auto started = Clock::now();
    std::optional<Clock::time_point> ctx_deadline;
    if (auto left = ctx.Remaining()) ctx_deadline = started + *left;
    auto governs = [&](std::chrono::milliseconds limit) {
      return limit.count() > 0 && (!ctx_deadline || started + limit + kOuterBoundMargin < *ctx_deadline);
    };
    auto backstop = [&] {
      return std::chrono::ceil<std::chrono::milliseconds>(*ctx_deadline - started) + kOuterBoundMargin;
    };
    const auto timeout = request.timeout.count() > 0 ? request.timeout : options.timeout;
    const bool connect_governs = governs(options.connect_timeout);
    const bool timeout_governs = governs(timeout);
    const auto connect_limit = connect_governs || !ctx_deadline ? options.connect_timeout : backstop();
    const auto overall_limit = timeout_governs || !ctx_deadline ? timeout : backstop();
    curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_limit.count()));
    const std::optional<Clock::time_point> overall_deadline =
        timeout_governs ? std::optional(started + timeout) : std::nullopt;
    // The idle limit governs only while it would end clearly before the
    // other bounds.
    auto idle_deadline = [&]() -> std::optional<Clock::time_point> {
      if (!transfer.connected || options.idle_timeout.count() <= 0) return std::nullopt;
      Clock::time_point at = transfer.last_activity + options.idle_timeout;
      if (ctx_deadline && at + kOuterBoundMargin >= *ctx_deadline) return std::nullopt;
      if (overall_deadline && at + kOuterBoundMargin >= *overall_deadline) return std::nullopt;
      return at;
    };
    if (options.buffer_size > 0) {
      curl->easy_setopt(easy, CURLOPT_BUFFERSIZE, options.buffer_size);
      curl->easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, options.buffer_size);
    }
    ConfigureTrust();
    transfer.may_resend = MayBeRepeated(request);
    transfer.max_body = options.max_answer_bytes;
    curl->easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl->easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

    if (request.method == "HEAD") {
      curl->easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.body_source) {
      transfer.source = request.body_source.get();
      transfer.source_offset = 0;
      curl->easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl->easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
      curl->easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
      curl->easy_setopt(easy, CURLOPT_READDATA, &transfer);
      curl->easy_setopt(easy, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl->easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
      if (request.method != "PUT") curl->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET" && request.body.empty()) {
      curl->easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl->easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") curl->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl->slist_append(header_list, line.c_str());
    }
    // libcurl would otherwise add headers the caller did not ask for.
    if (!HasHeader(request.headers, "content-type")) header_list = curl->slist_append(header_list, "Content-Type:");
    if (!HasHeader(request.headers, "expect")) header_list = curl->slist_append(header_list, "Expect:");
    curl->easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    std::optional<util::Error> aborted;
    CURLcode code = CURLE_OK;
    bool done = false;
    if (curl->multi_add_handle(multi, easy) != CURLM_OK) {
      curl->slist_free_all(header_list);
      return TransportError(request, "could not start the transfer");
    }
    int wait_fd = ctx.WaitFd();
    while (!done) {
      int running = 0;
      CURLMcode mc = curl->multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        aborted = TransportError(request, curl->multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl->multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      auto ctx_error = ctx.Err();
      if (ctx_error && ctx_error->Is(util::ErrorKind::kCanceled)) {
        aborted = *ctx_error;
        break;
      }
      // The earlier bound is the one that ended the wait, whichever is
      // noticed first.
      auto idle_at = idle_deadline();
      if (idle_at && Clock::now() >= *idle_at) {
        aborted = IdleError(request);
        break;
      }
      if (ctx_error) {
        aborted = *ctx_error;
        break;
      }
      int wait_ms = kMaxWaitMs;
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, ms));
      }
      if (idle_at) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*idle_at - Clock::now()).count() + 1;
        wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, wait_ms));
      }
      curl_waitfd extra{wait_fd, CURL_WAIT_POLLIN, 0};
      mc = curl->multi_poll(multi, wait_fd >= 0 ? &extra : nullptr, wait_fd >= 0 ? 1 : 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        aborted = TransportError(request, curl->multi_strerror(mc));
        break;
      }
    }
    // Removing an unfinished transfer closes its connection; a finished one
    // returns its connection to the pool for the next request.
    curl->multi_remove_handle(multi, easy);
    curl->easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl->slist_free_all(header_list);

    if (aborted) return *aborted;
    if (transfer.redirect && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
      long status = 0;
      curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      transfer.response.status = status;
      return std::move(transfer.response);
    }
    if (code != CURLE_OK) {
      if (transfer.callback_error) return *transfer.callback_error;
      if (transfer.body_too_large) {
        const std::string text = fmt::format("the answer is larger than {}, the most this client reads",
                                             util::ByteSize(options.max_answer_bytes));
        return util::Error::WithCause(TransportError(request, text).message(),
                                      util::Error(std::string(kAnswerTooLarge)));
      }
      // Deliberately not marked as a broken connection: nobody may retry it.
      if (transfer.resend_refused) return TransportError(request, std::string(kNotRepeated));
      // A timer of libcurl's that only backed up the context's deadline
      // reports as the context; one that governed reports as itself.
      const bool curl_timer_governed =
          code == CURLE_OPERATION_TIMEDOUT && (transfer.connected ? timeout_governs : connect_governs);
      if (auto err = ctx.Err(); err && (!curl_timer_governed || err->Is(util::ErrorKind::kCanceled))) return *err;
      std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl->easy_strerror(code);
      text = LowerFirst(std::string(Trim(text)));
      if (code == CURLE_OPERATION_TIMEDOUT) return TransportError(request, text, util::ErrorKind::kDeadline);
      if (IsCertificateCode(code)) {
        return util::Error::WithCause(TransportError(request, text).message(),
                                      util::Error(std::string(kCertificateRejected)));
      }
      // Nothing of the request left (refused, unresolved, or the connection
      // broke during the TLS handshake): sending it again cannot repeat it.
      long sent = -1;
      if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
          (curl->easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0)) {
        return util::Error::WithCause(TransportError(request, text).message(),
                                      util::Error(std::string(kConnectFailure)));
      }
      if (IsBrokenConnectionCode(code)) {
        return util::Error::WithCause(TransportError(request, text).message(),
                                      util::Error(std::string(kBrokenConnection)));
      }
      return TransportError(request, text);
    }
    long status = 0;
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
  }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

util::Result<Response> HttpClient::Do(const util::Context& ctx, const Request& request) {
  return impl_->Run(ctx, request, nullptr, nullptr);
}

util::Result<Response> HttpClient::DoStreaming(const util::Context& ctx, const Request& request,
                                               const std::function<util::Status(std::string_view)>& on_chunk) {
  return impl_->Run(ctx, request, nullptr, &on_chunk);
}

util::Result<Response> HttpClient::DoStreaming(const util::Context& ctx, const Request& request,
                                               const std::function<util::Status(const Response&)>& on_head,
                                               const std::function<util::Status(std::string_view)>& on_chunk) {
  return impl_->Run(ctx, request, &on_head, &on_chunk);
}

bool IsBrokenConnection(const util::Error& error) {
  for (const util::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->message() == kBrokenConnection) return true;
  }
  return false;
}

bool IsAnswerTooLarge(const util::Error& error) {
  for (const util::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->message() == kAnswerTooLarge) return true;
  }
  return false;
}

bool IsIdleTimeout(const util::Error& error) {
  for (const util::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->message() == kIdle) return true;
  }
  return false;
}

bool IsFinalFailure(const util::Error& error) {
  for (const util::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->message() == kCertificateRejected || e->message() == kPlainHttpRefused ||
        e->message() == kRedirectNotFollowed) {
      return true;
    }
  }
  return false;
}

bool IsConnectFailure(const util::Error& error) {
  for (const util::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->message() == kConnectFailure) return true;
  }
  return false;
}

}  // namespace orbika::net
