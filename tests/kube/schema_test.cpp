/*
 * Checks how received JSON is turned into typed objects and back, against the type descriptors of
 * the compute, networking, storage and other kinds. Text enters through Object::Parse,
 * Object::FromJson or Fill, is normalised into a value that holds the declared fields, and leaves
 * through ToJson, which drops fields according to their omit rules. Large tables drive the
 * zero-value, omit and bad-input tests, while the remaining tests cover round trips, field lookup,
 * metadata accessors, condition sets and small helpers. The tests share no mutable state, so they
 * can run in any order.
 */
#include "kube/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kube/kinds/common.h"
#include "kube/kinds/compute.h"
#include "kube/kinds/core.h"
#include "kube/kinds/iam_v1alpha3.h"
#include "kube/kinds/meta.h"
#include "kube/kinds/networking.h"
#include "kube/kinds/quotas.h"
#include "kube/kinds/run.h"
#include "kube/kinds/storage_v1.h"
#include "kube/kinds/storage_v1alpha3.h"
#include "kube/object.h"
#include "kube/scheme.h"

namespace orbika::kube {
namespace {

using nlohmann::ordered_json;
namespace compute = kinds::compute;
namespace networking = kinds::networking;

// Parsing into ordered_json keeps the key order of the literal, and a later dump() drops the line
// breaks and indentation of the raw string. Malformed text throws, which fails the test that
// called it.
ordered_json J(const char* text) { return ordered_json::parse(text); }

// Uses EXPECT because a function that returns a value can't use ASSERT. On a parse error the test
// is already marked as failed, and the caller gets a zero object of the same type, so its later
// lines still have something to read.
Object MustParse(const Type& type, const char* text) {
  auto o = Object::Parse(type, text);
  EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().message());
  return o.ok() ? *o : Object(type);
}

// ---------------------------------------------------------------------------
// Zero objects: the wire form of a new object, compared as exact text so key
// order counts too.

struct ZeroCase {
  // Becomes the last part of the test name, so it must be unique within the table and hold only
  // letters, digits and underscores. This is why the two Bucket versions carry their version in
  // the name.
  const char* name;
  const Type* type;
  // An empty value leaves apiVersion and kind out of the expected text. With an empty group the
  // apiVersion is the bare version, as in "v1" for Secret, with no slash in front.
  GroupVersionKind gvk;
  // Parsed and dumped again before the comparison, so its layout is free but its key order must
  // match the record's declared order.
  const char* json;
};

// Needs no set-up of its own and exists only to bind the table rows to the test body.
class ZeroObjectTest : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroObjectTest, WireFormOfNewObject) {
  const ZeroCase& c = GetParam();
  // No input is read here, so the text shows purely what the descriptor gives for untouched
  // fields.
  Object o(*c.type, c.gvk);
  EXPECT_EQ(o.ToJsonString(), J(c.json).dump());
}

