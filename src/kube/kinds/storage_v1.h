#pragma once
// Kinds of storage.orbika.com/v1: the S3 bucket with its derived locking and
// versioning tests, and the bucket service account.

#include <string_view>

#include "kube/object.h"
#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::storage_v1 {

inline constexpr std::string_view kGroup = "storage.orbika.com";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kPackage = "orbika/api/storage/v1";

extern const Type kBucket;
extern const Type kBucketList;
extern const Type kBucketServiceAccount;
extern const Type kBucketServiceAccountList;

// Registers Bucket and BucketServiceAccount with their list kinds and the
// standard meta kinds.
void AddToScheme(Scheme& scheme);

// `objectRetentionMode` is "Locking".
bool IsObjectLockingEnabled(const Object& bucket);
// `objectRetentionMode` is present and not "Disabled".
bool IsObjectVersioningEnabled(const Object& bucket);

}  // namespace orbika::kube::kinds::storage_v1
