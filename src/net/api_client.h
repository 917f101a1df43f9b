#pragma once
// REST client for the platform's own services: JSON requests with the user's
// access token and organization.
//
// Every request goes to base URL (trailing "/" removed) + path (a "/" put in
// front when missing) and carries Content-Type and Accept "application/json",
// Organization, and "Authorization: Bearer <token>" unless the token is empty.
// Bodies are encoded as the platform's JSON encoder does.
//
// Sending: a failure without an answer (refused, unresolved, broken
// connection, ...) is retried up to 3 more times after a randomised wait that
// starts near 100 ms and doubles up to 2 s; each failed attempt writes a
// warning line and the final failure an error line to standard error, and the
// last sending error is returned unchanged. A request that may have reached
// the server (anything but a refused or unresolved connection) is retried only
// when repeating it is harmless (net::MayBeRepeated): a POST whose connection
// broke fails at once with its error. A failure that trying again cannot mend
// (net::IsFinalFailure: a rejected certificate, ...) is returned at once, with
// no warning line. Answers are never retried. The
// options' `cancel` context (the command's) ends a call or its wait at once
// with the cancellation error, and nothing more is written then.
//
// Answers: status below 400 succeeds. A 2xx answer other than 204 whose
// Content-Type is JSON (application/json or */*+json) and whose body is not
// blank is decoded into `result` when one is given; a body that nests deeper
// than util::kMaxJsonDepth or does not decode into it fails the call with the
// decoder's message. With `require_answer`, a call given a result fails on
// any other answer below 400 too, and every decoding failure says what came
// back: "unexpected answer to <METHOD> <URL>: [<why> (]<status> <reason>,
// content type <type>, <N> bytes: "<first bytes>"[...][)]". Status 400 and up
// fails with "API error <code>: <body with surrounding white space removed>"
// (a body over 512 bytes cut to its start and "... (N bytes)"); 401, 403, 404
// and 409 also carry the matching util::ErrorKind. Answers are read up to
// the HTTP options' max_answer_bytes (16 MiB unless set); a longer one fails
// at once and is not asked for again.
//
// Safe to use from several threads.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/transport.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::net {

struct ApiClientOptions {
  ClientOptions http{};  // trust and timeouts of the underlying HTTP client
  int retries = 3;
  std::chrono::milliseconds min_wait{100};
  std::chrono::milliseconds max_wait{2000};
  std::ostream* diagnostics = nullptr;  // warning and error lines; standard error when null
  util::Context cancel{};               // Ctrl-C of the command; never cancelled by default
  // For callers that print what the service answered: a call given a result
  // (or decoder) then fails on a successful answer that is not one, instead
  // of leaving the result as it was (see above).
  bool require_answer = false;
};

class ApiClient {
 public:
  // Turns the body of a successful JSON answer into the caller's result.
  using Decoder = std::function<util::Status(std::string_view body)>;

  ApiClient(std::string base_url, std::string token, std::string organization, ApiClientOptions options = {});

  template <typename R = nlohmann::json>
  util::Status Get(std::string_view path, R* result = nullptr) {
    return Send("GET", path, std::nullopt, DecoderFor(result));
  }
  template <typename B, typename R = nlohmann::json>
  util::Status Post(std::string_view path, const B& body, R* result = nullptr) {
    return SendJson("POST", path, body, DecoderFor(result));
  }
  template <typename B, typename R = nlohmann::json>
  util::Status Put(std::string_view path, const B& body, R* result = nullptr) {
    return SendJson("PUT", path, body, DecoderFor(result));
  }
  template <typename B, typename R = nlohmann::json>
  util::Status Patch(std::string_view path, const B& body, R* result = nullptr) {
    return SendJson("PATCH", path, body, DecoderFor(result));
  }
  template <typename R = nlohmann::json>
  util::Status Delete(std::string_view path, R* result = nullptr) {
    return Send("DELETE", path, std::nullopt, DecoderFor(result));
  }

  // The untyped call behind the operations above: `body` is sent as given
  // (already JSON text); `decode` may be empty.
  util::Status Send(std::string_view method, std::string_view path, std::optional<std::string> body,
                    const Decoder& decode);

  const std::string& base_url() const { return base_url_; }

 private:
  template <typename R>
  static Decoder DecoderFor(R* result) {
    if (result == nullptr) return {};
    return [result](std::string_view text) -> util::Status {
      try {
        nlohmann::json::parse(text.begin(), text.end()).get_to(*result);
        return util::Ok();
      } catch (const std::exception& e) {
        return util::Error(e.what());
      }
    };
  }

  template <typename B>
  util::Status SendJson(std::string_view method, std::string_view path, const B& body, const Decoder& decode) {
    util::Result<std::string> text = EncodeBody([&] { return nlohmann::json(body); });
    if (!text.ok()) return text.error();
    return Send(method, path, std::move(*text), decode);
  }

  static util::Result<std::string> EncodeBody(const std::function<nlohmann::json()>& make);

  std::string base_url_;
  std::string token_;
  std::string organization_;
  ApiClientOptions options_;
  std::shared_ptr<RoundTripper> transport_;
};

// The client for a service: NewApiClient(base URL, access token, organization name).
inline ApiClient NewApiClient(std::string base_url, std::string token, std::string organization,
                              ApiClientOptions options = {}) {
  return ApiClient(std::move(base_url), std::move(token), std::move(organization), std::move(options));
}

}  // namespace orbika::net
