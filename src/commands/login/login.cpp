/*
 * Logs the user in through the galaxy's OIDC issuer, settles on one organization and records the
 * result in the configuration file. New binds the flags directly to the fields of LoginCommand, so
 * parsing fills what Complete and Run read later. Run looks up the galaxy, probes the existing
 * file, works out the callback URL, obtains tokens, picks the organization and updates the file,
 * returning at the first error. The token's claims drive the later steps: its groups go to
 * DetermineOrg and its username ends up in the entry names built by AddLogin.
 */
#include "commands/login/login.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdlib>

#include "commands/base/command.h"
#include "console/prompt.h"
#include "util/quote.h"
#include "util/text.h"

namespace orbika::commands::login {
namespace {

using util::Error;
using util::Result;

class LoginCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // New hands the addresses of these fields to the flag set, so the record must stay in place and
  // alive until parsing is done.
  struct {
    std::string galaxy_name;
    std::string oidc_port;
    std::string organization;
    bool non_interactive = false;
    std::string username;
    std::string password;
  } params;

  // The non-interactive login makes --username and --password required.
  util::Status Complete(const std::vector<std::string>&) override {
    // The requirement depends on the parsed value of another flag, so it is set here and cannot be
    // declared in New.
    if (!params.non_interactive) return util::Ok();
    for (const char* name : {"username", "password"}) {
      if (auto st = command().MarkFlagRequired(name); !st) return st;
    }
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    auto galaxy = session::GetGalaxyByName(params.galaxy_name);
    if (!galaxy) return Error::Wrap("error retrieving galaxy info", galaxy.error());
    auth::OidcClient oidc = auth::NewEmptyOidcClient(galaxy->client_id, galaxy->issuer_url);

    // A configuration file that is there but cannot be read holds the user's
    // other entries: it is left as it is, and said so before the user logs in
    // for nothing. (A missing or empty file is simply started.)
    if (auto existing = session().LoadKubeconfig(); !existing && !existing.error().Is(util::ErrorKind::kNotFound)) {
      return Error::Wrap("error creating kubeconfig", existing.error());
    }

    auto callback_url = DetermineCallbackUrl(params.oidc_port);
    if (!callback_url) {
      return Error::Wrap("failed to determine callback URL for interactive login flow", callback_url.error());
    }

    // A placeholder that lets both branches share one variable; each assigns it before it is read.
    Result<auth::TokenResult> tokens = Error("no login flow ran");
    if (params.non_interactive) {
      tokens = oidc.LoginPasswordGrantFlow(ctx, params.username, params.password);
      if (!tokens) return Error::Wrap("failed to complete non-interactive login flow", tokens.error());
    } else {
      tokens = oidc.LoginAuthorizationCodeFlow(ctx, *callback_url, Out());
      if (!tokens) return Error::Wrap("failed to complete interactive login flow", tokens.error());
    }

    // The choice comes before the file update, so a refused or cancelled one ends the login
    // without any entries being written.
    auto org =
        DetermineOrg(ctx, tokens->claims.groups, params.organization, params.non_interactive, Out(), command().In());
    if (!org) return org.error();

    const std::string& path = global_params().kubeconfig_path;
    fmt::print(Out(), "Logging in to Organization {}.\n", util::Quote(*org));
    fmt::print(Out(), "Creating or updating your orbika config file at {}.\n", path);
    // Shows the messages before the update below, which may have to wait for the file's lock.
    Out().flush();

    auto entry = oidc.ToAuthProviderConfig();
    if (!entry) return Error::Wrap("error converting OIDCClient to Kube AuthProviderConfig", entry.error());
    if (auto st =
            CreateOrUpdateKubeconfig(ctx, session().helpers(), path, *entry, tokens->claims.username, *org, *galaxy);
        !st) {
      return Error::Wrap("error creating kubeconfig", st.error());
    }
    fmt::print(Out(), "Done!\n");
    return util::Ok();
  }
};

// Lists the accepted answers for the prompt and its error text: 3 gives "1 or 2 or 3", 1 gives "1"
// and 0 an empty text.
std::string JoinNumbers(size_t count) {
  std::string out;
  for (size_t i = 1; i <= count; ++i) {
    if (i > 1) out += " or ";
    out += std::to_string(i);
  }
  return out;
}

}  // namespace

Result<std::string> DetermineCallbackUrl(const std::string& oidc_port) {
  std::string port = oidc_port;
  if (port.empty()) {
    const char* env = std::getenv("ORBIKA_CLI_OIDC_PORT");
    // getenv returns null for an unset variable, which must not reach std::string. A variable that
    // is set but empty also falls through to the default port.
    port = env ? env : "";
  }
  if (port.empty()) port = "8000";
  // A base-10 integer with an optional sign, nothing else.
  const auto value = util::ParseInt64(port, util::PlusSign::kAllowed);
  // The null test must come first, as `*value` is valid only after a successful parse. Both bounds
  // are inclusive: 1 and 65535 pass, 0 and 65536 are refused.
  if (!value || *value < 1 || *value > 65535) {
    return Error(fmt::format("invalid port {}: must be an integer between 1 and 65535", util::Quote(port)));
  }
  return "http://localhost:" + port;
}

