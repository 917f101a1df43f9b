/*
 * Builds the root of the command tree and guards commands with a hook. New resets the session's
 * global parameters, binds the global flags to them, installs the hook and then adds the command
 * groups. When the hook runs, it first requires the configuration file to exist, unless the
 * command is exempt, and then raises the log verbosity if asked. Flag defaults come from the
 * environment while the tree is being built, so a bad value there stops New before a command can
 * run.
 */
#include "commands/root.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "commands/base/command.h"
#include "commands/catalogued/catalogued.h"
#include "commands/groups.h"
#include "commands/version/version.h"
#include "console/path.h"
#include "net/debug_log.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace orbika::commands {
namespace {

using util::Error;

constexpr const char* kDebugErrorsEnv = "ORBIKA_DEBUG_ERRORS";

// The root's hook and its flags: the shared global flag values and its own --debug.
struct RootHook {
  commands::GlobalParams* global_params;
  struct {
    bool activate_debug_logs = false;
  } params;

  util::Status AddFlags(cli::Command& command);
  util::Status PreRun(cli::Command& cmd, const std::vector<std::string>& args) const;
};

util::Status RootHook::AddFlags(cli::Command& command) {
  // Both defaults are computed before a flag is registered, so an unsupported ORBIKA_DEBUG_ERRORS
  // fails here even if --debug-errors is given on the command line.
  auto config_path = ConfigPathFromEnvOrDefault();
  if (!config_path) return Error::Wrap("warning: failed to get default config path", config_path.error());
  auto debug_errors = DebugErrorsFromEnvOrDefault();
  if (!debug_errors) return debug_errors.error();

  cli::FlagSet flags = command.PersistentFlags();
  flags.Bool(&params.activate_debug_logs, "debug", 0, false, "print debug logs");
  flags.Bool(&global_params->activate_debug_errors, "debug-errors", 0, *debug_errors,
             "print full errors for debugging purposes");
  flags.String(&global_params->kubeconfig_path, "config", 0, *config_path, "Path to the orbika config file")
      .SetCompleter(cli::FileNames())
      .SetReferenceDefault("$HOME/.orbika/config.yaml");
  flags.Bool(&global_params->force_yes, "force-yes", 0, false,
             "Overrides confirmation prompts on destructive actions - use with caution");
  flags.Bool(&global_params->use_structured_output, "json", 0, false, "JSON output");
  flags.Bool(&global_params->in_container, "in-container", 0, false,
             "in-container signifies when the orbika-cli is being run inside of a container.");
  // Hiding goes by flag name, so this loop has to follow the registrations above and use the same
  // spellings.
  for (const char* hidden : {"in-container", "debug", "debug-errors"}) {
    if (auto st = flags.MarkHidden(hidden); !st) return st;
  }
  return util::Ok();
}

util::Status RootHook::PreRun(cli::Command& cmd, const std::vector<std::string>&) const {
  const std::string* skip = cmd.Annotation(kSkipCheckKubeconfig);
  // The help command is recognised by its exact usage text; a change to that text would make help
  // demand a configuration file.
  bool skip_check = (skip && *skip == "true") || cmd.use() == "help [command]";
  if (!skip_check) {
    if (auto st = CheckKubeconfig(global_params->kubeconfig_path); !st) return st;
  }
  if (params.activate_debug_logs) net::SetVerbosity(10);
  return util::Ok();
}

}  // namespace

util::Result<std::string> ConfigPathFromEnvOrDefault() {
  if (const char* env = std::getenv("ORBIKA_CONFIG"); env && *env) return std::string(env);
  auto expanded = console::ExpandPath("~/.orbika/config.yaml");
  if (!expanded) return Error::Wrap("failed to expand path", expanded.error());
  return expanded;
}

util::Result<bool> DebugErrorsFromEnvOrDefault() {
  const char* env = std::getenv(kDebugErrorsEnv);
  // A null pointer from getenv becomes an empty string, so unset and empty both end as false;
  // 'TRUE' is lowered to 'true' and accepted, while 'yes' is an error.
  std::string value = util::AsciiLower(env ? env : "");
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0" || value.empty()) return false;
  return Error(
      fmt::format("unsupported value for env var {}, valid values are 'true', '1', 'false' and '0' (case-insensitive)",
                  kDebugErrorsEnv));
}

util::Status CheckKubeconfig(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return util::Ok();
  // Only a missing file gets the login hint; other stat failures, such as a parent directory that
  // may not be searched, name the path instead.
  if (errno == ENOENT) {
    return Error(
        "could not find orbika config file. Please run 'orbika login' or provide a custom path with '--config' to "
        "continue");
  }
  return Error(fmt::format("could not read orbika config file at {}", util::Quote(path)));
}

util::Result<std::unique_ptr<cli::Command>> New(CliConfig& session) {
  auto root = std::make_unique<cli::Command>("orbika");
  root->SetShort("orbika CLI")
      .SetLong("orbika - the command line interface to the orbika cloud")
      .SetAnnotation(kSkipCheckKubeconfig, "true");

  // The record lives as long as the hook that uses it.
  auto record = std::make_shared<RootHook>();
  record->global_params = &session.global_params();
  session.global_params() = GlobalParams{};
  if (auto st = record->AddFlags(*root); !st) return st.error();
  // The --debug flag writes into the record, so the captured shared pointer also keeps that flag's
  // target alive after New returns.
  root->SetRootHook(
      [record](cli::Command& cmd, const std::vector<std::string>& args) { return record->PreRun(cmd, args); });
  root->InitDefaultCommands();

  // The hand-written groups go in first because the generated verbs join them.
  AddHandWrittenGroups(*root, session);
  catalogued::AddGeneratedCommands(*root, session);
  return root;
}

}  // namespace orbika::commands
