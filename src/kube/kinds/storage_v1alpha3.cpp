/*
 * Describes this version's S3 bucket kind, registers it with a Scheme, and derives object-lock and
 * versioning state from a bucket's spec. The descriptors are compile-time constants that build up
 * from owners, lock retention and the optional settings to the bucket record. SpecMember fetches a
 * raw spec member for both tests, and the versioning test asks the lock test first because a lock
 * implies versioning.
 */
#include "kube/kinds/storage_v1alpha3.h"

#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::storage_v1alpha3 {

namespace {

using nlohmann::ordered_json;

constexpr Type kBucketOwnerKind = NamedString("BucketOwnerKind", kPackage);
constexpr Type kObjectVersioningMode = NamedString("ObjectVersioningMode", kPackage);
constexpr Type kObjectLockMode = NamedString("ObjectLockMode", kPackage);
constexpr Type kObjectLockRetentionPeriodUnit = NamedString("ObjectLockRetentionPeriodUnit", kPackage);
constexpr Type kOptObjectVersioningMode = OptionalOf(&kObjectVersioningMode);
// Keeps an unset flag distinct from an explicit false in the data, although HasObjectLock treats
// the two alike.
constexpr Type kOptBool = OptionalOf(&kBoolType);

constexpr Field kBucketOwnerFields[] = {
    {"Kind", "kind", &kBucketOwnerKind},
    {"Name", "name", &kStringType},
};
constexpr Type kBucketOwner = RecordType("BucketOwner", kPackage, kBucketOwnerFields);
constexpr Type kBucketOwners = ListOf(&kBucketOwner);
// A period is a number plus a named unit, so count alone says nothing about the length and must be
// read together with unit.
constexpr Field kObjectLockRetentionPeriodFields[] = {
    {"Count", "count", &kInt32Type},
    {"Unit", "unit", &kObjectLockRetentionPeriodUnit},
};
constexpr Type kObjectLockRetentionPeriod =
    RecordType("ObjectLockRetentionPeriod", kPackage, kObjectLockRetentionPeriodFields);
constexpr Field kDefaultObjectLockRetentionFields[] = {
    {"Mode", "mode", &kObjectLockMode},
    {"Period", "period", &kObjectLockRetentionPeriod},
};
constexpr Type kDefaultObjectLockRetention =
    RecordType("DefaultObjectLockRetention", kPackage, kDefaultObjectLockRetentionFields);
constexpr Type kOptDefaultObjectLockRetention = OptionalOf(&kDefaultObjectLockRetention);
// The lock switch and the default retention are independent members. A bucket with a
// defaultObjectLockRetention but no enableObjectLock fits this record, and HasObjectLock still
// returns false for it.
constexpr Field kBucketSpecFields[] = {
    {"Owners", "owners", &kBucketOwners, true},
    {"ObjectVersioningMode", "objectVersioningMode", &kOptObjectVersioningMode},
    {"EnableObjectLock", "enableObjectLock", &kOptBool},
    {"DefaultObjectLockRetention", "defaultObjectLockRetention", &kOptDefaultObjectLockRetention},
};
constexpr Type kBucketSpec = RecordType("BucketSpec", kPackage, kBucketSpecFields);
constexpr Field kBucketStatusFields[] = {
    {"Conditions", "conditions", &meta::kConditions, true},
    {"BucketURL", "bucketUrl", &kStringType, true},
    {"LastError", "lastError", &kStringType, true},
};
constexpr Type kBucketStatus = RecordType("BucketStatus", kPackage, kBucketStatusFields);

// Returns a pointer into the bucket's JSON value, or null when the value, the spec or the member
// is missing. Unlike a typed getter it doesn't look at the member's type, so a present JSON null
// comes back as a non-null pointer and callers must check the type before get.
const ordered_json* SpecMember(const Object& bucket, const char* key) {
  const ordered_json& v = bucket.value();
  if (!v.is_object()) return nullptr;
  auto spec = v.find("spec");
  if (spec == v.end() || !spec->is_object()) return nullptr;
  auto it = spec->find(key);
  return it == spec->end() ? nullptr : &*it;
}

}  // namespace

ORBIKA_DEFINE_KIND(Bucket, kPackage, kBucketSpec, kBucketStatus)

namespace {
constexpr KindEntry kKinds[] = {
    {"Bucket", &kBucket},
    {"BucketList", &kBucketList},
};
}  // namespace

// Both bucket versions use the same kind names; the group and version passed here keep their
// registrations apart.
void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

bool HasObjectLock(const Object& bucket) {
  const ordered_json* lock = SpecMember(bucket, "enableObjectLock");
  // The type test comes before get<bool>, which throws on a value that isn't a boolean. An unset,
  // null or false flag all end in false.
  return lock != nullptr && lock->is_boolean() && lock->get<bool>();
}

bool HasObjectVersioning(const Object& bucket) {
  // The lock wins over the mode: with enableObjectLock true and objectVersioningMode "Disabled"
  // the answer is still true.
  if (HasObjectLock(bucket)) return true;
  const ordered_json* mode = SpecMember(bucket, "objectVersioningMode");
  // Without a lock, a string other than exactly "Disabled" counts as versioned, including a mode
  // unknown to this code. A missing or null mode gives false.
  return mode != nullptr && mode->is_string() && mode->get<std::string>() != "Disabled";
}

}  // namespace orbika::kube::kinds::storage_v1alpha3
