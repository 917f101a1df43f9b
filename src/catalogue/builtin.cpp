/*
 * Builds the built-in command catalogue in code: for seven group-version entries it records help
 * texts, verb switches, flag bindings and field settings. One Fill function per entry registers
 * the group and then opens a KindEntry per kind, whose chained calls go straight to the Catalogue,
 * so source order is the order in which groups and flags are kept. BuiltinCatalogue runs all of
 * them once, on first use, and hands out the same read-only object from then on. Beside it stand
 * the storage switch, read once from the environment, and UsesEntry, which takes such a choice to
 * pick between the two storage entries.
 */
#include "catalogue/builtin.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "util/text.h"

namespace orbika::catalogue {
namespace {

// Flag takes both as plain bools, required first and update second, so a swapped pair still
// compiles and silently changes which command the rule applies to.
constexpr bool kReq = true, kOpt = false;    // Required
constexpr bool kUpd = true, kNoUpd = false;  // update_allowed

// Turns "Spec.Size.Amount" into the names Spec, Size and Amount. AddFieldSettings joins the names
// with dots again to form its key, so a single name cannot itself contain a dot.
std::vector<std::string> SplitPath(std::string_view dotted) { return util::Split(dotted, '.'); }

// A group template; Use stays empty (derived from the API group).
CommandGroup Group(std::vector<std::string> aliases, std::string short_desc) {
  // AddGroup keeps the name it derived when the template's Use is empty, so compute.orbikalabs.net
  // is offered as "compute" without being spelled out here.
  CommandGroup t;
  t.aliases = std::move(aliases);
  t.short_description = std::move(short_desc);
  return t;
}

// A kind template. `verbs` holds the letters of the generated verbs: C create,
// U update, D delete, L list, S show. Use stays empty (the lower-cased kind).
KindCommands Kind(std::string_view verbs, std::vector<std::string> aliases, std::string short_desc = {},
                  std::string long_desc = {}, std::string example = {}) {
  // InitEntry starts a kind with all five verbs on and AddKind then copies all five switches, so a
  // letter left out here is what turns a verb off: "LS" leaves create, update and delete off. The
  // letters may come in any order, count in upper case only, and an unknown one is ignored.
  KindCommands t;
  t.aliases = std::move(aliases);
  t.short_description = std::move(short_desc);
  t.long_description = std::move(long_desc);
  t.example = std::move(example);
  t.gen_create = verbs.find('C') != std::string_view::npos;
  t.gen_update = verbs.find('U') != std::string_view::npos;
  t.gen_delete = verbs.find('D') != std::string_view::npos;
  t.gen_list = verbs.find('L') != std::string_view::npos;
  t.gen_show = verbs.find('S') != std::string_view::npos;
  t.is_cluster_wide = false;
  return t;
}

// Registers one kind and then, in call order, its field settings and bindings.
class KindEntry {
 public:
  // The group and version are kept as references and must outlive the whole call chain, which is
  // why the Fill functions hold them in the locals g and v. A KindEntry with a name of its own,
  // built from string literals, would refer to dead temporaries after its declaration. The kind is
  // registered at once, so one without flags needs nothing but this constructor.
  KindEntry(Catalogue& c, const std::string& group, const std::string& version, std::string kind,
            const KindCommands& tmpl)
      : c_(c), group_(group), version_(version), kind_(std::move(kind)) {
    c_.AddKind(group_, version_, kind_, tmpl);
  }

  // Makes a walk address only the first element of the list at `path`, instead of one element per
  // flag value; TypeOf then does not count that list as a reason to make the flag repeatable. The
  // path is that of the list itself, not of a field in its elements: Spec.Containers, not
  // Spec.Containers.Image.
  KindEntry& Singular(std::string_view path) {
    c_.AddFieldSettings(group_, version_, kind_, SplitPath(path), FieldSettings{.slice_index_mode = "singular"});
    return *this;
  }

  // Adds a binding and never replaces one: a second call with the same flag name makes that flag
  // feed a second field as well, as `env` and `owner` do. A non-empty pattern needs exactly one
  // capture group, because CreateAndConvertVal returns an error for any other number.
  KindEntry& Flag(const std::string& flag, std::string shorthand, bool required, bool update, std::string_view path,
                  DefaultValue def, std::string pattern, std::string description,
                  std::vector<std::string> values = {}) {
    // Designated initializers must follow the declaration order of FlagBinding, so a member added
    // to the struct has to be named here in the same position.
    c_.AddArg(group_, version_, kind_, flag,
              FlagBinding{.short_hand = std::move(shorthand),
                          .description = std::move(description),
                          .default_value = std::move(def),
                          .required = required,
                          .update_allowed = update,
                          .path = SplitPath(path),
                          .pattern = std::move(pattern),
                          .values = std::move(values)});
    return *this;
  }

