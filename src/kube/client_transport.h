#pragma once
// The request layer of the resource client: one control-plane server, its TLS
// settings, the user agent and the bearer-token credentials.
//
// Every request goes to the server URL (which may carry a path) followed by
// the request's path. Retries: an answer 429 or 5xx with a Retry-After header
// of N seconds is repeated after N seconds (at most 60 s are waited at a time)
// on a new connection; a GET whose connection broke before the answer was
// complete is repeated after 1 s. Together at most 10 repetitions; waits end early when the
// context is cancelled. Nothing else is repeated.
//
// Requests are sent through net::RoundTripper transports that the settings'
// `round_tripper` makes (a net::HttpTransport over the given options when it
// is empty): one for requests, one for watch streams (no overall timeout, no
// idle limit), and new ones where fresh connections are wanted.
//
// A Transport is used by one thread at a time; Clone() gives an independent
// one over the same settings (and the same, thread-safe, token source).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kube/client_auth.h"
#include "net/http.h"
#include "net/transport.h"
#include "util/context.h"
#include "util/result.h"
#include "util/retry.h"

namespace orbika::kube {

// The most bytes of a control-plane answer that is read whole: a list of
// 10,000 disks is about 3 MB. Watch streams are read event by event and have
// no such bound.
inline constexpr int64_t kMaxAnswerBytes = int64_t{64} << 20;

// Makes a transport over `options`; each call gives one with no connection.
using RoundTripperFactory = std::function<std::shared_ptr<net::RoundTripper>(const net::ClientOptions& options)>;

struct ConnectionSettings {
  std::string server;  // base URL, no trailing '/'
  net::ClientOptions tls;
  std::string user_agent = "orbika-cli";
  std::shared_ptr<TokenSource> credentials;  // null: no Authorization header
  RoundTripperFactory round_tripper;         // empty: net::HttpTransport
};

// A new transport over `options` from the settings' factory, or a
// net::HttpTransport when it has none.
std::shared_ptr<net::RoundTripper> NewRoundTripper(const ConnectionSettings& settings,
                                                   const net::ClientOptions& options);

struct RestRequest {
  std::string method = "GET";
  std::string path{};  // from the first '/', query included
  std::string accept = "application/json";
  std::string content_type{};  // sent when not empty
  std::string body{};
};

class Transport {
 public:
  static constexpr int kMaxRetries = 10;
  static constexpr std::chrono::seconds kMaxRetryAfter{60};

  explicit Transport(ConnectionSettings settings);

  const ConnectionSettings& settings() const { return settings_; }
  Transport Clone() const { return Transport(settings_); }

  // "METHOD <url>" for messages.
  std::string Describe(const RestRequest& request) const;

  // Sends the request (with the retries above) and returns the final answer,
  // whatever its status.
  util::Result<net::Response> Do(const util::Context& ctx, const RestRequest& request);

  // Sends a long-lived request without an overall timeout or idle limit (a
  // watch is quiet while nothing changes) and hands its body to
  // `on_chunk` as it arrives. An answer that is not 2xx is read whole and
  // returned (no chunk is delivered for it); 429/5xx with Retry-After are
  // repeated as above before any chunk was delivered.
  util::Result<net::Response> Stream(const util::Context& ctx, const RestRequest& request,
                                     const std::function<util::Status(std::string_view)>& on_chunk);

 private:
  util::Result<net::Request> Build(const util::Context& ctx, const RestRequest& request) const;
  // What Do and Stream repeat: an answer's Retry-After (then on new
  // connections), for at most kMaxRetries repetitions; Do adds its broken GET.
  util::RetryRule<util::Result<net::Response>> Rule();
  // Drops the kept connections, so the next request opens a new one.
  void FreshConnections();

  ConnectionSettings settings_;
  std::shared_ptr<net::RoundTripper> http_;
  std::shared_ptr<net::RoundTripper> stream_http_;  // made on first use
};

// The delay a Retry-After header asks for, when the answer may be repeated:
// status 429 or 5xx and a header of whole non-negative seconds (capped).
std::optional<std::chrono::seconds> RetryAfterDelay(const net::Response& response);

}  // namespace orbika::kube
