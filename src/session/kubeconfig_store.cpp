#include "session/kubeconfig_store.h"

#include "util/file_lock.h"

namespace orbika::session {

util::Status UpdateKubeconfig(const util::Context& ctx, const std::string& path, const KubeconfigChange& change,
                              WhenUnreadable when_unreadable) {
  auto lock = util::FileLock::Acquire(path, ctx, 0755);
  if (!lock) return lock.error();
  auto config = LoadKubeconfig(path);
  if (!config) {
    if (when_unreadable == WhenUnreadable::kFail) return config.error();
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
