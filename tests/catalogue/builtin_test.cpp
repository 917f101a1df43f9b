/*
 * Pins the built-in command catalogue against tables written out by hand: its groups, the kinds
 * with their verbs and texts, and the bindings from command-line flags to fields of a kind.
 * AllBindings flattens the catalogue in registration order and BindingRows is the expected list in
 * that same order, so two tests walk both by index. Resolve then follows each binding's path
 * through the typed records of the scheme, which catches a path that matches the table but no real
 * field. The last tests cover the switch that decides which of the two storage groups is used,
 * including that the environment is read once per process.
 */
#include "catalogue/builtin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kube/scheme.h"

namespace orbika::catalogue {
namespace {

// kStoV1 and kSto are two different API groups behind the same command word, storage, and both
// have a kind named Bucket. Lookups therefore always need the group and version along with the
// kind.
const std::string kCompute = "compute.orbikalabs.net", kIam = "iam.orbikalabs.net", kNet = "networking.orbikalabs.net",
                  kQuotas = "quotas.orbikalabs.net", kRun = "run.orbikalabs.net", kStoV1 = "storage.orbika.com",
                  kSto = "storage.orbikalabs.net";

// Turns a binding's path into the dotted form the tables use: {"Spec", "Size", "Amount"} becomes
// "Spec.Size.Amount". An empty list gives "".
std::string Join(const std::vector<std::string>& parts, const char* sep = ".") {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Writes the enabled verbs as letters in the fixed order create, update, delete, list, show, so
// equal sets give equal strings. "CDLS" is a kind without update, and "US" one that can only be
// updated and shown.
std::string Verbs(const KindCommands& cmd) {
  std::string v;
  if (cmd.gen_create) v += 'C';
  if (cmd.gen_update) v += 'U';
  if (cmd.gen_delete) v += 'D';
  if (cmd.gen_list) v += 'L';
  if (cmd.gen_show) v += 'S';
  return v;
}

// Throws for an unknown group, and at() throws for an unknown kind. A wrong table row thus fails
// its test with an exception instead of following a null pointer. The reference points into the
// one catalogue instance and stays valid.
const KindCommands& KindOf(const std::string& group, const std::string& version, const std::string& kind) {
  const CommandGroup* grp = BuiltinCatalogue().Find(group, version);
  if (grp == nullptr) throw std::runtime_error("no group " + group + "/" + version);
  return grp->cmds.at(kind);
}

TEST(BuiltinCatalogueTest, Counts) {
  const Catalogue& cat = BuiltinCatalogue();
  // pairs counts flags per kind, and bindings counts the entries under them. They differ by two,
  // 36 against 38, because env of Service and owner of Bucket each have two bindings.
  size_t kinds = 0, bindings = 0, pairs = 0, settings = 0;
  for (const auto& [gv, grp] : cat.groups()) {
    kinds += grp.cmds.size();
    for (const auto& [kind, cmd] : grp.cmds) {
      pairs += cmd.args.size();
      for (const auto& [flag, list] : cmd.args) bindings += list.size();
      settings += cmd.field_settings.size();
      // arg_order gives the registration order and args holds the bindings by flag name. A flag
      // present in only one of them would be left out of AllBindings or make its at() throw.
      EXPECT_EQ(cmd.arg_order.size(), cmd.args.size()) << kind;
    }
  }
  EXPECT_EQ(cat.groups().size(), 7u);
  EXPECT_EQ(kinds, 15u);
  EXPECT_EQ(bindings, 38u);
  EXPECT_EQ(pairs, 36u);
  EXPECT_EQ(settings, 5u);
  // Comparing addresses shows that a second call returns the same object. The pointers kept in
  // Registered rely on that.
  EXPECT_EQ(&cat, &BuiltinCatalogue()) << "filled once, one instance";
}

TEST(BuiltinCatalogueTest, GroupEntriesInRegistrationOrder) {
  struct Row {
    std::string group, version, use;
    std::vector<std::string> aliases;
    std::string short_desc;
  };
  const std::vector<Row> rows = {
      {kCompute, "v1alpha1", "compute", {}, "Compute management commands"},
      {kIam, "v1alpha3", "iam", {}, "IAM management commands"},
      {kNet, "v1alpha1", "networking", {}, "Networking management commands"},
      {kQuotas, "v1alpha1", "quotas", {}, "Quota management commands"},
      {kRun, "v1alpha2", "run", {}, "Run management commands"},
      {kStoV1, "v1", "storage", {"sto"}, "Object Storage management commands"},
      {kSto, "v1alpha3", "storage", {"sto"}, "Storage management commands"},
  };
  const Catalogue& cat = BuiltinCatalogue();
  // Stops the test here on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(cat.order().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.group + "/" + r.version);
    EXPECT_EQ(cat.order()[i], GroupVersion(r.group, r.version));
    const CommandGroup* grp = cat.Find(r.group, r.version);
    // An entry in order() must also be found by Find. AllBindings uses the result of that lookup
    // without checking it.
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->use, r.use);
    EXPECT_EQ(grp->aliases, r.aliases);
    EXPECT_EQ(grp->short_description, r.short_desc);
    EXPECT_EQ(grp->long_description, "");
    EXPECT_EQ(grp->example, "");
  }
}

TEST(BuiltinCatalogueTest, EveryKindWithItsVerbsAndTexts) {
  struct Row {
    std::string group, version, kind, use;
    std::vector<std::string> aliases;
    std::string verbs, short_desc, long_desc, example;
  };
  // The verbs column uses the letters of Verbs. Kinds with empty texts are listed too, so a text
  // added to one of them has to be added here as well.
  const std::vector<Row> rows = {
      {kCompute, "v1alpha1", "Disk", "disk", {}, "CDLS", "", "", ""},
      {kCompute,
       "v1alpha1",
       "PlacementGroup",
       "placementgroup",
       {"pg"},
       "CDLS",
       "PlacementGroup management commands",
       "",
       "orbika compute placementgroup create pg1"},
      {kCompute, "v1alpha1", "VirtualMachine", "virtualmachine", {"vm"}, "CUDLS", "", "", ""},
      {kIam, "v1alpha3", "ResourceGroup", "resourcegroup", {"rg"}, "CDLS", "", "", ""},
      {kIam, "v1alpha3", "ServiceAccount", "serviceaccount", {"sa"}, "CUDLS", "", "", ""},
      {kNet,
       "v1alpha1",
       "ExternalGateway",
       "externalgateway",
       {},
       "LS",
       "ExternalGateway management commands",
       "External Gateways provide a way to connect a set of subnets inside a VPC to the public internet.",
       "orbika networking externalgateway list"},
      {kNet,
       "v1alpha1",
       "PublicIP",
       "publicip",
       {},
       "CUDLS",
       "Public IP address management commands",
       "",
       "orbika networking publicip create publicip-name"},
      {kNet,
       "v1alpha1",
       "SecurityGroup",
       "securitygroup",
       {"sg"},
       "CDLS",
       "SecurityGroup management commands",
       "",
       "orbika networking securitygroup create sg1"},
      {kNet,
       "v1alpha1",
       "Subnet",
       "subnet",
       {},
       "LS",
       "Subnet management commands",
       "",
       "orbika networking subnet list"},
      {kNet,
       "v1alpha1",
       "VirtualPrivateCloud",
       "virtualprivatecloud",
       {"vpc"},
       "LS",
       "Virtual private cloud management commands",
       "",
       "orbika networking virtualprivatecloud list"},
      {kQuotas,
       "v1alpha1",
       "OrgQuota",
       "orgquota",
       {"quotas"},
       "L",
       "Quota management commands",
       "",
       "orbika quotas orgquota list"},
      {kRun, "v1alpha2", "Service", "service", {"svc"}, "CUDLS", "", "", ""},
      {kStoV1, "v1", "Bucket", "bucket", {"bu"}, "US", "", "", ""},
      {kStoV1, "v1", "BucketServiceAccount", "bucketserviceaccount", {"bsa"}, "CUDLS", "", "", ""},
      {kSto, "v1alpha3", "Bucket", "bucket", {"bu"}, "US", "", "", ""},
  };
  // Collects the distinct kinds of the table. A row entered twice would leave fewer than 15 here,
  // and since Counts finds 15 kinds in the catalogue, the two tests together show that no kind
  // lacks a row.
  std::set<std::string> seen;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind + " in " + r.group + "/" + r.version);
    seen.insert(r.group + "/" + r.version + "/" + r.kind);
    const KindCommands& cmd = KindOf(r.group, r.version, r.kind);
    EXPECT_EQ(cmd.use, r.use);
    EXPECT_EQ(cmd.aliases, r.aliases);
    EXPECT_EQ(Verbs(cmd), r.verbs);
    EXPECT_EQ(cmd.short_description, r.short_desc);
    EXPECT_EQ(cmd.long_description, r.long_desc);
    EXPECT_EQ(cmd.example, r.example);
    EXPECT_FALSE(cmd.is_cluster_wide);
    EXPECT_FALSE(cmd.is_namespaced);
    // The lookup function has to agree with the flag on the record itself.
    EXPECT_FALSE(IsClusterWide(r.group, r.version, r.kind));
  }
  EXPECT_EQ(seen.size(), 15u);
}

