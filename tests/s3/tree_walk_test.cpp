// The walk of a local folder in key byte order, with links, loops and
// special files reported rather than followed or sent.
#include "s3/tree_walk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orbika::s3 {
namespace {

namespace fs = std::filesystem;
using orbika::testing::TempDir;
using orbika::testing::WriteFile;

// What one walk produced. Keys and notes are kept in separate lists, each in the order it came, so
// how the two interleave is not recorded.
struct Walked {
  std::vector<std::string> keys;
  std::vector<WalkNote> notes;
};

// Runs a walk to its end. Notes arrive through the callback while Next is being called, so both
// lists are complete only once Next has returned nothing. The callback refers to the local
// `walked`, which outlives the walk.
Walked Walk(const fs::path& root, bool follow_links) {
  Walked walked;
  LocalTreeWalk::Options options;
  options.follow_links = follow_links;
  options.on_note = [&](const WalkNote& note) { walked.notes.push_back(note); };
  auto walk = LocalTreeWalk::Open(root.string(), options);
  EXPECT_TRUE(walk.ok()) << walk.error().message();
  // An EXPECT does not leave the function, and an ASSERT cannot be used where a value is returned,
  // so a failed open has to be left by hand before the result is dereferenced.
  if (!walk.ok()) return walked;
  while (auto file = (*walk)->Next()) walked.keys.push_back(file->key);
  return walked;
}

// The key is taken as a path below the root, and the folders it needs are made first: "real/file"
// makes "real" and then the file in it.
void Make(const fs::path& root, const std::string& key, const std::string& content = "x") {
  fs::create_directories((root / key).parent_path());
  WriteFile((root / key).string(), content);
}

TEST(LocalTreeWalkTest, FilesComeInTheByteOrderOfTheirKeys) {
  // The bytes that matter are "-" (2D), "." (2E), "/" (2F) and "0" (30). Sorting the bare names in
  // each folder would put "a" before "a-c" and so yield "a/b0" too early; compared as "a/", the
  // folder comes after "a-c" and "a.txt0" and before "a0".
  TempDir dir;
  // "a-c" < "a/b" < "a0" < "a\xC3\xBC": a folder's name sorts with its "/".
  const std::vector<std::string> keys = {"a-c",  "a0",          "a.txt/x",     "a.txt0", "a\xC3\xBC",
                                         "Z",    "blank name",  "p%+#/q",      "e/",     "deep/1/2/3/4/5/6/7/8/f",
                                         "a/b0", "a/b/c/empty", "\xE2\x82\xAC"};
  for (std::string key : keys) {
    if (key.back() == '/') {
      fs::create_directories(dir.path() / key);  // an empty folder: no key
      continue;
    }
    // An empty file still has a key, unlike the empty folder above.
    Make(dir.path(), key, key == "a/b/c/empty" ? "" : "x");
  }
  std::vector<std::string> expected;
  for (const auto& key : keys) {
    if (key.back() != '/') expected.push_back(key);
  }
  // std::string compares its characters as unsigned bytes, so the keys that start with or contain
  // non-ASCII bytes sort after their ASCII neighbours even where char is signed.
  std::sort(expected.begin(), expected.end());
  Walked walked = Walk(dir.path(), false);
  EXPECT_EQ(walked.keys, expected);
  EXPECT_TRUE(walked.notes.empty());
}

TEST(LocalTreeWalkTest, LinksAreReportedUnlessFollowedAndLoopsAreCut) {
  TempDir dir;
  Make(dir.path(), "real/file");
  // A link's target is resolved from the folder that holds the link, so ".." in real/up leads to
  // the root of the walk.
  fs::create_symlink("real", dir.path() / "link-to-folder");
  fs::create_symlink("real/file", dir.path() / "link-to-file");
  fs::create_symlink("..", dir.path() / "real/up");  // a loop once followed
  fs::create_symlink("missing", dir.path() / "dangling");

  // Without following, a link is noted without asking where it leads. That is why the dangling one
  // is no failure here but becomes one in the second walk.
  Walked plain = Walk(dir.path(), false);
  EXPECT_EQ(plain.keys, std::vector<std::string>{"real/file"});
  std::vector<std::string> noted;
  for (const auto& note : plain.notes) {
    noted.push_back(note.key);
    EXPECT_FALSE(note.failure) << note.key << ": " << note.text;
    EXPECT_NE(note.text.find("symbolic link"), std::string::npos) << note.text;
  }
  EXPECT_EQ(noted, (std::vector<std::string>{"dangling", "link-to-file", "link-to-folder", "real/up"}));

  Walked followed = Walk(dir.path(), true);
  // The one real file is reached by three routes and gives three keys. Folders seen before are
  // thus not skipped: link-to-folder and real are the same folder, but neither lies above the
  // other.
  EXPECT_EQ(followed.keys, (std::vector<std::string>{"link-to-file", "link-to-folder/file", "real/file"}));
  ASSERT_EQ(followed.notes.size(), 3u);
  EXPECT_EQ(followed.notes[0].key, "dangling");
  EXPECT_TRUE(followed.notes[0].failure) << "a link that leads nowhere cannot be sent";
  // Both notes come from the same link, real/up, reached once through link-to-folder and once
  // directly. Each time it leads to the root, which is above the current folder, and the walk
  // turns back there.
  for (size_t i : {1, 2}) {
    EXPECT_FALSE(followed.notes[i].failure);
    EXPECT_NE(followed.notes[i].text.find("back to a folder above it"), std::string::npos) << followed.notes[i].text;
  }
  EXPECT_EQ(followed.notes[1].key, "link-to-folder/up");
  EXPECT_EQ(followed.notes[2].key, "real/up");
}

TEST(LocalTreeWalkTest, SpecialFilesAreSkippedAndNamed) {
  TempDir dir;
  Make(dir.path(), "file");
  // A plain blocking open of this FIFO for reading would wait for a writer that does not come, so
  // a walk that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir.path() / "sock").string();
  // sun_path is a short fixed array. The strict comparison leaves room for the closing zero, which
  // is already there because the address was zeroed.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder; until then the socket has no name
  // there for the walk to find.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Links are followed here, to show that this option does not change how special files are
  // treated.
  Walked walked = Walk(dir.path(), true);
  ::close(sock);
  EXPECT_EQ(walked.keys, std::vector<std::string>{"file"});
  ASSERT_EQ(walked.notes.size(), 2u);
  EXPECT_EQ(walked.notes[0].key, "fifo");
  EXPECT_EQ(walked.notes[0].text, "a FIFO, skipped");
  EXPECT_EQ(walked.notes[1].key, "sock");
  EXPECT_EQ(walked.notes[1].text, "a socket, skipped");
}

TEST(LocalTreeWalkTest, AFolderThatCannotBeReadIsAFailureAndTheRestGoesOn) {
  // Permission bits do not keep root out, so the folder would be read and the expected failure
  // would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  Make(dir.path(), "a/file");
  Make(dir.path(), "closed/file");
  Make(dir.path(), "z");
  // The folder can still be listed by name in its parent, but not opened. It sorts between "a" and
  // "z", so the walk must get past it to reach "z".
  fs::permissions(dir.path() / "closed", fs::perms::none);
  Walked walked = Walk(dir.path(), false);
  // Given back before the checks, since an ASSERT may leave the test early and files in a folder
  // without permissions cannot be removed by an ordinary user.
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  EXPECT_EQ(walked.keys, (std::vector<std::string>{"a/file", "z"}));
  ASSERT_EQ(walked.notes.size(), 1u);
  EXPECT_EQ(walked.notes[0].key, "closed");
  EXPECT_TRUE(walked.notes[0].failure);
}

TEST(LocalTreeWalkTest, ARootThatIsNoFolderIsNamed) {
  TempDir dir;
  Make(dir.path(), "file");
  // The failure shows when opening, before Next is called, and its message carries the whole path
  // given.
  auto walk = LocalTreeWalk::Open((dir.path() / "file").string(), {});
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().message(), "open " + (dir.path() / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace orbika::s3

namespace orbika::s3 {
namespace {

// A store that answers listings from a script of pages and nothing else.
class ScriptedListings : public S3Client {
 public:
  // Each request takes the next page of the script, whatever token it carries. Wrong tokens
  // therefore do not show in the keys, only in `tokens`.
  explicit ScriptedListings(std::vector<ListObjectsV2Output> pages) : pages_(std::move(pages)) {}
  std::vector<std::string> tokens;

  util::Result<ListObjectsV2Output> ListObjectsV2(const util::Context&, const ListObjectsV2Input& input) override {
    // Noted before the check for a further page, so a request beyond the script is recorded too.
    tokens.push_back(input.continuation_token);
    // A reader that asks once too often gets an error instead of an empty page, which could pass
    // for a normal end.
    if (next_ >= pages_.size()) return util::Error("no more pages scripted");
    return pages_[next_++];
  }
  util::Result<AbortMultipartUploadOutput> AbortMultipartUpload(const util::Context&,
                                                                const AbortMultipartUploadInput&) override {
    return Unused();
  }
  util::Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(const util::Context&,
                                                                      const CompleteMultipartUploadInput&) override {
    return Unused();
  }
  util::Result<CopyObjectOutput> CopyObject(const util::Context&, const CopyObjectInput&) override { return Unused(); }
  util::Result<CreateMultipartUploadOutput> CreateMultipartUpload(const util::Context&,
                                                                  const CreateMultipartUploadInput&) override {
    return Unused();
  }
  util::Result<DeleteObjectOutput> DeleteObject(const util::Context&, const DeleteObjectInput&) override {
    return Unused();
  }
  util::Result<DeleteObjectsOutput> DeleteObjects(const util::Context&, const DeleteObjectsInput&) override {
    return Unused();
  }
  util::Result<GetObjectOutput> GetObject(const util::Context&, const GetObjectInput&) override { return Unused(); }
  util::Result<GetObjectOutput> GetObjectStreaming(const util::Context&, const GetObjectInput&,
                                                   const BodySink&) override {
    return Unused();
  }
  util::Result<ListObjectVersionsOutput> ListObjectVersions(const util::Context&,
                                                            const ListObjectVersionsInput&) override {
    return Unused();
  }
  util::Result<ListPartsOutput> ListParts(const util::Context&, const ListPartsInput&) override { return Unused(); }
  util::Result<PutObjectOutput> PutObject(const util::Context&, PutObjectInput) override { return Unused(); }
  util::Result<UploadPartOutput> UploadPart(const util::Context&, UploadPartInput) override { return Unused(); }

 private:
  // Returns a bare error, which converts to the result type of whichever call was made. A listing
  // that strays into another operation thus ends with this text.
  static util::Error Unused() { return util::Error("not part of a listing"); }
  std::vector<ListObjectsV2Output> pages_;
  size_t next_ = 0;
};

// An empty next token makes this the last page. The flag is worked out before the token is moved
// from, since the moved-from string could no longer be relied on.
ListObjectsV2Output Page(std::vector<std::string> keys, std::string next_token) {
  ListObjectsV2Output page;
  for (auto& key : keys) page.contents.push_back({std::move(key), "2024-05-01T10:20:30.000Z", "\"e\"", 1, "", {}});
  page.is_truncated = !next_token.empty();
  page.next_continuation_token = std::move(next_token);
  return page;
}

// Reads the listing to its end: the keys, and the error that ended it.
std::pair<std::vector<std::string>, std::string> ReadListing(ScriptedListings& store) {
  BucketListing listing(store, "b", "p/");
  std::vector<std::string> keys;
  util::Context ctx;
  // Next has three outcomes: an error, success without an object at the end, and an object. Keys
  // read before an error are returned with it, so tests can check how far the listing got.
  for (;;) {
    auto object = listing.Next(ctx);
    if (!object) return {keys, object.error().message()};
    if (!object->has_value()) return {keys, ""};
    keys.push_back((*object)->key);
  }
}

TEST(BucketListingTest, PagesFollowTheirTokensAndKeysLoseThePrefix) {
  // The middle page has no keys but does have a token. Taking an empty page for the end would lose
  // "c/d".
  ScriptedListings store({Page({"p/a", "p/b"}, "t1"), Page({}, "t2"), Page({"p/c/d"}, "")});
  auto [keys, error] = ReadListing(store);
  EXPECT_EQ(error, "");
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c/d"}));
  EXPECT_EQ(store.tokens, (std::vector<std::string>{"", "t1", "t2"}));
}

TEST(BucketListingTest, AStoreThatBreaksTheOrderOrThePrefixEndsTheListing) {
  struct Case {
    std::vector<ListObjectsV2Output> pages;
    std::vector<std::string> keys;
    std::string error;
  };
  // Keys must rise strictly, also from one page to the next, so a repeated "p/a" is an error. In
  // the last case the second page gives the token "t" it was asked with, which would fetch the
  // same page for ever; "b" is absent from the keys, so the token is checked before that page's
  // keys are handed out.
  const std::vector<Case> cases = {
      {{Page({"p/b", "p/a"}, "")}, {"b"}, "the store listed the key p/a after p/b: keys out of order"},
      {{Page({"p/a"}, "t"), Page({"p/a"}, "")}, {"a"}, "the store listed the key p/a after p/a: keys out of order"},
      {{Page({"p/a", "q/x"}, "")}, {"a"}, "the store listed the key q/x outside the prefix p/"},
      {{Page({"p/a"}, "t"), Page({"p/b"}, "t")},
       {"a"},
       "the store's listing is truncated but gives no new continuation token"},
  };
  for (const Case& c : cases) {
    // The store gets its own copy of the pages, as the case is const and is still needed for the
    // comparisons.
    ScriptedListings store(c.pages);
    auto [keys, error] = ReadListing(store);
    EXPECT_EQ(keys, c.keys) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace orbika::s3
