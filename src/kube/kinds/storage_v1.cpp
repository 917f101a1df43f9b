/*
 * Describes the S3 bucket and bucket service account kinds, registers them with a Scheme, and
 * answers two questions about a bucket's retention mode. The descriptors are built at compile time
 * from field tables up to kind records. The two tests share RetentionMode, which digs the mode out
 * of the object's JSON value and filters out wrong shapes, so they only compare strings.
 */
#include "kube/kinds/storage_v1.h"

#include "kube/kinds/meta.h"
#include "kube/scheme.h"

namespace orbika::kube::kinds::storage_v1 {

namespace {

using nlohmann::ordered_json;

constexpr Type kObjectRetentionMode = NamedString("ObjectRetentionMode", kPackage);
constexpr Type kObjectLockingMode = NamedString("ObjectLockingMode", kPackage);
// The optional wrapper gives the mode an absent state apart from its string values. RetentionMode
// maps that state to a null pointer.
constexpr Type kOptObjectRetentionMode = OptionalOf(&kObjectRetentionMode);

constexpr Field kDefaultObjectLockingFields[] = {
    {"Mode", "mode", &kObjectLockingMode},
    {"DurationDays", "durationDays", &kInt32Type},
};
constexpr Type kDefaultObjectLocking = RecordType("DefaultObjectLocking", kPackage, kDefaultObjectLockingFields);
constexpr Type kOptDefaultObjectLocking = OptionalOf(&kDefaultObjectLocking);
constexpr Field kBucketSpecFields[] = {
    {"ObjectRetentionMode", "objectRetentionMode", &kOptObjectRetentionMode},
    {"DefaultObjectLocking", "defaultObjectLocking", &kOptDefaultObjectLocking},
};
constexpr Type kBucketSpec = RecordType("BucketSpec", kPackage, kBucketSpecFields);
// Uses the plain condition list from meta, not the named condition set that the networking and run
// kinds use.
constexpr Field kBucketStatusFields[] = {
    {"Conditions", "conditions", &meta::kConditions, true},
    {"LastError", "lastError", &kStringType, true},
};
constexpr Type kBucketStatus = RecordType("BucketStatus", kPackage, kBucketStatusFields);

constexpr Type kStrings = ListOf(&kStringType);
constexpr Field kBucketServiceAccountSpecFields[] = {
    {"Buckets", "buckets", &kStrings, true},
};
constexpr Type kBucketServiceAccountSpec =
    RecordType("BucketServiceAccountSpec", kPackage, kBucketServiceAccountSpecFields);
constexpr Field kBucketServiceAccountStatusFields[] = {
    {"Conditions", "conditions", &meta::kConditions, true},
    {"S3CredentialsSecretName", "s3CredentialsSecretName", &kStringType, true},
};
constexpr Type kBucketServiceAccountStatus =
    RecordType("BucketServiceAccountStatus", kPackage, kBucketServiceAccountStatusFields);

// The retention mode, or null when absent.
const ordered_json* RetentionMode(const Object& bucket) {
  // The result points into this JSON value and isn't a copy, so callers use it before anything
  // changes the bucket.
  const ordered_json& v = bucket.value();
  // Each level is checked before the next lookup, so an object without a value or a spec gives
  // null instead of an exception.
  if (!v.is_object()) return nullptr;
  auto spec = v.find("spec");
  if (spec == v.end() || !spec->is_object()) return nullptr;
  auto it = spec->find("objectRetentionMode");
  // A mode that is JSON null or not a string counts as absent. Callers rely on this when they call
  // get<std::string>, which throws on other types.
  return it == spec->end() || !it->is_string() ? nullptr : &*it;
}

}  // namespace

ORBIKA_DEFINE_KIND(Bucket, kPackage, kBucketSpec, kBucketStatus)
ORBIKA_DEFINE_KIND(BucketServiceAccount, kPackage, kBucketServiceAccountSpec, kBucketServiceAccountStatus)

namespace {
// Both kinds are listed with their list kinds; a macro line above without entries here would leave
// a kind unregistered.
constexpr KindEntry kKinds[] = {
    {"Bucket", &kBucket},
    {"BucketList", &kBucketList},
    {"BucketServiceAccount", &kBucketServiceAccount},
    {"BucketServiceAccountList", &kBucketServiceAccountList},
};
}  // namespace

void AddToScheme(Scheme& scheme) {
  scheme.AddKnownTypes(kGroup, kVersion, kKinds);
  meta::AddToGroupVersion(scheme, kGroup, kVersion);
}

bool IsObjectLockingEnabled(const Object& bucket) {
  // The match is exact and case-sensitive, and an absent mode means no locking.
  const ordered_json* mode = RetentionMode(bucket);
  return mode != nullptr && mode->get<std::string>() == "Locking";
}

// Tests for the one value that turns versioning off, so "Locking" counts as versioned too, and so
// does a mode string this code doesn't know. An absent mode gives false.
bool IsObjectVersioningEnabled(const Object& bucket) {
  const ordered_json* mode = RetentionMode(bucket);
  return mode != nullptr && mode->get<std::string>() != "Disabled";
}

}  // namespace orbika::kube::kinds::storage_v1
