#pragma once
// OAuth 2.0 client for a public client (no secret): authorization URL,
// authorization-code exchange with PKCE, password grant and refresh grant.
//
// Client authentication at the token endpoint is auto-detected: the first
// request sends the client ID in an HTTP Basic header with an empty secret; if
// that request fails, it is repeated with the client ID as a form parameter.
// The style that worked is kept for the client's later requests. A client may
// be used from several threads (requests are serialised).

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/encoding.h"
#include "net/http.h"
#include "net/transport.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::auth {

struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // Expiry of the access token; nullopt when unknown.
  std::optional<std::chrono::system_clock::time_point> expiry;
  // The whole response, for extra values such as "id_token".
  nlohmann::json raw = nlohmann::json::object();
};

struct OAuth2Config {
  std::string client_id;
  std::string auth_url;
  std::string token_url;
  std::string redirect_url;  // may be empty
  std::vector<std::string> scopes;
};

class OAuth2Client {
 public:
  // Sends through a net::HttpTransport over `http_options` with the identity
  // provider's bound on answers (IssuerHttpOptions).
  explicit OAuth2Client(OAuth2Config config, net::ClientOptions http_options = {});
  // Sends through `transport`.
  OAuth2Client(OAuth2Config config, std::shared_ptr<net::RoundTripper> transport);

  const OAuth2Config& config() const { return config_; }

  // The authorization endpoint with client_id, redirect_uri (when set),
  // response_type=code, scope, state and `extra`, form-encoded and sorted by
  // name, after "?" (or "&" when the endpoint has a query already).
  std::string AuthCodeUrl(const std::string& state, const FormValues& extra = {}) const;

  util::Result<Token> Exchange(const util::Context& ctx, const std::string& code, const std::string& code_verifier);
  util::Result<Token> PasswordCredentialsToken(const util::Context& ctx, const std::string& username,
                                               const std::string& password);
  util::Result<Token> Refresh(const util::Context& ctx, const std::string& refresh_token);

 private:
  enum class AuthStyle { kUnknown, kHeader, kParams };
  util::Result<Token> RetrieveToken(const util::Context& ctx, FormValues params);
  // `answered` (when given) is set when the server answered, whatever it said.
  util::Result<Token> Post(const util::Context& ctx, const FormValues& params, AuthStyle style,
                           bool* answered = nullptr);

  OAuth2Config config_;
  std::mutex mu_;  // serialises requests; guards style_
  std::shared_ptr<net::RoundTripper> http_;
  AuthStyle style_ = AuthStyle::kUnknown;
};

// Parses a token endpoint answer (JSON, or form-encoded as some servers send).
// `received` is the time the answer arrived, the base of expires_in.
// Errors use the usual OAuth 2.0 client texts:
//   oauth2: "invalid_grant" "Invalid user credentials"
//   oauth2: cannot fetch token: 500 Internal Server Error\nResponse: <body>
util::Result<Token> ParseTokenResponse(const net::Response& response, std::chrono::system_clock::time_point received);

// "404 Not Found": the status code and its reason phrase.
std::string StatusText(long status);

}  // namespace orbika::auth
