// The generated create, update and delete commands of the real binary against
// the fake control plane: what each creatable kind stores, list handling on
// update (replace, append, empty), conflict retries, not-found messages, and
// bad input that must stop before anything is written.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/base/cli_config.h"
#include "commands/catalogued/catalogued.h"
#include "commands/root.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

// Runs the generated kind commands end to end against the fake control plane and checks both sides
// of each run: the exit status and exact output of the binary, and the object the fake then holds.
// Objects are read back through Stored, and At picks single values out of them. Request counts
// show how often a command read and wrote, so a test clears the fake's statistics right before the
// run it measures. Tables of rows or steps drive most tests. The last test needs neither binary
// nor server: it builds the command tree in process and inspects its names, order and flags.
constexpr const char* kWorkspace = "/clusters/root:acme";

class GeneratedCudTest : public LoggedInTest {
 protected:
  // Reads the virtual machine afresh from the fake on each call, so a test that compares before
  // and after must call it on both sides of the command. The result is null when no such object is
  // stored.
  json StoredVm(const std::string& name) {
    return Stored("compute.orbikalabs.net", "v1alpha1", "VirtualMachine", name);
  }
};

// A value inside `obj`, or null when the path is absent.
json At(const json& obj, const std::string& pointer) {
  // Checking the whole path first matters because `at` throws on a const object when a step is
  // missing. Returning null instead lets an expectation of `nullptr` stand for "not stored", but
  // it also means that a stored null and an absent field look alike here.
  json::json_pointer p(pointer);
  return obj.contains(p) ? obj.at(p) : json();
}

// One row of the create and delete test. The command line is `words`, the verb, `name` and then
// `flags`, for example `compute pg create pg1 --strategy spread`. The group, version and kind
// serve only to find the stored object, so they must name the same kind as `words` does.
struct KindCase {
  std::vector<std::string> words;  // group and kind command
  std::string group, version, kind, name;
  std::vector<std::string> flags;
  // Only the listed pointers are compared. Other fields of the stored object may hold anything
  // without failing the row.
  std::vector<std::pair<std::string, json>> expect;  // JSON pointer -> stored value
  // The default lets a row leave this out; only the bucket service account row needs a variable,
  // and it applies to all four runs of that row.
  std::map<std::string, std::optional<std::string>> env = {};
};

