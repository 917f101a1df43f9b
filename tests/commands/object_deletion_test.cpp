// Emptying buckets and deleting objects by pattern against an in-memory store
// that can refuse single keys inside a successful multi-object delete, which
// the real store only does under a bucket policy.
#include "commands/storage/object_deletion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orbika::commands::storage {
namespace {

// One entry of the version listing, either a stored version or a delete marker.
struct StoredVersion {
  std::string key;
  std::string version_id;
  bool marker = false;
};

// Keys (sorted) and versions in listing order, listed in pages of `page_size`
// entries that resume after the last entry of the previous page, as a real
// store does (deleted entries do not shift the next page).
class FakeStore : public s3::S3Client {
 public:
  // Must be sorted by the test: listing resumes by comparing keys with the continuation token.
  std::vector<std::string> keys;
  // Version ids must differ across all keys, since positions are remembered by id alone.
  std::vector<StoredVersion> versions;
  // Must be at least 1, because a truncated page takes its continuation token from its last entry.
  size_t page_size = 1000;
  std::set<std::string> refused;  // keys the store answers AccessDenied for
  // When set, a delete request fails as a whole and removes nothing, in contrast to refused, which
  // fails single keys inside a successful answer.
  std::optional<util::Error> delete_failure;
  bool answers_reversed = false;  // the per-key results in the opposite order of the request

  // Every request is recorded before it is answered, so tests can check how many were sent, in
  // which order and with which parameters, including those that failed.
  std::vector<s3::ListObjectsV2Input> object_listings;
  std::vector<s3::ListObjectVersionsInput> version_listings;
  std::vector<s3::DeleteObjectsInput> deletes;

  // The token is the last key of the page before. Resuming skips keys up to and including it, by
  // comparison and not by index, so it still works when that key has been deleted in the meantime.
  // The request's prefix is ignored here.
  util::Result<s3::ListObjectsV2Output> ListObjectsV2(const util::Context&, const s3::ListObjectsV2Input& in) override {
    object_listings.push_back(in);
    s3::ListObjectsV2Output out;
    size_t i = 0;
    while (i < keys.size() && !in.continuation_token.empty() && keys[i] <= in.continuation_token) ++i;
    for (; i < keys.size() && out.contents.size() < page_size; ++i) out.contents.push_back({keys[i]});
    out.key_count = static_cast<int>(out.contents.size());
    // Truncated only if a key is really left: 2000 keys in pages of 1000 end after the second
    // page, without an empty third one.
    if (i < keys.size()) {
      out.is_truncated = true;
      out.next_continuation_token = out.contents.back().key;
    }
    return out;
  }

  // Versions have no order that could be compared, so this resumes by the position each id had at
  // the first listing. Versions and markers share one page limit but are returned in two lists.
  util::Result<s3::ListObjectVersionsOutput> ListObjectVersions(const util::Context&,
                                                                const s3::ListObjectVersionsInput& in) override {
    version_listings.push_back(in);
    // Recorded once, before anything is deleted. Recomputing the positions later would lose the
    // deleted id that the next request names as its marker. The versions must therefore be set
    // before the first listing.
    if (positions_.empty()) {
      for (size_t i = 0; i < versions.size(); ++i) positions_[versions[i].version_id] = i;
    }
    // A max_keys of 0 counts as not set and leaves the size to the store.
    const size_t limit = in.max_keys > 0 ? static_cast<size_t>(in.max_keys) : page_size;
    s3::ListObjectVersionsOutput out;
    size_t i = 0;
    if (!in.version_id_marker.empty()) {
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
      // Follows the last entry of either kind, so a page that ends in a delete marker also resumes
      // correctly.
      out.next_key_marker = v.key;
      out.next_version_id_marker = v.version_id;
    }
    out.is_truncated = i < versions.size();
    // The markers were set for each entry listed; on the last page there is nothing to resume
    // from.
    if (!out.is_truncated) out.next_key_marker = out.next_version_id_marker = "";
    return out;
  }