// Unlike KindOf, IsClusterWide accepts what the catalogue does not hold: an unknown kind, a
// version that is not registered and an unknown group all answer false.
TEST(BuiltinCatalogueTest, ClusterWideLookupOfAbsentKinds) {
  EXPECT_FALSE(IsClusterWide(kCompute, "v1alpha1", "DiskImage"));  // typed kind, not in the catalogue
  EXPECT_FALSE(IsClusterWide(kCompute, "v1", "Disk"));
  EXPECT_FALSE(IsClusterWide("", "v1", "Namespace"));
}

// Every binding, in registration order per kind: the structure of the
// generated flags. `value` and `json` are what the kind's typed record makes
// of the path (see PathsResolveInTheTypedRecords).
struct BindingRow {
  std::string group, version, kind, flag, shorthand;
  // Whether the flag must be given, and whether it is also accepted on update.
  bool req, upd;
  // In json a list that the flag can add to appears as "[]" and a list fixed to its first element
  // as "[0]". Only the first kind makes the value a "list of" something.
  std::string path, pattern, value, json;
};

// The rows are built on the first call and shared by the tests that use them. Their order matters,
// since row i is compared with entry i of AllBindings: a new binding goes at the place where it is
// registered.
const std::vector<BindingRow>& BindingRows() {
  // Two bindings under one flag use their patterns to pick different parts of the same value. For
  // "A=1" the group in (.+)=.+ matches A and the group in .+=(.+) matches 1. For "User.bob" the
  // owner patterns match User and bob.
  static const std::vector<BindingRow> kRows = {
      {kCompute, "v1alpha1", "Disk", "disk-size-amount", "", false, false, "Spec.Size.Amount", "", "integer",
       "spec.diskSize.amount"},
      {kCompute, "v1alpha1", "Disk", "disk-size-unit", "", false, false, "Spec.Size.Unit", "^(KB|MB|GB|TB)?$", "text",
       "spec.diskSize.unit"},
      {kCompute, "v1alpha1", "Disk", "disk-image", "", false, false, "Spec.DiskImage.DiskImageRef.Name", "", "text",
       "spec.diskImage.diskImageRef.name"},
      {kCompute, "v1alpha1", "Disk", "disk-storage-class", "", true, false, "Spec.DiskStorageClass.Name",
       "^(persistent)?$", "text", "spec.diskStorageClass.name"},
      {kCompute, "v1alpha1", "PlacementGroup", "strategy", "", true, false, "Spec.Strategy.Type", "", "text",
       "spec.strategy.type"},
      {kCompute, "v1alpha1", "VirtualMachine", "running", "", false, true, "Spec.Running", "", "bool", "spec.running"},
      {kCompute, "v1alpha1", "VirtualMachine", "vm-virtual-resources-ref", "", true, false,
       "Spec.VMVirtualResourcesRef.VMVirtualResourcesRefName", "", "text",
       "spec.vmVirtualResourcesRef.vmVirtualResourcesRefName"},
      {kCompute, "v1alpha1", "VirtualMachine", "disk", "", true, true, "Spec.DiskRefs.Name", "", "list of text",
       "spec.diskRefs[].name"},
      {kCompute, "v1alpha1", "VirtualMachine", "boot-from", "", true, false, "Spec.DiskRefs.BootFrom", "",
       "list of bool", "spec.diskRefs[].bootFrom"},
      {kCompute, "v1alpha1", "VirtualMachine", "placement-group", "", false, true, "Spec.PlacementGroup", "", "text",
       "spec.placementGroup"},
      {kCompute, "v1alpha1", "VirtualMachine", "cloud-init-user-data", "", false, false,
       "Spec.OSSettings.CloudInitUserData", "", "text", "spec.osSettings.cloudInitUserData"},
      {kCompute, "v1alpha1", "VirtualMachine", "ssh-authorized-key", "", false, false,
       "Spec.OSSettings.SSH.AuthorizedKeys.Value", "", "list of text", "spec.osSettings.ssh.authorizedKeys[].value"},
      {kCompute, "v1alpha1", "VirtualMachine", "public-ip", "", false, true,
       "Spec.Networking.PublicIPv4Address.Static.PublicIPRef", "", "text",
       "spec.networking.publicIPv4Address.static.publicIPRef"},
      {kCompute, "v1alpha1", "VirtualMachine", "security-group", "", false, true,
       "Spec.Networking.SecurityGroups.SecurityGroupMemberships.Name", "", "list of text",
       "spec.networking.securityGroups.securityGroupMemberships[].name"},
      {kNet, "v1alpha1", "ExternalGateway", "vpc", "", true, false, "Spec.VpcRef.Name", "", "text", "spec.vpcRef.name"},
      {kNet, "v1alpha1", "ExternalGateway", "home-subnet", "", true, false, "Spec.HomeSubnet.Name", "", "text",
       "spec.homeSubnet.name"},
      {kNet, "v1alpha1", "Subnet", "vpc", "", true, false, "Spec.VpcRef.Name", "", "text", "spec.vpcRef.name"},
      {kNet, "v1alpha1", "Subnet", "ipv4-cidr-block", "", true, false, "Spec.Ipv4CidrBlock.Block", "", "text",
       "spec.ipv4CidrBlock.block"},
      {kRun, "v1alpha2", "Service", "image", "i", true, true, "Spec.Containers.Image", "", "text",
       "spec.containers[0].image"},
      {kRun, "v1alpha2", "Service", "port", "p", false, true, "Spec.Containers.Ports.ContainerPort", "",
       "list of integer", "spec.containers[0].ports[].containerPort"},
      {kRun, "v1alpha2", "Service", "env", "e", false, true, "Spec.Containers.Env.Name", "(.+)=.+", "list of text",
       "spec.containers[0].env[].name"},
      {kRun, "v1alpha2", "Service", "env", "e", false, true, "Spec.Containers.Env.Value", ".+=(.+)", "list of text",
       "spec.containers[0].env[].value"},
      {kRun, "v1alpha2", "Service", "env-from-secret", "", false, false,
       "Spec.Containers.EnvFromSecret.SecretRef.LocalObjectReference.Name", "(.+)", "list of text",
       "spec.containers[0].envFromSecret[].secretRef.name"},
      {kRun, "v1alpha2", "Service", "cpu-request", "", false, false, "Spec.Containers.Resources.Requests.cpu", "",
       "quantity", "spec.containers[0].resources.requests.cpu"},
      {kRun, "v1alpha2", "Service", "memory-request", "", false, false, "Spec.Containers.Resources.Requests.memory", "",
       "quantity", "spec.containers[0].resources.requests.memory"},
      {kRun, "v1alpha2", "Service", "cpu-limit", "", false, false, "Spec.Containers.Resources.Limits.cpu", "",
       "quantity", "spec.containers[0].resources.limits.cpu"},
      {kRun, "v1alpha2", "Service", "memory-limit", "", false, false, "Spec.Containers.Resources.Limits.memory", "",
       "quantity", "spec.containers[0].resources.limits.memory"},
      {kRun, "v1alpha2", "Service", "latency-goal", "", false, true, "Spec.Autoscaling.MaxLatency.Target", "",
       "integer", "spec.autoscaling.maxLatency"},
      {kStoV1, "v1", "Bucket", "object-retention-mode", "", false, true, "Spec.ObjectRetentionMode", "", "text",
       "spec.objectRetentionMode"},
      {kStoV1, "v1", "Bucket", "default-object-locking-mode", "", false, true, "Spec.DefaultObjectLocking.Mode", "",
       "text", "spec.defaultObjectLocking.mode"},
      {kStoV1, "v1", "Bucket", "default-object-locking-duration-days", "", false, true,
       "Spec.DefaultObjectLocking.DurationDays", "", "integer", "spec.defaultObjectLocking.durationDays"},
      {kSto, "v1alpha3", "Bucket", "owner", "o", false, true, "Spec.Owners.Kind", "(^[^.]*)", "list of text",
       "spec.owners[].kind"},
      {kSto, "v1alpha3", "Bucket", "owner", "o", false, true, "Spec.Owners.Name", "^[^.]*\\.(.+)", "list of text",
       "spec.owners[].name"},
      {kSto, "v1alpha3", "Bucket", "object-versioning-mode", "", false, true, "Spec.ObjectVersioningMode", "", "text",
       "spec.objectVersioningMode"},
      {kSto, "v1alpha3", "Bucket", "enable-object-lock", "", false, false, "Spec.EnableObjectLock", "", "bool",
       "spec.enableObjectLock"},
      {kSto, "v1alpha3", "Bucket", "default-object-retention-mode", "", false, true,
       "Spec.DefaultObjectLockRetention.Mode", "", "text", "spec.defaultObjectLockRetention.mode"},
      {kSto, "v1alpha3", "Bucket", "default-object-retention-period-count", "", false, true,
       "Spec.DefaultObjectLockRetention.Period.Count", "", "integer", "spec.defaultObjectLockRetention.period.count"},
      {kSto, "v1alpha3", "Bucket", "default-object-retention-period-unit", "", false, true,
       "Spec.DefaultObjectLockRetention.Period.Unit", "", "text", "spec.defaultObjectLockRetention.period.unit"},
  };
  return kRows;
}