// The rows show which zero values stay on the wire. A list without an omit rule is written as null
// (diskRefs, items), and a nested record is written even when all its own fields drop out, as in
// "placement":{}. Object metadata keeps "creationTimestamp":null, while the metadata of DiskList
// comes out as {}. Secret has neither spec nor status.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ZeroObjectTest,
    ::testing::Values(ZeroCase{"Disk",
                               &compute::kDisk,
                               {"compute.orbikalabs.net", "v1alpha1", "Disk"},
                               R"({"apiVersion":"compute.orbikalabs.net/v1alpha1","kind":"Disk",
                     "metadata":{"creationTimestamp":null},
                     "spec":{"diskSize":{"amount":0,"unit":""},"diskImage":{"diskImageRef":{"name":""}},
                             "diskStorageClass":{"name":""},"placement":{}},
                     "status":{"diskSize":{"amount":0,"unit":""},"placement":{}}})"},
                      ZeroCase{"VirtualMachine",
                               &compute::kVirtualMachine,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"vmVirtualResourcesRef":{"vmVirtualResourcesRefName":""},"diskRefs":null,
                             "osSettings":{"ssh":{}},
                             "networking":{"publicIPv4Address":{"static":{}},"securityGroups":{}},
                             "placement":{}},
                     "status":{"virtualMachineStatus":"","networking":{},"placement":{}}})"},
                      ZeroCase{"DiskImage",
                               &compute::kDiskImage,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"version":0,"osImage":"","osVersion":"","defaultSize":{"amount":0,"unit":""}},
                     "status":{}})"},
                      ZeroCase{"VMVirtualResources",
                               &compute::kVmVirtualResources,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"vCPUs":0,"memory":{"amount":0,"unit":""},"processorArchitecture":"",
                             "gpus":{"model":"","quantity":0,"localDisk":0}},
                     "status":{}})"},
                      ZeroCase{"VirtualPrivateCloud",
                               &networking::kVirtualPrivateCloud,
                               {},
                               R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"},
                      ZeroCase{"ExternalGateway",
                               &networking::kExternalGateway,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"vpcRef":{"name":""},"homeSubnet":{"name":""},"placement":{}},
                     "status":{"privateIPv4Address":"","placement":{}}})"},
                      ZeroCase{"PublicIP",
                               &networking::kPublicIp,
                               {},
                               R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"usedBy":{}}})"},
                      ZeroCase{"BucketV1alpha3",
                               &kinds::storage_v1alpha3::kBucket,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"objectVersioningMode":null,"enableObjectLock":null,"defaultObjectLockRetention":null},
                     "status":{}})"},
                      ZeroCase{"BucketV1",
                               &kinds::storage_v1::kBucket,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"objectRetentionMode":null,"defaultObjectLocking":null},"status":{}})"},
                      ZeroCase{"OrgQuota",
                               &kinds::quotas::kOrgQuota,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"quotas":{"compute":{},"networking":{},"objectStorage":{}}},
                     "status":{"quotaUsage":{"compute":{},"networking":{}}}})"},
                      ZeroCase{"Service",
                               &kinds::run::kService,
                               {},
                               R"({"metadata":{"creationTimestamp":null},"spec":{"autoscaling":{}},"status":{}})"},
                      ZeroCase{"PermissionSet",
                               &kinds::iam_v1alpha3::kPermissionSet,
                               {},
                               R"({"metadata":{"creationTimestamp":null},
                     "spec":{"admin":false,"subject":{"user":{"email":""},"type":""}},"status":{}})"},
                      ZeroCase{"Secret",
                               &kinds::core::kSecret,
                               {"", "v1", "Secret"},
                               R"({"apiVersion":"v1","kind":"Secret","metadata":{"creationTimestamp":null}})"},
                      ZeroCase{"DiskList",
                               &compute::kDiskList,
                               {"compute.orbikalabs.net", "v1alpha1", "DiskList"},
                               R"({"apiVersion":"compute.orbikalabs.net/v1alpha1","kind":"DiskList","metadata":{},
                     "items":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Omit rules, one field at a time: the wire form of a spec with one field set.

struct OmitCase {
  // Serves as the test name suffix, under the same rules as ZeroCase::name.
  const char* name;
  // Held by pointer, so the descriptor must outlive the registered tests. The rows point at
  // namespace-level descriptors, which do.
  const Type* type;
  const char* spec;      // received spec
  const char* expected;  // wire form of the spec
};

class OmitTest : public ::testing::TestWithParam<OmitCase> {};

TEST_P(OmitTest, SpecWireForm) {
  const OmitCase& c = GetParam();
  // Starts as an object with nothing but a spec, so metadata and status are filled with zeros and
  // can't affect the result.
  ordered_json in = ordered_json::object();
  in["spec"] = J(c.spec);
  auto o = Object::FromJson(*c.type, in);
  ASSERT_TRUE(o.ok()) << o.error().message();
  // Only the spec subtree is compared. Dumping both sides makes a wrong key order fail as well as
  // a wrong value.
  EXPECT_EQ(o->ToJson()["spec"].dump(), J(c.expected).dump());
}

// A given field can still pull in zeros below it: a retention with only a mode gains
// "period":{"count":0,"unit":""}. The reverse also holds, as an env entry with an empty value
// shrinks to {"name":"A"} and a maxLatency of 0 vanishes. Output order follows the record, so
// owners moves ahead of objectVersioningMode although it was received last.
INSTANTIATE_TEST_SUITE_P(
    Fields, OmitTest,
    ::testing::Values(
        // An optional bool is left out only when absent; false is written.
        OmitCase{"RunningAbsent", &compute::kVirtualMachine, R"({"running":null})",
                 R"({"vmVirtualResourcesRef":{"vmVirtualResourcesRefName":""},"diskRefs":null,
                     "osSettings":{"ssh":{}},"networking":{"publicIPv4Address":{"static":{}},"securityGroups":{}},
                     "placement":{}})"},
        OmitCase{"RunningFalse", &compute::kVirtualMachine, R"({"running":false})",
                 R"({"running":false,"vmVirtualResourcesRef":{"vmVirtualResourcesRefName":""},"diskRefs":null,
                     "osSettings":{"ssh":{}},"networking":{"publicIPv4Address":{"static":{}},"securityGroups":{}},
                     "placement":{}})"},
        // A list without the mark: empty stays [], elements keep their own rules.
        OmitCase{"DiskRefsEmpty", &compute::kVirtualMachine, R"({"diskRefs":[]})",
                 R"({"vmVirtualResourcesRef":{"vmVirtualResourcesRefName":""},"diskRefs":[],
                     "osSettings":{"ssh":{}},"networking":{"publicIPv4Address":{"static":{}},"securityGroups":{}},
                     "placement":{}})"},
        OmitCase{"DiskRefsBootFrom", &compute::kVirtualMachine,
                 R"({"diskRefs":[{"name":"a"},{"name":"b","bootFrom":true}],"placementGroup":"pg"})",
                 R"({"vmVirtualResourcesRef":{"vmVirtualResourcesRefName":""},
                     "diskRefs":[{"name":"a"},{"name":"b","bootFrom":true}],"placementGroup":"pg",
                     "osSettings":{"ssh":{}},"networking":{"publicIPv4Address":{"static":{}},"securityGroups":{}},
                     "placement":{}})"},
        // A marked list that is empty (not just nil) is left out.
        OmitCase{"AuthorizedKeysEmpty", &compute::kVirtualMachine,
                 R"({"osSettings":{"ssh":{"authorizedKeys":[]},"cloudInitUserData":""}})",
                 R"({"vmVirtualResourcesRef":{"vmVirtualResourcesRefName":""},"diskRefs":null,
                     "osSettings":{"ssh":{}},"networking":{"publicIPv4Address":{"static":{}},"securityGroups":{}},
                     "placement":{}})"},
        OmitCase{"DiskImageOsArchAndGpus", &compute::kDiskImage,
                 R"({"osArch":"amd64","gpuAffinities":["h100"],"version":3})",
                 R"({"version":3,"osImage":"","osVersion":"","osArch":"amd64",
                     "defaultSize":{"amount":0,"unit":""},"gpuAffinities":["h100"]})"},
        OmitCase{"SubnetZone", &networking::kSubnet, R"({"placement":{"zone":"z1"},"vpcRef":{"name":"v"}})",
                 R"({"vpcRef":{"name":"v"},"ipv4CidrBlock":{"block":""},"placement":{"zone":"z1"}})"},
        OmitCase{"BucketOptionsSet", &kinds::storage_v1alpha3::kBucket,
                 R"({"objectVersioningMode":"Enabled","enableObjectLock":false,
                     "defaultObjectLockRetention":{"mode":"S3Governance"},"owners":[{"kind":"User","name":"a"}]})",
                 R"({"owners":[{"kind":"User","name":"a"}],"objectVersioningMode":"Enabled","enableObjectLock":false,
                     "defaultObjectLockRetention":{"mode":"S3Governance","period":{"count":0,"unit":""}}})"},
        OmitCase{"ServiceContainer", &kinds::run::kService,
                 R"({"containers":[{"image":"img","ports":[{"containerPort":8080}],
                                    "env":[{"name":"A","value":""}],
                                    "envFromSecret":[{"secretRef":{"name":"s"}}],
                                    "resources":{"limits":{"cpu":"100m"}}}],
                     "autoscaling":{"maxLatency":0}})",
                 R"({"containers":[{"image":"img","ports":[{"containerPort":8080}],"env":[{"name":"A"}],
                                    "envFromSecret":[{"secretRef":{"name":"s"}}],
                                    "resources":{"limits":{"cpu":"100m"}}}],
                     "autoscaling":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The omit rule for port looks at the value, so an explicit 0 is lost just like a missing port.
// The remote record has no such rule and appears with its three empty children although the input
// never mentions it.
TEST(SecurityGroupRuleTest, PortZeroLeavesOutPortsButKeepsRemote) {
  // Normalise and ToWire work on any record type, so a nested record can be tested without an
  // enclosing Object. ToWire expects the normal form, which is why the input passes through
  // Normalise first.
  auto rule = Normalise(networking::kSecurityGroupRule, J(R"({"name":"r","direction":"Ingress","port":0})"));
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  EXPECT_EQ(ToWire(networking::kSecurityGroupRule, *rule).dump(), J(R"({"name":"r","direction":"Ingress",
                  "remote":{"securityGroupRef":{},"subnetRef":{},"address":{}}})")
                                                                      .dump());

  // The counterpart with non-zero values: protocol, port and endPort are now written, and filling
  // one child of remote leaves the other two as {}.
  auto ranged = Normalise(networking::kSecurityGroupRule,
                          J(R"({"name":"r","direction":"Egress","protocol":"TCP","port":80,"endPort":90,
                                "remote":{"address":{"IPAddressOrCIDR":"10.0.0.0/8"}}})"));
  ASSERT_TRUE(ranged.ok()) << ranged.error().message();
  EXPECT_EQ(ToWire(networking::kSecurityGroupRule, *ranged).dump(),
            J(R"({"name":"r","direction":"Egress","protocol":"TCP","port":80,"endPort":90,
                  "remote":{"securityGroupRef":{},"subnetRef":{},"address":{"IPAddressOrCIDR":"10.0.0.0/8"}}})")
                .dump());
}

