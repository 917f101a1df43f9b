/*
 * Runs the command tree against string streams and collects its output and exit status. The
 * constructor writes the helpers' configuration to the temporary home once. Each Run builds a new
 * tree over the same helpers, so recorded calls and configuration changes carry over from one run
 * to the next.
 */
#include "support/in_process_orbika.h"

#include <filesystem>
#include <sstream>

#include "commands/base/cli_config.h"
#include "commands/exit_status.h"
#include "commands/root.h"
#include "session/kubeconfig.h"
#include "support/scoped_env.h"
#include "util/context.h"

namespace orbika::testing {

InProcessOrbika::InProcessOrbika() {
  std::filesystem::create_directories(home_.path() / ".orbika");
  WriteFile(home_ / ".orbika/config.yaml", session::SerializeKubeconfig(helpers_.config));
}

InProcessResult InProcessOrbika::Run(const std::vector<std::string>& args, const std::string& input) {
  // Set before the session and the tree are built, so that defaults read during construction see
  // these values. The environment belongs to the whole process, so runs must not overlap on
  // several threads.
  ScopedEnv env;
  env.Set("HOME", home_.path().string());
  env.Set("ORBIKA_CONFIG", home_ / ".orbika/config.yaml");
  for (const char* name :
       {"ORBIKA_DEBUG_ERRORS", "ORBIKA_ENABLE_V1_STORAGE", "ORBIKA_HOST", "ORBIKA_S3_URL", "ORBIKA_S3_REGION",
        "ORBIKA_CLIENT_ID", "ORBIKA_ISSUER_URL", "ORBIKA_CLI_OIDC_PORT", "ORBIKA_S3_CREDENTIALS",
        "ORBIKA_LOGGING_TARGET", "ORBIKA_TARSEL_URL", "ORBIKA_TARSELSHARED_URL"}) {
    env.Unset(name);
  }

  InProcessResult result;
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in(input);
  commands::GlobalParams params;
  commands::CliConfig session(params, helpers_);
  auto root = commands::New(session);
  // Without a tree nothing ran, so FinishCommand is skipped and the status is set here.
  if (!root) {
    result.err = root.error().message() + "\n";
    result.exit_status = commands::kExitTreeFailed;
    return result;
  }
  (*root)->SetOut(out).SetErr(err).SetIn(in);
  util::Context ctx;
  const util::Status status = (*root)->Execute(ctx, args);
  // Standard output is a string here: writing it fails only when the stream does.
  auto flush = [&out]() -> std::optional<std::string> {
    out.flush();
    if (out.fail()) return std::string("error writing to standard output: input/output error");
    return std::nullopt;
  };
  result.exit_status = commands::FinishCommand(status, args, 0, out, err, flush);
  // Read only after FinishCommand, which is handed both streams and may still write to them.
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace orbika::testing
