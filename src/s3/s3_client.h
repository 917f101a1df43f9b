#pragma once
// The object-storage operations the program uses, with request and answer
// records that follow the S3 API, and the credentials a client signs with.
//
// Every operation takes the command's context (Ctrl-C ends it at once) and
// returns the answer or an error. An error answer of the store is an
// util::Error of kind kServiceApi whose status_reason() is the store's error
// code ("NoSuchBucket", "AccessDenied", ...) and status_code() the HTTP status;
// its text reads
//   operation error S3: <Operation>, https response error StatusCode: <n>,
//   RequestID: <id>, HostID: <id>, api error <Code>: <Message>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::s3 {

// A set of S3 credentials and the profile (credentials-file section) they
// belong to; for a service account's static keys the profile is the account
// name and the session token is empty.
struct S3Credentials {
  std::string profile{};
  std::string aws_access_key_id{};
  std::string aws_secret_access_key{};
  std::string aws_session_token{};
};

struct Owner {
  std::string id{};
  std::string display_name{};
};

struct ObjectIdentifier {
  std::string key{};
  std::string version_id{};  // empty: the current version
};

// ---- PutObject ----
struct PutObjectInput {
  std::string bucket{};
  std::string key{};
  std::string body{};
  // When set, the body is read from here (a region of a file) instead.
  std::shared_ptr<const net::BodySource> body_source{};
  // User metadata, sent as "x-amz-meta-<name>: <value>" (names in lower case).
  std::vector<std::pair<std::string, std::string>> metadata{};
  // With a body_source: called as the connection reads the body to send it
  // (not when it is read to sign it), with how far into the body it has read.
  // Every attempt reads again from the start.
  std::function<void(int64_t reached)> on_sent{};
};
struct PutObjectOutput {
  std::string etag{};
  std::string version_id{};
};

// ---- GetObject ----
struct GetObjectInput {
  std::string bucket{};
  std::string key{};
  std::string range{};  // e.g. "bytes=0-5242879"; empty: the whole object
  std::string version_id{};
  // Set: the answer is 412 PreconditionFailed unless the object's ETag is this.
  std::string if_match{};
};
struct GetObjectOutput {
  std::string body{};
  int64_t content_length = 0;
  std::string content_range{};  // "bytes 0-9/1234" for a ranged answer
  std::string etag{};
  std::string last_modified{};
  std::string version_id{};
};

// ---- DeleteObject ----
struct DeleteObjectInput {
  std::string bucket{};
  std::string key{};
  std::string version_id{};
};
struct DeleteObjectOutput {
  bool delete_marker = false;
  std::string version_id{};
};

// ---- DeleteObjects ----
struct DeleteObjectsInput {
  std::string bucket{};
  std::vector<ObjectIdentifier> objects{};  // at most 1000
  bool quiet = false;
};
struct DeletedObject {
  std::string key{};
  std::string version_id{};
  bool delete_marker = false;
  std::string delete_marker_version_id{};
};
struct DeleteError {
  std::string key{};
  std::string version_id{};
  std::string code{};
  std::string message{};
};
struct DeleteObjectsOutput {
  std::vector<DeletedObject> deleted{};
  std::vector<DeleteError> errors{};
};

// ---- ListObjectsV2 ----
struct ListObjectsV2Input {
  std::string bucket{};
  std::string prefix{};
  std::string delimiter{};
  std::string continuation_token{};
  std::string start_after{};
  int max_keys = 0;  // 0: the store's default (1000)
};
struct ObjectSummary {
  std::string key{};
  std::string last_modified{};  // RFC 3339 as the store sends it
  std::string etag{};
  int64_t size = 0;
  std::string storage_class{};
  std::optional<Owner> owner{};
};
struct ListObjectsV2Output {
  std::vector<ObjectSummary> contents{};
  std::vector<std::string> common_prefixes{};
  bool is_truncated = false;
  std::string next_continuation_token{};
  int key_count = 0;
};

// ---- ListObjectVersions ----
struct ListObjectVersionsInput {
  std::string bucket{};
  std::string prefix{};
  std::string delimiter{};
  std::string key_marker{};
  std::string version_id_marker{};
  int max_keys = 0;
};
struct ObjectVersion {
  std::string key{};
  std::string version_id{};
  bool is_latest = false;
  std::string last_modified{};
  std::string etag{};
  int64_t size = 0;
  std::string storage_class{};
  std::optional<Owner> owner{};
};
struct DeleteMarkerEntry {
  std::string key{};
  std::string version_id{};
  bool is_latest = false;
  std::string last_modified{};
  std::optional<Owner> owner{};
};
struct ListObjectVersionsOutput {
  std::vector<ObjectVersion> versions{};
  std::vector<DeleteMarkerEntry> delete_markers{};
  std::vector<std::string> common_prefixes{};
  bool is_truncated = false;
  std::string next_key_marker{};
  std::string next_version_id_marker{};
};