// Takes each kind through create, a refused second create, deletion and a refused second deletion.
// A row removes its own object, so rows do not build on each other: by the time `vm1` names disk
// `d1`, that disk has been deleted again, and creation must still succeed.
TEST_F(GeneratedCudTest, EveryCreatableKindCreatesStoresAndDeletes) {
  // The expected values show how flags are folded. `--boot-from false` leaves the key out, so `d2`
  // is stored as a bare name, while `k1,k2` splits into two keys. In the service row
  // `--cpu-request 200m` changes only the request; the cpu limit stays at its default of 100m and
  // both memory values at 256Mi.
  const std::vector<KindCase> cases = {
      {{"compute", "disk"},
       "compute.orbikalabs.net",
       "v1alpha1",
       "Disk",
       "d1",
       {"--disk-storage-class", "persistent", "--disk-size-amount", "10", "--disk-size-unit", "GB", "--disk-image",
        "ubuntu"},
       {{"/spec/diskSize", {{"amount", 10}, {"unit", "GB"}}},
        {"/spec/diskStorageClass/name", "persistent"},
        {"/spec/diskImage/diskImageRef/name", "ubuntu"}}},
      {{"compute", "pg"},
       "compute.orbikalabs.net",
       "v1alpha1",
       "PlacementGroup",
       "pg1",
       {"--strategy", "spread"},
       {{"/spec/strategy/type", "spread"}}},
      // Two --disk and two --boot-from values pair up into two references;
      // running defaults to true when not given.
      {{"compute", "vm"},
       "compute.orbikalabs.net",
       "v1alpha1",
       "VirtualMachine",
       "vm1",
       {"--vm-virtual-resources-ref", "a1a.xs", "--disk", "d1", "--disk", "d2", "--boot-from", "true", "--boot-from",
        "false", "--ssh-authorized-key", "k1,k2"},
       {{"/spec/diskRefs", json::parse(R"([{"name":"d1","bootFrom":true},{"name":"d2"}])")},
        {"/spec/running", true},
        {"/spec/vmVirtualResourcesRef/vmVirtualResourcesRefName", "a1a.xs"},
        {"/spec/osSettings/ssh/authorizedKeys", json::parse(R"([{"value":"k1"},{"value":"k2"}])")}}},
      {{"iam", "rg"}, "iam.orbikalabs.net", "v1alpha3", "ResourceGroup", "rg1", {}, {{"/metadata/name", "rg1"}}},
      {{"iam", "sa"}, "iam.orbikalabs.net", "v1alpha3", "ServiceAccount", "sa1", {}, {{"/metadata/name", "sa1"}}},
      {{"networking", "publicip"},
       "networking.orbikalabs.net",
       "v1alpha1",
       "PublicIP",
       "ip1",
       {},
       {{"/metadata/namespace", "acme"}}},
      {{"networking", "sg"},
       "networking.orbikalabs.net",
       "v1alpha1",
       "SecurityGroup",
       "sg1",
       {},
       {{"/metadata/name", "sg1"}}},
      // Every container flag lands in the one container; defaults fill ports,
      // requests and limits.
      {{"run", "svc"},
       "run.orbikalabs.net",
       "v1alpha2",
       "Service",
       "web",
       {"--image", "nginx:1", "-e", "A=1", "-e", "B=2", "--cpu-request", "200m", "--latency-goal", "30"},
       {{"/spec/containers/0/image", "nginx:1"},
        {"/spec/containers/0/ports", json::parse(R"([{"containerPort":8080}])")},
        {"/spec/containers/0/env", json::parse(R"([{"name":"A","value":"1"},{"name":"B","value":"2"}])")},
        {"/spec/containers/0/resources",
         json::parse(R"({"limits":{"cpu":"100m","memory":"256Mi"},"requests":{"cpu":"200m","memory":"256Mi"}})")},
        {"/spec/autoscaling/maxLatency", 30}}},
      {{"storage", "bsa"},
       "storage.orbika.com",
       "v1",
       "BucketServiceAccount",
       "bsa1",
       {},
       {{"/metadata/name", "bsa1"}},
       {{"ORBIKA_ENABLE_V1_STORAGE", "true"}}},
  };
  // An ASSERT that fails in here leaves the whole test, so the rows after it do not run; the trace
  // names the kind that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ProcessOptions options;
    options.env = c.env;
    // Copies the row's words on each call, since the row is const and is used for four commands.
    // The name goes before the extra flags, so the flags are parsed after the positional argument.
    auto verb = [&](const std::string& v, const std::vector<std::string>& extra) {
      std::vector<std::string> args = c.words;
      args.push_back(v);
      args.push_back(c.name);
      args.insert(args.end(), extra.begin(), extra.end());
      return orbika_.Run(args, options);
    };

    auto created = verb("create", c.flags);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.out, c.name + " creation requested\n");
    // Looks at the store directly instead of through `show`, so a fault in the read commands
    // cannot hide one in create.
    json stored = Stored(c.group, c.version, c.kind, c.name);
    ASSERT_FALSE(stored.is_null());
    for (const auto& [pointer, want] : c.expect) EXPECT_EQ(At(stored, pointer), want) << pointer;

    // The name is taken now, so the same command must fail. `rfind(text, 0) == 0` means "starts
    // with"; what follows the prefix is left open.
    auto again = verb("create", c.flags);
    EXPECT_EQ(again.exit_code, 255);
    EXPECT_EQ(again.err.rfind("error during create API call: ", 0), 0u) << again.err;

    // `rm` here and `delete` below must reach the same command, so the row covers an alias as well
    // as the full name.
    auto deleted = verb("rm", {});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_EQ(deleted.out, c.name + " deletion requested\n");
    EXPECT_TRUE(Stored(c.group, c.version, c.kind, c.name).is_null());

    // The object is already gone, which turns the same verb into an error with a message on
    // standard error only.
    auto missing = verb("delete", {});
    EXPECT_EQ(missing.exit_code, 255);
    EXPECT_EQ(missing.err, c.name + " not found\n");
    EXPECT_EQ(missing.out, "");
  }
}

