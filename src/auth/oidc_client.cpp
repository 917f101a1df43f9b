/*
 * Logs a user in at an OpenID Connect provider and keeps the session's tokens in an OidcClient.
 * Each flow has SetUp discover the endpoints and make an OAuth2Client, gets a Token by password,
 * renewal or browser callback, and passes it to ParseAndSaveTokens, which stores it only after the
 * ID token is verified and its claims are read. The session also converts to and from a
 * configuration entry of text values, in which the expiry is a count of Unix seconds.
 */
#include "auth/oidc_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/browser.h"
#include "auth/callback_server.h"
#include "auth/encoding.h"
#include "auth/jwt.h"
#include "util/ascii.h"
#include "util/text.h"
#include "util/time.h"

namespace orbika::auth {
namespace {

using util::AuthProviderConfig;
using util::Error;
using util::Result;

// The order matters: three `fields` arrays list the matching members in this order and share its
// index, so a change here must be made in each of them. "expiry" is handled apart because it is a
// number and not plain text.
const char* const kTextKeys[] = {"client-id", "idp-issuer-url", "refresh-token", "access-token", "id-token"};

// "openid" makes the provider issue an ID token; "offline_access" asks for the refresh token that
// later renewals spend.
std::vector<std::string> Scopes() { return {"openid", "offline_access"}; }

// Fills `buf` from the operating system's cryptographic random source.
bool SystemRandom(unsigned char* buf, size_t len) {
  // getrandom may deliver fewer bytes than asked, so the loop moves on by what it got. A call
  // interrupted by a signal is simply repeated.
  while (len > 0) {
    ssize_t n = getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= size_t(n);
  }
  return true;
}

// Ends the process on failure, so callers have no error to handle and can never go on with
// guessable bytes in a state or verifier. `what` names the value in the message.
std::string RandomBytesOrDie(size_t len, const char* what) {
  std::string bytes(len, '\0');
  if (!SystemRandom(reinterpret_cast<unsigned char*>(bytes.data()), len)) {
    std::fprintf(stderr, "failed to generate %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }
  return bytes;
}

// Gives the 32 raw digest bytes, not hex text, because the S256 challenge is the base64url form of
// the raw bytes.
std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

// A missing or null claim leaves its field empty; only a wrong type is an error. The `text` helper
// returns the error itself, so nullopt means success there.
Result<IdTokenClaims> DecodeClaims(const nlohmann::json& claims) {
  IdTokenClaims out;
  auto text = [&](const char* name, std::string& field) -> std::optional<Error> {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return Error(fmt::format("claim {} is not a string", Quote(name)));
    field = it->get<std::string>();
    return std::nullopt;
  };
  if (auto err = text("preferred_username", out.username)) return *err;
  if (auto err = text("sub", out.subject)) return *err;
  if (auto it = claims.find("groups"); it != claims.end() && !it->is_null()) {
    if (!it->is_array()) return Error("claim \"groups\" is not a list of strings");
    for (const auto& g : *it) {
      // One entry of another type refuses the whole list, so a user is never shown with only part
      // of the groups.
      if (!g.is_string()) return Error("claim \"groups\" is not a list of strings");
      out.groups.push_back(g.get<std::string>());
    }
  }
  return out;
}

// A Unix time in seconds as a clock time; beyond the clock's range, its end.
std::chrono::system_clock::time_point FromUnixSeconds(int64_t seconds) {
  using Clock = std::chrono::system_clock;
  // The limits are compared in whole seconds because converting a huge count to the clock's finer
  // ticks would overflow. With nanosecond ticks kMax is 9223372036, so 9999999999 becomes the
  // latest time the clock can hold.
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (seconds >= kMax) return Clock::time_point::max();
  if (seconds <= -kMax) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

// 32 bytes give 44 base64 characters, which may include '+', '/' and '='; AuthCodeUrl escapes them
// when it encodes the form.
std::string GenerateRandomState() { return Base64Encode(RandomBytesOrDie(32, "random state")); }

OidcClient NewEmptyOidcClient(std::string client_id, std::string issuer_url,
                              std::shared_ptr<net::RoundTripper> transport) {
  OidcClient c;
  c.client_id_ = std::move(client_id);
  c.issuer_url_ = std::move(issuer_url);
  c.transport_ = std::move(transport);
  return c;
}

// The reverse of ToAuthProviderConfig. Every key must be present with a value, and the first one
// lacking, in kTextKeys order, is the one reported. The provider name is compared without regard
// to case.
util::Result<OidcClient> OidcClientFromAuthProviderConfig(const AuthProviderConfig& entry,
                                                          std::shared_ptr<net::RoundTripper> transport) {
  if (util::AsciiLower(entry.name) != "oidc") {
    return Error(fmt::format("expected AuthProviderConfig.Name to be {}, got {}", Quote("oidc"), Quote(entry.name)));
  }
  OidcClient c;
  c.transport_ = std::move(transport);
  std::string* fields[] = {&c.client_id_, &c.issuer_url_, &c.refresh_token_, &c.access_token_, &c.id_token_};
  for (size_t i = 0; i < std::size(kTextKeys); ++i) {
    auto it = entry.config.find(kTextKeys[i]);
    if (it == entry.config.end() || it->second.empty()) {
      return Error(fmt::format("missing key {} in input AuthProviderConfig.Config", Quote(kTextKeys[i])));
    }
    *fields[i] = it->second;
  }
  auto it = entry.config.find("expiry");
  if (it == entry.config.end() || it->second.empty()) {
    return Error(fmt::format("missing key {} in input AuthProviderConfig.Config", Quote("expiry")));
  }
  auto seconds = util::ParseInt64(it->second, util::PlusSign::kAllowed);
  if (!seconds) return Error(fmt::format("failed to parse {} as a Unix time", Quote(it->second)));
  // "9999999999" lies beyond the clock's range: held inside it, not overflowed.
  c.token_expiry_ = util::TimeFromUnixSeconds(*seconds);
  return c;
}

// Stores what it is given, without the verification that ParseAndSaveTokens does. With no expiry,
// ToAuthProviderConfig will return an error.
void OidcClient::SetTokens(std::string refresh_token, std::string access_token, std::string id_token,
                           std::optional<TimePoint> expiry) {
  refresh_token_ = std::move(refresh_token);
  access_token_ = std::move(access_token);
  id_token_ = std::move(id_token);
  token_expiry_ = expiry;
}

// Needs a complete session: an empty field or an unknown expiry is an error, so an entry made here
// has all the keys that OidcClientFromAuthProviderConfig asks for.
util::Result<AuthProviderConfig> OidcClient::ToAuthProviderConfig() const {
  const std::string* fields[] = {&client_id_, &issuer_url_, &refresh_token_, &access_token_, &id_token_};
  AuthProviderConfig entry;
  entry.name = "oidc";
  for (size_t i = 0; i < std::size(kTextKeys); ++i) {
    if (fields[i]->empty()) {
      return Error(fmt::format("missing value in input OIDCClient to populate key {}", Quote(kTextKeys[i])));
    }
    entry.config[kTextKeys[i]] = *fields[i];
  }
  if (!token_expiry_) return Error("tokenExpiry in input OIDCClient cannot be zero");
  // Rounds toward the earlier second, so 100.9 is saved as 100 and the stored expiry is never
  // later than the real one.
  auto seconds = std::chrono::floor<std::chrono::seconds>(token_expiry_->time_since_epoch()).count();
  entry.config["expiry"] = std::to_string(seconds);
  return entry;
}

// Without a transport of its own the client makes a new one on each call, so discovery, token
// requests and the key fetch then do not share one.
std::shared_ptr<net::RoundTripper> OidcClient::IssuerTransport() const {
  if (transport_) return transport_;
  return std::make_shared<net::HttpTransport>(IssuerHttpOptions());
}

// The password and renewal flows pass an empty redirect_url, which OAuth2Client then leaves out of
// its requests.
util::Result<OidcClient::Setup> OidcClient::SetUp(const util::Context& ctx, const std::string& redirect_url) const {
  auto provider = DiscoverProvider(ctx, *IssuerTransport(), issuer_url_);
  if (!provider) return Error::Wrap("failed to create OIDC provider", provider.error());
  OAuth2Config config;
  config.client_id = client_id_;
  config.auth_url = (*provider)->authorization_endpoint;
  config.token_url = (*provider)->token_endpoint;
  config.redirect_url = redirect_url;
  config.scopes = Scopes();
  // The endpoints were copied into `config` above, so the provider can be moved into the result
  // here.
  return Setup{std::move(*provider), std::make_unique<OAuth2Client>(std::move(config), IssuerTransport())};
}

// Works as all or nothing: every error returns before the first member is assigned, so a failed
// login or renewal leaves the held tokens as they were.
util::Result<TokenResult> OidcClient::ParseAndSaveTokens(const util::Context& ctx, const ProviderMetadata& provider,
                                                         const Token& token) {
  auto id = token.raw.find("id_token");
  if (id == token.raw.end() || !id->is_string()) return Error("no id_token found in oauth token response");
  const std::string raw_id_token = id->get<std::string>();

  auto verify = [&]() -> Result<nlohmann::json> {
    auto keys = FetchKeySet(ctx, *IssuerTransport(), provider.jwks_uri);
    if (!keys) return keys.error();
    // Made after the keys have arrived, so its default `now` is the time of the check and does not
    // include the wait for the network.
    IdTokenCheck check;
    // The issuer must be the configured one; the token's own claim is only compared with it.
    check.issuer = issuer_url_;
    check.client_id = client_id_;
    check.algorithms = AcceptedAlgorithms(provider);
    return VerifyIdToken(raw_id_token, **keys, check);
  };
  auto claims_json = verify();
  if (!claims_json) return Error::Wrap("ID token verification failed", claims_json.error());
  auto claims = DecodeClaims(*claims_json);
  if (!claims) return Error::Wrap("failed to parse ID token claims", claims.error());

  access_token_ = token.access_token;
  refresh_token_ = token.refresh_token;
  id_token_ = raw_id_token;
  token_expiry_ = token.expiry;
  return TokenResult{std::move(*claims), token.access_token};
}

util::Result<TokenResult> OidcClient::LoginPasswordGrantFlow(const util::Context& ctx, const std::string& username,
                                                             const std::string& password) {
  auto setup = SetUp(ctx, "");
  if (!setup) return setup.error();
  auto token = setup->oauth2->PasswordCredentialsToken(ctx, username, password);
  if (!token) return Error::Wrap("error during Password Credentials Grant", token.error());
  return ParseAndSaveTokens(ctx, *setup->provider, *token);
}

// Renews only if the access token is empty or the held tokens are due. Otherwise the held ID token
// is verified once more, so a session the provider's keys no longer confirm is refused even when
// nothing was renewed.
util::Result<TokenResult> OidcClient::GetValidTokens(const util::Context& ctx, const Renewal& renewal) {
  auto setup = SetUp(ctx, "");
  if (!setup) return setup.error();
  Token token;
  token.access_token = access_token_;
  token.refresh_token = refresh_token_;
  token.expiry = token_expiry_;
  token.raw = nlohmann::json::object({{"id_token", id_token_}});

  // The session as an entry (keys without a value left out), as renewals and
  // the configuration file see it.
  AuthProviderConfig held{"oidc", {}};
  const std::string* fields[] = {&client_id_, &issuer_url_, &refresh_token_, &access_token_, &id_token_};
  for (size_t i = 0; i < std::size(kTextKeys); ++i) {
    if (!fields[i]->empty()) held.config[kTextKeys[i]] = *fields[i];
  }
  if (token_expiry_) {
    held.config["expiry"] =
        std::to_string(std::chrono::floor<std::chrono::seconds>(token_expiry_->time_since_epoch()).count());
  }
  const DueFn due = [](const AuthProviderConfig& entry) {
    return TokensDue(entry, TokensUsed::kIdAndAccessTokens, std::chrono::system_clock::now());
  };
  if (token.access_token.empty() || due(held)) {
    // Holds `setup` by reference, so a renewal may call it only while this method runs and must
    // not keep it.
    const RefreshFn refresh = [&setup](const util::Context& c, const AuthProviderConfig& entry) {
      return RefreshWith(c, *setup->oauth2, entry);
    };
    // A caller's `renewal` gets the entry, the test and the refresh step, and decides how to
    // combine them; an empty one falls back to RenewInMemory.
    auto fresh = renewal ? renewal(ctx, held, due, refresh) : RenewInMemory(ctx, held, due, refresh);
    if (!fresh) return Error::Wrap("failed to obtain valid tokens", fresh.error());
    auto setting = [&](const char* key) {
      auto it = fresh->config.find(key);
      return it == fresh->config.end() ? std::string() : it->second;
    };
    // The renewed entry replaces the token as a whole: a key it lacks becomes empty text instead
    // of keeping the old value, and an expiry that is absent or not a number becomes unknown.
    token.access_token = setting("access-token");
    token.refresh_token = setting("refresh-token");
    token.expiry.reset();
    if (auto seconds = util::ParseInt64(setting("expiry"), util::PlusSign::kAllowed))
      token.expiry = FromUnixSeconds(*seconds);
    token.raw = nlohmann::json::object({{"id_token", setting("id-token")}});
  }
  return ParseAndSaveTokens(ctx, *setup->provider, token);
}

util::Result<TokenResult> OidcClient::LoginAuthorizationCodeFlow(const util::Context& ctx,
                                                                 const std::string& callback_url, std::ostream& out) {
  auto setup = SetUp(ctx, callback_url);
  if (!setup) return setup.error();
  OAuth2Client& oauth2 = *setup->oauth2;

  // 32 bytes give 43 base64url characters, the shortest verifier PKCE permits. The URL carries
  // only its SHA-256; the verifier itself leaves in Exchange, so a stolen code is of no use
  // without it.
  const std::string verifier = Base64UrlEncode(RandomBytesOrDie(32, "PKCE code verifier"));
  const std::string state = GenerateRandomState();

  auto outcome = std::make_shared<CallbackOutcome>();
  // Started before the browser is opened, so the redirect cannot come back before something
  // listens. The handler exchanges the code while the browser's request is being served, and the
  // result reaches this thread through `outcome`.
  auto server = StartCallbackServer(
      callback_url, state,
      [&oauth2, &ctx, &verifier](const std::string& code) { return oauth2.Exchange(ctx, code, verifier); }, outcome);

  const std::string url = oauth2.AuthCodeUrl(
      state, {{"code_challenge", Base64UrlEncode(Sha256(verifier))}, {"code_challenge_method", "S256"}});
  // When the server could not start, the outcome is already there: no point
  // sending the user to a login whose answer nobody would receive.
  if (!outcome->Ready() && !OpenInBrowser(url).ok()) {
    out << fmt::format("Please open the following link in your browser: {}\n", url);
    out.flush();
  }

  auto result = outcome->Wait(ctx);
  // The request threads use `oauth2`, `ctx` and `verifier`: stop them before
  // any of those go away.
  server->Stop();
  // An empty result means the wait ended with no answer at all. A login that was answered but
  // failed is an outcome holding an error, which the next test handles.
  if (!result) {
    return Error::WithCause("context interrupted while waiting for callback", ctx.Err().value_or(util::Canceled()));
  }
  if (!result->ok()) return Error::Wrap("error during OAuth flow", result->error());
  return ParseAndSaveTokens(ctx, *setup->provider, result->value());
}

}  // namespace orbika::auth
