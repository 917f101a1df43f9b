#pragma once
// An in-memory S3 client: keys and versions listed in pages, deleted one by
// one or many at a time, with keys the store refuses inside a successful
// multi-object delete (which the real store only does under a bucket
// policy). Every operation asked of it is recorded by name; those it does not
// model fail the test that reaches them.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "s3/s3_client.h"
#include "util/result.h"

namespace orbika::testing {

struct StoredVersion {
  std::string key;
  std::string version_id;
  bool marker = false;
};

// Keys (sorted) and versions in listing order, listed in pages of `page_size`
// entries that resume after the last entry of the previous page, as a real
// store does (deleted entries do not shift the next page).
class FakeObjectStore : public s3::S3Client {
 public:
  std::vector<std::string> keys;
  std::vector<StoredVersion> versions;
  size_t page_size = 1000;
  std::set<std::string> refused;  // keys the store answers AccessDenied for
  std::optional<util::Error> delete_failure;
  bool answers_reversed = false;  // the per-key results in the opposite order of the request

  // Every operation asked, by its name ("ListObjectsV2", "GetObject", ...), in order.
  std::vector<std::string> operations;
  std::vector<s3::ListObjectsV2Input> object_listings;
  std::vector<s3::ListObjectVersionsInput> version_listings;
  std::vector<s3::DeleteObjectsInput> deletes;
  std::vector<s3::DeleteObjectInput> single_deletes;

  util::Result<s3::ListObjectsV2Output> ListObjectsV2(const util::Context& ctx,
                                                      const s3::ListObjectsV2Input& in) override;
  util::Result<s3::ListObjectVersionsOutput> ListObjectVersions(const util::Context& ctx,
                                                                const s3::ListObjectVersionsInput& in) override;
  util::Result<s3::DeleteObjectsOutput> DeleteObjects(const util::Context& ctx,
                                                      const s3::DeleteObjectsInput& in) override;
  util::Result<s3::DeleteObjectOutput> DeleteObject(const util::Context& ctx, const s3::DeleteObjectInput& in) override;

  // Not modelled: recorded, then a test failure and an error.
  util::Result<s3::AbortMultipartUploadOutput> AbortMultipartUpload(const util::Context& ctx,
                                                                    const s3::AbortMultipartUploadInput& in) override;
  util::Result<s3::CompleteMultipartUploadOutput> CompleteMultipartUpload(
      const util::Context& ctx, const s3::CompleteMultipartUploadInput& in) override;
  util::Result<s3::ListPartsOutput> ListParts(const util::Context& ctx, const s3::ListPartsInput& in) override;
  util::Result<s3::CopyObjectOutput> CopyObject(const util::Context& ctx, const s3::CopyObjectInput& in) override;
  util::Result<s3::CreateMultipartUploadOutput> CreateMultipartUpload(
      const util::Context& ctx, const s3::CreateMultipartUploadInput& in) override;
  util::Result<s3::GetObjectOutput> GetObject(const util::Context& ctx, const s3::GetObjectInput& in) override;
  util::Result<s3::GetObjectOutput> GetObjectStreaming(const util::Context& ctx, const s3::GetObjectInput& in,
                                                       const BodySink& sink) override;
  util::Result<s3::PutObjectOutput> PutObject(const util::Context& ctx, s3::PutObjectInput in) override;
  util::Result<s3::UploadPartOutput> UploadPart(const util::Context& ctx, s3::UploadPartInput in) override;

 private:
  // Where a version id stood in the listing before anything was deleted.
  size_t Position(const std::string& version_id) const { return positions_.at(version_id); }
  util::Error Unmodelled(const std::string& operation);

  std::map<std::string, size_t> positions_;
};

}  // namespace orbika::testing
