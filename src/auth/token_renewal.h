#pragma once
// Renewal of a user's tokens, the same for every client of the program (the
// control plane's token source, the OpenID Connect session of the service
// commands, completion): when tokens are due (one margin), the refresh grant
// and the text of a login that has ended, and the shape of the step that
// decides where renewed tokens come from and go to (`Renewal`), which the
// program serialises through the configuration file.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oauth2.h"
#include "net/http.h"
#include "net/transport.h"
#include "util/auth_provider.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::auth {

// Tokens are renewed when they have less than this left, so that a request
// on its way does not carry a token that ends before it arrives.
inline constexpr std::chrono::seconds kRenewalMargin{10};

// What an ended refresh grant (invalid_grant) is reported as, before the
// issuer's own error.
inline constexpr std::string_view kLoginEndedText = "the login has expired or was ended, run `orbika login` again";

// Which of an entry's tokens a client sends, and so which must be fresh.
enum class TokensUsed {
  kIdToken,            // the control plane: the ID token is the bearer token
  kIdAndAccessTokens,  // the services: the access token, and the verified ID token's claims
};

// Whether the entry's tokens that `used` names end within the margin: an ID
// token that is missing or whose `exp` claim is that close, and for the
// services an access token whose "expiry" is (a missing or unreadable expiry,
// or an ID token whose end cannot be read, is left to the server to judge).
bool TokensDue(const util::AuthProviderConfig& entry, TokensUsed used, std::chrono::system_clock::time_point now);

// The `exp` claim of a compact JWT, read without verifying the signature;
// nullopt when the token does not carry a readable one. Times beyond what the
// clock can hold are held a year inside its range (util::TimeFromUnixSeconds).
std::optional<std::chrono::system_clock::time_point> JwtExpiry(std::string_view token);

// One refresh grant with the entry's refresh token (no entry is changed).
using RefreshFn =
    std::function<util::Result<util::RenewedTokens>(const util::Context&, const util::AuthProviderConfig& entry)>;
using DueFn = std::function<bool(const util::AuthProviderConfig& entry)>;

// Turns the due tokens `held` into fresh ones: the entry to use from now on,
// renewed with `refresh`, or taken from where another renewal stored its
// tokens when `due` says they are fresh.
using Renewal = std::function<util::Result<util::AuthProviderConfig>(
    const util::Context&, const util::AuthProviderConfig& held, const DueFn& due, const RefreshFn& refresh)>;

// The renewal of a process that shares its tokens with nobody: `refresh`,
// and the answer put into the entry.
util::Result<util::AuthProviderConfig> RenewInMemory(const util::Context& ctx, const util::AuthProviderConfig& held,
                                                     const DueFn& due, const RefreshFn& refresh);

// The refresh grant at `client`'s token endpoint. Errors: "the oidc
// auth-provider entry has no refresh-token", kLoginEndedText followed by the
// issuer's error when it refuses the grant (kUnauthorized), the OAuth 2.0
// client's error otherwise, "no id_token found in oauth token response".
util::Result<util::RenewedTokens> RefreshWith(const util::Context& ctx, OAuth2Client& client,
                                              const util::AuthProviderConfig& entry);

// The same after discovering the token endpoint from the entry's
// idp-issuer-url (client client-id); a failed discovery is "failed to create
// OIDC provider: ...". Discovery and the grant each send through a new
// net::HttpTransport over `idp_http` (the grant's with IssuerHttpOptions).
util::Result<util::RenewedTokens> RefreshAtIssuer(const util::Context& ctx, const util::AuthProviderConfig& entry,
                                                  const net::ClientOptions& idp_http = {});
// The same with both requests sent through `transport`.
util::Result<util::RenewedTokens> RefreshAtIssuer(const util::Context& ctx, const util::AuthProviderConfig& entry,
                                                  std::shared_ptr<net::RoundTripper> transport);

}  // namespace orbika::auth
