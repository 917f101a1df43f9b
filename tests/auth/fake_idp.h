#pragma once
// A small identity provider for unit tests: plain HTTP on 127.0.0.1 under a
// path of its own (so that every instance has a fresh issuer URL even when a
// port is reused), serving discovery, a key set and a token endpoint whose
// answer each test chooses. Requests to the token endpoint are recorded.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background_server.h"

namespace orbika::auth::testing {

struct TokenRequest {
  std::string authorization;                  // Authorization header, if any
  std::map<std::string, std::string> params;  // form parameters
};

class FakeIdp {
 public:
  using TokenHandler = std::function<void(const TokenRequest&, httplib::Response&)>;

  explicit FakeIdp(nlohmann::json jwks) : jwks_(std::move(jwks)) {
    static std::atomic<int> counter{0};
    realm_ = "/realms/r" + std::to_string(++counter);
    server_.Get(realm_ + "/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      ++discovery_fetches;
      nlohmann::json doc = {{"issuer", advertised_issuer.empty() ? issuer() : advertised_issuer},
                            {"authorization_endpoint", issuer() + "/auth"},
                            {"token_endpoint", issuer() + "/token"},
                            {"jwks_uri", issuer() + "/jwks"},
                            {"id_token_signing_alg_values_supported", {"RS256"}}};
      res.set_content(doc.dump(), "application/json");
    });
    server_.Get(realm_ + "/jwks", [this](const httplib::Request&, httplib::Response& res) {
      ++jwks_fetches;
      res.set_content(jwks_.dump(), "application/json");
    });
    server_.Post(realm_ + "/token", [this](const httplib::Request& req, httplib::Response& res) {
      TokenRequest tr;
      tr.authorization = req.get_header_value("Authorization");
      for (const auto& [k, v] : req.params) tr.params.emplace(k, v);
      TokenHandler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(tr);
        handler = on_token_;
      }
      if (handler) {
        handler(tr, res);
      } else {
        res.status = 500;
        res.set_content("no token handler", "text/plain");
      }
    });
    running_.emplace(server_);
    port_ = running_->port();
  }

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_) + realm_; }

  void OnToken(TokenHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    on_token_ = std::move(handler);
  }
  std::vector<TokenRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  std::string advertised_issuer;  // set to make discovery name another issuer
  std::atomic<int> discovery_fetches{0};
  std::atomic<int> jwks_fetches{0};

 private:
  nlohmann::json jwks_;
  std::string realm_;
  httplib::Server server_;
  std::optional<orbika::testing::BackgroundServer> running_;
  int port_ = 0;
  std::mutex mu_;
  TokenHandler on_token_;
  std::vector<TokenRequest> requests_;
};

// Sets a JSON answer on `res`.
inline void JsonAnswer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace orbika::auth::testing
