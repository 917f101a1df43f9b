#include "session/kubeconfig_store.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "util/file_lock.h"

namespace orbika::session {
namespace {

// How long a change waits for kubectl's lock file to go: kubectl holds it for
// the moment of one write. Tests shorten it (ORBIKA_TEST_KUBECONFIG_LOCK_WAIT_MS).
std::chrono::milliseconds KubectlLockWait() {
  constexpr std::chrono::milliseconds kWait(5000);
  const char* text = std::getenv("ORBIKA_TEST_KUBECONFIG_LOCK_WAIT_MS");
  if (text == nullptr || *text == '\0') return kWait;
  long long ms = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || at != end || ms < 0) return kWait;
  return std::chrono::milliseconds(ms);
}

}  // namespace

util::Status UpdateKubeconfig(const util::Context& ctx, const std::string& path, const KubeconfigChange& change,
                              WhenUnreadable when_unreadable) {
  // Our own lock first, so that orbika processes queue on it and only the one
  // holding it takes kubectl's; then kubectl's, held from reading the file to
  // writing it, so that no write of either program is lost.
  auto lock = util::FileLock::Acquire(path, ctx, 0700);
  if (!lock) return lock.error();
  auto shared_lock = util::CreatedLockFile::Acquire(path, ctx, KubectlLockWait());
  if (!shared_lock) return shared_lock.error();
  auto config = LoadKubeconfigFile(path);
  if (!config) {
    // Only a file that is not there starts afresh: one we cannot read holds
    // the user's other entries, and replacing it would lose them.
    if (when_unreadable == WhenUnreadable::kFail || !config.error().Is(util::ErrorKind::kNotFound)) {
      return config.error();
    }
    config = Kubeconfig{};
  }
  auto write = change(*config);
  if (!write) return write.error();
  if (!*write) return util::Ok();
  return WriteKubeconfig(*config, path);
}

bool ApplyRenewedTokens(Kubeconfig& config, const std::string& user_name, const auth::RenewedTokens& tokens) {
  User* user = config.FindUser(user_name);
  if (user == nullptr || !user->auth_provider) return false;
  auto& settings = user->auth_provider->config;
  auto held = settings.find("refresh-token");
  if (held == settings.end() || held->second != tokens.spent_refresh_token) return false;
  auto set = [&](const char* key, const std::string& value) {
    if (!value.empty()) settings[key] = value;
  };
  set("id-token", tokens.id_token);
  set("access-token", tokens.access_token);
  set("refresh-token", tokens.refresh_token);
  if (tokens.expiry) settings["expiry"] = std::to_string(*tokens.expiry);
  return true;
}

util::Status StoreRenewedTokens(const util::Context& ctx, const std::string& path, const std::string& user_name,
                                const auth::RenewedTokens& tokens) {
  return UpdateKubeconfig(ctx, path, [&](Kubeconfig& config) -> util::Result<bool> {
    return ApplyRenewedTokens(config, user_name, tokens);
  });
}

}  // namespace orbika::session
