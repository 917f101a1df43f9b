/*
 * Attaches ids to a request context and sends requests through a pool of HttpClient objects. An
 * HttpTransport call takes a client out of `idle_`, uses it without holding `mu_` and puts it
 * back, so the mutex guards only the pool and requests can run side by side. RoundTripper's
 * streaming fallback is built on RoundTrip.
 */
#include "net/transport.h"

#include <utility>

namespace orbika::net {

// ---- Request context ----

RequestContext WithCorrelationId(RequestContext ctx, std::string id) {
  ctx.correlation_id_ = std::move(id);
  return ctx;
}

RequestContext WithRequestId(RequestContext ctx, std::string id) {
  ctx.request_id_ = std::move(id);
  return ctx;
}

// The reference points into `ctx`, so it must not outlive the context it was read from.
const std::string& CorrelationIdFrom(const RequestContext& ctx) { return ctx.correlation_id_; }
const std::string& RequestIdFrom(const RequestContext& ctx) { return ctx.request_id_; }

// ---- Transports ----

util::Result<Response> RoundTripper::RoundTripStreaming(const RequestContext& ctx, const Request& request,
                                                        const std::function<util::Status(const Response&)>& on_head,
                                                        const std::function<util::Status(std::string_view)>& on_chunk) {
  auto answer = RoundTrip(ctx, request);
  if (!answer || answer->body.empty()) return answer;
  std::string body = std::move(answer->body);
  // A moved-from string has unspecified contents; clear() guarantees that `on_head` and the caller
  // see an empty body.
  answer->body.clear();
  if (on_head) {
    if (auto st = on_head(*answer); !st.ok()) return st.error();
  }
  if (auto st = on_chunk(body); !st.ok()) return st.error();
  return answer;
}

HttpTransport::HttpTransport(ClientOptions options) : options_(std::move(options)) {}
HttpTransport::~HttpTransport() = default;

std::unique_ptr<HttpClient> HttpTransport::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      // The client returned last goes out first, so requests made one after another reuse the same
      // one.
      auto client = std::move(idle_.back());
      idle_.pop_back();
      return client;
    }
  }
  return std::make_unique<HttpClient>(options_);
}

void HttpTransport::Release(std::unique_ptr<HttpClient> client) {
  std::lock_guard<std::mutex> lock(mu_);
  // The pool is not trimmed: it grows to the highest number of requests that were in flight at
  // once.
  idle_.push_back(std::move(client));
}

util::Result<Response> HttpTransport::RoundTrip(const RequestContext& ctx, const Request& request) {
  auto client = Acquire();
  util::Result<Response> result = client->Do(ctx.cancel(), request);
  // Runs for a failed result too, so a transport error does not cost the pool a client.
  Release(std::move(client));
  return result;
}

util::Result<Response> HttpTransport::RoundTripStreaming(
    const RequestContext& ctx, const Request& request, const std::function<util::Status(const Response&)>& on_head,
    const std::function<util::Status(std::string_view)>& on_chunk) {
  auto client = Acquire();
  util::Result<Response> result = client->DoStreaming(ctx.cancel(), request, on_head, on_chunk);
  Release(std::move(client));
  return result;
}

}  // namespace orbika::net