// A binding as registered: the flag name with the binding itself.
struct Registered {
  std::string group, version, kind, flag;
  // Points into the catalogue, which lives for the whole process, so the list can be returned and
  // kept without copying the bindings.
  const FlagBinding* arg;
  // Kept next to the binding because Resolve needs the kind's field settings to know how a list is
  // treated.
  const KindCommands* cmd;
};

// Every binding of the catalogue: group-versions in registration order, kinds
// by name (which is also their order in the tables), flags in registration
// order and each flag's bindings in list order.
std::vector<Registered> AllBindings() {
  std::vector<Registered> out;
  const Catalogue& cat = BuiltinCatalogue();
  // order() is walked instead of groups() because it keeps the registration order that the
  // expected table is written in.
  for (const GroupVersion& gv : cat.order()) {
    for (const auto& [kind, cmd] : cat.Find(gv.first, gv.second)->cmds) {
      for (const std::string& flag : cmd.arg_order) {
        // at() ties the two structures together: a flag named in arg_order without an entry in
        // args throws here.
        for (const FlagBinding& arg : cmd.args.at(flag)) out.push_back({gv.first, gv.second, kind, flag, &arg, &cmd});
      }
    }
  }
  return out;
}

TEST(BuiltinCatalogueTest, EveryBindingInRegistrationOrder) {
  const std::vector<Registered> got = AllBindings();
  const std::vector<BindingRow>& want = BindingRows();
  // Both lists are indexed together below, so a difference in length has to end the test first.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const BindingRow& w = want[i];
    const Registered& g = got[i];
    SCOPED_TRACE(w.kind + " --" + w.flag + " " + w.path);
    EXPECT_EQ(g.group + "/" + g.version + "/" + g.kind, w.group + "/" + w.version + "/" + w.kind);
    EXPECT_EQ(g.flag, w.flag);
    EXPECT_EQ(g.arg->short_hand, w.shorthand);
    EXPECT_EQ(g.arg->required, w.req);
    EXPECT_EQ(g.arg->update_allowed, w.upd);
    EXPECT_EQ(Join(g.arg->path), w.path);
    EXPECT_EQ(g.arg->pattern, w.pattern);
    // Only the presence of a help text is checked for every binding. The exact wording is compared
    // for a selection further down.
    EXPECT_FALSE(g.arg->description.empty());
  }
}

