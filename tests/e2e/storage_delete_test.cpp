// `orbika storage bucket delete` of the real binary against the fake platform
// and the real object store: single objects, objects by pattern, and buckets
// (empty, pending deletion, purged, refused). What is left in the store is
// read with Debian's aws, what is left on the control plane through the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/object_store_test_base.h"
#include "util/ascii.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The purge question exactly as the command prints it to standard output, final newline included.
// The refusal test compares the whole output with it, and the accepting test expects the deletion
// message straight after it, so a change of wording in the command has to be made here too.
constexpr const char* kPrompt =
    "This will delete all objects and data in the bucket. The operation cannot be undone. Do you want to proceed "
    "(y/n)?\n";

// Runs the command as a child process and then looks at the outcome from two sides: Keys and
// Versions ask the store through aws, StoredBucket asks the control plane. Both are needed,
// because a bucket delete can succeed while the bucket and its objects are still there, waiting
// for deletion.
class BucketDeleteTest : public ObjectStoreTest {
 protected:
  ProcessResult Delete(std::vector<std::string> args, ProcessOptions options = {}) {
    // The arguments are taken by value, so the three command words can be put in front without
    // touching the caller's list: {"big", "--purge"} runs as storage bucket delete big --purge.
    args.insert(args.begin(), {"storage", "bucket", "delete"});
    return orbika_.Run(args, options);
  }

  // The control-plane path of one Bucket object.
  std::string BucketPath(const std::string& name) const {
    // The organisation appears twice, as the cluster under root and as the namespace. PathCount is
    // given this path without a method, so a count of 0 means that the Bucket object was neither
    // read nor deleted.
    return "/clusters/root:" + org_ + "/apis/storage.orbikalabs.net/v1alpha3/namespaces/" + org_ + "/buckets/" + name;
  }

  // Null once the Bucket object is gone. A bucket that still waits for deletion is returned, with
  // a deletionTimestamp in its metadata, so tests check for null first and then for that field.
  json StoredBucket(const std::string& name) { return Stored("storage.orbikalabs.net", "v1alpha3", "Bucket", name); }

  // The current keys of the bucket, in listing order, as aws sees them.
  std::vector<std::string> Keys(const std::string& bucket) {
    json listed = S3Api({"list-objects-v2", "--bucket", bucket});
    std::vector<std::string> keys;
    // aws leaves Contents out when a bucket has no keys, so a missing field reads as an empty
    // list. An answer that is no JSON object gives an empty list too. aws follows the listing
    // pages by itself, which is why the purge test can count 1201 keys here.
    if (listed.is_object() && listed.contains("Contents")) {
      for (const json& object : listed["Contents"]) keys.push_back(object["Key"]);
    }
    return keys;
  }

  // "key@IsLatest" of every version, and of every delete marker, as aws sees them.
  struct VersionView {
    // One entry for each version, not for each key: a key written twice and then deleted shows up
    // here as two "@old" entries, and its marker goes to the other list.
    std::vector<std::string> versions;
    std::vector<std::string> markers;
  };
  VersionView Versions(const std::string& bucket) {
    json listed = S3Api({"list-object-versions", "--bucket", bucket});
    VersionView view;
    // Used for both lists, since aws gives versions and delete markers the same Key and IsLatest
    // fields. A field that is missing because there is nothing to list leaves the output vector
    // empty.
    auto collect = [&](const char* field, std::vector<std::string>& out) {
      if (!listed.is_object() || !listed.contains(field) || !listed[field].is_array()) return;
      for (const json& entry : listed[field]) {
        out.push_back(entry["Key"].get<std::string>() + (entry["IsLatest"].get<bool>() ? "@latest" : "@old"));
      }
      // Sorting by text makes the result independent of the order in which the store lists
      // versions, so tests can compare whole vectors. For one key, "@latest" sorts before "@old".
      std::sort(out.begin(), out.end());
    };
    collect("Versions", view.versions);
    collect("DeleteMarkers", view.markers);
    return view;
  }