  // Answers each object separately: a refused key goes to errors and stays stored, the others go
  // to deleted and are removed. The request as a whole succeeds in both cases.
  util::Result<s3::DeleteObjectsOutput> DeleteObjects(const util::Context&, const s3::DeleteObjectsInput& in) override {
    deletes.push_back(in);
    // Comes after the recording and before any change, so a failed request can be counted while
    // the store stays as it was.
    if (delete_failure) return *delete_failure;
    s3::DeleteObjectsOutput out;
    for (const s3::ObjectIdentifier& object : in.objects) {
      // Goes by key alone, so a refused key refuses all of its versions and markers.
      if (refused.count(object.key)) {
        out.errors.push_back({object.key, object.version_id, "AccessDenied", "Access Denied"});
        continue;
      }
      out.deleted.push_back({object.key, object.version_id});
      // Without a version id the object is removed from the plain keys. With one, only the entry
      // matching both key and id goes, and the plain keys are untouched.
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
    // Only the answer is turned round. Code that takes the first error of the answer for the first
    // one of the request is caught by this.
    if (answers_reversed) {
      std::reverse(out.errors.begin(), out.errors.end());
      std::reverse(out.deleted.begin(), out.deleted.end());
    }
    return out;
  }

  // Does not look at refused. A key that is not stored also gives success, as in S3.
  util::Result<s3::DeleteObjectOutput> DeleteObject(const util::Context&, const s3::DeleteObjectInput& in) override {
    single_deletes.push_back(in);
    if (delete_failure) return *delete_failure;
    keys.erase(std::remove(keys.begin(), keys.end(), in.key), keys.end());
    return s3::DeleteObjectOutput{};
  }
  std::vector<s3::DeleteObjectInput> single_deletes;

  // Not used by deletion.
  util::Result<s3::AbortMultipartUploadOutput> AbortMultipartUpload(const util::Context&,
                                                                    const s3::AbortMultipartUploadInput&) override {
    // The operations from here on exist only because the client interface demands them; calling
    // one fails the test.
    return Unused();
  }
  util::Result<s3::CompleteMultipartUploadOutput> CompleteMultipartUpload(
      const util::Context&, const s3::CompleteMultipartUploadInput&) override {
    return Unused();
  }
  util::Result<s3::CopyObjectOutput> CopyObject(const util::Context&, const s3::CopyObjectInput&) override {
    return Unused();
  }
  util::Result<s3::CreateMultipartUploadOutput> CreateMultipartUpload(const util::Context&,
                                                                      const s3::CreateMultipartUploadInput&) override {
    return Unused();
  }
  util::Result<s3::GetObjectOutput> GetObject(const util::Context&, const s3::GetObjectInput&) override {
    return Unused();
  }
  util::Result<s3::GetObjectOutput> GetObjectStreaming(const util::Context&, const s3::GetObjectInput&,
                                                       const BodySink&) override {
    return Unused();
  }
  util::Result<s3::ListPartsOutput> ListParts(const util::Context&, const s3::ListPartsInput&) override {
    return Unused();
  }
  util::Result<s3::PutObjectOutput> PutObject(const util::Context&, s3::PutObjectInput) override { return Unused(); }
  util::Result<s3::UploadPartOutput> UploadPart(const util::Context&, s3::UploadPartInput) override { return Unused(); }

 private:
  // Where a version id stood in the listing before anything was deleted.
  size_t Position(const std::string& version_id) const { return positions_.at(version_id); }
  // Filled by the first version listing and not changed afterwards, so it still knows ids that
  // have been deleted since.
  std::map<std::string, size_t> positions_;

  static util::Error Unused() {
    // Marks the test as failed even if the code under test swallows the returned error.
    ADD_FAILURE() << "unexpected S3 operation";
    return util::Error("unexpected S3 operation");
  }
};

// Writes each object as key or key@version, so one comparison covers the content and the order of
// a request.
std::vector<std::string> Keys(const s3::DeleteObjectsInput& in) {
  std::vector<std::string> out;
  for (const auto& object : in.objects)
    out.push_back(object.key + (object.version_id.empty() ? "" : "@" + object.version_id));
  return out;
}

// Counting from 10000 keeps the digits at equal length, so text order equals number order, as the
// store's sorted keys need. This holds up to 90000 keys.
std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(10000 + i));
  return out;
}