Result<std::string> DetermineOrg(const util::Context& ctx, const std::vector<std::string>& groups,
                                 const std::string& organization, bool non_interactive, std::ostream& out,
                                 std::istream& in) {
  // A requested organization must match a group exactly, including case. This check comes first,
  // so a user without any groups who passes the flag gets the message about the flag, not the
  // general one below.
  if (!organization.empty()) {
    for (const auto& g : groups) {
      if (g == organization) return g;
    }
    return Error("error: you are not a member of the Organization that you passed via the --organization/-o flag");
  }
  if (groups.empty()) return Error("error: you are not a member of any Organization in orbika cloud");
  // Tested before the mode, so a non-interactive login with a single membership works without the
  // flag.
  if (groups.size() == 1) return groups[0];
  if (non_interactive) {
    return Error(
        "error: you are a member of multiple Organizations, --organization/-o flag is required to disambiguate");
  }

  std::string numbers = JoinNumbers(groups.size());
  fmt::print(out, "Which Organization do you want to log in to?\n");
  for (size_t i = 0; i < groups.size(); ++i) fmt::print(out, "  ({}) {}\n", i + 1, groups[i]);
  fmt::print(out, "Enter a number ({}): ", numbers);
  // The prompt ends without a line feed, so it is flushed explicitly to be visible while ReadLine
  // waits.
  out.flush();

  Error invalid(fmt::format("invalid input (valid values are {})", numbers));
  auto line = console::ReadLine(ctx, in);
  if (!line) {
    // Cancellation is passed on unchanged so that the caller can tell it from a wrong answer;
    // other read failures get the same message as an invalid number.
    if (line.error().Is(util::ErrorKind::kCanceled)) return line.error();
    return invalid;
  }
  std::string_view text = *line;
  // The line feed has to go first, because Trim is given just space and tab and would otherwise
  // stop at it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string word(util::Trim(text, " \t"));
  // The answer is compared as text, not parsed. With three groups, " 2 " becomes "2" and selects
  // groups[1], while "02", "+2", "4" and an empty line are refused.
  for (size_t i = 0; i < groups.size(); ++i) {
    if (word == std::to_string(i + 1)) return groups[i];
  }
  return invalid;
}

util::Status CreateOrUpdateKubeconfig(const util::Context& ctx, commands::IoHelpers& helpers, const std::string& path,
                                      const util::AuthProviderConfig& entry, const std::string& username,
                                      const std::string& organization, const session::Galaxy& galaxy) {
  // The edit runs as a callback on the configuration that UpdateKubeconfig supplies, not on the
  // one Run loaded earlier, which may be out of date after a long browser login.
  return helpers.UpdateKubeconfig(
      ctx, path,
      [&](session::Kubeconfig& config) -> util::Result<bool> {
        AddLogin(config, entry, username, organization, galaxy);
        return true;
      },
      session::WhenUnreadable::kStartEmpty);
}

void AddLogin(session::Kubeconfig& config, const util::AuthProviderConfig& entry, const std::string& username,
              const std::string& organization, const session::Galaxy& galaxy) {
  // For username "ann", organization "acme" and galaxy "prod" the names are "ann|prod",
  // "acme|prod" and "acme|ann|prod". The user entry leaves out the organization, so contexts of
  // the same user in several organizations share one set of credentials, and a new login replaces
  // it for all of them.
  std::string user_name = username + "|" + galaxy.name;
  std::string cluster_name = organization + "|" + galaxy.name;
  std::string context_name = organization + "|" + username + "|" + galaxy.name;

  session::User user;
  user.auth_provider = entry;
  config.SetUser(user_name, std::move(user));

  session::Cluster cluster;
  // The organization is part of the server path, which is why each organization needs a cluster
  // entry of its own.
  cluster.server = fmt::format("https://kcp.{}/clusters/root:{}", galaxy.host, organization);
  config.SetCluster(cluster_name, std::move(cluster));

  session::KubeconfigContext context;
  // A context refers to the other two entries by name, so these must be the same strings that were
  // passed to SetCluster and SetUser.
  context.cluster = cluster_name;
  context.user = user_name;
  context.namespace_name = organization;
  config.SetContext(context_name, std::move(context));

  config.current_context = context_name;
}

std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("login");
  command->SetShort("Login to the orbika cloud").SetArgs(cli::NoArgs()).SetAnnotation(kSkipCheckKubeconfig, "true");
  auto& record = Bind<LoginCommand>(*command, session);

  std::string galaxies;
  for (const auto& name : session::ListValidGalaxyNames()) {
    if (!galaxies.empty()) galaxies += ", ";
    galaxies += name;
  }
  cli::FlagSet flags = command->Flags();
  auto& p = record.params;
  // The default is empty, not 8000, because DetermineCallbackUrl consults the environment variable
  // only when this text is empty.
  flags.String(&p.oidc_port, "oidc-port", 0, "",
               "Port to use for OIDC login callback (default: 8000). Alternative: environment variable "
               "ORBIKA_CLI_OIDC_PORT=<port>.");
  flags.String(&p.organization, "organization", 'o', "",
               "Organization to log in to. If not specified and you are part of more than one Organization, an "
               "interactive dialog will be presented to you instead.");
  flags
      .String(&p.galaxy_name, "galaxy", 'g', "prod",
              fmt::format("name of the orbika galaxy to connect to, must be one of: [{}]", galaxies))
      .SetHidden()
      .SetCompleter(cli::FixedValues(session::ListValidGalaxyNames()));
  flags
      .Bool(&p.non_interactive, "non-interactive", 0, false,
            "WARNING: only for internal, non-interactive testing use cases. Will not work for users with MFA. "
            "Requires providing the --username and --password flags. --organization/-o flag is required if you are "
            "a member of multiple Organizations.")
      .SetHidden();
  flags.String(&p.username, "username", 0, "", "username (email) to use for non-interactive login").SetHidden();
  flags.String(&p.password, "password", 0, "", "password to use for non-interactive login").SetHidden();

  return command;
}

}  // namespace orbika::commands::login