  // `count` one-byte objects "<prefix>00000".."<prefix>NNNNN" written with one
  // `aws s3 sync` of a folder (one put-object run per key would take minutes).
  void Fill(const std::string& bucket, const std::string& prefix, int count) {
    // The folder carries the bucket's name, so filling two buckets in one test does not mix their
    // files. The sync uploads all that is in it, with keys relative to this folder: the file
    // p/00000 becomes the key "p/00000".
    const fs::path dir = orbika_.home().path() / ("fill-" + bucket);
    // The prefix becomes a real subfolder and has to exist before the files are written, because
    // an ofstream creates no folders. Prefixes are therefore passed with a closing slash, such as
    // "many/".
    fs::create_directories(dir / prefix);
    for (int i = 0; i < count; ++i) {
      char name[16];
      // Padding to five digits makes the store's listing order, which goes by bytes, the same as
      // the numeric order for counts up to 100000. The paging test needs this to know which keys
      // come last.
      std::snprintf(name, sizeof name, "%05d", i);
      std::ofstream(dir / prefix / name) << 'x';
    }
    auto synced = Aws({"s3", "sync", "--only-show-errors", dir.string(), "s3://" + bucket});
    // A fatal assertion only returns from this helper, not from the test that called it, so
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop there.
    ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  }

  // Denies every delete of the keys under `prefix` to everyone, the owner too,
  // so that a multi-object delete refuses them one by one.
  void DenyDeletes(const std::string& bucket, const std::string& prefix) {
    // An explicit Deny wins over the rights an owner has. Both actions are listed because a delete
    // without a version id is checked against DeleteObject and one that names a version against
    // DeleteObjectVersion. The extra pair of braces makes Statement an array with one object in
    // it.
    const json policy = {{"Version", "2012-10-17"},
                         {"Statement",
                          {{{"Effect", "Deny"},
                            {"Principal", "*"},
                            {"Action", {"s3:DeleteObject", "s3:DeleteObjectVersion"}},
                            {"Resource", {"arn:aws:s3:::" + bucket + "/" + prefix + "*"}}}}}};
    json put = S3Api({"put-bucket-policy", "--bucket", bucket, "--policy", policy.dump()});
    ASSERT_FALSE(put.is_null());
  }

  // A bucket of alice's that stays: the store role her credentials stand for
  // lives as long as she owns a bucket, so tests that delete buckets and go on
  // reading the store keep one.
  void KeepStoreAccess() { ASSERT_NO_FATAL_FAILURE(MakeBucket("keeper")); }

  json Owners(std::initializer_list<std::pair<const char*, const char*>> owners) {
    // Starts as an array so that an empty list of owners becomes [] and not null. {{"User",
    // "alice"}} becomes [{"kind": "User", "name": "alice"}], the form of the owners field in the
    // Bucket spec.
    json list = json::array();
    for (const auto& [kind, name] : owners) list.push_back({{"kind", kind}, {"name", name}});
    return list;
  }
};

// ---- objects ----

