#pragma once
// The OpenID Connect session of the command-line client: client ID, issuer URL
// and the current tokens, the two ways of logging in (browser authorization
// code flow with PKCE, password grant), renewal of tokens and the mapping to
// and from the "oidc" auth-provider entry of the configuration file.
//
// Every successful flow verifies the ID token it received (signature with the
// issuer's published keys, issuer, audience, expiry, not-before) and then
// replaces all four token fields together; a failed one leaves them unchanged.
// A session is used by one operation at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auth/oauth2.h"
#include "auth/provider.h"
#include "auth/token_renewal.h"
#include "net/transport.h"
#include "util/auth_provider.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::auth {

// The claims read from a verified ID token.
struct IdTokenClaims {
  std::string username;             // preferred_username
  std::string subject;              // sub
  std::vector<std::string> groups;  // groups

  bool operator==(const IdTokenClaims&) const = default;
};

// What every flow returns: the verified ID token's claims and the access token.
struct TokenResult {
  IdTokenClaims claims;
  std::string access_token;
};

class OidcClient {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  OidcClient() = default;

  const std::string& client_id() const { return client_id_; }
  const std::string& issuer_url() const { return issuer_url_; }
  const std::string& refresh_token() const { return refresh_token_; }
  const std::string& access_token() const { return access_token_; }
  const std::string& id_token() const { return id_token_; }
  // Expiry of the access token; nullopt is the zero time (unknown).
  const std::optional<TimePoint>& token_expiry() const { return token_expiry_; }
  // Replaces the four token fields together.
  void SetTokens(std::string refresh_token, std::string access_token, std::string id_token,
                 std::optional<TimePoint> expiry);

  // Browser login: starts the loopback callback server at the port of
  // `callback_url` (e.g. "http://localhost:8000"), opens the authorization URL
  // in the browser (or writes "Please open the following link in your
  // browser: <url>\n" to `out` when that fails) and waits for the callback or
  // the cancellation of `ctx`.
  util::Result<TokenResult> LoginAuthorizationCodeFlow(const util::Context& ctx, const std::string& callback_url,
                                                       std::ostream& out);
  // Non-interactive login with the resource-owner password grant.
  util::Result<TokenResult> LoginPasswordGrantFlow(const util::Context& ctx, const std::string& username,
                                                   const std::string& password);
  // The claims and an access token valid for at least the renewal margin
  // (token_renewal.h), renewed first when the access token or the ID token is
  // due: through `renewal` (which may take tokens another process renewed),
  // in memory when it is unset. The ID token is verified in every case.
  // Renewal errors are "failed to obtain valid tokens: ...".
  util::Result<TokenResult> GetValidTokens(const util::Context& ctx, const Renewal& renewal = {});

  // A new entry named "oidc" with the six keys; errors on an empty field.
  util::Result<util::AuthProviderConfig> ToAuthProviderConfig() const;

 private:
  friend OidcClient NewEmptyOidcClient(std::string client_id, std::string issuer_url,
                                       std::shared_ptr<net::RoundTripper> transport);
  friend util::Result<OidcClient> OidcClientFromAuthProviderConfig(const util::AuthProviderConfig& entry,
                                                                   std::shared_ptr<net::RoundTripper> transport);

  struct Setup {
    std::shared_ptr<const ProviderMetadata> provider;
    std::unique_ptr<OAuth2Client> oauth2;
  };
  util::Result<Setup> SetUp(const util::Context& ctx, const std::string& redirect_url) const;
  util::Result<TokenResult> ParseAndSaveTokens(const util::Context& ctx, const ProviderMetadata& provider,
                                               const Token& token);
  // The transport of one request to the issuer: the session's, or a new
  // net::HttpTransport with IssuerHttpOptions.
  std::shared_ptr<net::RoundTripper> IssuerTransport() const;

  std::string client_id_;
  std::string issuer_url_;
  std::string refresh_token_;
  std::string access_token_;
  std::string id_token_;
  std::optional<TimePoint> token_expiry_;
  std::shared_ptr<net::RoundTripper> transport_;  // null: IssuerTransport makes one per request
};

// A session with no tokens. Its requests to the issuer (discovery, keys,
// tokens) go through `transport`, or each through a new net::HttpTransport
// when it is null.
OidcClient NewEmptyOidcClient(std::string client_id, std::string issuer_url,
                              std::shared_ptr<net::RoundTripper> transport = nullptr);

// Reads a session from an auth-provider entry: the name must be "oidc" (any
// letter case) and all six keys present and non-empty, expiry a decimal Unix
// time. Its requests go through `transport` as above.
util::Result<OidcClient> OidcClientFromAuthProviderConfig(const util::AuthProviderConfig& entry,
                                                          std::shared_ptr<net::RoundTripper> transport = nullptr);

// The `state` value of the browser flow: 32 random bytes in standard base64
// with padding. Ends the program if the system's random source fails.
std::string GenerateRandomState();

}  // namespace orbika::auth
