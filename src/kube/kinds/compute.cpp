/*
 * Describes the compute kinds as constant tables and registers them with a scheme. A record type
 * points at an array of fields and each field at its type, so the tables are built from the leaves
 * up and end in a spec and a status per kind. The kind macros combine these into object and list
 * descriptors, which kKinds pairs with their names and AddToScheme passes on. A trailing true in a
 * field marks it as omitted when empty. Apart from the tables, ToKb turns an amount with a unit
 * into kilobytes.
 */
#include "kube/kinds/compute.h"

#include "kube/kinds/common.h"
#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::compute {

namespace {

using common::kConditionsSet;
using common::kExternalZoneName;

constexpr Type kUnit = NamedString("Unit", kPackage);
constexpr Type kGpuModel = NamedString("GPUModel", kPackage);
constexpr Type kVirtualMachineStatusType = NamedString("VirtualMachineStatusType", kPackage);
constexpr Type kDiskUseKind = NamedString("DiskUseKind", kPackage);
// Unset is kept apart from false. Only the running field of the virtual machine spec uses this;
// bootFrom and attached are plain bools.
constexpr Type kOptBool = OptionalOf(&kBoolType);

// Sizes: {amount int32, unit Unit}, both always written.
constexpr Field kSizeFields[] = {
    {"Amount", "amount", &kInt32Type},
    {"Unit", "unit", &kUnit},
};
// One field array serves these three types and kMemoryAmount below, so a change to it alters disk
// sizes and memory alike. The types differ in name only.
constexpr Type kDiskSize = RecordType("DiskSize", kPackage, kSizeFields);
constexpr Type kDiskSizeOnStatus = RecordType("DiskSizeOnStatus", kPackage, kSizeFields);
constexpr Type kDefaultDiskSize = RecordType("DefaultDiskSize", kPackage, kSizeFields);

// Placements: {zone, omitted when empty}.
constexpr Field kPlacementFields[] = {
    {"Zone", "zone", &kExternalZoneName, true},
};
// Spec and status of a disk, a virtual machine or a placement group share one placement type. The
// zone key must stay as it is, because common::SetPlacementOnStatus copies the value by that key.
constexpr Type kPlacementDisk = RecordType("PlacementDisk", kPackage, kPlacementFields);
constexpr Type kPlacementVirtualMachine = RecordType("PlacementVirtualMachine", kPackage, kPlacementFields);
constexpr Type kPlacementPlacementGroup = RecordType("PlacementPlacementGroup", kPackage, kPlacementFields);

// Here name is always written. The record types further down that omit an empty name have arrays
// of their own and cannot use this one.
constexpr Field kNameFields[] = {
    {"Name", "name", &kStringType},
};

// Disk.
constexpr Type kDiskImageRef = RecordType("DiskImageRef", kPackage, kNameFields);
// The image reference is nested one level deeper than the storage class:
// diskImage.diskImageRef.name against diskStorageClass.name.
constexpr Field kDiskImageInfoFields[] = {
    {"DiskImageRef", "diskImageRef", &kDiskImageRef},
};
constexpr Type kDiskImageInfo = RecordType("DiskImageInfo", kPackage, kDiskImageInfoFields);
constexpr Type kDiskStorageClassInfo = RecordType("DiskStorageClassInfo", kPackage, kNameFields);
// The storage class is the one field without the omit flag, so it is written even when its name is
// empty.
constexpr Field kDiskSpecFields[] = {
    {"Size", "diskSize", &kDiskSize, true},
    {"DiskImage", "diskImage", &kDiskImageInfo, true},
    {"DiskStorageClass", "diskStorageClass", &kDiskStorageClassInfo},
    {"Placement", "placement", &kPlacementDisk, true},
};
constexpr Type kDiskSpec = RecordType("DiskSpec", kPackage, kDiskSpecFields);
// The attachment is omitted when empty, while useKind and vm always appear.
constexpr Field kDiskUseFields[] = {
    {"UseKind", "useKind", &kDiskUseKind},
    {"VM", "vm", &kStringType},
    {"Attachment", "attachment", &kStringType, true},
};
constexpr Type kDiskUse = RecordType("DiskUse", kPackage, kDiskUseFields);
constexpr Type kDiskUses = ListOf(&kDiskUse);
constexpr Field kDiskStatusFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
    {"Size", "diskSize", &kDiskSizeOnStatus, true},
    {"Placement", "placement", &kPlacementDisk, true},
    {"DiskUsage", "diskUsage", &kDiskUses, true},
};
constexpr Type kDiskStatus = RecordType("DiskStatus", kPackage, kDiskStatusFields);

