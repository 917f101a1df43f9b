/*
 * Serves a small OpenID Connect issuer for one realm: Handle routes discovery, key, authorization
 * and token requests, and HandleControl lets a test end the refresh tokens that are live.
 * Authorize parks a single-use code in codes_. Token authenticates the client and passes on to one
 * of three grants, which meet in IssueTokens. Refresh tokens sit in refresh_tokens_ until they are
 * rotated, or move to ended_refresh_tokens_ with the text a later refresh is refused with; mu_
 * guards these maps. SaveRows and LoadRows carry the key and the refresh tokens across a restart,
 * and Authenticate turns a bearer token back into a configured user.
 */
#include "oidc_issuer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "codec.h"
#include "http_util.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;
using Form = std::map<std::string, std::string>;

// Part of the issuer URL, so of the "iss" claim too: changing it makes Authenticate refuse tokens
// issued before. The Basic challenge in Token spells the realm out again and has to be changed
// with it.
constexpr std::string_view kRealm = "orbika-customer";
constexpr auto kCodeLifetime = std::chrono::minutes(2);

// Wall-clock seconds, as JWT time claims need. Code lifetimes use the steady clock instead, so a
// clock adjustment does not stretch or cut them.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ToLower(s.substr(0, prefix.size())) == ToLower(prefix);
}

// A loopback redirect URI of a native client: http://localhost:PORT or
// http://127.0.0.1:PORT, optionally with a path, without query or fragment.
bool IsLoopbackRedirect(std::string_view uri) {
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"}) {
    if (uri.rfind(prefix, 0) != 0) continue;
    std::string_view rest = uri.substr(prefix.size());
    size_t digits = 0;
    long port = 0;
    // Stopping after six digits keeps `port` from overflowing. A longer number still fails: its
    // first six digits are out of range or, after leading zeros, a digit is left where only "/"
    // may stand.
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])) && digits < 6) {
      port = port * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits == 0 || port < 1 || port > 65535) return false;
    rest = rest.substr(digits);
    return rest.empty() || (rest[0] == '/' && rest.find_first_of("?#") == std::string_view::npos);
  }
  return false;
}

// RFC 7636: 43 to 128 characters of [A-Za-z0-9-._~].
bool IsPkceValue(std::string_view v) {
  return v.size() >= 43 && v.size() <= 128 && std::all_of(v.begin(), v.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
         });
}

// Splits on whitespace, so order and repeats do not matter: "email openid email" gives {email,
// openid}. An empty string gives an empty set.
std::set<std::string> ScopeSet(std::string_view scope) {
  std::set<std::string> out;
  std::istringstream in{std::string(scope)};
  for (std::string s; in >> s;) out.insert(s);
  return out;
}

// Null means absent, which callers keep apart from a field sent empty. The pointer is into `form`
// and lasts no longer than it.
const std::string* Field(const Form& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? nullptr : &it->second;
}

// The one value of a query parameter; nullopt when absent, empty when repeated
// (a repeated parameter is as bad as a missing one).
std::optional<std::string> QueryParam(const httplib::Request& req, const std::string& name) {
  size_t n = req.get_param_value_count(name);
  if (n == 0) return std::nullopt;
  if (n > 1) return std::string();
  return req.get_param_value(name);
}

// A missing claim and one of another type both come back empty, so a caller comparing with a
// non-empty value refuses both without a type error.
std::string StringClaim(const Json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Token endpoint answers, errors included, go through here because OAuth 2.0 forbids caching
// responses that carry tokens.
void SendTokenJson(httplib::Response& res, int status, const Json& body) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Pragma", "no-cache");
  SendJson(res, status, body);
}

}  // namespace

// The issuer URL is fixed here, so the platform must already know its "authn" origin when the
// issuer is built.
OidcIssuer::OidcIssuer(Platform& platform, SigningKey key)
    : platform_(platform),
      key_(std::move(key)),
      issuer_url_(platform.ServiceOrigin("authn") + "/realms/" + std::string(kRealm)),
      realm_path_("/realms/" + std::string(kRealm)) {}