TEST_F(BucketDeleteTest, ObjectsAreDeletedByTheirDecodedKey) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("keys"));
  for (const std::string key : {"a b.txt", "ünï/cødé.txt", "x+y.txt", "h#1.txt", "keep.txt"}) {
    ASSERT_NO_FATAL_FAILURE(PutWithAws("keys", key, "content of " + key));
  }
  struct Case {
    std::string argument;
    std::string key;
  };
  // The path is percent-decoded once: %20 becomes a blank and %23 a '#', which unescaped would
  // start a URL fragment. A '+' stays a plus and is not read as a blank, and raw UTF-8 goes
  // through unchanged. The fifth object, keep.txt, is never named and must survive.
  const Case cases[] = {
      {"s3://keys/a%20b.txt", "a b.txt"},
      {"s3://keys/ünï/cødé.txt", "ünï/cødé.txt"},
      {"s3://keys/x+y.txt", "x+y.txt"},
      {"s3://keys/h%231.txt", "h#1.txt"},
  };
  // Reset after the setup, so that the path count below covers the deletes and not the creation of
  // the bucket.
  fake_.ResetStats();
  for (const Case& c : cases) {
    // Object deletions never prompt, whatever the flags; the answer waiting
    // on standard input would refuse.
    ProcessOptions refuse;
    refuse.stdin_data = "n\n";
    // For an object neither flag changes the output: --json prints nothing to standard output, and
    // the report stays plain text on standard error.
    auto deleted = Delete({c.argument, "--purge", "--json"}, refuse);
    ASSERT_EQ(deleted.exit_code, 0) << c.argument << ": " << deleted.err;
    EXPECT_EQ(deleted.out, "") << c.argument;
    EXPECT_EQ(deleted.err, "Deleted object \"" + c.key + "\" from bucket \"keys\"\n");
  }
  EXPECT_EQ(Keys("keys"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(PathCount(BucketPath("keys")), 0) << "the Bucket object is never fetched";

  // Deleting a key that is not there succeeds, as the store does.
  auto missing = Delete({"s3://keys/never-was.txt"});
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
}

// A delete that names no version removes nothing here. The store puts a marker on top as the
// newest entry, so both writes of doc.txt turn "@old" and the plain listing no longer shows the
// key.
TEST_F(BucketDeleteTest, OnAVersionedBucketADeleteLeavesADeletionMarker) {
  ASSERT_NO_FATAL_FAILURE(
      MakeBucket("history", {{"owners", Owners({{"User", "alice"}})}, {"objectVersioningMode", "Enabled"}}));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("history", "doc.txt", "v1"));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("history", "doc.txt", "v2"));
  auto deleted = Delete({"s3://history/doc.txt"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "Deleted object \"doc.txt\" from bucket \"history\"\n");
  EXPECT_TRUE(Keys("history").empty());
  VersionView view = Versions("history");
  EXPECT_EQ(view.versions, (std::vector<std::string>{"doc.txt@old", "doc.txt@old"}));
  EXPECT_EQ(view.markers, std::vector<std::string>{"doc.txt@latest"});
}

TEST_F(BucketDeleteTest, WildcardDeletesTheMatchingKeysOfOnePage) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("logs"));
  for (const std::string key : {"logs/a.txt", "logs/b.log", "logs/sub/c.txt", "logs/é.txt", "top.txt"}) {
    ASSERT_NO_FATAL_FAILURE(PutWithAws("logs", key, "x"));
  }
  fake_.ResetStats();
  auto txt = Delete({"s3://logs/logs/*.txt"});
  ASSERT_EQ(txt.exit_code, 0) << txt.err;
  EXPECT_EQ(txt.out, "");
  EXPECT_EQ(txt.err, "Deleted 2 objects from bucket \"logs\"\n");
  EXPECT_EQ(Keys("logs"), (std::vector<std::string>{"logs/b.log", "logs/sub/c.txt", "top.txt"}));

  // Nothing matches: an empty multi-object delete, which the store accepts.
  auto none = Delete({"s3://logs/nothing/*"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.err, "Deleted 0 objects from bucket \"logs\"\n");

  // A star alone takes the remaining keys at any depth, logs/sub/c.txt included, unlike the star
  // in the pattern above. With logs/b.log and top.txt that makes 3.
  auto rest = Delete({"s3://logs/*"});
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_EQ(rest.err, "Deleted 3 objects from bucket \"logs\"\n");
  EXPECT_TRUE(Keys("logs").empty());
  EXPECT_EQ(PathCount(BucketPath("logs")), 0) << "the Bucket object is never fetched";
}

