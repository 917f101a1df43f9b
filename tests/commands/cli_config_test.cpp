// The answers the session context derives from the configuration file.
#include "commands/base/cli_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace orbika::commands {
namespace {

using orbika::testing::TempDir;
using orbika::testing::WriteFile;

// Writes a kubeconfig with one cluster "cl", one context "ctx" and one user "u". The last two
// parameters change only the references, not the names defined, so passing "gone" or "nope" yields
// a reference that leads nowhere. The values are pasted in without quoting and must be plain YAML
// scalars.
std::string Config(const std::string& server, const std::string& current = "ctx", const std::string& cluster = "cl") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current +
         "\nclusters:\n- name: cl\n  cluster:\n    server: " + server +
         "\ncontexts:\n- name: ctx\n  context:\n    cluster: " + cluster +
         "\n    user: u\n    namespace: web\nusers:\n- name: u\n  user: {}\n";
}

// The directory, parameters and helpers are made anew for each test, and the configs built from
// them are locals, so they are destroyed before these members.
class CliConfigTest : public ::testing::Test {
 protected:
  // Every call writes to the same path. A second call replaces the file of an earlier config, so
  // the tests finish questioning one config before they build the next.
  CliConfig With(const std::string& text) {
    WriteFile(dir_ / "config.yaml", text);
    params_.kubeconfig_path = dir_ / "config.yaml";
    return CliConfig(params_, helpers_);
  }
  TempDir dir_;
  GlobalParams params_;
  RealIoHelpers helpers_;
};

// The organization is the part after "root:" in the last URL segment, and the remaining parts
// become the path: root:acme:dev:web gives "acme" and "/dev/web", while root:acme alone gives "/".
// A trailing slash leaves an empty last segment, which is refused.
TEST_F(CliConfigTest, OrganizationAndResourceGroupPath) {
  struct Case {
    // An empty error marks a case that must succeed; otherwise org and path are not looked at.
    std::string server, org, path, error;
  };
  const std::string bad = "last segment in cluster URL must start with 'root:<ORG>', got ";
  for (const Case& c : std::vector<Case>{
           {"https://kcp.orbika.cloud/clusters/root:acme", "acme", "/", ""},
           {"https://kcp.orbika.cloud/clusters/root:acme:dev:web", "acme", "/dev/web", ""},
           {"https://kcp.orbika.cloud/clusters/acme:dev", "", "", bad + "\"acme:dev\""},
           {"https://kcp.orbika.cloud/clusters/root:acme/", "", "", bad + "\"\""},
           {"https://kcp.orbika.cloud/clusters/root", "", "", bad + "\"root\""},
       }) {
    CliConfig config = With(Config(c.server));
    auto org = config.CurrentOrg();
    auto path = config.CurrentRgPath();
    SCOPED_TRACE(c.server);
    if (c.error.empty()) {
      ASSERT_TRUE(org.ok()) << org.error().message();
      ASSERT_TRUE(path.ok());
      EXPECT_EQ(*org, c.org);
      EXPECT_EQ(*path, c.path);
    } else {
      ASSERT_FALSE(org.ok());
      EXPECT_EQ(org.error().message(), c.error);
      // Both lookups must fail with the same message, since both depend on the same segment.
      EXPECT_EQ(path.error().message(), c.error);
    }
  }
}

// Follows the chain from current-context to context to cluster and breaks it at a different link
// each time.
TEST_F(CliConfigTest, ContextAndClusterLookups) {
  CliConfig missing_context = With(Config("https://kcp.orbika.cloud/clusters/root:acme", "gone"));
  EXPECT_EQ(missing_context.CurrentResourceGroup().error().message(),
            "'current-context' set to \"gone\" but no such context found");
  EXPECT_EQ(missing_context.CurrentOrg().error().message(),
            "'current-context' set to \"gone\" but no such context found");

  CliConfig missing_cluster = With(Config("https://kcp.orbika.cloud/clusters/root:acme", "ctx", "nope"));
  EXPECT_EQ(missing_cluster.CurrentOrg().error().message(),
            "current context's cluster set to \"nope\" but no such cluster found");
  // The resource group is the context's namespace, so it can be read even though the cluster
  // reference is broken.
  EXPECT_EQ(*missing_cluster.CurrentResourceGroup(), "web");

  params_.kubeconfig_path = dir_ / "absent.yaml";
  CliConfig absent(params_, helpers_);
  auto rg = absent.CurrentResourceGroup();
  ASSERT_FALSE(rg.ok());
  // A search with rfind from position 0 matches only at the start. The rest of the message is left
  // open because it describes the underlying load failure.
  EXPECT_EQ(rg.error().message().rfind("failed to load kubeconfig: ", 0), 0u) << rg.error().message();
}

