/*
 * Lists and deletes the keys and versions a test has put in the public vectors, and records each
 * request before answering it. The listings stop after a page and hand back a marker naming the
 * last entry; the next request resumes after that marker by comparison, not by index, so a caller
 * may delete a page before asking for the next. Deletions edit the same vectors the listings read.
 * Operations without a model all go through Unmodelled.
 */
#include "support/fake_object_store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orbika::testing {

util::Result<s3::ListObjectsV2Output> FakeObjectStore::ListObjectsV2(const util::Context&,
                                                                     const s3::ListObjectsV2Input& in) {
  operations.push_back("ListObjectsV2");
  object_listings.push_back(in);
  s3::ListObjectsV2Output out;
  // Skips up to and including the token by string order, which relies on keys being sorted. With
  // keys a, b, c and a page of 2, the first page ends with token b; once a and b are deleted, c
  // still compares greater than b and opens the second page.
  size_t i = 0;
  while (i < keys.size() && !in.continuation_token.empty() && keys[i] <= in.continuation_token) ++i;
  for (; i < keys.size() && out.contents.size() < page_size; ++i) out.contents.push_back({keys[i]});
  out.key_count = static_cast<int>(out.contents.size());
  if (i < keys.size()) {
    out.is_truncated = true;
    // Needs at least one entry on the page, so page_size must be above zero.
    out.next_continuation_token = out.contents.back().key;
  }
  return out;
}

util::Result<s3::ListObjectVersionsOutput> FakeObjectStore::ListObjectVersions(const util::Context&,
                                                                               const s3::ListObjectVersionsInput& in) {
  operations.push_back("ListObjectVersions");
  version_listings.push_back(in);
  // Taken once, at the first listing that finds positions_ empty, and kept through later
  // deletions. Versions therefore have to be in place before that listing, with ids unique across
  // keys: Position throws std::out_of_range for an id it has not seen.
  if (positions_.empty()) {
    for (size_t i = 0; i < versions.size(); ++i) positions_[versions[i].version_id] = i;
  }
  // A max_keys of zero or less means the request set no limit.
  const size_t limit = in.max_keys > 0 ? static_cast<size_t>(in.max_keys) : page_size;
  s3::ListObjectVersionsOutput out;
  size_t i = 0;
  if (!in.version_id_marker.empty()) {
    // Compares original positions. If v1 and v2 of v1, v2, v3 were listed and deleted, marker v2
    // still stands at 1, and v3 at 2 is the first entry past it. Only the version id marker is
    // used; the key marker is ignored.
    const size_t after = Position(in.version_id_marker);
    while (i < versions.size() && Position(versions[i].version_id) <= after) ++i;
  }
  size_t listed = 0;
  for (; i < versions.size() && listed < limit; ++i, ++listed) {
    const StoredVersion& v = versions[i];
    if (v.marker) {
      out.delete_markers.push_back({v.key, v.version_id});
    } else {
      out.versions.push_back({v.key, v.version_id});
    }
    out.next_key_marker = v.key;
    out.next_version_id_marker = v.version_id;
  }
  out.is_truncated = i < versions.size();
  // The loop sets the markers on every entry, so the last page has to clear them again.
  if (!out.is_truncated) out.next_key_marker = out.next_version_id_marker = "";
  return out;
}

util::Result<s3::DeleteObjectsOutput> FakeObjectStore::DeleteObjects(const util::Context&,
                                                                     const s3::DeleteObjectsInput& in) {
  operations.push_back("DeleteObjects");
  deletes.push_back(in);
  // Fails the whole request before anything is removed; the request is already recorded.
  if (delete_failure) return *delete_failure;
  s3::DeleteObjectsOutput out;
  for (const s3::ObjectIdentifier& object : in.objects) {
    // Refusal goes by key alone, whatever the version id, and the rest of the batch is still
    // processed.
    if (refused.count(object.key)) {
      out.errors.push_back({object.key, object.version_id, "AccessDenied", "Access Denied"});
      continue;
    }
    // Reported as deleted even when nothing matches below.
    out.deleted.push_back({object.key, object.version_id});
    // Without a version id only keys changes: versions is left alone and no delete marker is
    // added.
    if (object.version_id.empty()) {
      keys.erase(std::remove(keys.begin(), keys.end(), object.key), keys.end());
    } else {
      versions.erase(std::remove_if(versions.begin(), versions.end(),
                                    [&](const StoredVersion& v) {
                                      return v.key == object.key && v.version_id == object.version_id;
                                    }),
                     versions.end());
    }
  }
  // Each list is reversed on its own, so a caller that pairs results with its request by index
  // gets them wrong.
  if (answers_reversed) {
    std::reverse(out.errors.begin(), out.errors.end());
    std::reverse(out.deleted.begin(), out.deleted.end());
  }
  return out;
}

util::Result<s3::DeleteObjectOutput> FakeObjectStore::DeleteObject(const util::Context&,
                                                                   const s3::DeleteObjectInput& in) {
  operations.push_back("DeleteObject");
  single_deletes.push_back(in);
  if (delete_failure) return *delete_failure;
  keys.erase(std::remove(keys.begin(), keys.end(), in.key), keys.end());
  return s3::DeleteObjectOutput{};
}

util::Result<s3::AbortMultipartUploadOutput> FakeObjectStore::AbortMultipartUpload(
    const util::Context&, const s3::AbortMultipartUploadInput&) {
  return Unmodelled("AbortMultipartUpload");
}
util::Result<s3::ListPartsOutput> FakeObjectStore::ListParts(const util::Context&, const s3::ListPartsInput&) {
  return Unmodelled("ListParts");
}
util::Result<s3::CompleteMultipartUploadOutput> FakeObjectStore::CompleteMultipartUpload(
    const util::Context&, const s3::CompleteMultipartUploadInput&) {
  return Unmodelled("CompleteMultipartUpload");
}
util::Result<s3::CopyObjectOutput> FakeObjectStore::CopyObject(const util::Context&, const s3::CopyObjectInput&) {
  return Unmodelled("CopyObject");
}
util::Result<s3::CreateMultipartUploadOutput> FakeObjectStore::CreateMultipartUpload(
    const util::Context&, const s3::CreateMultipartUploadInput&) {
  return Unmodelled("CreateMultipartUpload");
}
util::Result<s3::GetObjectOutput> FakeObjectStore::GetObject(const util::Context&, const s3::GetObjectInput&) {
  return Unmodelled("GetObject");
}
util::Result<s3::GetObjectOutput> FakeObjectStore::GetObjectStreaming(const util::Context&, const s3::GetObjectInput&,
                                                                      const BodySink&) {
  return Unmodelled("GetObjectStreaming");
}
util::Result<s3::PutObjectOutput> FakeObjectStore::PutObject(const util::Context&, s3::PutObjectInput) {
  return Unmodelled("PutObject");
}
util::Result<s3::UploadPartOutput> FakeObjectStore::UploadPart(const util::Context&, s3::UploadPartInput) {
  return Unmodelled("UploadPart");
}

util::Error FakeObjectStore::Unmodelled(const std::string& operation) {
  operations.push_back(operation);
  // ADD_FAILURE does not stop the test, so the command under test goes on and has to handle the
  // error returned below.
  ADD_FAILURE() << "unexpected S3 operation " << operation;
  return util::Error("unexpected S3 operation " + operation);
}

}  // namespace orbika::testing
