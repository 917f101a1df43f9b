/*
 * Defines the Kubernetes meta records shared by the other kinds, along with the option, watch,
 * status and table kinds. The tables in the unnamed namespace point at one another and at the
 * exported Types, forming a graph that is fixed at compile time. Kind packages call
 * AddToGroupVersion to add the common request kinds to their own group and version. AddToScheme
 * does the same for the meta group and adds Status, while the table kinds have a separate entry
 * point that a caller must use explicitly.
 */
#include "kube/kinds/meta.h"

#include "kube/scheme.h"

namespace orbika::kube::kinds::meta {

namespace {

constexpr Type kStringMap = MapOf(&kStringType, &kStringType);
constexpr Type kStringList = ListOf(&kStringType);
// The Optional wrappers correspond to pointer fields in the Go types: they keep "not set" apart
// from a zero value such as false or 0.
constexpr Type kOptBool = OptionalOf(&kBoolType);
constexpr Type kOptInt64 = OptionalOf(&kInt64Type);
constexpr Type kOptString = OptionalOf(&kStringType);
constexpr Type kOptTime = OptionalOf(&kTimeType);
constexpr Type kOptRaw = OptionalOf(&kRawType);
// UID belongs to the apimachinery types package, not to the meta package, so it does not use
// kPackage.
constexpr Type kUid = NamedString("UID", "k8s.io/apimachinery/pkg/types");
constexpr Type kOptUid = OptionalOf(&kUid);

constexpr Field kTypeMetaFields[] = {
    {"APIVersion", "apiVersion", &kStringType, true},
    {"Kind", "kind", &kStringType, true},
};

// The four identifying fields have no optional flag, since an owner is only identified by all of
// them together; the uid tells a recreated object of the same name from the original.
constexpr Field kOwnerReferenceFields[] = {
    {"APIVersion", "apiVersion", &kStringType},
    {"Kind", "kind", &kStringType},
    {"Name", "name", &kStringType},
    {"UID", "uid", &kUid},
    {"Controller", "controller", &kOptBool, true},
    {"BlockOwnerDeletion", "blockOwnerDeletion", &kOptBool, true},
};

constexpr Type kManagedFieldsOperation = NamedString("ManagedFieldsOperationType", kPackage);
constexpr Field kManagedFieldsEntryFields[] = {
    {"Manager", "manager", &kStringType, true},         {"Operation", "operation", &kManagedFieldsOperation, true},
    {"APIVersion", "apiVersion", &kStringType, true},   {"Time", "time", &kOptTime, true},
    {"FieldsType", "fieldsType", &kStringType, true},   {"FieldsV1", "fieldsV1", &kOptRaw, true},
    {"Subresource", "subresource", &kStringType, true},
};

constexpr Type kOwnerReferences = ListOf(&kOwnerReference);
// Takes the address of a Type defined below. The extern declaration in the header allows this in a
// constant expression, as long as nothing reads the Type's contents here.
constexpr Type kManagedFields = ListOf(&kManagedFieldsEntry);

// creationTimestamp is a plain time but deletionTimestamp an optional one, because its presence is
// itself a signal: Kubernetes sets it once deletion has been requested, and the object may live on
// while finalizers remain.
constexpr Field kObjectMetaFields[] = {
    {"Name", "name", &kStringType, true},
    {"GenerateName", "generateName", &kStringType, true},
    {"Namespace", "namespace", &kStringType, true},
    {"SelfLink", "selfLink", &kStringType, true},
    {"UID", "uid", &kUid, true},
    {"ResourceVersion", "resourceVersion", &kStringType, true},
    {"Generation", "generation", &kInt64Type, true},
    {"CreationTimestamp", "creationTimestamp", &kTimeType, true},
    {"DeletionTimestamp", "deletionTimestamp", &kOptTime, true},
    {"DeletionGracePeriodSeconds", "deletionGracePeriodSeconds", &kOptInt64, true},
    {"Labels", "labels", &kStringMap, true},
    {"Annotations", "annotations", &kStringMap, true},
    {"OwnerReferences", "ownerReferences", &kOwnerReferences, true},
    {"Finalizers", "finalizers", &kStringList, true},
    {"ManagedFields", "managedFields", &kManagedFields, true},
};

constexpr Field kListMetaFields[] = {
    {"SelfLink", "selfLink", &kStringType, true},
    {"ResourceVersion", "resourceVersion", &kStringType, true},
    {"Continue", "continue", &kStringType, true},
    {"RemainingItemCount", "remainingItemCount", &kOptInt64, true},
};

constexpr Type kConditionStatus = NamedString("ConditionStatus", kPackage);
// Only observedGeneration may be left out. The iam status records reach this table through
// kConditions, so a change here affects all of their conditions.
constexpr Field kConditionFields[] = {
    {"Type", "type", &kStringType},
    {"Status", "status", &kConditionStatus},
    {"ObservedGeneration", "observedGeneration", &kInt64Type, true},
    {"LastTransitionTime", "lastTransitionTime", &kTimeType},
    {"Reason", "reason", &kStringType},
    {"Message", "message", &kStringType},
};

// Status answers.
constexpr Type kCauseType = NamedString("CauseType", kPackage);
// The member called Type has the JSON key reason, as in the Kubernetes API. Making the key match
// the member name would break the reading of causes sent by a server.
constexpr Field kStatusCauseFields[] = {
    {"Type", "reason", &kCauseType, true},
    {"Message", "message", &kStringType, true},
    {"Field", "field", &kStringType, true},
};
constexpr Type kStatusCause = RecordType("StatusCause", kPackage, kStatusCauseFields);
constexpr Type kStatusCauses = ListOf(&kStatusCause);
constexpr Field kStatusDetailsFields[] = {
    {"Name", "name", &kStringType, true},       {"Group", "group", &kStringType, true},
    {"Kind", "kind", &kStringType, true},       {"UID", "uid", &kUid, true},
    {"Causes", "causes", &kStatusCauses, true}, {"RetryAfterSeconds", "retryAfterSeconds", &kInt32Type, true},
};
constexpr Type kStatusDetails = RecordType("StatusDetails", kPackage, kStatusDetailsFields);
constexpr Type kOptStatusDetails = OptionalOf(&kStatusDetails);
constexpr Type kStatusReason = NamedString("StatusReason", kPackage);
// Status carries list metadata under metadata, not object metadata, although it is not a list.
// TypeMeta is inlined, so kind and apiVersion stand beside status and code.
constexpr Field kStatusFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},  {"ListMeta", "metadata", &kListMeta, true},
    {"Status", "status", &kStringType, true},   {"Message", "message", &kStringType, true},
    {"Reason", "reason", &kStatusReason, true}, {"Details", "details", &kOptStatusDetails, true},
    {"Code", "code", &kInt32Type, true},
};

