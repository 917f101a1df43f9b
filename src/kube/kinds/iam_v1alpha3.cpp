/*
 * Builds the schema of the iam.orbikalabs.net/v1alpha3 kinds at compile time and registers it.
 * Field tables become spec and status records, the kind macro turns these into exported kinds, and
 * AddToScheme hands the resulting table to a scheme. Several kind names also exist in iam_v1, but
 * the group, version and C++ namespace all differ, so the two sets stay distinct.
 */
#include "kube/kinds/iam_v1alpha3.h"

#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::iam_v1alpha3 {

namespace {

using meta::kConditions;

// Shared by the Member, PermissionSet, OrgPermissionSet and ServiceAccount statuses. Organization
// and ResourceGroup have tables of their own because they report more than conditions.
constexpr Field kConditionsOnlyFields[] = {
    {"Conditions", "conditions", &kConditions, true},
};

// Member.
constexpr Field kMemberSpecFields[] = {
    {"Email", "email", &kStringType},
};
constexpr Type kMemberSpec = RecordType("MemberSpec", kPackage, kMemberSpecFields);
constexpr Type kMemberStatus = RecordType("MemberStatus", kPackage, kConditionsOnlyFields);

// Organization.
constexpr Field kOrganizationSpecFields[] = {
    {"DisplayName", "displayName", &kStringType},
};
constexpr Type kOrganizationSpec = RecordType("OrganizationSpec", kPackage, kOrganizationSpecFields);
// All entries are flagged optional, so a new Organization whose status is not yet filled in still
// fits the record. The iam_v1 counterpart has no workspaceHash.
constexpr Field kOrganizationStatusFields[] = {
    {"Conditions", "conditions", &kConditions, true},
    {"WorkspaceHash", "workspaceHash", &kStringType, true},
    {"UUID", "uuid", &kStringType, true},
};
constexpr Type kOrganizationStatus = RecordType("OrganizationStatus", kPackage, kOrganizationStatusFields);

// PermissionSet and OrgPermissionSet share their records.
constexpr Field kUserSubjectFields[] = {
    {"Email", "email", &kStringType},
};
constexpr Type kUserSubject = RecordType("UserSubject", kPackage, kUserSubjectFields);
constexpr Type kSubjectType = NamedString("Type", kPackage);
constexpr Field kSubjectFields[] = {
    {"User", "user", &kUserSubject},
    {"Type", "type", &kSubjectType},
};
constexpr Type kSubject = RecordType("Subject", kPackage, kSubjectFields);
// One table serves two record types, so the PermissionSet and OrgPermissionSet specs cannot drift
// apart. A change meant for one of them needs a separate table.
constexpr Field kPermissionSetSpecFields[] = {
    {"Admin", "admin", &kBoolType},
    {"Subject", "subject", &kSubject},
};
constexpr Type kPermissionSetSpec = RecordType("PermissionSetSpec", kPackage, kPermissionSetSpecFields);
constexpr Type kPermissionSetStatus = RecordType("PermissionSetStatus", kPackage, kConditionsOnlyFields);
constexpr Type kOrgPermissionSetSpec = RecordType("OrgPermissionSetSpec", kPackage, kPermissionSetSpecFields);
constexpr Type kOrgPermissionSetStatus = RecordType("OrgPermissionSetStatus", kPackage, kConditionsOnlyFields);

// ResourceGroup: a spec without fields.
constexpr Type kResourceGroupSpec = RecordType("ResourceGroupSpec", kPackage, {});
// The owning organization is part of the status here, as the spec has no fields; in iam_v1, a
// Project names its organization in the spec instead.
constexpr Field kResourceGroupStatusFields[] = {
    {"Conditions", "conditions", &kConditions, true},
    {"WorkspaceHash", "workspaceHash", &kStringType, true},
    {"FullPath", "fullPath", &kStringType, true},
    {"Organization", "organization", &kStringType, true},
};
constexpr Type kResourceGroupStatus = RecordType("ResourceGroupStatus", kPackage, kResourceGroupStatusFields);

// ServiceAccount.
constexpr Field kServiceAccountSpecFields[] = {
    {"S3CredsSecretName", "s3CredsSecretName", &kStringType, true},
};
// The only field is optional, so an empty spec is a valid ServiceAccountSpec.
constexpr Type kServiceAccountSpec = RecordType("ServiceAccountSpec", kPackage, kServiceAccountSpecFields);
constexpr Type kServiceAccountStatus = RecordType("ServiceAccountStatus", kPackage, kConditionsOnlyFields);

}  // namespace

// The first argument supplies the exported names: ResourceGroup has to give kResourceGroup and
// kResourceGroupList, both of which the header declares and the table below refers to.
ORBIKA_DEFINE_KIND(Member, kPackage, kMemberSpec, kMemberStatus)
ORBIKA_DEFINE_KIND(Organization, kPackage, kOrganizationSpec, kOrganizationStatus)
ORBIKA_DEFINE_KIND(OrgPermissionSet, kPackage, kOrgPermissionSetSpec, kOrgPermissionSetStatus)
ORBIKA_DEFINE_KIND(PermissionSet, kPackage, kPermissionSetSpec, kPermissionSetStatus)
ORBIKA_DEFINE_KIND(ResourceGroup, kPackage, kResourceGroupSpec, kResourceGroupStatus)
ORBIKA_DEFINE_KIND(ServiceAccount, kPackage, kServiceAccountSpec, kServiceAccountStatus)

namespace {
// A new kind needs its pair of entries here as well as its definition above; without them it
// compiles but never reaches the scheme.
constexpr KindEntry kKinds[] = {
    {"Member", &kMember},
    {"MemberList", &kMemberList},
    {"Organization", &kOrganization},
    {"OrganizationList", &kOrganizationList},
    {"OrgPermissionSet", &kOrgPermissionSet},
    {"OrgPermissionSetList", &kOrgPermissionSetList},
    {"PermissionSet", &kPermissionSet},
    {"PermissionSetList", &kPermissionSetList},
    {"ResourceGroup", &kResourceGroup},
    {"ResourceGroupList", &kResourceGroupList},
    {"ServiceAccount", &kServiceAccount},
    {"ServiceAccountList", &kServiceAccountList},
};
}  // namespace

void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

}  // namespace orbika::kube::kinds::iam_v1alpha3