TEST(BuiltinCatalogueTest, TwoBindingsUnderOneFlagKeepTheirOrder) {
  // The order within the list matters to users as well: Name stands before Value, and the help
  // shown for the flag is taken from entry 0.
  const auto& env = KindOf(kRun, "v1alpha2", "Service").args.at("env");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].path, (std::vector<std::string>{"Spec", "Containers", "Env", "Name"}));
  EXPECT_EQ(env[1].path, (std::vector<std::string>{"Spec", "Containers", "Env", "Value"}));
  // The first binding supplies the flag's help.
  EXPECT_EQ(env[0].description, "A list of environment variables present in the container in the form 'key=value'.");
  const auto& owner = KindOf(kSto, "v1alpha3", "Bucket").args.at("owner");
  ASSERT_EQ(owner.size(), 2u);
  EXPECT_EQ(owner[0].path.back(), "Kind");
  EXPECT_EQ(owner[1].path.back(), "Name");
}

// Exact texts and defaults of a selection of bindings.
TEST(BuiltinCatalogueTest, SpotChecksOfTextsAndDefaults) {
  struct Row {
    std::string group, version, kind, flag;
    // Position within the flag's list, needed where one flag has two bindings. The env row below
    // uses 1 to reach the text of the second one.
    size_t index;
    std::string description;
    // An empty {} selects the first alternative, index 0, which means that the flag has no
    // default.
    DefaultValue def;
  };
  // Defaults are compared with their type. The port is an explicit int64 and the CPU and memory
  // amounts are strings such as "100m", so the same value held as another type would not be equal.
  const std::vector<Row> rows = {
      {kCompute,
       "v1alpha1",
       "Disk",
       "disk-storage-class",
       0,
       "The name of the DiskStorageClass.  One of: persistent",
       {}},
      {kCompute, "v1alpha1", "Disk", "disk-size-unit", 0, "One of KB,MB,GB,TB", {}},
      {kCompute, "v1alpha1", "VirtualMachine", "running", 0, "Determines whether the VM should be running or not",
       true},
      {kCompute,
       "v1alpha1",
       "VirtualMachine",
       "vm-virtual-resources-ref",
       0,
       "The name of a VMVirtualResources resource, which defines the number of vCPUs,\nmemory and the processor "
       "architecture that this VM will use.\ne.g. 'test.xs' or 'a1a.l'. It generally has the form "
       "<series>.<size>\nwhere series is one of, but not limited to 'a1a', 'c1a', or 'm1a' and size\nis one of "
       "'xs', 's', 'm', 'l', 'xl', or '2xl'.\nSee the documentation for an authoritative list of supported profiles.",
       {}},
      {kCompute,
       "v1alpha1",
       "VirtualMachine",
       "disk",
       0,
       "Name of Disk to attach to VM.  Multiple Disks can be added by using the disk flag multiple times.",
       {}},
      {kNet,
       "v1alpha1",
       "ExternalGateway",
       "home-subnet",
       0,
       "The name of an existing subnet in this VPC. On this subnet the external gateway will reserve and use the "
       "penultimate IP. All external traffic originating from all subnets that use this external gateway will first "
       "be routed to this IP before being routed to public internet. Deleting the subnet therefore, is blocked, if "
       "there is an external gateway residing in the subnet.",
       {}},
      {kRun, "v1alpha2", "Service", "port", 0, "Ports represents a network port in a single container.",
       std::int64_t{8080}},
      {kRun, "v1alpha2", "Service", "env", 1, "Env is the list of environment variables to set in the container.", {}},
      {kRun,
       "v1alpha2",
       "Service",
       "env-from-secret",
       0,
       "Secret whose elements will be mounted as environment variables in the container.\nFor S3 bucket credentials, "
       "this will be 'access-key', 'secret-key' and 'endpoint'.",
       {}},
      {kRun, "v1alpha2", "Service", "cpu-request", 0, "The amount of CPU to request from the scheduler",
       std::string("100m")},
      {kRun, "v1alpha2", "Service", "memory-request", 0, "The amount of memory to request from the scheduler",
       std::string("256Mi")},
      {kRun, "v1alpha2", "Service", "cpu-limit", 0, "The maximum amount of CPU the container will ever be able to use",
       std::string("100m")},
      {kRun, "v1alpha2", "Service", "memory-limit", 0,
       "The maximum amount of memory the container will ever be able to use", std::string("256Mi")},
      {kStoV1,
       "v1",
       "Bucket",
       "default-object-locking-mode",
       0,
       "Mode defines what type of protection is applied on objects by default\nwhen object locking is enabled.",
       {}},
      {kSto,
       "v1alpha3",
       "Bucket",
       "owner",
       0,
       "Kind represents the kind of owner we are talking about, currently this may be either \"User.[username]\" or "
       "\"ServiceAccount.[accountname]\"",
       {}},
      {kSto,
       "v1alpha3",
       "Bucket",
       "object-versioning-mode",
       0,
       "ObjectVersioningMode controls how versioning of objects behave. If not explicitly set,\nthe default behavior "
       "depends on whether or not object locking is enabled. If object\nlocking is enabled, then object versioning "
       "mode is enforced to `Enabled`. If\nobject locking is disabled, the default mode is `Disabled`. If "
       "versioning is ever\nset to either `Enabled` or `Suspended`, then it can not be reset back to "
       "`Disabled`\nagain.",
       {}},
      {kSto,
       "v1alpha3",
       "Bucket",
       "default-object-retention-period-count",
       0,
       "Count is how long the period is, in the provided `Unit`.",
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind + " --" + r.flag);
    const auto& list = KindOf(r.group, r.version, r.kind).args.at(r.flag);
    // Checks the position before it is used, since operator[] on a vector does not.
    ASSERT_LT(r.index, list.size());
    EXPECT_EQ(list[r.index].description, r.description);
    EXPECT_EQ(list[r.index].default_value, r.def);
  }
  // Only the six bindings above carry a default.
  size_t with_default = 0;
  // The comparison adds 1 for each binding whose default is not the empty alternative. The six are
  // running, port and the four CPU and memory flags of Service, so a default added elsewhere fails
  // here even without a row of its own.
  for (const Registered& b : AllBindings()) with_default += b.arg->default_value.index() != 0;
  EXPECT_EQ(with_default, 6u);
}