// ---------------------------------------------------------------------------
// Normalising received JSON.

TEST(NormaliseTest, DropsUnknownKeysAndZeroesMissingFields) {
  // Unknown keys sit at several depths here: top level, metadata, spec, inside diskSize and inside
  // a condition. Dropping them must not disturb their neighbours. The labels arrive as b, a and
  // must leave as a, b, because map keys are sorted.
  Object o = MustParse(compute::kDisk, R"({
      "kind":"Disk","apiVersion":"compute.orbikalabs.net/v1alpha1",
      "metadata":{"name":"d1","namespace":"ns","labels":{"b":"2","a":"1"},"unknownMeta":1,
                  "creationTimestamp":"2024-03-01T10:00:00Z","resourceVersion":"7","generation":2},
      "spec":{"diskSize":{"amount":10,"unit":"GB","extra":true},"futureField":{"x":1}},
      "status":{"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2024-03-01T10:00:05Z",
                                "reason":"Ready","message":"","somethingNew":"x"}]},
      "topLevelUnknown":[1,2]})");
  // Type header first, as the record declares it, whatever the input order.
  EXPECT_EQ(o.ToJsonString(), J(R"({"apiVersion":"compute.orbikalabs.net/v1alpha1","kind":"Disk",
                  "metadata":{"name":"d1","namespace":"ns","resourceVersion":"7","generation":2,
                              "creationTimestamp":"2024-03-01T10:00:00Z","labels":{"a":"1","b":"2"}},
                  "spec":{"diskSize":{"amount":10,"unit":"GB"},"diskImage":{"diskImageRef":{"name":""}},
                          "diskStorageClass":{"name":""},"placement":{}},
                  "status":{"conditions":[{"type":"Ready","status":"True",
                                           "lastTransitionTime":"2024-03-01T10:00:05Z","reason":"Ready",
                                           "message":""}],
                            "diskSize":{"amount":0,"unit":""},"placement":{}}})")
                                  .dump());
  // The normal form holds every field.
  EXPECT_TRUE(o.value()["spec"]["placement"].contains("zone"));
  // The field is present as null in value() although the wire text above has no diskUsage. Code
  // that reads value() can index declared fields without testing for them, while code that reads
  // ToJson() can't.
  EXPECT_TRUE(o.value()["status"]["diskUsage"].is_null());
  EXPECT_EQ(o.GetName(), "d1");
  EXPECT_EQ(o.GetGeneration(), 2);
  // The group and version come from splitting apiVersion at its slash, so the accessor must undo
  // the join that the wire form uses.
  EXPECT_EQ(o.GetGroupVersionKind(), (GroupVersionKind{"compute.orbikalabs.net", "v1alpha1", "Disk"}));
}

// For a record or a list with an omit rule, null means the same as absent. For a list without one,
// null and [] are different values and both must survive.
TEST(NormaliseTest, NullsAndEmptyContainersKeepTheirMeaning) {
  Object o = MustParse(compute::kVirtualMachine,
                       R"({"spec":null,"status":{"attachedDisks":null,"networking":null},"metadata":null})");
  // Equality with a fresh object proves that the nulls for spec, metadata and networking were
  // expanded into full zero records and not stored as null.
  EXPECT_EQ(o, Object(compute::kVirtualMachine));

  // A list that was received but is empty must not collapse into the nil list tested next, since a
  // reader of the wire form can tell the two apart.
  Object listed = MustParse(compute::kDiskList, R"({"items":[]})");
  EXPECT_EQ(listed.ToJson()["items"].dump(), "[]");
  Object nil = MustParse(compute::kDiskList, R"({"items":null})");
  EXPECT_EQ(nil.ToJson()["items"].dump(), "null");
}

TEST(NormaliseTest, CanonicalisesScalarsThatHaveATextForm) {
  // Each value is legal but not in its canonical spelling: a time with fraction and offset, a
  // quantity given as a JSON number, one with a reducible unit and one padded with spaces.
  Object o = MustParse(kinds::run::kService, R"({
      "metadata":{"creationTimestamp":"2024-02-29T23:30:00.123456-01:30"},
      "spec":{"containers":[{"resources":{"requests":{"memory":"1024Mi","cpu":0.5},"limits":{"cpu":" 1000m "}}}]}})");
  // The offset is behind UTC, so 1h30 is added: 23:30 on 29 February becomes 01:00 on 1 March. The
  // fraction is cut off.
  EXPECT_EQ(o.GetCreationTimestamp(), "2024-03-01T01:00:00Z");
  // A reference into the object's own value, so it is valid only while o lives and is not
  // modified.
  const auto& res = o.value()["spec"]["containers"][0]["resources"];
  // 0.5 becomes "500m" and 1024Mi becomes "1Gi". The keys change places as well, since memory was
  // received first and maps are sorted.
  EXPECT_EQ(res["requests"].dump(), R"({"cpu":"500m","memory":"1Gi"})");
  // The spaces are trimmed, and 1000 thousandths reduce to a plain "1".
  EXPECT_EQ(res["limits"]["cpu"], "1");
}

TEST(NormaliseTest, SecretDataIsBase64) {
  // The endpoint key is given twice, encoded in data and as plain text in stringData, to show
  // which one wins.
  Object s = MustParse(kinds::core::kSecret,
                       R"({"data":{"access-key":"QUtJQQ==","endpoint":"aHR0cHM6Ly9zMw=="},
                           "stringData":{"endpoint":"override"},"type":"Opaque","immutable":true})");
  // Returns decoded bytes with stringData laid over data, so access-key comes from the base64 text
  // and endpoint from the plain override.
  auto data = kinds::core::SecretData(s);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->at("access-key"), "AKIA");
  EXPECT_EQ(data->at("endpoint"), "override");
  EXPECT_EQ(s.ToJson()["immutable"], true);

  // The space and the exclamation mark are outside the base64 alphabet. The error surfaces while
  // the object is parsed, before SecretData is ever called.
  auto bad = Object::Parse(kinds::core::kSecret, R"({"data":{"k":"not base64!"}})");
  ASSERT_FALSE(bad.ok());
  // Only the path is checked, not the whole message. A map key is shown in brackets after the
  // field name.
  EXPECT_NE(bad.error().message().find("Secret.data[k]"), std::string::npos) << bad.error().message();
}

struct BadInputCase {
  const char* name;
  const Type* type;
  const char* json;
  // Compared in full, so a change to the wording or to the path format breaks each row that uses
  // it.
  const char* message;
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, ErrorNamesTheField) {
  const BadInputCase& c = GetParam();
  // Starts from an object with a name, because an unchanged zero object would look the same as one
  // that was wrongly reset.
  Object before = MustParse(*c.type, R"({"metadata":{"name":"keep"}})");
  // Object copies by value, so before stays a true snapshot whatever Fill does to target.
  Object target = before;
  util::Status s = target.Fill(ordered_json::parse(c.json));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), c.message);
  EXPECT_EQ(target, before) << "a failed fill leaves the object unchanged";
}