// DiskImage.
constexpr Type kGpuModels = ListOf(&kGpuModel);
constexpr Field kDiskImageSpecFields[] = {
    {"Version", "version", &kInt32Type},
    {"OSImage", "osImage", &kStringType},
    {"OSVersion", "osVersion", &kStringType},
    {"OSArch", "osArch", &kStringType, true},
    {"DefaultSize", "defaultSize", &kDefaultDiskSize},
    {"GPUAffinities", "gpuAffinities", &kGpuModels, true},
};
constexpr Type kDiskImageSpec = RecordType("DiskImageSpec", kPackage, kDiskImageSpecFields);
// Shared by the statuses of disk images and virtual resources; a field added for one would appear
// in both.
constexpr Field kConditionsOnlyFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
};
constexpr Type kDiskImageStatus = RecordType("DiskImageStatus", kPackage, kConditionsOnlyFields);

// VmVirtualResources.
constexpr Field kGpusFields[] = {
    {"Model", "model", &kGpuModel},
    {"Quantity", "quantity", &kInt32Type},
    {"LocalDisk", "localDisk", &kInt32Type},
};
// localDisk is a bare number with no unit beside it, so the JSON form of ToKb does not fit it.
constexpr Type kGpus = RecordType("GPUs", kPackage, kGpusFields);
// vCPUs is 16 bits wide, so at most 32767. The table needs only the address of kMemoryAmount, so
// its definition can follow further down.
constexpr Field kVmVirtualResourcesSpecFields[] = {
    {"VCPUs", "vCPUs", &kInt16Type},
    {"Memory", "memory", &kMemoryAmount},
    {"ProcessorArchitecture", "processorArchitecture", &kStringType},
    {"GPUs", "gpus", &kGpus, true},
};
constexpr Type kVmVirtualResourcesSpec = RecordType("VMVirtualResourcesSpec", kPackage, kVmVirtualResourcesSpecFields);
constexpr Type kVmVirtualResourcesStatus = RecordType("VMVirtualResourcesStatus", kPackage, kConditionsOnlyFields);

