/*
 * Holds the table of API kinds that discovery and the OpenAPI documents are built from. BuildKinds
 * fills it once through Kind, which derives the singular and plural names, and KcpKinds keeps it
 * for the life of the program. KcpGroupVersions is derived from that table, and the two lookups
 * hand out pointers into it, so the table must not change after it is built.
 */
#include "kcp_kinds.h"

#include <algorithm>
#include <cctype>

#include "http_util.h"

namespace orbika::fakes {
namespace {

// Names that differ only in their domain, such as iam.orbikalabs.net and iam.orbika.com, are
// separate groups, not two versions of one group.
constexpr char kCompute[] = "compute.orbikalabs.net";
constexpr char kNetworking[] = "networking.orbikalabs.net";
constexpr char kIam[] = "iam.orbikalabs.net";
constexpr char kIamV1[] = "iam.orbika.com";
constexpr char kStorage[] = "storage.orbikalabs.net";
constexpr char kStorageV1[] = "storage.orbika.com";
constexpr char kQuotas[] = "quotas.orbikalabs.net";
constexpr char kRun[] = "run.orbikalabs.net";

// Sets only what follows from the arguments; scope and has_conditions keep their defaults
// (namespaced, with conditions) until BuildKinds changes them.
KcpKind Kind(std::string group, std::string version, std::string kind, std::vector<KcpColumn> columns = {},
             std::vector<std::string> short_names = {}) {
  KcpKind k;
  k.group = std::move(group);
  k.version = std::move(version);
  k.kind = std::move(kind);
  k.singular = ToLower(k.kind);
  // Plain English plurals are enough for these names; "...resources" is
  // already plural.
  const std::string& s = k.singular;
  // Only a 'y' after a consonant turns into "ies". In "externalgateway" an 'a' stands before it,
  // so the last branch makes "externalgateways". The size test keeps s.size() - 2 from wrapping
  // around on a one-letter name.
  if (s.size() > 1 && s.back() == 'y' && std::string("aeiou").find(s[s.size() - 2]) == std::string::npos) {
    k.resource = s.substr(0, s.size() - 1) + "ies";
  } else if (s.ends_with("resources")) {
    k.resource = s;
  } else if (s.ends_with("s") || s.ends_with("x") || s.ends_with("sh") || s.ends_with("ch")) {
    k.resource = s + "es";
  } else {
    k.resource = s + "s";
  }
  k.columns = std::move(columns);
  k.short_names = std::move(short_names);
  return k;
}

// The order here is the order of every list derived from the table. Keep the kinds of one group
// together, because ApiGroupList merges only neighbouring entries of a group.
std::vector<KcpKind> BuildKinds() {
  std::vector<KcpKind> kinds;
  auto add = [&](KcpKind k) { kinds.push_back(std::move(k)); };

  add(Kind("", "v1", "Namespace", {{"STATUS", "status.phase", ""}}, {"ns"}));
  // Changes the kind just added, so these lines must directly follow its add call. Namespace is
  // the one cluster-scoped kind in the table.
  kinds.back().namespaced = false;
  kinds.back().has_conditions = false;
  add(Kind("", "v1", "Secret", {{"TYPE", "type", ""}}));
  kinds.back().has_conditions = false;
  add(Kind("", "v1", "ConfigMap", {}, {"cm"}));
  kinds.back().has_conditions = false;

  add(Kind(kCompute, "v1alpha1", "DiskImage",
           {{"OS", "spec.osImage", ""}, {"OS-VERSION", "spec.osVersion", ""}, {"SIZE", "spec.defaultSize", "size"}}));
  add(Kind(kCompute, "v1alpha1", "Disk",
           {{"SIZE", "spec.diskSize", "size"},
            {"IMAGE", "spec.diskImage.diskImageRef.name", ""},
            {"ZONE", "spec.placement.zone", ""}}));
  add(Kind(kCompute, "v1alpha1", "HotswapDiskAttachment", {{"VM", "spec.vmRef", ""}, {"DISK", "spec.diskRef", ""}}));
  add(Kind(kCompute, "v1alpha1", "PlacementGroup", {{"STRATEGY", "spec.strategy.type", ""}}));
  add(Kind(kCompute, "v1alpha1", "VirtualMachine",
           {{"RESOURCES", "spec.vmVirtualResourcesRef.vmVirtualResourcesRefName", ""},
            {"STATUS", "status.virtualMachineStatus", ""},
            {"PRIVATE-IP", "status.networking.privateIPv4Address", ""}},
           {"vm"}));
  add(Kind(
      kCompute, "v1alpha1", "VMVirtualResources",
      {{"VCPUS", "spec.vCPUs", ""}, {"MEMORY", "spec.memory", "size"}, {"ARCH", "spec.processorArchitecture", ""}}));

  add(Kind(kNetworking, "v1alpha1", "ExternalGateway", {{"ZONE", "spec.placement.zone", ""}}));
  add(Kind(kNetworking, "v1alpha1", "PublicIP", {{"ADDRESS", "status.publicIPv4Address", ""}}));
  add(Kind(kNetworking, "v1alpha1", "SecurityGroup", {}));
  add(Kind(kNetworking, "v1alpha1", "Subnet",
           {{"VPC", "spec.vpcRef.name", ""},
            {"CIDR", "spec.ipv4CidrBlock.block", ""},
            {"ZONE", "spec.placement.zone", ""}}));
  add(Kind(kNetworking, "v1alpha1", "VirtualPrivateCloud", {}, {"vpc"}));

  for (const char* kind :
       {"Member", "Organization", "OrgPermissionSet", "PermissionSet", "ResourceGroup", "ServiceAccount"}) {
    std::vector<KcpColumn> columns;
    // The string_view makes this compare the text; two plain const char* would be compared by
    // address.
    if (std::string_view(kind) == "Member") columns = {{"EMAIL", "spec.email", ""}};
    if (std::string_view(kind) == "ResourceGroup") columns = {{"PATH", "status.fullPath", ""}};
    add(Kind(kIam, "v1alpha3", kind, std::move(columns)));
  }
  for (const char* kind : {"Member", "Organization", "OrgPermissionSet", "PermissionSet", "Project"}) {
    add(Kind(kIamV1, "v1", kind));
  }
  // Bucket is served by two groups with different columns, so the resource name "buckets" alone
  // does not identify a kind.
  add(Kind(kStorage, "v1alpha3", "Bucket", {{"URL", "status.bucketUrl", ""}}));
  add(Kind(kStorageV1, "v1", "Bucket", {{"RETENTION", "spec.objectRetentionMode", ""}}));
  add(Kind(kStorageV1, "v1", "BucketServiceAccount", {}));
  add(Kind(kQuotas, "v1alpha1", "OrgQuota", {}));
  add(Kind(kRun, "v1alpha2", "Service", {{"URL", "status.url", ""}}));
  return kinds;
}

}  // namespace

const std::vector<KcpKind>& KcpKinds() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::vector<KcpKind> kKinds = BuildKinds();
  return kKinds;
}