void OidcIssuer::Handle(const httplib::Request& req, httplib::Response& res) {
  // Runs before routing: a request answered by a fault reaches no endpoint and so changes no codes
  // or tokens.
  if (faults_.Answer(req, res)) return;
  const std::string& path = req.path;
  // The added "/" makes the realm match as a whole path segment; without it
  // "/realms/orbika-customer2/..." would pass too.
  if (path.rfind(realm_path_ + "/", 0) != 0) {
    return SendError(res, 404, "not_found", "no realm at " + path);
  }
  // Keeps the leading slash: "/realms/orbika-customer/protocol/openid-connect/token" leaves
  // "/protocol/openid-connect/token".
  std::string_view rest = std::string_view(path).substr(realm_path_.size());
  bool get = req.method == "GET" || req.method == "HEAD";
  // HTTP requires a 405 to name the methods that are allowed in an Allow header.
  auto wrong_method = [&](const char* allowed) {
    res.set_header("Allow", allowed);
    SendError(res, 405, "method_not_allowed", req.method + " is not allowed on " + path);
  };
  if (rest == "/.well-known/openid-configuration") return get ? Discovery(res) : wrong_method("GET");
  if (rest == "/protocol/openid-connect/certs") return get ? Jwks(res) : wrong_method("GET");
  if (rest == "/protocol/openid-connect/auth") return get ? Authorize(req, res) : wrong_method("GET");
  if (rest == "/protocol/openid-connect/token") {
    return req.method == "POST" ? Token(req, res) : wrong_method("POST");
  }
  SendError(res, 404, "not_found", "no endpoint at " + path);
}

// Moves the live refresh tokens to the ended ones, so that the next refresh with any of them fails
// the way an expired or revoked session would. Access tokens already issued are not touched.
void OidcIssuer::HandleControl(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/_fake/authn/faults") return faults_.HandleControl(req, res);
  if (req.path != "/_fake/authn/refresh-tokens")
    return SendError(res, 404, "not_found", "no control endpoint " + req.path);
  if (req.method != "PUT") return SendError(res, 405, "method_not_allowed");
  Json body = Json::parse(req.body, nullptr, false);
  // A body that does not parse becomes a discarded value, which is no object. It ends up as the
  // empty state, like a wrong type or an extra member, and gets the 400 below.
  std::string state = body.is_object() && body.size() == 1 && body.contains("state") && body["state"].is_string()
                          ? body["state"].get<std::string>()
                          : "";
  if (state != "expired" && state != "revoked") {
    return SendError(res, 400, "invalid_request", R"(the body must be {"state": "expired" | "revoked"})");
  }
  const std::string description = state == "expired" ? "Token is not active" : "Session not active";
  std::lock_guard lock(mu_);
  // Copying and clearing under one lock keeps a concurrent refresh from seeing a token in neither
  // map. Tokens ended by earlier calls keep their own description.
  for (const auto& [token, grant] : refresh_tokens_) ended_refresh_tokens_[token] = description;
  refresh_tokens_.clear();
  SendJson(res, 200, Json{{"state", state}, {"ended", ended_refresh_tokens_.size()}});
}

namespace {

constexpr const char* kSigningKeyRow = "signing-key";
// LoadRows matches these prefixes at the start of the row name, so "ended-refresh-token/..." is
// not taken for a live token although it contains "refresh-token/".
constexpr std::string_view kRefreshRow = "refresh-token/";
constexpr std::string_view kEndedRow = "ended-refresh-token/";

}  // namespace

// Gives one row for the key and one per refresh token, with the token itself in the row name.
// Pending codes are left out: they live two minutes, and their steady-clock expiry means nothing
// to another run of the machine.
StateRows OidcIssuer::SaveRows() const {
  StateRows rows;
  rows[kSigningKeyRow] = Json{{"private_key", key_.PrivatePem()}, {"certificate", key_.Certificate()}}.dump();
  std::lock_guard lock(mu_);
  for (const auto& [token, grant] : refresh_tokens_) {
    rows[std::string(kRefreshRow) + token] =
        Json{{"client_id", grant.client_id}, {"username", grant.username}, {"scope", grant.scope}}.dump();
  }
  for (const auto& [token, description] : ended_refresh_tokens_) {
    rows[std::string(kEndedRow) + token] = Json(description).dump();
  }
  return rows;
}