// VirtualMachine.
constexpr Field kVmVirtualResourcesRefFields[] = {
    {"VMVirtualResourcesRefName", "vmVirtualResourcesRefName", &kStringType},
};
// The key repeats the type name instead of using name as a disk reference does; the path in the
// spec is vmVirtualResourcesRef.vmVirtualResourcesRefName.
constexpr Type kVmVirtualResourcesRef = RecordType("VMVirtualResourcesRef", kPackage, kVmVirtualResourcesRefFields);
constexpr Field kDiskRefFields[] = {
    {"Name", "name", &kStringType},
    {"BootFrom", "bootFrom", &kBoolType, true},
};
constexpr Type kDiskRef = RecordType("DiskRef", kPackage, kDiskRefFields);
constexpr Type kDiskRefs = ListOf(&kDiskRef);
// A key is a record, not a bare string, so the path to the first one is
// osSettings.ssh.authorizedKeys[0].value.
constexpr Field kVmAuthorizedKeyFields[] = {
    {"Value", "value", &kStringType, true},
};
constexpr Type kVmAuthorizedKey = RecordType("VMAuthorizedKey", kPackage, kVmAuthorizedKeyFields);
constexpr Type kVmAuthorizedKeys = ListOf(&kVmAuthorizedKey);
constexpr Field kVmSshSettingsFields[] = {
    {"AuthorizedKeys", "authorizedKeys", &kVmAuthorizedKeys, true},
};
constexpr Type kVmSshSettings = RecordType("VMSSHSettings", kPackage, kVmSshSettingsFields);
constexpr Field kVmOsSettingsFields[] = {
    {"CloudInitUserData", "cloudInitUserData", &kStringType, true},
    {"SSH", "ssh", &kVmSshSettings, true},
};
constexpr Type kVmOsSettings = RecordType("VMOSSettings", kPackage, kVmOsSettingsFields);
constexpr Field kVmStaticPublicIpv4AddressSettingsFields[] = {
    {"PublicIPRef", "publicIPRef", &kStringType, true},
};
constexpr Type kVmStaticPublicIpv4AddressSettings =
    RecordType("VMStaticPublicIPv4AddressSettings", kPackage, kVmStaticPublicIpv4AddressSettingsFields);
constexpr Field kVmPublicIpv4AddressSettingsFields[] = {
    {"Static", "static", &kVmStaticPublicIpv4AddressSettings, true},
};
constexpr Type kVmPublicIpv4AddressSettings =
    RecordType("VMPublicIPv4AddressSettings", kPackage, kVmPublicIpv4AddressSettingsFields);
constexpr Field kSecurityGroupMembershipRefFields[] = {
    {"Name", "name", &kStringType, true},
};
constexpr Type kSecurityGroupMembershipRef =
    RecordType("SecurityGroupMembershipRef", kPackage, kSecurityGroupMembershipRefFields);
constexpr Type kSecurityGroupMembershipRefs = ListOf(&kSecurityGroupMembershipRef);
// Memberships sit in a record of their own:
// networking.securityGroups.securityGroupMemberships[0].name.
constexpr Field kSecurityGroupSettingsFields[] = {
    {"SecurityGroupMemberships", "securityGroupMemberships", &kSecurityGroupMembershipRefs, true},
};
constexpr Type kSecurityGroupSettings = RecordType("SecurityGroupSettings", kPackage, kSecurityGroupSettingsFields);
constexpr Field kVmNetworkingSettingsFields[] = {
    {"PublicIPv4Address", "publicIPv4Address", &kVmPublicIpv4AddressSettings, true},
    {"SecurityGroups", "securityGroups", &kSecurityGroupSettings, true},
};
constexpr Type kVmNetworkingSettings = RecordType("VMNetworkingSettings", kPackage, kVmNetworkingSettingsFields);
constexpr Field kVirtualMachineSpecFields[] = {
    {"Running", "running", &kOptBool, true},
    {"VMVirtualResourcesRef", "vmVirtualResourcesRef", &kVmVirtualResourcesRef},
    {"DiskRefs", "diskRefs", &kDiskRefs},
    {"PlacementGroup", "placementGroup", &kStringType, true},
    {"OSSettings", "osSettings", &kVmOsSettings, true},
    {"Networking", "networking", &kVmNetworkingSettings, true},
    {"Placement", "placement", &kPlacementVirtualMachine, true},
};
constexpr Type kVirtualMachineSpec = RecordType("VirtualMachineSpec", kPackage, kVirtualMachineSpecFields);
// publicIPv4Address is a string here but a record with a static member in the spec, so code for
// one cannot read the other.
constexpr Field kVmNetworkStatusFields[] = {
    {"PrivateIPv4Address", "privateIPv4Address", &kStringType, true},
    {"PublicIPv4Address", "publicIPv4Address", &kStringType, true},
};
constexpr Type kVmNetworkStatus = RecordType("VMNetworkStatus", kPackage, kVmNetworkStatusFields);
constexpr Field kAttachedDiskStatusFields[] = {
    {"Name", "name", &kStringType, true},
    {"Device", "device", &kStringType, true},
};
constexpr Type kAttachedDiskStatus = RecordType("AttachedDiskStatus", kPackage, kAttachedDiskStatusFields);
constexpr Type kAttachedDiskStatuses = ListOf(&kAttachedDiskStatus);
// One entry of the list on the virtual machine, distinct from the attachment object's own status
// below. attached is always written, so a false value stays visible.
constexpr Field kHotswapDiskAttachmentStatusOnVmFields[] = {
    {"Attachment", "attachment", &kStringType}, {"Disk", "disk", &kStringType},
    {"Attached", "attached", &kBoolType},       {"Serial", "serial", &kStringType, true},
    {"Device", "device", &kStringType, true},   {"Message", "message", &kStringType, true},
};
constexpr Type kHotswapDiskAttachmentStatusOnVm =
    RecordType("HotswapDiskAttachmentStatusOnVM", kPackage, kHotswapDiskAttachmentStatusOnVmFields);