TEST_F(BucketDeleteTest, WildcardConsidersOnlyTheFirstListingPage) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("paged"));
  // S3 lists at most 1000 keys a page, so 1003 objects leave exactly three beyond the first page.
  // Thanks to the padded names these are 01000 to 01002.
  ASSERT_NO_FATAL_FAILURE(Fill("paged", "p/", 1003));
  auto first = Delete({"s3://paged/*"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "Deleted 1000 objects from bucket \"paged\"\n");
  EXPECT_EQ(Keys("paged"), (std::vector<std::string>{"p/01000", "p/01001", "p/01002"}));
}

TEST_F(BucketDeleteTest, MalformedPatternIsRefusedAndNothingIsDeleted) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("pattern"));
  // The key would match "[a*" if the bracket were taken literally. That it survives shows the
  // pattern was refused as an unclosed character class and not quietly read as plain text.
  ASSERT_NO_FATAL_FAILURE(PutWithAws("pattern", "[a.txt", "x"));
  auto bad = Delete({"s3://pattern/[a*"});
  EXPECT_EQ(bad.exit_code, 255);
  EXPECT_EQ(bad.err,
            "failed to delete objects from bucket \"pattern\": error matching pattern \"[a*\": syntax error in "
            "pattern\n");
  EXPECT_EQ(Keys("pattern"), std::vector<std::string>{"[a.txt"});

  // Not a wildcard without a star: the key itself.
  auto literal = Delete({"s3://pattern/[a.txt"});
  ASSERT_EQ(literal.exit_code, 0) << literal.err;
  EXPECT_TRUE(Keys("pattern").empty());
}

TEST_F(BucketDeleteTest, ObjectErrorsCarryBothPrefixes) {
  // Without a bucket of her own alice would have no store role, and the commands below could fail
  // for that reason instead of the missing bucket.
  ASSERT_NO_FATAL_FAILURE(KeepStoreAccess());
  auto missing = Delete({"s3://no-such-bucket/a.txt"});
  EXPECT_EQ(missing.exit_code, 255);
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" test. The store's own words after the prefix are left out of the comparison. The same
  // form is used for the other long errors.
  EXPECT_EQ(missing.err.rfind("failed to delete object \"a.txt\" from bucket \"no-such-bucket\": failed to delete "
                              "object \"a.txt\" from bucket \"no-such-bucket\": ",
                              0),
            0u)
      << missing.err;

  auto wildcard = Delete({"s3://no-such-bucket/*"});
  EXPECT_EQ(wildcard.exit_code, 255);
  // The wildcard fails one step earlier than the single key: its listing is refused, so no delete
  // is tried and the text speaks of listing.
  EXPECT_EQ(wildcard.err.rfind("failed to delete objects from bucket \"no-such-bucket\": failed to list objects in "
                               "bucket \"no-such-bucket\": ",
                               0),
            0u)
      << wildcard.err;

  // "%zz" is no valid escape, as z is not a hex digit. The error concerns the URL alone and says
  // nothing of a bucket b, which was never created.
  auto bad_url = Delete({"s3://b/%zz"});
  EXPECT_EQ(bad_url.exit_code, 255);
  EXPECT_EQ(bad_url.err,
            "failed to parse path \"s3://b/%zz\" as a URL: parse \"s3://b/%zz\": invalid URL escape "
            "\"%zz\"\n");
}

// ---- buckets ----

