/*
 * Builds the compile-time descriptors of the networking kinds and registers them with a Scheme.
 * Field tables give a member's name, its JSON key and the descriptor of its type, and records and
 * lists refer to one another by address, so the constants run from the leaves up to a spec and a
 * status. The kind macros then wrap a spec and status pair in a top-level record and a matching
 * list record. AddToScheme hands the resulting name table to the scheme and adds the standard meta
 * kinds. No descriptor needs work at run time; registration happens when a caller invokes
 * AddToScheme.
 */
#include "kube/kinds/networking.h"

#include "kube/kinds/common.h"
#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::networking {

namespace {

using common::kConditionsSet;
using common::kExternalZoneName;

constexpr Type kDirection = NamedString("Direction", kPackage);
constexpr Type kProtocol = NamedString("Protocol", kPackage);
constexpr Type kIpRangeOrSingleIp = NamedString("IPRangeOrSingleIP", kPackage);
constexpr Type kIpRanges = ListOf(&kIpRangeOrSingleIp);

// Shared by PlacementExternalGateway and PlacementSubnet. The two stay separate named records, but
// a field added here appears in both.
constexpr Field kPlacementFields[] = {
    {"Zone", "zone", &kExternalZoneName, true},
};
// Backs the reference records VpcRefOnExtGw, HomeSubnetRef and VpcRef. SecurityGroupRef and
// SubnetRef use kOptionalNameFields instead, because their name carries the extra true flag.
constexpr Field kNameFields[] = {
    {"Name", "name", &kStringType},
};
constexpr Field kOptionalNameFields[] = {
    {"Name", "name", &kStringType, true},
};
constexpr Field kConditionsOnlyFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
};

// ExternalGateway.
constexpr Type kVpcRefOnExtGw = RecordType("VpcRefOnExtGw", kPackage, kNameFields);
constexpr Type kHomeSubnetRef = RecordType("HomeSubnetRef", kPackage, kNameFields);
constexpr Type kPlacementExternalGateway = RecordType("PlacementExternalGateway", kPackage, kPlacementFields);
constexpr Field kExternalGatewaySpecFields[] = {
    {"VpcRef", "vpcRef", &kVpcRefOnExtGw},
    {"HomeSubnet", "homeSubnet", &kHomeSubnetRef},
    {"Placement", "placement", &kPlacementExternalGateway, true},
};
constexpr Type kExternalGatewaySpec = RecordType("ExternalGatewaySpec", kPackage, kExternalGatewaySpecFields);
// PrivateIPv4Address lacks the trailing true that its neighbours carry, so its descriptor differs
// from theirs in more than its type.
constexpr Field kExternalGatewayStatusFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
    {"PrivateIPv4Address", "privateIPv4Address", &kStringType},
    {"Placement", "placement", &kPlacementExternalGateway, true},
};
constexpr Type kExternalGatewayStatus = RecordType("ExternalGatewayStatus", kPackage, kExternalGatewayStatusFields);

// PublicIp.
constexpr Field kPublicIpSpecFields[] = {
    {"VPC", "vpc", &kStringType, true},
};
constexpr Type kPublicIpSpec = RecordType("PublicIPSpec", kPackage, kPublicIpSpecFields);
constexpr Field kPublicIpStatusFields[] = {
    {"PublicIPv4Address", "publicIPv4Address", &kStringType, true},
    {"Conditions", "conditions", &kConditionsSet, true},
    {"UsedBy", "usedBy", &common::kObjectIdentifier, true},
};
constexpr Type kPublicIpStatus = RecordType("PublicIPStatus", kPackage, kPublicIpStatusFields);

// SecurityGroup.
constexpr Type kSecurityGroupRef = RecordType("SecurityGroupRef", kPackage, kOptionalNameFields);
constexpr Type kSubnetRef = RecordType("SubnetRef", kPackage, kOptionalNameFields);
// The JSON key keeps the capitals of the field name here, unlike the camel-case keys elsewhere.
// JSON keys are part of the wire format and can't be tidied up without breaking stored objects and
// clients.
constexpr Field kAddressFields[] = {
    {"IPAddressOrCIDR", "IPAddressOrCIDR", &kStringType, true},
};
constexpr Type kAddress = RecordType("Address", kPackage, kAddressFields);
// A remote has three separate members for its possible forms. The descriptor doesn't make them
// exclusive, so a value with both subnetRef and address still fits this record.
constexpr Field kRemoteFields[] = {
    {"SecurityGroupRef", "securityGroupRef", &kSecurityGroupRef, true},
    {"SubnetRef", "subnetRef", &kSubnetRef, true},
    {"Address", "address", &kAddress, true},
};
constexpr Type kRemote = RecordType("Remote", kPackage, kRemoteFields);
constexpr Field kSecurityGroupRuleFields[] = {
    {"Name", "name", &kStringType},
    {"Direction", "direction", &kDirection},
    {"Protocol", "protocol", &kProtocol, true},
    {"Port", "port", &kUint32Type, true},
    {"EndPort", "endPort", &kUint32Type, true},
    {"Remote", "remote", &kRemote, true},
};
// Takes the address of a record that is defined further down, outside the unnamed namespace. This
// compiles because the header declares kSecurityGroupRule extern and a constant expression may
// hold the address of such an object without reading it.
constexpr Type kSecurityGroupRules = ListOf(&kSecurityGroupRule);
constexpr Field kSecurityGroupSpecFields[] = {
    {"Rules", "rules", &kSecurityGroupRules, true},
};
constexpr Type kSecurityGroupSpec = RecordType("SecurityGroupSpec", kPackage, kSecurityGroupSpecFields);
constexpr Field kSecurityGroupMemberFields[] = {
    {"Name", "name", &kStringType},
    {"Status", "status", &kStringType},
};
constexpr Type kSecurityGroupMember = RecordType("SecurityGroupMember", kPackage, kSecurityGroupMemberFields);
constexpr Type kSecurityGroupMembers = ListOf(&kSecurityGroupMember);
// RuleMD5 is stored under rule_hash, so the JSON key can't be derived from the field name. Member
// is singular in both spellings but holds a list of name and status pairs.
constexpr Field kSecurityGroupStatusFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
    {"RuleMD5", "rule_hash", &kStringType, true},
    {"Member", "member", &kSecurityGroupMembers, true},
};
constexpr Type kSecurityGroupStatus = RecordType("SecurityGroupStatus", kPackage, kSecurityGroupStatusFields);

