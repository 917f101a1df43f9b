/*
 * Describes Kubernetes core records as compile-time tables and reads the payload of a Secret.
 * Field tables pair a member with its JSON key and the Type of its value, and RecordType joins a
 * table to a name. Only Secret and SecretList go to a scheme; the container records are exported
 * as Types for other kinds to refer to. SecretData does not use the tables but walks the object's
 * JSON value directly.
 */
#include "kube/kinds/core.h"

#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::core {

namespace {

constexpr Type kStringMap = MapOf(&kStringType, &kStringType);
constexpr Type kBytesMap = MapOf(&kStringType, &kBytesType);
constexpr Type kOptBool = OptionalOf(&kBoolType);

constexpr Type kSecretType = NamedString("SecretType", kPackage);
// The flag in fourth place corresponds to omitempty in the Kubernetes Go types, the one in fifth
// place to an inlined struct. So apiVersion and kind sit at the top level of a Secret, while
// ObjectMeta is nested under metadata.
constexpr Field kSecretFields[] = {
    {"TypeMeta", "", &meta::kTypeMeta, false, true}, {"ObjectMeta", "metadata", &meta::kObjectMeta, true},
    {"Immutable", "immutable", &kOptBool, true},     {"Data", "data", &kBytesMap, true},
    {"StringData", "stringData", &kStringMap, true}, {"Type", "type", &kSecretType, true},
};
// kSecret is defined further down, but its extern declaration is enough to take its address in a
// constant expression. Reading its contents here would not compile.
constexpr Type kSecretItems = ListOf(&kSecret);
constexpr auto kSecretListFields = meta::ListFields(&kSecretItems);

constexpr Field kLocalObjectReferenceFields[] = {
    {"Name", "name", &kStringType, true},
};

constexpr Type kProtocol = NamedString("Protocol", kPackage);
constexpr Field kContainerPortFields[] = {
    {"Name", "name", &kStringType, true},
    {"HostPort", "hostPort", &kInt32Type, true},
    {"ContainerPort", "containerPort", &kInt32Type},
    {"Protocol", "protocol", &kProtocol, true},
    {"HostIP", "hostIP", &kStringType, true},
};

// Environment variable sources.
constexpr Field kObjectFieldSelectorFields[] = {
    {"APIVersion", "apiVersion", &kStringType, true},
    {"FieldPath", "fieldPath", &kStringType},
};
constexpr Type kObjectFieldSelector = RecordType("ObjectFieldSelector", kPackage, kObjectFieldSelectorFields);
constexpr Field kResourceFieldSelectorFields[] = {
    {"ContainerName", "containerName", &kStringType, true},
    {"Resource", "resource", &kStringType},
    {"Divisor", "divisor", &kQuantityType, true},
};
constexpr Type kResourceFieldSelector = RecordType("ResourceFieldSelector", kPackage, kResourceFieldSelectorFields);
// Shared by the ConfigMap and Secret selectors, so a change alters both. The reference is inlined,
// which makes its name a sibling of key, as in {"name":"db","key":"user"}.
constexpr Field kKeySelectorFields[] = {
    {"LocalObjectReference", "", &kLocalObjectReference, false, true},
    {"Key", "key", &kStringType},
    {"Optional", "optional", &kOptBool, true},
};
constexpr Type kConfigMapKeySelector = RecordType("ConfigMapKeySelector", kPackage, kKeySelectorFields);
constexpr Type kSecretKeySelector = RecordType("SecretKeySelector", kPackage, kKeySelectorFields);
constexpr Type kOptObjectFieldSelector = OptionalOf(&kObjectFieldSelector);
constexpr Type kOptResourceFieldSelector = OptionalOf(&kResourceFieldSelector);
constexpr Type kOptConfigMapKeySelector = OptionalOf(&kConfigMapKeySelector);
constexpr Type kOptSecretKeySelector = OptionalOf(&kSecretKeySelector);
constexpr Field kEnvVarSourceFields[] = {
    {"FieldRef", "fieldRef", &kOptObjectFieldSelector, true},
    {"ResourceFieldRef", "resourceFieldRef", &kOptResourceFieldSelector, true},
    {"ConfigMapKeyRef", "configMapKeyRef", &kOptConfigMapKeySelector, true},
    {"SecretKeyRef", "secretKeyRef", &kOptSecretKeySelector, true},
};
constexpr Type kEnvVarSource = RecordType("EnvVarSource", kPackage, kEnvVarSourceFields);
constexpr Type kOptEnvVarSource = OptionalOf(&kEnvVarSource);
constexpr Field kEnvVarFields[] = {
    {"Name", "name", &kStringType},
    {"Value", "value", &kStringType, true},
    {"ValueFrom", "valueFrom", &kOptEnvVarSource, true},
};

constexpr Field kEnvSourceFields[] = {
    {"LocalObjectReference", "", &kLocalObjectReference, false, true},
    {"Optional", "optional", &kOptBool, true},
};
constexpr Type kConfigMapEnvSource = RecordType("ConfigMapEnvSource", kPackage, kEnvSourceFields);
constexpr Type kSecretEnvSource = RecordType("SecretEnvSource", kPackage, kEnvSourceFields);
constexpr Type kOptConfigMapEnvSource = OptionalOf(&kConfigMapEnvSource);
constexpr Type kOptSecretEnvSource = OptionalOf(&kSecretEnvSource);
constexpr Field kEnvFromSourceFields[] = {
    {"Prefix", "prefix", &kStringType, true},
    {"ConfigMapRef", "configMapRef", &kOptConfigMapEnvSource, true},
    {"SecretRef", "secretRef", &kOptSecretEnvSource, true},
};

constexpr Type kResourceName = NamedString("ResourceName", kPackage);
// The value type comes before the key type here, the reverse of the argument order of MapOf. Both
// are Type pointers, so swapping them would still compile. An entry such as {"cpu":"500m"} has a
// ResourceName key and a quantity value.
constexpr Type kResourceList = Type{TypeKind::kMap, "ResourceList", kPackage, &kQuantityType, &kResourceName};
constexpr Field kResourceClaimFields[] = {
    {"Name", "name", &kStringType},
    {"Request", "request", &kStringType, true},
};
constexpr Type kResourceClaim = RecordType("ResourceClaim", kPackage, kResourceClaimFields);
constexpr Type kResourceClaims = ListOf(&kResourceClaim);
constexpr Field kResourceRequirementsFields[] = {
    {"Limits", "limits", &kResourceList, true},
    {"Requests", "requests", &kResourceList, true},
    {"Claims", "claims", &kResourceClaims, true},
};

}  // namespace

