#pragma once
// The one interface every client of the program sends its HTTP requests
// through (RoundTripper), what a request travels with (RequestContext), and
// the default transport over HttpClient (HttpTransport). The rules of a
// request (trust, timeouts and the idle limit, redirects, the bound on an
// answer, the debug log) are HttpClient's; a transport only routes requests,
// so a client can be given another one (a test's, the tracing transport).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::net {

// ---- Request context ----

// What a request travels with: the command's cancellation and values that
// only the functions below read and write.
class RequestContext {
 public:
  RequestContext() = default;
  explicit RequestContext(util::Context cancel) : cancel_(std::move(cancel)) {}

  const util::Context& cancel() const { return cancel_; }

 private:
  friend RequestContext WithCorrelationId(RequestContext ctx, std::string id);
  friend RequestContext WithRequestId(RequestContext ctx, std::string id);
  friend const std::string& CorrelationIdFrom(const RequestContext& ctx);
  friend const std::string& RequestIdFrom(const RequestContext& ctx);

  util::Context cancel_;
  std::string correlation_id_;
  std::string request_id_;
};

// A copy of `ctx` carrying the id.
RequestContext WithCorrelationId(RequestContext ctx, std::string id);
RequestContext WithRequestId(RequestContext ctx, std::string id);
// The id carried, or "" when none.
const std::string& CorrelationIdFrom(const RequestContext& ctx);
const std::string& RequestIdFrom(const RequestContext& ctx);

// ---- Transports ----

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the request and returns the answer (any status) or the transport failure.
  virtual util::Result<Response> RoundTrip(const RequestContext& ctx, const Request& request) = 0;
  // Like RoundTrip, but hands the body to `on_chunk` as it arrives, after
  // `on_head` saw the status and headers (see HttpClient::DoStreaming); the
  // returned response has an empty body. This default reads the whole answer
  // first; a transport that can stream overrides it.
  virtual util::Result<Response> RoundTripStreaming(const RequestContext& ctx, const Request& request,
                                                    const std::function<util::Status(const Response&)>& on_head,
                                                    const std::function<util::Status(std::string_view)>& on_chunk);
};

// The platform's default transport: HttpClient with the given options. Keeps a
// pool of clients so that concurrent requests each get their own connection;
// one used by one thread at a time keeps reusing one client and its
// connections. A new HttpTransport starts with no connection.
class HttpTransport : public RoundTripper {
 public:
  explicit HttpTransport(ClientOptions options = {});
  ~HttpTransport() override;
  util::Result<Response> RoundTrip(const RequestContext& ctx, const Request& request) override;
  util::Result<Response> RoundTripStreaming(const RequestContext& ctx, const Request& request,
                                            const std::function<util::Status(const Response&)>& on_head,
                                            const std::function<util::Status(std::string_view)>& on_chunk) override;

 private:
  // A client of the pool (a new one when all are busy), and its return.
  std::unique_ptr<HttpClient> Acquire();
  void Release(std::unique_ptr<HttpClient> client);

  ClientOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<HttpClient>> idle_;
};

}  // namespace orbika::net
