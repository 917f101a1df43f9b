// `orbika apply` of the real binary against the fake control plane: created,
// configured and unchanged objects, several files and where a failure stops
// the run (and what reached the server before it), the error texts, JSON
// output, and objects stored the same way as kubectl's server-side apply
// stores them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/kubectl.h"
#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Path of the disk collection in the organization's workspace. Creates go to this path, while
// reads and applies of one disk add its name, so the two can be counted apart.
constexpr const char* kDisks = "/clusters/root:acme/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/disks";

std::string Disk(const std::string& name, int amount) {
  return "apiVersion: compute.orbikalabs.net/v1alpha1\n"
         "kind: Disk\n"
         "metadata:\n"
         "  name: " +
         name + "\nspec:\n  diskSize:\n    amount: " + std::to_string(amount) + "\n    unit: GB\n";
}

// A few lines that stand for a billion nodes once their aliases are expanded.
std::string AliasBomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list names the one before it ten times: a1 stands for 100 scalars, a2 for 1000, and a8
  // for 10 to the power of 9.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

// Adds manifest files, a look at stored disks and a request baseline to the logged-in fixture, so
// that tests can judge a run by its output, by what the server holds and by how many requests it
// took.
class ApplyTest : public LoggedInTest {
 protected:
  // The returned path lies in the test's home folder. Using a name again means the same path,
  // which the table of server errors does with case.yaml.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = orbika_.home() / name;
    WriteFile(path, content);
    return path;
  }

  // Tests read a null result as "the server has no such disk", which is how they show that a run
  // stopped before reaching an object.
  json StoredDisk(const std::string& name) { return Stored("compute.orbikalabs.net", "v1alpha1", "Disk", name); }

  // Requests of an apply that reads no object: building the client.
  int ClientRequests() {
    // An empty file is valid input without objects, so whatever the server counts belongs to the
    // client's start. The run leaves its own counts behind; a caller must reset them again before
    // measuring.
    const std::string empty = File("empty.yaml", "");
    fake_.ResetStats();
    auto r = orbika_.Run({"apply", "-f", empty});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    return fake_.Stats()["total"].get<int>();
  }
};

TEST_F(ApplyTest, CreatesConfiguresAndLeavesUnchangedInFileOrder) {
  // Puts two disks on the server first, so that the main run below meets all three outcomes.
  // "changed" starts with amount 10 and "same" with the amount it will be given again.
  auto first = orbika_.Run({"apply", "-f", File("before.yaml", Disk("changed", 10) + "---\n" + Disk("same", 5))});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "changed created\nsame created\n");

  const int client_requests = ClientRequests();
  fake_.ResetStats();
  // The order differs from that of the first file and mixes the outcomes, so output sorted by name
  // or grouped by outcome would not match.
  const std::string path =
      File("manifest.yaml", Disk("same", 5) + "---\n" + Disk("fresh", 1) + "---\n" + Disk("changed", 20));
  auto r = orbika_.Run({"apply", "--file", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "same unchanged\nfresh created\nchanged configured\n");
  EXPECT_EQ(r.err, "");

  // One read per object, then one write: a create or an apply.
  EXPECT_EQ(fake_.Stats()["total"].get<int>(), client_requests + 6);
  // A new object's own path sees just the read, since the create is sent to the collection; an
  // existing one sees the read and the apply.
  EXPECT_EQ(PathCount(std::string(kDisks) + "/fresh"), 1);
  EXPECT_EQ(PathCount(kDisks), 1) << "the create";
  EXPECT_EQ(PathCount(std::string(kDisks) + "/changed"), 2);

  json changed = StoredDisk("changed");
  EXPECT_EQ(changed["spec"]["diskSize"]["amount"], 20);
  // The generation tells a real change from a repeated write: "changed" moves from 1 to 2, while
  // "same" stays at 1 although it was applied again.
  EXPECT_EQ(changed["metadata"]["generation"], 2);
  EXPECT_EQ(StoredDisk("same")["metadata"]["generation"], 1);
  EXPECT_EQ(StoredDisk("fresh")["spec"]["diskSize"], json({{"amount", 1}, {"unit", "GB"}}));

  // The apply owns the fields it wrote: leaving one out removes it.
  auto dropped =
      orbika_.Run({"apply", "-f",
                   File("drop.yaml",
                        "apiVersion: compute.orbikalabs.net/v1alpha1\nkind: Disk\nmetadata: {name: changed}\n"
                        "spec:\n  diskSize: {amount: 20}\n")});
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;
  EXPECT_EQ(dropped.out, "changed configured\n");
  // The unit came from the earlier apply and is missing from this manifest, so the server must
  // drop it rather than merge the old value in.
  EXPECT_EQ(StoredDisk("changed")["spec"]["diskSize"], json({{"amount", 20}}));
}