// Integer rows sit just outside their range, such as 2147483648 for int32, and quote the number,
// while a number sent to a string field is reported without it. Paths use [1] for list items and
// [a] for map keys. Type names come from the descriptor, so a named string reads "Unit", a list
// "[]DiskRef", and an optional bool just "bool". A quantity error puts the path first and then its
// own message.
INSTANTIATE_TEST_SUITE_P(
    Values, BadInputTest,
    ::testing::Values(
        BadInputCase{"StringForInt32", &compute::kDisk, R"({"spec":{"diskSize":{"amount":"10"}}})",
                     "cannot unmarshal string into field Disk.spec.diskSize.amount of type int32"},
        BadInputCase{"Int32Overflow", &compute::kDisk, R"({"spec":{"diskSize":{"amount":2147483648}}})",
                     "cannot unmarshal number 2147483648 into field Disk.spec.diskSize.amount of type int32"},
        BadInputCase{"Int32Underflow", &compute::kDisk, R"({"spec":{"diskSize":{"amount":-2147483649}}})",
                     "cannot unmarshal number -2147483649 into field Disk.spec.diskSize.amount of type int32"},
        BadInputCase{"FractionForInt", &compute::kDisk, R"({"spec":{"diskSize":{"amount":1.5}}})",
                     "cannot unmarshal number 1.5 into field Disk.spec.diskSize.amount of type int32"},
        BadInputCase{"Int16Overflow", &compute::kVmVirtualResources, R"({"spec":{"vCPUs":40000}})",
                     "cannot unmarshal number 40000 into field VMVirtualResources.spec.vCPUs of type int16"},
        BadInputCase{"NegativeUint32", &networking::kSecurityGroup, R"({"spec":{"rules":[{},{"port":-1}]}})",
                     "cannot unmarshal number -1 into field SecurityGroup.spec.rules[1].port of type uint32"},
        BadInputCase{"ObjectForString", &compute::kDisk, R"({"spec":{"diskSize":{"unit":{}}}})",
                     "cannot unmarshal object into field Disk.spec.diskSize.unit of type Unit"},
        BadInputCase{"ArrayForRecord", &compute::kDisk, R"({"spec":[]})",
                     "cannot unmarshal array into field Disk.spec of type DiskSpec"},
        BadInputCase{"ObjectForList", &compute::kVirtualMachine, R"({"spec":{"diskRefs":{"name":"a"}}})",
                     "cannot unmarshal object into field VirtualMachine.spec.diskRefs of type []DiskRef"},
        BadInputCase{"StringForOptionalBool", &compute::kVirtualMachine, R"({"spec":{"running":"yes"}})",
                     "cannot unmarshal string into field VirtualMachine.spec.running of type bool"},
        BadInputCase{"NumberForLabel", &compute::kDisk, R"({"metadata":{"labels":{"a":1}}})",
                     "cannot unmarshal number into field Disk.metadata.labels[a] of type string"},
        BadInputCase{"BadTimestamp", &compute::kDisk, R"({"metadata":{"creationTimestamp":"yesterday"}})",
                     "cannot unmarshal string \"yesterday\" into field Disk.metadata.creationTimestamp of type Time"},
        BadInputCase{"BadGpuCount", &kinds::quotas::kOrgQuota,
                     R"({"spec":{"quotas":{"compute":{"gpus":{"h100":"two"}}}}})",
                     "cannot unmarshal string into field OrgQuota.spec.quotas.compute.gpus[h100] of type int64"},
        BadInputCase{"BadQuantity", &kinds::run::kService,
                     R"({"spec":{"containers":[{"resources":{"limits":{"cpu":"1.5x"}}}]}})",
                     "Service.spec.containers[0].resources.limits[cpu]: quantities must match the regular "
                     "expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
        BadInputCase{"TopLevelNotObject", &compute::kDisk, R"("disk")",
                     "cannot unmarshal string into field Disk of type Disk"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepting side of the range checks in BadInputTest: the outermost values must get through
// without wrapping or losing digits.
TEST(NormaliseTest, BoundaryIntegersAreAccepted) {
  Object o = MustParse(networking::kSubnet,
                       R"({"status":{"availableIPv4AddressCount":9223372036854775807,
                                     "usingIPv4AddressCount":-9223372036854775808}})");
  // This value has 19 digits, more than a double can hold exactly, so passing it through floating
  // point at any stage would fail here.
  EXPECT_EQ(o.value()["status"]["availableIPv4AddressCount"].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(o.value()["status"]["usingIPv4AddressCount"].get<int64_t>(), INT64_MIN);
  // 4294967295 is the largest uint32. The 2.0 shows that a number written with a fraction part is
  // accepted when that part is zero, unlike the 1.5 in the bad-input table.
  Object rule = MustParse(networking::kSecurityGroup, R"({"spec":{"rules":[{"port":4294967295,"endPort":2.0}]}})");
  EXPECT_EQ(rule.value()["spec"]["rules"][0]["port"].get<uint64_t>(), 4294967295u);
  // Written as "2" and not "2.0", so the value was converted to an integer on the way in.
  EXPECT_EQ(rule.ToJson()["spec"]["rules"][0]["endPort"].dump(), "2");
  // The smallest int32, one above the -2147483649 that is rejected.
  Object disk = MustParse(compute::kDisk, R"({"spec":{"diskSize":{"amount":-2147483648}}})");
  EXPECT_EQ(disk.value()["spec"]["diskSize"]["amount"].get<int64_t>(), INT32_MIN);
}

// ---------------------------------------------------------------------------
// Round trips.

TEST(RoundTripTest, FullVirtualMachineSurvivesReadAndWrite) {
  // Written in the record's own field order, so the output must equal the input. It includes zero
  // values that must survive because their fields are optional or lack an omit rule, such as
  // deletionGracePeriodSeconds 0 and "attached":false. The content of fieldsV1 is free-form, so
  // the removal of unknown keys must not reach into it.
  const char* wire = R"({"apiVersion":"compute.orbikalabs.net/v1alpha1","kind":"VirtualMachine",
    "metadata":{"name":"vm1","namespace":"default","uid":"u-1","resourceVersion":"42","generation":3,
                "creationTimestamp":"2024-01-02T03:04:05Z","deletionTimestamp":"2024-01-03T00:00:00Z",
                "deletionGracePeriodSeconds":0,
                "labels":{"app":"web"},"annotations":{"note":"x"},
                "ownerReferences":[{"apiVersion":"v1","kind":"Thing","name":"t","uid":"u-0","controller":true}],
                "finalizers":["f1"],
                "managedFields":[{"manager":"orbika-cli","operation":"Apply","apiVersion":"compute.orbikalabs.net/v1alpha1",
                                  "time":"2024-01-02T03:04:05Z","fieldsType":"FieldsV1","fieldsV1":{"f:spec":{}}}]},
    "spec":{"running":true,"vmVirtualResourcesRef":{"vmVirtualResourcesRefName":"a1a.l"},
            "diskRefs":[{"name":"boot","bootFrom":true},{"name":"data"}],"placementGroup":"pg",
            "osSettings":{"cloudInitUserData":"I2Nsb3VkLWNvbmZpZw==","ssh":{"authorizedKeys":[{"value":"ssh-ed25519 AAA"}]}},
            "networking":{"publicIPv4Address":{"static":{"publicIPRef":"ip1"}},
                          "securityGroups":{"securityGroupMemberships":[{"name":"sg"}]}},
            "placement":{"zone":"z1"}},
    "status":{"conditions":[{"type":"Ready","status":"False","observedGeneration":3,
                             "lastTransitionTime":"2024-01-02T03:04:06Z","reason":"Booting","message":"wait"}],
              "virtualMachineStatus":"Running",
              "networking":{"privateIPv4Address":"10.0.0.2","publicIPv4Address":"1.2.3.4"},
              "attachedDisks":[{"name":"boot","device":"/dev/vda"}],"placement":{"zone":"z1"},
              "hotswapDiskAttachments":[{"attachment":"h1","disk":"d2","attached":false,"serial":"s"}]}})";
  Object o = MustParse(compute::kVirtualMachine, wire);
  // Any field lost, added or moved shows up as a text difference.
  EXPECT_EQ(o.ToJsonString(), J(wire).dump());
  // Normal form is a fixed point of normalisation.
  auto again = Normalise(compute::kVirtualMachine, o.value());
  ASSERT_TRUE(again.ok());
  // Feeds value(), not the wire form, back in, so the explicit nulls of unset fields must be
  // accepted as input too.
  EXPECT_EQ(*again, o.value());
  // Deep copy is a value copy.
  Object copy = o;
  copy.SetName("other");
  // Changes a value several levels down, where a copy that shared its subtrees would also change
  // o.
  copy.mutable_value()["spec"]["diskRefs"][0]["name"] = "changed";
  EXPECT_EQ(o.GetName(), "vm1");
  EXPECT_EQ(o.value()["spec"]["diskRefs"][0]["name"], "boot");
}

TEST(RoundTripTest, OrgQuotaKeepsGpuMapKeyedByModel) {
  // The GPU models are listed with nvidia-h100 before a10, so this text can't be compared with the
  // output directly. The map keys come out sorted.
  const char* wire = R"({"metadata":{"name":"q","creationTimestamp":null},
    "spec":{"quotas":{"compute":{"vCPUs":64,"memory":"256Gi","gpus":{"nvidia-h100":8,"a10":2}},
                      "networking":{"publicIPs":4},"objectStorage":{"totalSize":"10Ti"}}},
    "status":{"quotaUsage":{"compute":{"vCPUs":4,"memoryInKiBs":1024,"gpus":{"a10":1}},"networking":{}}}})";
  Object o = MustParse(kinds::quotas::kOrgQuota, wire);
  ordered_json out = o.ToJson();
  EXPECT_EQ(out["spec"]["quotas"]["compute"]["gpus"].dump(), R"({"a10":2,"nvidia-h100":8})");
  EXPECT_EQ(out["status"]["quotaUsage"]["compute"]["gpus"].dump(), R"({"a10":1})");
  // Reads the wire form back and writes it again. The result must match in order too, since
  // ordered_json objects compare as sequences of pairs.
  EXPECT_EQ(Object::FromJson(kinds::quotas::kOrgQuota, out)->ToJson(), out);
}

