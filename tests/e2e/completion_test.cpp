// Shell completion of what the user has on the platform: the real binary's
// `__complete` against the fake platform. Each lookup is one list request,
// after renewing tokens that are due; logged out, offline, with tokens that
// cannot be renewed or a failing server it offers nothing, prints nothing on
// standard error, exits 0 and leaves every file under ~/.orbika as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/encoding.h"
#include "e2e/fault_matrix.h"
#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every file under `folder`, lock files included, with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    if (entry.is_regular_file()) bytes << in.rdbuf();
    files[fs::relative(entry.path(), folder).string()] = bytes.str();
  }
  return files;
}

class CompletionTest : public LoggedInTest {
 protected:
  void Create(const std::string& group, const std::string& version, const std::string& kind, const std::string& name) {
    auto client = Client();
    ASSERT_NE(client, nullptr);
    json object = {{"apiVersion", group + "/" + version}, {"kind", kind}, {"metadata", {{"name", name}}}};
    auto created = client->Kind(group, version, kind).CreateUnstructured(ctx_, object);
    ASSERT_TRUE(created) << created.error().message();
  }

  void Create(const std::string& group, const std::string& version, const std::string& kind, const std::string& name,
              const json& spec) {
    auto client = Client();
    ASSERT_NE(client, nullptr);
    json object = {
        {"apiVersion", group + "/" + version}, {"kind", kind}, {"metadata", {{"name", name}}}, {"spec", spec}};
    auto created = client->Kind(group, version, kind).CreateUnstructured(ctx_, object);
    ASSERT_TRUE(created) << created.error().message();
  }

