// The S3 client against the real object store of the test run: every
// operation, signed and encoded as the store verifies it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <string>

#include "net/http.h"
#include "net/transport.h"
#include "s3/http_s3_client.h"
#include "s3/sigv4.h"
#include "support/object_store.h"

namespace orbika::s3 {
namespace {

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = testing::ReadObjectStoreInfo(ORBIKA_OBJECTSTORE_DIR);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = *store;
    keys_ = {store_.admin_access_key, store_.admin_secret_key, ""};
    HttpS3ClientOptions options;
    options.endpoint = store_.url;
    options.region = store_.region;
    options.credentials = keys_;
    setenv("SSL_CERT_FILE", store_.ca_file.c_str(), 1);
    client_ = NewHttpS3Client(options);
    bucket_ = "client-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr) % 100000);
    ASSERT_EQ(Admin("PUT", "/" + bucket_, ""), 200);
  }

  void TearDown() override {
    // Empties the bucket (versions and markers) and removes it.
    auto versions = client_->ListObjectVersions(ctx_, {.bucket = bucket_});
    if (versions) {
      DeleteObjectsInput all{bucket_};
      for (const auto& v : versions->versions) all.objects.push_back({v.key, v.version_id});
      for (const auto& m : versions->delete_markers) all.objects.push_back({m.key, m.version_id});
      if (!all.objects.empty()) (void)client_->DeleteObjects(ctx_, all);
    }
    Admin("DELETE", "/" + bucket_, "");
    unsetenv("SSL_CERT_FILE");
  }

  // A signed request of our own for what the client does not offer (bucket
  // creation, versioning); the status.
  long Admin(const std::string& method, const std::string& target, const std::string& body) {
    net::Request request{method, store_.url + target, {}, body};
    EXPECT_TRUE(SignV4(request, keys_, store_.region, "s3", std::chrono::system_clock::now()));
    net::HttpTransport http;
    auto answer = http.RoundTrip(net::RequestContext(ctx_), request);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer ? answer->status : 0;
  }

  testing::ObjectStoreInfo store_;
  SigningCredentials keys_;
  std::unique_ptr<S3Client> client_;
  std::string bucket_;
  util::Context ctx_;
};

TEST_F(S3StoreTest, KeysOfEveryShapeRoundTrip) {
  const std::vector<std::string> keys = {
      "plain.txt", "with blank.txt", "caf\xc3\xa9/\xe2\x82\xac.txt", "pct%41+plus", "q?x#y",
      "a//b",      "dir/./x",        "~tilde*star'quote(paren)",
  };
  for (const auto& key : keys) {
    auto put = client_->PutObject(ctx_, {bucket_, key, "body of " + key});
    ASSERT_TRUE(put.ok()) << key << ": " << put.error().message();
    EXPECT_FALSE(put->etag.empty());
  }
  auto listed = client_->ListObjectsV2(ctx_, {.bucket = bucket_});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::set<std::string> names;
  for (const auto& object : listed->contents) names.insert(object.key);
  EXPECT_EQ(names, std::set<std::string>(keys.begin(), keys.end()));
  for (const auto& key : keys) {
    auto got = client_->GetObject(ctx_, {bucket_, key});
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().message();
    EXPECT_EQ(got->body, "body of " + key);
  }
  auto ranged = client_->GetObject(ctx_, {bucket_, "plain.txt", "bytes=2-5"});
  ASSERT_TRUE(ranged.ok()) << ranged.error().message();
  EXPECT_EQ(ranged->body, "dy o");
  EXPECT_EQ(ranged->content_range, "bytes 2-5/17");

  auto prefixed = client_->ListObjectsV2(ctx_, {.bucket = bucket_, .prefix = "caf\xc3\xa9/", .max_keys = 1});
  ASSERT_TRUE(prefixed.ok()) << prefixed.error().message();
  ASSERT_EQ(prefixed->contents.size(), 1u);
  EXPECT_EQ(prefixed->contents[0].size,
            static_cast<int64_t>(std::string("body of caf\xc3\xa9/\xe2\x82\xac.txt").size()));
}

