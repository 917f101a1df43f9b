#pragma once
// Kubernetes core (group "", version v1) records the kinds use: Secret with
// its list kind, and the container records (ContainerPort, EnvVar with its
// value sources, EnvFromSource, ResourceRequirements, LocalObjectReference).

#include <map>
#include <string>
#include <string_view>

#include "kube/object.h"
#include "kube/schema.h"
#include "util/result.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::core {

inline constexpr std::string_view kGroup = "";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kPackage = "k8s.io/api/core/v1";

extern const Type kSecret;
extern const Type kSecretList;

extern const Type kLocalObjectReference;
extern const Type kContainerPort;
extern const Type kEnvVar;
extern const Type kEnvFromSource;
extern const Type kResourceRequirements;

// Registers Secret and SecretList under v1 with the standard meta kinds.
void AddToScheme(Scheme& scheme);

// A Secret's `data` entries decoded from base64, merged with its
// `stringData` entries (which win, as the server applies them).
util::Result<std::map<std::string, std::string>> SecretData(const Object& secret);

}  // namespace orbika::kube::kinds::core
