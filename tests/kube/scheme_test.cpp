/*
 * Checks a table of registered kinds from both sides: listing its groups, versions and kinds in
 * registration order, and looking up a type from its group, version and kind or the reverse. The
 * tests on DefaultScheme() pin down the contents and order it was built with, while one test fills
 * a Scheme of its own to show what repeats and version order do. CliResource is then resolved
 * against a scheme: its short group name is expanded to a full group, whose first registered
 * version supplies the rest. The last tests cover the text forms, where an empty group name stands
 * for the core group.
 */
#include "kube/scheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kube/kinds/compute.h"
#include "kube/kinds/core.h"
#include "kube/kinds/iam_v1.h"
#include "kube/kinds/iam_v1alpha3.h"
#include "kube/kinds/meta.h"
#include "kube/kinds/networking.h"
#include "kube/kinds/storage_v1.h"
#include "kube/kinds/storage_v1alpha3.h"

namespace orbika::kube {
namespace {

// Keeps the input order, so comparing the result checks order as well as content. The core group
// prints as a bare "v1".
std::vector<std::string> Texts(const std::vector<GroupVersion>& gvs) {
  std::vector<std::string> out;
  for (const auto& gv : gvs) out.push_back(gv.String());
  return out;
}

// Filters AllKinds() without sorting, so the result shows the order in which the scheme lists its
// kinds. Group and version must both match exactly; an unknown pair gives an empty vector.
std::vector<std::string> KindsOf(const Scheme& s, std::string_view group, std::string_view version) {
  std::vector<std::string> out;
  for (const auto& gvk : s.AllKinds()) {
    if (gvk.group == group && gvk.version == version) out.push_back(gvk.kind);
  }
  return out;
}

TEST(SchemeTest, GroupVersionsInRegistrationOrder) {
  // The whole list is compared, so a group version that is added, dropped or moved in the default
  // scheme has to be changed here too.
  EXPECT_EQ(Texts(DefaultScheme().AllGroupVersions()),
            (std::vector<std::string>{"meta.k8s.io/v1", "v1", "compute.orbikalabs.net/v1alpha1", "iam.orbika.com/v1",
                                      "iam.orbikalabs.net/v1alpha3", "networking.orbikalabs.net/v1alpha1",
                                      "quotas.orbikalabs.net/v1alpha1", "run.orbikalabs.net/v1alpha2",
                                      "storage.orbika.com/v1", "storage.orbikalabs.net/v1alpha3"}));
}

TEST(SchemeTest, KindsOfAGroupInRegistrationOrder) {
  const Scheme& s = DefaultScheme();
  // These kinds are registered again under each API group checked below, not just under the meta
  // group.
  const std::vector<std::string> meta_kinds = {"WatchEvent",    "ListOptions",   "GetOptions",  "DeleteOptions",
                                               "CreateOptions", "UpdateOptions", "PatchOptions"};
  // Takes the list by value and appends the meta kinds to that copy, which fixes the rule that a
  // group's own kinds come first. For storage.orbika.com that makes 4 + 7 = 11 entries.
  auto with_meta = [&](std::vector<std::string> kinds) {
    kinds.insert(kinds.end(), meta_kinds.begin(), meta_kinds.end());
    return kinds;
  };
  EXPECT_EQ(KindsOf(s, "compute.orbikalabs.net", "v1alpha1"),
            with_meta({"DiskImage", "DiskImageList", "Disk", "DiskList", "HotswapDiskAttachment",
                       "HotswapDiskAttachmentList", "PlacementGroup", "PlacementGroupList", "VirtualMachine",
                       "VirtualMachineList", "VMVirtualResources", "VMVirtualResourcesList"}));
  EXPECT_EQ(KindsOf(s, "networking.orbikalabs.net", "v1alpha1"),
            with_meta({"ExternalGateway", "ExternalGatewayList", "PublicIP", "PublicIPList", "SecurityGroup",
                       "SecurityGroupList", "Subnet", "SubnetList", "VirtualPrivateCloud", "VirtualPrivateCloudList"}));
  EXPECT_EQ(KindsOf(s, "iam.orbikalabs.net", "v1alpha3"),
            with_meta({"Member", "MemberList", "Organization", "OrganizationList", "OrgPermissionSet",
                       "OrgPermissionSetList", "PermissionSet", "PermissionSetList", "ResourceGroup",
                       "ResourceGroupList", "ServiceAccount", "ServiceAccountList"}));
  // The two iam groups share most names but not all: this one has Project, while v1alpha3 has
  // ResourceGroup and ServiceAccount instead.
  EXPECT_EQ(KindsOf(s, "iam.orbika.com", "v1"),
            with_meta({"Member", "MemberList", "Organization", "OrganizationList", "OrgPermissionSet",
                       "OrgPermissionSetList", "PermissionSet", "PermissionSetList", "Project", "ProjectList"}));
  EXPECT_EQ(KindsOf(s, "storage.orbika.com", "v1"),
            with_meta({"Bucket", "BucketList", "BucketServiceAccount", "BucketServiceAccountList"}));
  // meta.k8s.io/v1 carries its own meta kinds first, the table kinds after the core group.
  std::vector<std::string> meta_group = meta_kinds;
  for (const char* k : {"Table", "TableOptions", "PartialObjectMetadata", "PartialObjectMetadataList"}) {
    meta_group.push_back(k);
  }
  EXPECT_EQ(KindsOf(s, "meta.k8s.io", "v1"), meta_group);
  // The common group holds shared types only.
  EXPECT_TRUE(s.VersionsForGroup("common.orbikalabs.net").empty());
  // The core list is only probed for two names, so its other kinds and their order can change
  // without failing this test.
  auto core = KindsOf(s, "", "v1");
  EXPECT_NE(std::find(core.begin(), core.end(), "Secret"), core.end());
  EXPECT_NE(std::find(core.begin(), core.end(), "Status"), core.end());
}

TEST(SchemeTest, LookupsBothWays) {
  const Scheme& s = DefaultScheme();
  // Types are compared by address: the lookup must return the very descriptor object, not an equal
  // one.
  EXPECT_EQ(s.TypeFor({"compute.orbikalabs.net", "v1alpha1", "Disk"}), &kinds::compute::kDisk);
  EXPECT_EQ(s.TypeFor({"", "v1", "Secret"}), &kinds::core::kSecret);
  // All three parts have to match. Bucket exists, but in another group, and Disk exists, but not
  // in a v2; both lookups give null instead of a near match.
  EXPECT_EQ(s.TypeFor({"compute.orbikalabs.net", "v1alpha1", "Bucket"}), nullptr);
  EXPECT_EQ(s.TypeFor({"compute.orbikalabs.net", "v2", "Disk"}), nullptr);

  // Kinds of the same name in two groups are different types.
  EXPECT_NE(&kinds::iam_v1::kMember, &kinds::iam_v1alpha3::kMember);
  // The reverse lookup starts from the descriptor, so two kinds both named Member each lead back
  // to their own group and version.
  EXPECT_EQ(*s.KindFor(kinds::iam_v1::kMember), (GroupVersionKind{"iam.orbika.com", "v1", "Member"}));
  EXPECT_EQ(*s.KindFor(kinds::iam_v1alpha3::kMember), (GroupVersionKind{"iam.orbikalabs.net", "v1alpha3", "Member"}));
  EXPECT_EQ(*s.KindFor(kinds::storage_v1alpha3::kBucketList),
            (GroupVersionKind{"storage.orbikalabs.net", "v1alpha3", "BucketList"}));

  // Shared meta kinds: first registration first.
  auto list_options = s.KindsFor(kinds::meta::kListOptions);
  // Stops the test before the indexing below could run past the end. The size is a lower bound
  // because later groups register the same type again.
  ASSERT_GE(list_options.size(), 3u);
  EXPECT_EQ(list_options[0], (GroupVersionKind{"meta.k8s.io", "v1", "ListOptions"}));
  EXPECT_EQ(list_options[1], (GroupVersionKind{"", "v1", "ListOptions"}));
  EXPECT_EQ(list_options[2], (GroupVersionKind{"compute.orbikalabs.net", "v1alpha1", "ListOptions"}));

  // SecurityGroupRule has a type descriptor but is registered under no kind, so the lookup fails
  // with an error that names the type.
  auto none = s.KindFor(kinds::networking::kSecurityGroupRule);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "no kind is registered for the type orbika/api/networking/v1alpha1.SecurityGroupRule");
}

TEST(SchemeTest, NewSetsTheTypeHeader) {
  // New fills in apiVersion and kind from the requested key, so a fresh object already knows what
  // it is.
  auto o = DefaultScheme().New({"networking.orbikalabs.net", "v1alpha1", "Subnet"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->type(), &kinds::networking::kSubnet);
  EXPECT_EQ(o->ApiVersion(), "networking.orbikalabs.net/v1alpha1");
  EXPECT_EQ(o->Kind(), "Subnet");
  auto core = DefaultScheme().New({"", "v1", "Secret"});
  ASSERT_TRUE(core.ok());
  // With an empty group, apiVersion is just the version, without a slash, and it still reads back
  // as group "" and version "v1".
  EXPECT_EQ(core->ApiVersion(), "v1");
  EXPECT_EQ(core->GetGroupVersionKind(), (GroupVersionKind{"", "v1", "Secret"}));

  auto missing = DefaultScheme().New({"x.io", "v1", "Nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no kind \"x.io/v1, Kind=Nope\" is registered");
}

TEST(SchemeTest, FirstRegisteredVersionWinsAndRepeatsAreIgnored) {
  // Both tables use the name "Disk" but point to different descriptors, so the lookup below shows
  // which registration was kept.
  static constexpr KindEntry kA[] = {{"Disk", &kinds::compute::kDisk}};
  static constexpr KindEntry kB[] = {{"Disk", &kinds::compute::kDiskList}};
  Scheme s;
  // v2 goes in before v1, so registration order and sorted order differ and the test can tell them
  // apart.
  s.AddKnownTypes("demo.orbikalabs.net", "v2", kA);
  s.AddKnownTypes("demo.orbikalabs.net", "v1", kA);
  // Repeats v2 with the other table. It must neither list v2 a second time nor replace kDisk with
  // kDiskList.
  s.AddKnownTypes("demo.orbikalabs.net", "v2", kB);
  EXPECT_EQ(Texts(s.VersionsForGroup("demo.orbikalabs.net")),
            (std::vector<std::string>{"demo.orbikalabs.net/v2", "demo.orbikalabs.net/v1"}));
  EXPECT_EQ(s.TypeFor({"demo.orbikalabs.net", "v2", "Disk"}), &kinds::compute::kDisk);
  // "demo" expands to "demo.orbikalabs.net", whose first registered version is v2. "Anything" is
  // registered nowhere, which does not matter here.
  auto gvk = CliResource{"demo", "Anything"}.GroupVersionKind(s);
  ASSERT_TRUE(gvk.ok());
  EXPECT_EQ(gvk->version, "v2");
}

// One row of the table. A non-null gvk selects the success branch; a row with a null gvk must set
// error, since that text is then compared with the message.
struct CliCase {
  const char* name;
  CliResource cli;
  const char* gvk;              // expected GroupVersionKind::String(), or null
  const char* error = nullptr;  // expected message when gvk is null
};

class CliResourceTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliResourceTest, ResolvesAgainstTheDefaultScheme) {
  const CliCase& c = GetParam();
  auto gvk = c.cli.GroupVersionKind(DefaultScheme());
  if (c.gvk != nullptr) {
    // Ends the test on failure, so the value is not read from a failed result, and prints the
    // error that was not expected.
    ASSERT_TRUE(gvk.ok()) << gvk.error().message();
    EXPECT_EQ(gvk->String(), c.gvk);
  } else {
    ASSERT_FALSE(gvk.ok());
    EXPECT_EQ(gvk.error().message(), c.error);
  }
}

// The name field becomes the last part of the test name, so it must be unique and use only
// letters, digits and underscores. Groups are expanded before the lookup: an empty one turns into
// ".orbikalabs.net", and a quote inside a group comes out escaped in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliResourceTest,
    ::testing::Values(
        CliCase{"Compute", {"compute", "VirtualMachine"}, "compute.orbikalabs.net/v1alpha1, Kind=VirtualMachine"},
        CliCase{
            "Networking", {"networking", "SecurityGroup"}, "networking.orbikalabs.net/v1alpha1, Kind=SecurityGroup"},
        // Only the orbikalabs.net groups can be named from the command line.
        CliCase{"StorageIsV1alpha3", {"storage", "Bucket"}, "storage.orbikalabs.net/v1alpha3, Kind=Bucket"},
        CliCase{"IamIsV1alpha3", {"iam", "ResourceGroup"}, "iam.orbikalabs.net/v1alpha3, Kind=ResourceGroup"},
        CliCase{"Run", {"run", "Service"}, "run.orbikalabs.net/v1alpha2, Kind=Service"},
        // The kind plays no part.
        CliCase{
            "UnknownKindStillResolves", {"quotas", "NoSuchKind"}, "quotas.orbikalabs.net/v1alpha1, Kind=NoSuchKind"},
        CliCase{"CommonRegistersNothing",
                {"common", "X"},
                nullptr,
                "the passed cluster does not support the \"common.orbikalabs.net\"` group"},
        CliCase{"Empty", {"", ""}, nullptr, "the passed cluster does not support the \".orbikalabs.net\"` group"},
        CliCase{"QuotedGroup",
                {"we\"ird", "K"},
                nullptr,
                "the passed cluster does not support the \"we\\\"ird.orbikalabs.net\"` group"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterized suite runs as Cases/CliResourceTest, so this plain suite of the same name does
// not clash with it.
TEST(CliResourceTest, EmptyAndString) {
  EXPECT_TRUE((CliResource{}).Empty());
  // One filled part is enough to make the resource non-empty.
  EXPECT_FALSE((CliResource{"compute", ""}).Empty());
  EXPECT_FALSE((CliResource{"", "Disk"}).Empty());
  EXPECT_EQ((CliResource{"networking", "SecurityGroup"}).String(), "networking/SecurityGroup");
  EXPECT_EQ((CliResource{}).String(), "/");
}

TEST(GroupVersionTest, ParseAndPrint) {
  // Text without a slash is read as a version alone, which leaves the group empty.
  EXPECT_EQ(GroupVersion::Parse("v1"), (GroupVersion{"", "v1"}));
  EXPECT_EQ(GroupVersion::Parse("compute.orbikalabs.net/v1alpha1"),
            (GroupVersion{"compute.orbikalabs.net", "v1alpha1"}));
  EXPECT_EQ((GroupVersion{"", "v1"}).String(), "v1");
  // Unlike GroupVersion, this form keeps the slash when the group is empty.
  EXPECT_EQ((GroupVersionKind{"", "v1", "Secret"}).String(), "/v1, Kind=Secret");
  EXPECT_TRUE((GroupVersionKind{}).Empty());
}

}  // namespace
}  // namespace orbika::kube