// Replaces both refresh token maps, or neither: rows are collected in local maps first, so one bad
// row returns an error and leaves the issuer as it was. Pending codes are not touched.
util::Status OidcIssuer::LoadRows(const StateRows& rows) {
  std::map<std::string, RefreshGrant> live;
  std::map<std::string, std::string> ended;
  for (const auto& [row, text] : rows) {
    Json value = Json::parse(text, nullptr, false);
    // The key is read by SavedSigningKey, because the constructor needs it before there is an
    // issuer to load rows into.
    if (row == kSigningKeyRow) continue;
    // The is_object test has to come first, since value() throws on anything else. A row that
    // failed to parse is neither object nor string and falls through to the error.
    if (row.rfind(kRefreshRow, 0) == 0 && value.is_object() && value.value("client_id", Json()).is_string() &&
        value.value("username", Json()).is_string() && value.value("scope", Json()).is_string()) {
      live[row.substr(kRefreshRow.size())] =
          RefreshGrant{value["client_id"].get<std::string>(), value["username"].get<std::string>(),
                       value["scope"].get<std::string>()};
    } else if (row.rfind(kEndedRow, 0) == 0 && value.is_string()) {
      ended[row.substr(kEndedRow.size())] = value.get<std::string>();
    } else {
      return util::Error(fmt::format("row {} is not one the issuer saves", row));
    }
  }
  std::lock_guard lock(mu_);
  refresh_tokens_ = std::move(live);
  ended_refresh_tokens_ = std::move(ended);
  return util::Ok();
}

// Finds the key to construct the issuer with. No saved row means a first start and a fresh key; a
// damaged row is an error instead, since tokens signed with the saved key would not verify under a
// new one.
util::Result<SigningKey> OidcIssuer::SavedSigningKey(const StateRows& rows) {
  auto it = rows.find(kSigningKeyRow);
  if (it == rows.end()) return SigningKey::Generate();
  Json value = Json::parse(it->second, nullptr, false);
  if (!value.is_object() || !value.value("private_key", Json()).is_string() ||
      !value.value("certificate", Json()).is_string()) {
    return util::Error("the issuer's signing key is damaged");
  }
  auto key = SigningKey::FromSaved(value["private_key"].get<std::string>(), value["certificate"].get<std::string>());
  if (!key) return util::Error::Wrap("the issuer's signing key", key.error());
  return key;
}

