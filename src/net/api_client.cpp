#include "net/api_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "net/debug_log.h"
#include "util/ascii.h"
#include "util/bounds.h"
#include "util/build_info.h"
#include "util/json_encoder.h"
#include "util/quote.h"
#include "util/retry.h"

namespace orbika::net {
namespace {

// How much of an unexpected successful answer its error shows.
constexpr size_t kAnswerExcerptBytes = 200;

bool IsJsonMediaType(std::string_view content_type) {
  const std::string type = util::AsciiLower(util::TrimAsciiSpace(content_type.substr(0, content_type.find(';'))));
  return type == "application/json" ||
         (type.size() > 5 && type.ends_with("+json") && type.find('/') != std::string::npos);
}

util::ErrorKind KindForStatus(long status) {
  switch (status) {
    case 401:
      return util::ErrorKind::kUnauthorized;
    case 403:
      return util::ErrorKind::kForbidden;
    case 404:
      return util::ErrorKind::kNotFound;
    case 409:
      return util::ErrorKind::kConflict;
    default:
      return util::ErrorKind::kGeneric;
  }
}

std::string UserAgent() {
  std::string agent = fmt::format("orbika ({}/{})", util::kBuildOs, util::kBuildArch);
  if (*util::kBuildRevision != '\0') agent += fmt::format(" {}", util::kBuildRevision);
  return agent;
}

// What came back, for an error about an answer that is not one: the status
// line, the content type, the size and the first bytes of the body.
std::string DescribeAnswer(const Response& response, const std::string& content_type) {
  const char* reason = ReasonPhrase(response.status);
  std::string text = fmt::format("{}{}{}, ", response.status, *reason != '\0' ? " " : "", reason);
  text += content_type.empty() ? std::string("no content type") : fmt::format("content type {}", content_type);
  if (response.body.empty()) return text + ", empty body";
  const size_t shown = util::ExcerptLength(response.body, kAnswerExcerptBytes);
  text += fmt::format(", {} bytes: {}", response.body.size(), util::Quote(response.body.substr(0, shown)));
  if (shown < response.body.size()) text += "...";
  return text;
}

}  // namespace

ApiClient::ApiClient(std::string base_url, std::string token, std::string organization, ApiClientOptions options)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      organization_(std::move(organization)),
      options_(std::move(options)),
      transport_(std::make_shared<HttpTransport>(options_.http)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

util::Result<std::string> ApiClient::EncodeBody(const std::function<nlohmann::json()>& make) {
  try {
    return util::Marshal(make());
  } catch (const std::exception& e) {
    return util::Error(fmt::format("could not encode request body: {}", e.what()));
  }
}

util::Status ApiClient::Send(std::string_view method, std::string_view path, std::optional<std::string> body,
                             const Decoder& decode) {
  Request request;
  request.method = std::string(method);
  request.url = base_url_;
  if (path.empty() || path.front() != '/') request.url += '/';
  request.url += path;
  request.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Organization", organization_},
      {"User-Agent", UserAgent()},
  };
  if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) request.body = std::move(*body);

  using Outcome = util::Result<Response>;
  util::RetryRule<Outcome> rule;
  rule.attempts = std::max(0, options_.retries) + 1;
  rule.retryable = [&](const Outcome& outcome) {
    if (outcome.ok()) return false;
    // An interrupted call is no failed attempt: it ends here, quietly.
    if (options_.cancel.Done()) return false;
    // A rejected certificate, a request refused over plain HTTP or a redirect
    // that is not followed ends the same way every time: one error, no retry.
    if (IsFinalFailure(outcome.error())) return false;
    // A request that may have reached the server is not sent again unless
    // repeating it is harmless; a refused connection means nothing was sent.
    if (!IsConnectFailure(outcome.error()) && !MayBeRepeated(request)) return false;
    // A body too long to read is an answer: asking again fetches the same.
    return !IsAnswerTooLarge(outcome.error());
  };
  // Exponential growth from the minimum, then a random factor in [0.5, 1.5)
  // so that many clients failing together do not retry in step.
  rule.backoff = util::Backoff{.first = options_.min_wait,
                               .factor = 2,
                               .cap = options_.max_wait,
                               .jitter = util::Backoff::Jitter::kScaled,
                               .resolution = std::chrono::milliseconds(1)};
  rule.warnings = options_.diagnostics ? options_.diagnostics : &std::cerr;
  // The transport's error already names the method and URL.
  rule.describe = [](const Outcome& outcome) { return outcome.error().message(); };
  auto retried = util::Retry<Outcome>(
      options_.cancel, rule, [&](int) { return transport_->RoundTrip(RequestContext(options_.cancel), request); });
  if (!retried.ok()) return retried.error();
  const Outcome& outcome = retried->last;
  if (!outcome.ok()) {
    if (options_.cancel.Done()) return options_.cancel.Err().value_or(outcome.error());
    return outcome.error();
  }

  const Response& response = *outcome;
  if (response.status >= 400) {
    return util::Error(
        fmt::format("API error {}: {}", response.status, util::Excerpt(util::TrimAsciiSpace(response.body))),
        KindForStatus(response.status));
  }
  if (!decode) return util::Ok();
  const std::string content_type = response.Header("Content-Type").value_or("");
  const bool is_json = response.status >= 200 && response.status <= 299 && response.status != 204 &&
                       IsJsonMediaType(content_type) && !util::TrimAsciiSpace(response.body).empty();
  if (!is_json) {
    if (!options_.require_answer) return util::Ok();
    return util::Error(fmt::format("unexpected answer to {} {}: {}", method, MaskUrl(request.url),
                                   DescribeAnswer(response, content_type)));
  }
  util::Status st = util::CheckJsonDepth(response.body);
  if (st.ok()) st = decode(response.body);
  if (st.ok() || !options_.require_answer) return st;
  return util::Error(fmt::format("unexpected answer to {} {}: {} ({})", method, MaskUrl(request.url),
                                 st.error().message(), DescribeAnswer(response, content_type)));
}

}  // namespace orbika::net
