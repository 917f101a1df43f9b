#pragma once
// The standard Kubernetes meta types (meta.k8s.io/v1): the type header, object
// and list metadata, conditions, status answers, watch events, the option
// kinds and the table kinds. Also the building blocks every kind's descriptor
// uses for its top-level fields.

#include <array>
#include <string_view>

#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::meta {

inline constexpr std::string_view kGroup = "meta.k8s.io";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kPackage = "k8s.io/apimachinery/pkg/apis/meta/v1";

extern const Type kTypeMeta;
extern const Type kObjectMeta;
extern const Type kListMeta;
extern const Type kOwnerReference;
extern const Type kManagedFieldsEntry;
extern const Type kCondition;
// []Condition, as records without a named condition-set type declare it.
extern const Type kConditions;

extern const Type kStatus;
extern const Type kWatchEvent;
extern const Type kListOptions;
extern const Type kGetOptions;
extern const Type kDeleteOptions;
extern const Type kCreateOptions;
extern const Type kUpdateOptions;
extern const Type kPatchOptions;

extern const Type kTable;
extern const Type kTableOptions;
extern const Type kPartialObjectMetadata;
extern const Type kPartialObjectMetadataList;

// Top-level fields of an object kind: the inline type header, `metadata`,
// `spec` and `status`.
constexpr std::array<Field, 4> ObjectFields(const Type* spec, const Type* status) {
  return {{{"TypeMeta", "", &kTypeMeta, false, true},
           {"ObjectMeta", "metadata", &kObjectMeta, true},
           {"Spec", "spec", spec, true},
           {"Status", "status", status, true}}};
}

// Top-level fields of a list kind: the inline type header, `metadata` and
// `items` (a list of the item type, written null when nil).
constexpr std::array<Field, 3> ListFields(const Type* items) {
  return {{{"TypeMeta", "", &kTypeMeta, false, true},
           {"ListMeta", "metadata", &kListMeta, true},
           {"Items", "items", items, false}}};
}

// The standard meta kinds of every group/version: WatchEvent and the option
// kinds (ListOptions, GetOptions, DeleteOptions, CreateOptions, UpdateOptions,
// PatchOptions).
void AddToGroupVersion(Scheme& scheme, std::string_view group, std::string_view version);

// meta.k8s.io/v1 with its watch-event and option kinds.
void AddToScheme(Scheme& scheme);
// Table, TableOptions, PartialObjectMetadata and PartialObjectMetadataList
// under meta.k8s.io/v1.
void AddTableKindsToScheme(Scheme& scheme);

}  // namespace orbika::kube::kinds::meta

// Declares one kind and its list kind: the record `k<Name>` with the given
// spec and status records, and `k<Name>List`. Used inside a group's namespace.
// The records are named after the kind (`Name`, `Name` "List"); the _AS form
// takes the kind's name separately when the identifier spells an acronym as a
// word (kVmVirtualResources for the kind VMVirtualResources).
#define ORBIKA_DEFINE_KIND(Name, Package, SpecType, StatusType) \
  ORBIKA_DEFINE_KIND_AS(Name, #Name, Package, SpecType, StatusType)
#define ORBIKA_DEFINE_KIND_AS(Name, KindName, Package, SpecType, StatusType)                                     \
  constexpr auto k##Name##Fields = ::orbika::kube::kinds::meta::ObjectFields(&SpecType, &StatusType);            \
  constinit const ::orbika::kube::Type k##Name = ::orbika::kube::RecordType(KindName, Package, k##Name##Fields); \
  constexpr ::orbika::kube::Type k##Name##Items = ::orbika::kube::ListOf(&k##Name);                              \
  constexpr auto k##Name##ListFields = ::orbika::kube::kinds::meta::ListFields(&k##Name##Items);                 \
  constinit const ::orbika::kube::Type k##Name##List =                                                           \
      ::orbika::kube::RecordType(KindName "List", Package, k##Name##ListFields);
