#pragma once
// Credentials of control-plane requests: a source of bearer tokens.
//
// The OIDC source reads a user's "oidc" auth-provider entry (client-id,
// idp-issuer-url, id-token, refresh-token) and hands out the ID token. When
// the token's `exp` claim is less than 10 seconds ahead it first renews the
// tokens with the refresh-token grant at the token endpoint named by the
// issuer's discovery document, and keeps the renewed tokens in memory for the
// rest of the process, handing them to its renewal listener (which stores
// them). A source may be used from several threads (renewal is serialised).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_provider.h"
#include "net/http.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::kube {

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The bearer token to send now.
  virtual util::Result<std::string> Token(const util::Context& ctx) = 0;
};

// A fixed token (the user entry's "token" key).
std::shared_ptr<TokenSource> NewStaticTokenSource(std::string token);

class OidcTokenSource : public TokenSource {
 public:
  using Clock = std::chrono::system_clock;

  // `idp_http` configures the connection to the identity provider (its trust
  // is the system's, not the cluster's CA). `now` is replaceable for tests.
  OidcTokenSource(const auth::AuthProviderConfig& entry, net::ClientOptions idp_http = {},
                  std::function<Clock::time_point()> now = &Clock::now);

  util::Result<std::string> Token(const util::Context& ctx) override;

  // Called after each successful renewal, with the renewal's tokens, while
  // the source is locked.
  void OnRenewed(std::function<void(const auth::RenewedTokens&)> listener);
  // Where tokens stored since this source was made can be read (the user's
  // entry as the configuration file holds it now). Before renewing, the
  // source takes a stored ID token that is not due with its refresh token:
  // another client or process renewed already, and the issuer may have
  // rotated the refresh token this source holds.
  void ReadStoredWith(std::function<std::optional<auth::AuthProviderConfig>()> read);

  // The ID token currently held (after any renewal).
  std::string CurrentIdToken() const;

 private:
  util::Status Renew(const util::Context& ctx);
  bool Due(const std::string& id_token) const;
  // Takes newer stored tokens that are not due; whether it did.
  bool AdoptStored();

  mutable std::mutex mu_;
  std::string client_id_;
  std::string issuer_url_;
  std::string id_token_;
  std::string refresh_token_;
  net::ClientOptions idp_http_;
  std::function<Clock::time_point()> now_;
  std::function<void(const auth::RenewedTokens&)> on_renewed_;
  std::function<std::optional<auth::AuthProviderConfig>()> read_stored_;
  std::optional<util::Error> renew_error_;  // the failure of this source's renewal, once it failed
};

// The `exp` claim of a compact JWT, read without verifying the signature;
// nullopt when the token does not carry a readable one.
std::optional<std::chrono::system_clock::time_point> JwtExpiry(std::string_view token);

}  // namespace orbika::kube
