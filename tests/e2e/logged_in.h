#pragma once
// The fixture most command tests share: a fake platform with a user, the real
// binary logged in to it under a temporary HOME, and this process's session
// context reading the same configuration file.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "kube/client.h"
#include "session/kubeconfig.h"
#include "util/context.h"

namespace orbika::testing {

class LoggedInTest : public ::testing::Test {
 protected:
  // One user, alice (password "pw"), member of the organization acme.
  static nlohmann::json AliceInAcme();

  // `config` is the fake's configuration; it must have alice with password "pw".
  explicit LoggedInTest(const nlohmann::json& config = AliceInAcme());

  // Logs alice in with the real binary (non-interactive password mode).
  void SetUp() override;

  // The resource client through the session context; null (and a test
  // failure) when it cannot be had.
  std::shared_ptr<kube::K8sClient> Client();
  // The stored object, or null when the server has none (any other failure
  // fails the test).
  nlohmann::json Stored(const std::string& group, const std::string& version, const std::string& kind,
                        const std::string& name);
  // Requests the fake counted for one path since its last reset.
  int PathCount(const std::string& path) const;

  // The configuration file, with `change` applied to its current context's
  // cluster and user.
  void EditConfig(const std::function<void(session::Cluster&, session::User&)>& change);
  // Points the current cluster at workspace `ws`, e.g. "root:acme:dev:web".
  void PointAt(const std::string& ws);
  // The access token the configuration holds now.
  std::string AccessToken() const;

  FakePlatform fake_;
  OrbikaRunner orbika_;
  commands::GlobalParams params_;
  commands::RealIoHelpers helpers_;
  util::Context ctx_;
};

}  // namespace orbika::testing
