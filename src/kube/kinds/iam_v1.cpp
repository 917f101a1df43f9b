/*
 * Builds the schema of the iam.orbika.com/v1 kinds at compile time and registers it. Spec and
 * status records are assembled from field tables in an unnamed namespace, and the kind macro
 * combines them into the exported kinds. The kind table then carries their addresses to
 * AddToScheme, which passes them to the scheme.
 */
#include "kube/kinds/iam_v1.h"

#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::iam_v1 {

namespace {

using meta::kConditions;

// Shared by the Member, PermissionSet, OrgPermissionSet and Project statuses; a field added here
// appears in all four.
constexpr Field kConditionsOnlyFields[] = {
    {"Conditions", "conditions", &kConditions, true},
};

// Member.
constexpr Field kMemberSpecFields[] = {
    {"Email", "email", &kStringType},
};
constexpr Type kMemberSpec = RecordType("MemberSpec", kPackage, kMemberSpecFields);
constexpr Type kMemberStatus = RecordType("MemberStatus", kPackage, kConditionsOnlyFields);

// Organization: a spec without fields.
constexpr Type kOrganizationSpec = RecordType("OrganizationSpec", kPackage, {});
constexpr Field kOrganizationStatusFields[] = {
    {"Conditions", "conditions", &kConditions, true},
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
// Used for both the project-level and the Org variant, which differ only in record name. Neither
// entry carries the optional flag, so admin is meant to be stated even when it is false.
constexpr Field kPermissionSetSpecFields[] = {
    {"Admin", "admin", &kBoolType},
    {"Subject", "subject", &kSubject},
};
constexpr Type kPermissionSetSpec = RecordType("PermissionSetSpec", kPackage, kPermissionSetSpecFields);
constexpr Type kPermissionSetStatus = RecordType("PermissionSetStatus", kPackage, kConditionsOnlyFields);
constexpr Type kOrgPermissionSetSpec = RecordType("OrgPermissionSetSpec", kPackage, kPermissionSetSpecFields);
constexpr Type kOrgPermissionSetStatus = RecordType("OrgPermissionSetStatus", kPackage, kConditionsOnlyFields);

// Project.
constexpr Field kProjectSpecFields[] = {
    {"Organization", "organization", &kStringType},
};
constexpr Type kProjectSpec = RecordType("ProjectSpec", kPackage, kProjectSpecFields);
constexpr Type kProjectStatus = RecordType("ProjectStatus", kPackage, kConditionsOnlyFields);

}  // namespace

// Each use must yield both the kind and its list kind, since the table below takes the address of,
// for example, kMember and kMemberList. The macro stays outside the unnamed namespace so that the
// names match the header's extern declarations.
ORBIKA_DEFINE_KIND(Member, kPackage, kMemberSpec, kMemberStatus)
ORBIKA_DEFINE_KIND(Organization, kPackage, kOrganizationSpec, kOrganizationStatus)
ORBIKA_DEFINE_KIND(OrgPermissionSet, kPackage, kOrgPermissionSetSpec, kOrgPermissionSetStatus)
ORBIKA_DEFINE_KIND(PermissionSet, kPackage, kPermissionSetSpec, kPermissionSetStatus)
ORBIKA_DEFINE_KIND(Project, kPackage, kProjectSpec, kProjectStatus)

namespace {
constexpr KindEntry kKinds[] = {
    {"Member", &kMember},
    {"MemberList", &kMemberList},
    {"Organization", &kOrganization},
    {"OrganizationList", &kOrganizationList},
    {"OrgPermissionSet", &kOrgPermissionSet},
    {"OrgPermissionSetList", &kOrgPermissionSetList},
    {"PermissionSet", &kPermissionSet},
    {"PermissionSetList", &kPermissionSetList},
    {"Project", &kProject},
    {"ProjectList", &kProjectList},
};
}  // namespace

// The second call adds the shared watch event and option kinds under this same group and version.
void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

}  // namespace orbika::kube::kinds::iam_v1
