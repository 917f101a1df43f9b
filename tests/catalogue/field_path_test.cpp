#include "catalogue/field_path.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/builtin.h"
#include "kube/kinds/compute.h"
#include "kube/kinds/networking.h"
#include "kube/kinds/run.h"
#include "kube/kinds/storage_v1alpha3.h"
#include "kube/scheme.h"

namespace orbika::catalogue {
namespace {

using nlohmann::ordered_json;
using Path = std::vector<std::string>;
namespace compute = kube::kinds::compute;
namespace networking = kube::kinds::networking;
namespace run = kube::kinds::run;
namespace storage = kube::kinds::storage_v1alpha3;

const KindCommands& BuiltinCmd(std::string_view group, std::string_view version, const std::string& kind) {
  const CommandGroup* grp = BuiltinCatalogue().Find(std::string(group), std::string(version));
  EXPECT_NE(grp, nullptr);
  return grp->cmds.at(kind);
}

const KindCommands& DiskCmd() { return BuiltinCmd(compute::kGroup, compute::kVersion, "Disk"); }
const KindCommands& VmCmd() { return BuiltinCmd(compute::kGroup, compute::kVersion, "VirtualMachine"); }
const KindCommands& ServiceCmd() { return BuiltinCmd(run::kGroup, run::kVersion, "Service"); }
const KindCommands& BucketCmd() { return BuiltinCmd(storage::kGroup, storage::kVersion, "Bucket"); }
const KindCommands& SecurityGroupCmd() { return BuiltinCmd(networking::kGroup, networking::kVersion, "SecurityGroup"); }

// The bindings of one flag of a kind, applied to a fresh object as the create
// command does.
util::Status CreateWith(const KindCommands& cmd, kube::Object& obj, const std::string& flag, const FlagValue& value) {
  for (const FlagBinding& arg : cmd.args.at(flag)) {
    util::Status st = SetArg(cmd, obj, {}, arg.pattern, arg.path, value);
    if (!st.ok()) return st;
  }
  return util::Ok();
}

util::Status UpdateWith(const KindCommands& cmd, kube::Object& obj, const std::string& flag, const FlagValue& value,
                        ListUpdateMode mode) {
  TouchedLists touched;
  for (const FlagBinding& arg : cmd.args.at(flag)) {
    util::Status st = UpdateArg(cmd, obj, {}, arg.pattern, arg.path, value, touched, mode);
    if (!st.ok()) return st;
  }
  return util::Ok();
}

const ordered_json& Spec(const kube::Object& obj) { return obj.value().at("spec"); }
const ordered_json& Container0(const kube::Object& obj) { return Spec(obj).at("containers").at(0); }

// ---------------------------------------------------------------------------
// Type resolution.

struct TypeOfCase {
  const KindCommands& (*cmd)();
  const kube::Type* kind;
  Path path;
  kube::TypeKind leaf;
  bool multi;
};

TEST(TypeOf, ResolvesLeafAndMulti) {
  const TypeOfCase cases[] = {
      {DiskCmd, &compute::kDisk, {"Spec", "Size", "Amount"}, kube::TypeKind::kInt32, false},
      {DiskCmd, &compute::kDisk, {"Spec", "Size", "Unit"}, kube::TypeKind::kString, false},
      {DiskCmd, &compute::kDisk, {"Spec", "DiskStorageClass", "Name"}, kube::TypeKind::kString, false},
      {VmCmd, &compute::kVirtualMachine, {"Spec", "DiskRefs", "Name"}, kube::TypeKind::kString, true},
      {VmCmd, &compute::kVirtualMachine, {"Spec", "DiskRefs", "BootFrom"}, kube::TypeKind::kBool, true},
      // The optional bool is unwrapped after the last name.
      {VmCmd, &compute::kVirtualMachine, {"Spec", "Running"}, kube::TypeKind::kBool, false},
      {VmCmd,
       &compute::kVirtualMachine,
       {"Spec", "Networking", "SecurityGroups", "SecurityGroupMemberships", "Name"},
       kube::TypeKind::kString,
       true},
      // Containers is "singular": not multi, unlike Ports below it.
      {ServiceCmd, &run::kService, {"Spec", "Containers", "Image"}, kube::TypeKind::kString, false},
      {ServiceCmd, &run::kService, {"Spec", "Containers", "Ports", "ContainerPort"}, kube::TypeKind::kInt32, true},
      {ServiceCmd,
       &run::kService,
       {"Spec", "Containers", "EnvFromSecret", "SecretRef", "LocalObjectReference", "Name"},
       kube::TypeKind::kString,
       true},
      {ServiceCmd,
       &run::kService,
       {"Spec", "Containers", "Resources", "Requests", "cpu"},
       kube::TypeKind::kQuantity,
       false},
      // A 32-bit integer ends the walk; Target is ignored.
      {ServiceCmd, &run::kService, {"Spec", "Autoscaling", "MaxLatency", "Target"}, kube::TypeKind::kInt32, false},
      {SecurityGroupCmd, &networking::kSecurityGroup, {"Spec", "Rules", "Port"}, kube::TypeKind::kUint32, true},
      {BucketCmd, &storage::kBucket, {"Spec", "ObjectVersioningMode"}, kube::TypeKind::kString, false},
      {BucketCmd,
       &storage::kBucket,
       {"Spec", "DefaultObjectLockRetention", "Period", "Count"},
       kube::TypeKind::kInt32,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.path, ".")));
    auto got = TypeOf(c.cmd(), *c.kind, c.path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->type->kind, c.leaf);
    EXPECT_EQ(got->multi, c.multi);
  }
}

