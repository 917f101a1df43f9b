#pragma once
// Kinds of storage.orbikalabs.net/v1alpha3: the S3 bucket, and its derived
// object-lock and versioning tests.

#include <string_view>

#include "kube/object.h"
#include "kube/schema.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::storage_v1alpha3 {

inline constexpr std::string_view kGroup = "storage.orbikalabs.net";
inline constexpr std::string_view kVersion = "v1alpha3";
inline constexpr std::string_view kPackage = "orbika/api/storage/v1alpha3";

extern const Type kBucket;
extern const Type kBucketList;

// Registers Bucket and its list kind with the standard meta kinds.
void AddToScheme(Scheme& scheme);

// `enableObjectLock` is present and true.
bool HasObjectLock(const Object& bucket);
// Object lock is on, or `objectVersioningMode` is present and not "Disabled".
bool HasObjectVersioning(const Object& bucket);

}  // namespace orbika::kube::kinds::storage_v1alpha3