constexpr Type kEventType = NamedString("EventType", "k8s.io/apimachinery/pkg/watch");
// The object stays raw because its schema depends on the kind inside it, which is not known until
// the event is read. Unlike the option records, the event has no TypeMeta of its own.
constexpr Field kWatchEventFields[] = {
    {"Type", "type", &kEventType},
    {"Object", "object", &kRawType},
};

// Option kinds.
constexpr Type kResourceVersionMatch = NamedString("ResourceVersionMatch", kPackage);
// limit is a plain integer because 0 already means no limit in the Kubernetes API, whereas
// timeoutSeconds and sendInitialEvents are optional values so that an unset one can be recognized.
constexpr Field kListOptionsFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"LabelSelector", "labelSelector", &kStringType, true},
    {"FieldSelector", "fieldSelector", &kStringType, true},
    {"Watch", "watch", &kBoolType, true},
    {"AllowWatchBookmarks", "allowWatchBookmarks", &kBoolType, true},
    {"ResourceVersion", "resourceVersion", &kStringType, true},
    {"ResourceVersionMatch", "resourceVersionMatch", &kResourceVersionMatch, true},
    {"TimeoutSeconds", "timeoutSeconds", &kOptInt64, true},
    {"Limit", "limit", &kInt64Type, true},
    {"Continue", "continue", &kStringType, true},
    {"SendInitialEvents", "sendInitialEvents", &kOptBool, true},
};
constexpr Field kGetOptionsFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"ResourceVersion", "resourceVersion", &kStringType, true},
};
// Both values are optional types so that an absent one means no check, which differs from
// comparing against an empty string.
constexpr Field kPreconditionsFields[] = {
    {"UID", "uid", &kOptUid, true},
    {"ResourceVersion", "resourceVersion", &kOptString, true},
};
constexpr Type kPreconditions = RecordType("Preconditions", kPackage, kPreconditionsFields);
constexpr Type kOptPreconditions = OptionalOf(&kPreconditions);
constexpr Type kDeletionPropagation = NamedString("DeletionPropagation", kPackage);
constexpr Type kOptDeletionPropagation = OptionalOf(&kDeletionPropagation);
// gracePeriodSeconds has to keep 0 apart from absent: 0 asks for immediate deletion, while no
// value leaves the default grace period of the object in force.
constexpr Field kDeleteOptionsFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"GracePeriodSeconds", "gracePeriodSeconds", &kOptInt64, true},
    {"Preconditions", "preconditions", &kOptPreconditions, true},
    {"OrphanDependents", "orphanDependents", &kOptBool, true},
    {"PropagationPolicy", "propagationPolicy", &kOptDeletionPropagation, true},
    {"DryRun", "dryRun", &kStringList, true},
};
// Also the field table of UpdateOptions, so an entry added here shows up in both kinds.
// PatchOptions has its own table because it adds force.
constexpr Field kCreateOptionsFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"DryRun", "dryRun", &kStringList, true},
    {"FieldManager", "fieldManager", &kStringType, true},
    {"FieldValidation", "fieldValidation", &kStringType, true},
};
constexpr Field kPatchOptionsFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"DryRun", "dryRun", &kStringList, true},
    {"Force", "force", &kOptBool, true},
    {"FieldManager", "fieldManager", &kStringType, true},
    {"FieldValidation", "fieldValidation", &kStringType, true},
};