// Subnet.
constexpr Type kVpcRef = RecordType("VpcRef", kPackage, kNameFields);
constexpr Field kIpv4CidrBlockFields[] = {
    {"Block", "block", &kStringType},
};
constexpr Type kIpv4CidrBlock = RecordType("Ipv4CidrBlock", kPackage, kIpv4CidrBlockFields);
constexpr Type kPlacementSubnet = RecordType("PlacementSubnet", kPackage, kPlacementFields);
constexpr Field kSubnetSpecFields[] = {
    {"VpcRef", "vpcRef", &kVpcRef},
    {"Ipv4CidrBlock", "ipv4CidrBlock", &kIpv4CidrBlock},
    {"Placement", "placement", &kPlacementSubnet, true},
};
constexpr Type kSubnetSpec = RecordType("SubnetSpec", kPackage, kSubnetSpecFields);
// The address counts are 64-bit integers next to the lists of ranges they go with. Nothing here
// ties a count to its ranges; whoever fills the status has to keep them in step.
constexpr Field kSubnetStatusFields[] = {
    {"Conditions", "conditions", &kConditionsSet, true},
    {"AvailableIPv4Ranges", "availableIPv4Ranges", &kIpRanges, true},
    {"UsingIPv4Ranges", "usingIPv4Ranges", &kIpRanges, true},
    {"AvailableIPv4AddressCount", "availableIPv4AddressCount", &kInt64Type, true},
    {"UsingIPv4AddressCount", "usingIPv4AddressCount", &kInt64Type, true},
    {"Placement", "placement", &kPlacementSubnet, true},
};
constexpr Type kSubnetStatus = RecordType("SubnetStatus", kPackage, kSubnetStatusFields);

// VirtualPrivateCloud: a spec without fields.
constexpr Type kVirtualPrivateCloudSpec = RecordType("VirtualPrivateCloudSpec", kPackage, {});
constexpr Type kVirtualPrivateCloudStatus = RecordType("VirtualPrivateCloudStatus", kPackage, kConditionsOnlyFields);

}  // namespace

// Stands outside the unnamed namespace so that it is the same object the header declares and other
// sources can link to it. constinit makes the compiler reject a run-time initialiser, so code that
// runs during static initialisation can already use the record.
constinit const Type kSecurityGroupRule = RecordType("SecurityGroupRule", kPackage, kSecurityGroupRuleFields);

// Each macro also creates helper constants from its first argument, for example kSubnetFields,
// kSubnetItems and kSubnetListFields, so those names must stay free. PublicIp uses the _AS form
// because its identifier differs from the kind name: the string "PublicIP" yields the record names
// "PublicIP" and "PublicIPList", which are also the names in kKinds.
ORBIKA_DEFINE_KIND(ExternalGateway, kPackage, kExternalGatewaySpec, kExternalGatewayStatus)
ORBIKA_DEFINE_KIND_AS(PublicIp, "PublicIP", kPackage, kPublicIpSpec, kPublicIpStatus)
ORBIKA_DEFINE_KIND(SecurityGroup, kPackage, kSecurityGroupSpec, kSecurityGroupStatus)
ORBIKA_DEFINE_KIND(Subnet, kPackage, kSubnetSpec, kSubnetStatus)
ORBIKA_DEFINE_KIND(VirtualPrivateCloud, kPackage, kVirtualPrivateCloudSpec, kVirtualPrivateCloudStatus)

namespace {
// Defining a kind doesn't register it; it also needs an entry here, next to one for its list. The
// strings repeat the record names given to the macros, and the order is the registration order
// promised in the header.
constexpr KindEntry kKinds[] = {
    {"ExternalGateway", &kExternalGateway},
    {"ExternalGatewayList", &kExternalGatewayList},
    {"PublicIP", &kPublicIp},
    {"PublicIPList", &kPublicIpList},
    {"SecurityGroup", &kSecurityGroup},
    {"SecurityGroupList", &kSecurityGroupList},
    {"Subnet", &kSubnet},
    {"SubnetList", &kSubnetList},
    {"VirtualPrivateCloud", &kVirtualPrivateCloud},
    {"VirtualPrivateCloudList", &kVirtualPrivateCloudList},
};
}  // namespace

void AddToScheme(Scheme& scheme) {
  // The whole table goes in under one group and version. Kinds of another version would need their
  // own call.
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

}  // namespace orbika::kube::kinds::networking