// ---- CopyObject ----
struct CopyObjectInput {
  std::string bucket{};
  std::string key{};
  std::string source_bucket{};
  std::string source_key{};
  std::string source_version_id{};
};
struct CopyObjectOutput {
  std::string etag{};
  std::string last_modified{};
  std::string version_id{};
};

// ---- Multipart uploads ----
struct CreateMultipartUploadInput {
  std::string bucket{};
  std::string key{};
  std::vector<std::pair<std::string, std::string>> metadata{};  // as for PutObjectInput
};
struct CreateMultipartUploadOutput {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
};
struct UploadPartInput {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
  int part_number = 0;  // 1 to 10000
  std::string body{};
  std::shared_ptr<const net::BodySource> body_source{};  // as for PutObjectInput
  std::function<void(int64_t reached)> on_sent{};        // as for PutObjectInput
};
struct UploadPartOutput {
  std::string etag{};
};
struct CompletedPart {
  int part_number = 0;
  std::string etag{};
};
struct CompleteMultipartUploadInput {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
  std::vector<CompletedPart> parts{};  // in ascending part-number order
};
struct CompleteMultipartUploadOutput {
  std::string etag{};
  std::string location{};
  std::string version_id{};
};
struct AbortMultipartUploadInput {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
};
struct AbortMultipartUploadOutput {};

// ---- ListParts ----
struct ListPartsInput {
  std::string bucket{};
  std::string key{};
  std::string upload_id{};
  int part_number_marker = 0;  // list the parts after this number
};
struct StoredPart {
  int part_number = 0;
  std::string etag{};
  int64_t size = 0;
};
struct ListPartsOutput {
  std::vector<StoredPart> parts{};
  bool is_truncated = false;
  int next_part_number_marker = 0;
};

class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual util::Result<AbortMultipartUploadOutput> AbortMultipartUpload(const util::Context& ctx,
                                                                        const AbortMultipartUploadInput& input) = 0;
  virtual util::Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(
      const util::Context& ctx, const CompleteMultipartUploadInput& input) = 0;
  virtual util::Result<CopyObjectOutput> CopyObject(const util::Context& ctx, const CopyObjectInput& input) = 0;
  virtual util::Result<CreateMultipartUploadOutput> CreateMultipartUpload(const util::Context& ctx,
                                                                          const CreateMultipartUploadInput& input) = 0;
  virtual util::Result<DeleteObjectOutput> DeleteObject(const util::Context& ctx, const DeleteObjectInput& input) = 0;
  virtual util::Result<DeleteObjectsOutput> DeleteObjects(const util::Context& ctx,
                                                          const DeleteObjectsInput& input) = 0;
  virtual util::Result<GetObjectOutput> GetObject(const util::Context& ctx, const GetObjectInput& input) = 0;
  // Receives a body chunk at its offset in the answer's body.
  using BodySink = std::function<util::Status(int64_t position, std::string_view chunk)>;
  // GetObject that hands the body to `sink` as it arrives instead of keeping
  // it (the output's body stays empty). A retried attempt delivers the body
  // again from position 0; a failing sink ends the call with its error, not
  // retried.
  virtual util::Result<GetObjectOutput> GetObjectStreaming(const util::Context& ctx, const GetObjectInput& input,
                                                           const BodySink& sink) = 0;
  // The parts of an unfinished multipart upload the store holds (one page;
  // an upload the store does not know is the error NoSuchUpload).
  virtual util::Result<ListPartsOutput> ListParts(const util::Context& ctx, const ListPartsInput& input) = 0;
  virtual util::Result<ListObjectVersionsOutput> ListObjectVersions(const util::Context& ctx,
                                                                    const ListObjectVersionsInput& input) = 0;
  virtual util::Result<ListObjectsV2Output> ListObjectsV2(const util::Context& ctx,
                                                          const ListObjectsV2Input& input) = 0;
  // The two uploads take their input by value so that a part's body moves
  // into the request instead of being copied.
  virtual util::Result<PutObjectOutput> PutObject(const util::Context& ctx, PutObjectInput input) = 0;
  virtual util::Result<UploadPartOutput> UploadPart(const util::Context& ctx, UploadPartInput input) = 0;
};

}  // namespace orbika::s3