TEST(BuiltinCatalogueTest, FieldSettingsAreSingular) {
  struct Row {
    std::string group, version, kind, path;
  };
  // One row for each of the five settings that Counts finds. OrgQuota is listed although it has no
  // flag bindings, so a setting can exist without any flag that passes through its path.
  const std::vector<Row> rows = {
      {kCompute, "v1alpha1", "VirtualMachine", "Spec.Running"},
      {kNet, "v1alpha1", "ExternalGateway", "Spec.VpcRef"},
      {kNet, "v1alpha1", "Subnet", "Spec.VpcRef"},
      {kQuotas, "v1alpha1", "OrgQuota", "Spec.Quotas"},
      {kRun, "v1alpha2", "Service", "Spec.Containers"},
  };
  for (const Row& r : rows) {
    const FieldSettingsByPath& cfgs = KindOf(r.group, r.version, r.kind).field_settings;
    // Exactly one setting per kind, which also makes it valid to read begin() below.
    ASSERT_EQ(cfgs.size(), 1u) << r.kind;
    EXPECT_EQ(cfgs.begin()->first, r.path) << r.kind;
    EXPECT_EQ(cfgs.begin()->second.slice_index_mode, "singular") << r.kind;
  }
  // Lists not named above keep the default.
  EXPECT_EQ(
      KindOf(kCompute, "v1alpha1", "VirtualMachine").field_settings.Get({}, {"Spec", "DiskRefs"}).slice_index_mode,
      "add");
}