// Answers decoded into sorted-key JSON read the same as insertion-ordered ones.
TEST(RoundTripTest, SortedAndOrderedInputReadAlike) {
  // The keys run against the declared order at the top level and inside the rule. SecurityGroup
  // has no placement in its status, so that key is dropped and the status is written as {}.
  const char* text = R"({"status":{"placement":{"zone":"z"}},"spec":{"rules":[{"port":22,"name":"ssh"}]},
                         "metadata":{"name":"sg"},"kind":"SecurityGroup"})";
  // Plain nlohmann::json sorts keys while parsing, so the two calls hand over the same data in
  // different orders and in different JSON types.
  auto sorted = Object::FromJson(networking::kSecurityGroup, nlohmann::json::parse(text));
  auto ordered = Object::FromJson(networking::kSecurityGroup, J(text));
  ASSERT_TRUE(sorted.ok() && ordered.ok());
  EXPECT_EQ(*sorted, *ordered);
  EXPECT_EQ(sorted->ToJsonString(), J(R"({"kind":"SecurityGroup","metadata":{"name":"sg","creationTimestamp":null},
                  "spec":{"rules":[{"name":"ssh","direction":"","port":22,
                                    "remote":{"securityGroupRef":{},"subnetRef":{},"address":{}}}]},
                  "status":{}})")
                                        .dump());
  // Failures must also be reported for the sorted type: a string where the list of rules belongs
  // is refused.
  EXPECT_FALSE(Object::FromJson(networking::kSecurityGroup, nlohmann::json::parse(R"({"spec":{"rules":"x"}})")).ok());
}

// Every registered kind: its zero value normalises to itself, and its wire
// form reads back to the same object.
TEST(RoundTripTest, EveryRegisteredKindIsStable) {
  // Taking the kinds from the scheme means that a newly registered kind is covered without an edit
  // here.
  const Scheme& scheme = DefaultScheme();
  for (const GroupVersionKind& gvk : scheme.AllKinds()) {
    // Adds the kind to each failure message inside this loop pass, since the assertions themselves
    // don't name it.
    SCOPED_TRACE(gvk.String());
    auto o = scheme.New(gvk);
    // An ASSERT failure ends the whole test, so the kinds after the failing one are not checked in
    // that run.
    ASSERT_TRUE(o.ok()) << o.error().message();
    auto normal = Normalise(*o->type(), o->value());
    ASSERT_TRUE(normal.ok()) << normal.error().message();
    EXPECT_EQ(*normal, o->value());
    // ToJson drops fields that value() holds, so this passes only if reading fills them in again
    // with the same zeros. A field whose omitted value differs from its zero value would fail.
    auto back = Object::FromJson(*o->type(), o->ToJson());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, *o);
  }
}

// ---------------------------------------------------------------------------
// Field lookup by record field name, as field paths walk the records.

