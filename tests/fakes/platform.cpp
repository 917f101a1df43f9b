/*
 * Holds the settings and counters shared by the fake platform's worker threads. ConfigStore and
 * RequestStats each guard their data with one mutex held for the whole call, so a reader never
 * sees a half-applied patch or a half-done reset. The take functions spend faults inside the live
 * configuration itself, so a later Get or Patch starts from the reduced counts.
 */
#include "platform.h"

#include <fmt/format.h>

namespace orbika::fakes {

FakeConfig ConfigStore::Get() const {
  std::lock_guard lock(mu_);
  return config_;
}

util::Result<FakeConfig> ConfigStore::Patch(const nlohmann::json& patch) {
  std::lock_guard lock(mu_);
  // Merging starts from the current settings in JSON form, so keys the patch leaves out keep their
  // values, while an array in the patch replaces the old one whole.
  nlohmann::json doc = ConfigToJson(config_);
  doc.merge_patch(patch);
  auto parsed = ParseConfig(doc);
  if (parsed) config_ = *parsed;
  return parsed;
}

std::optional<KcpFault> ConfigStore::TakeKcpFault(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  auto& faults = config_.kcp_faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // An empty method matches any request method; an empty path_suffix likewise matches any path,
    // since every string ends with the empty one.
    if (!it->method.empty() && it->method != method) continue;
    if (!path.ends_with(it->path_suffix)) continue;
    // Copied first because erase destroys the element. With times at 2, the first match leaves 1
    // and the second removes the entry.
    KcpFault taken = *it;
    if (--it->times <= 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

bool ConfigStore::HasConnectionFaults() const {
  std::lock_guard lock(mu_);
  return !config_.connection_faults.empty();
}

std::optional<ConnectionFault> ConfigStore::TakeConnectionFault(std::string_view host, std::string_view method,
                                                                std::string_view path, bool reused) {
  std::lock_guard lock(mu_);
  auto& faults = config_.connection_faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->host.empty() && it->host != host) continue;
    if (!it->method.empty() && it->method != method) continue;
    if (!path.ends_with(it->path_suffix)) continue;
    // Skipping here costs no count, so the fault waits for a later request on an already used
    // connection.
    if (it->reused_only && !reused) continue;
    ConnectionFault taken = *it;
    if (--it->times <= 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::optional<RedirectFault> ConfigStore::TakeRedirect(std::string_view host, std::string_view method,
                                                       std::string_view path) {
  std::lock_guard lock(mu_);
  auto& faults = config_.redirects;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->host.empty() && it->host != host) continue;
    if (!it->method.empty() && it->method != method) continue;
    if (!path.ends_with(it->path_suffix)) continue;
    RedirectFault taken = *it;
    if (--it->times <= 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

void RequestStats::Count(const std::string& path) {
  std::lock_guard lock(mu_);
  ++total_;
  ++paths_[path];
}

void RequestStats::CountGrant(const std::string& grant_type) {
  std::lock_guard lock(mu_);
  ++grants_[grant_type];
}

nlohmann::json RequestStats::Snapshot() const {
  std::lock_guard lock(mu_);
  return {{"total", total_}, {"paths", paths_}, {"grants", grants_}};
}

void RequestStats::Reset() {
  std::lock_guard lock(mu_);
  total_ = 0;
  paths_.clear();
  grants_.clear();
}

std::string Platform::ServiceOrigin(std::string_view label) const {
  return fmt::format("https://{}.{}:{}", label, host_suffix, port);
}

}  // namespace orbika::fakes