const std::vector<KcpGroupVersion>& KcpGroupVersions() {
  static const std::vector<KcpGroupVersion> kVersions = [] {
    std::vector<KcpGroupVersion> out;
    for (const auto& k : KcpKinds()) {
      if (k.group.empty()) continue;
      // Keeps the first appearance of each pair, so the versions come out in table order.
      bool seen = std::any_of(out.begin(), out.end(), [&](const KcpGroupVersion& gv) {
        return gv.group == k.group && gv.version == k.version;
      });
      if (!seen) out.push_back({k.group, k.version});
    }
    return out;
  }();
  return kVersions;
}

// The pointers stay valid because the static table is never resized. An unknown group/version
// gives an empty list.
std::vector<const KcpKind*> KindsOf(std::string_view group, std::string_view version) {
  std::vector<const KcpKind*> out;
  for (const auto& k : KcpKinds()) {
    if (k.group == group && k.version == version) out.push_back(&k);
  }
  return out;
}

// Matches the lower-case plural exactly; singular and short names such as "vm" are not looked at.
// Null when nothing matches.
const KcpKind* FindKindByResource(std::string_view group, std::string_view version, std::string_view resource) {
  for (const auto& k : KcpKinds()) {
    if (k.group == group && k.version == version && k.resource == resource) return &k;
  }
  return nullptr;
}

}  // namespace orbika::fakes
