/*
 * Pins down how a galaxy's host becomes the address of the logging service, and how numeric status
 * codes become names. Each table row sets a galaxy and an optional environment override, then
 * compares the resulting target as text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logs/logging_client.h"
#include "support/scoped_env.h"

namespace orbika::logs {
namespace {

// override_target tells two cases apart: nullopt gives no value for the variable, while "" sets it
// to an empty one.
struct TargetCase {
  std::string galaxy;
  std::string host;
  std::optional<std::string> override_target;
  std::string want;
};

class LoggingTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(LoggingTargetTest, FollowsTheGalaxyHost) {
  const auto& c = GetParam();
  // Has to come before the LoggingTarget call, which depends on this variable, and stays in scope
  // until the test ends.
  testing::ScopedEnv env("ORBIKA_LOGGING_TARGET", c.override_target);
  session::Galaxy galaxy;
  galaxy.name = c.galaxy;
  galaxy.host = c.host;
  EXPECT_EQ(LoggingTarget(galaxy), c.want);
}

// Colons inside brackets are not a port: "[::1]" gains ":443", while "[::1]:8443" stays as given.
INSTANTIATE_TEST_SUITE_P(
    Hosts, LoggingTargetTest,
    ::testing::Values(TargetCase{"prod", "orbika.cloud", std::nullopt, "logging.orbika.cloud:443"},
                      // A host that names its port keeps it instead of gaining a second one.
                      TargetCase{"custom", "localhost:8443", std::nullopt, "logging.localhost:8443"},
                      TargetCase{"custom", "[::1]:8443", std::nullopt, "logging.[::1]:8443"},
                      TargetCase{"custom", "[::1]", std::nullopt, "logging.[::1]:443"},
                      // The override belongs to the custom galaxy only; empty means unset.
                      TargetCase{"custom", "localhost:8443", "logging.localhost:9000", "logging.localhost:9000"},
                      TargetCase{"custom", "localhost:8443", "", "logging.localhost:8443"},
                      TargetCase{"prod", "orbika.cloud", "evil.example:443", "logging.orbika.cloud:443"}));

TEST(StatusCodeNameTest, NamesCodesAsGrpcDoes) {
  EXPECT_EQ(StatusCodeName(0), "OK");
  EXPECT_EQ(StatusCodeName(1), "Canceled");
  EXPECT_EQ(StatusCodeName(4), "DeadlineExceeded");
  EXPECT_EQ(StatusCodeName(7), "PermissionDenied");
  EXPECT_EQ(StatusCodeName(14), "Unavailable");
  EXPECT_EQ(StatusCodeName(16), "Unauthenticated");
  // Numbers outside the known codes, negative ones included, keep their value in the text.
  EXPECT_EQ(StatusCodeName(17), "Code(17)");
  EXPECT_EQ(StatusCodeName(-1), "Code(-1)");
}

}  // namespace
}  // namespace orbika::logs
