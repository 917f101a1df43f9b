#pragma once
// Kinds of iam.orbikalabs.net/v1alpha3: members, organizations, permission
// sets, resource groups and service accounts.

#include <string_view>

#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::iam_v1alpha3 {

inline constexpr std::string_view kGroup = "iam.orbikalabs.net";
inline constexpr std::string_view kVersion = "v1alpha3";
inline constexpr std::string_view kPackage = "orbika/api/iam/v1alpha3";

extern const Type kMember;
extern const Type kMemberList;
extern const Type kOrganization;
extern const Type kOrganizationList;
extern const Type kOrgPermissionSet;
extern const Type kOrgPermissionSetList;
extern const Type kPermissionSet;
extern const Type kPermissionSetList;
extern const Type kResourceGroup;
extern const Type kResourceGroupList;
extern const Type kServiceAccount;
extern const Type kServiceAccountList;

// Registers the kinds and their list kinds in the order Member, Organization,
// OrgPermissionSet, PermissionSet, ResourceGroup, ServiceAccount, with the
// standard meta kinds.
void AddToScheme(Scheme& scheme);

}  // namespace orbika::kube::kinds::iam_v1alpha3
