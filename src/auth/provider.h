#pragma once
// The identity provider as seen through its discovery document and key set.
// Within one process each issuer's discovery document and each key-set URL is
// fetched at most once (successful answers are kept in a process-wide table).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "net/http.h"
#include "net/transport.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::auth {

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> id_token_signing_algs;  // as advertised; may be empty
};

// The most bytes of an answer of the identity provider: its discovery
// document, key set and token answers are a few KB each.
inline constexpr int64_t kMaxIssuerAnswerBytes = int64_t{1} << 20;

// `options` with the identity provider's bound on answers; every transport
// that speaks to the provider is made with it.
net::ClientOptions IssuerHttpOptions(net::ClientOptions options = {});

// Fetches issuer + "/.well-known/openid-configuration" and checks that the
// document names the same issuer. Errors are not wrapped by the caller's context.
util::Result<std::shared_ptr<const ProviderMetadata>> DiscoverProvider(const util::Context& ctx,
                                                                       net::RoundTripper& http,
                                                                       const std::string& issuer);

// Fetches and parses the key set at `jwks_uri`.
util::Result<std::shared_ptr<const KeySet>> FetchKeySet(const util::Context& ctx, net::RoundTripper& http,
                                                        const std::string& jwks_uri);

// The algorithms to accept from this provider: the advertised ones that we
// support, or all supported ones when the provider advertises none of them.
std::vector<std::string> AcceptedAlgorithms(const ProviderMetadata& provider);

}  // namespace orbika::auth
