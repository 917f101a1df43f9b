/*
 * Sends REST requests to the control plane, either for a whole answer (Do) or as a stream of
 * chunks (Stream), and repeats them under a shared retry rule. Each attempt builds the request
 * anew, token included, and hands it to a round tripper. Plain and streaming requests use separate
 * round trippers, the streaming one made on first use without timeouts. Before a retry that
 * follows a server answer, both are dropped so that the next attempt starts on a new connection.
 */
#include "kube/client_transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/retry.h"
#include "util/text.h"

namespace orbika::kube {
namespace {

constexpr auto kBrokenConnectionDelay = std::chrono::seconds(1);

}  // namespace

std::optional<std::chrono::seconds> RetryAfterDelay(const net::Response& response) {
  // Other statuses never ask for a wait, even with the header: a 503 with "retry-after: 5" gives 5
  // seconds, a 404 with it gives nothing.
  if (response.status != 429 && (response.status < 500 || response.status > 599)) return std::nullopt;
  auto header = response.Header("retry-after");
  if (!header) return std::nullopt;
  const auto seconds = util::ParseInt64(util::Trim(*header, " "));
  // A value that is not an integer, or is negative, counts as no header; zero is kept as a wait of
  // zero.
  if (!seconds || *seconds < 0) return std::nullopt;
  return std::min(std::chrono::seconds(*seconds), Transport::kMaxRetryAfter);
}

std::shared_ptr<net::RoundTripper> NewRoundTripper(const ConnectionSettings& settings,
                                                   const net::ClientOptions& options) {
  if (settings.round_tripper) return settings.round_tripper(options);
  return std::make_shared<net::HttpTransport>(options);
}

// Members are initialised in declaration order, so settings_ must stay declared before http_,
// which is built from it.
Transport::Transport(ConnectionSettings settings)
    : settings_(std::move(settings)), http_(NewRoundTripper(settings_, settings_.tls)) {}

std::string Transport::Describe(const RestRequest& request) const {
  return fmt::format("{} {}{}", request.method, settings_.server, request.path);
}

util::Result<net::Request> Transport::Build(const util::Context& ctx, const RestRequest& request) const {
  net::Request out;
  out.method = request.method;
  out.url = settings_.server + request.path;
  out.body = request.body;
  out.headers.emplace_back("Accept", request.accept);
  if (!request.content_type.empty()) out.headers.emplace_back("Content-Type", request.content_type);
  out.headers.emplace_back("User-Agent", settings_.user_agent);
  // May block while the source renews its token; a failure there ends the build, so no request
  // goes out without its token.
  if (settings_.credentials) {
    auto token = settings_.credentials->Token(ctx);
    if (!token.ok()) return token.error();
    out.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  return out;
}

void Transport::FreshConnections() {
  // After a wait as long as a Retry-After, a kept connection has often been
  // closed by the server; a request sent on it gets no answer, and a create
  // may then not be repeated. A new connection costs one handshake.
  http_ = NewRoundTripper(settings_, settings_.tls);
  // Left empty here; the next attempt in Stream creates it again.
  stream_http_.reset();
}

util::Result<net::Response> Transport::Do(const util::Context& ctx, const RestRequest& request) {
  using Outcome = util::Result<net::Response>;
  // Keeps a failed build apart from a failed send: a token renewal may itself fail on a broken
  // connection, and that must not be repeated as if the request had been sent.
  bool unbuilt = false;
  util::RetryRule<Outcome> rule = Rule();
  rule.retryable = [&](const Outcome& outcome) {
    // Only GET is repeated after a broken connection, since the server may already have acted on a
    // write whose answer was lost. Waits asked for by the server are judged in Rule() whatever the
    // method.
    return !unbuilt && !outcome.ok() && request.method == "GET" && net::IsBrokenConnection(outcome.error()) &&
           !ctx.Done();
  };
  auto retried = util::Retry<Outcome>(ctx, rule, [&](int) -> Outcome {
    // Built per attempt: a wait may outlast the bearer token.
    auto built = Build(ctx, request);
    if (!built.ok()) {
      unbuilt = true;
      return built.error();
    }
    return http_->RoundTrip(net::RequestContext(ctx), *built);
  });
  if (!retried.ok()) return retried.error();
  // The last outcome may itself be an error or a non-2xx response; callers must check the status.
  return std::move(retried->last);
}

util::Result<net::Response> Transport::Stream(const util::Context& ctx, const RestRequest& request,
                                              const std::function<util::Status(std::string_view)>& on_chunk) {
  using Outcome = util::Result<net::Response>;
  auto retried = util::Retry<Outcome>(ctx, Rule(), [&](int) -> Outcome {
    if (!stream_http_) {
      net::ClientOptions options = settings_.tls;
      options.timeout = std::chrono::milliseconds(0);
      // A watch is quiet while nothing changes.
      options.idle_timeout = std::chrono::milliseconds(0);
      stream_http_ = NewRoundTripper(settings_, options);
    }
    auto built = Build(ctx, request);
    if (!built.ok()) return built.error();
    // Declared per attempt, so the body of a refused attempt does not leak into the next one.
    bool success = false;
    std::string error_body;
    auto on_head = [&](const net::Response& head) -> util::Status {
      success = head.status >= 200 && head.status <= 299;
      return util::Ok();
    };
    auto chunk = [&](std::string_view data) -> util::Status {
      if (!success) {
        // Error answers are small documents; keep them for the caller.
        if (error_body.size() < (1u << 20)) error_body.append(data);
        return util::Ok();
      }
      return on_chunk(data);
    };
    auto response = stream_http_->RoundTripStreaming(net::RequestContext(ctx), *built, on_head, chunk);
    // The chunks of a refusal never reach on_chunk; the caller finds them in the body, as with Do.
    if (response.ok() && (response->status < 200 || response->status > 299)) response->body = std::move(error_body);
    return response;
  });
  if (!retried.ok()) return retried.error();
  return std::move(retried->last);
}

util::RetryRule<util::Result<net::Response>> Transport::Rule() {
  using Outcome = util::Result<net::Response>;
  util::RetryRule<Outcome> rule;
  // The first try counts as an attempt, hence the extra one.
  rule.attempts = kMaxRetries + 1;
  rule.backoff = util::Backoff{.first = kBrokenConnectionDelay};
  rule.asked_wait = [](const Outcome& outcome) -> std::optional<util::RetryWait> {
    if (!outcome.ok()) return std::nullopt;
    return RetryAfterDelay(*outcome);
  };
  rule.before_retry = [this](const Outcome& outcome) {
    // An outcome without an answer keeps the current round trippers. The lambda holds this, so the
    // rule must not outlive the transport.
    if (outcome.ok()) FreshConnections();
  };
  return rule;
}

}  // namespace orbika::kube