TEST(FieldLookupTest, WalksRecordFieldNames) {
  // One hop of a path: the record field name to look up, the JSON key it must map to and the kind
  // of type it must have.
  struct Step {
    const char* name;
    const char* json;
    TypeKind kind;
  };
  // The lambda returns nothing, which ASSERT needs. A failed ASSERT ends only this walk, and the
  // later walks in the test still run.
  auto walk = [](const Type* t, std::vector<Step> steps) {
    // Lists and optionals have no fields of their own, so they are unwrapped to their element
    // before the next lookup: after Containers, the name EnvFromSecret is searched in the
    // container record. Maps are not unwrapped, so a map such as Limits can only be the last step.
    for (const Step& s : steps) {
      while (t->kind == TypeKind::kList || t->kind == TypeKind::kOptional) t = t->elem;
      const Field* f = FindField(*t, s.name);
      ASSERT_NE(f, nullptr) << s.name << " in " << t->name;
      EXPECT_EQ(f->json, s.json) << s.name;
      // Checked before any unwrapping, so an optional field is expected as kOptional and not as
      // the kind of its element.
      EXPECT_EQ(f->type->kind, s.kind) << s.name;
      t = f->type;
    }
  };
  // The JSON key is not always a respelling of the field name: Size is stored under diskSize.
  walk(&compute::kDisk, {{"Spec", "spec", TypeKind::kRecord},
                         {"Size", "diskSize", TypeKind::kRecord},
                         {"Amount", "amount", TypeKind::kInt32}});
  walk(&compute::kVirtualMachine, {
                                      {"Spec", "spec", TypeKind::kRecord},
                                      {"Running", "running", TypeKind::kOptional},
                                  });
  walk(&compute::kVirtualMachine, {{"Spec", "spec", TypeKind::kRecord},
                                   {"OSSettings", "osSettings", TypeKind::kRecord},
                                   {"SSH", "ssh", TypeKind::kRecord},
                                   {"AuthorizedKeys", "authorizedKeys", TypeKind::kList},
                                   {"Value", "value", TypeKind::kString}});
  walk(&networking::kSubnet, {{"Spec", "spec", TypeKind::kRecord},
                              {"Ipv4CidrBlock", "ipv4CidrBlock", TypeKind::kRecord},
                              {"Block", "block", TypeKind::kString}});
  // An embedded record is selected by its type name; its fields sit in the parent.
  walk(&kinds::run::kService, {{"Spec", "spec", TypeKind::kRecord},
                               {"Containers", "containers", TypeKind::kList},
                               {"EnvFromSecret", "envFromSecret", TypeKind::kList},
                               {"SecretRef", "secretRef", TypeKind::kOptional},
                               {"LocalObjectReference", "", TypeKind::kRecord},
                               {"Name", "name", TypeKind::kString}});
  walk(&kinds::run::kService, {{"Spec", "spec", TypeKind::kRecord},
                               {"Containers", "containers", TypeKind::kList},
                               {"Resources", "resources", TypeKind::kRecord},
                               {"Limits", "limits", TypeKind::kMap}});
  // RuleMD5 is stored under rule_hash, so the key has to be read from the descriptor and can't be
  // derived from the field name.
  walk(&networking::kSecurityGroup,
       {{"Status", "status", TypeKind::kRecord}, {"RuleMD5", "rule_hash", TypeKind::kString}});

  EXPECT_EQ(FindField(compute::kDisk, "spec"), nullptr) << "JSON keys are not record field names";
  EXPECT_EQ(FindField(compute::kDisk, "Nope"), nullptr);
  // Promoted through the inline type header.
  const Field* kind = FindField(compute::kDisk, "Kind");
  // Must stop here on null, since the next line dereferences the pointer. Finding Kind directly on
  // the Disk record means that a caller need not name the header record first.
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->json, "kind");
}

TEST(FieldLookupTest, FieldValueOfInlineRecordIsTheParent) {
  Object o =
      MustParse(kinds::run::kService, R"({"spec":{"containers":[{"envFromSecret":[{"secretRef":{"name":"s3"}}]}]}})");
  // Refers to the node inside o and not to a copy, which the address comparison below depends on.
  ordered_json& ref = o.mutable_value()["spec"]["containers"][0]["envFromSecret"][0]["secretRef"];
  // Picks the field by position, so a change to the field order of kEnvFromSource breaks this
  // line. The elem step takes the element type out of the wrapper around it.
  const Type* env_source = kinds::core::kEnvFromSource.fields[2].type->elem;  // SecretEnvSource
  const Field* embedded = FindField(*env_source, "LocalObjectReference");
  ASSERT_NE(embedded, nullptr);
  // An embedded record has an empty JSON key and no node of its own, so FieldValue returns the
  // parent it was given.
  ordered_json* inner = FieldValue(*embedded, ref);
  // Compares addresses, because an equal copy would hide writes made through the result. It is an
  // ASSERT since inner is dereferenced next.
  ASSERT_EQ(inner, &ref);
  const Field* name = FindField(*embedded->type, "Name");
  // Resolves Name in the embedded record's type but against the parent's node, which works because
  // the embedded fields are stored there.
  ordered_json* leaf = FieldValue(*name, *inner);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(*leaf, "s3");
}

// KindName gives the general category of a type, while the name in the descriptor is specific.
// Disk and the quantity type both read "struct", although a quantity is plain text on the wire.
TEST(FieldLookupTest, KindNamesAndQualifiedNames) {
  EXPECT_EQ(KindName(kInt64Type), "int64");
  EXPECT_EQ(KindName(kQuantityType), "struct");
  EXPECT_EQ(KindName(compute::kDisk), "struct");
  const Field* running = FindField(*FindField(compute::kVirtualMachine, "Spec")->type, "Running");
  // An optional is reported as "ptr", and the list below as "slice".
  EXPECT_EQ(KindName(*running->type), "ptr");
  EXPECT_EQ(KindName(*FindField(compute::kDiskList, "Items")->type), "slice");
  // The package path and the type name joined by a dot. The path differs from the API group seen
  // in apiVersion.
  EXPECT_EQ(QualifiedName(compute::kDisk), "orbika/api/compute/v1alpha1.Disk");
  const Field* unit = FindField(*FindField(*FindField(compute::kDisk, "Spec")->type, "Size")->type, "Unit");
  // A named string keeps the kind of a string but its own type name, which is why the bad-input
  // messages say "of type Unit".
  EXPECT_EQ(unit->type->kind, TypeKind::kString);
  EXPECT_EQ(unit->type->name, "Unit");
}

// ---------------------------------------------------------------------------
// Object accessors.

TEST(ObjectTest, MetadataAccessorsWriteTheWireForm) {
  // The setters below run in an order unlike the record's, yet the expected text follows the
  // record, so each one fills a field that already has its place.
  Object o(compute::kDisk, {"compute.orbikalabs.net", "v1alpha1", "Disk"});
  o.SetName("d");
  o.SetNamespace("ns");
  o.SetLabels({{"z", "1"}, {"a", "2"}});
  o.SetFinalizers({"f"});
  o.SetGeneration(5);
  // One hour ahead of UTC, so 05:05:05 is stored as 04:05:05Z.
  ASSERT_TRUE(o.SetCreationTimestamp("2024-05-05T05:05:05+01:00").ok());
  // The rejected text must leave no trace: the metadata compared next has no deletionTimestamp.
  EXPECT_FALSE(o.SetDeletionTimestamp("not a time").ok());
  EXPECT_EQ(o.ToJson()["metadata"].dump(),
            J(R"({"name":"d","namespace":"ns","generation":5,"creationTimestamp":"2024-05-05T04:05:05Z",
                  "labels":{"a":"2","z":"1"},"finalizers":["f"]})")
                .dump());
  // An empty map counts as unset for the wire form, so this is how labels are cleared.
  o.SetLabels({});
  EXPECT_FALSE(o.ToJson()["metadata"].contains("labels"));

  // List metadata has its own fields. The zero count is still written because that field is
  // optional, so 0 means known and none left, while nullopt means not given.
  Object list(compute::kDiskList);
  list.SetContinue("tok");
  list.SetRemainingItemCount(0);
  EXPECT_EQ(list.ToJson()["metadata"].dump(), R"({"continue":"tok","remainingItemCount":0})");
  EXPECT_EQ(list.GetRemainingItemCount(), 0);
  list.SetRemainingItemCount(std::nullopt);
  EXPECT_FALSE(list.GetRemainingItemCount().has_value());
}

