#pragma once
// Changing the configuration file beside other processes that change it too
// (a `cd` in one terminal, a command renewing tokens in another, kubectl):
// every change is made under our lock (util::FileLock, ".<name>.orbika-lock")
// and kubectl's ("<path>.lock", util::CreatedLockFile, removed right after) to
// a copy read afresh under them, and written atomically, so no process writes
// back a stale copy over another's change, and nothing left behind blocks
// kubectl. A kubectl lock file that stays longer than a few seconds ends the
// change with an error naming it.

#include <functional>
#include <string>

#include "auth/auth_provider.h"
#include "session/kubeconfig.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::session {

// Applies a change to the configuration as it is now; returns whether the
// file is to be written.
using KubeconfigChange = std::function<util::Result<bool>(Kubeconfig& config)>;

enum class WhenUnreadable {
  kFail,        // a file that cannot be loaded, or none, is the error
  kStartEmpty,  // a missing file is an empty configuration (so is an empty one,
                // always); a file that cannot be loaded is still the error
};

// Under the locks: loads the file at `path`, applies `change`, and writes the
// result (WriteKubeconfig) when the change asks for it. Waiting for the locks
// ends with `ctx`. The lock file's folder is created like the file's (0700).
util::Status UpdateKubeconfig(const util::Context& ctx, const std::string& path, const KubeconfigChange& change,
                              WhenUnreadable when_unreadable = WhenUnreadable::kFail);

// Puts renewed tokens into the auth-provider entry of user `user_name` of
// `config`, under the rule of StoreRenewedTokens; returns whether it did.
bool ApplyRenewedTokens(Kubeconfig& config, const std::string& user_name, const auth::RenewedTokens& tokens);

// Writes renewed tokens into the auth-provider entry of user `user_name`:
// its id-token, access-token, refresh-token and expiry (those the renewal
// gave), nothing else. Only while the entry still holds the refresh token the
// renewal spent: otherwise a login or another renewal stored newer tokens
// since, and the file is left as it is (also when the user is gone).
util::Status StoreRenewedTokens(const util::Context& ctx, const std::string& path, const std::string& user_name,
                                const auth::RenewedTokens& tokens);

}  // namespace orbika::session
