// The resource-group navigation commands of the real binary (cd, pwd, tree,
// find) against the fake platform: moves through the hierarchy, what the
// configuration file holds afterwards (and that refused moves leave it byte for
// byte as it was), the tree drawing and its JSON form, the IAM service's list
// with filters, and the errors users see.
#include "commands/resourcegroup/resourcegroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/logged_in.h"
#include "net/http.h"
#include "net/transport.h"
#include "session/kubeconfig.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

// The text has no line end or detail suffix, so one test appends "\n" for the plain form and
// another appends ": " and the cause for the --debug-errors form.
constexpr const char* kAccessMessage =
    "error trying to access the new context: please make sure the target Resource Group exists and that you are "
    "authorized to access it";

// Ten groups, three levels below the organization.
const std::vector<std::string> kHierarchy = {
    "/dev",  "/dev/web",  "/dev/web/frontend", "/dev/web/api",        "/dev/db",
    "/prod", "/prod/web", "/prod/batch",       "/prod/batch/nightly", "/staging",
};

// Binary mode keeps line ends untranslated, which the byte-for-byte comparisons need. A file that
// can't be opened reads as an empty string, without an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at slashes and drops empty pieces: "/dev/web" first yields "" for the text before the
// leading slash, then "dev" and "web", while "/" yields an empty list. Because "dev//web" would
// lose its empty piece here, the refused cases spell out their workspace names by hand.
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Fixture for tests that start logged in at the organization acme. Its helpers place the
// configuration file at a group and create groups without going through the navigation commands,
// so that a fault in cd can't hide in a test's own setup.
class ResourceGroupTest : public LoggedInTest {
 protected:
  ResourceGroupTest()
      : LoggedInTest(json{{"users",
                           {{{"username", "alice"}, {"password", "pw"}, {"groups", {"acme"}}},
                            {{"username", "bob"}, {"password", "pw"}, {"groups", {"acme", "beta"}}}}},
                          {"forbidden_workspaces", {{"alice", {"root:acme:vault"}}}}}) {
    // The custom galaxy is valid only with a storage region, which find's
    // galaxy lookup checks.
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
  }

  void SetUp() override {
    // An ASSERT in the base class returns just from the base SetUp; the wrapper is what stops this
    // one from going on with no usable login.
    ASSERT_NO_FATAL_FAILURE(LoggedInTest::SetUp());
    auto config = session::LoadKubeconfig(orbika_.config_path());
    ASSERT_TRUE(config) << config.error().message();
    auto ref = session::GetRefToCurrentContextAndCluster(*config);
    ASSERT_TRUE(ref) << ref.error().message();
    // Saved before a test moves the file, because later locations are built from this value and
    // not from wherever the file points by then.
    root_server_ = ref->cluster->server;
    // The helpers append ":" and a group name directly to this URL, so a trailing slash or an
    // already selected group would corrupt each location built from it.
    ASSERT_TRUE(root_server_.ends_with("/clusters/root:acme")) << root_server_;
  }

  // A copy of the logged-in configuration pointed at `path` ("/" or /a/b),
  // the way the commands point one.
  session::Kubeconfig ConfigAt(const std::string& path) {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    // ASSERT macros need a function returning void, so this helper can just record a failure with
    // EXPECT and then carry on.
    EXPECT_TRUE(config) << config.error().message();
    auto ref = session::GetRefToCurrentContextAndCluster(*config);
    EXPECT_TRUE(ref);
    auto parts = PathParts(path);
    // Starting again from the root makes the result independent of the file's present location:
    // with the file at /dev/web, asking for /prod gives root:acme:prod and not
    // root:acme:dev:web:prod. The writes through ref change *config itself, which is what is
    // returned.
    ref->cluster->server = root_server_;
    for (const auto& p : parts) ref->cluster->server += ":" + p;
    // A workspace's namespace carries the name of its last part: /prod/batch uses "batch", and the
    // root uses the organization's name.
    ref->context->namespace_name = parts.empty() ? "acme" : parts.back();
    return std::move(*config);
  }