TEST_F(BucketDeleteTest, EmptyBucketGoesAndNonEmptyOneWaitsForDeletion) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("empty"));
  ASSERT_NO_FATAL_FAILURE(MakeBucket("by-path"));
  ASSERT_NO_FATAL_FAILURE(MakeBucket("full"));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("full", "kept.txt", "kept"));

  auto empty = Delete({"empty"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "empty deletion requested\n");
  EXPECT_TRUE(StoredBucket("empty").is_null());

  // A URL with a bucket but no key, here just the closing slash, names the bucket itself and not
  // an object. The run also covers the short command names "bu" and "rm"; the next one covers
  // "del".
  auto by_path = orbika_.Run({"storage", "bu", "rm", "s3://by-path/"});
  ASSERT_EQ(by_path.exit_code, 0) << by_path.err;
  EXPECT_EQ(by_path.out, "by-path deletion requested\n");
  EXPECT_TRUE(StoredBucket("by-path").is_null());

  auto full = orbika_.Run({"storage", "bucket", "del", "full"});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out, "full deletion requested\n");
  // The command reports success with the same message as for an empty bucket, so only the stored
  // object tells the two apart: it is still there and marked with a deletionTimestamp, and its
  // contents are untouched.
  json pending = StoredBucket("full");
  ASSERT_FALSE(pending.is_null());
  EXPECT_TRUE(pending["metadata"].contains("deletionTimestamp")) << pending.dump();
  EXPECT_EQ(Keys("full"), std::vector<std::string>{"kept.txt"});

  auto gone = Delete({"never-made"});
  EXPECT_EQ(gone.exit_code, 255);
  EXPECT_EQ(gone.err, "never-made not found\n");
  // Only a lower-case "s3://" names an object path.
  auto upper = Delete({"S3://full/kept.txt"});
  EXPECT_EQ(upper.exit_code, 255);
  // The whole argument comes back as the name that was not found, which shows it was looked up as
  // a bucket name and not split into bucket and key.
  EXPECT_EQ(upper.err, "S3://full/kept.txt not found\n");
  EXPECT_EQ(Keys("full"), std::vector<std::string>{"kept.txt"});
}

TEST_F(BucketDeleteTest, JsonOutputOfABucketDelete) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("listed"));
  auto deleted = Delete({"listed", "--json"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  // Compared as text and not parsed, so the order of the fields, the indent of four blanks and the
  // final newline are fixed as well.
  EXPECT_EQ(deleted.out,
            "{\n"
            "    \"message\": \"listed deletion requested\",\n"
            "    \"returnCode\": \"SUCCESS\"\n"
            "}\n");
  EXPECT_EQ(deleted.err, "");
}

TEST_F(BucketDeleteTest, PurgeOfAThousandAndMoreObjects) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("big"));
  const auto start = std::chrono::steady_clock::now();
  // 1201 objects are more than one listing page of 1000, so a purge that stopped after the first
  // page, as the wildcard delete does, would leave 201 behind and the bucket could not go.
  ASSERT_NO_FATAL_FAILURE(Fill("big", "many/", 1201));
  const auto filled = std::chrono::steady_clock::now();
  ASSERT_EQ(Keys("big").size(), 1201u);

  auto purged = Delete({"big", "--purge", "--force-yes"});
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(purged.out, "big deletion requested\n");
  EXPECT_EQ(purged.err, "");
  EXPECT_TRUE(StoredBucket("big").is_null()) << "emptied, so the store let the bucket go at once";
  const auto done = std::chrono::steady_clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // The times only go into the test report; no limit is asserted, so a slow machine does not fail
  // the test. purge_ms starts when Fill ends and so includes the key count and the final look at
  // the Bucket object.
  RecordProperty("fill_ms", std::to_string(duration_cast<milliseconds>(filled - start).count()));
  RecordProperty("purge_ms", std::to_string(duration_cast<milliseconds>(done - filled).count()));
}