TEST(ObjectTest, SpecAndStatusAreCopiedAndValidated) {
  Object o(networking::kSubnet);
  // Set and Get take the record field name "Spec", not the JSON key "spec".
  ASSERT_TRUE(o.Set("Spec", J(R"({"vpcRef":{"name":"v"},"placement":{"zone":"z"}})")).ok());
  ordered_json spec = o.Get("Spec");
  // Edits only the local copy. The object changes through Set, which validates, and the next line
  // proves that nothing leaked through.
  spec["vpcRef"]["name"] = "changed";
  EXPECT_EQ(o.value()["spec"]["vpcRef"]["name"], "v");
  // A string where a record belongs is refused, just as it would be when parsing. An unknown field
  // name is refused as well.
  EXPECT_FALSE(o.Set("Spec", J(R"({"vpcRef":"v"})")).ok());
  EXPECT_FALSE(o.Set("Nope", J("{}")).ok());

  // Copies the placement from spec to status. The zone is still "z" at this point, so the failed
  // Set calls above did not disturb the spec.
  kinds::common::SetPlacementOnStatus(o);
  EXPECT_EQ(o.value()["status"]["placement"]["zone"], "z");

  // SecurityGroup has no placement, and for such a kind the call must do nothing at all.
  Object sg(networking::kSecurityGroup);
  Object before = sg;
  kinds::common::SetPlacementOnStatus(sg);
  EXPECT_EQ(sg, before);
}

// ---------------------------------------------------------------------------
// Condition sets.

using Clock = std::chrono::system_clock;
const Clock::time_point kT0 = Clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z
// One minute after kT0, so it prints as 22:14:20Z. The two times let a summary show which call
// wrote each condition.
const Clock::time_point kT1 = kT0 + std::chrono::seconds(60);

// Prints each condition as type=status/reason/message@time followed by a space, in stored order,
// so one comparison covers content and position. All five keys must be present as strings, so it
// doesn't suit the shortened conditions used in OnlyTheFirstReadyCounts.
std::string Summary(const ordered_json& set) {
  std::string out;
  for (const auto& c : set) {
    out += c["type"].get<std::string>() + "=" + c["status"].get<std::string>() + "/" + c["reason"].get<std::string>() +
           "/" + c["message"].get<std::string>() + "@" + c["lastTransitionTime"].get<std::string>() + " ";
  }
  return out;
}

TEST(ConditionsSetTest, InitialiseAndMark) {
  // Starts as JSON null. The set works on this variable in place, so it must outlive cs, and every
  // change is visible through it.
  ordered_json set;
  kinds::common::ConditionsSet cs(set);
  // A null set has no Ready condition and counts as not ready.
  EXPECT_FALSE(cs.IsReady());
  // Adds one "Unknown" condition per type, in the order given, with the same time and an empty
  // reason and message.
  cs.Initialise(kT0, {"Ready", "Synced"});
  EXPECT_EQ(Summary(set), "Ready=Unknown//@2023-11-14T22:13:20Z Synced=Unknown//@2023-11-14T22:13:20Z ");

  // A changed condition is removed and appended, not edited in place, so Ready moves behind
  // Synced.
  cs.MarkFalse("Ready", kT1, "Booting", "wait");
  EXPECT_EQ(Summary(set), "Synced=Unknown//@2023-11-14T22:13:20Z Ready=False/Booting/wait@2023-11-14T22:14:20Z ");
  // Same status, reason and message: unchanged, time included.
  cs.MarkFalse("Ready", kT1 + std::chrono::hours(1), "Booting", "wait");
  // The time stays at kT1 although the repeated call came an hour later, so lastTransitionTime
  // tells when the condition last changed and not when it was last reported.
  EXPECT_EQ(Summary(set), "Synced=Unknown//@2023-11-14T22:13:20Z Ready=False/Booting/wait@2023-11-14T22:14:20Z ");
  EXPECT_FALSE(cs.IsReady());

  // "False" Ready moves to the end as "True" with the type as reason.
  cs.MarkFalse("Synced", kT0, "NotYet", "");
  // Ready was first after the Synced update and now moves to the end. Its old reason and message
  // are replaced, so "Booting" and "wait" don't linger.
  cs.MarkTrue("Ready", kT1);
  EXPECT_EQ(Summary(set), "Synced=False/NotYet/@2023-11-14T22:13:20Z Ready=True/Ready/@2023-11-14T22:14:20Z ");
  EXPECT_TRUE(cs.IsReady());
  // Already "True": nothing moves.
  cs.MarkTrue("Synced", kT1);
  // Ready is already "True", so this call is ignored and its time stays at kT1. Synced was still
  // "False" before the call above, so that one did replace it and moved it behind Ready.
  cs.MarkTrue("Ready", kT0);
  EXPECT_EQ(Summary(set), "Ready=True/Ready/@2023-11-14T22:14:20Z Synced=True/Synced/@2023-11-14T22:14:20Z ");

  // The given time is stored as it is, even though kT0 lies before the kT1 it replaces. Nothing
  // forces times to move forward.
  cs.MarkUnknownWithReason("Ready", kT0, "Lost", "gone");
  EXPECT_EQ(Summary(set), "Synced=True/Synced/@2023-11-14T22:14:20Z Ready=Unknown/Lost/gone@2023-11-14T22:13:20Z ");
  // Status, reason and time are the same, but a different message alone is enough for the
  // condition to be replaced.
  cs.MarkUnknownWithReason("Ready", kT0, "Lost", "other message");
  // The changed condition was appended again, so it is the last element.
  EXPECT_EQ(set.back()["message"], "other message");
  EXPECT_FALSE(cs.IsReady());
}

TEST(ConditionsSetTest, OnlyTheFirstReadyCounts) {
  // The conditions carry only type and status, which is all that IsReady looks at here. The first
  // Ready is "False", so the "True" behind it has no effect.
  ordered_json set = J(R"([{"type":"Other","status":"True"},{"type":"Ready","status":"False"},
                          {"type":"Ready","status":"True"}])");
  EXPECT_FALSE(kinds::common::ConditionsSet(set).IsReady());
  set = J(R"([{"type":"Ready","status":"True"},{"type":"Ready","status":"False"}])");
  EXPECT_TRUE(kinds::common::ConditionsSet(set).IsReady());
  // MarkTrue replaces only the first of two same-typed conditions.
  set = J(R"([{"type":"Ready","status":"False"},{"type":"Ready","status":"False"}])");
  // The first Ready is removed and the new one appended, so the second old one slides to index 0
  // and the size stays 2. By the first-match rule above, such a set still reads as not ready.
  kinds::common::ConditionsSet(set).MarkTrue("Ready", kT0);
  // Stops the test before the index accesses below if the size is wrong.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0]["status"], "False");
  EXPECT_EQ(set[1]["status"], "True");
}