// What the kind's typed record makes of a binding's path: the value kind of
// the flag and the JSON location. Record fields are taken by record field name
// (an embedded record by its type name), a map step takes the name as key,
// lists and optionals are passed without a name, and a 32-bit integer ends the
// walk.
struct Resolved {
  // error is "" on success. On failure value is empty and json shows how far the walk came.
  std::string value, json, error;
};

Resolved Resolve(const kube::Type& root, const KindCommands& cmd, const std::vector<std::string>& path) {
  const kube::Type* t = &root;
  bool multi = false;
  // The names taken so far, used to look up the settings of a list. List and optional steps add
  // nothing to it, so the list of containers is looked up as {"Spec", "Containers"}.
  std::vector<std::string> walked;
  std::string json;
  size_t i = 0;
  // The walk goes on after the last name only while the type is optional, so that an optional text
  // ends as text. In that state only the first case can run, which is why the others may read
  // path[i] without a bounds check.
  while (i < path.size() || t->kind == kube::TypeKind::kOptional) {
    switch (t->kind) {
      case kube::TypeKind::kOptional:
        t = t->elem;
        continue;
      case kube::TypeKind::kRecord: {
        // The path uses the record's field names, such as DiskRefs, while the JSON name comes from
        // the field found, such as diskRefs.
        const kube::Field* f = kube::FindField(*t, path[i]);
        if (f == nullptr) return {"", json, "no field " + path[i] + " in " + std::string(t->name)};
        // A field with an empty JSON name adds nothing to the location. That is how
        // Spec.Containers.EnvFromSecret.SecretRef.LocalObjectReference.Name ends in
        // secretRef.name: LocalObjectReference is walked but leaves no trace.
        if (!f->json.empty()) json += (json.empty() ? "" : ".") + std::string(f->json);
        walked.push_back(path[i++]);
        t = f->type;
        continue;
      }
      case kube::TypeKind::kMap:
        // The name is used as the map key unchanged, so Requests.cpu gives requests.cpu without
        // any check that the key is a known one.
        json += "." + path[i];
        walked.push_back(path[i++]);
        t = t->elem;
        continue;
      // A list uses up no name. For Spec.Containers.Ports.ContainerPort the containers list is
      // singular and gives containers[0], the ports list has the default mode and gives ports[],
      // and the value becomes a list of integer at spec.containers[0].ports[].containerPort.
      case kube::TypeKind::kList: {
        bool add = cmd.field_settings.Get({}, walked).slice_index_mode == "add";
        // Once one list on the way can be added to, the flag stays a list, even if a singular list
        // follows.
        multi = multi || add;
        json += add ? "[]" : "[0]";
        t = t->elem;
        continue;
      }
      case kube::TypeKind::kInt32:
        // Drops whatever names are left. Spec.Autoscaling.MaxLatency.Target relies on it:
        // maxLatency is already a 32-bit integer, so Target is ignored and the location ends at
        // spec.autoscaling.maxLatency.
        i = path.size();
        continue;
      default:
        // Any other type cannot be entered, so names that remain mean a wrong path.
        return {"", json, "names left after " + std::string(kube::KindName(*t))};
    }
  }
  std::string value;
  // Integers of all three widths share one name, because the table describes the kind of value a
  // flag takes and not how it is stored.
  switch (t->kind) {
    case kube::TypeKind::kString:
      value = "text";
      break;
    case kube::TypeKind::kBool:
      value = "bool";
      break;
    case kube::TypeKind::kInt16:
    case kube::TypeKind::kInt32:
    case kube::TypeKind::kInt64:
      value = "integer";
      break;
    case kube::TypeKind::kQuantity:
      value = "quantity";
      break;
    default:
      // A path that stops at a record, list or map reports that type's own name, which then
      // differs from the table's value.
      value = std::string(kube::KindName(*t));
  }
  return {multi ? "list of " + value : value, json, ""};
}