// Old versions and delete markers keep a bucket from going even when it lists
// no object; the purge removes them all (with versioning on or suspended), so
// the store then lets the bucket go.
TEST_F(BucketDeleteTest, PurgeOfAVersionedBucketRemovesVersionsAndMarkers) {
  ASSERT_NO_FATAL_FAILURE(KeepStoreAccess());
  for (const std::string mode : {"Enabled", "Suspended"}) {
    SCOPED_TRACE(mode);
    // S3 bucket names must be lower case, hence "versions-enabled" and "versions-suspended".
    const std::string name = "versions-" + util::AsciiLower(mode);
    // Created with versioning on in both rounds, because the second write of a key must keep the
    // first as an old version. The suspended round switches the mode only after the versions and
    // markers exist.
    ASSERT_NO_FATAL_FAILURE(
        MakeBucket(name, {{"owners", Owners({{"User", "alice"}})}, {"objectVersioningMode", "Enabled"}}));
    for (const std::string key : {"a.txt", "b.txt"}) {
      ASSERT_NO_FATAL_FAILURE(PutWithAws(name, key, "one"));
      ASSERT_NO_FATAL_FAILURE(PutWithAws(name, key, "two"));
      auto marked = Delete({"s3://" + name + "/" + key});
      ASSERT_EQ(marked.exit_code, 0) << marked.err;
    }
    if (mode == "Suspended") {
      auto client = Client();
      ASSERT_NE(client, nullptr);
      // A merge patch changes just the fields it names, so the owners set at creation stay and
      // alice can still purge.
      auto changed = client->Kind("storage.orbikalabs.net", "v1alpha3", "Bucket")
                         .PatchUnstructured(ctx_, name, kube::PatchType::kMerge,
                                            R"({"spec":{"objectVersioningMode":"Suspended"}})");
      ASSERT_TRUE(changed.ok()) << changed.error().message();
    }
    ASSERT_TRUE(Keys(name).empty());
    VersionView before = Versions(name);
    EXPECT_EQ(before.versions, (std::vector<std::string>{"a.txt@old", "a.txt@old", "b.txt@old", "b.txt@old"}));
    EXPECT_EQ(before.markers, (std::vector<std::string>{"a.txt@latest", "b.txt@latest"}));

    // The plain delete comes first to show that versions and markers alone hold the bucket back.
    // The purge after it therefore also covers a bucket that is already marked for deletion.
    auto pending = Delete({name});
    ASSERT_EQ(pending.exit_code, 0) << pending.err;
    json waiting = StoredBucket(name);
    ASSERT_FALSE(waiting.is_null());
    EXPECT_TRUE(waiting["metadata"].contains("deletionTimestamp")) << waiting.dump();

    auto purged = Delete({name, "--purge", "--force-yes"});
    ASSERT_EQ(purged.exit_code, 0) << purged.err;
    EXPECT_EQ(purged.out, name + " deletion requested\n");
    EXPECT_EQ(purged.err, "");
    // The store refused the same delete a moment ago for the versions and
    // markers; now it took it, so none is left.
    EXPECT_TRUE(StoredBucket(name).is_null());
  }
}

TEST_F(BucketDeleteTest, PurgeAsksFirstAndARefusalTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(KeepStoreAccess());
  ASSERT_NO_FATAL_FAILURE(MakeBucket("asked"));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("asked", "a.txt", "x"));
  fake_.ResetStats();
  ProcessOptions answer;
  answer.stdin_data = "n\n";
  // With --debug the command would log its requests to standard error, so an output of just
  // "canceled" shows that none was made. The request total of the fake, reset just before,
  // confirms it.
  auto refused = Delete({"asked", "--purge", "--debug"}, answer);
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_EQ(refused.out, kPrompt);
  EXPECT_EQ(refused.err, "canceled\n") << "no request was even logged";
  EXPECT_EQ(fake_.Stats()["total"], 0);
  EXPECT_EQ(Keys("asked"), std::vector<std::string>{"a.txt"});
  json kept = StoredBucket("asked");
  ASSERT_FALSE(kept.is_null());
  EXPECT_FALSE(kept["metadata"].contains("deletionTimestamp"));

  answer.stdin_data = "y\n";
  auto accepted = Delete({"asked", "--purge"}, answer);
  ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(accepted.out, std::string(kPrompt) + "asked deletion requested\n");
  EXPECT_TRUE(StoredBucket("asked").is_null()) << "emptied, so the store let the bucket go at once";
}

