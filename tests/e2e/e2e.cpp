/*
 * Runs the binary under test in an environment the fixture holds: the constructor fills the map,
 * tests may edit it, and Run merges it into the options of that run.
 */
#include "e2e/e2e.h"

namespace orbika::testing {

OrbikaRunner::OrbikaRunner() {
  env_["HOME"] = home_.path().string();
  for (const char* name :
       {"ORBIKA_CONFIG", "ORBIKA_DEBUG_ERRORS", "ORBIKA_ENABLE_V1_STORAGE", "ORBIKA_HOST", "ORBIKA_S3_URL",
        "ORBIKA_S3_REGION", "ORBIKA_CLIENT_ID", "ORBIKA_ISSUER_URL", "ORBIKA_CLI_OIDC_PORT", "ORBIKA_S3_CREDENTIALS",
        "ORBIKA_LOGGING_TARGET", "ORBIKA_TARSEL_URL", "ORBIKA_TARSELSHARED_URL"}) {
    env_[name] = std::nullopt;
  }
}

ProcessResult OrbikaRunner::Run(const std::vector<std::string>& args, ProcessOptions options) const {
  std::vector<std::string> argv = {ORBIKA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves a key already in options.env alone, even one set to nullopt.
  for (const auto& [k, v] : env_) options.env.emplace(k, v);  // per-run values win
  return RunProcess(argv, options);
}

}  // namespace orbika::testing