TEST(BuiltinCatalogueTest, PathsResolveInTheTypedRecords) {
  const kube::Scheme& scheme = kube::DefaultScheme();
  const std::vector<Registered> got = AllBindings();
  const std::vector<BindingRow>& want = BindingRows();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Registered& b = got[i];
    SCOPED_TRACE(b.kind + " --" + b.flag + " " + Join(b.arg->path));
    const kube::Type* root = scheme.TypeFor({b.group, b.version, b.kind});
    // Ends the test before the null pointer is followed. A kind in the catalogue that the scheme
    // does not know fails here.
    ASSERT_NE(root, nullptr) << "kind not in the scheme";
    Resolved r = Resolve(*root, *b.cmd, b.arg->path);
    // An empty error means that every name led somewhere. The value and the location are then
    // compared with the row at the same index.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.value, want[i].value);
    EXPECT_EQ(r.json, want[i].json);
  }
  // Kinds without bindings exist in the scheme too (their commands make typed objects).
  for (const auto& [gv, grp] : BuiltinCatalogue().groups()) {
    // Covers kinds such as ServiceAccount and OrgQuota, which the loop above never reaches because
    // they have no bindings.
    for (const auto& [kind, cmd] : grp.cmds) {
      EXPECT_NE(scheme.TypeFor({gv.first, gv.second, kind}), nullptr) << gv.first << "/" << gv.second << " " << kind;
    }
  }
}