TEST_F(S3StoreTest, CopyAndDeleteWithVersions) {
  ASSERT_EQ(Admin("PUT", "/" + bucket_ + "?versioning",
                  "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled</Status>"
                  "</VersioningConfiguration>"),
            200);
  ASSERT_TRUE(client_->PutObject(ctx_, {bucket_, "src dir/a b.txt", "v1"}).ok());
  auto copied = client_->CopyObject(ctx_, {bucket_, "copy.txt", bucket_, "src dir/a b.txt"});
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  auto got = client_->GetObject(ctx_, {bucket_, "copy.txt"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->body, "v1");

  auto marker = client_->DeleteObject(ctx_, {bucket_, "copy.txt"});
  ASSERT_TRUE(marker.ok()) << marker.error().message();
  EXPECT_TRUE(marker->delete_marker);
  auto versions = client_->ListObjectVersions(ctx_, {.bucket = bucket_});
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  EXPECT_EQ(versions->versions.size(), 2u);
  ASSERT_EQ(versions->delete_markers.size(), 1u);
  EXPECT_EQ(versions->delete_markers[0].key, "copy.txt");
  EXPECT_TRUE(versions->delete_markers[0].is_latest);

  DeleteObjectsInput all{bucket_};
  for (const auto& v : versions->versions) all.objects.push_back({v.key, v.version_id});
  for (const auto& m : versions->delete_markers) all.objects.push_back({m.key, m.version_id});
  auto deleted = client_->DeleteObjects(ctx_, all);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->deleted.size(), 3u);
  EXPECT_TRUE(deleted->errors.empty());
  auto after = client_->ListObjectVersions(ctx_, {.bucket = bucket_});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->versions.empty());
  EXPECT_TRUE(after->delete_markers.empty());
}

TEST_F(S3StoreTest, MultipartUploadAndAbort) {
  const std::string first(5 * 1024 * 1024, 'a');
  const std::string second = "the tail";
  auto created = client_->CreateMultipartUpload(ctx_, {bucket_, "big file.bin"});
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto one = client_->UploadPart(ctx_, {bucket_, "big file.bin", created->upload_id, 1, first});
  ASSERT_TRUE(one.ok()) << one.error().message();
  auto two = client_->UploadPart(ctx_, {bucket_, "big file.bin", created->upload_id, 2, second});
  ASSERT_TRUE(two.ok()) << two.error().message();
  auto done = client_->CompleteMultipartUpload(
      ctx_, {bucket_, "big file.bin", created->upload_id, {{1, one->etag}, {2, two->etag}}});
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto tail = client_->GetObject(ctx_, {bucket_, "big file.bin", "bytes=5242880-"});
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  EXPECT_EQ(tail->body, second);
  EXPECT_EQ(tail->content_range, "bytes 5242880-5242887/5242888");

  auto abandoned = client_->CreateMultipartUpload(ctx_, {bucket_, "never"});
  ASSERT_TRUE(abandoned.ok());
  ASSERT_TRUE(client_->UploadPart(ctx_, {bucket_, "never", abandoned->upload_id, 1, "x"}).ok());
  auto aborted = client_->AbortMultipartUpload(ctx_, {bucket_, "never", abandoned->upload_id});
  ASSERT_TRUE(aborted.ok()) << aborted.error().message();
  auto after = client_->UploadPart(ctx_, {bucket_, "never", abandoned->upload_id, 2, "y"});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().status_reason(), "NoSuchUpload");
}

TEST_F(S3StoreTest, StoreErrorsAreRecognisable) {
  auto missing_key = client_->GetObject(ctx_, {bucket_, "nothing here"});
  ASSERT_FALSE(missing_key.ok());
  EXPECT_EQ(missing_key.error().status_reason(), "NoSuchKey");
  EXPECT_EQ(missing_key.error().status_code(), 404);

  auto missing_bucket = client_->ListObjectsV2(ctx_, {.bucket = bucket_ + "-absent"});
  ASSERT_FALSE(missing_bucket.ok());
  EXPECT_EQ(missing_bucket.error().status_reason(), "NoSuchBucket");

  HttpS3ClientOptions wrong;
  wrong.endpoint = store_.url;
  wrong.region = store_.region;
  wrong.credentials = {store_.admin_access_key, "not the secret", ""};
  auto denied = NewHttpS3Client(wrong)->ListObjectsV2(ctx_, {.bucket = bucket_});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().status_reason(), "AccessDenied");  // this store's word for a bad signature
  EXPECT_EQ(denied.error().status_code(), 403);
}

}  // namespace
}  // namespace orbika::s3
