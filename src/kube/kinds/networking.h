#pragma once
// Kinds of networking.orbikalabs.net/v1alpha1: virtual private clouds,
// subnets, security groups, public addresses and external gateways.

#include <string_view>

#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::networking {

inline constexpr std::string_view kGroup = "networking.orbikalabs.net";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kPackage = "orbika/api/networking/v1alpha1";

extern const Type kExternalGateway;
extern const Type kExternalGatewayList;
extern const Type kPublicIp;
extern const Type kPublicIpList;
extern const Type kSecurityGroup;
extern const Type kSecurityGroupList;
extern const Type kSubnet;
extern const Type kSubnetList;
extern const Type kVirtualPrivateCloud;
extern const Type kVirtualPrivateCloudList;

// One entry of a security group's `spec.rules`.
extern const Type kSecurityGroupRule;

// Registers the kinds and their list kinds in the order ExternalGateway,
// PublicIp, SecurityGroup, Subnet, VirtualPrivateCloud, with the standard
// meta kinds.
void AddToScheme(Scheme& scheme);

}  // namespace orbika::kube::kinds::networking