// Objects are sent while the input is still being read: whatever comes before the error is applied
// and stays, and whatever comes after it is never sent.
TEST_F(ApplyTest, FilesInOrderAndTheFirstErrorStops) {
  const std::string good = File("good.yaml", Disk("a1", 1) + "---\n" + Disk("a2", 2));
  // Were this file read, its bad separator would be the error instead.
  const std::string later = File("later.yaml", Disk("c1", 3) + "--- oops\n");
  const std::string missing = orbika_.home() / "missing.yaml";
  const int client_requests = ClientRequests();

  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string out;
    std::string error;
    // Two requests for each object that was applied: the missing file comes after two objects,
    // hence 4, and the bad second file after three, hence 6.
    int requests;  // beyond building the client
  };
  // The cases share one server and depend on their order: the first creates a1 and a2, which is
  // why the second reports them as unchanged.
  const std::vector<Case> cases = {
      {"missing file among several",
       {good, missing, later},
       "a1 created\na2 created\n",
       "error while opening file to apply at \"" + missing + "\": open " + missing + ": no such file or directory",
       4},
      {"error in the second file",
       {good, File("bad.yaml", Disk("b1", 1) + "---\nkind: [\n")},
       "a1 unchanged\na2 unchanged\nb1 created\n",
       "error while reading file at \"" + orbika_.home() / "bad.yaml" +
           "\": yaml: line 11, column 1: end of sequence flow not found",
       6},
      {"bad separator after an object",
       {File("sep.yaml", Disk("s1", 1) + "---- four\n" + Disk("s2", 1))},
       "s1 created\n",
       "error while reading file at \"" + orbika_.home() / "sep.yaml" + "\": invalid Yaml document separator: - four",
       2},
      {"alias bomb after an object",
       {File("bomb.yaml", Disk("m1", 1) + "---\n" + AliasBomb())},
       "m1 created\n",
       "error while reading file at \"" + orbika_.home() / "bomb.yaml" + "\": yaml: line ",
       2},
      {"document over 5 MiB after an object",
       {File("big.yaml", Disk("g1", 1) + "---\n" + Disk("g2", 1) + "  note: " + std::string(5u << 20, 'x') + "\n")},
       "g1 created\n",
       "error while reading file at \"" + orbika_.home() / "big.yaml" +
           "\": the document that begins on line 10 is longer than the limit of 5242880 bytes",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"apply"};
    for (const auto& f : c.files) args.insert(args.end(), {"-f", f});
    // Resetting per case keeps the requests of earlier cases out of this one's count.
    fake_.ResetStats();
    auto r = orbika_.Run(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    // Matched as a part of the error output, because the alias case gives just the start of its
    // message and leaves the line number open.
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(fake_.Stats()["total"].get<int>(), client_requests + c.requests);
  }
  // Looks at the server after all cases: objects ahead of an error are stored, those behind it are
  // not, and c1 from the later file never arrived.
  EXPECT_FALSE(StoredDisk("a2").is_null());
  EXPECT_FALSE(StoredDisk("b1").is_null());
  EXPECT_TRUE(StoredDisk("c1").is_null());
  EXPECT_TRUE(StoredDisk("s2").is_null());
  EXPECT_TRUE(StoredDisk("g2").is_null());
}

