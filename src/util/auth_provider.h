#pragma once
// A user's auth-provider entry in the configuration file: a provider name and a
// map of string settings (for "oidc": client-id, idp-issuer-url, refresh-token,
// access-token, id-token, expiry), and the tokens a renewal puts into it. Both
// the configuration file's model (session) and token renewal (auth) use these
// records, and session is below auth: so they live here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orbika::util {

struct AuthProviderConfig {
  std::string name;
  std::map<std::string, std::string> config;

  bool operator==(const AuthProviderConfig&) const = default;
};

// The tokens a refresh handed out, and the refresh token it spent (so that a
// store can tell whether someone else changed the entry meanwhile). Empty
// strings and an unset expiry were not part of the answer.
struct RenewedTokens {
  std::string spent_refresh_token;
  std::string id_token;
  std::string access_token;
  std::string refresh_token;
  std::optional<int64_t> expiry;  // Unix seconds of the access token's end
};

// Puts the tokens a renewal gave into an "oidc" entry (the keys id-token,
// access-token, refresh-token and expiry; a token the answer did not carry
// keeps its value: an issuer that does not rotate refresh tokens sends none).
inline void PutRenewedTokens(AuthProviderConfig& entry, const RenewedTokens& tokens) {
  auto set = [&](const char* key, const std::string& value) {
    if (!value.empty()) entry.config[key] = value;
  };
  set("id-token", tokens.id_token);
  set("access-token", tokens.access_token);
  set("refresh-token", tokens.refresh_token);
  if (tokens.expiry) entry.config["expiry"] = std::to_string(*tokens.expiry);
}

}  // namespace orbika::util
