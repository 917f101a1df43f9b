#pragma once
// The platform's OpenID Connect issuer, one realm "orbika-customer" on the
// "authn" host:
//   GET  /realms/orbika-customer/.well-known/openid-configuration
//   GET  /realms/orbika-customer/protocol/openid-connect/certs   (JWKS)
//   GET  /realms/orbika-customer/protocol/openid-connect/auth    (code + PKCE S256; approves
//        the configured user at once and redirects to the loopback redirect URI)
//   POST /realms/orbika-customer/protocol/openid-connect/token   (authorization_code,
//        password, refresh_token; public client by Basic header with empty secret
//        or client_id form parameter)
// Codes are single-use; refresh tokens are opaque, remembered here and rotated
// on every refresh. Access and ID tokens are RS256 JWTs signed by one key.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "authn_faults.h"
#include "config.h"
#include "jwt.h"
#include "platform.h"
#include "router.h"
#include "state_db.h"

namespace orbika::fakes {

// Whom a bearer token issued here speaks for.
struct TokenSubject {
  std::string username;
  std::string sub;
  std::vector<std::string> groups;
};

class OidcIssuer : public Service, public PersistentPart {
 public:
  OidcIssuer(Platform& platform, SigningKey key);

  // "https://authn.<suffix>:<port>/realms/orbika-customer"
  const std::string& issuer_url() const { return issuer_url_; }

  void Handle(const httplib::Request& req, httplib::Response& res) override;

  // For the other services: accepts an access token or ID token of this
  // issuer that is correctly signed, names this issuer, is within its
  // lifetime and belongs to a configured user.
  std::optional<TokenSubject> Authenticate(std::string_view bearer) const;

  // The control endpoints under "/_fake/authn/": "faults" (authn_faults.h)
  // and "refresh-tokens", PUT {"state": "expired" | "revoked"}: every refresh
  // token issued so far stops working, as when it passes its lifetime or its
  // session is ended, and is answered 400 invalid_grant "Token is not active"
  // or "Session not active".
  void HandleControl(const httplib::Request& req, httplib::Response& res);

  // The state across restarts: the signing key (so tokens issued before
  // still verify) and the refresh tokens, live and ended. Pending
  // authorization codes live two minutes and are not kept.
  StateRows SaveRows() const override;
  // The signing key is not loaded here: it is given to the constructor (see
  // SavedSigningKey).
  util::Status LoadRows(const StateRows& rows) override;
  // The signing key in rows saved before, or a new one when they hold none.
  static util::Result<SigningKey> SavedSigningKey(const StateRows& rows);

 private:
  struct PendingCode {
    std::string client_id;
    std::string redirect_uri;
    std::string code_challenge;
    std::string username;
    std::string scope;
    std::string nonce;
    std::chrono::steady_clock::time_point expires;
  };
  struct RefreshGrant {
    std::string client_id;
    std::string username;
    std::string scope;
  };
  // Outcome of client authentication at the token endpoint.
  struct ClientCheck {
    bool ok = false;
    std::string client_id;
    std::string description;
  };

  void Discovery(httplib::Response& res) const;
  void Jwks(httplib::Response& res) const;
  void Authorize(const httplib::Request& req, httplib::Response& res);
  void Token(const httplib::Request& req, httplib::Response& res);
  void CodeGrant(const std::map<std::string, std::string>& form, const std::string& client_id, const FakeConfig& config,
                 httplib::Response& res);
  void PasswordGrant(const std::map<std::string, std::string>& form, const std::string& client_id,
                     const FakeConfig& config, httplib::Response& res);
  void RefreshTokenGrant(const std::map<std::string, std::string>& form, const std::string& client_id,
                         const FakeConfig& config, httplib::Response& res);

  ClientCheck AuthenticateClient(const httplib::Request& req, const std::map<std::string, std::string>& form,
                                 const FakeConfig& config) const;
  // Answers 200 with a token response for `user`, remembering its refresh token.
  void IssueTokens(const FakeUser& user, const std::string& client_id, const std::string& scope,
                   const std::string& nonce, const FakeConfig& config, httplib::Response& res);
  std::string MakeIdToken(const FakeUser& user, const std::string& client_id, const std::string& nonce,
                          const FakeConfig& config) const;

  Platform& platform_;
  SigningKey key_;
  std::string issuer_url_;
  std::string realm_path_;

  mutable std::mutex mu_;
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, RefreshGrant> refresh_tokens_;
  // Refresh tokens ended through the control endpoint, with the
  // error_description they are refused with.
  std::map<std::string, std::string> ended_refresh_tokens_;
  AuthnFaults faults_;
};

}  // namespace orbika::fakes
