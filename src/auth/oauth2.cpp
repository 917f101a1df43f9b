/*
 * Obtains tokens from a provider's token endpoint and builds the login URL that leads to an
 * authorization code. The grant methods only assemble form parameters; RetrieveToken settles how
 * the client identifies itself, Post sends one request, and ParseTokenResponse turns the answer
 * into a Token or an Error. The detected style is the only state that changes after construction,
 * and its lock is held across the whole network exchange.
 */
#include "auth/oauth2.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include "auth/provider.h"
#include "util/ascii.h"
#include "util/bounds.h"
#include "util/json_member.h"
#include "util/text.h"

namespace orbika::auth {
namespace {

using util::Error;
using util::Result;

// OAuth takes all scopes as one space-separated value; form encoding later turns "openid
// offline_access" into "openid+offline_access".
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::string OAuthErrorText(const std::string& code, const std::string& description, const std::string& uri) {
  std::string text = "oauth2: " + Quote(code);
  if (!description.empty()) text += " " + Quote(description);
  if (!uri.empty()) text += " " + Quote(uri);
  return text;
}

// expires_in as a number of seconds; some servers send it as a string.
std::optional<int64_t> ExpiresIn(const nlohmann::json& obj) {
  auto it = obj.find("expires_in");
  if (it == obj.end()) return std::nullopt;
  // 3600, 3599.9 and "3600" are all accepted; the fraction is dropped, so the second gives 3599.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float() && std::isfinite(it->get<double>())) return int64_t(it->get<double>());
  if (it->is_string()) {
    // White space may come before the digits, none after them.
    return util::ParseInt64(util::TrimLeft(it->get_ref<const std::string&>(), " \t\n\v\f\r"), util::PlusSign::kAllowed);
  }
  return std::nullopt;
}

}  // namespace

// When there is no reason phrase the number is repeated, as in "599 status code 599".
std::string StatusText(long status) {
  const char* reason = net::ReasonPhrase(status);
  return *reason ? fmt::format("{} {}", status, reason) : fmt::format("{} status code {}", status, status);
}

// An "error" member makes the answer a failure even with status 200. A failing status without one
// is reported with the status and an excerpt of the body.
util::Result<Token> ParseTokenResponse(const net::Response& response, std::chrono::system_clock::time_point received) {
  std::string content_type = util::AsciiLower(response.Header("content-type").value_or(""));
  // Compared as a prefix because parameters may follow, as in "text/plain; charset=utf-8". Any
  // other type, or none, is tried as JSON.
  bool form =
      content_type.rfind("application/x-www-form-urlencoded", 0) == 0 || content_type.rfind("text/plain", 0) == 0;
  nlohmann::json doc;
  if (form) {
    doc = nlohmann::json::object();
    for (auto& [k, v] : FormDecode(response.body)) {
      // The first pair with a given name wins. All values are strings here, so expires_in goes
      // through the string branch of ExpiresIn.
      if (!doc.contains(k)) doc[k] = v;
    }
  } else if (util::CheckJsonDepth(response.body)) {
    // Text that does not parse gives a discarded value, and text nested too deep leaves `doc`
    // null. Neither is an object, so both fail in the same way below.
    doc = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  }

  bool success = response.status >= 200 && response.status < 300;
  std::string error_code = doc.is_object() ? util::StringMember(doc, "error") : std::string();
  if (!success || !error_code.empty()) {
    if (!error_code.empty()) {
      // invalid_grant: the grant itself (a password, a code, a refresh token
      // that expired or was revoked) is no good any more.
      return Error(
          OAuthErrorText(util::Excerpt(error_code), util::Excerpt(util::StringMember(doc, "error_description")),
                         util::Excerpt(util::StringMember(doc, "error_uri"))),
          error_code == "invalid_grant" ? util::ErrorKind::kUnauthorized : util::ErrorKind::kGeneric);
    }
    return Error(fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", StatusText(response.status),
                             util::Excerpt(response.body)));
  }
  if (!doc.is_object()) return Error(fmt::format("oauth2: cannot parse json: {}", util::Excerpt(response.body)));

  Token token;
  token.access_token = util::StringMember(doc, "access_token");
  token.token_type = util::StringMember(doc, "token_type");
  token.refresh_token = util::StringMember(doc, "refresh_token");
  // A lifetime of zero, like a missing one, leaves the expiry unknown instead of making the token
  // expired at once. With 3600 received at 10:00 the expiry is 11:00.
  if (auto seconds = ExpiresIn(doc); seconds && *seconds != 0) {
    token.expiry = received + std::chrono::seconds(*seconds);
  }
  // Empties `doc`, so every member has to be read before this line.
  token.raw = std::move(doc);
  if (token.access_token.empty()) return Error("oauth2: server response missing access_token");
  return token;
}

