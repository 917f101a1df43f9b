#pragma once
// Kinds of quotas.orbikalabs.net/v1alpha1: the organization quota.

#include <string_view>

#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::quotas {

inline constexpr std::string_view kGroup = "quotas.orbikalabs.net";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kPackage = "orbika/api/quotas/v1alpha1";

extern const Type kOrgQuota;
extern const Type kOrgQuotaList;

// Registers OrgQuota and its list kind with the standard meta kinds.
void AddToScheme(Scheme& scheme);

}  // namespace orbika::kube::kinds::quotas
