// kubectl reads back what the generated commands of the real binary wrote to
// the fake control plane: an independent reader of the stored objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/kubectl.h"
#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

// Each test writes with the orbika binary and reads the stored object back with kubectl, so a
// mistake shared by the binary's own writing and reading code can't hide.
class GeneratedKubectlTest : public LoggedInTest {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before the login, and the test body is then not run, so kubectl_
    // may stay null here.
    if (!Kubectl::Installed()) GTEST_SKIP() << "kubectl is not installed";
    // A fatal failure inside the base SetUp returns only from that function. The wrapper stops
    // this one too, before kubectl_ is built on a fixture that is not ready.
    ASSERT_NO_FATAL_FAILURE(LoggedInTest::SetUp());
    kubectl_ = std::make_unique<Kubectl>(fake_, "alice", "pw", std::vector<std::string>{"root:acme"}, "acme");
  }

  // The assertion leaves this helper but not the calling test, which goes on and then fails on its
  // own checks as well.
  void Orbika(const std::vector<std::string>& args) {
    auto r = orbika_.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::unique_ptr<Kubectl> kubectl_;
};

TEST_F(GeneratedKubectlTest, VirtualMachineDiskReferencesAndBootFlags) {
  // Each --boot-from belongs to the --disk at the same position: root gets true and data gets
  // false. The false value is expected to be left out of the stored object, not written as false.
  Orbika({"compute", "vm", "create", "vm1", "--vm-virtual-resources-ref", "a1a.xs", "--disk", "root", "--boot-from",
          "true", "--disk", "data", "--boot-from", "false", "--security-group", "web"});
  json vm = kubectl_->GetJson("virtualmachines.compute.orbikalabs.net", "vm1");
  // GetJson gives null or a discarded value on failure, so the type is checked before fields are
  // read.
  ASSERT_TRUE(vm.is_object());
  EXPECT_EQ(vm["spec"]["diskRefs"], json::parse(R"([{"name":"root","bootFrom":true},{"name":"data"}])"));
  EXPECT_EQ(vm["spec"]["running"], true) << "the flag's default is written";
  EXPECT_EQ(vm["spec"]["vmVirtualResourcesRef"]["vmVirtualResourcesRefName"], "a1a.xs");
  EXPECT_EQ(vm["spec"]["networking"]["securityGroups"]["securityGroupMemberships"], json::parse(R"([{"name":"web"}])"));

  // An update rebuilds the disk list from the given names alone; the other
  // fields are kept.
  Orbika({"compute", "vm", "update", "vm1", "--disk", "root2", "--disk", "data2", "--running=false"});
  vm = kubectl_->GetJson("virtualmachines.compute.orbikalabs.net", "vm1");
  // The first disk had bootFrom set at creation. It is gone here because the update passed no
  // --boot-from.
  EXPECT_EQ(vm["spec"]["diskRefs"], json::parse(R"([{"name":"root2"},{"name":"data2"}])"));
  EXPECT_EQ(vm["spec"]["vmVirtualResourcesRef"]["vmVirtualResourcesRefName"], "a1a.xs");
  // The fallback is true, so a missing field fails as well: false has to be stored explicitly.
  EXPECT_EQ(vm["spec"].value("running", true), false);
  // Creation gives generation 1 and the single change of the spec raises it to 2, so a second
  // write by the update command would show up here.
  EXPECT_EQ(vm["metadata"]["generation"], 2);
}

TEST_F(GeneratedKubectlTest, ServiceHasOneContainerWithPort8080AndTheDefaultResources) {
  Orbika({"run", "service", "create", "svc1", "--image", "registry.example/app:1", "--env", "MODE=prod", "--env",
          "LEVEL=debug"});
  json svc = kubectl_->GetJson("services.run.orbikalabs.net", "svc1");
  ASSERT_TRUE(svc.is_object());
  // This reference points into svc and must not be used after svc is assigned again further down.
  const json& containers = svc["spec"]["containers"];
  ASSERT_EQ(containers.size(), 1u) << containers.dump();
  EXPECT_EQ(containers[0]["image"], "registry.example/app:1");
  // No --port was given, so 8080 is the default. The update below passes 9090 and expects it to
  // replace this entry, not to join it.
  EXPECT_EQ(containers[0]["ports"], json::parse(R"([{"containerPort":8080}])"));
  EXPECT_EQ(containers[0]["resources"],
            json::parse(R"({"requests":{"cpu":"100m","memory":"256Mi"},"limits":{"cpu":"100m","memory":"256Mi"}})"));
  EXPECT_EQ(containers[0]["env"], json::parse(R"([{"name":"MODE","value":"prod"},{"name":"LEVEL","value":"debug"}])"));

  Orbika({"run", "svc", "update", "svc1", "--image", "registry.example/app:2", "--port", "9090"});
  svc = kubectl_->GetJson("services.run.orbikalabs.net", "svc1");
  // The update has to change the existing container; appending a second one would make the size 2.
  ASSERT_EQ(svc["spec"]["containers"].size(), 1u);
  EXPECT_EQ(svc["spec"]["containers"][0]["image"], "registry.example/app:2");
  EXPECT_EQ(svc["spec"]["containers"][0]["ports"], json::parse(R"([{"containerPort":9090}])"));
}

TEST_F(GeneratedKubectlTest, BucketOwnerFromOneFlagValue) {
  // Buckets are not created by the generated commands; kubectl makes one.
  WriteFile(kubectl_->home() / "bucket.yaml",
            "apiVersion: storage.orbikalabs.net/v1alpha3\nkind: Bucket\nmetadata:\n  name: b\nspec: {}\n");
  // The bucket starts with an empty spec, so the owners checked below come from the update
  // commands alone.
  auto applied = kubectl_->Run({"apply", "--server-side", "-f", kubectl_->home() / "bucket.yaml"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;

  // The flag value is split at the dot into kind and name: "User.alice" becomes kind User, name
  // alice.
  Orbika({"storage", "bucket", "update", "b", "--owner", "User.alice"});
  json bucket = kubectl_->GetJson("buckets.storage.orbikalabs.net", "b");
  ASSERT_TRUE(bucket.is_object());
  EXPECT_EQ(bucket["spec"]["owners"], json::parse(R"([{"kind":"User","name":"alice"}])"));

  // Uses the short alias and the short flag. The two given owners replace the list, so alice from
  // the first update is no longer in it, and the order of the flags is kept.
  Orbika({"storage", "bu", "update", "b", "-o", "ServiceAccount.ci", "-o", "User.bob"});
  bucket = kubectl_->GetJson("buckets.storage.orbikalabs.net", "b");
  EXPECT_EQ(bucket["spec"]["owners"],
            json::parse(R"([{"kind":"ServiceAccount","name":"ci"},{"kind":"User","name":"bob"}])"));
}

}  // namespace
}  // namespace orbika::testing