// Table kinds.
constexpr Field kTableColumnDefinitionFields[] = {
    {"Name", "name", &kStringType},        {"Type", "type", &kStringType},
    {"Format", "format", &kStringType},    {"Description", "description", &kStringType},
    {"Priority", "priority", &kInt32Type},
};
constexpr Type kTableColumnDefinition = RecordType("TableColumnDefinition", kPackage, kTableColumnDefinitionFields);
constexpr Type kTableColumnDefinitions = ListOf(&kTableColumnDefinition);
constexpr Type kRowConditionType = NamedString("RowConditionType", kPackage);
constexpr Field kTableRowConditionFields[] = {
    {"Type", "type", &kRowConditionType},
    {"Status", "status", &kConditionStatus},
    {"Reason", "reason", &kStringType, true},
    {"Message", "message", &kStringType, true},
};
constexpr Type kTableRowCondition = RecordType("TableRowCondition", kPackage, kTableRowConditionFields);
constexpr Type kTableRowConditions = ListOf(&kTableRowCondition);
constexpr Type kCells = ListOf(&kRawType);
// Cells are raw JSON values since a column may hold strings, numbers or other types. They match
// the column definitions by position, so the first cell belongs to the first column.
constexpr Field kTableRowFields[] = {
    {"Cells", "cells", &kCells},
    {"Conditions", "conditions", &kTableRowConditions, true},
    {"Object", "object", &kRawType, true},
};
constexpr Type kTableRow = RecordType("TableRow", kPackage, kTableRowFields);
constexpr Type kTableRows = ListOf(&kTableRow);
constexpr Field kTableFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"ListMeta", "metadata", &kListMeta, true},
    {"ColumnDefinitions", "columnDefinitions", &kTableColumnDefinitions},
    {"Rows", "rows", &kTableRows},
};
constexpr Type kIncludeObjectPolicy = NamedString("IncludeObjectPolicy", kPackage);
constexpr Field kTableOptionsFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"IncludeObject", "includeObject", &kIncludeObjectPolicy, true},
};
constexpr Field kPartialObjectMetadataFields[] = {
    {"TypeMeta", "", &kTypeMeta, false, true},
    {"ObjectMeta", "metadata", &kObjectMeta, true},
};
constexpr Type kPartialObjectMetadataItems = ListOf(&kPartialObjectMetadata);
// Uses the same helper as SecretList in the core package, so list kinds share one layout. The item
// type has to be a named constant because the helper is given its address.
constexpr auto kPartialObjectMetadataListFields = ListFields(&kPartialObjectMetadataItems);

}  // namespace