TEST(BuiltinCatalogueTest, ResolveReportsAMisspelledPath) {
  // The walk above must be able to fail: a typo on either side shows up.
  const kube::Type* vm = kube::DefaultScheme().TypeFor({kCompute, "v1alpha1", "VirtualMachine"});
  ASSERT_NE(vm, nullptr);
  const KindCommands& cmd = KindOf(kCompute, "v1alpha1", "VirtualMachine");
  // There is no field DiskRef, since the list is called DiskRefs, so the walk stops at the record
  // step.
  EXPECT_NE(Resolve(*vm, cmd, {"Spec", "DiskRef", "Name"}).error, "");
  // PlacementGroup is plain text, so the name left over after it must be reported and not dropped
  // as it would be after a 32-bit integer.
  EXPECT_NE(Resolve(*vm, cmd, {"Spec", "PlacementGroup", "Name"}).error, "");
  // The correct spelling through the same list succeeds, so the first failure above comes from the
  // name and not from the list.
  EXPECT_EQ(Resolve(*vm, cmd, {"Spec", "DiskRefs", "Name"}).value, "list of text");
}

TEST(StorageSwitchTest, OnlyExactlyTrueSelectsV1) {
  struct Row {
    // A null pointer stands for a variable that is not set, as getenv reports it.
    const char* value;
    bool want;
  };
  // The match is exact: no other letter case, no surrounding blanks and no other word for yes
  // turns the switch on.
  for (const Row& r : std::vector<Row>{{nullptr, false},
                                       {"", false},
                                       {"true", true},
                                       {"True", false},
                                       {"TRUE", false},
                                       {"1", false},
                                       {"true ", false},
                                       {" true", false},
                                       {"yes", false}}) {
    // The conditional keeps the null pointer of the first row out of the message stream.
    EXPECT_EQ(ParseV1StorageSwitch(r.value), r.want) << (r.value ? r.value : "(unset)");
  }
}

TEST(StorageSwitchTest, UsesExactlyOneStorageEntry) {
  struct Row {
    std::string group, version;
    bool v1, want;
  };
  // The two storage groups swap with the switch, while a group outside storage is used whichever
  // way it is set.
  const std::vector<Row> rows = {
      {kStoV1, "v1", true, true},      {kStoV1, "v1", false, false},       {kSto, "v1alpha3", true, false},
      {kSto, "v1alpha3", false, true}, {kCompute, "v1alpha1", true, true}, {kCompute, "v1alpha1", false, true},
      {kIam, "v1alpha3", true, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(UsesEntry(r.group, r.version, r.v1), r.want) << r.group << "/" << r.version << " v1=" << r.v1;
  }
  // Counts over the real catalogue instead of a table. Both storage groups have the use word
  // "storage", so two hits would mean the same command twice and none would mean no storage
  // command at all.
  for (bool v1 : {false, true}) {
    int storage = 0;
    for (const GroupVersion& gv : BuiltinCatalogue().order()) {
      if (UsesEntry(gv.first, gv.second, v1) && BuiltinCatalogue().Find(gv.first, gv.second)->use == "storage") {
        ++storage;
      }
    }
    EXPECT_EQ(storage, 1) << "v1=" << v1;
  }
}

// The switch is read from the environment once per process: check it in a
// fresh child process for each setting.
void ExitWithSwitch(const char* value) {
  // Sets or clears the variable before the first call to V1StorageEnabled, since that call settles
  // the answer for the process.
  if (value) {
    setenv("ORBIKA_ENABLE_V1_STORAGE", value, 1);
  } else {
    unsetenv("ORBIKA_ENABLE_V1_STORAGE");
  }
  bool first = V1StorageEnabled();
  // Later changes to the environment are not seen.
  setenv("ORBIKA_ENABLE_V1_STORAGE", first ? "false" : "true", 1);
  // The exit code carries the result to the parent: 11 for on, 10 for off, and 12 when the second
  // call gives another answer than the first. With "True" the first answer is false, the variable
  // is then set to "true", and the code is 10 only if that change goes unnoticed.
  std::exit(V1StorageEnabled() == first ? (first ? 11 : 10) : 12);
}

TEST(StorageSwitchTest, ReadOnceFromTheEnvironment) {
  // In this style the child runs the test binary again from the start instead of going on from a
  // fork, so it has no answer stored by an earlier call in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any output on stderr, so the exit code alone decides.
  EXPECT_EXIT(ExitWithSwitch("true"), testing::ExitedWithCode(11), "");
  EXPECT_EXIT(ExitWithSwitch("True"), testing::ExitedWithCode(10), "");
  EXPECT_EXIT(ExitWithSwitch(nullptr), testing::ExitedWithCode(10), "");
}

}  // namespace
}  // namespace orbika::catalogue
