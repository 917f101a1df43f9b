#pragma once
// A user's auth-provider entry in the configuration file: a provider name and a
// map of string settings (for "oidc": client-id, idp-issuer-url, refresh-token,
// access-token, id-token, expiry).

#include <map>
#include <string>

namespace orbika::auth {

struct AuthProviderConfig {
  std::string name;
  std::map<std::string, std::string> config;

  bool operator==(const AuthProviderConfig&) const = default;
};

}  // namespace orbika::auth
