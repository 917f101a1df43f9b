/*
 * Describes the container service kind at compile time and registers it with a Scheme. Its
 * container record reuses core Kubernetes descriptors for ports, environment, resources and pull
 * secrets, wrapped in local list types. The macro combines the spec and status into Service and
 * ServiceList, and AddToScheme registers both along with the meta kinds.
 */
#include "kube/kinds/run.h"

#include "kube/kinds/common.h"
#include "kube/kinds/core.h"
#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::run {

namespace {

// These lists hold only the address of the core records, so a change to a core record shows up in
// the service kind too.
constexpr Type kContainerPorts = ListOf(&core::kContainerPort);
constexpr Type kEnvVars = ListOf(&core::kEnvVar);
constexpr Type kEnvFromSources = ListOf(&core::kEnvFromSource);
constexpr Type kStrings = ListOf(&kStringType);
constexpr Type kLocalObjectReferences = ListOf(&core::kLocalObjectReference);

// Despite its key, envFromSecret holds a list of the general core EnvFromSource record, not a
// secret name.
constexpr Field kContainerSpecFields[] = {
    {"Image", "image", &kStringType, true},
    {"Ports", "ports", &kContainerPorts, true},
    {"Env", "env", &kEnvVars, true},
    {"EnvFromSecret", "envFromSecret", &kEnvFromSources, true},
    {"Resources", "resources", &core::kResourceRequirements, true},
    {"Args", "args", &kStrings, true},
};
constexpr Type kContainerSpec = RecordType("ContainerSpec", kPackage, kContainerSpecFields);
constexpr Type kContainerSpecs = ListOf(&kContainerSpec);
constexpr Field kLatencyAutoscalingSpecFields[] = {
    {"MaxLatency", "maxLatency", &kInt32Type, true},
};
constexpr Type kLatencyAutoscalingSpec = RecordType("LatencyAutoscalingSpec", kPackage, kLatencyAutoscalingSpecFields);
// Containers is a list, while autoscaling is a single nested record with a latency limit as its
// one setting.
constexpr Field kServiceSpecFields[] = {
    {"Containers", "containers", &kContainerSpecs, true},
    {"Autoscaling", "autoscaling", &kLatencyAutoscalingSpec, true},
    {"ImagePullSecrets", "imagePullSecrets", &kLocalObjectReferences, true},
};
constexpr Type kServiceSpec = RecordType("ServiceSpec", kPackage, kServiceSpecFields);
// Uses the named condition set from the common kinds, not the plain condition list in meta.
constexpr Field kServiceStatusFields[] = {
    {"URL", "url", &kStringType, true},
    {"Conditions", "conditions", &common::kConditionsSet, true},
};
constexpr Type kServiceStatus = RecordType("ServiceStatus", kPackage, kServiceStatusFields);

}  // namespace

ORBIKA_DEFINE_KIND(Service, kPackage, kServiceSpec, kServiceStatus)

namespace {
constexpr KindEntry kKinds[] = {
    {"Service", &kService},
    {"ServiceList", &kServiceList},
};
}  // namespace

// Must run on a scheme before that scheme can resolve Service by group, version and kind.
void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

}  // namespace orbika::kube::kinds::run
