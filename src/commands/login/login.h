#pragma once
// `orbika login`: authenticates against the galaxy's identity provider (browser
// flow, or the hidden password-grant mode for automated tests), chooses the
// organization and creates or updates the configuration file.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "auth/oidc_client.h"
#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "session/galaxy.h"
#include "util/auth_provider.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands::login {

std::unique_ptr<cli::Command> New(CliConfig& session);

// The local redirect URI of the browser flow from --oidc-port, else
// ORBIKA_CLI_OIDC_PORT, else 8000: "http://localhost:<port>".
util::Result<std::string> DetermineCallbackUrl(const std::string& oidc_port);

// The organization to log in to, from the ID token's groups (see the command's
// help); asks on `out`/`in` when several are possible and the mode allows it.
util::Result<std::string> DetermineOrg(const util::Context& ctx, const std::vector<std::string>& groups,
                                       const std::string& organization, bool non_interactive, std::ostream& out,
                                       std::istream& in);

// Adds or replaces the user, cluster and context entries of a login and makes
// the context current, in the file as it is now (under its lock); starts from
// an empty configuration when the file cannot be loaded.
util::Status CreateOrUpdateKubeconfig(const util::Context& ctx, commands::IoHelpers& helpers, const std::string& path,
                                      const util::AuthProviderConfig& entry, const std::string& username,
                                      const std::string& organization, const session::Galaxy& galaxy);
// The change itself.
void AddLogin(session::Kubeconfig& config, const util::AuthProviderConfig& entry, const std::string& username,
              const std::string& organization, const session::Galaxy& galaxy);

}  // namespace orbika::commands::login
