// The real kubectl against the fake platform's control plane: if kubectl can
// discover, apply, read, list and delete our kinds there, the fake speaks the
// API conventions well enough to judge the client with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/fake_platform.h"
#include "e2e/kubectl.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using orbika::testing::FakePlatform;
using orbika::testing::Kubectl;
using orbika::testing::ProcessResult;
using orbika::testing::TempDir;
using orbika::testing::WriteFile;
using ::testing::HasSubstr;

// One user with two outcomes: alice gets into her organization's workspace root:acme, but
// root:acme:secret is refused to her by name, so a single login serves both tests below.
const Json kConfig = Json::parse(R"({
  "users": [{"username": "alice", "password": "alice-pw", "groups": ["acme"]}],
  "forbidden_workspaces": {"alice": ["root:acme:secret"]}
})");

// Two YAML documents in one file, so a single apply covers two API groups. Only the disk's amount
// varies: applying Manifest(10) and then Manifest(20) changes d1 and leaves s1 as it was.
std::string Manifest(int amount) {
  return "apiVersion: compute.orbikalabs.net/v1alpha1\n"
         "kind: Disk\n"
         "metadata:\n"
         "  name: d1\n"
         "spec:\n"
         "  diskSize:\n"
         "    amount: " +
         std::to_string(amount) +
         "\n"
         "    unit: GB\n"
         "---\n"
         "apiVersion: networking.orbikalabs.net/v1alpha1\n"
         "kind: Subnet\n"
         "metadata:\n"
         "  name: s1\n"
         "spec:\n"
         "  vpcRef: {name: vpc1}\n"
         "  ipv4CidrBlock: {block: 10.0.0.0/24}\n";
}

class KubectlFakeTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the null fake_ and
  // kubectl_ are not dereferenced there. The fake has to exist before Kubectl, whose constructor
  // takes it.
  void SetUp() override {
    if (!Kubectl::Installed()) GTEST_SKIP() << "kubectl is not installed";
    fake_ = std::make_unique<FakePlatform>(kConfig);
    // Being first, root:acme is the current context and serves each Run without --context; the
    // secret workspace has to be asked for.
    kubectl_ = std::make_unique<Kubectl>(*fake_, "alice", "alice-pw",
                                         std::vector<std::string>{"root:acme", "root:acme:secret"}, "acme");
    WriteFile(home_ / "manifest.yaml", Manifest(10));
  }

  ProcessResult Run(std::vector<std::string> args) { return kubectl_->Run(std::move(args)); }
  Json GetJson(const std::string& kind, const std::string& name) { return kubectl_->GetJson(kind, name); }

  TempDir home_;
  std::unique_ptr<FakePlatform> fake_;
  std::unique_ptr<Kubectl> kubectl_;
};

TEST_F(KubectlFakeTest, DiscoversAppliesReadsListsAndDeletes) {
  // Runs before anything is applied: an empty list is a success with a notice, which kubectl
  // prints on standard error, hence the joined streams below.
  auto empty = Run({"get", "disks"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_THAT(empty.out + empty.err, HasSubstr("No resources found in acme namespace."));

  auto applied = Run({"apply", "--server-side", "-f", home_ / "manifest.yaml"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("disk.compute.orbikalabs.net/d1 serverside-applied"));
  EXPECT_THAT(applied.out, HasSubstr("subnet.networking.orbikalabs.net/s1 serverside-applied"));

  Json d1 = GetJson("disk", "d1");
  EXPECT_EQ(d1["apiVersion"], "compute.orbikalabs.net/v1alpha1");
  EXPECT_EQ(d1["kind"], "Disk");
  EXPECT_EQ(d1["metadata"]["name"], "d1");
  EXPECT_EQ(d1["metadata"]["namespace"], "acme");
  EXPECT_EQ(d1["metadata"]["generation"], 1);
  // value() turns an absent key into "", so a missing uid fails the expectation instead of
  // throwing.
  EXPECT_FALSE(d1["metadata"].value("uid", "").empty());
  EXPECT_FALSE(d1["metadata"].value("resourceVersion", "").empty());
  EXPECT_EQ(d1["spec"]["diskSize"], Json({{"amount", 10}, {"unit", "GB"}}));

  // Applying a changed spec again bumps the generation; another manager's
  // differing value is a conflict kubectl reports.
  WriteFile(home_ / "manifest.yaml", Manifest(20));
  // The same default field manager as in the first apply owns the amount, so it may change it from
  // 10 to 20 without a conflict, and the generation goes from 1 to 2.
  auto reapplied = Run({"apply", "--server-side", "-f", home_ / "manifest.yaml"});
  ASSERT_EQ(reapplied.exit_code, 0) << reapplied.err;
  Json d1_again = GetJson("disk", "d1");
  EXPECT_EQ(d1_again["metadata"]["generation"], 2);
  EXPECT_EQ(d1_again["spec"]["diskSize"]["amount"], 20);
  WriteFile(home_ / "manifest.yaml", Manifest(30));
  // The manager "other" wants 30 where the first manager holds 20. Without --force-conflicts the
  // server has to refuse and name the disputed field.
  auto conflict = Run({"apply", "--server-side", "--field-manager=other", "-f", home_ / "manifest.yaml"});
  EXPECT_NE(conflict.exit_code, 0);
  EXPECT_THAT(conflict.err, HasSubstr("conflict"));
  EXPECT_THAT(conflict.err, HasSubstr(".spec.diskSize.amount"));

  auto table = Run({"get", "disks"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The size column joins amount and unit. It still reads 20GB, so the refused 30 was not stored.
  EXPECT_THAT(table.out, ::testing::MatchesRegex("NAME +SIZE .* AGE\nd1 +20GB .*\n"));
  auto subnets = Run({"get", "subnets", "-o", "name"});
  EXPECT_EQ(subnets.out, "subnet.networking.orbikalabs.net/s1\n") << subnets.err;

  auto deleted = Run({"delete", "disk", "d1"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_THAT(deleted.out, HasSubstr("disk.compute.orbikalabs.net \"d1\" deleted"));
  // Reading a missing object by name is an error, unlike the empty list at the start, which exits
  // with 0.
  auto gone = Run({"get", "disk", "d1"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_THAT(gone.err, HasSubstr("(NotFound): disks.compute.orbikalabs.net \"d1\" not found"));
}

TEST_F(KubectlFakeTest, ForbiddenWorkspaceIsAnError) {
  // --context applies to this one call; the last Run of the test is back in root:acme.
  auto r = Run({"--context", "root:acme:secret", "get", "disks"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("Error from server (Forbidden)"));
  // The same user still reaches the organization's own workspace.
  EXPECT_EQ(Run({"get", "disks"}).exit_code, 0);
}

}  // namespace