 private:
  Catalogue& c_;
  const std::string& group_;
  const std::string& version_;
  std::string kind_;
};

using I = std::int64_t;
// Stands for "no default". CastDefault turns it into the zero value of the flag's type: false, 0
// or the empty text, or an empty list for a repeatable flag. Other defaults are written with their
// exact type, such as I{8080} or std::string("100m"), because the variant alternative must match
// the flag's kind.
const DefaultValue kNone{};

void FillCompute(Catalogue& c) {
  const std::string g = "compute.orbikalabs.net", v = "v1alpha1";
  c.AddGroup(g, v, Group({}, "Compute management commands"));

  // The unit's pattern ends in ")?$", so the empty text that a text flag without a default starts
  // with matches too and is stored as empty text. OfferedValues reads the same pattern as the four
  // words KB, MB, GB and TB, so a unit added to it is both accepted and offered.
  KindEntry(c, g, v, "Disk", Kind("CDLS", {}))
      .Flag("disk-size-amount", "", kOpt, kNoUpd, "Spec.Size.Amount", kNone, "",
            "The size of the disk, in the related unit.")
      .Flag("disk-size-unit", "", kOpt, kNoUpd, "Spec.Size.Unit", kNone, "^(KB|MB|GB|TB)?$", "One of KB,MB,GB,TB")
      .Flag("disk-image", "", kOpt, kNoUpd, "Spec.DiskImage.DiskImageRef.Name", kNone, "", "The name of the DiskImage.")
      .Flag("disk-storage-class", "", kReq, kNoUpd, "Spec.DiskStorageClass.Name", kNone, "^(persistent)?$",
            "The name of the DiskStorageClass.  One of: persistent");

  KindEntry(c, g, v, "PlacementGroup",
            Kind("CDLS", {"pg"}, "PlacementGroup management commands", "", "orbika compute placementgroup create pg1"))
      .Flag("strategy", "", kReq, kNoUpd, "Spec.Strategy.Type", kNone, "",
            "Describes how the virtual machines inside a placement group should be distributed.");

  // The disk and boot-from flags fill two fields below Spec.DiskRefs. Where that is a list in mode
  // "add", item j of each flag lands in element j: disks a and b with boot-from values true and
  // false give the elements (a, true) and (b, false). At creation this pairing depends on both
  // flags having the same number of values, since PrepareAddList keeps an existing list only when
  // its length fits.
  KindEntry(c, g, v, "VirtualMachine", Kind("CUDLS", {"vm"}))
      .Flag("running", "", kOpt, kUpd, "Spec.Running", true, "", "Determines whether the VM should be running or not")
      .Singular("Spec.Running")
      .Flag("vm-virtual-resources-ref", "", kReq, kNoUpd, "Spec.VMVirtualResourcesRef.VMVirtualResourcesRefName", kNone,
            "",
            "The name of a VMVirtualResources resource, which defines the number of vCPUs,\n"
            "memory and the processor architecture that this VM will use.\n"
            "e.g. 'test.xs' or 'a1a.l'. It generally has the form <series>.<size>\n"
            "where series is one of, but not limited to 'a1a', 'c1a', or 'm1a' and size\n"
            "is one of 'xs', 's', 'm', 'l', 'xl', or '2xl'.\n"
            "See the documentation for an authoritative list of supported profiles.")
      .Flag("disk", "", kReq, kUpd, "Spec.DiskRefs.Name", kNone, "",
            "Name of Disk to attach to VM.  Multiple Disks can be added by using the disk flag multiple times.")
      .Flag("boot-from", "", kReq, kNoUpd, "Spec.DiskRefs.BootFrom", kNone, "",
            "Whether this Disk should be booted from.  This must be specified for every disk.")
      .Flag("placement-group", "", kOpt, kUpd, "Spec.PlacementGroup", kNone, "",
            "Name of the placement group to use for this VM")
      .Flag("cloud-init-user-data", "", kOpt, kNoUpd, "Spec.OSSettings.CloudInitUserData", kNone, "",
            "CloudInit user data passed to the VM. This is either a base64 string or multi-line string.")
      .Flag("ssh-authorized-key", "", kOpt, kNoUpd, "Spec.OSSettings.SSH.AuthorizedKeys.Value", kNone, "",
            "Public key to provision into the VM as an authorized key on first boot. Can be supplied multiple "
            "times to add multiple keys")
      .Flag("public-ip", "", kOpt, kUpd, "Spec.Networking.PublicIPv4Address.Static.PublicIPRef", kNone, "",
            "Sets the public IP that will be assigned to this VM")
      .Flag("security-group", "", kOpt, kUpd, "Spec.Networking.SecurityGroups.SecurityGroupMemberships.Name", kNone, "",
            "A security group the VM belongs to. Can be supplied multiple times to join multiple security groups");
}

void FillIam(Catalogue& c) {
  const std::string g = "iam.orbikalabs.net", v = "v1alpha3";
  c.AddGroup(g, v, Group({}, "IAM management commands"));
  // The temporary's constructor does all the work for these two kinds, as they have no flag
  // bindings. ResourceGroup lacks the letter U, so its update switch stays off.
  KindEntry(c, g, v, "ResourceGroup", Kind("CDLS", {"rg"}));
  KindEntry(c, g, v, "ServiceAccount", Kind("CUDLS", {"sa"}));
}

void FillNetworking(Catalogue& c) {
  const std::string g = "networking.orbikalabs.net", v = "v1alpha1";
  c.AddGroup(g, v, Group({}, "Networking management commands"));

  // With Spec.VpcRef singular, Spec.VpcRef.Name means the first element wherever VpcRef is a list,
  // and the vpc flag takes one name instead of several. The setting covers that path alone; it is
  // not inherited by lists further down.
  KindEntry(c, g, v, "ExternalGateway",
            Kind("LS", {}, "ExternalGateway management commands",
                 "External Gateways provide a way to connect a set of subnets inside a VPC to the public internet.",
                 "orbika networking externalgateway list"))
      .Singular("Spec.VpcRef")
      .Flag("vpc", "", kReq, kNoUpd, "Spec.VpcRef.Name", kNone, "", "The name of the VPC.")
      .Flag("home-subnet", "", kReq, kNoUpd, "Spec.HomeSubnet.Name", kNone, "",
            "The name of an existing subnet in this VPC. On this subnet the external gateway will reserve and use "
            "the penultimate IP. All external traffic originating from all subnets that use this external gateway "
            "will first be routed to this IP before being routed to public internet. Deleting the subnet therefore, "
            "is blocked, if there is an external gateway residing in the subnet.");

  KindEntry(c, g, v, "PublicIP",
            Kind("CUDLS", {}, "Public IP address management commands", "",
                 "orbika networking publicip create publicip-name"));

  KindEntry(
      c, g, v, "SecurityGroup",
      Kind("CDLS", {"sg"}, "SecurityGroup management commands", "", "orbika networking securitygroup create sg1"));

  KindEntry(c, g, v, "Subnet", Kind("LS", {}, "Subnet management commands", "", "orbika networking subnet list"))
      .Singular("Spec.VpcRef")
      .Flag("vpc", "", kReq, kNoUpd, "Spec.VpcRef.Name", kNone, "", "The name of the VPC.")
      .Flag("ipv4-cidr-block", "", kReq, kNoUpd, "Spec.Ipv4CidrBlock.Block", kNone, "", "IPv4 CIDR range.");

  KindEntry(c, g, v, "VirtualPrivateCloud",
            Kind("LS", {"vpc"}, "Virtual private cloud management commands", "",
                 "orbika networking virtualprivatecloud list"));
}

void FillQuotas(Catalogue& c) {
  const std::string g = "quotas.orbikalabs.net", v = "v1alpha1";
  c.AddGroup(g, v, Group({}, "Quota management commands"));
  KindEntry(c, g, v, "OrgQuota", Kind("L", {"quotas"}, "Quota management commands", "", "orbika quotas orgquota list"))
      .Singular("Spec.Quotas");
}

// The two env bindings split one value into two fields: from LOG=info the first pattern captures
// LOG for Name and the second captures info for Value. If Env is a list in mode "add", the list
// prepared for the first binding already has the right length for the second, so both halves meet
// in the same element. A value without "=" matches neither pattern and gives an error.
void FillRun(Catalogue& c) {
  const std::string g = "run.orbikalabs.net", v = "v1alpha2";
  c.AddGroup(g, v, Group({}, "Run management commands"));

  // Every container flag addresses the first and only container.
  KindEntry(c, g, v, "Service", Kind("CUDLS", {"svc"}))
      .Singular("Spec.Containers")
      .Flag("image", "i", kReq, kUpd, "Spec.Containers.Image", kNone, "", "OCI image reference to container image.")
      .Flag("port", "p", kOpt, kUpd, "Spec.Containers.Ports.ContainerPort", I{8080}, "",
            "Ports represents a network port in a single container.")
      .Flag("env", "e", kOpt, kUpd, "Spec.Containers.Env.Name", kNone, "(.+)=.+",
            "A list of environment variables present in the container in the form 'key=value'.")
      .Flag("env", "e", kOpt, kUpd, "Spec.Containers.Env.Value", kNone, ".+=(.+)",
            "Env is the list of environment variables to set in the container.")
      .Flag("env-from-secret", "", kOpt, kNoUpd, "Spec.Containers.EnvFromSecret.SecretRef.LocalObjectReference.Name",
            kNone, "(.+)",
            "Secret whose elements will be mounted as environment variables in the container.\n"
            "For S3 bucket credentials, this will be 'access-key', 'secret-key' and 'endpoint'.")
      .Flag("cpu-request", "", kOpt, kNoUpd, "Spec.Containers.Resources.Requests.cpu", std::string("100m"), "",
            "The amount of CPU to request from the scheduler")
      .Flag("memory-request", "", kOpt, kNoUpd, "Spec.Containers.Resources.Requests.memory", std::string("256Mi"), "",
            "The amount of memory to request from the scheduler")
      .Flag("cpu-limit", "", kOpt, kNoUpd, "Spec.Containers.Resources.Limits.cpu", std::string("100m"), "",
            "The maximum amount of CPU the container will ever be able to use")
      .Flag("memory-limit", "", kOpt, kNoUpd, "Spec.Containers.Resources.Limits.memory", std::string("256Mi"), "",
            "The maximum amount of memory the container will ever be able to use")
      // MaxLatency is itself the integer; the trailing Target is passed over.
      .Flag("latency-goal", "", kOpt, kUpd, "Spec.Autoscaling.MaxLatency.Target", kNone, "",
            "The target latency in milliseconds");
}

// This group and the one in FillStorageV1alpha3 are both cut at the first dot to the name
// "storage" and share the alias "sto". They can therefore not stand side by side as commands;
// UsesEntry lets just one of them through for a given switch value.
void FillStorageV1(Catalogue& c) {
  const std::string g = "storage.orbika.com", v = "v1";
  c.AddGroup(g, v, Group({"sto"}, "Object Storage management commands"));

  // The braced list at the end of a Flag call is what OfferedValues returns unchanged. The
  // retention mode has no pattern to derive words from, so without that list completion would
  // treat it as free, as it does for default-object-locking-mode.
  KindEntry(c, g, v, "Bucket", Kind("US", {"bu"}))
      .Flag("object-retention-mode", "", kOpt, kUpd, "Spec.ObjectRetentionMode", kNone, "",
            "ObjectRetentionMode controls how object retention is managed. If not explicitly set, the\n"
            "default is `Disabled`, meaning that no version history is kept for objects, and objects\n"
            "can not be locked. If the retention mode is ever set to some value other than `Disabled`,\n"
            "it can never be set to `Disabled` again. If the mode is set to `Locking`, object locking\n"
            "features are enabled. Object locking means that objects can be locked for a duration of time\n"
            "from being modified and/or deleted. When the `Locking` mode is set, the `DefaultObjectLocking`\n"
            "property can be used to configure default locking behavior.\n"
            "Can be set to one of: [Disabled, Suspended, Versioned, Locking].",
            {"Disabled", "Suspended", "Versioned", "Locking"})
      .Flag("default-object-locking-mode", "", kOpt, kUpd, "Spec.DefaultObjectLocking.Mode", kNone, "",
            "Mode defines what type of protection is applied on objects by default\n"
            "when object locking is enabled.")
      .Flag("default-object-locking-duration-days", "", kOpt, kUpd, "Spec.DefaultObjectLocking.DurationDays", kNone, "",
            "DurationDays specifies the default duration (in days) that objects are locked,\n"
            "when object locking is enabled and no other value is explicitly provided.");

  KindEntry(c, g, v, "BucketServiceAccount", Kind("CUDLS", {"bsa"}));
}

void FillStorageV1alpha3(Catalogue& c) {
  const std::string g = "storage.orbikalabs.net", v = "v1alpha3";
  c.AddGroup(g, v, Group({"sto"}, "Storage management commands"));

  // One --owner value (User.alice) sets both the kind and the name of an owner.
  KindEntry(c, g, v, "Bucket", Kind("US", {"bu"}))
      .Flag("owner", "o", kOpt, kUpd, "Spec.Owners.Kind", kNone, "(^[^.]*)",
            "Kind represents the kind of owner we are talking about, currently this may be either "
            "\"User.[username]\" or \"ServiceAccount.[accountname]\"")
      .Flag("owner", "o", kOpt, kUpd, "Spec.Owners.Name", kNone, "^[^.]*\\.(.+)",
            "Name represents the name of the object of the referred to kind, living in the same namespace as the "
            "bucket")
      .Flag("object-versioning-mode", "", kOpt, kUpd, "Spec.ObjectVersioningMode", kNone, "",
            "ObjectVersioningMode controls how versioning of objects behave. If not explicitly set,\n"
            "the default behavior depends on whether or not object locking is enabled. If object\n"
            "locking is enabled, then object versioning mode is enforced to `Enabled`. If\n"
            "object locking is disabled, the default mode is `Disabled`. If versioning is ever\n"
            "set to either `Enabled` or `Suspended`, then it can not be reset back to `Disabled`\n"
            "again.",
            {"Disabled", "Suspended", "Enabled"})
      .Flag("enable-object-lock", "", kOpt, kNoUpd, "Spec.EnableObjectLock", kNone, "",
            "Enable object in the bucket to be configured with object lock")
      .Flag("default-object-retention-mode", "", kOpt, kUpd, "Spec.DefaultObjectLockRetention.Mode", kNone, "",
            "Mode defines what type of protection is applied on objects when object lock is enabled.",
            {"S3Governance", "S3Compliance"})
      .Flag("default-object-retention-period-count", "", kOpt, kUpd, "Spec.DefaultObjectLockRetention.Period.Count",
            kNone, "", "Count is how long the period is, in the provided `Unit`.")
      .Flag("default-object-retention-period-unit", "", kOpt, kUpd, "Spec.DefaultObjectLockRetention.Period.Unit",
            kNone, "", "Unit is the unit for the period, either Days or Years.", {"Days", "Years"});
}

}  // namespace

// Expects a catalogue that has not been filled yet. Groups and kinds would merely be overwritten
// by a second run, but AddArg appends, so each flag would end up with its bindings twice. The call
// order here is what Catalogue::order() reports.
void FillBuiltin(Catalogue& c) {
  FillCompute(c);
  FillIam(c);
  FillNetworking(c);
  FillQuotas(c);
  FillRun(c);
  FillStorageV1(c);
  FillStorageV1alpha3(c);
}

const Catalogue& BuiltinCatalogue() {
  // A function-local static is initialized once even when several threads arrive together, and the
  // lambda lets the catalogue be filled while still mutable and become const afterwards.
  // References and pointers into it stay valid until static objects are destroyed at exit.
  static const Catalogue kCatalogue = [] {
    Catalogue c;
    FillBuiltin(c);
    return c;
  }();
  return kCatalogue;
}

// The first call may also build the catalogue. Kind() sets the mark to false in its templates, so
// a cluster-wide kind needs its template changed before it is handed to KindEntry.
bool IsClusterWide(const std::string& group, const std::string& version, const std::string& kind) {
  return BuiltinCatalogue().IsClusterWide(group, version, kind);
}

// The null test must come first, since std::strcmp on a null pointer is undefined and std::getenv
// returns null for an unset variable.
bool ParseV1StorageSwitch(const char* value) { return value != nullptr && std::strcmp(value, "true") == 0; }

bool V1StorageEnabled() {
  // Kept for the life of the process, so that the choice of storage entry cannot change between
  // two calls; setting the variable after the first call has no effect.
  static const bool kEnabled = ParseV1StorageSwitch(std::getenv("ORBIKA_ENABLE_V1_STORAGE"));
  return kEnabled;
}

// rfind with position 0 is a prefix test, and the dot in it keeps a group such as
// "storages.example" out. With the switch on, v1 gives true == true and is used, while v1alpha3
// gives false == true and is not; with the switch off both results turn round.
bool UsesEntry(const std::string& group, const std::string& version, bool v1_storage) {
  if (group.rfind("storage.", 0) != 0) return true;
  return (version == "v1") == v1_storage;
}

}  // namespace orbika::catalogue
