#pragma once
// The real kubectl pointed at a fake platform's control plane, as the judge of
// what the client wrote. It gets its own ID token through the password grant
// and a kubeconfig with one context per workspace (named after the workspace,
// e.g. "root:acme"); kubectl dials 127.0.0.1 and names the control-plane host
// for TLS only, since it does not resolve *.localhost names.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/fake_platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {

class Kubectl {
 public:
  static bool Installed();

  // The first workspace is the current context. Throws when no token can be had.
  Kubectl(const FakePlatform& fake, const std::string& username, const std::string& password,
          const std::vector<std::string>& workspaces, const std::string& namespace_name);

  // Runs kubectl with a private HOME (its discovery cache lives there).
  ProcessResult Run(std::vector<std::string> args) const;
  // `kubectl get KIND NAME -o json [extra...]`, parsed; null (and a test
  // failure) when kubectl fails.
  nlohmann::json GetJson(const std::string& kind, const std::string& name,
                         const std::vector<std::string>& extra = {}) const;

  const TempDir& home() const { return home_; }

 private:
  TempDir home_;
};

}  // namespace orbika::testing
