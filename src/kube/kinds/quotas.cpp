/*
 * Describes the organization quota kind at compile time and registers it with a Scheme. The spec
 * holds the limits and the status holds the usage, each split into nested records by area. The two
 * sides share the GPU map and the public address field table, but otherwise have their own field
 * lists. AddToScheme is the only function and passes the kind and its list to the scheme before
 * adding the meta kinds.
 */
#include "kube/kinds/quotas.h"

#include "kube/kinds/compute.h"
#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::quotas {

namespace {

// Declared under the compute package rather than this one, so the type's qualified identity is
// that of the compute API.
constexpr Type kGpuModel = NamedString("GPUModel", compute::kPackage);
// Maps a GPU model name to a count. Limits and usage both use this map, so the two can be compared
// key by key.
constexpr Type kGpuCounts = MapOf(&kGpuModel, &kInt64Type);

constexpr Field kComputeQuotasFields[] = {
    {"VCPUs", "vCPUs", &kInt64Type, true},
    {"Memory", "memory", &kStringType, true},
    {"BlockStorage", "blockStorage", &kStringType, true},
    {"GPUs", "gpus", &kGpuCounts, true},
};
constexpr Type kComputeQuotas = RecordType("ComputeQuotas", kPackage, kComputeQuotasFields);
// Serves both NetworkingQuotas and NetworkingUsage; a new member here becomes a limit and a usage
// figure at once.
constexpr Field kPublicIpsFields[] = {
    {"PublicIPs", "publicIPs", &kInt64Type, true},
};
constexpr Type kNetworkingQuotas = RecordType("NetworkingQuotas", kPackage, kPublicIpsFields);
constexpr Field kObjectStorageQuotasFields[] = {
    {"TotalSize", "totalSize", &kStringType, true},
};
constexpr Type kObjectStorageQuotas = RecordType("ObjectStorageQuotas", kPackage, kObjectStorageQuotasFields);
constexpr Field kQuotasFields[] = {
    {"Compute", "compute", &kComputeQuotas, true},
    {"Networking", "networking", &kNetworkingQuotas, true},
    {"ObjectStorage", "objectStorage", &kObjectStorageQuotas, true},
};
constexpr Type kQuotas = RecordType("Quotas", kPackage, kQuotasFields);
constexpr Field kOrgQuotaSpecFields[] = {
    {"Quotas", "quotas", &kQuotas, true},
};
constexpr Type kOrgQuotaSpec = RecordType("OrgQuotaSpec", kPackage, kOrgQuotaSpecFields);

// Memory and block storage each appear twice, as an integer whose unit is in the key and as a
// string. The descriptor doesn't link the two forms, so code that updates one has to update the
// other.
constexpr Field kComputeUsageFields[] = {
    {"VCPUs", "vCPUs", &kInt64Type, true},
    {"MemoryInKiBs", "memoryInKiBs", &kInt64Type, true},
    {"Memory", "memory", &kStringType, true},
    {"BlockStorageInMBs", "blockStorageInMBs", &kInt64Type, true},
    {"BlockStorage", "blockStorage", &kStringType, true},
    {"GPUs", "gpus", &kGpuCounts, true},
};
constexpr Type kComputeUsage = RecordType("ComputeUsage", kPackage, kComputeUsageFields);
constexpr Type kNetworkingUsage = RecordType("NetworkingUsage", kPackage, kPublicIpsFields);
// Usage has no counterpart to the objectStorage limit of the spec, so code that walks both sides
// can't expect matching members.
constexpr Field kQuotaUsageFields[] = {
    {"Compute", "compute", &kComputeUsage, true},
    {"Networking", "networking", &kNetworkingUsage, true},
};
constexpr Type kQuotaUsage = RecordType("QuotaUsage", kPackage, kQuotaUsageFields);
constexpr Field kOrgQuotaStatusFields[] = {
    {"QuotaUsage", "quotaUsage", &kQuotaUsage, true},
};
constexpr Type kOrgQuotaStatus = RecordType("OrgQuotaStatus", kPackage, kOrgQuotaStatusFields);

}  // namespace

ORBIKA_DEFINE_KIND(OrgQuota, kPackage, kOrgQuotaSpec, kOrgQuotaStatus)

namespace {
// The list kind has its own entry, since the scheme is given no rule here for deriving it from
// OrgQuota.
constexpr KindEntry kKinds[] = {
    {"OrgQuota", &kOrgQuota},
    {"OrgQuotaList", &kOrgQuotaList},
};
}  // namespace

void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

}  // namespace orbika::kube::kinds::quotas