TEST_F(BucketDeleteTest, PurgeIsRefusedToAnOwnerThroughAServiceAccountOnly) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("mine"));  // keeps alice's role while "theirs" changes hands
  ASSERT_NO_FATAL_FAILURE(MakeBucket("theirs"));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("theirs", "a.txt", "x"));
  // A client of its own for each change: the command in between may take
  // longer than the fake keeps an idle connection, and a PATCH is never sent
  // again on a connection that closed under it.
  auto set_owners = [&](const json& owners) {
    auto client = Client();
    ASSERT_NE(client, nullptr);
    auto buckets = client->Kind("storage.orbikalabs.net", "v1alpha3", "Bucket");
    // A merge patch replaces an array as a whole and does not merge its entries, so the new list
    // drops the previous owner.
    auto changed =
        buckets.PatchUnstructured(ctx_, "theirs", kube::PatchType::kMerge, json{{"spec", {{"owners", owners}}}}.dump());
    ASSERT_TRUE(changed.ok()) << changed.error().message();
  };
  // The name stays alice and only the kind changes, so the refusal below shows that a service
  // account of the same name does not count as the user.
  ASSERT_NO_FATAL_FAILURE(set_owners(Owners({{"ServiceAccount", "alice"}})));

  fake_.ResetStats();
  auto refused = Delete({"theirs", "--purge", "--force-yes"});
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_EQ(refused.err,
            "cannot purge a bucket not owned by you: deleting objects requires access to the bucket objects. Please "
            "assign the current user as a bucket owner and try again\n");
  // Read directly after the command, before the test itself looks at the Bucket object again.
  EXPECT_EQ(PathCount(BucketPath("theirs")), 1) << "one GET, no DELETE";
  json kept = StoredBucket("theirs");
  ASSERT_FALSE(kept.is_null());
  EXPECT_FALSE(kept["metadata"].contains("deletionTimestamp"));

  // Back in alice's hands, the object is still there.
  ASSERT_NO_FATAL_FAILURE(set_owners(Owners({{"User", "alice"}})));
  EXPECT_EQ(Keys("theirs"), std::vector<std::string>{"a.txt"});
}

