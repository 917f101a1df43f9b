/*
 * Stamps outgoing requests with a correlation id, writes a debug record for them and passes them
 * to an inner transport. NewTransport folds a list of options into one settings object, which the
 * transport then holds as const, so concurrent calls share no mutable state of its own. RoundTrip
 * settles the id first, since the record is built from the context and request that result from
 * that step. The id travels both as a header and in the context. JsonLogger is the sink given
 * here, and its mutex guards only the stream.
 */
#include "net/tracing.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <chrono>
#include <ostream>

#include "util/ascii.h"
#include "util/json_encoder.h"
#include "util/time.h"
#include "util/url.h"

namespace orbika::net {
namespace {

constexpr std::string_view kCorrelationHeader = "X-Correlation-Id";
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kCorrelationIdLength = 20;

util::Status OpenSslRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return util::Ok();
  unsigned long code = ERR_get_error();
  char buf[256] = "no details";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return util::Error(fmt::format("random source failed: {}", buf));
}

// The path as the server will see it once decoded; escapes that are not
// valid stay as written.
std::string DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a trailing "%4" is copied as written. Decoding is a
    // single pass: "%2541" becomes "%41", not "A".
    if (path[i] == '%' && i + 2 < path.size() && util::HexDigitValue(path[i + 1]) >= 0 &&
        util::HexDigitValue(path[i + 2]) >= 0) {
      out += static_cast<char>(util::HexDigitValue(path[i + 1]) * 16 + util::HexDigitValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The header's first value, or "" when absent.
std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  // The first match wins even if its value is empty. The returned view points into `headers` and
  // must not outlive it.
  for (const auto& [key, value] : headers) {
    if (util::AsciiEqualFold(key, name)) return value;
  }
  return {};
}

}  // namespace

// ---- Logging ----

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast 2, which the gaps in the
  // numbering allow.
  return "INFO";
}

JsonLogger::JsonLogger(std::ostream& out, LogLevel min_level) : out_(out), min_level_(min_level) {}

void JsonLogger::Log(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
  if (level < min_level_) return;
  std::string line = "{\"time\":";
  util::AppendJsonString(line, util::FormatRfc3339LocalMillis(std::chrono::system_clock::now()));
  line += ",\"level\":";
  util::AppendJsonString(line, LogLevelName(level));
  line += ",\"msg\":";
  util::AppendJsonString(line, message);
  for (const auto& attr : attrs) {
    line += ',';
    util::AppendJsonString(line, attr.key);
    line += ':';
    util::AppendJsonString(line, attr.value);
  }
  line += "}\n";
  // The line is complete before the lock is taken, so threads wait only for the write and flush,
  // and records sharing this logger never interleave.
  std::lock_guard<std::mutex> lock(mu_);
  out_ << line;
  out_.flush();
}

// ---- The tracing transport ----

TransportOption UseCorrelationId() {
  return [](TransportSettings& s) { s.use_correlation_id = true; };
}

TransportOption WithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](TransportSettings& s) { s.logger = logger; };
}

TransportOption WithRandomSource(RandomSource random) {
  return [random = std::move(random)](TransportSettings& s) { s.random = random; };
}

util::Result<std::string> NewCorrelationId(const RandomSource& random) {
  // The conditional yields a temporary, which this reference keeps alive until the function
  // returns.
  const RandomSource& fill = random ? random : RandomSource(OpenSslRandom);
  // Bytes from 248 up are rejected so that every character is equally likely
  // (248 = 4 * 62).
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string id;
  id.reserve(kCorrelationIdLength);
  std::array<uint8_t, 32> buf;
  // One fill usually suffices, as 8 of 256 byte values are rejected; the buffer is filled again if
  // fewer than 20 characters came out.
  while (id.size() < kCorrelationIdLength) {
    if (util::Status st = fill(buf); !st.ok())
      return util::Error::Wrap("could not generate correlation ID", st.error());
    for (uint8_t b : buf) {
      if (b >= kLimit) continue;
      // Byte 247 gives 247 % 62 = 61, the last character, 'Z'. Accepting 248 to 255 would favour
      // '0' to '7'.
      id += kAlphabet[b % kAlphabet.size()];
      if (id.size() == kCorrelationIdLength) break;
    }
  }
  return id;
}

Transport::Transport(std::shared_ptr<RoundTripper> inner, TransportSettings settings)
    : inner_(inner ? std::move(inner) : std::make_shared<HttpTransport>()), settings_(std::move(settings)) {}

std::shared_ptr<Transport> NewTransport(std::shared_ptr<RoundTripper> inner,
                                        std::initializer_list<TransportOption> options) {
  TransportSettings settings;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so such options are skipped. Options run in list
    // order, and a later one overwrites an earlier one's setting.
    if (option) option(settings);
  }
  return std::make_shared<Transport>(std::move(inner), std::move(settings));
}

util::Result<Response> Transport::RoundTrip(const RequestContext& ctx, const Request& request) {
  // Copies are made only when the id has to be added; otherwise the caller's
  // request and context go through as they are.
  const RequestContext* out_ctx = &ctx;
  const Request* out_request = &request;
  // Declared at function scope because the pointers above may refer to them until the inner call
  // returns.
  RequestContext new_ctx;
  Request new_request;

  if (settings_.use_correlation_id && HeaderValue(request.headers, kCorrelationHeader).empty()) {
    // An id already in the context is reused, so requests made under one context share it.
    std::string id = CorrelationIdFrom(ctx);
    util::Status failed = util::Ok();
    if (id.empty()) {
      util::Result<std::string> generated = NewCorrelationId(settings_.random);
      if (generated.ok()) {
        id = std::move(*generated);
        // Without this the record below and the inner transport would not see the id just
        // generated.
        new_ctx = WithCorrelationId(ctx, id);
        out_ctx = &new_ctx;
      } else {
        failed = generated.error();
      }
    }
    if (failed.ok()) {
      new_request = request;
      // A header with an empty value, in any letter case, may still be present; removing it first
      // leaves exactly one.
      std::erase_if(new_request.headers,
                    [](const auto& h) { return util::AsciiEqualFold(h.first, kCorrelationHeader); });
      new_request.headers.emplace_back(kCorrelationHeader, id);
      out_request = &new_request;
    } else {
      if (settings_.logger) {
        settings_.logger->Log(LogLevel::kError, "could not add correlation ID to request",
                              {{"error", failed.error().message()}});
      }
    }
  }

  std::string host;
  std::string path;
  // A URL that does not parse leaves host and path empty in the record, and the request is still
  // handed on.
  if (util::Result<util::Url> url = util::ParseUrl(out_request->url); url.ok()) {
    host = url->host;
    path = DecodePath(url->path);
  }
  if (settings_.logger) {
    settings_.logger->Log(LogLevel::kDebug, "tracing transport outgoing request",
                          {{"correlation_id", CorrelationIdFrom(*out_ctx)},
                           {"request_id", RequestIdFrom(*out_ctx)},
                           {"method", out_request->method},
                           {"host", std::move(host)},
                           {"path", std::move(path)}});
  }
  return inner_->RoundTrip(*out_ctx, *out_request);
}

}  // namespace orbika::net