constexpr Type kHotswapDiskAttachmentStatusesOnVm = ListOf(&kHotswapDiskAttachmentStatusOnVm);
// attachedDisks and hotswapDiskAttachments are separate lists with different entry types; only
// virtualMachineStatus is written even when empty.
constexpr Field kVirtualMachineStatusFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
    {"VirtualMachineStatus", "virtualMachineStatus", &kVirtualMachineStatusType},
    {"Networking", "networking", &kVmNetworkStatus, true},
    {"AttachedDisks", "attachedDisks", &kAttachedDiskStatuses, true},
    {"Placement", "placement", &kPlacementVirtualMachine, true},
    {"HotswapDiskAttachments", "hotswapDiskAttachments", &kHotswapDiskAttachmentStatusesOnVm, true},
};
constexpr Type kVirtualMachineStatus = RecordType("VirtualMachineStatus", kPackage, kVirtualMachineStatusFields);

// PlacementGroup.
constexpr Field kPlacementStrategyFields[] = {
    {"Type", "type", &kStringType},
};
constexpr Type kPlacementStrategy = RecordType("PlacementStrategy", kPackage, kPlacementStrategyFields);
constexpr Field kPlacementGroupSpecFields[] = {
    {"Strategy", "strategy", &kPlacementStrategy},
    {"Placement", "placement", &kPlacementPlacementGroup, true},
};
constexpr Type kPlacementGroupSpec = RecordType("PlacementGroupSpec", kPackage, kPlacementGroupSpecFields);
constexpr Field kVirtualMachineMemberStatusFields[] = {
    {"Name", "name", &kStringType, true},
};
constexpr Type kVirtualMachineMemberStatus =
    RecordType("VirtualMachineMemberStatus", kPackage, kVirtualMachineMemberStatusFields);
constexpr Type kVirtualMachineMemberStatuses = ListOf(&kVirtualMachineMemberStatus);
constexpr Field kPlacementGroupStatusFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
    {"VirtualMachines", "virtualMachines", &kVirtualMachineMemberStatuses, true},
    {"Placement", "placement", &kPlacementPlacementGroup, true},
};
constexpr Type kPlacementGroupStatus = RecordType("PlacementGroupStatus", kPackage, kPlacementGroupStatusFields);

// HotswapDiskAttachment.
constexpr Field kHotswapDiskAttachmentSpecFields[] = {
    {"VMRef", "vmRef", &kStringType},
    {"DiskRef", "diskRef", &kStringType},
};
// Both references are plain strings and always written, unlike the name records in a virtual
// machine's diskRefs.
constexpr Type kHotswapDiskAttachmentSpec =
    RecordType("HotswapDiskAttachmentSpec", kPackage, kHotswapDiskAttachmentSpecFields);