class ObjectDeletionTest : public ::testing::Test {
 protected:
  util::Context ctx_;
  FakeStore store_;
  std::ostringstream err_;
};

TEST_F(ObjectDeletionTest, PurgeObjectsDeletesEveryPageWithoutVersionIds) {
  // 2500 keys at 1000 a page give requests of 1000, 1000 and 500, one per page.
  store_.keys = Numbered("k", 2500);
  ASSERT_TRUE(PurgeObjects(ctx_, store_, "b").ok());
  EXPECT_TRUE(store_.keys.empty());
  ASSERT_EQ(store_.deletes.size(), 3u);
  EXPECT_EQ(store_.deletes[0].objects.size(), 1000u);
  EXPECT_EQ(store_.deletes[2].objects.size(), 500u);
  for (const auto& request : store_.deletes) {
    EXPECT_EQ(request.bucket, "b");
    EXPECT_FALSE(request.quiet);
    for (const auto& object : request.objects) EXPECT_EQ(object.version_id, "");
  }
  ASSERT_EQ(store_.object_listings.size(), 3u);
  EXPECT_EQ(store_.object_listings[0].continuation_token, "");
  // The 1000th key, the last of the first page. It is already deleted when the second listing
  // names it.
  EXPECT_EQ(store_.object_listings[1].continuation_token, "k10999");
}

TEST_F(ObjectDeletionTest, PurgeOfAnEmptyBucketSendsOneEmptyRequest) {
  ASSERT_TRUE(PurgeObjects(ctx_, store_, "b").ok());
  // The empty page is still sent as a request without objects. The second purge uses the same
  // store, so its request is the second one recorded.
  ASSERT_EQ(store_.deletes.size(), 1u);
  EXPECT_TRUE(store_.deletes[0].objects.empty());
  ASSERT_TRUE(PurgeObjectVersions(ctx_, store_, "b").ok());
  ASSERT_EQ(store_.deletes.size(), 2u);
  EXPECT_TRUE(store_.deletes[1].objects.empty());
}

TEST_F(ObjectDeletionTest, RefusedKeysFailThePurgeAfterThePageAndStopIt) {
  struct Case {
    std::set<std::string> refused;
    bool answers_reversed;
    std::string message;
  };
  // "first" is the first refused key of the request, whatever order the store answers in.
  const Case cases[] = {
      {{"k10001"},
       false,
       "delete objects page: 1 object could not be deleted, first \"k10001\": AccessDenied: Access Denied"},
      {{"k10002", "k10000"},
       true,
       "delete objects page: 2 objects could not be deleted, first \"k10000\": AccessDenied: Access Denied"},
  };
  // Five keys in pages of three: the first page is k10000 to k10002, and the two keys of the
  // second page remain along with the refused ones. In the second case the store answers with
  // k10002 first, yet the message must name k10000.
  for (const Case& c : cases) {
    FakeStore store;
    store.page_size = 3;
    store.keys = Numbered("k", 5);
    store.refused = c.refused;
    store.answers_reversed = c.answers_reversed;
    auto purged = PurgeObjects(ctx_, store, "b");
    ASSERT_FALSE(purged.ok());
    EXPECT_EQ(purged.error().message(), c.message);
    // The rest of the page went; the next page was not even listed.
    EXPECT_EQ(store.keys.size(), 2u + c.refused.size());
    EXPECT_EQ(store.object_listings.size(), 1u);
  }
}

TEST_F(ObjectDeletionTest, PurgeObjectVersionsSendsVersionsThenMarkersOfEachPage) {
  store_.page_size = 3;
  // The first page is va1, ma and va2, the second mb and vc. Within a page the versions are sent
  // before the markers, so ma moves behind va2 and mb behind vc.
  store_.versions = {{"a", "va1"}, {"a", "ma", true}, {"a", "va2"}, {"b", "mb", true}, {"c", "vc"}};
  ASSERT_TRUE(PurgeObjectVersions(ctx_, store_, "b").ok());
  EXPECT_TRUE(store_.versions.empty());
  ASSERT_EQ(store_.deletes.size(), 2u);
  EXPECT_EQ(Keys(store_.deletes[0]), (std::vector<std::string>{"a@va1", "a@va2", "a@ma"}));
  EXPECT_EQ(Keys(store_.deletes[1]), (std::vector<std::string>{"c@vc", "b@mb"}));
  ASSERT_EQ(store_.version_listings.size(), 2u);
  // The purge asks for no page size of its own and takes what the store gives.
  EXPECT_EQ(store_.version_listings[0].max_keys, 0);
  EXPECT_EQ(store_.version_listings[1].key_marker, "a");
  // The resume point is the last entry as listed, not the last one deleted, which was ma.
  EXPECT_EQ(store_.version_listings[1].version_id_marker, "va2");
}

