#pragma once
// State shared by every service of the fake platform: where it is reachable,
// its configuration (replaceable at run time through the control endpoints)
// and the request counters. Everything here is safe to use from the server's
// worker threads.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "util/result.h"

namespace orbika::fakes {

class ConfigStore {
 public:
  explicit ConfigStore(FakeConfig config) : config_(std::move(config)) {}

  // A copy, so a request sees one consistent configuration throughout.
  FakeConfig Get() const;
  // Applies a JSON merge patch (RFC 7396) to the configuration's JSON form;
  // the result must be a valid configuration, else nothing changes.
  util::Result<FakeConfig> Patch(const nlohmann::json& patch);
  // The first control-plane fault that matches the request, using up one of
  // its times (removing it when spent); nullopt when none matches.
  std::optional<KcpFault> TakeKcpFault(std::string_view method, std::string_view path);
  // Whether any connection fault is configured (cheap; no fault is used up).
  bool HasConnectionFaults() const;
  // The first connection fault that matches, used up like TakeKcpFault's.
  std::optional<ConnectionFault> TakeConnectionFault(std::string_view host, std::string_view method,
                                                     std::string_view path, bool reused);
  // The first redirect that matches the request, used up like TakeKcpFault's.
  std::optional<RedirectFault> TakeRedirect(std::string_view host, std::string_view method, std::string_view path);

 private:
  mutable std::mutex mu_;
  FakeConfig config_;
};

// Requests per path since start (or the last reset). Control requests are
// not counted, so tests can measure exactly what the client sends.
class RequestStats {
 public:
  void Count(const std::string& path);
  // A token request that reached the grant `grant_type` (a client that was
  // refused before it is not counted here).
  void CountGrant(const std::string& grant_type);
  // {"total": N, "paths": {"<path>": n, ...}, "grants": {"<grant_type>": n, ...}}
  nlohmann::json Snapshot() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  long total_ = 0;
  std::map<std::string, long> paths_;
  std::map<std::string, long> grants_;
};

struct Platform {
  Platform(std::string host_suffix, int port, FakeConfig config)
      : host_suffix(std::move(host_suffix)), port(port), config(std::move(config)) {}

  // "https://<label>.<host suffix>:<port>"
  std::string ServiceOrigin(std::string_view label) const;

  const std::string host_suffix;
  const int port;
  ConfigStore config;
  RequestStats stats;
};

}  // namespace orbika::fakes