  // Moves the file's current context to `path` without the command under test.
  void PointFileTo(const std::string& path) {
    auto written = session::WriteKubeconfig(ConfigAt(path), orbika_.config_path());
    ASSERT_TRUE(written) << written.error().message();
  }

  // Creates the resource group at the end of `path` in its parent's workspace.
  void CreateGroup(const std::string& path) {
    // For "/dev" the last slash is at index 0, so the parent is empty and is turned into "/"
    // below. For "/dev/web" the parent is "/dev" and the name "web".
    std::string parent = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);
    // This configuration stays in memory, so creating a group doesn't move the file's current
    // context. Tests can therefore create groups before or after PointFileTo.
    session::Kubeconfig config = ConfigAt(parent.empty() ? "/" : parent);
    util::Context ctx;
    // The callback captures this and reads params_ when it is called, so the client must not
    // outlive the fixture. Here it ends with the function.
    auto client = helpers_.K8sClient(
        ctx, config, [this](const std::string& user) { return commands::FileRenewal(params_.kubeconfig_path, user); });
    ASSERT_TRUE(client) << path << ": " << client.error().message();
    // The object goes into the client's own namespace, the one that tree is later expected to
    // list: /dev/web is created in namespace "dev" of workspace root:acme:dev.
    json group = {{"apiVersion", "iam.orbikalabs.net/v1alpha3"},
                  {"kind", "ResourceGroup"},
                  {"metadata", {{"name", name}, {"namespace", (*client)->Namespace()}}}};
    auto created = (*client)->Kind("iam.orbikalabs.net", "v1alpha3", "ResourceGroup").CreateUnstructured(ctx, group);
    ASSERT_TRUE(created) << path << ": " << created.error().message();
  }

  void CreateHierarchy() {
    // The list names parents ahead of their children, so a group's parent exists by the time a
    // client is opened on the parent's workspace. The first failure ends the loop.
    for (const auto& path : kHierarchy) ASSERT_NO_FATAL_FAILURE(CreateGroup(path));
  }

  // The file's cluster server and context namespace.
  std::pair<std::string, std::string> FileLocation() {
    // Reads the file afresh, because the commands run as separate processes and their moves are
    // visible just through what they wrote.
    auto config = session::LoadKubeconfig(orbika_.config_path());
    EXPECT_TRUE(config) << config.error().message();
    auto ref = session::GetRefToCurrentContextAndCluster(*config);
    EXPECT_TRUE(ref);
    return {ref->cluster->server, ref->context->namespace_name};
  }

  long PathCount(const json& stats, const std::string& path) {
    // A path that was not requested has no entry, and operator[] on a const json must not be used
    // with a missing key, hence the contains check and the zero.
    return stats["paths"].contains(path) ? stats["paths"][path].get<long>() : 0;
  }

  // Server URL of the organization's workspace, ending in "/clusters/root:acme". Group locations
  // are this plus ":name" per level.
  std::string root_server_;
};

