// A cluster URL's workspace, printed back as `iam resourcegroup cd` writes it
// into the configuration (splitting and its errors: tests/e2e/resourcegroup_test.cpp).
#include "commands/resourcegroup/workspace_url.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::commands::resourcegroup {
namespace {

TEST(WorkspaceUrlTest, PrintedUrlReadsBackAsTheSameWorkspace) {
  struct Case {
    std::string server;
    std::string printed;
  };
  const Case cases[] = {
      {"https://kcp.orbika.cloud/clusters/root:acme:dev", "https://kcp.orbika.cloud/clusters/root:acme:dev"},
      {"https://u:p@kcp.localhost:8443/clusters/root:acme::x?q#f", "https://kcp.localhost:8443/clusters/root:acme::x"},
      // Without scheme and host there is no "//" to print.
      {"//@/clusters/root:acme", "/clusters/root:acme"},
      // The host is held unescaped; its '%' (an IPv6 zone) is escaped again.
      {"https://[fe80::1%25eth0]:8443/clusters/root:acme:dev", "https://[fe80::1%25eth0]:8443/clusters/root:acme:dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto url = ParseAsWorkspaceUrl(c.server);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->String(), c.printed);
    auto again = ParseAsWorkspaceUrl(url->String());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->prefix, url->prefix);
    EXPECT_EQ(again->organization, url->organization);
    EXPECT_EQ(again->resource_groups, url->resource_groups);
  }
}

}  // namespace
}  // namespace orbika::commands::resourcegroup