TEST_F(BucketDeleteTest, PurgeOfAnObjectLockedBucketNeedsItEmpty) {
  // Object lock works only on a versioned bucket, so versioning is switched on with it. Both
  // buckets share this spec and differ only in having an object or not.
  const json locked_spec = {
      {"owners", Owners({{"User", "alice"}})}, {"enableObjectLock", true}, {"objectVersioningMode", "Enabled"}};
  ASSERT_NO_FATAL_FAILURE(MakeBucket("locked", locked_spec));
  ASSERT_NO_FATAL_FAILURE(MakeBucket("locked-empty", locked_spec));
  // No retention or hold is set on this object: its mere presence is enough for the purge to be
  // refused, and its version must still be the latest afterwards.
  ASSERT_NO_FATAL_FAILURE(PutWithAws("locked", "held.txt", "x"));

  auto refused = Delete({"locked", "--purge", "--force-yes"});
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_EQ(refused.err,
            "cannot purge a non-empty bucket with object lock: please ensure the bucket is empty and contains no "
            "locked objects\n");
  EXPECT_EQ(Versions("locked").versions, std::vector<std::string>{"held.txt@latest"});
  json kept = StoredBucket("locked");
  ASSERT_FALSE(kept.is_null());
  EXPECT_FALSE(kept["metadata"].contains("deletionTimestamp"));

  auto deleted = Delete({"locked-empty", "--purge", "--force-yes"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "locked-empty deletion requested\n");
  EXPECT_TRUE(StoredBucket("locked-empty").is_null());
}

// The store refuses single keys inside a successful multi-object delete (here
// because a bucket policy denies their deletion): the command must notice,
// say which, and keep the bucket.
TEST_F(BucketDeleteTest, KeysTheStoreRefusesFailThePurgeAndKeepTheBucket) {
  ASSERT_NO_FATAL_FAILURE(
      MakeBucket("guarded", {{"owners", Owners({{"User", "alice"}})}, {"objectVersioningMode", "Enabled"}}));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("guarded", "go.txt", "x"));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("guarded", "keep/a.txt", "x"));
  ASSERT_NO_FATAL_FAILURE(DenyDeletes("guarded", "keep/"));
  // The store makes up version ids, so the id is read back first to be able to compare the error
  // text that quotes it.
  json listed = S3Api({"list-object-versions", "--bucket", "guarded", "--prefix", "keep/"});
  ASSERT_EQ(listed["Versions"].size(), 1u) << listed.dump();
  const std::string version = listed["Versions"][0]["VersionId"];

  auto purged = Delete({"guarded", "--purge", "--force-yes"});
  EXPECT_EQ(purged.exit_code, 255);
  EXPECT_EQ(purged.out, "");
  EXPECT_EQ(purged.err.rfind("failed to purge object versions: delete object versions page: 1 object could not be "
                             "deleted, first \"keep/a.txt\" (version \"" +
                                 version + "\"): AccessDenied",
                             0),
            0u)
      << purged.err;
  VersionView left = Versions("guarded");
  // A failed purge is not undone: go.txt is gone for good, and only the protected key is left.
  // There are no markers, since deleting a version by its id leaves none.
  EXPECT_EQ(left.versions, std::vector<std::string>{"keep/a.txt@latest"});
  EXPECT_TRUE(left.markers.empty());
  json kept = StoredBucket("guarded");
  ASSERT_FALSE(kept.is_null());
  EXPECT_FALSE(kept["metadata"].contains("deletionTimestamp")) << "the Bucket delete was never sent";
}

TEST_F(BucketDeleteTest, KeysTheStoreRefusesFailAnUnversionedPurgeAndAWildcard) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("plain"));
  for (const std::string key : {"a.txt", "keep/b.txt", "keep/c.txt", "d.txt"}) {
    ASSERT_NO_FATAL_FAILURE(PutWithAws("plain", key, "x"));
  }
  ASSERT_NO_FATAL_FAILURE(DenyDeletes("plain", "keep/"));

  // Of the four keys a.txt and d.txt go and the two under keep/ are refused, so both counts in the
  // message are 2. The error names the first refused key in listing order, keep/b.txt.
  auto wildcard = Delete({"s3://plain/*"});
  EXPECT_EQ(wildcard.exit_code, 255);
  // What went is reported before the failure.
  EXPECT_EQ(wildcard.err.rfind("Deleted 2 objects from bucket \"plain\"\nfailed to delete objects from bucket "
                               "\"plain\": failed to delete objects from bucket \"plain\": 2 objects could not be "
                               "deleted, first \"keep/b.txt\": AccessDenied",
                               0),
            0u)
      << wildcard.err;
  EXPECT_EQ(Keys("plain"), (std::vector<std::string>{"keep/b.txt", "keep/c.txt"}));

  // Only the two refused keys are left for the purge to meet. Without versioning its error speaks
  // of objects and not of object versions, and quotes no version id.
  auto purged = Delete({"plain", "--purge", "--force-yes"});
  EXPECT_EQ(purged.exit_code, 255);
  EXPECT_EQ(purged.err.rfind("failed to purge objects: delete objects page: 2 objects could not be deleted, first "
                             "\"keep/b.txt\": AccessDenied",
                             0),
            0u)
      << purged.err;
  json kept = StoredBucket("plain");
  ASSERT_FALSE(kept.is_null());
  EXPECT_FALSE(kept["metadata"].contains("deletionTimestamp"));
}

}  // namespace
}  // namespace orbika::testing
