#pragma once
// Kinds of iam.orbika.com/v1: members, organizations, permission sets and
// projects.

#include <string_view>

#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::iam_v1 {

inline constexpr std::string_view kGroup = "iam.orbika.com";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kPackage = "orbika/api/iam/v1";

extern const Type kMember;
extern const Type kMemberList;
extern const Type kOrganization;
extern const Type kOrganizationList;
extern const Type kOrgPermissionSet;
extern const Type kOrgPermissionSetList;
extern const Type kPermissionSet;
extern const Type kPermissionSetList;
extern const Type kProject;
extern const Type kProjectList;

// Registers the kinds and their list kinds in the order Member, Organization,
// OrgPermissionSet, PermissionSet, Project, with the standard meta kinds.
void AddToScheme(Scheme& scheme);

}  // namespace orbika::kube::kinds::iam_v1
