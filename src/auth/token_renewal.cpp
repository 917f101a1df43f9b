/*
 * Decides when the tokens of an auth-provider entry must be renewed and performs the refresh grant
 * that renews them. TokensDue compares the ID token's own expiry and the stored access-token
 * expiry with one margin. A renewal step such as RenewInMemory then calls a refresh function, for
 * which RefreshAtIssuer does the full work: discover the issuer, build a client, run RefreshWith.
 * Results travel as RenewedTokens and are merged into a copy, so the entry passed in never
 * changes.
 */
#include "auth/token_renewal.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "auth/encoding.h"
#include "auth/provider.h"
#include "util/bounds.h"
#include "util/text.h"
#include "util/time.h"

namespace orbika::auth {
namespace {

using Clock = std::chrono::system_clock;
using util::AuthProviderConfig;
using util::Error;
using util::RenewedTokens;

// A missing key and an empty value look the same to callers, which therefore test only for empty.
std::string Setting(const AuthProviderConfig& entry, const char* key) {
  auto it = entry.config.find(key);
  return it == entry.config.end() ? std::string() : it->second;
}

// A decimal Unix time, digits only (with an optional sign).
std::optional<int64_t> UnixSeconds(const std::string& text) { return util::ParseInt64(text, util::PlusSign::kAllowed); }

// Whether a time given in Unix seconds is less than the margin after `now`,
// compared in seconds so that no large time overflows the clock.
bool EndsWithinMargin(double end_seconds, Clock::time_point now) {
  // The comparison is strict: with the margin of 10 s and now at 1000, an end at 1009 is due and
  // one at 1010 is not. An end already past gives a negative difference and is due.
  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  return end_seconds - now_seconds < double(kRenewalMargin.count());
}

}  // namespace

std::optional<Clock::time_point> JwtExpiry(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The payload lies between the first two dots: in "aaa.bbb.ccc" they are at 3 and 7, so 3
  // characters are taken from position 4.
  auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  if (!util::CheckJsonDepth(*payload).ok()) return std::nullopt;
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find("exp");
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  const double seconds = it->get<double>();
  if (!std::isfinite(seconds)) return std::nullopt;
  // Held inside the clock's range: 9999999999 would overflow it.
  return util::TimeFromUnixSeconds(seconds);
}

// Example with now at 1000, an ID token ending at 2000 and expiry "1005": false for kIdToken, true
// for kIdAndAccessTokens, since only 5 seconds remain.
bool TokensDue(const AuthProviderConfig& entry, TokensUsed used, Clock::time_point now) {
  const std::string id_token = Setting(entry, "id-token");
  if (id_token.empty()) return true;
  if (auto exp = JwtExpiry(id_token);
      exp && EndsWithinMargin(std::chrono::duration<double>(exp->time_since_epoch()).count(), now)) {
    return true;
  }
  if (used == TokensUsed::kIdToken) return false;
  auto expiry = UnixSeconds(Setting(entry, "expiry"));
  return expiry && EndsWithinMargin(double(*expiry), now);
}

// The due check goes unused because no other process could have renewed these tokens. A failed
// refresh returns before the copy is made.
util::Result<AuthProviderConfig> RenewInMemory(const util::Context& ctx, const AuthProviderConfig& held, const DueFn&,
                                               const RefreshFn& refresh) {
  auto renewed = refresh(ctx, held);
  if (!renewed) return renewed.error();
  AuthProviderConfig entry = held;
  PutRenewedTokens(entry, *renewed);
  return entry;
}

util::Result<RenewedTokens> RefreshWith(const util::Context& ctx, OAuth2Client& client,
                                        const AuthProviderConfig& entry) {
  const std::string refresh_token = Setting(entry, "refresh-token");
  if (refresh_token.empty()) return Error("the oidc auth-provider entry has no refresh-token");
  auto token = client.Refresh(ctx, refresh_token);
  if (!token) {
    // The issuer no longer honours the refresh token: only a new login helps.
    if (token.error().Is(util::ErrorKind::kUnauthorized))
      return Error::Wrap(std::string(kLoginEndedText), token.error());
    return token.error();
  }
  // The ID token is read from the raw answer. An answer without one fails the whole renewal, even
  // if it brought a new access token.
  auto id = token->raw.find("id_token");
  if (id == token->raw.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Error("no id_token found in oauth token response");
  }
  // Both refresh tokens are passed on: first the one sent with this grant, fourth the one in the
  // client's answer. The expiry stays unset unless the answer gave one.
  RenewedTokens renewed{refresh_token, id->get<std::string>(), token->access_token, token->refresh_token, std::nullopt};
  if (token->expiry) {
    // Rounding down means the stored second is never later than the real end: 1700000000.9 becomes
    // 1700000000.
    renewed.expiry = std::chrono::floor<std::chrono::seconds>(token->expiry->time_since_epoch()).count();
  }
  return renewed;
}

namespace {

// RefreshAtIssuer with discovery sent through `discovery` and the grant
// through the transport `grant` makes (once discovery succeeded).
util::Result<RenewedTokens> RefreshThrough(const util::Context& ctx, const AuthProviderConfig& entry,
                                           net::RoundTripper& discovery,
                                           const std::function<std::shared_ptr<net::RoundTripper>()>& grant) {
  const std::string issuer = Setting(entry, "idp-issuer-url");
  const std::string client_id = Setting(entry, "client-id");
  if (issuer.empty()) return Error("the oidc auth-provider entry has no idp-issuer-url");
  if (client_id.empty()) return Error("the oidc auth-provider entry has no client-id");
  // May be answered from the process-wide table, in which case `discovery` sends nothing.
  auto provider = DiscoverProvider(ctx, discovery, issuer);
  if (!provider) return Error::Wrap("failed to create OIDC provider", provider.error());
  OAuth2Client client(OAuth2Config{client_id, (*provider)->authorization_endpoint, (*provider)->token_endpoint, "", {}},
                      grant());
  return RefreshWith(ctx, client, entry);
}

}  // namespace

util::Result<RenewedTokens> RefreshAtIssuer(const util::Context& ctx, const AuthProviderConfig& entry,
                                            const net::ClientOptions& idp_http) {
  net::HttpTransport discovery(idp_http);
  // The lambda captures `idp_http` by reference, which holds because RefreshThrough calls it
  // before returning and does not keep it.
  return RefreshThrough(ctx, entry, discovery,
                        [&] { return std::make_shared<net::HttpTransport>(IssuerHttpOptions(idp_http)); });
}

// `transport` must not be null: it is dereferenced at once, and the client then shares ownership
// of the same object.
util::Result<RenewedTokens> RefreshAtIssuer(const util::Context& ctx, const AuthProviderConfig& entry,
                                            std::shared_ptr<net::RoundTripper> transport) {
  return RefreshThrough(ctx, entry, *transport, [&] { return transport; });
}

}  // namespace orbika::auth