TEST_F(ResourceGroupTest, CdMovesToTheTargetAndChangesOnlyServerAndNamespace) {
  ASSERT_NO_FATAL_FAILURE(CreateHierarchy());
  struct Case {
    std::string from;
    std::vector<std::string> args;
    std::string to;
  };
  // The table covers no argument and "/" as ways to the root, names relative to the current group,
  // absolute paths that ignore it, and ".." for one level up. From /prod, "/dev/web/frontend"
  // lands in the dev branch and not below prod.
  const std::vector<Case> cases = {
      {"/dev/web", {}, "/"},
      {"/dev/web", {"/"}, "/"},
      {"/dev", {"web"}, "/dev/web"},
      {"/dev/web", {"/prod"}, "/prod"},
      {"/", {"prod/batch"}, "/prod/batch"},
      {"/", {"dev/web/api"}, "/dev/web/api"},
      {"/prod", {"/dev/web/frontend"}, "/dev/web/frontend"},
      {"/dev/web/api", {".."}, "/dev/web"},
      {"/dev", {".."}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Each case sets its own starting point, so the result of one doesn't feed the next.
    ASSERT_NO_FATAL_FAILURE(PointFileTo(c.from));
    // Taken after PointFileTo, so that a difference found later comes from cd and not from the
    // setup.
    auto before = session::LoadKubeconfig(orbika_.config_path());
    ASSERT_TRUE(before);

    std::vector<std::string> args = {"iam", "resourcegroup", "cd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = orbika_.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Successfully navigated to " + c.to + "\n");
    EXPECT_EQ(r.err, "");

    // The expected location is computed from the target alone: /prod/batch must give the root
    // server plus ":prod:batch" and the namespace "batch".
    auto parts = PathParts(c.to);
    std::string server = root_server_;
    for (const auto& p : parts) server += ":" + p;
    auto [got_server, got_namespace] = FileLocation();
    EXPECT_EQ(got_server, server);
    EXPECT_EQ(got_namespace, parts.empty() ? "acme" : parts.back());

    // Everything else in the file is as it was: put the two changed values
    // back and the file reads the same.
    auto after = session::LoadKubeconfig(orbika_.config_path());
    ASSERT_TRUE(after);
    auto before_ref = session::GetRefToCurrentContextAndCluster(*before);
    auto after_ref = session::GetRefToCurrentContextAndCluster(*after);
    // after_ref points into *after, so these assignments edit the configuration that is serialized
    // next. Comparing serialized forms covers the fields the configuration type holds, while a
    // change in the file's own layout would go unnoticed here.
    after_ref->cluster->server = before_ref->cluster->server;
    after_ref->context->namespace_name = before_ref->context->namespace_name;
    EXPECT_EQ(session::SerializeKubeconfig(*after), session::SerializeKubeconfig(*before));

    // A second process has to derive the path from the saved file, which checks that cd's message
    // and the stored location agree.
    auto pwd = orbika_.Run({"iam", "resourcegroup", "pwd"});
    EXPECT_EQ(pwd.out, c.to + "\n") << pwd.err;
  }
}

TEST_F(ResourceGroupTest, RefusedCdLeavesTheFileByteForByte) {
  ASSERT_NO_FATAL_FAILURE(CreateHierarchy());
  ASSERT_NO_FATAL_FAILURE(CreateGroup("/vault"));  // exists, but alice may not enter it
  struct Case {
    std::string from;
    std::vector<std::string> args;
    std::string err;
    std::string workspace;  // the workspace the access check must have asked, if any
  };
  const std::string access = std::string(kAccessMessage) + "\n";
  // A missing group and a forbidden one give the same message, so the user can't tell them apart
  // without --debug-errors. The first and last cases fail on the arguments and the current
  // location; their empty workspace skips the request check, without asserting that no request was
  // made.
  const std::vector<Case> cases = {
      {"/", {".."}, "already at the root\n", ""},
      {"/", {"missing"}, access, "root:acme:missing"},
      {"/dev", {"/dev/missing"}, access, "root:acme:dev:missing"},
      {"/dev/web", {"/vault"}, access, "root:acme:vault"},
      // "~" is a group name, not a way home.
      {"/dev", {"~"}, access, "root:acme:dev:~"},
      // ".." inside a longer path and empty pieces are names, not moves.
      {"/dev/web", {"../db"}, access, "root:acme:dev:web:..:db"},
      {"/", {"dev//web"}, access, "root:acme:dev::web"},
      {"/", {"dev/"}, access, "root:acme:dev:"},
      {"/", {"a", "b"}, "accepts at most 1 arg(s), received 2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " cd " + (c.args.empty() ? "" : c.args[0]));
    ASSERT_NO_FATAL_FAILURE(PointFileTo(c.from));
    std::string before = ReadFile(orbika_.config_path());
    // Clears the requests of the setup and of earlier cases, which could otherwise satisfy the
    // check that this run asked the workspace.
    fake_.ResetStats();
    std::vector<std::string> args = {"iam", "resourcegroup", "cd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(orbika_.config_path()), before);
    if (!c.workspace.empty()) {
      json stats = fake_.Stats();
      bool asked = false;
      for (const auto& [path, count] : stats["paths"].items()) {
        // rfind with position 0 is a prefix test. The closing slash makes the workspace name match
        // in full: without it, a request to root:acme:missing2 would count as one to
        // root:acme:missing.
        asked = asked || path.rfind("/clusters/" + c.workspace + "/", 0) == 0;
      }
      EXPECT_TRUE(asked) << stats.dump();
    }
  }
}

TEST_F(ResourceGroupTest, CdWithDebugErrorsAppendsTheUnderlyingError) {
  // The file is still at the root after login, so the relative name resolves to root:acme:missing,
  // and no group has to be created for the refusal.
  auto r = orbika_.Run({"--debug-errors", "iam", "resourcegroup", "cd", "missing"});
  EXPECT_EQ(r.exit_code, 255);
  const std::string head = std::string(kAccessMessage) +
                           ": failed to instantiate API client: forbidden (not authorized to access current Resource "
                           "Group): acme: ";
  // Just the start of the message and one later phrase are pinned, leaving the wording between
  // them free. The start names acme, the group being left, while the later phrase names the
  // target.
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("access to workspace \"root:acme:missing\" is forbidden"), std::string::npos) << r.err;
  auto [server, ns] = FileLocation();
  EXPECT_EQ(server, root_server_);
  EXPECT_EQ(ns, "acme");
}

TEST_F(ResourceGroupTest, CdAndPwdJsonForms) {
  ASSERT_NO_FATAL_FAILURE(CreateGroup("/dev"));
  // Has to run before cd, since it checks the path at the root.
  auto pwd_root = orbika_.Run({"--json", "iam", "resourcegroup", "pwd"});
  ASSERT_EQ(pwd_root.exit_code, 0) << pwd_root.err;
  EXPECT_EQ(pwd_root.out,
            "{\n    \"result\": {\n        \"path\": \"/\"\n    },\n    \"returnCode\": \"SUCCESS\"\n}\n");

  // No line break after cd's object.
  auto cd = orbika_.Run({"--json", "iam", "resourcegroup", "cd", "dev"});
  ASSERT_EQ(cd.exit_code, 0) << cd.err;
  EXPECT_EQ(cd.out,
            "{\n    \"result\": {\n        \"resourceGroup\": \"/dev\"\n    },\n    \"returnCode\": \"SUCCESS\"\n}");

  // Shows that cd with --json really moved the file and didn't merely print the target.
  auto pwd = orbika_.Run({"iam", "resourcegroup", "pwd"});
  EXPECT_EQ(pwd.out, "/dev\n");
  auto pwd_json = orbika_.Run({"--json", "iam", "resourcegroup", "pwd"});
  EXPECT_EQ(pwd_json.out,
            "{\n    \"result\": {\n        \"path\": \"/dev\"\n    },\n    \"returnCode\": \"SUCCESS\"\n}\n");
}

TEST_F(ResourceGroupTest, CdRefusesAClusterUrlThatIsNoWorkspaceUrl) {
  auto config = session::LoadKubeconfig(orbika_.config_path());
  ASSERT_TRUE(config);
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  // The path still contains root:acme but begins with /apis/ in place of /clusters/, so the
  // refusal depends on how the path starts and not on the name in it.
  std::string bad = "https://kcp." + fake_.host() + "/apis/root:acme";
  ref->cluster->server = bad;
  // Written directly because PointFileTo builds on root_server_ and can't produce such a URL.
  ASSERT_TRUE(session::WriteKubeconfig(*config, orbika_.config_path()));
  std::string before = ReadFile(orbika_.config_path());
  auto r = orbika_.Run({"iam", "resourcegroup", "cd", "dev"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, "current cluster's URL \"" + bad +
                       "\" is not a valid workspace URL: path section of the URL was expected to start with "
                       "\"/clusters/root:\"\n");
  EXPECT_EQ(ReadFile(orbika_.config_path()), before);
}

// Needs no login or platform, as the parser works on a string alone. The prefix ends in "root:",
// so prefix, organization and the groups joined by colons make up a workspace URL again.
TEST(WorkspaceUrlTest, SplitsPrefixOrganizationAndGroups) {
  using commands::resourcegroup::ParseAsWorkspaceUrl;
  struct Case {
    std::string server;
    std::string prefix, org;
    std::vector<std::string> groups;
  };
  // In the last case the text after the prefix is "acme::x". Splitting it at the colons gives
  // "acme", "" and "x", and the empty name is kept, which matches how cd treats "dev//web".
  for (const auto& c : std::vector<Case>{
           {"https://kcp.example.com/clusters/root:acme", "https://kcp.example.com/clusters/root:", "acme", {}},
           {"https://kcp.h:8443/clusters/root:acme:dev:web",
            "https://kcp.h:8443/clusters/root:",
            "acme",
            {"dev", "web"}},
           // User information, query and fragment are not carried over.
           {"https://u:p@kcp.h/clusters/root:acme:dev?x=1#f", "https://kcp.h/clusters/root:", "acme", {"dev"}},
           {"https://kcp.h/clusters/root:acme::x", "https://kcp.h/clusters/root:", "acme", {"", "x"}},
       }) {
    SCOPED_TRACE(c.server);
    auto url = ParseAsWorkspaceUrl(c.server);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->prefix, c.prefix);
    EXPECT_EQ(url->organization, c.org);
    EXPECT_EQ(url->resource_groups, c.groups);
  }
  // The first URL parses but lacks "root:" in its path. In the second, %zz is no percent escape,
  // so parsing itself fails and that message is given instead of the one about the path.
  for (const auto& [server, message] : std::vector<std::pair<std::string, std::string>>{
           {"https://kcp.h/clusters/acme:dev",
            "path section of the URL was expected to start with \"/clusters/root:\""},
           {"https://kcp.h/clusters/%zz", "not a valid URL"},
       }) {
    auto url = ParseAsWorkspaceUrl(server);
    ASSERT_FALSE(url) << server;
    EXPECT_EQ(url.error().message(), message);
  }
}

TEST_F(ResourceGroupTest, TreeDrawsTheHierarchyBelowTheCurrentGroup) {
  ASSERT_NO_FATAL_FAILURE(CreateHierarchy());
  // Creating a group posts to the same collection path that listing reads, so without this reset
  // the counts of one checked below would include the setup.
  fake_.ResetStats();
  auto start = std::chrono::steady_clock::now();
  auto r = orbika_.Run({"iam", "resourcegroup", "tree"});
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Read before the --json run further down, which lists the same workspaces again and would
  // double the counts.
  json stats = fake_.Stats();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Siblings come out by name and not in creation order: db is drawn before web although web was
  // created first. The bar in front of nested lines continues while a later sibling follows, so it
  // is missing under web, the last child of dev.
  EXPECT_EQ(r.out,
            "acme\n"
            "├── dev\n"
            "│   ├── db\n"
            "│   └── web\n"
            "│       ├── api\n"
            "│       └── frontend\n"
            "├── prod\n"
            "│   ├── batch\n"
            "│   │   └── nightly\n"
            "│   └── web\n"
            "└── staging\n");
  // Every workspace, the starting one and the ten below it, is listed once.
  std::vector<std::string> workspaces = {"root:acme"};
  for (const auto& path : kHierarchy) {
    std::string ws = "root:acme";
    for (const auto& part : PathParts(path)) ws += ":" + part;
    workspaces.push_back(ws);
  }
  for (const auto& ws : workspaces) {
    // The namespace is the part after the last colon, so root:acme:prod:batch is listed in
    // "batch". Leaves are counted too, since a group is known to have no children after it has
    // been listed.
    std::string ns = ws == "root:acme" ? "acme" : ws.substr(ws.rfind(':') + 1);
    EXPECT_EQ(
        PathCount(stats, "/clusters/" + ws + "/apis/iam.orbikalabs.net/v1alpha3/namespaces/" + ns + "/resourcegroups"),
        1)
        << ws;
  }
  // Printed for information; neither the time nor the total is asserted, so a slow machine can't
  // fail the test.
  std::cout << "[ figures ] tree over " << kHierarchy.size() << " groups: " << stats["total"] << " requests, "
            << elapsed.count() << " ms wall time (process start included)\n";

  auto json_run = orbika_.Run({"--json", "iam", "resourcegroup", "tree"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  // "name" before "children"; leaves carry an empty list.
  EXPECT_EQ(json_run.out, R"({
    "name": "acme",
    "children": [
        {
            "name": "dev",
            "children": [
                {
                    "name": "db",
                    "children": []
                },
                {
                    "name": "web",
                    "children": [
                        {
                            "name": "api",
                            "children": []
                        },
                        {
                            "name": "frontend",
                            "children": []
                        }
                    ]
                }
            ]
        },
        {
            "name": "prod",
            "children": [
                {
                    "name": "batch",
                    "children": [
                        {
                            "name": "nightly",
                            "children": []
                        }
                    ]
                },
                {
                    "name": "web",
                    "children": []
                }
            ]
        },
        {
            "name": "staging",
            "children": []
        }
    ]
}
)");
}

TEST_F(ResourceGroupTest, TreeStartsAtTheCurrentGroupAndALeafPrintsItsName) {
  ASSERT_NO_FATAL_FAILURE(CreateHierarchy());
  ASSERT_NO_FATAL_FAILURE(PointFileTo("/prod"));
  std::string before = ReadFile(orbika_.config_path());
  auto sub = orbika_.Run({"iam", "resourcegroup", "tree"});
  ASSERT_EQ(sub.exit_code, 0) << sub.err;
  // The top line is the current group's own name, not the organization or the full path.
  EXPECT_EQ(sub.out, "prod\n├── batch\n│   └── nightly\n└── web\n");
  EXPECT_EQ(ReadFile(orbika_.config_path()), before);

  ASSERT_NO_FATAL_FAILURE(PointFileTo("/dev/web/api"));
  auto leaf = orbika_.Run({"iam", "resourcegroup", "tree"});
  ASSERT_EQ(leaf.exit_code, 0) << leaf.err;
  EXPECT_EQ(leaf.out, "api\n");
  auto leaf_json = orbika_.Run({"--json", "iam", "resourcegroup", "tree"});
  ASSERT_EQ(leaf_json.exit_code, 0) << leaf_json.err;
  EXPECT_EQ(leaf_json.out, "{\n    \"name\": \"api\",\n    \"children\": []\n}\n");
}

TEST_F(ResourceGroupTest, TreeReportsTheNodeWhoseChildrenCouldNotBeListed) {
  ASSERT_NO_FATAL_FAILURE(CreateGroup("/dev"));
  ASSERT_NO_FATAL_FAILURE(CreateGroup("/dev/web"));
  // The vault group is an object in acme's workspace, so alice can see it listed there. The
  // refusal comes one step later, when tree opens root:acme:vault to look for its children.
  ASSERT_NO_FATAL_FAILURE(CreateGroup("/vault"));
  auto r = orbika_.Run({"iam", "resourcegroup", "tree"});
  EXPECT_EQ(r.exit_code, 255);
  // One unreadable node fails the whole command: dev and dev/web could be read, yet no partial
  // tree is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error while populating tree: failed to populated Children of node vault: error while listing "
            "ResourceGroups: failed to instantiate API client: forbidden (not authorized to access current Resource "
            "Group): acme\n");
}

TEST_F(ResourceGroupTest, FindListsReachableGroupsSortedAndFiltered) {
  ASSERT_NO_FATAL_FAILURE(CreateHierarchy());
  // "dev-old" sorts between "/dev" and "/dev/..." in byte order; the vault
  // and what lies below it are not reachable for alice.
  ASSERT_NO_FATAL_FAILURE(CreateGroup("/dev-old"));
  ASSERT_NO_FATAL_FAILURE(CreateGroup("/vault"));
  // Starting below the root shows that find covers the whole organization whatever the current
  // group is.
  ASSERT_NO_FATAL_FAILURE(PointFileTo("/dev/web"));

  fake_.ResetStats();
  auto all = orbika_.Run({"iam", "resourcegroup", "find"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // In byte order '-' (0x2D) precedes '/' (0x2F), so /dev-old comes between /dev and /dev/db. A
  // sort by path parts would put it after the groups below /dev.
  EXPECT_EQ(all.out,
            "/\n/dev\n/dev-old\n/dev/db\n/dev/web\n/dev/web/api\n/dev/web/frontend\n/prod\n/prod/batch\n"
            "/prod/batch/nightly\n/prod/web\n/staging\n");
  // The whole list comes from one request to the IAM service, in contrast to tree, which asks
  // workspace by workspace.
  EXPECT_EQ(PathCount(fake_.Stats(), "/organizations/acme/users/alice/resource-groups"), 1);

  auto web = orbika_.Run({"iam", "resourcegroup", "find", "web"});
  ASSERT_EQ(web.exit_code, 0) << web.err;
  // The filter matches anywhere in the full path, so /dev/web/api is found through its parent's
  // name.
  EXPECT_EQ(web.out, "/dev/web\n/dev/web/api\n/dev/web/frontend\n/prod/web\n");

  // Case matters.
  auto upper = orbika_.Run({"iam", "resourcegroup", "find", "WEB"});
  ASSERT_EQ(upper.exit_code, 0) << upper.err;
  EXPECT_EQ(upper.out, "");

  auto json_run = orbika_.Run({"--json", "iam", "resourcegroup", "find", "batch"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  EXPECT_EQ(json_run.out,
            "{\n    \"result\": {\n        \"resourcegroups\": [\n            \"/prod/batch\",\n"
            "            \"/prod/batch/nightly\"\n        ]\n    },\n    \"returnCode\": \"SUCCESS\"\n}");

  auto none = orbika_.Run({"--json", "iam", "resourcegroup", "find", "nothing-like-this"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  // With no match the list is null and not [], while the command still succeeds. Scripts that read
  // this output have to accept both forms.
  EXPECT_EQ(none.out,
            "{\n    \"result\": {\n        \"resourcegroups\": null\n    },\n    \"returnCode\": \"SUCCESS\"\n}");

  // find only reads: the current group stays where it was.
  auto [server, ns] = FileLocation();
  EXPECT_EQ(server, root_server_ + ":dev:web");
  EXPECT_EQ(ns, "web");
}

TEST_F(ResourceGroupTest, FindReportsTheServiceStatusLine) {
  // Makes the IAM service answer with this status until it is patched again, so the second half of
  // the test sets its own value.
  fake_.PatchConfig({{"iam_status", 500}});
  auto r = orbika_.Run({"iam", "resourcegroup", "find"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "500 Internal Server Error\n");

  fake_.PatchConfig({{"iam_status", 403}});
  auto forbidden = orbika_.Run({"iam", "resourcegroup", "find", "x"});
  EXPECT_EQ(forbidden.err, "403 Forbidden\n");
}

// The fake IAM service's own checks, asked directly.
TEST_F(ResourceGroupTest, IamServiceChecksTheCallersToken) {
  commands::CliConfig cli(params_, helpers_);
  util::Context ctx;
  // Takes the tokens of the fixture's login, so the requests below carry alice's real access
  // token.
  auto tokens = cli.GetAndPersistFreshTokens(ctx);
  ASSERT_TRUE(tokens) << tokens.error().message();
  const std::string base = "https://iam-service." + fake_.host() + "/organizations/";
  struct Case {
    std::string path;
    std::string authorization;
    long status;
  };
  // A missing or unreadable token gives 401, and a valid one used for someone else's data gives
  // 403. Bob belongs to acme as well, so his case is refused for the user and not for the
  // organization; the beta case names alice herself in an organization she isn't in.
  for (const auto& c : std::vector<Case>{
           {"acme/users/alice/resource-groups", "Bearer " + tokens->access_token, 200},
           {"acme/users/alice/resource-groups", "", 401},
           {"acme/users/alice/resource-groups", "Bearer not-a-token", 401},
           {"acme/users/bob/resource-groups", "Bearer " + tokens->access_token, 403},
           {"beta/users/alice/resource-groups", "Bearer " + tokens->access_token, 403},
           {"acme/users/alice/projects", "Bearer " + tokens->access_token, 404},
       }) {
    // Twelve characters hold "Bearer " and five more, enough to tell the cases apart without
    // printing the access token in full.
    SCOPED_TRACE(c.path + " " + c.authorization.substr(0, 12));
    net::Request request;
    request.url = base + c.path;
    // An empty value means sending no Authorization header at all, which differs from sending an
    // empty one.
    if (!c.authorization.empty()) request.headers.emplace_back("Authorization", c.authorization);
    net::HttpTransport http;
    auto response = http.RoundTrip(net::RequestContext(ctx), request);
    // A refusal such as 401 is still a completed round trip; this assertion fails just when no
    // response arrived.
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status) << response->body;
    if (c.status == 200) {
      // No group was created in this test, so the root is the whole list. Comparing parsed values
      // ignores spacing.
      EXPECT_EQ(json::parse(response->body), json::parse(R"({"resourcegroups":["/"]})"));
    }
  }
}

TEST_F(ResourceGroupTest, HelpShowsUsageAndExamplesAndHidesFind) {
  auto cd = orbika_.Run({"iam", "resourcegroup", "cd", "--help"});
  ASSERT_EQ(cd.exit_code, 0) << cd.err;
  EXPECT_NE(cd.out.find("orbika iam resourcegroup cd [<resourcegroup_name>|..|~]"), std::string::npos) << cd.out;
  EXPECT_NE(cd.out.find("\t# Navigate back to top-level organization\n\t$ orbika iam resourcegroup cd\n"
                        "\t$ orbika iam resourcegroup cd /\n"),
            std::string::npos)
      << cd.out;

  auto group = orbika_.Run({"iam", "resourcegroup", "--help"});
  ASSERT_EQ(group.exit_code, 0) << group.err;
  // Two leading spaces and one trailing space match a row of the command list, where the bare word
  // "cd" could also occur in other help text.
  for (const char* shown : {"cd", "pwd", "tree"})
    EXPECT_NE(group.out.find(std::string("  ") + shown + " "), std::string::npos) << shown;
  // find is left out of the group's list but still answers --help itself, as the next run shows.
  EXPECT_EQ(group.out.find("  find "), std::string::npos) << group.out;

  auto find = orbika_.Run({"iam", "resourcegroup", "find", "--help"});
  EXPECT_NE(find.out.find("\t$ orbika iam resourcegroup find engineering\n\t/engineering\n"), std::string::npos)
      << find.out;
}

}  // namespace
}  // namespace orbika::testing