TEST_F(CliConfigTest, GalaxyFromClusterUrl) {
  // Keeps a value from the surrounding environment out of the result. This affects the whole
  // process, so the variable stays unset for tests that run later.
  unsetenv("ORBIKA_HOST");
  CliConfig prod = With(Config("https://kcp.orbika.cloud/clusters/root:acme"));
  auto galaxy = prod.CurrentGalaxy();
  ASSERT_TRUE(galaxy.ok()) << galaxy.error().message();
  EXPECT_EQ(galaxy->name, "prod");

  // The URL is well formed and names an organization, but its host belongs to no known galaxy. The
  // error quotes the full URL, not just the host.
  CliConfig unknown = With(Config("https://kcp.localhost:4443/clusters/root:acme"));
  EXPECT_EQ(unknown.CurrentGalaxy().error().message(),
            "failed to get galaxy by URL: no known galaxy with url \"https://kcp.localhost:4443/clusters/root:acme\"");
}

// The user entry in the generated file is an empty map, so the refusal comes from the
// configuration alone and no token has to exist.
TEST_F(CliConfigTest, TokensNeedAnOidcEntry) {
  CliConfig config = With(Config("https://kcp.orbika.cloud/clusters/root:acme"));
  auto tokens = config.GetAndPersistFreshTokens(util::Context());
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(
      tokens.error().message(),
      "failed to reconstruct OIDCClient from kubeconfig: user \"u\" in the kubeconfig has no auth-provider entry");
}

TEST_F(CliConfigTest, ResourceClientErrorsBecomeUserFacingMessages) {
  CliConfig config = With(Config("https://kcp.orbika.cloud/clusters/root:acme:web"));
  // The 401 sits beneath another message, so the mapping has to look through the wrapping to
  // recognise it.
  const util::Error unauthorized =
      util::Error::Wrap("error during API discovery", util::Error::ApiStatus("Unauthorized", "Unauthorized", 401));
  const util::Error forbidden = util::Error::ApiStatus("access denied", "Forbidden", 403);
  const util::Error not_found = util::Error::ApiStatus("the server could not find it", "NotFound", 404);
  const util::Error plain("dial tcp: connection refused");
  struct Case {
    // Points at the errors declared above, which must outlive the table.
    const util::Error* err;
    bool debug;
    std::string message;
    util::ErrorKind kind;
  };
  // With debug on, the unauthorized message gains the original error text. Forbidden names the
  // current resource group, other API statuses show just their reason ("NotFound"), and a plain
  // error keeps its own text.
  const std::string prefix = "failed to instantiate API client: ";
  for (const Case& c : std::vector<Case>{
           {&unauthorized, false, prefix + "unauthorized (have you run `orbika login` ?)",
            util::ErrorKind::kUnauthorized},
           {&unauthorized, true,
            prefix + "unauthorized (have you run `orbika login` ?): error during API discovery: Unauthorized",
            util::ErrorKind::kUnauthorized},
           {&forbidden, false, prefix + "forbidden (not authorized to access current Resource Group): web",
            util::ErrorKind::kForbidden},
           {&not_found, false, prefix + "NotFound", util::ErrorKind::kApiStatus},
           {&plain, true, prefix + "dial tcp: connection refused", util::ErrorKind::kGeneric},
       }) {
    // Set after the config was built, so these cases also rely on it seeing later changes to the
    // parameters.
    params_.activate_debug_errors = c.debug;
    util::Error mapped = config.MapK8sClientError(*c.err);
    EXPECT_EQ(mapped.message(), c.message);
    // The kind has to survive the rewording, so that callers can tell the cases apart without
    // parsing text.
    EXPECT_TRUE(mapped.Is(c.kind)) << c.message;
  }
}

TEST_F(CliConfigTest, InvalidYamlIsReportedByEveryOperation) {
  CliConfig config = With("clusters: [unclosed\n");
  // The list holds util::Error objects of its own that last for the whole loop, so the temporary
  // results they came from may go. Calling error() presumes that each operation fails, which the
  // unclosed bracket ensures.
  for (const auto& err :
       {config.CurrentOrg().error(), config.CurrentGalaxy().error(), config.CurrentResourceGroup().error(),
        config.GetAndPersistFreshTokens(util::Context()).error()}) {
    EXPECT_EQ(err.message().rfind("failed to load kubeconfig: ", 0), 0u) << err.message();
  }
}

}  // namespace
}  // namespace orbika::commands
