#include "session/kubeconfig_store.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "util/file_lock.h"
#include "util/text.h"

namespace orbika::session {
namespace {

// How long a change waits for kubectl's lock file to go: kubectl holds it for
// the moment of one write. Tests shorten it (ORBIKA_TEST_KUBECONFIG_LOCK_WAIT_MS).
std::chrono::milliseconds KubectlLockWait() {
  constexpr std::chrono::milliseconds kWait(5000);
  const char* text = std::getenv("ORBIKA_TEST_KUBECONFIG_LOCK_WAIT_MS");
  if (text == nullptr || *text == '\0') return kWait;
  const auto ms = util::ParseInt64(text);
  if (!ms || *ms < 0) return kWait;
  return std::chrono::milliseconds(*ms);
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

namespace {

// Room for the file beyond its text with the old tokens: new tokens may be
// somewhat longer than the ones they replace.
size_t RoomForRenewedFile(const Kubeconfig& config, const util::AuthProviderConfig& entry) {
  size_t tokens = 0;
  for (const char* key : {"id-token", "access-token", "refresh-token", "expiry"}) {
    if (auto it = entry.config.find(key); it != entry.config.end()) tokens += it->second.size();
  }
  return SerializeKubeconfig(config).size() + tokens + 4096;
}

}  // namespace

util::Result<util::AuthProviderConfig> RenewStoredTokens(const util::Context& ctx, const std::string& path,
                                                         const std::string& user_name,
                                                         const util::AuthProviderConfig& held,
                                                         const TokensDueCheck& due, const TokenRefresh& refresh) {
  std::optional<util::AuthProviderConfig> fresh;
  auto renew = [&](Kubeconfig& config) -> util::Result<bool> {
    User* user = config.FindUser(user_name);
    if (user == nullptr || !user->auth_provider) {
      auto renewed = refresh(ctx, held);
      if (!renewed) return renewed.error();
      fresh = held;
      util::PutRenewedTokens(*fresh, *renewed);
      return false;
    }
    util::AuthProviderConfig& stored = *user->auth_provider;
    if (!due(stored)) {
      fresh = stored;
      return false;
    }
    auto prepared = PrepareKubeconfigWrite(path, RoomForRenewedFile(config, stored));
    if (!prepared) return util::Error::Wrap("cannot store renewed tokens, so none were requested", prepared.error());
    auto renewed = refresh(ctx, stored);
    if (!renewed) return renewed.error();
    util::PutRenewedTokens(stored, *renewed);
    if (auto written = prepared->Commit(SerializeKubeconfig(config)); !written) {
      return util::Error::Wrap("failed to store the renewed tokens", written.error());
    }
    fresh = stored;
    return false;
  };
  if (auto done = UpdateKubeconfig(ctx, path, renew); !done) return done.error();
  return std::move(*fresh);
}

}  // namespace orbika::session