constexpr Field kHotswapDiskAttachmentStatusFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
    {"Serial", "serial", &kStringType, true},
};
constexpr Type kHotswapDiskAttachmentStatus =
    RecordType("HotswapDiskAttachmentStatus", kPackage, kHotswapDiskAttachmentStatusFields);

}  // namespace

// Has the same amount and unit members as the disk sizes, so ToKb can read a memory value as well.
constinit const Type kMemoryAmount = RecordType("MemoryAmount", kPackage, kSizeFields);

// Each use names the spec and status types built above and provides the object and list
// descriptors that kKinds takes the addresses of. The last kind needs the second macro because its
// published name, VMVirtualResources, differs from the C++ spelling.
ORBIKA_DEFINE_KIND(DiskImage, kPackage, kDiskImageSpec, kDiskImageStatus)
ORBIKA_DEFINE_KIND(Disk, kPackage, kDiskSpec, kDiskStatus)
ORBIKA_DEFINE_KIND(HotswapDiskAttachment, kPackage, kHotswapDiskAttachmentSpec, kHotswapDiskAttachmentStatus)
ORBIKA_DEFINE_KIND(PlacementGroup, kPackage, kPlacementGroupSpec, kPlacementGroupStatus)
ORBIKA_DEFINE_KIND(VirtualMachine, kPackage, kVirtualMachineSpec, kVirtualMachineStatus)
ORBIKA_DEFINE_KIND_AS(VmVirtualResources, "VMVirtualResources", kPackage, kVmVirtualResourcesSpec,
                      kVmVirtualResourcesStatus)

namespace {
// Registration reads this table alone, so a kind defined above but not entered here is not added
// by AddToScheme. Each kind takes two rows, one for the object and one for its list.
constexpr KindEntry kKinds[] = {
    {"DiskImage", &kDiskImage},
    {"DiskImageList", &kDiskImageList},
    {"Disk", &kDisk},
    {"DiskList", &kDiskList},
    {"HotswapDiskAttachment", &kHotswapDiskAttachment},
    {"HotswapDiskAttachmentList", &kHotswapDiskAttachmentList},
    {"PlacementGroup", &kPlacementGroup},
    {"PlacementGroupList", &kPlacementGroupList},
    {"VirtualMachine", &kVirtualMachine},
    {"VirtualMachineList", &kVirtualMachineList},
    {"VMVirtualResources", &kVmVirtualResources},
    {"VMVirtualResourcesList", &kVmVirtualResourcesList},
};
}  // namespace

void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

// Units are decimal and case-sensitive; an unknown one leaves the factor at 0 and gives 0. 2 GB
// gives 2000000. 3 TB is 3000000000, above the 32-bit limit of 2147483647, and comes out as
// -1294967296. The 64-bit product itself cannot overflow, as the largest amount times 1000000000
// is about 2.1e18.
int32_t ToKb(int32_t amount, std::string_view unit) {
  int64_t factor = 0;
  if (unit == "KB") {
    factor = 1;
  } else if (unit == "MB") {
    factor = 1000;
  } else if (unit == "GB") {
    factor = 1000 * 1000;
  } else if (unit == "TB") {
    factor = 1000 * 1000 * 1000;
  }
  // 32-bit arithmetic wraps; do the product in 64 bits and keep the low half.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(amount) * factor));
}

// Anything but an object with an integer amount and a string unit gives 0, so callers cannot tell
// unusable input from a size of zero. An amount written as 5.0 is a float and gives 0 too.
int32_t ToKb(const nlohmann::ordered_json& m) {
  if (!m.is_object()) return 0;
  auto a = m.find("amount");
  auto u = m.find("unit");
  if (a == m.end() || u == m.end() || !a->is_number_integer() || !u->is_string()) return 0;
  // The amount is narrowed to 32 bits before the conversion: 4294967297 becomes 1.
  return ToKb(static_cast<int32_t>(a->get<int64_t>()), u->get<std::string>());
}

}  // namespace orbika::kube::kinds::compute