TEST(TypeOf, SingularSettingTurnsMultiOff) {
  KindCommands cmd;
  auto add = TypeOf(cmd, run::kService, {"Spec", "Containers", "Image"});
  ASSERT_TRUE(add.ok());
  EXPECT_TRUE(add->multi);  // default "add"
  cmd.field_settings["Spec.Containers"] = FieldSettings{"singular"};
  cmd.field_settings["Spec.Containers.Ports"] = FieldSettings{"singular"};
  auto single = TypeOf(cmd, run::kService, {"Spec", "Containers", "Ports", "ContainerPort"});
  ASSERT_TRUE(single.ok());
  EXPECT_FALSE(single->multi);
}

TEST(TypeOf, Failures) {
  const struct {
    const kube::Type* kind;
    Path path;
    std::string message;
  } cases[] = {
      {&compute::kDisk, {"Spec", "Sise"}, "could not find field \"Sise\" in type orbika/api/compute/v1alpha1.DiskSpec"},
      // JSON keys are not record field names.
      {&compute::kDisk, {"spec"}, "could not find field \"spec\" in type orbika/api/compute/v1alpha1.Disk"},
      // Only a signed 32-bit integer ends the walk early.
      {&networking::kSecurityGroup, {"Spec", "Rules", "Port", "X"}, "Unsupported kind \"uint32\""},
      {&compute::kDisk, {"Spec", "Size", "Unit", "X"}, "Unsupported kind \"string\""},
      {&run::kService, {"Spec", "Containers", "Resources", "Requests", "cpu", "X"}, "Unsupported kind \"struct\""},
  };
  KindCommands cmd;
  for (const auto& c : cases) {
    auto got = TypeOf(cmd, *c.kind, c.path);
    ASSERT_FALSE(got.ok()) << fmt::format("{}", fmt::join(c.path, "."));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Leaf classification, default casting and the start-up checks.

TEST(ClassifyLeaf, FlagKinds) {
  const kube::GroupVersionKind gvk{"g", "v", "K"};
  const struct {
    const kube::Type* leaf;
    FlagKind kind;
  } cases[] = {
      {&kube::kBoolType, FlagKind::kBool},       {&kube::kInt32Type, FlagKind::kInt},
      {&kube::kUint32Type, FlagKind::kUint},     {&kube::kStringType, FlagKind::kString},
      {&kube::kQuantityType, FlagKind::kString},
  };
  for (const auto& c : cases) {
    auto got = ClassifyLeaf(*c.leaf, {}, gvk);
    ASSERT_TRUE(got.ok()) << kube::KindName(*c.leaf);
    EXPECT_EQ(*got, c.kind) << kube::KindName(*c.leaf);
  }
}

TEST(ClassifyLeaf, UnsupportedLeaves) {
  const kube::GroupVersionKind disk{"compute.orbikalabs.net", "v1alpha1", "Disk"};
  auto record = ClassifyLeaf(compute::kMemoryAmount, {"Spec", "Size"}, disk);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().message(),
            "unsupported struct orbika/api/compute/v1alpha1.MemoryAmount for [Spec Size] on "
            "compute.orbikalabs.net/v1alpha1, Kind=Disk");
  auto int64 = ClassifyLeaf(kube::kInt64Type, {"Status", "Count"}, disk);
  ASSERT_FALSE(int64.ok());
  EXPECT_EQ(int64.error().message(),
            "Unsupported kind \"int64\" for [Status Count] on compute.orbikalabs.net/v1alpha1, Kind=Disk");
}

TEST(CastDefault, Table) {
  using S = std::vector<std::string>;
  using I = std::vector<std::int64_t>;
  const struct {
    DefaultValue def;
    FlagKind kind;
    bool multi;
    FlagValue want;
  } ok_cases[] = {
      {std::monostate{}, FlagKind::kBool, false, false},
      {std::monostate{}, FlagKind::kInt, false, std::int64_t{0}},
      {std::monostate{}, FlagKind::kUint, false, std::uint64_t{0}},
      {std::monostate{}, FlagKind::kString, false, std::string()},
      {std::monostate{}, FlagKind::kString, true, S{}},
      {std::monostate{}, FlagKind::kUint, true, std::vector<std::uint64_t>{}},
      {true, FlagKind::kBool, false, true},
      {std::string("100m"), FlagKind::kString, false, std::string("100m")},
      {std::int64_t{8080}, FlagKind::kInt, true, I{8080}},
      {S{"a", "b"}, FlagKind::kString, false, std::string("a")},
      {S{"a", "b"}, FlagKind::kString, true, S{"a", "b"}},
      {std::vector<bool>{true}, FlagKind::kBool, true, std::vector<bool>{true}},
  };
  for (const auto& c : ok_cases) {
    auto got = CastDefault(c.def, c.kind, c.multi);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << FlagValueTypeName(c.want);
  }
  const struct {
    DefaultValue def;
    FlagKind kind;
    bool multi;
    std::string message;
  } bad_cases[] = {
      {std::string("yes"), FlagKind::kBool, false, "a default of type string does not fit a flag of type bool"},
      {std::string("1"), FlagKind::kInt, true, "a default of type string does not fit a flag of type []int64"},
      {std::int64_t{1}, FlagKind::kUint, false, "a default of type int64 does not fit a flag of type uint64"},
      {I{1}, FlagKind::kString, false, "a default of type []int64 does not fit a flag of type string"},
      {S{}, FlagKind::kString, false, "an empty list gives no default for a flag of type string"},
  };
  for (const auto& c : bad_cases) {
    auto got = CastDefault(c.def, c.kind, c.multi);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Every binding of the built-in catalogue resolves, classifies and casts its
// default; a few flags are checked against the value types they must get.
TEST(CheckBinding, BuiltinCatalogueIsConsistent) {
  const auto& scheme = kube::DefaultScheme();
  int checked = 0;
  for (const auto& [gv, grp] : BuiltinCatalogue().groups()) {
    for (const auto& [kind, cmd] : grp.cmds) {
      const kube::GroupVersionKind gvk{gv.first, gv.second, kind};
      const kube::Type* type = scheme.TypeFor(gvk);
      ASSERT_NE(type, nullptr) << gvk.String();
      for (const auto& [flag, args] : cmd.args) {
        for (const FlagBinding& arg : args) {
          util::Status st = CheckBinding(cmd, *type, gvk, flag, arg);
          EXPECT_TRUE(st.ok()) << gvk.String() << " " << flag << ": " << st.error().message();
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 38);

  const struct {
    const KindCommands& (*cmd)();
    const kube::Type* kind;
    std::string flag;
    FlagValue want_default;
  } flags[] = {
      {DiskCmd, &compute::kDisk, "disk-size-amount", std::int64_t{0}},
      {VmCmd, &compute::kVirtualMachine, "running", true},
      {VmCmd, &compute::kVirtualMachine, "boot-from", std::vector<bool>{}},
      {ServiceCmd, &run::kService, "port", std::vector<std::int64_t>{8080}},
      {ServiceCmd, &run::kService, "cpu-limit", std::string("100m")},
      {ServiceCmd, &run::kService, "env", std::vector<std::string>{}},
  };
  for (const auto& f : flags) {
    const KindCommands& cmd = f.cmd();
    auto spec = ResolveBinding(cmd, *f.kind, {"g", "v", "K"}, f.flag, cmd.args.at(f.flag).front());
    ASSERT_TRUE(spec.ok()) << f.flag;
    EXPECT_EQ(spec->default_value, f.want_default) << f.flag;
  }
}

TEST(CheckBinding, BrokenCatalogueFaults) {
  const kube::GroupVersionKind gvk{"compute.orbikalabs.net", "v1alpha1", "Disk"};
  KindCommands cmd;
  const struct {
    FlagBinding arg;
    std::string message;
  } cases[] = {
      {FlagBinding{.path = {"Spec", "Sise", "Amount"}},
       "could not find field \"Sise\" in type orbika/api/compute/v1alpha1.DiskSpec"},
      {FlagBinding{.path = {"Spec", "Size"}},
       "unsupported struct orbika/api/compute/v1alpha1.DiskSize for [Spec Size] on "
       "compute.orbikalabs.net/v1alpha1, Kind=Disk"},
      {FlagBinding{.default_value = std::string("ten"), .path = {"Spec", "Size", "Amount"}},
       "invalid default for flag \"broken\": a default of type string does not fit a flag of type int64"},
  };
  for (const auto& c : cases) {
    util::Status st = CheckBinding(cmd, compute::kDisk, gvk, "broken", c.arg);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(CatalogueFaultDeathTest, SetArgOnUnknownFieldStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kube::Object obj(compute::kDisk);
        (void)SetArg(KindCommands{}, obj, {}, "", {"Spec", "Nope"}, std::string("x"));
      },
      testing::ExitedWithCode(1), "could not find field \"Nope\" in type orbika/api/compute/v1alpha1.DiskSpec");
  EXPECT_EXIT(
      {
        kube::Object obj(compute::kDisk);
        (void)SetArg(KindCommands{}, obj, {}, "", {"Spec", "Size", "Unit", "X"}, std::string("x"));
      },
      testing::ExitedWithCode(1), "unsupported kind \"string\"");
}

// ---------------------------------------------------------------------------
// Value conversion.

TEST(CreateAndConvertVal, PatternsAndConversions) {
  const struct {
    const kube::Type* target;
    FlagValue value;
    std::string pattern;
    ordered_json want;
  } cases[] = {
      {&kube::kStringType, std::string(""), "^(KB|MB|GB|TB)?$", ""},
      {&kube::kStringType, std::string("GB"), "^(KB|MB|GB|TB)?$", "GB"},
      {&kube::kStringType, std::string("A=B=C"), "(.+)=.+", "A=B"},
      {&kube::kStringType, std::string("A=B=C"), ".+=(.+)", "C"},
      // Unanchored search; a group that took no part captures nothing.
      {&kube::kStringType, std::string("xx-abc"), "b(.)", "c"},
      {&kube::kStringType, std::string("abc"), "(q)?abc", ""},
      {&kube::kBoolType, true, "", true},
      {&kube::kInt32Type, std::int64_t{42}, "", 42},
      {&kube::kInt32Type, std::int64_t{4294967297}, "", 1},
      {&kube::kInt32Type, std::int64_t{2147483648}, "", -2147483648},
      {&kube::kInt32Type, std::int64_t{-7}, "", -7},
      {&kube::kUint32Type, std::uint64_t{4294967298}, "", 2u},
      {&kube::kQuantityType, std::string("0.5"), "", "500m"},
      {&kube::kQuantityType, std::string(" \"1536Mi\" "), "", "1536Mi"},
      {&kube::kQuantityType, std::string("null"), "", "0"},
      // Quantities ignore the pattern.
      {&kube::kQuantityType, std::string("2k"), "^(x)$", "2k"},
  };
  for (const auto& c : cases) {
    auto got = CreateAndConvertVal(*c.target, c.value, c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

TEST(CreateAndConvertVal, Errors) {
  const struct {
    const kube::Type* target;
    FlagValue value;
    std::string pattern;
    std::string message;
  } cases[] = {
      {&kube::kStringType, std::string("kb"), "^(KB|MB|GB|TB)?$", "\"kb\" did not match pattern \"^(KB|MB|GB|TB)?$\""},
      {&kube::kStringType, std::string("alice"), "^[^.]*\\.(.+)",
       "\"alice\" did not match pattern \"^[^.]*\\\\.(.+)\""},
      {&kube::kStringType, std::string("ab"), "(a)(b)", "error parsing pattern \"(a)(b)\""},
      {&kube::kStringType, std::string("ab"), "ab", "error parsing pattern \"ab\""},
      {&kube::kQuantityType, std::string("1.5x"), "",
       "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {&kube::kInt32Type, std::string("5"), "", "value of type string cannot be converted to type int32"},
  };
  for (const auto& c : cases) {
    auto got = CreateAndConvertVal(*c.target, c.value, c.pattern);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto bad = CreateAndConvertVal(kube::kStringType, std::string("x"), "(x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("error parsing pattern \"(x\": ", 0), 0u) << bad.error().message();
}

TEST(CreateAndConvertVal, OptionalIsFilled) {
  const kube::Type opt = kube::OptionalOf(&kube::kBoolType);
  auto got = CreateAndConvertVal(opt, false, "");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, ordered_json(false));
}

// ---------------------------------------------------------------------------
// Assignment at creation.

TEST(SetArg, ServiceEnvFillsOneContainer) {
  kube::Object svc(run::kService);
  ASSERT_TRUE(CreateWith(ServiceCmd(), svc, "env", std::vector<std::string>{"A=1", "B=2", "X=Y=Z"}).ok());
  ASSERT_EQ(Spec(svc).at("containers").size(), 1u);
  EXPECT_EQ(Container0(svc).at("env"), ordered_json::parse(R"([
      {"name":"A","value":"1","valueFrom":null},
      {"name":"B","value":"2","valueFrom":null},
      {"name":"X=Y","value":"Z","valueFrom":null}])"));
}

TEST(SetArg, ServiceDefaultsAndLeftoverNames) {
  const KindCommands& cmd = ServiceCmd();
  kube::Object svc(run::kService);
  ASSERT_TRUE(CreateWith(cmd, svc, "image", std::string("nginx")).ok());
  ASSERT_TRUE(CreateWith(cmd, svc, "port", std::vector<std::int64_t>{8080, 4294967297}).ok());
  ASSERT_TRUE(CreateWith(cmd, svc, "cpu-request", std::string("0.1")).ok());
  ASSERT_TRUE(CreateWith(cmd, svc, "memory-request", std::string("256Mi")).ok());
  ASSERT_TRUE(CreateWith(cmd, svc, "memory-limit", std::string("1Gi")).ok());
  ASSERT_TRUE(CreateWith(cmd, svc, "latency-goal", std::int64_t{300}).ok());
  // The empty value of an "add" list leaves it absent.
  ASSERT_TRUE(CreateWith(cmd, svc, "env-from-secret", std::vector<std::string>{}).ok());

  const ordered_json& c = Container0(svc);
  EXPECT_EQ(Spec(svc).at("containers").size(), 1u);
  EXPECT_EQ(c.at("image"), "nginx");
  EXPECT_EQ(c.at("ports"), ordered_json::parse(R"([
      {"name":"","hostPort":0,"containerPort":8080,"protocol":"","hostIP":""},
      {"name":"","hostPort":0,"containerPort":1,"protocol":"","hostIP":""}])"));
  EXPECT_EQ(c.at("resources").at("requests"), ordered_json::parse(R"({"cpu":"100m","memory":"256Mi"})"));
  EXPECT_EQ(c.at("resources").at("limits"), ordered_json::parse(R"({"memory":"1Gi"})"));
  EXPECT_TRUE(c.at("envFromSecret").is_null());
  EXPECT_EQ(Spec(svc).at("autoscaling").at("maxLatency"), 300);
}

TEST(SetArg, MapKeysStaySortedAndEntriesAreReplaced) {
  const KindCommands& cmd = ServiceCmd();
  kube::Object svc(run::kService);
  ASSERT_TRUE(CreateWith(cmd, svc, "memory-limit", std::string("1Gi")).ok());
  ASSERT_TRUE(CreateWith(cmd, svc, "cpu-limit", std::string("2")).ok());
  ASSERT_TRUE(CreateWith(cmd, svc, "cpu-limit", std::string("500m")).ok());
  const ordered_json& limits = Container0(svc).at("resources").at("limits");
  EXPECT_EQ(limits.dump(), R"({"cpu":"500m","memory":"1Gi"})");
  auto bad = CreateWith(cmd, svc, "cpu-limit", std::string("1.5x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  EXPECT_EQ(limits.at("cpu"), "500m");  // a failed entry is not stored
}

TEST(SetArg, EnvFromSecretThroughOptionalAndEmbeddedRecord) {
  kube::Object svc(run::kService);
  ASSERT_TRUE(CreateWith(ServiceCmd(), svc, "env-from-secret", std::vector<std::string>{"s1", "s2"}).ok());
  EXPECT_EQ(Container0(svc).at("envFromSecret"), ordered_json::parse(R"([
      {"prefix":"","configMapRef":null,"secretRef":{"name":"s1","optional":null}},
      {"prefix":"","configMapRef":null,"secretRef":{"name":"s2","optional":null}}])"));
}

TEST(SetArg, VirtualMachineListsAndOptionals) {
  const KindCommands& cmd = VmCmd();
  kube::Object vm(compute::kVirtualMachine);
  ASSERT_TRUE(CreateWith(cmd, vm, "running", false).ok());
  ASSERT_TRUE(CreateWith(cmd, vm, "disk", std::vector<std::string>{"d1", "d2"}).ok());
  ASSERT_TRUE(CreateWith(cmd, vm, "boot-from", std::vector<bool>{true, false}).ok());
  EXPECT_EQ(Spec(vm).at("running"), false);  // present, not absent
  EXPECT_EQ(Spec(vm).at("diskRefs"),
            ordered_json::parse(R"([{"name":"d1","bootFrom":true},{"name":"d2","bootFrom":false}])"));

  // A later flag with another number of values rebuilds the list to its length.
  ASSERT_TRUE(CreateWith(cmd, vm, "boot-from", std::vector<bool>{true}).ok());
  EXPECT_EQ(Spec(vm).at("diskRefs"), ordered_json::parse(R"([{"name":"","bootFrom":true}])"));

  // The same length keeps the elements.
  ASSERT_TRUE(CreateWith(cmd, vm, "disk", std::vector<std::string>{"d9"}).ok());
  EXPECT_EQ(Spec(vm).at("diskRefs"), ordered_json::parse(R"([{"name":"d9","bootFrom":true}])"));

  // A list value on an "add" list is required.
  auto scalar = SetArg(cmd, vm, {}, "", {"Spec", "DiskRefs", "Name"}, std::string("d1"));
  EXPECT_FALSE(scalar.ok());
}

TEST(SetArg, BucketOwnerPatterns) {
  const KindCommands& cmd = BucketCmd();
  kube::Object bucket(storage::kBucket);
  ASSERT_TRUE(CreateWith(cmd, bucket, "owner", std::vector<std::string>{"User.alice"}).ok());
  EXPECT_EQ(Spec(bucket).at("owners"), ordered_json::parse(R"([{"kind":"User","name":"alice"}])"));

  kube::Object other(storage::kBucket);
  auto st = CreateWith(cmd, other, "owner", std::vector<std::string>{"alice"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "\"alice\" did not match pattern \"^[^.]*\\\\.(.+)\"");
  EXPECT_EQ(Spec(other).at("owners").at(0).at("kind"), "alice");

  // Optional record created on the way to its field.
  ASSERT_TRUE(
      SetArg(cmd, bucket, {}, "", {"Spec", "DefaultObjectLockRetention", "Period", "Count"}, std::int64_t{7}).ok());
  EXPECT_EQ(Spec(bucket).at("defaultObjectLockRetention"),
            ordered_json::parse(R"({"mode":"","period":{"count":7,"unit":""}})"));
}

TEST(SetArg, NestedTargetUsesPrefixForSettings) {
  // A target below the root: the prefix locates it for the settings lookup.
  KindCommands cmd;
  cmd.field_settings["Spec.Containers.Ports"] = FieldSettings{"singular"};
  const kube::Type* container_type =
      kube::FindField(*kube::FindField(run::kService, "Spec")->type, "Containers")->type->elem;
  ordered_json container = kube::ZeroValue(*container_type);
  ASSERT_TRUE(SetArg(cmd, Target{container_type, &container}, {"Spec", "Containers"}, "", {"Ports", "ContainerPort"},
                     std::int64_t{9})
                  .ok());
  ASSERT_EQ(container.at("ports").size(), 1u);
  EXPECT_EQ(container.at("ports").at(0).at("containerPort"), 9);
}

// ---------------------------------------------------------------------------
// Assignment at update.

kube::Object ServiceWithEnv() {
  kube::Object svc(run::kService);
  EXPECT_TRUE(CreateWith(ServiceCmd(), svc, "env", std::vector<std::string>{"A=1", "B=2"}).ok());
  EXPECT_TRUE(CreateWith(ServiceCmd(), svc, "image", std::string("img")).ok());
  return svc;
}

TEST(UpdateArg, ReplaceAndAppend) {
  const KindCommands& cmd = ServiceCmd();
  {
    kube::Object svc = ServiceWithEnv();
    ASSERT_TRUE(UpdateWith(cmd, svc, "env", std::vector<std::string>{"C=3"}, ListUpdateMode::kReplace).ok());
    EXPECT_EQ(Container0(svc).at("env"), ordered_json::parse(R"([{"name":"C","value":"3","valueFrom":null}])"));
    EXPECT_EQ(Container0(svc).at("image"), "img");  // the singular container is kept
  }
  {
    kube::Object svc = ServiceWithEnv();
    ASSERT_TRUE(UpdateWith(cmd, svc, "env", std::vector<std::string>{"C=3", "D=4"}, ListUpdateMode::kAppend).ok());
    EXPECT_EQ(Container0(svc).at("env"), ordered_json::parse(R"([
        {"name":"A","value":"1","valueFrom":null},
        {"name":"B","value":"2","valueFrom":null},
        {"name":"C","value":"3","valueFrom":null},
        {"name":"D","value":"4","valueFrom":null}])"));
  }
}

TEST(UpdateArg, TouchedListsAreRebuiltOncePerFlag) {
  const KindCommands& cmd = VmCmd();
  kube::Object vm(compute::kVirtualMachine);
  ASSERT_TRUE(CreateWith(cmd, vm, "security-group", std::vector<std::string>{"a", "b"}).ok());
  const Path path = {"Spec", "Networking", "SecurityGroups", "SecurityGroupMemberships", "Name"};

  TouchedLists touched;
  ASSERT_TRUE(UpdateArg(cmd, vm, {}, "", path, std::vector<std::string>{"c"}, touched, ListUpdateMode::kAppend).ok());
  EXPECT_EQ(touched, TouchedLists{"Spec/Networking/SecurityGroups/SecurityGroupMemberships"});
  // A second binding of the same flag fills the appended element again.
  ASSERT_TRUE(UpdateArg(cmd, vm, {}, "", path, std::vector<std::string>{"d"}, touched, ListUpdateMode::kAppend).ok());
  const ordered_json& groups = Spec(vm).at("networking").at("securityGroups").at("securityGroupMemberships");
  EXPECT_EQ(groups, ordered_json::parse(R"([{"name":"a"},{"name":"b"},{"name":"d"}])"));

  // Replace mode with no values empties the list.
  TouchedLists fresh;
  ASSERT_TRUE(UpdateArg(cmd, vm, {}, "", path, std::vector<std::string>{}, fresh, ListUpdateMode::kReplace).ok());
  EXPECT_EQ(groups, ordered_json::array());

  TouchedLists other;
  auto bad = UpdateArg(cmd, vm, {}, "", path, std::vector<std::string>{"x"}, other, static_cast<ListUpdateMode>(7));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "error: missing list update strategy");
}

TEST(UpdateArg, ScalarFieldsKeepTheRest) {
  const KindCommands& cmd = VmCmd();
  kube::Object vm(compute::kVirtualMachine);
  ASSERT_TRUE(CreateWith(cmd, vm, "disk", std::vector<std::string>{"d1"}).ok());
  ASSERT_TRUE(CreateWith(cmd, vm, "running", true).ok());
  const ordered_json before = vm.value();
  ASSERT_TRUE(UpdateWith(cmd, vm, "placement-group", std::string("pg1"), ListUpdateMode::kReplace).ok());
  ASSERT_TRUE(UpdateWith(cmd, vm, "running", false, ListUpdateMode::kReplace).ok());
  ordered_json want = before;
  want["spec"]["placementGroup"] = "pg1";
  want["spec"]["running"] = false;
  EXPECT_EQ(vm.value(), want);
}

}  // namespace
}  // namespace orbika::catalogue
