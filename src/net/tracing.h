#pragma once
// Request tracing: a transport that stamps outgoing requests with a
// correlation id and writes one log record per request, plus the small
// structured-logging interface it writes to. It is a RoundTripper
// (net/transport.h) around another one.
//
// Transport::RoundTrip:
//   1. with UseCorrelationId: unless the request already has a non-empty
//      X-Correlation-Id header, take the id from the request's context or
//      generate one (20 characters of [0-9a-zA-Z], uniformly from a
//      cryptographically secure source), carry it on in the context handed to
//      the inner transport, and set the header. If that fails, the error level
//      record "could not add correlation ID to request" (attribute error) is
//      written and the request goes on unchanged.
//   2. writes the debug record "tracing transport outgoing request" with
//      correlation_id, request_id (both from the context, empty when absent),
//      method, host (with port) and path (percent-decoded);
//   3. hands the request to the inner transport and returns its answer or
//      error unchanged. The transport never fails a request on its own account.
// Transports and loggers here are safe to use from several threads.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/transport.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::net {

// ---- Structured logging ----

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);

struct LogAttr {
  std::string key;
  std::string value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one record, unless `level` is below the logger's minimum level.
  virtual void Log(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) = 0;
};

// One JSON object per line, written whole and flushed:
//   {"time":"2024-05-06T07:08:09.123+02:00","level":"DEBUG","msg":"...","key":"value",...}
// time is local time in RFC 3339 with milliseconds; attributes follow in the
// order given. Strings are escaped as the platform's JSON encoder does.
class JsonLogger : public Logger {
 public:
  explicit JsonLogger(std::ostream& out, LogLevel min_level = LogLevel::kInfo);
  void Log(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) override;

 private:
  std::mutex mu_;
  std::ostream& out_;
  LogLevel min_level_;
};

// ---- The tracing transport ----

// Fills the buffer with cryptographically secure random bytes.
using RandomSource = std::function<util::Status(std::span<uint8_t>)>;

struct TransportSettings {
  bool use_correlation_id = false;
  std::shared_ptr<Logger> logger;  // no records when null
  RandomSource random;             // OpenSSL's generator when empty
};
using TransportOption = std::function<void(TransportSettings&)>;

// Turns on the X-Correlation-Id header.
TransportOption UseCorrelationId();
// Sends the records to `logger`.
TransportOption WithLogger(std::shared_ptr<Logger> logger);
// Draws correlation ids from `random` instead of OpenSSL's generator.
TransportOption WithRandomSource(RandomSource random);

class Transport : public RoundTripper {
 public:
  // `inner` null: a default HttpTransport.
  Transport(std::shared_ptr<RoundTripper> inner, TransportSettings settings);
  util::Result<Response> RoundTrip(const RequestContext& ctx, const Request& request) override;

 private:
  const std::shared_ptr<RoundTripper> inner_;
  const TransportSettings settings_;
};

std::shared_ptr<Transport> NewTransport(std::shared_ptr<RoundTripper> inner,
                                        std::initializer_list<TransportOption> options = {});

// A new correlation id from `random` (OpenSSL's generator when empty); fails
// with "could not generate correlation ID: <cause>".
util::Result<std::string> NewCorrelationId(const RandomSource& random = {});

}  // namespace orbika::net