TEST_F(GeneratedCudTest, JsonOutputCarriesTheOutcomeInTheEnvelope) {
  // `--json` stands before the group here and after the arguments in the deletion below; both
  // places must work.
  auto created = orbika_.Run({"--json", "compute", "disk", "create", "d1", "--disk-storage-class", "persistent",
                              "--disk-size-amount", "5", "--disk-size-unit", "MB"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  json envelope = json::parse(created.out);
  EXPECT_EQ(envelope["message"], "d1 creation requested");
  EXPECT_EQ(envelope["returnCode"], "SUCCESS");
  // Stops before the fields are read, because indexing a string or another non-object value by key
  // would throw.
  ASSERT_TRUE(envelope["result"].is_object()) << created.out;
  EXPECT_EQ(envelope["result"]["name"], "d1");
  EXPECT_EQ(envelope["result"]["resourceGroup"], "acme");
  // The size appears directly in the result, without the `spec` level it has in the stored object.
  // The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(envelope["result"]["diskSize"], (json{{"amount", 5}, {"unit", "MB"}}));
  // Sorted keys, four blanks per level, a closing line feed.
  EXPECT_EQ(created.out, envelope.dump(4) + "\n");

  auto deleted = orbika_.Run({"compute", "disk", "del", "d1", "--json"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  // Compares the whole envelope, so a `result` key after a deletion would fail here.
  EXPECT_EQ(json::parse(deleted.out), (json{{"message", "d1 deletion requested"}, {"returnCode", "SUCCESS"}}));
  EXPECT_EQ(deleted.out, "{\n    \"message\": \"d1 deletion requested\",\n    \"returnCode\": \"SUCCESS\"\n}\n");
}

// Follows one machine through a chain of updates, each starting from what the previous one stored.
TEST_F(GeneratedCudTest, UpdateReplacesAppendsAndEmptiesListsAndRetriesConflicts) {
  auto created = orbika_.Run({"compute", "virtualmachine", "create", "vm1", "--vm-virtual-resources-ref", "a1a.xs",
                              "--disk", "d1", "--boot-from", "true", "--security-group", "x,y"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string groups = "/spec/networking/securityGroups/securityGroupMemberships";
  // Pins the starting list, with `x,y` split into two entries, so that the replacement below is
  // known to have removed something.
  ASSERT_EQ(At(StoredVm("vm1"), groups), json::parse(R"([{"name":"x"},{"name":"y"}])"));

  // The first PUT meets a conflict; the whole read-modify-write is repeated.
  const std::string path =
      std::string(kWorkspace) + "/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/virtualmachines/vm1";
  // The fault has no `times`, and one PUT fails: GET, PUT (409), GET, PUT makes the four requests
  // counted below. The statistics are cleared afterwards so that the count covers this update
  // alone.
  fake_.PatchConfig({{"kcp_faults", {{{"method", "PUT"}, {"path_suffix", "/virtualmachines/vm1"}, {"status", 409}}}}});
  fake_.ResetStats();
  auto replaced = orbika_.Run({"compute", "vm", "update", "vm1", "--security-group", "a"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "vm1 update requested\n");
  EXPECT_EQ(PathCount(path), 4) << "two GETs and two PUTs";
  EXPECT_EQ(At(StoredVm("vm1"), groups), json::parse(R"([{"name":"a"}])"));

  struct Step {
    std::vector<std::string> flags;
    std::string pointer;
    json want;
  };
  // The order of the steps matters. From `[a]`, appending gives `[a,b]`, then `[a,b,c,d]`, with
  // `--append` working before or after the list flags. An empty value then removes the list, which
  // At reports as null. Without `--append`, `--disk d7` replaces `d1` together with its
  // `bootFrom`.
  const std::vector<Step> steps = {
      {{"--append", "--security-group", "b"}, groups, json::parse(R"([{"name":"a"},{"name":"b"}])")},
      {{"--security-group", "c", "--security-group", "d", "--append=true"},
       groups,
       json::parse(R"([{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}])")},
      {{"--security-group", ""}, groups, nullptr},
      {{"--running=false", "--placement-group", "pg1"}, "/spec/running", false},
      {{"--disk", "d7"}, "/spec/diskRefs", json::parse(R"([{"name":"d7"}])")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.flags));
    std::vector<std::string> args = {"compute", "vm", "u", "vm1"};
    args.insert(args.end(), step.flags.begin(), step.flags.end());
    auto r = orbika_.Run(args);
    // Must stop the test, since later steps expect the state this one leaves.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(At(StoredVm("vm1"), step.pointer), step.want);
  }
  // Set in the fourth step beside `--running=false`, where only `running` was compared. Finding it
  // after the `--disk` step also shows that an update keeps the fields it was not given.
  EXPECT_EQ(At(StoredVm("vm1"), "/spec/placementGroup"), "pg1");

  // No catalogue flag: the object goes back unchanged.
  json before = StoredVm("vm1");
  auto unchanged = orbika_.Run({"compute", "vm", "update", "vm1"});
  ASSERT_EQ(unchanged.exit_code, 0) << unchanged.err;
  EXPECT_EQ(unchanged.out, "vm1 update requested\n");
  json after = StoredVm("vm1");
  EXPECT_EQ(after["spec"], before["spec"]);
  // An unchanged version shows that the store saw no difference in what was sent back; a field
  // lost between reading and writing would show up here or in the spec.
  EXPECT_EQ(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);

  auto json_out = orbika_.Run({"compute", "vm", "update", "vm1", "--json"});
  ASSERT_EQ(json_out.exit_code, 0) << json_out.err;
  EXPECT_EQ(json::parse(json_out.out)["message"], "vm1 update requested");
  EXPECT_EQ(json_out.out, json::parse(json_out.out).dump(4) + "\n");
}

TEST_F(GeneratedCudTest, UpdateFailures) {
  auto created = orbika_.Run({"compute", "vm", "create", "vm1", "--vm-virtual-resources-ref", "a1a.xs", "--disk", "d1",
                              "--boot-from", "true"});
  ASSERT_EQ(created.exit_code, 0) << created.err;

  auto missing = orbika_.Run({"compute", "vm", "update", "nope", "--running=false"});
  EXPECT_EQ(missing.exit_code, 255);
  EXPECT_EQ(missing.err, "nope not found\n");

  // Flags whose first binding may not be updated are not offered.
  auto boot = orbika_.Run({"compute", "vm", "update", "vm1", "--boot-from", "true"});
  EXPECT_EQ(boot.exit_code, 255);
  EXPECT_NE(boot.err.find("--boot-from"), std::string::npos) << boot.err;

  // A conflict on every attempt: four read-modify-writes, then the error.
  const std::string path =
      std::string(kWorkspace) + "/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/virtualmachines/vm1";
  // Ten conflicts exceed the four attempts, so no PUT gets through: four times GET and PUT makes
  // the eight requests expected below.
  fake_.PatchConfig(
      {{"kcp_faults", {{{"method", "PUT"}, {"path_suffix", "/virtualmachines/vm1"}, {"status", 409}, {"times", 10}}}}});
  fake_.ResetStats();
  auto conflicted = orbika_.Run({"compute", "vm", "update", "vm1", "--running=false"});
  EXPECT_EQ(conflicted.exit_code, 255);
  EXPECT_EQ(conflicted.err.rfind("update failed: ", 0), 0u) << conflicted.err;
  EXPECT_EQ(PathCount(path), 8) << "four GETs and four PUTs";
  // Create stored `true` by default, so this proves that the rejected `false` never reached the
  // store.
  EXPECT_EQ(At(StoredVm("vm1"), "/spec/running"), true);
}

TEST_F(GeneratedCudTest, BadInputSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    // Compared as a prefix. A text that ends in a line feed fixes the entire first line, while one
    // that ends in a colon leaves the detail after it open.
    std::string err_prefix;
    std::string collection;  // must see no request at all
  };
  const std::string disks = std::string(kWorkspace) + "/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/disks";
  const std::string services = std::string(kWorkspace) + "/apis/run.orbikalabs.net/v1alpha2/namespaces/acme/services";
  const std::string vms =
      std::string(kWorkspace) + "/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/virtualmachines";
  // Each row breaks a different check. `kb` fails the pattern because it is case-sensitive,
  // whereas `ten` is already refused as a number, with a different message. The last row also
  // lacks the required flags, yet must report the missing configuration file, so that check comes
  // first.
  const std::vector<Case> cases = {
      {{"compute", "disk", "create", "d1", "--disk-storage-class", "persistent", "--disk-size-unit", "kb"},
       "error while setting command line argument \"disk-size-unit\" on Spec.Size.Unit: \"kb\" did not match pattern "
       "\"^(KB|MB|GB|TB)?$\"\n",
       disks},
      {{"compute", "disk", "create", "d1", "--disk-storage-class", "ssd"},
       "error while setting command line argument \"disk-storage-class\" on Spec.DiskStorageClass.Name: ",
       disks},
      {{"run", "service", "create", "web", "--image", "nginx", "--cpu-request", "1.5x"},
       "error while setting command line argument \"cpu-request\" on Spec.Containers.Resources.Requests.cpu: ",
       services},
      {{"compute", "disk", "create", "d1", "--disk-storage-class", "persistent", "--disk-size-amount", "ten"},
       "invalid argument \"ten\" for \"--disk-size-amount\" flag: ",
       disks},
      {{"compute", "vm", "create", "vm1", "--disk", "d1"},
       "required flag(s) \"boot-from\", \"vm-virtual-resources-ref\" not set\n",
       vms},
      {{"compute", "disk", "create", "--disk-storage-class", "persistent"}, "accepts 1 arg(s), received 0\n", disks},
      {{"--config", "/nonexistent/config.yaml", "compute", "vm", "create", "vm1"},
       "could not find orbika config file. Please run 'orbika login' or provide a custom path with '--config' to "
       "continue\n",
       vms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Cleared for each row, so requests from the login or an earlier row do not count against this
    // one.
    fake_.ResetStats();
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(PathCount(c.collection), 0);
  }
  // Errors the parser or the configuration check catches come before any request.
  fake_.ResetStats();
  // The command of the last row, now with a usable configuration, so the missing required flags
  // stop it. The total is checked here, not just one collection.
  auto r = orbika_.Run({"compute", "vm", "create", "vm1"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(fake_.Stats()["total"], 0);
}

// The tree as the program builds it (no network): generated groups and kinds
// merge into the hand-written ones by first word.
TEST(GeneratedTreeTest, MergesIntoHandWrittenCommandsByName) {
  // Locals are destroyed in reverse order, so the tree goes before the session it was built from,
  // and the session before `params` and `helpers`. Keep the declarations in this order.
  commands::GlobalParams params;
  commands::RealIoHelpers helpers;
  commands::CliConfig session(params, helpers);
  auto root = commands::New(session);
  ASSERT_TRUE(root.ok()) << root.error().message();

  std::map<std::string, int> names;
  // Counts top-level names: a generated group added beside its hand-written namesake instead of
  // merged into it would count 2.
  for (const auto& child : (*root)->Commands()) ++names[std::string(child->Name())];
  for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << name;
  for (const char* group : {"compute", "iam", "networking", "quotas", "run", "storage"}) {
    EXPECT_EQ(names.count(group), 1u) << group;
  }

  // Keeps the order of `Commands()`, so the comparisons below check the sequence of the
  // sub-commands as well as their names.
  auto verbs = [](const cli::Command& kind) {
    std::vector<std::string> out;
    for (const auto& child : kind.Commands()) out.emplace_back(child->Name());
    return out;
  };
  // Looked up by alias; `use()` then shows that the alias leads to the full `resourcegroup`
  // command.
  cli::Command* rg = (*root)->FindChild("iam")->FindChild("rg");
  ASSERT_NE(rg, nullptr);
  EXPECT_EQ(rg->use(), "resourcegroup");
  EXPECT_EQ(rg->short_desc(), "Resource group management commands");
  // The hand-written sub-commands come first, the generated verbs after them.
  EXPECT_EQ(verbs(*rg), (std::vector<std::string>{"cd", "pwd", "tree", "find", "create", "delete", "list", "show"}));
  // This kind has an `update` verb, which the resource group above lacks: the set of generated
  // verbs differs by kind.
  EXPECT_EQ(verbs(*(*root)->FindChild("compute")->FindChild("vm")),
            (std::vector<std::string>{"create", "update", "delete", "list", "show"}));

  cli::Command* sg = (*root)->FindChild("networking")->FindChild("securitygroup");
  EXPECT_EQ(sg->short_desc(), "SecurityGroup management commands");
  EXPECT_EQ(sg->example(), "orbika networking securitygroup create sg1");
  EXPECT_EQ(sg->aliases(), (std::vector<std::string>{"sg"}));
  EXPECT_EQ(verbs(*sg),
            (std::vector<std::string>{"addrule", "removerule", "showrules", "create", "delete", "list", "show"}));
  // Without the v1 storage switch the storage group is the v1alpha3 one.
  cli::Command* bucket = (*root)->FindChild("storage")->FindChild("bu");
  ASSERT_NE(bucket, nullptr);
  EXPECT_EQ(bucket->short_desc(), "Bucket management commands");
  EXPECT_EQ(verbs(*bucket), (std::vector<std::string>{"get-s3-credentials", "create", "copy", "delete", "list", "sync",
                                                      "update", "show"}));
  EXPECT_NE(bucket->FindChild("update")->Flags().Lookup("owner"), nullptr);
  // The counterpart of the `bsa` row in the first test, which sets `ORBIKA_ENABLE_V1_STORAGE` to
  // get this command.
  EXPECT_EQ((*root)->FindChild("storage")->FindChild("bucketserviceaccount"), nullptr);

  // Matching uses the first word only, so `create <other>` finds `create <disk_name>` despite the
  // different argument. A name with no match gives null, as the last check shows.
  cli::Command* create = commands::catalogued::FindExistingCommand(
      (*root)->FindChild("compute")->FindChild("disk")->Commands(), "create <other>");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->use(), "create <disk_name>");
  EXPECT_EQ(commands::catalogued::FindExistingCommand((*root)->Commands(), "nothing here"), nullptr);
}

}  // namespace
}  // namespace orbika::testing