// constinit turns any run-time initialization into a compile error. Other source files store the
// addresses of these Types in their own tables, so the Types must be complete before dynamic
// initialization starts.
constinit const Type kTypeMeta = RecordType("TypeMeta", kPackage, kTypeMetaFields);
constinit const Type kObjectMeta = RecordType("ObjectMeta", kPackage, kObjectMetaFields);
constinit const Type kListMeta = RecordType("ListMeta", kPackage, kListMetaFields);
constinit const Type kOwnerReference = RecordType("OwnerReference", kPackage, kOwnerReferenceFields);
constinit const Type kManagedFieldsEntry = RecordType("ManagedFieldsEntry", kPackage, kManagedFieldsEntryFields);
constinit const Type kCondition = RecordType("Condition", kPackage, kConditionFields);
// Exported as a list type so that status records in other packages can point at it instead of each
// building their own.
constinit const Type kConditions = ListOf(&kCondition);
constinit const Type kStatus = RecordType("Status", kPackage, kStatusFields);
constinit const Type kWatchEvent = RecordType("WatchEvent", kPackage, kWatchEventFields);
constinit const Type kListOptions = RecordType("ListOptions", kPackage, kListOptionsFields);
constinit const Type kGetOptions = RecordType("GetOptions", kPackage, kGetOptionsFields);
constinit const Type kDeleteOptions = RecordType("DeleteOptions", kPackage, kDeleteOptionsFields);
constinit const Type kCreateOptions = RecordType("CreateOptions", kPackage, kCreateOptionsFields);
// Update options carry the same fields as create options.
constinit const Type kUpdateOptions = RecordType("UpdateOptions", kPackage, kCreateOptionsFields);
constinit const Type kPatchOptions = RecordType("PatchOptions", kPackage, kPatchOptionsFields);
constinit const Type kTable = RecordType("Table", kPackage, kTableFields);
constinit const Type kTableOptions = RecordType("TableOptions", kPackage, kTableOptionsFields);
constinit const Type kPartialObjectMetadata =
    RecordType("PartialObjectMetadata", kPackage, kPartialObjectMetadataFields);
constinit const Type kPartialObjectMetadataList =
    RecordType("PartialObjectMetadataList", kPackage, kPartialObjectMetadataListFields);

namespace {

// These seven kinds are registered again for every group version that asks for them, because
// requests and watch events are encoded in the group version of the resource they address.
constexpr KindEntry kGroupVersionKinds[] = {
    {"WatchEvent", &kWatchEvent},       {"ListOptions", &kListOptions},     {"GetOptions", &kGetOptions},
    {"DeleteOptions", &kDeleteOptions}, {"CreateOptions", &kCreateOptions}, {"UpdateOptions", &kUpdateOptions},
    {"PatchOptions", &kPatchOptions},
};

constexpr KindEntry kTableKinds[] = {
    {"Table", &kTable},
    {"TableOptions", &kTableOptions},
    {"PartialObjectMetadata", &kPartialObjectMetadata},
    {"PartialObjectMetadataList", &kPartialObjectMetadataList},
};

// Status answers are registered once, under the core group's version, as the
// API machinery does for its version-independent kinds.
constexpr KindEntry kUnversionedKinds[] = {
    {"Status", &kStatus},
};

}  // namespace

// Called by the AddToScheme of each kind package with that package's own group and version. It
// adds neither Status nor the table kinds.
void AddToGroupVersion(Scheme& scheme, std::string_view group, std::string_view version) {
  scheme.AddKnownTypes(group, version, kGroupVersionKinds);
}

// Status goes under a fixed group and version instead of kGroup and kVersion. The core package
// registers Secret under that same pair, so one scheme can hold both sets side by side.
void AddToScheme(Scheme& scheme) {
  AddToGroupVersion(scheme, kGroup, kVersion);
  scheme.AddKnownTypes("", "v1", kUnversionedKinds);
}

// Not called from AddToScheme, so a scheme that has to decode Table or PartialObjectMetadata
// answers needs this call as well.
void AddTableKindsToScheme(Scheme& scheme) { scheme.AddKnownTypes(kGroup, kVersion, kTableKinds); }

}  // namespace orbika::kube::kinds::meta
