#pragma once
// Helpers for tests that run the real orbika binary with a temporary HOME.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {

class OrbikaRunner {
 public:
  OrbikaRunner();

  const TempDir& home() const { return home_; }
  // The default configuration path under the temporary HOME.
  std::string config_path() const { return home_ / ".orbika/config.yaml"; }

  // Environment for every run: HOME is the temporary directory and the
  // ORBIKA_* variables of the developer's shell are cleared.
  std::map<std::string, std::optional<std::string>>& env() { return env_; }

  ProcessResult Run(const std::vector<std::string>& args, ProcessOptions options = {}) const;

 private:
  TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace orbika::testing