// The lists are fixed text and have to be kept in step with what Authorize and Token accept.
// Settings such as require_client_auth do not change them. Clients compare "issuer" with the "iss"
// of the tokens, so both come from issuer_url_.
void OidcIssuer::Discovery(httplib::Response& res) const {
  std::string protocol = issuer_url_ + "/protocol/openid-connect";
  SendJson(res, 200,
           Json{{"issuer", issuer_url_},
                {"authorization_endpoint", protocol + "/auth"},
                {"token_endpoint", protocol + "/token"},
                {"jwks_uri", protocol + "/certs"},
                {"response_types_supported", {"code"}},
                {"response_modes_supported", {"query"}},
                {"subject_types_supported", {"public"}},
                {"id_token_signing_alg_values_supported", {"RS256"}},
                {"scopes_supported", {"openid", "offline_access", "profile", "email"}},
                {"claims_supported",
                 {"iss", "sub", "aud", "exp", "iat", "nbf", "auth_time", "azp", "nonce", "preferred_username", "email",
                  "email_verified", "groups"}},
                {"grant_types_supported", {"authorization_code", "password", "refresh_token"}},
                {"code_challenge_methods_supported", {"S256"}},
                {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post", "none"}}});
}

void OidcIssuer::Jwks(httplib::Response& res) const { SendJson(res, 200, Json{{"keys", {key_.jwk()}}}); }

// There is no login page: the user named by approve_user in the configuration approves at once,
// and the answer is a redirect with a code. The order of the checks matters, as errors may go to
// redirect_uri only once that has been checked.
void OidcIssuer::Authorize(const httplib::Request& req, httplib::Response& res) {
  FakeConfig config = platform_.config.Get();
  auto client_id = QueryParam(req, "client_id");
  auto redirect_uri = QueryParam(req, "redirect_uri");
  // Without a known client and a safe redirect URI the error cannot be sent
  // back by redirect: answer it here instead.
  if (!client_id || *client_id != config.client_id) {
    return SendError(res, 400, "invalid_client", "unknown or missing client_id");
  }
  if (!redirect_uri || !IsLoopbackRedirect(*redirect_uri)) {
    return SendError(res, 400, "invalid_request",
                     "redirect_uri must be http://localhost:PORT or http://127.0.0.1:PORT");
  }
  auto state = QueryParam(req, "state");
  auto redirect_error = [&](std::string_view error, std::string_view description) {
    // Starting the query with "?" is right only because IsLoopbackRedirect refuses a URI that has
    // a query already.
    std::string location =
        fmt::format("{}?error={}&error_description={}", *redirect_uri, UrlEncode(error), UrlEncode(description));
    // The state is sent back when there is one, so the client can match the error to its request.
    // It may still be missing here, since its own check comes later.
    if (state && !state->empty()) location += "&state=" + UrlEncode(*state);
    res.set_redirect(location, 302);
  };
  auto response_type = QueryParam(req, "response_type");
  if (!response_type || *response_type != "code") {
    return redirect_error("unsupported_response_type", "response_type must be code");
  }
  auto scope = QueryParam(req, "scope");
  if (!scope || ScopeSet(*scope).count("openid") == 0)
    return redirect_error("invalid_scope", "scope must include openid");
  auto challenge = QueryParam(req, "code_challenge");
  auto method = QueryParam(req, "code_challenge_method");
  // An S256 challenge is a SHA-256 digest in unpadded base64url: 256 bits at 6 bits a character
  // make 43 characters. Another length could never match in CodeGrant, so it is refused before a
  // code is made.
  if (!challenge || challenge->size() != 43 || !IsPkceValue(*challenge)) {
    return redirect_error("invalid_request", "a S256 code_challenge is required");
  }
  if (!method || *method != "S256") return redirect_error("invalid_request", "code_challenge_method must be S256");
  // QueryParam gives an empty string for a repeated parameter, so two states are refused like
  // none.
  if (!state || state->empty()) return redirect_error("invalid_request", "state is required");
  const FakeUser* user = config.FindUser(config.approve_user);
  if (user == nullptr) return redirect_error("access_denied", "no user approves this request");

  std::string code = RandomToken(32);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // Codes that nobody redeems are dropped only here, on the next successful authorization;
    // without this the map would keep growing.
    std::erase_if(codes_, [&](const auto& entry) { return entry.second.expires < now; });
    // The values are positional and follow the field order of PendingCode. They are what CodeGrant
    // later checks the token request against. The username is stored rather than the user, since
    // `config` is a copy that ends with this request.
    codes_[code] = PendingCode{*client_id,         *redirect_uri, *challenge,
                               user->username,     *scope,        QueryParam(req, "nonce").value_or(""),
                               now + kCodeLifetime};
  }
  res.set_redirect(fmt::format("{}?code={}&state={}", *redirect_uri, UrlEncode(code), UrlEncode(*state)), 302);
}

// Establishes which client is calling from the Basic header, the form, or both. The client is
// public, so it proves nothing with a secret: the id must match the configured one, and a
// non-empty secret is refused. For a client "cli", the header carries the base64 of "cli:".
OidcIssuer::ClientCheck OidcIssuer::AuthenticateClient(const httplib::Request& req, const Form& form,
                                                       const FakeConfig& config) const {
  ClientCheck check;
  std::optional<std::string> basic_id;
  bool has_header = req.has_header("Authorization");
  if (has_header) {
    std::string header = req.get_header_value("Authorization");
    if (!StartsWithNoCase(header, "Basic ")) {
      check.description = "unsupported Authorization scheme";
      return check;
    }
    auto decoded = Base64Decode(std::string_view(header).substr(6));
    // A failed decode is given the same npos as a missing colon, so one test covers both. The
    // first colon separates the parts, which is why a colon inside the id has to arrive as "%3A".
    size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      check.description = "malformed Basic credentials";
      return check;
    }
    // Client credentials in a Basic header are form-encoded first.
    auto id = UrlDecode(std::string_view(*decoded).substr(0, colon));
    auto secret = UrlDecode(std::string_view(*decoded).substr(colon + 1));
    if (!id || !secret) {
      check.description = "malformed Basic credentials";
      return check;
    }
    if (!secret->empty()) {
      check.description = "this public client has no secret";
      return check;
    }
    basic_id = *id;
  }
  const std::string* form_id = Field(form, "client_id");
  const std::string* form_secret = Field(form, "client_secret");
  if (form_secret != nullptr && !form_secret->empty()) {
    check.description = "this public client has no secret";
    return check;
  }
  // Refusals for the wrong style carry no description, so the client sees the
  // bare error a strict server gives.
  if (config.require_client_auth == ClientAuth::kForm && has_header) return check;
  // Runs after the header has been parsed, so a malformed header or a non-empty secret gets its
  // own description whichever style is required.
  if (config.require_client_auth == ClientAuth::kBasic && !has_header) return check;
  if (!basic_id && form_id == nullptr) {
    check.description = "client authentication is required";
    return check;
  }
  if (basic_id && form_id != nullptr && *basic_id != *form_id) {
    check.description = "client_id does not match the Authorization header";
    return check;
  }
  // At least one of the two ids is present by now, and if both are, they are equal, so the
  // dereference holds.
  std::string id = basic_id ? *basic_id : *form_id;
  if (id != config.client_id) {
    check.description = "unknown client";
    return check;
  }
  check.ok = true;
  check.client_id = id;
  return check;
}

void OidcIssuer::Token(const httplib::Request& req, httplib::Response& res) {
  // Only the start is compared, so a parameter such as "; charset=utf-8" may follow the type.
  if (!StartsWithNoCase(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded")) {
    return SendTokenJson(
        res, 400,
        {{"error", "invalid_request"}, {"error_description", "the body must be application/x-www-form-urlencoded"}});
  }
  auto form = ParseForm(req.body);
  if (!form) {
    return SendTokenJson(
        res, 400, {{"error", "invalid_request"}, {"error_description", "malformed or repeated form parameters"}});
  }
  // One copy serves the whole request. The grants and IssueTokens get it by reference, so a
  // configuration change in between cannot mix old and new settings in one answer.
  FakeConfig config = platform_.config.Get();
  // The client is authenticated before the grant is looked at, so a refused
  // attempt does not use up a code or a refresh token.
  ClientCheck client = AuthenticateClient(req, *form, config);
  if (!client.ok) {
    // OAuth 2.0 asks for this challenge when the client tried the Authorization header; one that
    // used the form gets the bare 401.
    if (req.has_header("Authorization")) res.set_header("WWW-Authenticate", "Basic realm=\"orbika-customer\"");
    Json body{{"error", "invalid_client"}};
    if (!client.description.empty()) body["error_description"] = client.description;
    return SendTokenJson(res, 401, body);
  }
  const std::string* grant_type = Field(*form, "grant_type");
  if (grant_type == nullptr) {
    return SendTokenJson(res, 400, {{"error", "invalid_request"}, {"error_description", "grant_type is required"}});
  }
  if (*grant_type == "authorization_code") return CodeGrant(*form, client.client_id, config, res);
  if (*grant_type == "password") return PasswordGrant(*form, client.client_id, config, res);
  if (*grant_type == "refresh_token") return RefreshTokenGrant(*form, client.client_id, config, res);
  SendTokenJson(res, 400, {{"error", "unsupported_grant_type"}, {"error_description", "unsupported grant_type"}});
}

// Takes the code out of codes_ first and only then checks it. A wrong redirect_uri or
// code_verifier therefore costs the client its code, and it has to start again at Authorize.
void OidcIssuer::CodeGrant(const Form& form, const std::string& client_id, const FakeConfig& config,
                           httplib::Response& res) {
  auto invalid_grant = [&](std::string_view description) {
    SendTokenJson(res, 400, {{"error", "invalid_grant"}, {"error_description", description}});
  };
  const std::string* code = Field(form, "code");
  if (code == nullptr || code->empty()) {
    return SendTokenJson(res, 400, {{"error", "invalid_request"}, {"error_description", "code is required"}});
  }
  PendingCode pending;
  {
    // Lookup and removal share one lock, so of two concurrent requests with the same code only one
    // finds it.
    std::lock_guard lock(mu_);
    auto it = codes_.find(*code);
    if (it == codes_.end()) return invalid_grant("code not valid");
    // Single use: whatever happens next, this code is spent.
    pending = std::move(it->second);
    codes_.erase(it);
  }
  // Still needed, as Authorize sweeps old codes only when it makes a new one: a code can sit here
  // long after its two minutes.
  if (pending.expires < std::chrono::steady_clock::now()) return invalid_grant("code expired");
  if (pending.client_id != client_id) return invalid_grant("code was issued to another client");
  const std::string* redirect_uri = Field(form, "redirect_uri");
  if (redirect_uri == nullptr || *redirect_uri != pending.redirect_uri) return invalid_grant("incorrect redirect_uri");
  const std::string* verifier = Field(form, "code_verifier");
  if (verifier == nullptr || !IsPkceValue(*verifier)) return invalid_grant("a valid code_verifier is required");
  // Repeats the client's own derivation: the base64url SHA-256 of the verifier must equal the
  // challenge sent to Authorize, which ties the code to whoever started the request.
  if (!ConstantTimeEquals(Base64UrlEncode(Sha256(*verifier)), pending.code_challenge)) {
    return invalid_grant("PKCE verification failed");
  }
  // Looked up again because the configuration may have changed since the approval. The claims show
  // the user as configured now.
  const FakeUser* user = config.FindUser(pending.username);
  if (user == nullptr) return invalid_grant("user no longer exists");
  IssueTokens(*user, client_id, pending.scope, pending.nonce, config, res);
}

void OidcIssuer::PasswordGrant(const Form& form, const std::string& client_id, const FakeConfig& config,
                               httplib::Response& res) {
  const std::string* username = Field(form, "username");
  const std::string* password = Field(form, "password");
  if (username == nullptr || password == nullptr) {
    return SendTokenJson(res, 400,
                         {{"error", "invalid_request"}, {"error_description", "username and password are required"}});
  }
  const FakeUser* user = config.FindUser(*username);
  // An unknown user and a wrong password get the same answer, so the response does not tell which
  // usernames exist.
  if (user == nullptr || !ConstantTimeEquals(*password, user->password)) {
    return SendTokenJson(res, 401, {{"error", "invalid_grant"}, {"error_description", "Invalid user credentials"}});
  }
  const std::string* scope = Field(form, "scope");
  // Without a scope the grant falls back to "openid". There was no authorization request, so there
  // is no nonce to repeat.
  IssueTokens(*user, client_id, scope != nullptr && !scope->empty() ? *scope : "openid", "", config, res);
}

void OidcIssuer::RefreshTokenGrant(const Form& form, const std::string& client_id, const FakeConfig& config,
                                   httplib::Response& res) {
  // Counted before any check on the token, so failed refreshes count too. Requests refused at
  // client authentication never get here.
  platform_.stats.CountGrant("refresh_token");
  const std::string* token = Field(form, "refresh_token");
  if (token == nullptr || token->empty()) {
    return SendTokenJson(res, 400, {{"error", "invalid_request"}, {"error_description", "refresh_token is required"}});
  }
  const std::string* requested = Field(form, "scope");
  const FakeUser* user = nullptr;
  std::string scope;
  bool scope_too_wide = false;
  {
    std::lock_guard lock(mu_);
    auto it = refresh_tokens_.find(*token);
    // A token of another client leaves `user` null and is refused like an unknown one, without
    // being used up.
    if (it != refresh_tokens_.end() && it->second.client_id == client_id) {
      user = config.FindUser(it->second.username);
      scope = it->second.scope;
      if (requested != nullptr && !requested->empty()) {
        // A refresh may narrow the scope but not widen it. From "openid email", asking for
        // "openid" succeeds and the new refresh token carries only "openid"; asking for "openid
        // groups" is refused because "groups" was not granted.
        auto granted = ScopeSet(scope);
        for (const auto& s : ScopeSet(*requested)) scope_too_wide = scope_too_wide || granted.count(s) == 0;
        scope = *requested;
      }
      // Rotation: the old token dies here, under the same lock, so two
      // concurrent refreshes with it cannot both succeed. When new refresh
      // tokens are switched off, the old one stays in force.
      if (user != nullptr && !scope_too_wide && !config.OmitRefreshTokenFor(*user)) refresh_tokens_.erase(it);
    }
  }
  // Null covers an unknown or ended token, another client's token, and a user no longer
  // configured. Only an ended token has a description. HandleControl moves tokens from live to
  // ended and not back, so taking the lock a second time does not miss one it moved in between.
  if (user == nullptr) {
    std::lock_guard lock(mu_);
    auto ended = ended_refresh_tokens_.find(*token);
    if (ended != ended_refresh_tokens_.end()) {
      return SendTokenJson(res, 400, {{"error", "invalid_grant"}, {"error_description", ended->second}});
    }
    return SendTokenJson(res, 400, {{"error", "invalid_grant"}});
  }
  // The token was not erased in this case, so the client can try again with a narrower scope.
  if (scope_too_wide) {
    return SendTokenJson(res, 400,
                         {{"error", "invalid_scope"}, {"error_description", "scope exceeds the original grant"}});
  }
  IssueTokens(*user, client_id, scope, "", config, res);
}

// The common end of the three grants. The access token is signed without any fault; the faults
// configured for a user apply to the ID token alone.
void OidcIssuer::IssueTokens(const FakeUser& user, const std::string& client_id, const std::string& scope,
                             const std::string& nonce, const FakeConfig& config, httplib::Response& res) {
  int64_t now = UnixNow();
  // The random "jti" keeps two access tokens for the same user within one second from being
  // identical.
  Json access_claims{
      {"iss", issuer_url_},     {"sub", user.sub},      {"aud", client_id},
      {"azp", client_id},       {"iat", now},           {"exp", now + config.access_token_lifetime_seconds},
      {"jti", RandomToken(16)}, {"scope", scope},       {"preferred_username", user.username},
      {"email", user.email},    {"groups", user.groups}};
  Json body{{"access_token", key_.SignRs256({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_.kid()}}, access_claims)},
            {"token_type", "Bearer"},
            {"expires_in", config.access_token_lifetime_seconds},
            {"scope", scope}};
  // Has to be the same condition under which RefreshTokenGrant erases the old token. If they
  // differed, a client could lose its old token without getting a new one.
  if (!config.OmitRefreshTokenFor(user)) {
    std::string refresh = RandomToken(32);
    {
      std::lock_guard lock(mu_);
      // Stored before the response goes out, so the client can use it at once. Only the username
      // is kept: a later refresh picks up changed groups or email.
      refresh_tokens_[refresh] = RefreshGrant{client_id, user.username, scope};
    }
    body["refresh_token"] = refresh;
  }
  if (!config.OmitIdTokenFor(user)) body["id_token"] = MakeIdToken(user, client_id, nonce, config);
  SendTokenJson(res, 200, body);
}

// Builds a correct ID token, or one spoiled in the single way configured for this user, so a test
// can tell which check of the client refused it. Time, issuer and audience faults change claims
// and are then signed properly; the others concern the signature or algorithm.
std::string OidcIssuer::MakeIdToken(const FakeUser& user, const std::string& client_id, const std::string& nonce,
                                    const FakeConfig& config) const {
  IdTokenFault fault = config.FaultFor(user);
  int64_t now = UnixNow();
  int64_t iat = now, nbf = now, exp = now + config.id_token_lifetime_seconds;
  if (fault == IdTokenFault::kExpired) {
    // Moves the whole validity period into the past and keeps its length. With a lifetime of 300,
    // iat and nbf are now - 420 and exp is now - 120, two minutes past, so a small clock-skew
    // allowance does not rescue it.
    iat = nbf = now - config.id_token_lifetime_seconds - 120;
    exp = now - 120;
  } else if (fault == IdTokenFault::kNotBeforeFuture) {
    // Beyond any reasonable clock-skew allowance; exp follows so that the
    // not-before time is the token's only flaw.
    nbf = now + 600;
    exp = nbf + config.id_token_lifetime_seconds;
  }
  Json claims{{"iss", fault == IdTokenFault::kWrongIssuer ? platform_.ServiceOrigin("authn") + "/realms/other-realm"
                                                          : issuer_url_},
              {"aud", fault == IdTokenFault::kWrongAudience ? "another-client" : client_id},
              {"azp", client_id},
              {"sub", user.sub},
              {"iat", iat},
              {"nbf", nbf},
              {"exp", exp},
              {"auth_time", iat},
              {"preferred_username", user.username},
              {"email", user.email},
              {"email_verified", true},
              {"groups", user.groups}};
  // Left out when empty, as after a password or refresh grant, instead of being sent as an empty
  // claim.
  if (!nonce.empty()) claims["nonce"] = nonce;
  Json header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_.kid()}};

  switch (fault) {
    case IdTokenFault::kAlgNone:
      // An unsigned JWT still has three parts; the final dot stands before an empty signature.
      return SigningInput({{"alg", "none"}, {"typ", "JWT"}}, claims) + ".";
    case IdTokenFault::kHs256:
      // The classic algorithm confusion: an HMAC keyed with the public key.
      header["alg"] = "HS256";
      return SignHs256(header, claims, key_.public_pem());
    case IdTokenFault::kTampered: {
      std::string signed_token = key_.SignRs256(header, claims);
      // The signature, with its leading dot, is made over the honest claims and then attached to
      // the changed ones. The token looks well formed, and only verifying the signature shows the
      // change.
      std::string signature = signed_token.substr(signed_token.rfind('.'));
      claims["preferred_username"] = user.username + "-admin";
      claims["groups"].push_back("platform-admins");
      return SigningInput(header, claims) + signature;
    }
    default:
      return key_.SignRs256(header, claims);
  }
}

