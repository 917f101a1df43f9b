/*
 * Fetches an identity provider's discovery document and signing keys and hands them out as shared,
 * read-only objects. Both lookups take the same path: lock the process-wide tables, answer from
 * them if the URL is known, otherwise send a GET, decode the body and store the result. Failures
 * are not stored, so the next caller tries again. Discovery comes first, because the key-set URL
 * and the advertised algorithms are read from its metadata.
 */
#include "auth/provider.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/encoding.h"
#include "auth/oauth2.h"
#include "util/bounds.h"
#include "util/json_member.h"
#include "util/url.h"

namespace orbika::auth {
namespace {

using util::Error;
using util::Result;

// Process-wide caches. The lock is held across the fetch so that concurrent
// callers asking for the same URL share one request.
struct Cache {
  // Guards both maps, so a key lookup also waits while a discovery is in flight. It is not
  // recursive: code holding it must not call DiscoverProvider or FetchKeySet.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ProviderMetadata>> providers;
  std::map<std::string, std::shared_ptr<const KeySet>> key_sets;
};

Cache& GlobalCache() {
  static Cache* cache = new Cache();  // never destroyed: may be used until exit
  return *cache;
}

// A transport failure is passed on unchanged. Any status but 200, even another 2xx, becomes an
// error with the status text and an excerpt of the body.
Result<std::string> Get(const util::Context& ctx, net::RoundTripper& http, const std::string& url) {
  net::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  auto response = http.RoundTrip(net::RequestContext(ctx), request);
  if (!response) return response.error();
  if (response->status != 200) {
    return Error(fmt::format("{}: {}", StatusText(response->status), util::Excerpt(response->body)));
  }
  return std::move(response->body);
}

}  // namespace

net::ClientOptions IssuerHttpOptions(net::ClientOptions options) {
  options.max_answer_bytes = kMaxIssuerAnswerBytes;
  return options;
}

util::Result<std::shared_ptr<const ProviderMetadata>> DiscoverProvider(const util::Context& ctx,
                                                                       net::RoundTripper& http,
                                                                       const std::string& issuer) {
  Cache& cache = GlobalCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  // A hit skips the checks below, which is sound because an entry is stored only after passing
  // them.
  if (auto it = cache.providers.find(issuer); it != cache.providers.end()) return it->second;

  // Passwords and tokens go to the issuer's endpoints: one reached without
  // TLS must be this machine.
  if (auto url = util::ParseUrl(issuer); url && url->scheme == "http" && !net::IsLoopbackHost(url->Hostname())) {
    return Error(
        fmt::format("oidc: the issuer {} is plain HTTP: passwords and tokens are sent over HTTPS only, or "
                    "to a loopback address (localhost, 127.0.0.0/8, ::1)",
                    Quote(issuer)));
  }

  std::string base = issuer;
  if (!base.empty() && base.back() == '/') base.pop_back();
  auto body = Get(ctx, http, base + "/.well-known/openid-configuration");
  if (!body) return body.error();
  if (auto deep = util::CheckJsonDepth(*body); !deep) {
    return Error::Wrap("oidc: failed to decode provider discovery object", deep.error());
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next check catches syntax errors too.
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Error("oidc: failed to decode provider discovery object: not a JSON object");

  auto meta = std::make_shared<ProviderMetadata>();
  meta->issuer = util::StringMember(doc, "issuer");
  meta->authorization_endpoint = util::StringMember(doc, "authorization_endpoint");
  meta->token_endpoint = util::StringMember(doc, "token_endpoint");
  meta->jwks_uri = util::StringMember(doc, "jwks_uri");
  if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array()) {
    for (const auto& alg : *it) {
      if (alg.is_string()) meta->id_token_signing_algs.push_back(alg.get<std::string>());
    }
  }
  if (meta->issuer != issuer) {
    return Error(fmt::format("oidc: issuer did not match the issuer returned by provider, expected {} got {}",
                             Quote(issuer), Quote(meta->issuer)));
  }
  cache.providers.emplace(issuer, meta);
  return std::shared_ptr<const ProviderMetadata>(meta);
}

util::Result<std::shared_ptr<const KeySet>> FetchKeySet(const util::Context& ctx, net::RoundTripper& http,
                                                        const std::string& jwks_uri) {
  Cache& cache = GlobalCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (auto it = cache.key_sets.find(jwks_uri); it != cache.key_sets.end()) return it->second;
  if (jwks_uri.empty()) return Error("oidc: the provider publishes no key set (jwks_uri)");
  auto body = Get(ctx, http, jwks_uri);
  if (!body) return Error::Wrap("oidc: failed to fetch the provider's keys", body.error());
  auto keys = ParseKeySet(*body);
  if (!keys) return keys.error();
  auto shared = std::make_shared<const KeySet>(std::move(*keys));
  cache.key_sets.emplace(jwks_uri, shared);
  return shared;
}

// Keeps the provider's order. If it advertises X and RS256 and only RS256 is supported, the result
// is RS256 alone.
std::vector<std::string> AcceptedAlgorithms(const ProviderMetadata& provider) {
  std::vector<std::string> out;
  for (const auto& alg : provider.id_token_signing_algs) {
    const auto& supported = SupportedSigningAlgorithms();
    if (std::find(supported.begin(), supported.end(), alg) != supported.end()) out.push_back(alg);
  }
  if (out.empty()) out = SupportedSigningAlgorithms();
  return out;
}

}  // namespace orbika::auth