TEST_F(ObjectDeletionTest, RefusedVersionNamesKeyAndVersion) {
  store_.versions = {{"keep", "v1"}, {"go", "v2"}};
  store_.refused = {"keep"};
  auto purged = PurgeObjectVersions(ctx_, store_, "b");
  ASSERT_FALSE(purged.ok());
  EXPECT_EQ(purged.error().message(),
            "delete object versions page: 1 object could not be deleted, first \"keep\" (version \"v1\"): "
            "AccessDenied: Access Denied");
  // The refusal did not hold back the other object: "go" was removed by the same request.
  ASSERT_EQ(store_.versions.size(), 1u);
}

TEST_F(ObjectDeletionTest, FailedRequestsAreWrappedPerOperation) {
  store_.keys = {"a"};
  store_.versions = {{"a", "v"}};
  // The failure leaves the store unchanged, so the four operations below can run against the same
  // content. Each puts its own words in front of the same cause.
  store_.delete_failure = util::Error("operation error S3: DeleteObjects, boom");
  auto purged = PurgeObjects(ctx_, store_, "b");
  ASSERT_FALSE(purged.ok());
  EXPECT_EQ(purged.error().message(), "delete objects page: operation error S3: DeleteObjects, boom");
  auto versions = PurgeObjectVersions(ctx_, store_, "b");
  ASSERT_FALSE(versions.ok());
  EXPECT_EQ(versions.error().message(), "delete object versions page: operation error S3: DeleteObjects, boom");

  auto wildcard = DeleteObjectsByWildcard(ctx_, store_, "b", "*", err_);
  ASSERT_FALSE(wildcard.ok());
  EXPECT_EQ(wildcard.error().message(),
            "failed to delete objects from bucket \"b\": operation error S3: DeleteObjects, boom");
  EXPECT_EQ(err_.str(), "") << "nothing was deleted, so nothing is reported";

  auto single = DeleteObjectByPath(ctx_, store_, "b", "a b", err_);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().message(),
            "failed to delete object \"a b\" from bucket \"b\": operation error S3: DeleteObjects, boom");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ObjectDeletionTest, WildcardSelectsMatchingKeysOfTheFirstPageOnly) {
  struct Case {
    std::string pattern;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"logs/*.txt", {"logs/a.txt", "logs/b.txt"}},
      {"*", {"logs/a.txt", "logs/b.txt", "logs/deep/c.txt", "logs/x.log", "top.txt"}},
      {"*.txt", {"top.txt"}},
      {"logs/?.*", {"logs/a.txt", "logs/b.txt", "logs/x.log"}},
      {"logs/[ab].txt", {"logs/a.txt", "logs/b.txt"}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    FakeStore store;
    // With six keys the last, z/logs/z.txt, falls on a second page that is not requested, so even
    // * does not delete it.
    store.page_size = 5;
    store.keys = {"logs/a.txt", "logs/b.txt", "logs/deep/c.txt", "logs/x.log", "top.txt", "z/logs/z.txt"};
    std::ostringstream err;
    auto deleted = DeleteObjectsByWildcard(ctx_, store, "b", c.pattern, err);
    ASSERT_TRUE(deleted.ok()) << c.pattern << ": " << deleted.error().message();
    // A pattern without matches still sends one empty request and reports 0 objects.
    ASSERT_EQ(store.deletes.size(), 1u) << c.pattern;
    EXPECT_EQ(Keys(store.deletes[0]), c.deleted) << c.pattern;
    EXPECT_EQ(err.str(), "Deleted " + std::to_string(c.deleted.size()) + " objects from bucket \"b\"\n");
    ASSERT_EQ(store.object_listings.size(), 1u);
    // No prefix is sent, so the pattern is matched against the listed keys and not by the store.
    EXPECT_EQ(store.object_listings[0].prefix, "");
  }
}

