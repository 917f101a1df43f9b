#pragma once
// Kinds of compute.orbikalabs.net/v1alpha1: disks, disk images, machine size
// profiles, virtual machines, placement groups and hot-swap disk attachments.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::compute {

inline constexpr std::string_view kGroup = "compute.orbikalabs.net";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kPackage = "orbika/api/compute/v1alpha1";

extern const Type kDiskImage;
extern const Type kDiskImageList;
extern const Type kDisk;
extern const Type kDiskList;
extern const Type kHotswapDiskAttachment;
extern const Type kHotswapDiskAttachmentList;
extern const Type kPlacementGroup;
extern const Type kPlacementGroupList;
extern const Type kVirtualMachine;
extern const Type kVirtualMachineList;
extern const Type kVmVirtualResources;
extern const Type kVmVirtualResourcesList;

extern const Type kMemoryAmount;

// Registers the kinds and their list kinds in the order DiskImage, Disk,
// HotswapDiskAttachment, PlacementGroup, VirtualMachine, VmVirtualResources,
// with the standard meta kinds.
void AddToScheme(Scheme& scheme);

// A memory amount in kilobytes, with decimal factors (KB 1, MB 1000,
// GB 1000000, TB 1000000000); 0 for any other unit. The product wraps to
// 32 bits as the 32-bit result type does.
int32_t ToKb(int32_t amount, std::string_view unit);
// The same for a MemoryAmount value in normal form.
int32_t ToKb(const nlohmann::ordered_json& memory_amount);

}  // namespace orbika::kube::kinds::compute
