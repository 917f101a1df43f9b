#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "net/curl_api.h"
#include "net/debug_log.h"
#include "util/ascii.h"
#include "util/bounds.h"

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
};

// Called by libcurl each time it is about to send the request: first, after a
// redirect (an answer came), and when it would repeat a request that got no
// answer at all.
int OnPrereq(void* user, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/, int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  bool repeat = t->sends > 0 && !t->answer_seen;
  ++t->sends;
  t->answer_seen = false;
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

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  std::string_view trimmed = Trim(line);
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

  explicit Impl(ClientOptions o) : options(std::move(o)) {}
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
    LogRequest(request);
    auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
    Transfer transfer;
    transfer.on_head = on_head;
    transfer.on_chunk = on_chunk;
    util::Result<Response> result = Perform(ctx, request, transfer);
    if (result.ok()) {
      LogResponse(request, &result.value(), nullptr, elapsed(), on_chunk != nullptr);
    } else {
      LogResponse(request, nullptr, &result.error(), elapsed(), on_chunk != nullptr);
    }
    return result;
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

    curl->easy_reset(easy);
    error_buffer[0] = '\0';
    curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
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
    curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    auto timeout = request.timeout.count() > 0 ? request.timeout : options.timeout;
    curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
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
      if (auto err = ctx.Err()) {
        aborted = *err;
        break;
      }
      int wait_ms = kMaxWaitMs;
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, ms));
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
      if (auto err = ctx.Err()) return *err;
      std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl->easy_strerror(code);
      text = LowerFirst(std::string(Trim(text)));
      if (code == CURLE_OPERATION_TIMEDOUT) return TransportError(request, text, util::ErrorKind::kDeadline);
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

bool IsConnectFailure(const util::Error& error) {
  for (const util::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->message() == kConnectFailure) return true;
  }
  return false;
}

}  // namespace orbika::net