// constinit rejects run-time initialization, so these Types are ready before any dynamic
// initializer in another source file can use them. They stay outside the unnamed namespace because
// the header declares them extern.
constinit const Type kSecret = RecordType("Secret", kPackage, kSecretFields);
constinit const Type kSecretList = RecordType("SecretList", kPackage, kSecretListFields);
constinit const Type kLocalObjectReference = RecordType("LocalObjectReference", kPackage, kLocalObjectReferenceFields);
constinit const Type kContainerPort = RecordType("ContainerPort", kPackage, kContainerPortFields);
constinit const Type kEnvVar = RecordType("EnvVar", kPackage, kEnvVarFields);
constinit const Type kEnvFromSource = RecordType("EnvFromSource", kPackage, kEnvFromSourceFields);
constinit const Type kResourceRequirements = RecordType("ResourceRequirements", kPackage, kResourceRequirementsFields);

namespace {
constexpr KindEntry kKinds[] = {
    {"Secret", &kSecret},
    {"SecretList", &kSecretList},
};
}  // namespace

void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

// A section that is absent or not an object adds nothing, and entries that are not strings are
// skipped, so a Secret without either section gives an empty map rather than an error.
util::Result<std::map<std::string, std::string>> SecretData(const Object& secret) {
  std::map<std::string, std::string> out;
  const auto& v = secret.value();
  if (auto it = v.find("data"); it != v.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_string()) continue;
      auto bytes = DecodeBase64(e->get<std::string>());
      // One entry that fails to decode fails the whole call and discards what was collected, even
      // if stringData holds a replacement for that key, because stringData is read later.
      if (!bytes.ok()) return util::Error::Wrap("secret data " + e.key(), bytes.error());
      out[e.key()] = std::move(*bytes);
    }
  }
  if (auto it = v.find("stringData"); it != v.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      // Assignment overwrites what was decoded above: data {"a":"Zm9v"} first gives "foo", then
      // stringData {"a":"bar"} leaves "bar". An emplace would keep the old value.
      if (e->is_string()) out[e.key()] = e->get<std::string>();
    }
  }
  return out;
}

}  // namespace orbika::kube::kinds::core
