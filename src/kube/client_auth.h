#pragma once
// Credentials of control-plane requests: a source of bearer tokens.
//
// The OIDC source reads a user's "oidc" auth-provider entry and hands out
// its ID token. When that token is due (auth::TokensDue: it ends within the
// renewal margin) the source renews first, through the program's renewal
// (auth::Renewal, set with RenewWith: serialised through the configuration
// file, which stores the tokens or supplies those another process stored) or
// in memory when none is set, and keeps the renewed entry for the rest of the
// process. A source may be used from several threads (renewal is serialised).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/token_renewal.h"
#include "net/http.h"
#include "util/auth_provider.h"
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
  OidcTokenSource(const util::AuthProviderConfig& entry, net::ClientOptions idp_http = {},
                  std::function<Clock::time_point()> now = &Clock::now);

  // Renewal errors are "failed to renew the ID token: <cause>"; a renewal
  // that failed is not tried again by this source.
  util::Result<std::string> Token(const util::Context& ctx) override;

  // How due tokens are renewed from now on.
  void RenewWith(auth::Renewal renewal);

  // The ID token currently held (after any renewal).
  std::string CurrentIdToken() const;

 private:
  bool Due(const util::AuthProviderConfig& entry) const;

  mutable std::mutex mu_;
  util::AuthProviderConfig entry_;
  net::ClientOptions idp_http_;
  std::function<Clock::time_point()> now_;
  auth::Renewal renewal_;
  std::optional<util::Error> renew_error_;  // the failure of this source's renewal, once it failed
};

}  // namespace orbika::kube