// If the flag's value were split at commas, the run would look for a path ending in "a" and
// another named "b.yaml", and neither exists.
TEST_F(ApplyTest, PathsAreTakenWholeCommasIncluded) {
  const std::string path = File("a,b.yaml", Disk("comma", 1));
  auto r = orbika_.Run({"apply", "-f", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "comma created\n");
}

// An error must name the step that failed, the object as namespace/name, its kind and the file. A
// manifest without a namespace leaves the part before the slash empty, as in "/g2".
TEST_F(ApplyTest, ServerErrorsNameTheObjectAndFile) {
  struct Case {
    std::string name;
    std::string manifest;
    json faults;
    std::string error;  // after "error while "
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"unknown kind",
       "apiVersion: compute.orbikalabs.net/v1alpha1\nkind: Gadget\nmetadata: {name: g1, namespace: elsewhere}\n",
       json::array(), "trying to lookup \"elsewhere/g1\" of type \"Gadget\" in ", "could not find rest mapping: "},
      {"unknown group", "apiVersion: nowhere.example/v1\nkind: Disk\nmetadata: {name: g2}\n", json::array(),
       "trying to lookup \"/g2\" of type \"Disk\" in ", "could not find rest mapping: "},
      {"refused create", Disk("Not_Valid", 1), json::array(), "creating \"/Not_Valid\" of type \"Disk\" in ",
       "Disk.compute.orbikalabs.net \"Not_Valid\" is invalid: metadata.name"},
      {"refused apply", Disk("exists", 2),
       json::array({{{"method", "PATCH"}, {"path_suffix", "/disks/exists"}, {"status", 500}}}),
       "applying \"/exists\" of type \"Disk\" in ", ""},
      {"failed lookup", Disk("locked", 2),
       json::array({{{"method", "GET"}, {"path_suffix", "/disks/locked"}, {"status", 403}}}),
       "trying to lookup \"/locked\" of type \"Disk\" in ", ""},
  };
  // The disk has to exist beforehand: the lookup then finds it and the run sends a PATCH, which
  // the fault matches. For a missing disk the run would create it and never meet the fault.
  ASSERT_EQ(orbika_.Run({"apply", "-f", File("exists.yaml", Disk("exists", 1))}).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, with an empty list where no fault is wanted, so that a fault of one case
    // does not carry over to the next.
    fake_.PatchConfig({{"kcp_faults", c.faults}});
    const std::string path = File("case.yaml", c.manifest);
    auto r = orbika_.Run({"apply", "-f", path});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // The pieces join into one text, such as: error while creating "/Not_Valid" of type "Disk" in
    // "<path>": followed by the server's cause. An empty cause checks the text up to the colon.
    EXPECT_THAT(r.err, HasSubstr("error while " + c.error + "\"" + path + "\": " + c.cause));
  }
  // The refused apply asked for amount 2; the stored 1 shows that nothing of it was kept.
  EXPECT_EQ(StoredDisk("exists")["spec"]["diskSize"]["amount"], 1);
}