// Accepts a token signed with this issuer's key whose issuer, times and user all hold; anything
// else gives nullopt without a reason.
std::optional<TokenSubject> OidcIssuer::Authenticate(std::string_view bearer) const {
  auto jwt = key_.VerifyRs256(bearer);
  if (!jwt) return std::nullopt;
  const Json& c = jwt->claims;
  int64_t now = UnixNow();
  if (StringClaim(c, "iss") != issuer_url_) return std::nullopt;
  auto exp = c.find("exp");
  // "exp" is required and has no leeway: a token expiring at 1000 is refused once the clock reads
  // 1000. Reading it as a double admits fractional times, which JWT allows.
  if (exp == c.end() || !exp->is_number() || exp->get<double>() <= double(now)) return std::nullopt;
  // "nbf" is optional, as the access tokens made here have none. When present it may lie up to 60
  // seconds ahead, to allow for clock skew.
  if (auto nbf = c.find("nbf"); nbf != c.end() && (!nbf->is_number() || nbf->get<double>() > double(now + 60))) {
    return std::nullopt;
  }
  FakeConfig config = platform_.config.Get();
  const FakeUser* user = config.FindUser(StringClaim(c, "preferred_username"));
  // The subject is compared as well as the name, so a token stops working when its username is
  // given to a user with another subject.
  if (user == nullptr || StringClaim(c, "sub") != user->sub) return std::nullopt;
  // Groups come from the configuration and not from the token, so a change applies to tokens
  // already issued.
  return TokenSubject{user->username, user->sub, user->groups};
}

}  // namespace orbika::fakes
