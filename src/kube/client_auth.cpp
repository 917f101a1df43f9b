/*
 * Supplies the bearer token for control-plane requests, either a fixed string or the ID token of
 * an OIDC entry that is renewed when due. Token checks the held entry, renews it through the
 * configured renewal or in memory, and swaps in the result before reading the token from it. One
 * mutex guards the entry, the renewal hook and the remembered failure; it stays held during the
 * renewal, so parallel callers wait and then reuse its outcome.
 */
#include "kube/client_auth.h"

#include <fmt/format.h>

#include <utility>

#include "auth/provider.h"

namespace orbika::kube {
namespace {

class StaticTokenSource : public TokenSource {
 public:
  explicit StaticTokenSource(std::string token) : token_(std::move(token)) {}
  util::Result<std::string> Token(const util::Context&) override { return token_; }

 private:
  std::string token_;
};

// A missing key reads as an empty string, so callers cannot tell it from a key set to empty.
std::string Setting(const util::AuthProviderConfig& entry, const char* key) {
  auto it = entry.config.find(key);
  return it == entry.config.end() ? std::string() : it->second;
}

}  // namespace

std::shared_ptr<TokenSource> NewStaticTokenSource(std::string token) {
  return std::make_shared<StaticTokenSource>(std::move(token));
}

OidcTokenSource::OidcTokenSource(const util::AuthProviderConfig& entry, net::ClientOptions idp_http,
                                 std::function<Clock::time_point()> now)
    : entry_(entry), idp_http_(auth::IssuerHttpOptions(std::move(idp_http))), now_(std::move(now)) {}

std::string OidcTokenSource::CurrentIdToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Setting(entry_, "id-token");
}

void OidcTokenSource::RenewWith(auth::Renewal renewal) {
  std::lock_guard<std::mutex> lock(mu_);
  renewal_ = std::move(renewal);
}

// Takes no lock: Token reaches it with mu_ held, and std::mutex is not recursive.
bool OidcTokenSource::Due(const util::AuthProviderConfig& entry) const {
  return auth::TokensDue(entry, auth::TokensUsed::kIdToken, now_());
}

util::Result<std::string> OidcTokenSource::Token(const util::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Due(entry_)) {
    // A renewal that failed is not tried again with the same refresh token
    // (requests of one command run in parallel): the failure may have spent
    // it, and a second try would only hide the first error behind a refusal.
    if (renew_error_) return *renew_error_;
    const auth::DueFn due = [this](const util::AuthProviderConfig& entry) { return Due(entry); };
    const auth::RefreshFn refresh = [this](const util::Context& c, const util::AuthProviderConfig& entry) {
      return auth::RefreshAtIssuer(c, entry, idp_http_);
    };
    auto fresh = renewal_ ? renewal_(ctx, entry_, due, refresh) : auth::RenewInMemory(ctx, entry_, due, refresh);
    if (!fresh) {
      renew_error_ = util::Error::Wrap("failed to renew the ID token", fresh.error());
      return *renew_error_;
    }
    // Replaced only on success; later calls then judge and read the renewed entry.
    entry_ = std::move(*fresh);
  }
  return Setting(entry_, "id-token");
}

}  // namespace orbika::kube