  void Run(const std::vector<std::string>& args) {
    auto r = orbika_.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // `__completeNoDesc` with `words` (what bash asks): its standard output,
  // after checking that it succeeded silently.
  std::string Complete(const std::vector<std::string>& words) { return Ask("__completeNoDesc", words); }
  // `__complete` (what zsh and fish ask): candidates with descriptions.
  std::string Described(const std::vector<std::string>& words) { return Ask("__complete", words); }

  std::string Ask(const std::string& request, const std::vector<std::string>& words) {
    std::vector<std::string> args = {request};
    args.insert(args.end(), words.begin(), words.end());
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  fs::path Folder() const { return orbika_.home().path() / ".orbika"; }

  void ExpireIdToken();
};

TEST_F(CompletionTest, NamesOfTheKindForShowUpdateAndDelete) {
  for (const char* name : {"web-2", "web-1", "db"})
    Create("compute.orbikalabs.net", "v1alpha1", "VirtualMachine", name);
  Create("compute.orbikalabs.net", "v1alpha1", "Disk", "web-disk");
  fake_.ResetStats();
  EXPECT_EQ(Complete({"compute", "virtualmachine", "show", ""}), "db\nweb-1\nweb-2\n:4\n");
  EXPECT_EQ(Complete({"compute", "vm", "update", "we"}), "web-1\nweb-2\n:4\n");
  EXPECT_EQ(Complete({"compute", "vm", "rm", "--force-yes", "d"}), "db\n:4\n");
  // One request each, and no discovery.
  EXPECT_EQ(fake_.Stats()["total"], 3) << fake_.Stats().dump();
  EXPECT_EQ(PathCount("/clusters/root:acme/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/virtualmachines"), 3);
  // Another kind lists its own objects; a second argument gets none.
  EXPECT_EQ(Complete({"compute", "disk", "delete", ""}), "web-disk\n:4\n");
  EXPECT_EQ(Complete({"compute", "vm", "show", "db", ""}), ":4\n");
}

TEST_F(CompletionTest, ChildGroupsForCd) {
  for (const char* group : {"dev", "prod"}) {
    auto r = orbika_.Run({"iam", "resourcegroup", "create", group});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(Complete({"iam", "resourcegroup", "cd", ""}), "dev\nprod\n:4\n");
  auto cd = orbika_.Run({"iam", "resourcegroup", "cd", "dev"});
  ASSERT_EQ(cd.exit_code, 0) << cd.err;
  auto r = orbika_.Run({"iam", "resourcegroup", "create", "web"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Below dev only its own children.
  EXPECT_EQ(Complete({"iam", "rg", "cd", ""}), "web\n:4\n");
}

TEST_F(CompletionTest, BucketsAfterTheScheme) {
  for (const char* name : {"logs", "backups"}) Create("storage.orbikalabs.net", "v1alpha3", "Bucket", name);
  const std::string both = "s3://backups/\ns3://logs/\n:6\n";  // no space after, no file names
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"storage", "bucket", "list", ""}, both},
      {{"storage", "bucket", "ls", "s3:"}, both},
      {{"storage", "bucket", "list", "s3://l"}, "s3://logs/\n:6\n"},
      {{"storage", "bucket", "delete", "s3://"}, both},
      {{"storage", "bucket", "list", "s3://logs/a"}, ":4\n"},  // keys need stored credentials
      {{"storage", "bucket", "list", "s3://logs/", ""}, ":4\n"},
      {{"storage", "bucket", "copy", "--from", "s3://b"}, "s3://backups/\n:6\n"},
      {{"storage", "bucket", "cp", "--from", "x", "--to=s3:"}, "--to=s3://backups/\n--to=s3://logs/\n:6\n"},
      {{"storage", "bucket", "cp", "-t", "s3://"}, both},
      // A local path: the shell's file names.
      {{"storage", "bucket", "copy", "--from", ""}, ":0\n"},
      {{"storage", "bucket", "copy", "--from", "src/"}, ":0\n"},
      // The generated verbs of the kind take bare names.
      {{"storage", "bucket", "show", ""}, "backups\nlogs\n:4\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.want) << ::testing::PrintToString(c.words);
}

TEST_F(CompletionTest, DescriptionsForZshAndFish) {
  for (const char* name : {"web-1", "db"}) Create("compute.orbikalabs.net", "v1alpha1", "VirtualMachine", name);
  Create("storage.orbikalabs.net", "v1alpha3", "Bucket", "logs");
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"storage", "bu"}, "bucket\tBucket management commands\n:4\n"},
      {{"compute", "vm", "show", ""}, "db\tVirtualMachine\nweb-1\tVirtualMachine\n:4\n"},
      {{"storage", "bucket", "list", "s3://"}, "s3://logs/\tBucket\n:6\n"},
      {{"logs", "read", "--sin"}, "--since\t"},
      {{"completion", "f"}, "fish\tGenerate the autocompletion script for fish\n:4\n"},
      {{"compute", "disk", "create", "d", "--disk-size-unit", "G"}, "GB\n:4\n"},  // known values: none
  };
  for (const Case& c : cases) {
    const std::string got = Described(c.words);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << ::testing::PrintToString(c.words) << "\n" << got;
  }
}

TEST_F(CompletionTest, GroupsBelowATypedPathForCd) {
  Run({"iam", "resourcegroup", "create", "dev"});
  Run({"iam", "resourcegroup", "create", "ops"});
  Run({"iam", "resourcegroup", "cd", "dev"});
  Run({"iam", "resourcegroup", "create", "web"});
  Run({"iam", "resourcegroup", "create", "api"});
  Run({"iam", "resourcegroup", "cd", "web"});
  Run({"iam", "resourcegroup", "create", "blue"});
  Run({"iam", "resourcegroup", "cd", "/"});
  fake_.ResetStats();
  struct Case {
    std::string word;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "dev\nops\n:4\n"},
      {"dev/", "dev/api\ndev/web\n:4\n"},
      {"dev/w", "dev/web\n:4\n"},
      {"dev/web/", "dev/web/blue\n:4\n"},
      {"/", "/dev\n/ops\n:4\n"},
      {"/dev/./", "/dev/./api\n/dev/./web\n:4\n"},
      {"dev/../", "dev/../dev\ndev/../ops\n:4\n"},
      {"../", ":4\n"},  // above the organization
      {"nosuch/", ":4\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete({"iam", "rg", "cd", c.word}), c.want) << c.word;
  // One request per lookup, none for a path above the organization.
  EXPECT_EQ(fake_.Stats()["total"], 8) << fake_.Stats().dump();
  // From inside dev a relative path starts there.
  Run({"iam", "resourcegroup", "cd", "dev"});
  EXPECT_EQ(Complete({"iam", "rg", "cd", "web/"}), "web/blue\n:4\n");
  EXPECT_EQ(Complete({"iam", "rg", "cd", "../"}), "../dev\n../ops\n:4\n");
}

TEST_F(CompletionTest, SecurityGroupsRulesAndTheObjectsAVmNames) {
  Create("networking.orbikalabs.net", "v1alpha1", "SecurityGroup", "web-sg",
         {{"rules",
           {{{"name", "ssh"}, {"direction", "Ingress"}, {"protocol", "TCP"}},
            {{"name", "out"}, {"direction", "Egress"}, {"protocol", "All"}}}}});
  Create("networking.orbikalabs.net", "v1alpha1", "SecurityGroup", "db-sg");
  for (const char* name : {"boot", "data"}) Create("compute.orbikalabs.net", "v1alpha1", "Disk", name);
  fake_.ResetStats();
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"networking", "securitygroup", "addrule", ""}, "db-sg\nweb-sg\n:4\n"},
      {{"networking", "sg", "showrules", "w"}, "web-sg\n:4\n"},
      {{"networking", "sg", "removerule", "web-sg", "--name", ""}, "ssh\nout\n:4\n"},
      {{"networking", "sg", "removerule", "web-sg", "--name=s"}, "--name=ssh\n:4\n"},
      {{"networking", "sg", "removerule", "db-sg", "--name", ""}, ":4\n"},
      {{"networking", "sg", "removerule", "gone", "--name", ""}, ":4\n"},
      {{"networking", "sg", "addrule", "web-sg", "--security-group", ""}, "db-sg\nweb-sg\n:4\n"},
      {{"compute", "vm", "create", "vm1", "--disk", ""}, "boot\ndata\n:4\n"},
      {{"compute", "vm", "create", "vm1", "--disk", "boot", "--disk", "d"}, "data\n:4\n"},
      {{"compute", "vm", "create", "vm1", "--security-group", "we"}, "web-sg\n:4\n"},
      {{"compute", "vm", "update", "vm1", "--disk", ""}, "boot\ndata\n:4\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.want) << ::testing::PrintToString(c.words);
  EXPECT_EQ(fake_.Stats()["total"], static_cast<int>(cases.size())) << fake_.Stats().dump();
  EXPECT_EQ(Described({"networking", "sg", "removerule", "web-sg", "--name", "s"}), "ssh\trule Ingress TCP\n:4\n");
}

TEST_F(CompletionTest, ModelInstancesAndApiKeys) {
  orbika_.env()["ORBIKA_S3_REGION"] = "local";  // the custom galaxy needs one
  Run({"iam", "resourcegroup", "create", "team"});
  Run({"iam", "resourcegroup", "cd", "team"});
  for (const char* name : {"llama", "mistral"}) {
    Run({"tarsel", "modelinstance", "create", name, "-m", "mistral-7b-instruct", "-s", "gpu-small"});
  }
  Run({"tarsel", "apikey", "create", "ci-key"});
  auto listed = orbika_.Run({"tarsel", "apikey", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The id of the one key, in the UUID's canonical form.
  std::smatch found;
  ASSERT_TRUE(
      std::regex_search(listed.out, found, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << listed.out;
  const std::string id = found.str();
  for (const char* verb : {"stop", "start", "logs", "update", "delete", "rm"}) {
    EXPECT_EQ(Complete({"tarsel", "mi", verb, ""}), "llama\nmistral\n:4\n") << verb;
  }
  EXPECT_EQ(Complete({"tarsel", "mi", "stop", "m"}), "mistral\n:4\n");
  EXPECT_EQ(Complete({"tarsel", "mi", "stop", "llama", ""}), ":4\n");
  const std::string described = Described({"tarsel", "mi", "start", "l"});
  EXPECT_TRUE(described.starts_with("llama\tmodel instance")) << described;
  EXPECT_EQ(Complete({"tarsel", "apikey", "delete", ""}), id + "\n:4\n");
  EXPECT_EQ(Described({"tarsel", "apikey", "delete", ""}), id + "\tci-key\n:4\n");
  // A service that fails offers nothing and says nothing.
  fake_.SetTarselFaults(json::array({{{"service", "tarsel"}, {"path_suffix", ""}, {"status", 500}}}));
  EXPECT_EQ(Complete({"tarsel", "mi", "stop", ""}), ":4\n");
  fake_.SetTarselFaults(json::array({{{"service", "tarselshared"}, {"path_suffix", ""}, {"status", 503}}}));
  EXPECT_EQ(Complete({"tarsel", "apikey", "delete", ""}), ":4\n");
}

TEST_F(CompletionTest, KnownValuesAndPathsOfFlags) {
  fake_.ResetStats();
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"compute", "disk", "create", "d1", "--disk-size-unit", ""}, "KB\nMB\nGB\nTB\n:4\n"},
      {{"compute", "disk", "create", "d1", "--disk-storage-class="}, "--disk-storage-class=persistent\n:4\n"},
      {{"storage", "bucket", "create", "b", "--object-versioning-mode", "S"}, "Suspended\n:4\n"},
      {{"storage", "bucket", "update", "b", "--default-object-retention-period-unit", ""}, "Days\nYears\n:4\n"},
      {{"networking", "securitygroup", "addrule", "sg", "--protocol", "U"}, "UDP\n:4\n"},
      {{"completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n"},
      // Paths: file names.
      {{"apply", "-f", ""}, ":0\n"},
      {{"--config", "/tm"}, ":0\n"},
      // Free text: nothing at all.
      {{"compute", "disk", "create", "d1", "--disk-image", ""}, ":4\n"},
      {{"logs", "read", "--since", ""}, ":4\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.want) << ::testing::PrintToString(c.words);
  EXPECT_EQ(fake_.Stats()["total"], 0) << "static candidates need no request";
}

// A compact JWT whose `exp` lies in the past (the signature is not looked at
// before it is sent, and it is not sent).
std::string ExpiredIdToken() {
  auto part = [](const json& j) { return auth::Base64UrlEncode(j.dump()); };
  return part({{"alg", "RS256"}}) + "." + part({{"exp", 1000000000}, {"sub", "alice"}}) + ".c2ln";
}

void CompletionTest::ExpireIdToken() {
  EditConfig([](session::Cluster&, session::User& user) { user.auth_provider->config["id-token"] = ExpiredIdToken(); });
}

// A user who pauses longer than the ID token lives still gets names: the
// lookup renews through the one renewal, once, and stores what it got, so the
// refresh token in the file stays the live one.
TEST_F(CompletionTest, DueTokensAreRenewedOnceAndStored) {
  Create("compute.orbikalabs.net", "v1alpha1", "Disk", "data");
  // Each case starts from the file the one before left: its refresh token is
  // the live one.
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> change;
  };
  const std::vector<Case> cases = {
      {"expired ID token", [](auto& entry) { entry["id-token"] = ExpiredIdToken(); }},
      {"no ID token", [](auto& entry) { entry.erase("id-token"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditConfig([&](session::Cluster&, session::User& user) { c.change(user.auth_provider->config); });
    const auto before = session::LoadKubeconfig(orbika_.config_path())->FindUser("alice|custom")->auth_provider->config;
    fake_.ResetStats();
    EXPECT_EQ(Complete({"compute", "disk", "show", ""}), "data\n:4\n");
    EXPECT_EQ(Complete({"compute", "disk", "delete", ""}), "data\n:4\n");
    EXPECT_EQ(fake_.Stats()["grants"].value("refresh_token", 0), 1) << fake_.Stats().dump();
    auto after = session::LoadKubeconfig(orbika_.config_path())->FindUser("alice|custom")->auth_provider->config;
    EXPECT_NE(after["refresh-token"], before.at("refresh-token"));
    EXPECT_NE(after["id-token"], ExpiredIdToken());
    EXPECT_NE(after["id-token"], "");
    // A command after it renews with the refresh token the lookup stored.
    ExpireIdToken();
    auto r = orbika_.Run({"compute", "disk", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fake_.Stats()["grants"].value("refresh_token", 0), 2);
  }
}

TEST_F(CompletionTest, NothingAndNoTraceWhenTheLookupCannotBeMade) {
  Create("compute.orbikalabs.net", "v1alpha1", "Disk", "data");
  ASSERT_EQ(Complete({"compute", "disk", "show", ""}), "data\n:4\n");
  fault_matrix::RawEndpoint silent(fault_matrix::RawEndpoint::Mode::kSilent);
  fault_matrix::RawEndpoint reset(fault_matrix::RawEndpoint::Mode::kReset);
  const std::string config = ReadFile(orbika_.config_path());

  struct Case {
    std::string name;
    std::function<void()> arrange;
    int requests;  // what the fake platform receives from the two lookups
  };
  auto issuer_at = [&](int port) {
    return [this, port] {
      EditConfig([port](session::Cluster&, session::User& user) {
        auto& issuer = user.auth_provider->config["idp-issuer-url"];
        issuer = "https://127.0.0.1:" + std::to_string(port) + issuer.substr(issuer.find("/realms/"));
        user.auth_provider->config["id-token"] = ExpiredIdToken();
      });
    };
  };
  auto server_at = [&](int port) {
    return [this, port] {
      EditConfig([port](session::Cluster& cluster, session::User&) {
        auto at = cluster.server.find("/clusters/");
        cluster.server = "https://127.0.0.1:" + std::to_string(port) + cluster.server.substr(at);
      });
    };
  };
  const std::vector<Case> cases = {
      {"logged out", [&] { fs::remove(orbika_.config_path()); }, 0},
      {"not a configuration", [&] { WriteFile(orbika_.config_path(), "{{{ not yaml"); }, 0},
      {"offline", server_at(FreePort()), 0},
      {"connection reset", server_at(reset.port()), 0},
      {"no answer", server_at(silent.port()), 0},
      {"unauthorized",
       [&] {
         fake_.PatchConfig({{"kcp_faults", {{{"path_suffix", "/disks"}, {"status", 401}}}}});
       },
       2},
      {"server error",
       [&] {
         fake_.PatchConfig({{"kcp_faults", {{{"path_suffix", "/disks"}, {"status", 503}, {"retry_after", 1}}}}});
       },
       2},
      {"forbidden workspace",
       [&] {
         fake_.PatchConfig({{"forbidden_workspaces", {{"alice", {"root:acme"}}}}});
       },
       2},
      // Due tokens that cannot be renewed within the lookup's budget.
      {"expired ID token, issuer offline", issuer_at(FreePort()), 0},
      {"expired ID token, issuer never answers", issuer_at(silent.port()), 0},
      // Last: the refresh tokens stay ended. Each lookup tries once:
      // discovery and the refused refresh, whose token request is sent a
      // second time naming the client in the form.
      {"expired ID token, login ended",
       [&] {
         ExpireIdToken();
         fake_.EndRefreshTokens("revoked");
       },
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(orbika_.config_path(), config);
    fake_.PatchConfig({{"kcp_faults", json::array()}, {"forbidden_workspaces", json::object()}});
    c.arrange();
    const auto before = Snapshot(Folder());
    fake_.ResetStats();
    EXPECT_EQ(Complete({"compute", "disk", "show", ""}), ":4\n");
    EXPECT_EQ(Complete({"storage", "bucket", "list", "s3://"}), ":6\n");
    EXPECT_EQ(Snapshot(Folder()), before) << "completion wrote a file";
    // The one list request of each lookup, never repeated; the issuer only
    // for tokens that are due.
    EXPECT_EQ(fake_.Stats()["total"], c.requests) << fake_.Stats().dump();
  }
}

TEST_F(CompletionTest, StaticCompletionLoadsNoNetworkLibrary) {
  Create("compute.orbikalabs.net", "v1alpha1", "Disk", "data");
  // The dynamic linker names every library it loads, libcurl when it is opened.
  auto loaded = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), words.begin(), words.end());
    ProcessOptions options;
    options.env["LD_DEBUG"] = "files";
    auto r = orbika_.Run(args, options);
    EXPECT_EQ(r.exit_code, 0);
    return r.err.find("libcurl") != std::string::npos;
  };
  EXPECT_FALSE(loaded({"sto"}));
  EXPECT_FALSE(loaded({"compute", "disk", "create", "d", "--disk-size-unit", ""}));
  EXPECT_FALSE(loaded({"compute", "disk", "show", "--"}));
  EXPECT_TRUE(loaded({"compute", "disk", "show", ""})) << "the lookup itself does open it";
}

}  // namespace
}  // namespace orbika::testing