TEST(ConditionsSetTest, ObjectConditionsAreWritten) {
  Object o(compute::kDisk);
  // The returned set refers to the conditions inside o, so marking through it changes the object
  // directly and o must outlive it.
  auto cs = kinds::common::GetConditionSet(o);
  ASSERT_TRUE(cs.ok());
  cs->MarkTrue("Ready", kT0);
  EXPECT_EQ(
      o.ToJson()["status"]["conditions"].dump(),
      R"([{"type":"Ready","status":"True","lastTransitionTime":"2023-11-14T22:13:20Z","reason":"Ready","message":""}])");
  // A Secret has no status to hold conditions, so the result is an error and not an empty set.
  Object secret(kinds::core::kSecret);
  EXPECT_FALSE(kinds::common::GetConditionSet(secret).ok());
}

// ---------------------------------------------------------------------------
// Derived values.

TEST(ToKbTest, DecimalFactorsAndUnknownUnits) {
  // Units are matched by exact case, so "gb" gives 0 like any unknown unit, and that 0 can't be
  // told apart from a zero amount. 2 TB is 2000000000 and still fits in 32 bits; 3 TB is
  // 3000000000, from which 4294967296 is taken, giving -1294967296.
  struct Case {
    int32_t amount;
    const char* unit;
    int32_t kb;
  } cases[] = {
      {7, "KB", 7}, {3, "MB", 3000}, {2, "GB", 2000000},   {2, "TB", 2000000000},  {5, "PB", 0},
      {5, "gb", 0}, {5, "", 0},      {-1, "GB", -1000000}, {3, "TB", -1294967296},  // 3e9 wraps in 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute::ToKb(c.amount, c.unit), c.kb) << c.amount << c.unit;
  }
  // The second overload takes the memory record itself and reads amount and unit from it: 4 GB
  // times 1000000 is 4000000.
  Object vr = MustParse(compute::kVmVirtualResources, R"({"spec":{"memory":{"amount":4,"unit":"GB"}}})");
  EXPECT_EQ(compute::ToKb(vr.value()["spec"]["memory"]), 4000000);
}

TEST(BucketTest, V1alpha3LockAndVersioning) {
  // Versioning is on when the lock is on or when a mode other than "Disabled" is set. The lock
  // wins over an explicit "Disabled", "Suspended" still counts as on, and a null lock counts as
  // absent.
  struct Case {
    const char* spec;
    bool lock;
    bool versioning;
  } cases[] = {
      {R"({})", false, false},
      {R"({"enableObjectLock":false})", false, false},
      {R"({"enableObjectLock":true,"objectVersioningMode":"Disabled"})", true, true},
      {R"({"objectVersioningMode":"Disabled"})", false, false},
      {R"({"objectVersioningMode":"Suspended"})", false, true},
      {R"({"objectVersioningMode":"Enabled","enableObjectLock":null})", false, true},
  };
  for (const Case& c : cases) {
    // The nested braces build an object and not an array, because the inner list is a pair that
    // starts with a string.
    ordered_json in = {{"spec", J(c.spec)}};
    auto b = Object::FromJson(kinds::storage_v1alpha3::kBucket, in);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(kinds::storage_v1alpha3::HasObjectLock(*b), c.lock) << c.spec;
    EXPECT_EQ(kinds::storage_v1alpha3::HasObjectVersioning(*b), c.versioning) << c.spec;
  }
}

TEST(BucketTest, V1RetentionModes) {
  // A single field drives both answers in this version, so no conflict between lock and mode can
  // arise. "Locking" turns on both, and "Suspended" again counts as versioned.
  struct Case {
    const char* spec;
    bool locking;
    bool versioning;
  } cases[] = {
      {R"({})", false, false},
      {R"({"objectRetentionMode":"Disabled"})", false, false},
      {R"({"objectRetentionMode":"Suspended"})", false, true},
      {R"({"objectRetentionMode":"Versioned"})", false, true},
      {R"({"objectRetentionMode":"Locking"})", true, true},
  };
  for (const Case& c : cases) {
    ordered_json in = {{"spec", J(c.spec)}};
    auto b = Object::FromJson(kinds::storage_v1::kBucket, in);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(kinds::storage_v1::IsObjectLockingEnabled(*b), c.locking) << c.spec;
    EXPECT_EQ(kinds::storage_v1::IsObjectVersioningEnabled(*b), c.versioning) << c.spec;
  }
}

// ---------------------------------------------------------------------------
// Time and base64 helpers.

TEST(TimeTest, ParsesRfc3339IntoUtc) {
  // Lower-case t and z are accepted, and .999999999 is cut and not rounded up. With +01:00 an hour
  // is taken off, so 00:30 on New Year's Day falls in the previous year. Refused are 29 February
  // in 2023, a missing zone, a space as separator, hour 24, an empty fraction, an offset without a
  // colon and trailing text.
  struct Case {
    const char* in;
    const char* out;  // null: rejected
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02t03:04:05.999999999z", "2024-01-02T03:04:05Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2023-02-29T12:00:00Z", nullptr},
      {"2024-01-02T03:04:05", nullptr},
      {"2024-01-02 03:04:05Z", nullptr},
      {"2024-01-02T24:00:00Z", nullptr},
      {"2024-01-02T03:04:05.Z", nullptr},
      {"2024-01-02T03:04:05+0100", nullptr},
      {"2024-01-02T03:04:05Zjunk", nullptr},
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t.ok()) << c.in;
    } else {
      // Must be an ASSERT, since the next line reads the result.
      ASSERT_TRUE(t.ok()) << c.in;
      // The parsed time is itself canonical UTC text, so it can be compared with the expected
      // string directly.
      EXPECT_EQ(*t, c.out) << c.in;
    }
  }
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  // Lengths 0 to 4 cover each padding case. The last string is built with an explicit length of 3,
  // because a plain literal would end at its leading zero byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\xfe", 3)}) {
    auto back = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  // Two bytes are 16 bits, which need three characters of six bits and one padding sign.
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  // Line breaks inside the text are skipped, so wrapped base64 can be decoded.
  EXPECT_EQ(*DecodeBase64("YW\r\nI="), "ab");
  // In order: missing padding, padding in the middle, a single character that can't form a byte,
  // and two texts that use the - and _ of the URL-safe alphabet.
  for (const char* bad : {"YWI", "YW=I", "Y===", "YWI-", "YW_="}) EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
}

}  // namespace
}  // namespace orbika::kube