// Two things are wrong at once, the server's discovery and the file's path, and the message shows
// which is met first.
TEST_F(ApplyTest, TheClientComesBeforeAnyFile) {
  // Discovery fails: the client's error wins over the missing file.
  fake_.PatchConfig({{"kcp_faults",
                      {{{"path_suffix", "/api"}, {"status", 500}, {"times", 5}},
                       {{"path_suffix", "/apis"}, {"status", 500}, {"times", 5}}}}});
  auto r = orbika_.Run({"apply", "-f", orbika_.home() / "missing.yaml"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("failed to instantiate API client"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("missing.yaml")));
}

TEST_F(ApplyTest, JsonOutputAndJsonStreams) {
  // The two objects follow each other without a "---", the first is indented and the last has no
  // line feed, so the input must be split by JSON values and not by lines or separators.
  const std::string path = File("objects.json",
                                "  {\"apiVersion\": \"compute.orbikalabs.net/v1alpha1\", \"kind\": \"Disk\",\n"
                                "   \"metadata\": {\"name\": \"j1\"}, \"spec\": {\"diskSize\": {\"amount\": 3}}}\n"
                                "{\"apiVersion\": \"compute.orbikalabs.net/v1alpha1\", \"kind\": \"Disk\","
                                " \"metadata\": {\"name\": \"j2\"}}");
  auto r = orbika_.Run({"apply", "-f", path, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  std::vector<json> envelopes;
  // Skipping white space before the look ahead is what ends the loop: the line feed after the last
  // envelope would otherwise pass for more input, and parsing it would fail.
  while ((out >> std::ws).peek() != EOF) {
    json envelope;
    out >> envelope;
    envelopes.push_back(envelope);
  }
  EXPECT_EQ(envelopes, (std::vector<json>{{{"message", "j1 created"}, {"returnCode", "SUCCESS"}},
                                          {{"message", "j2 created"}, {"returnCode", "SUCCESS"}}}));
  EXPECT_THAT(r.out, StartsWith("{\n    \"message\": \"j1 created\",\n    \"returnCode\": \"SUCCESS\"\n}\n{"));
  // The parsed values prove that each object gets an envelope of its own instead of an array
  // around them all; this comparison adds the exact layout and the order of the keys.
  EXPECT_EQ(r.out,
            "{\n    \"message\": \"j1 created\",\n    \"returnCode\": \"SUCCESS\"\n}\n"
            "{\n    \"message\": \"j2 created\",\n    \"returnCode\": \"SUCCESS\"\n}\n");
  EXPECT_EQ(StoredDisk("j1")["spec"]["diskSize"]["amount"], 3);
}

// "-" is standard input, read and reported as a file is; a file named "-"
// in the working folder is not read.
TEST_F(ApplyTest, DashReadsStandardInput) {
  const std::string before = File("before.yaml", Disk("f1", 1));
  // A decoy that would be applied if "-" were opened as a relative path. It works only together
  // with the working folder set for each run below.
  File("-", Disk("decoy", 1));
  const std::string json_stream =
      "{\"apiVersion\": \"compute.orbikalabs.net/v1alpha1\", \"kind\": \"Disk\", \"metadata\": {\"name\": \"p3\"}}\n"
      "{\"apiVersion\": \"compute.orbikalabs.net/v1alpha1\", \"kind\": \"Disk\", \"metadata\": {\"name\": \"p4\"}}";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"YAML documents after a file",
       {"-f", before, "-f", "-"},
       Disk("p1", 1) + "---\n" + Disk("p2", 2),
       0,
       "f1 created\np1 created\np2 created\n",
       ""},
      {"a JSON stream", {"-f", "-"}, json_stream, 0, "p3 created\np4 created\n", ""},
      {"an empty input applies nothing", {"-f", "-"}, "", 0, "", ""},
      {"the line of an error counts from the input's start",
       {"-f", "-"},
       Disk("p5", 1) + "---\nkind: [\n",
       255,
       "p5 created\n",
       "error while reading file at \"-\": yaml: line 11, column 1: end of sequence flow not found\n"},
      {"an object's error names the input",
       {"-f", "-"},
       Disk("Not_Valid", 1),
       255,
       "",
       "error while creating \"/Not_Valid\" of type \"Disk\" in \"-\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"apply"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.stdin_data = c.input;
    // The home folder is where the decoy lies, which makes "-" a name that exists there.
    options.cwd = orbika_.home().path().string();
    auto r = orbika_.Run(args, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, StartsWith(c.err));
    // Every text starts with the empty string, so the check above proves nothing for a case
    // without an error; this one demands that the error output is empty.
    if (c.err.empty()) EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(StoredDisk("p2")["spec"]["diskSize"]["amount"], 2);
  EXPECT_FALSE(StoredDisk("p4").is_null());
  EXPECT_TRUE(StoredDisk("decoy").is_null());
}

TEST_F(ApplyTest, FileFlagIsRequired) {
  auto r = orbika_.Run({"apply"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("required flag(s) \"file\" not set"));
  // The file given here is valid and empty, so the stray argument is the one thing left to refuse.
  auto extra = orbika_.Run({"apply", "-f", File("x.yaml", ""), "stray"});
  EXPECT_NE(extra.exit_code, 0);
}

// Kinds, names and the YAML the equivalence test writes with both clients.
const char* const kEquivalenceManifest = R"(# objects of one application
---
apiVersion: compute.orbikalabs.net/v1alpha1
kind: Disk
metadata:
  name: eq-disk
  labels: &common
    app: web
    tier: "1"
  annotations:
    <<: *common
    note: |
      two
      lines
spec:
  diskSize: {amount: 0x10, unit: GB}
  diskStorageClass:
    name: persistent
---   # next
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: eq-config
data:
  plain: hello
  quoted: "0755"
  folded: >
    folded
    text
  empty: ""
---
{"apiVersion": "networking.orbikalabs.net/v1alpha1", "kind": "Subnet", "metadata": {"name": "eq-subnet"},
 "spec": {"vpcRef": {"name": "vpc1"}, "ipv4CidrBlock": {"block": "10.0.0.0/24"}}}
---
apiVersion: compute.orbikalabs.net/v1alpha1
kind: VirtualMachine
metadata:
  name: eq-vm
spec:
  running: yes
  diskRefs:
  - {name: eq-disk, bootFrom: true}
  - name: other
  vmVirtualResourcesRef: {vmVirtualResourcesRefName: a1a.xs}
)";

// The object without the fields the server makes per write.
json Comparable(json obj) {
  // A missing object arrives as null and goes back as it is; erasing a key from its metadata would
  // throw.
  if (!obj.is_object()) return obj;
  // The namespace is left out because the two clients write to different places, so it says
  // nothing about how the manifest was read.
  for (const char* key : {"uid", "resourceVersion", "creationTimestamp", "managedFields", "namespace"}) {
    obj["metadata"].erase(key);
  }
  return obj;
}

// Sends one manifest through both clients and compares what the server holds afterwards. Since
// kubectl is the measure, a difference in reading YAML shows up without expected values written by
// hand.
TEST_F(ApplyTest, StoresWhatKubectlServerSideApplyStores) {
  if (!Kubectl::Installed()) GTEST_SKIP() << "kubectl is not installed";
  // kubectl writes into a resource group of its own, orbika into the organization.
  ASSERT_EQ(orbika_.Run({"iam", "rg", "create", "kc"}).exit_code, 0);
  // Both workspaces are set up as contexts. Calls without --context use the resource group kc, and
  // those with --context root:acme read what orbika stored.
  Kubectl kubectl(fake_, "alice", "pw", {"root:acme:kc", "root:acme"}, "acme");
  const std::string path = File("equivalence.yaml", kEquivalenceManifest);

  auto theirs = kubectl.Run({"apply", "--server-side", "-f", path});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  auto ours = orbika_.Run({"apply", "-f", path});
  ASSERT_EQ(ours.exit_code, 0) << ours.err;
  // The manifest opens with a comment and has an empty document between two separators; neither
  // may produce a line here.
  EXPECT_EQ(ours.out, "eq-disk created\neq-config created\neq-subnet created\neq-vm created\n");

  const std::vector<std::pair<std::string, std::string>> objects = {
      {"disks.compute.orbikalabs.net", "eq-disk"},
      {"configmaps", "eq-config"},
      {"subnets.networking.orbikalabs.net", "eq-subnet"},
      {"virtualmachines.compute.orbikalabs.net", "eq-vm"}};
  for (const auto& [kind, name] : objects) {
    SCOPED_TRACE(kind);
    json kubectl_stored = kubectl.GetJson(kind, name);
    json orbika_stored = kubectl.GetJson(kind, name, {"--context", "root:acme"});
    // Two nulls would compare as equal, so this makes sure that there is an object to compare
    // with.
    ASSERT_TRUE(kubectl_stored.is_object());
    EXPECT_EQ(Comparable(orbika_stored), Comparable(kubectl_stored));
  }
  // Spot checks that the comparison saw the conversions at all.
  json disk = kubectl.GetJson("disks.compute.orbikalabs.net", "eq-disk", {"--context", "root:acme"});
  // The hexadecimal 0x10 has to arrive as the number 16, the merge key has to bring in the labels'
  // app, and the literal block has to keep its line feeds. The plain word yes has to become a
  // boolean.
  EXPECT_EQ(disk["spec"]["diskSize"]["amount"], 16);
  EXPECT_EQ(disk["metadata"]["annotations"]["app"], "web");
  EXPECT_EQ(disk["metadata"]["annotations"]["note"], "two\nlines\n");
  EXPECT_EQ(
      kubectl.GetJson("virtualmachines.compute.orbikalabs.net", "eq-vm", {"--context", "root:acme"})["spec"]["running"],
      true);

  // Applying the same file again changes nothing, for either client.
  auto again = orbika_.Run({"apply", "-f", path});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "eq-disk unchanged\neq-config unchanged\neq-subnet unchanged\neq-vm unchanged\n");
}

// Not a check of speed: records what applying a larger manifest costs.
TEST_F(ApplyTest, TwoHundredObjectsCostTwoRequestsEach) {
  std::string manifest;
  // Names are padded to three digits, disk-000 to disk-199, with amounts 1 to 200. Each document
  // starts with a separator, the first one too, and that leading one must not count as an object.
  for (int i = 0; i < 200; ++i) manifest += "---\n" + Disk(fmt::format("disk-{:03}", i), i + 1);
  const std::string path = File("many.yaml", manifest);
  const int client_requests = ClientRequests();

  // The order matters: the first pass creates the disks, and the second finds them just as the
  // manifest has them.
  for (const char* word : {"created", "unchanged"}) {
    SCOPED_TRACE(word);
    fake_.ResetStats();
    const auto start = std::chrono::steady_clock::now();
    auto r = orbika_.Run({"apply", "-f", path});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200);
    // The last disk's line, together with the count of 200 lines, shows that the run went through
    // to the end.
    EXPECT_THAT(r.out, HasSubstr(fmt::format("disk-199 {}\n", word)));
    const int total = fake_.Stats()["total"].get<int>();
    // A read and a write per object make 400, whether the disk is new or unchanged. The client's
    // share is a fixed amount on top and does not grow with the manifest.
    EXPECT_EQ(total, client_requests + 400);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::cout << "apply of 200 objects (" << word << "): " << total << " requests (" << client_requests
              << " for the client), " << ms << " ms\n";
    // Kept as properties, the figures land in the test report, where runs can be compared. The
    // time is recorded without a limit, as it depends on the machine.
    RecordProperty(std::string("requests_") + word, total);
    RecordProperty(std::string("wall_ms_") + word, static_cast<int>(ms));
  }

  // The same manifest through kubectl's server-side apply, for comparison.
  if (!Kubectl::Installed()) return;
  ASSERT_EQ(orbika_.Run({"iam", "rg", "create", "kc"}).exit_code, 0);
  // The new resource group holds none of the disks, so kubectl has to create all 200 and its
  // figures compare with the "created" pass.
  Kubectl kubectl(fake_, "alice", "pw", {"root:acme:kc"}, "acme");
  // Reset after the group and the kubectl setup, so that their requests stay out of the total.
  fake_.ResetStats();
  const auto start = std::chrono::steady_clock::now();
  auto r = kubectl.Run({"apply", "--server-side", "-f", path});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This total is printed and recorded but not checked, since the number of requests kubectl makes
  // is its own affair.
  const int total = fake_.Stats()["total"].get<int>();
  std::cout << "kubectl apply --server-side of 200 objects: " << total << " requests, " << ms << " ms\n";
  RecordProperty("requests_kubectl", total);
  RecordProperty("wall_ms_kubectl", static_cast<int>(ms));
}

}  // namespace
}  // namespace orbika::testing