TEST_F(ObjectDeletionTest, WildcardReportsOnlyWhatWentThenFails) {
  store_.keys = {"a.txt", "b.txt", "c.txt", "d.bin"};
  store_.refused = {"b.txt", "c.txt"};
  auto deleted = DeleteObjectsByWildcard(ctx_, store_, "b", "*.txt", err_);
  ASSERT_FALSE(deleted.ok());
  // Counts only keys the store confirmed, here a.txt. The report is written although the call then
  // fails, so the user learns that something was deleted.
  EXPECT_EQ(err_.str(), "Deleted 1 objects from bucket \"b\"\n");
  EXPECT_EQ(deleted.error().message(),
            "failed to delete objects from bucket \"b\": 2 objects could not be deleted, first \"b.txt\": "
            "AccessDenied: Access Denied");
  // d.bin is left because it does not match, the other two because they were refused.
  EXPECT_EQ(store_.keys, (std::vector<std::string>{"b.txt", "c.txt", "d.bin"}));
}

TEST_F(ObjectDeletionTest, MalformedPatternFailsBeforeAnyDeleteEvenOnAnEmptyPage) {
  for (bool empty : {false, true}) {
    FakeStore store;
    // The bracket in the pattern is not closed. One of the keys begins with the same text, but the
    // pattern must not be taken literally. With no keys there is nothing to match, so the pattern
    // has to be checked on its own.
    if (!empty) store.keys = {"[a", "a"};
    std::ostringstream err;
    auto deleted = DeleteObjectsByWildcard(ctx_, store, "b", "[a*", err);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message(), "error matching pattern \"[a*\": syntax error in pattern");
    EXPECT_TRUE(store.deletes.empty());
    EXPECT_EQ(err.str(), "");
  }
}

// A store that hands out more than the multi-object delete takes in one page
// still gets requests of at most 1000 keys.
TEST_F(ObjectDeletionTest, LargePagesAreSplitIntoRequestsOfAtMostAThousandKeys) {
  // One page holds all 2001 keys, so the split comes from the request limit and not from paging.
  // The last request carries the single key left, k12000, and the count is reported once for all
  // three.
  store_.page_size = 2500;
  store_.keys = Numbered("k", 2001);
  ASSERT_TRUE(DeleteObjectsByWildcard(ctx_, store_, "b", "*", err_).ok());
  ASSERT_EQ(store_.deletes.size(), 3u);
  EXPECT_EQ(store_.deletes[0].objects.size(), 1000u);
  EXPECT_EQ(store_.deletes[1].objects.size(), 1000u);
  EXPECT_EQ(store_.deletes[2].objects.size(), 1u);
  EXPECT_EQ(store_.deletes[2].objects[0].key, "k12000");
  EXPECT_EQ(err_.str(), "Deleted 2001 objects from bucket \"b\"\n");
  EXPECT_TRUE(store_.keys.empty());
}

TEST_F(ObjectDeletionTest, SingleObjectIsDeletedByKeyAndReported) {
  store_.keys = {"dir/a b.txt", "other"};
  ASSERT_TRUE(DeleteObjectByPath(ctx_, store_, "b", "dir/a b.txt", err_).ok());
  // Goes through the single-object operation and not the multi-object one. The key's slash and
  // space arrive unchanged, without any escaping.
  ASSERT_EQ(store_.single_deletes.size(), 1u);
  EXPECT_EQ(store_.single_deletes[0].bucket, "b");
  EXPECT_EQ(store_.single_deletes[0].key, "dir/a b.txt");
  EXPECT_EQ(store_.single_deletes[0].version_id, "");
  EXPECT_EQ(err_.str(), "Deleted object \"dir/a b.txt\" from bucket \"b\"\n");
  EXPECT_EQ(store_.keys, std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace orbika::commands::storage
