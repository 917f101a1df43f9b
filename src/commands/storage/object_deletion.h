#pragma once
// The object-store side of `orbika storage bucket delete`: emptying a bucket
// before it is deleted, and deleting one object or the objects matching a
// pattern. They take any S3 client, so they can run against a fake store.
//
// Multi-object deletes are sent without the quiet option, in requests of at
// most 1000 keys, and the per-key results of every request are examined: when
// the store refuses any key the operation fails with
//   <n> object(s) could not be deleted, first "<key>"[ (version "<id>")]: <Code>: <Message>
// after the whole request (the keys it did delete stay deleted).

#include <ostream>
#include <string>

#include "s3/s3_client.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands::storage {

// Deletes every object version and delete marker of `bucket`, one listing page
// (and one multi-object delete) at a time. Errors: "fetch object versions
// page: ...", "delete object versions page: ...".
util::Status PurgeObjectVersions(const util::Context& ctx, s3::S3Client& client, const std::string& bucket);

// Deletes the current objects of `bucket`, one listing page at a time.
// Errors: "fetch objects page: ...", "delete objects page: ...".
util::Status PurgeObjects(const util::Context& ctx, s3::S3Client& client, const std::string& bucket);

// Deletes the keys of the first listing page of `bucket` that match `pattern`
// ("*": every key of the page; otherwise util::MatchPathPattern) and reports
// "Deleted <n> objects from bucket <bucket quoted>" on `err` with the number of
// keys the store deleted, also when it refused some (the command then fails).
// Errors: "failed to list objects in bucket %q: ...", "error matching pattern
// %q: ...", "failed to delete objects from bucket %q: ...".
util::Status DeleteObjectsByWildcard(const util::Context& ctx, s3::S3Client& client, const std::string& bucket,
                                     const std::string& pattern, std::ostream& err);

// Deletes the current version of one object (a versioned bucket keeps it
// behind a delete marker) and reports "Deleted object <key> from bucket
// <bucket>" (both quoted) on `err`. Error: "failed to delete object %q from
// bucket %q: ...".
util::Status DeleteObjectByPath(const util::Context& ctx, s3::S3Client& client, const std::string& bucket,
                                const std::string& key, std::ostream& err);

}  // namespace orbika::commands::storage
