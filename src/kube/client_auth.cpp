#include "kube/client_auth.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/encoding.h"
#include "auth/oauth2.h"
#include "auth/provider.h"
#include "util/time.h"
#include "util/bounds.h"

namespace orbika::kube {
namespace {

// Renew a little before the server would start refusing the token, so that a
// request in flight does not carry a token that expires on the way.
constexpr auto kRenewMargin = std::chrono::seconds(10);

class StaticTokenSource : public TokenSource {
 public:
  explicit StaticTokenSource(std::string token) : token_(std::move(token)) {}
  util::Result<std::string> Token(const util::Context&) override { return token_; }

 private:
  std::string token_;
};

std::string Setting(const auth::AuthProviderConfig& entry, const char* key) {
  auto it = entry.config.find(key);
  return it == entry.config.end() ? std::string() : it->second;
}

}  // namespace

std::shared_ptr<TokenSource> NewStaticTokenSource(std::string token) {
  return std::make_shared<StaticTokenSource>(std::move(token));
}

std::optional<std::chrono::system_clock::time_point> JwtExpiry(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = auth::Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  if (!util::CheckJsonDepth(*payload)) return std::nullopt;
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find("exp");
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  // Held inside the clock's range: 9999999999 would overflow it.
  return util::TimeFromUnixSeconds(it->get<double>());
}

OidcTokenSource::OidcTokenSource(const auth::AuthProviderConfig& entry, net::ClientOptions idp_http,
                                 std::function<Clock::time_point()> now)
    : client_id_(Setting(entry, "client-id")),
      issuer_url_(Setting(entry, "idp-issuer-url")),
      id_token_(Setting(entry, "id-token")),
      refresh_token_(Setting(entry, "refresh-token")),
      idp_http_(auth::IssuerHttpOptions(std::move(idp_http))),
      now_(std::move(now)) {}

std::string OidcTokenSource::CurrentIdToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return id_token_;
}

util::Result<std::string> OidcTokenSource::Token(const util::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Due(id_token_) && !AdoptStored()) {
    // A renewal that failed is not tried again with the same refresh token
    // (requests of one command run in parallel): the failure may have spent
    // it, and a second try would only hide the first error behind a refusal.
    if (renew_error_) return *renew_error_;
    if (auto st = Renew(ctx); !st.ok()) {
      renew_error_ = util::Error::Wrap("failed to renew the ID token", st.error());
      return *renew_error_;
    }
  }
  return id_token_;
}

bool OidcTokenSource::Due(const std::string& id_token) const {
  if (id_token.empty()) return true;
  // A token whose expiry cannot be read is sent as it is; the server judges it.
  auto exp = JwtExpiry(id_token);
  return exp && *exp - now_() < kRenewMargin;
}

bool OidcTokenSource::AdoptStored() {
  if (!read_stored_) return false;
  auto stored = read_stored_();
  if (!stored) return false;
  auto setting = [&](const char* key) {
    auto it = stored->config.find(key);
    return it == stored->config.end() ? std::string() : it->second;
  };
  std::string id_token = setting("id-token");
  std::string refresh_token = setting("refresh-token");
  if (refresh_token.empty() || refresh_token == refresh_token_ || Due(id_token)) return false;
  id_token_ = std::move(id_token);
  refresh_token_ = std::move(refresh_token);
  return true;
}

void OidcTokenSource::ReadStoredWith(std::function<std::optional<auth::AuthProviderConfig>()> read) {
  std::lock_guard<std::mutex> lock(mu_);
  read_stored_ = std::move(read);
}

util::Status OidcTokenSource::Renew(const util::Context& ctx) {
  if (refresh_token_.empty()) return util::Error("the oidc auth-provider entry has no refresh-token");
  if (issuer_url_.empty()) return util::Error("the oidc auth-provider entry has no idp-issuer-url");
  if (client_id_.empty()) return util::Error("the oidc auth-provider entry has no client-id");

  net::HttpClient http(idp_http_);
  auto provider = auth::DiscoverProvider(ctx, http, issuer_url_);
  if (!provider.ok()) return provider.error();
  auth::OAuth2Client client(
      auth::OAuth2Config{client_id_, (*provider)->authorization_endpoint, (*provider)->token_endpoint, "", {}},
      idp_http_);
  auto token = client.Refresh(ctx, refresh_token_);
  if (!token.ok()) return token.error();
  auto it = token->raw.find("id_token");
  if (it == token->raw.end() || !it->is_string() || it->get<std::string>().empty()) {
    return util::Error("the token endpoint's answer holds no id_token");
  }
  auth::RenewedTokens renewed{refresh_token_, it->get<std::string>(), token->access_token, token->refresh_token,
                              std::nullopt};
  if (token->expiry) {
    renewed.expiry = std::chrono::floor<std::chrono::seconds>(token->expiry->time_since_epoch()).count();
  }
  id_token_ = renewed.id_token;
  // Providers that rotate refresh tokens invalidate the old one.
  if (!token->refresh_token.empty()) refresh_token_ = token->refresh_token;
  if (on_renewed_) on_renewed_(renewed);
  return util::Ok();
}

void OidcTokenSource::OnRenewed(std::function<void(const auth::RenewedTokens&)> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  on_renewed_ = std::move(listener);
}

}  // namespace orbika::kube