OAuth2Client::OAuth2Client(OAuth2Config config, net::ClientOptions http_options)
    : OAuth2Client(std::move(config),
                   std::make_shared<net::HttpTransport>(IssuerHttpOptions(std::move(http_options)))) {}

OAuth2Client::OAuth2Client(OAuth2Config config, std::shared_ptr<net::RoundTripper> transport)
    : config_(std::move(config)), http_(std::move(transport)) {}

// The redirect_uri comes from config_ here and in Exchange alike, because a provider expects the
// same value in both requests.
std::string OAuth2Client::AuthCodeUrl(const std::string& state, const FormValues& extra) const {
  FormValues params = {{"client_id", config_.client_id}, {"response_type", "code"}};
  if (!config_.redirect_url.empty()) params.emplace_back("redirect_uri", config_.redirect_url);
  if (!config_.scopes.empty()) params.emplace_back("scope", JoinScopes(config_.scopes));
  if (!state.empty()) params.emplace_back("state", state);
  params.insert(params.end(), extra.begin(), extra.end());
  std::string url = config_.auth_url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += FormEncode(std::move(params));
  return url;
}

// The verifier shows that the caller is the one who sent the matching code_challenge with the
// login URL. An empty one leaves PKCE out.
util::Result<Token> OAuth2Client::Exchange(const util::Context& ctx, const std::string& code,
                                           const std::string& code_verifier) {
  FormValues params = {{"grant_type", "authorization_code"}, {"code", code}};
  if (!config_.redirect_url.empty()) params.emplace_back("redirect_uri", config_.redirect_url);
  if (!code_verifier.empty()) params.emplace_back("code_verifier", code_verifier);
  return RetrieveToken(ctx, std::move(params));
}

util::Result<Token> OAuth2Client::PasswordCredentialsToken(const util::Context& ctx, const std::string& username,
                                                           const std::string& password) {
  FormValues params = {{"grant_type", "password"}, {"username", username}, {"password", password}};
  if (!config_.scopes.empty()) params.emplace_back("scope", JoinScopes(config_.scopes));
  return RetrieveToken(ctx, std::move(params));
}

// No scope is sent, which in OAuth asks for the scopes granted before.
util::Result<Token> OAuth2Client::Refresh(const util::Context& ctx, const std::string& refresh_token) {
  return RetrieveToken(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
}

// Once a style has worked it is fixed, and a later failure is returned without a second attempt.
// The lock spans both attempts, so threads sharing a client do not probe side by side.
util::Result<Token> OAuth2Client::RetrieveToken(const util::Context& ctx, FormValues params) {
  std::lock_guard<std::mutex> lock(mu_);
  if (style_ != AuthStyle::kUnknown) return Post(ctx, params, style_);
  bool answered = false;
  auto first = Post(ctx, params, AuthStyle::kHeader, &answered);
  if (first.ok()) {
    style_ = AuthStyle::kHeader;
    return first;
  }
  // A cancelled request says nothing about what the server accepts. Only a
  // refusal from the server says it may want the client in the form instead:
  // a request that got no answer may have been carried out (a refresh token
  // spent, a code used up) and is not sent again.
  if (ctx.Done() || !answered) return first;
  auto second = Post(ctx, params, AuthStyle::kParams);
  // If both attempts fail, the style stays unknown and the next call probes again. The caller then
  // sees the second error, not the first.
  if (second.ok()) style_ = AuthStyle::kParams;
  return second;
}

util::Result<Token> OAuth2Client::Post(const util::Context& ctx, const FormValues& params, AuthStyle style,
                                       bool* answered) {
  net::Request request;
  request.method = "POST";
  request.url = config_.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // A copy, so that adding client_id leaves the caller's parameters fit for another attempt.
  FormValues body = params;
  if (style == AuthStyle::kHeader) {
    // Basic credentials are the escaped client ID and (empty) secret.
    request.headers.emplace_back("Authorization", "Basic " + Base64Encode(QueryEscape(config_.client_id) + ":"));
  } else {
    body.emplace_back("client_id", config_.client_id);
  }
  request.body = FormEncode(std::move(body));
  auto response = http_->RoundTrip(net::RequestContext(ctx), request);
  if (!response) return Error::Wrap("oauth2: cannot fetch token", response.error());
  // Reached for any HTTP status, even 500, but not when the transport failed. RetrieveToken relies
  // on this difference to decide whether it may send again.
  if (answered != nullptr) *answered = true;
  return ParseTokenResponse(*response, std::chrono::system_clock::now());
}

}  // namespace orbika::auth
