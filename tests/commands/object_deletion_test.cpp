// Emptying buckets and deleting objects by pattern against an in-memory store
// (support/fake_object_store.h) that can refuse single keys inside a
// successful multi-object delete.
#include "commands/storage/object_deletion.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_object_store.h"

namespace orbika::commands::storage {
namespace {

using orbika::testing::FakeObjectStore;
using orbika::testing::StoredVersion;

std::vector<std::string> Keys(const s3::DeleteObjectsInput& in) {
  std::vector<std::string> out;
  for (const auto& object : in.objects)
    out.push_back(object.key + (object.version_id.empty() ? "" : "@" + object.version_id));
  return out;
}

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(10000 + i));
  return out;
}

class ObjectDeletionTest : public ::testing::Test {
 protected:
  util::Context ctx_;
  FakeObjectStore store_;
  std::ostringstream err_;
};

TEST_F(ObjectDeletionTest, PurgeObjectsDeletesEveryPageWithoutVersionIds) {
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
  EXPECT_EQ(store_.object_listings[1].continuation_token, "k10999");
}

TEST_F(ObjectDeletionTest, PurgeOfAnEmptyBucketSendsOneEmptyRequest) {
  ASSERT_TRUE(PurgeObjects(ctx_, store_, "b").ok());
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
  for (const Case& c : cases) {
    FakeObjectStore store;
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
  store_.versions = {{"a", "va1"}, {"a", "ma", true}, {"a", "va2"}, {"b", "mb", true}, {"c", "vc"}};
  ASSERT_TRUE(PurgeObjectVersions(ctx_, store_, "b").ok());
  EXPECT_TRUE(store_.versions.empty());
  ASSERT_EQ(store_.deletes.size(), 2u);
  EXPECT_EQ(Keys(store_.deletes[0]), (std::vector<std::string>{"a@va1", "a@va2", "a@ma"}));
  EXPECT_EQ(Keys(store_.deletes[1]), (std::vector<std::string>{"c@vc", "b@mb"}));
  ASSERT_EQ(store_.version_listings.size(), 2u);
  EXPECT_EQ(store_.version_listings[0].max_keys, 0);
  EXPECT_EQ(store_.version_listings[1].key_marker, "a");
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
  ASSERT_EQ(store_.versions.size(), 1u);
}

TEST_F(ObjectDeletionTest, FailedRequestsAreWrappedPerOperation) {
  store_.keys = {"a"};
  store_.versions = {{"a", "v"}};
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
    FakeObjectStore store;
    store.page_size = 5;
    store.keys = {"logs/a.txt", "logs/b.txt", "logs/deep/c.txt", "logs/x.log", "top.txt", "z/logs/z.txt"};
    std::ostringstream err;
    auto deleted = DeleteObjectsByWildcard(ctx_, store, "b", c.pattern, err);
    ASSERT_TRUE(deleted.ok()) << c.pattern << ": " << deleted.error().message();
    ASSERT_EQ(store.deletes.size(), 1u) << c.pattern;
    EXPECT_EQ(Keys(store.deletes[0]), c.deleted) << c.pattern;
    EXPECT_EQ(err.str(), "Deleted " + std::to_string(c.deleted.size()) + " objects from bucket \"b\"\n");
    ASSERT_EQ(store.object_listings.size(), 1u);
    EXPECT_EQ(store.object_listings[0].prefix, "");
  }
}

TEST_F(ObjectDeletionTest, WildcardReportsOnlyWhatWentThenFails) {
  store_.keys = {"a.txt", "b.txt", "c.txt", "d.bin"};
  store_.refused = {"b.txt", "c.txt"};
  auto deleted = DeleteObjectsByWildcard(ctx_, store_, "b", "*.txt", err_);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(err_.str(), "Deleted 1 objects from bucket \"b\"\n");
  EXPECT_EQ(deleted.error().message(),
            "failed to delete objects from bucket \"b\": 2 objects could not be deleted, first \"b.txt\": "
            "AccessDenied: Access Denied");
  EXPECT_EQ(store_.keys, (std::vector<std::string>{"b.txt", "c.txt", "d.bin"}));
}

TEST_F(ObjectDeletionTest, MalformedPatternFailsBeforeAnyDeleteEvenOnAnEmptyPage) {
  for (bool empty : {false, true}) {
    FakeObjectStore store;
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
  ASSERT_EQ(store_.single_deletes.size(), 1u);
  EXPECT_EQ(store_.single_deletes[0].bucket, "b");
  EXPECT_EQ(store_.single_deletes[0].key, "dir/a b.txt");
  EXPECT_EQ(store_.single_deletes[0].version_id, "");
  EXPECT_EQ(err_.str(), "Deleted object \"dir/a b.txt\" from bucket \"b\"\n");
  EXPECT_EQ(store_.keys, std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace orbika::commands::storage
