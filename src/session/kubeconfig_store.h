#pragma once
// Changing the configuration file beside other processes that change it too
// (a `cd` in one terminal, a command renewing tokens in another, kubectl):
// every change is made under our lock (util::FileLock, ".<name>.orbika-lock")
// and kubectl's ("<path>.lock", util::CreatedLockFile, removed right after) to
// a copy read afresh under them, and written atomically, so no process writes
// back a stale copy over another's change, and nothing left behind blocks
// kubectl. A kubectl lock file that stays longer than a few seconds ends the
// change with an error naming it. Token renewal is one such change: the
// process that finds tokens due renews them under the locks, and the processes
// waiting for it take what it stored instead of spending the refresh token
// again.

#include <functional>
#include <string>

#include "session/kubeconfig.h"
#include "util/auth_provider.h"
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

// Whether an entry's tokens must be renewed before use.
using TokensDueCheck = std::function<bool(const util::AuthProviderConfig& entry)>;
// One refresh grant with the entry's refresh token.
using TokenRefresh =
    std::function<util::Result<util::RenewedTokens>(const util::Context& ctx, const util::AuthProviderConfig& entry)>;

// The renewal of user `user_name`'s due tokens, one process at a time: under
// the file's lock (UpdateKubeconfig) the user's entry is read afresh. When the
// tokens stored there are not due (another process renewed them while this
// one waited), they are the answer and nothing is sent. Otherwise the room
// for the new file is taken first, and only then are the tokens renewed with
// `refresh` from the stored entry (whose refresh token is the live one) and
// written. So a renewal whose tokens could not be stored is never made, and
// the file never keeps a refresh token that was spent. The file is written
// only when tokens were renewed. Without an entry for the user in the file
// (the user was replaced meanwhile), `held` is renewed for this process only.
// Returns the entry to use from now on. Errors: waiting for the lock ends
// with `ctx`; "cannot store renewed tokens, so none were requested: <write
// error>"; the errors of `refresh`; "failed to store the renewed tokens:
// <write error>" should the write still fail.
util::Result<util::AuthProviderConfig> RenewStoredTokens(const util::Context& ctx, const std::string& path,
                                                         const std::string& user_name,
                                                         const util::AuthProviderConfig& held,
                                                         const TokensDueCheck& due, const TokenRefresh& refresh);

}  // namespace orbika::session
