#pragma once
// Kinds of run.orbikalabs.net/v1alpha2: the container service.

#include <string_view>

#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::run {

inline constexpr std::string_view kGroup = "run.orbikalabs.net";
inline constexpr std::string_view kVersion = "v1alpha2";
inline constexpr std::string_view kPackage = "orbika/api/run/v1alpha2";

extern const Type kService;
extern const Type kServiceList;

// Registers Service and its list kind with the standard meta kinds.
void AddToScheme(Scheme& scheme);

}  // namespace orbika::kube::kinds::run
