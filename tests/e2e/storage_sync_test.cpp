// `orbika storage bucket sync` and `copy --recursive` of the real binary
// against the fake platform and the real object store: whole trees in the
// three directions, what a re-sync sends (and the requests it makes), the
// deletions, and the refusals of keys and files that must not be written or
// sent; what the store holds is checked with aws, and aws and rclone read
// what we wrote and we what they wrote.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/object_store_test_base.h"
#include "support/tcp_proxy.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Unsigned, so that it multiplies straight into string sizes and offsets; what is handed to the
// proxy or compared with its byte counts is cast to int64_t first.
constexpr size_t kMiB = size_t{1} << 20;
using Tree = std::map<std::string, std::string>;  // key → content

// Takes one draw of the generator for each byte and keeps its lowest eight bits. The same seed and
// size give the same bytes on every run, so a failure can be repeated, and files that must differ
// from each other need different seeds.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(random());
  return bytes;
}

// Unicode, blanks, '%', '+', '#', deep folders, empty files, "a-c" beside the
// folder "a", a 12 MiB file (one request) and a 20 MiB one (two parts of
// 16 MiB) among small ones.
Tree OddTree() {
  // The names matter for their byte order: '-' is 0x2D, '/' is 0x2F and '0' is 0x30, so the store
  // lists "a-c", then "a/b", then "a0", while a walk by folder name meets "a" before "a-c". A
  // merge of the two sides that ordered them differently would take present files for missing
  // ones. The first name is split into two literals because the "be" after \xBC would otherwise be
  // read as more hex digits.
  Tree tree = {
      {"index.html", "<h1>hi</h1>\n"},
      {"blank name.txt", "blank\n"},
      {"\xC3\xBC"
       "ber/\xE2\x82\xAC uro.txt",
       "unicode\n"},
      {"p%25/q+r#s.txt", "odd characters\n"},
      {"a/b", "in a folder\n"},
      {"a-c", "beside the folder\n"},
      {"a0", "after the folder\n"},
      {"empty", ""},
      {"deep/1/2/3/4/5/6/7/8/9/leaf.txt", "deep\n"},
      {"deep/1/empty too", ""},
  };
  // With these two the tree has 12 files and a little over 32 MiB, which are the "Sent 12 files"
  // and "32.0 MiB" the tests look for: adding a file here changes the expected counts in several
  // of them.
  tree["media/big.bin"] = RandomBytes(12 * kMiB, 3);
  tree["media/huge.bin"] = RandomBytes(20 * kMiB, 4);
  return tree;
}

// Creates the folders each key needs and replaces a file that is already there. An empty tree
// creates nothing, not even `root`. Each stream is a temporary that closes at the end of its
// statement, so the content is on disk before a sync started afterwards reads it.
void WriteTree(const fs::path& root, const Tree& tree) {
  for (const auto& [key, content] : tree) {
    // The parent is taken from the joined path, so a key without a folder, such as "empty", makes
    // `root` itself.
    fs::create_directories((root / key).parent_path());
    std::ofstream(root / key, std::ios::binary) << content;
  }
}

// The regular files below `root` (links and other files are not followed).
Tree ReadTree(const fs::path& root) {
  // The inverse of WriteTree, so that a whole transfer can be checked with one comparison of maps.
  // A missing `root` reads as an empty tree instead of an exception; folders without files leave
  // no trace in the result, so tests that care about folders walk them on their own.
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The link test has to come first, since is_regular_file() follows a link and would answer for
    // its target.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    // Keys are relative to `root` with '/' between the parts, the form WriteTree takes:
    // "<root>/a/b" becomes "a/b".
    tree[fs::relative(it->path(), root).generic_string()] = ReadAll(it->path());
  }
  return tree;
}

// Files whose names look like an unfinished download, anywhere below `root`.
std::vector<std::string> LeftoverParts(const fs::path& root) {
  // The iterator throws when `root` does not exist, so a caller that looks while a run is still
  // going must check for the folder first, as the stopped-download test does.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // More than five characters, so that a file called just ".part", with no name in between, is
    // not counted.
    if (name.size() > 5 && name.front() == '.' && name.ends_with(".part")) found.push_back(entry.path().string());
  }
  return found;
}

// The requests a --debug run sent to the store (`store_url`), by method:
// "GET list" for a listing, "PUT", ...
std::map<std::string, int> Requests(const std::string& debug_log, const std::string& store_url) {
  std::map<std::string, int> counts;
  std::istringstream lines(debug_log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("http: > ")) continue;
    std::istringstream words(line.substr(8));
    std::string method;
    std::string url;
    words >> method >> url;
    // The slash after the address keeps a port that merely begins with the same digits from
    // matching.
    if (!url.starts_with(store_url + "/")) continue;  // a header line, or the sign-in's keys
    if (url.find("list-type=2") != std::string::npos) method += " list";
    counts[method] += 1;
  }
  return counts;
}

// Text for failure messages only. It is wider than what Requests counts: requests to any https
// address are kept, not just those to the store, so that a message shows what else the run asked
// for.
std::string RequestLines(const std::string& debug_log) {
  std::string lines;
  std::istringstream in(debug_log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("http: > ") && line.find(" https://") != std::string::npos) lines += line + "\n";
  }
  return lines;
}

// Seconds and nanoseconds as one integer, so that times compare exactly; 1700000000 seconds become
// 1.7e18, well inside int64_t. If stat fails the test is marked as failed but goes on, and the
// zeroed struct makes the result 0.
int64_t MtimeNs(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets the modification time and leaves the access time alone (UTIME_OMIT). Tests call it after
// writing a file, because the write itself would set a new time. The ASSERT ends only this helper,
// not the test that called it.
void SetMtime(const fs::path& path, int64_t seconds, int64_t nanos) {
  timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A signal and the exit status expected after it, which is 128 plus the signal's number: 128 + 2 =
// 130 for SIGINT and 128 + 15 = 143 for SIGTERM. The process is thus expected to catch the signal
// and exit by itself, unlike one that the signal kills.
struct StopSignal {
  const char* name;
  int number;
  int exit_status;
};
constexpr StopSignal kStopSignals[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};

// The store's port, from its "https://localhost:PORT".
int StorePort(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Each test gets the bucket "media" and keeps its files below the home folder of the binary under
// test. What the store holds is read through aws and not through the binary, so an error in its
// own listing cannot hide an error in its uploads.
class SyncTest : public ObjectStoreTest {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeBucket("media"));
  }

  fs::path Local(const std::string& name) const { return orbika_.home().path() / name; }

  // For runs with the fixture's own environment. Runs that need a signal or another store address
  // call orbika_.Run with the full command and their own options instead, so the address of a
  // proxy never reaches a later Sync.
  ProcessResult Sync(std::vector<std::string> args) {
    args.insert(args.begin(), "sync");
    return Bucket(args);
  }

  // Every key of the bucket below `prefix` with its size, as aws lists them
  // (all pages).
  std::map<std::string, int64_t> StoreKeys(const std::string& bucket, const std::string& prefix = "") {
    std::vector<std::string> args = {"list-objects-v2", "--bucket", bucket};
    if (!prefix.empty()) args.insert(args.end(), {"--prefix", prefix});
    // The answer has no "Contents" when nothing matches, and that becomes an empty map below. Keys
    // come back whole, with the prefix still in front.
    json listed = S3Api(args);
    std::map<std::string, int64_t> keys;
    if (!listed.is_object() || !listed.contains("Contents")) return keys;
    for (const json& object : listed["Contents"]) keys[object["Key"]] = object["Size"].get<int64_t>();
    return keys;
  }

  // The counterpart of StoreKeys for a tree that was sent below `prefix`, which must bring its own
  // final slash: "site/" and "a/b" give "site/a/b" with 12 bytes.
  std::map<std::string, int64_t> Sizes(const Tree& tree, const std::string& prefix) {
    std::map<std::string, int64_t> sizes;
    for (const auto& [key, content] : tree) sizes[prefix + key] = static_cast<int64_t>(content.size());
    return sizes;
  }

  // rclone with the credentials orbika keeps, reading the store.
  ProcessResult Rclone(std::vector<std::string> args) {
    // The remote is described entirely by flags and environment. --s3-env-auth makes rclone take
    // its keys from the credentials file and profile named below, and RCLONE_CONFIG points into
    // the test's home, so a configuration of whoever runs the tests has no influence.
    std::vector<std::string> argv = {"rclone",        "--ca-cert",     store_.ca_file, "--s3-provider", "Ceph",
                                     "--s3-env-auth", "--s3-endpoint", store_.url,     "--s3-region",   store_.region};
    argv.insert(argv.end(), args.begin(), args.end());
    return Peer(argv, {{"AWS_SHARED_CREDENTIALS_FILE", CredentialsFile().string()},
                       {"AWS_PROFILE", Profile()},
                       {"RCLONE_CONFIG", (orbika_.home() / "rclone.conf")}});
  }

  ProcessResult AwsS3(std::vector<std::string> args) {
    args.insert(args.begin(), "s3");
    return Aws(args);
  }
};

TEST_F(SyncTest, AnOddTreeGoesUpComesDownAndOtherToolsReadItBack) {
  const Tree tree = OddTree();
  const fs::path source = Local("site");
  WriteTree(source, tree);
  // A time with all nine decimals in use, so that a loss of precision on the way into the metadata
  // shows. The check of rclone's copy further down allows 1000 ns because a double near 1.7e9
  // seconds can only step by about 238 ns.
  SetMtime(source / "index.html", 1700000000, 123456789);

  auto up = Sync({source.string(), "s3://media/site"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("Sent 12 files, skipped 0, deleted 0, failed 0; 32.0 MiB in ")) << up.out;
  EXPECT_EQ(up.err, "");
  // Compares the complete listing, so a stray object in the bucket fails the test as much as a
  // missing one.
  EXPECT_EQ(StoreKeys("media"), Sizes(tree, "site/"));

  // What the store holds: the file's time in the metadata, the big file in parts.
  json head = S3Api({"head-object", "--bucket", "media", "--key", "site/index.html"});
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["Metadata"]["mtime"], "1700000000.123456789") << head.dump();
  json big = S3Api({"head-object", "--bucket", "media", "--key", "site/media/big.bin"});
  ASSERT_TRUE(big.is_object());
  // An object sent in one request has a plain ETag, while one sent in parts ends in a dash and the
  // number of parts. The 12 MiB file stays below the limit; the 20 MiB one goes as 16 + 4 MiB and
  // so ends in -2, with the closing quote that belongs to the ETag.
  EXPECT_EQ(big["ETag"].get<std::string>().find('-'), std::string::npos) << big.dump();
  json huge = S3Api({"head-object", "--bucket", "media", "--key", "site/media/huge.bin"});
  ASSERT_TRUE(huge.is_object());
  EXPECT_TRUE(huge["ETag"].get<std::string>().ends_with("-2\"")) << huge.dump();
  // The file was written just now, so its time is not known here; only the form is checked, ten
  // digits, a point and nine more. It shows that an upload in parts carries the time as well.
  EXPECT_EQ(huge["Metadata"]["mtime"].get<std::string>().size(), std::string("1700000000.123456789").size());

  // aws and rclone read back what we wrote.
  auto aws = AwsS3({"sync", "s3://media/site", Local("by-aws").string()});
  ASSERT_EQ(aws.exit_code, 0) << aws.err;
  EXPECT_TRUE(ReadTree(Local("by-aws")) == tree) << "aws reads another tree";
  auto rclone = Rclone({"copy", ":s3:media/site", Local("by-rclone").string()});
  ASSERT_EQ(rclone.exit_code, 0) << rclone.err;
  EXPECT_TRUE(ReadTree(Local("by-rclone")) == tree) << "rclone reads another tree";
  // rclone reads the kept time as a floating-point number of seconds.
  EXPECT_NEAR(static_cast<double>(MtimeNs(Local("by-rclone/index.html")) - int64_t{1700000000123456789}), 0.0, 1000.0)
      << "rclone takes the time we keep with the object";

  // And we bring it down into a folder that does not exist yet.
  const fs::path back = Local("back/here");
  // The source has a closing slash here and none in the upload above; both name the same prefix,
  // and the keys below the folder come out the same.
  auto down = Sync({"s3://media/site/", back.string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(down.out.starts_with("Sent 12 files, skipped 0, deleted 0, failed 0; 32.0 MiB in ")) << down.out;
  EXPECT_TRUE(ReadTree(back) == tree) << "the downloaded tree differs";
  EXPECT_TRUE(LeftoverParts(back).empty());
}

// Begins by bringing the bucket and a second folder to the same state. Each later step changes one
// thing and reads from the summary and the request log whether the run noticed it, so the steps
// build on one another and cannot be reordered.
TEST_F(SyncTest, AnUnchangedTreeIsListedOnlyAndAChangedFileIsAlwaysSentAgain) {
  const Tree tree = OddTree();
  const fs::path source = Local("site");
  WriteTree(source, tree);
  ASSERT_EQ(Sync({source.string(), "s3://media/site"}).exit_code, 0);
  const fs::path copy = Local("copy");
  ASSERT_EQ(Sync({"s3://media/site", copy.string()}).exit_code, 0);

  // Nothing changed: one listing request each way, nothing sent.
  for (const auto& [from, to] : {std::pair{source.string(), std::string("s3://media/site")},
                                 std::pair{std::string("s3://media/site"), copy.string()}}) {
    auto again = Sync({"--debug", from, to});
    ASSERT_EQ(again.exit_code, 0) << again.err.substr(0, 2000);
    EXPECT_TRUE(again.out.starts_with("Sent 0 files, skipped 12, deleted 0, failed 0; 0 B in ")) << again.out;
    // Twelve files and a single request: whether to skip must be decided from the listing and the
    // local files alone. One HEAD per object would still give the right summary but would fail
    // here.
    EXPECT_EQ(Requests(again.err, store_.url), (std::map<std::string, int>{{"GET list", 1}}))
        << from << " to " << to << "\n"
        << RequestLines(again.err);
  }

  // The same size, the modification time set back before the upload: sent.
  std::ofstream(source / "index.html", std::ios::binary) << "<h1>HI</h1>\n";
  // A time in 2001, long before the upload. A rule that sends only files newer than the object
  // would miss this change, and so would a look at the size, since both contents are 12 bytes
  // long.
  SetMtime(source / "index.html", 1000000000, 0);
  // The same size and time, in the second part of the file sent in parts.
  std::string huge = tree.at("media/huge.bin");
  // Byte 17 MiB is in the second part, which runs from 16 to 20 MiB, so comparing the first part
  // alone would find nothing. XOR with a value other than zero is sure to change the byte.
  huge[17 * kMiB] ^= 0x55;
  struct stat before {};
  ASSERT_EQ(::stat((source / "media/huge.bin").c_str(), &before), 0);
  std::ofstream(source / "media/huge.bin", std::ios::binary) << huge;
  // Puts back the time saved before the write, to the nanosecond. Size and time are now what they
  // were at the first upload, and only the content gives the change away.
  SetMtime(source / "media/huge.bin", before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
  auto changed = Sync({"--debug", source.string(), "s3://media/site"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err.substr(0, 2000);
  EXPECT_TRUE(changed.out.starts_with("Sent 2 files, skipped 10, deleted 0, failed 0; ")) << changed.out;
  auto requests = Requests(changed.err, store_.url);
  // index.html goes up in one PUT and huge.bin in two, although just one of its parts changed.
  // Starting and completing an upload in parts are POST requests and are not counted here.
  EXPECT_EQ(requests["PUT"], 1 + 2) << "one PutObject and two parts";
  EXPECT_EQ(requests["GET list"], 1);

  // Down: the two changed objects have new times; a file changed in place
  // with its time put back is found by --checksum only.
  auto down = Sync({"s3://media/site", copy.string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(down.out.starts_with("Sent 2 files, skipped 10, deleted 0, failed 0; ")) << down.out;
  Tree expected = tree;
  expected["index.html"] = "<h1>HI</h1>\n";
  expected["media/huge.bin"] = huge;
  EXPECT_TRUE(ReadTree(copy) == expected);

  // The time is kept so that it can be put back after an overwrite of equal length. By default a
  // download goes by size and time and must skip this file, while --checksum reads the content and
  // must restore it. The upload above found the same trick without that flag, so the two
  // directions have different rules.
  const int64_t kept = MtimeNs(copy / "a/b");
  std::ofstream(copy / "a/b", std::ios::binary) << "IN A FOLDER\n";
  SetMtime(copy / "a/b", kept / 1000000000, kept % 1000000000);
  auto by_time = Sync({"s3://media/site", copy.string()});
  ASSERT_EQ(by_time.exit_code, 0) << by_time.err;
  EXPECT_TRUE(by_time.out.starts_with("Sent 0 files, skipped 12")) << by_time.out;
  auto by_content = Sync({"--checksum", "s3://media/site", copy.string()});
  ASSERT_EQ(by_content.exit_code, 0) << by_content.err;
  EXPECT_TRUE(by_content.out.starts_with("Sent 1 file, skipped 11")) << by_content.out;
  EXPECT_EQ(ReadAll(copy / "a/b"), "in a folder\n");
}

// Source and destination are both on the store, so there is no local file to compare with and no
// file time to go by; the test pins that the listings of the two buckets are enough.
TEST_F(SyncTest, BetweenBucketsOnlyWhatDiffersIsCopiedOnTheStore) {
  const Tree tree = OddTree();
  const fs::path source = Local("site");
  WriteTree(source, tree);
  ASSERT_EQ(Sync({source.string(), "s3://media/site"}).exit_code, 0);
  MakeBucket("backup");

  auto first = Sync({"s3://media/site", "s3://backup/copy"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Sent 12 files, skipped 0")) << first.out;
  EXPECT_EQ(StoreKeys("backup"), Sizes(tree, "copy/"));

  // The copies' ETags are the originals': nothing is copied again.
  auto again = Sync({"--debug", "s3://media/site", "s3://backup/copy"});
  ASSERT_EQ(again.exit_code, 0) << again.err.substr(0, 2000);
  EXPECT_TRUE(again.out.starts_with("Sent 0 files, skipped 12")) << again.out;
  // One listing for each bucket, with no HEAD and no copy request.
  EXPECT_EQ(Requests(again.err, store_.url), (std::map<std::string, int>{{"GET list", 2}}));

  PutWithAws("media", "site/empty", "no longer empty\n");
  // A '*' does not cross a slash, so the pattern takes out "deep/1/empty too" but not the leaf
  // nine folders down. Of the 12 files one is excluded and one is sent, which leaves 10 skipped.
  // The excluded file is also at the destination, and "deleted 0" shows that --delete spares it.
  auto changed = Sync({"--delete", "--exclude", "deep/*/*", "s3://media/site", "s3://backup/copy"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_TRUE(changed.out.starts_with("Sent 1 file, skipped 10, deleted 0")) << changed.out;
  json head = S3Api({"head-object", "--bucket", "backup", "--key", "copy/empty"});
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentLength"], 16);
}

TEST_F(SyncTest, WhatOtherToolsWroteIsNotSentAgain) {
  const Tree tree = OddTree();
  const fs::path source = Local("site");
  WriteTree(source, tree);
  // aws sends files above 8 MiB in parts of 8 MiB: ETags of two and three parts.
  auto aws = AwsS3({"sync", source.string(), "s3://media/site"});
  ASSERT_EQ(aws.exit_code, 0) << aws.err;
  json big = S3Api({"head-object", "--bucket", "media", "--key", "site/media/big.bin"});
  ASSERT_TRUE(big.is_object());
  EXPECT_TRUE(big["ETag"].get<std::string>().ends_with("-2\"")) << big.dump();

  // big.bin now has an ETag of two parts, while our own upload would give it a plain one, so the
  // ETags differ though the content is the same. The run must still recognise every file, and
  // without asking for anything beyond the listing.
  auto ours = Sync({"--debug", source.string(), "s3://media/site"});
  ASSERT_EQ(ours.exit_code, 0) << ours.err.substr(0, 2000);
  EXPECT_TRUE(ours.out.starts_with("Sent 0 files, skipped 12")) << ours.out;
  EXPECT_EQ(Requests(ours.err, store_.url), (std::map<std::string, int>{{"GET list", 1}}));
}

TEST_F(SyncTest, DeleteRemovesOnlyWhatTheSourceLacksAndDryRunChangesNothing) {
  const fs::path source = Local("src");
  // Both files have to be sent: "keep.txt" is on the store with other content and "dir/new.txt" is
  // not there at all. Together they are 5 + 4 = 9 bytes, the figure in both summaries below.
  WriteTree(source, {{"keep.txt", "keep\n"}, {"dir/new.txt", "new\n"}});
  PutWithAws("media", "p/keep.txt", "old content\n");
  PutWithAws("media", "p/gone.txt", "only in the bucket\n");
  PutWithAws("media", "p/dir/gone too.txt", "only in the bucket\n");
  PutWithAws("media", "p/scratch.tmp", "excluded, so kept\n");
  PutWithAws("media", "other/gone.txt", "outside the prefix\n");
  const auto before = StoreKeys("media");

  auto dry = Sync({"--dry-run", "--delete", "--exclude", "*.tmp", source.string(), "s3://media/p"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // The files in flight print in any order; the deletions follow them.
  std::vector<std::string> lines;
  std::istringstream printed(dry.out);
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  // Has to be an ASSERT, because the lines are addressed by index from here on.
  ASSERT_EQ(lines.size(), 5u) << dry.out;
  // Only the two uploads are sorted. The deletions and the summary keep the order in which they
  // were printed, so that order is part of what is tested.
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0], "(dry run) upload: " + (source / "dir/new.txt").string() + " to s3://media/p/dir/new.txt");
  EXPECT_EQ(lines[1], "(dry run) upload: " + (source / "keep.txt").string() + " to s3://media/p/keep.txt");
  EXPECT_EQ(lines[2], "(dry run) delete: s3://media/p/dir/gone too.txt");
  EXPECT_EQ(lines[3], "(dry run) delete: s3://media/p/gone.txt");
  EXPECT_TRUE(lines[4].starts_with("(dry run) Would send 2 files, skipped 0, deleted 2, failed 0; 9 B in "))
      << lines[4];
  // Compares with the listing taken before the run, sizes included, so neither an upload nor a
  // deletion can have slipped through.
  EXPECT_EQ(StoreKeys("media"), before) << "a dry run changed the store";

  auto real = Sync({"--delete", "--exclude", "*.tmp", source.string(), "s3://media/p", "--json"});
  ASSERT_EQ(real.exit_code, 0) << real.err;
  json result = json::parse(real.out)["result"];
  // Sorted keys, four blanks per level, a closing line feed.
  EXPECT_EQ(real.out, json::parse(real.out).dump(4) + "\n");
  EXPECT_EQ(result["sent"], 2);
  EXPECT_EQ(result["deleted"], 2);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(result["bytes"], 9);
  EXPECT_EQ(result["failures"], json::array());
  // "p/scratch.tmp" stays because it is excluded, although the source lacks it, and
  // "other/gone.txt" because it is outside the prefix.
  EXPECT_EQ(StoreKeys("media"),
            (std::map<std::string, int64_t>{
                {"other/gone.txt", 19}, {"p/dir/new.txt", 4}, {"p/keep.txt", 5}, {"p/scratch.tmp", 18}}));

  // A dry run down makes no folder either.
  auto dry_down = Sync({"--dry-run", "s3://media/p", Local("nowhere").string()});
  ASSERT_EQ(dry_down.exit_code, 0) << dry_down.err;
  EXPECT_NE(
      dry_down.out.find("(dry run) download: s3://media/p/dir/new.txt to " + Local("nowhere/dir/new.txt").string()),
      std::string::npos)
      << dry_down.out;
  EXPECT_FALSE(fs::exists(Local("nowhere")));

  // Without --delete nothing goes, in the other direction as well.
  const fs::path mirror = Local("mirror");
  WriteTree(mirror, {{"local only.txt", "mine\n"}});
  ASSERT_EQ(Sync({"s3://media/p", mirror.string()}).exit_code, 0);
  EXPECT_TRUE(fs::exists(mirror / "local only.txt"));
  auto mirrored = Sync({"--delete", "s3://media/p", mirror.string()});
  ASSERT_EQ(mirrored.exit_code, 0) << mirrored.err;
  // "local only.txt" is gone now, while "scratch.tmp" has come down because this run excludes
  // nothing.
  EXPECT_TRUE(ReadTree(mirror) ==
              (Tree{{"dir/new.txt", "new\n"}, {"keep.txt", "keep\n"}, {"scratch.tmp", "excluded, so kept\n"}}));
}

TEST_F(SyncTest, KeysThatWouldLandOutsideTheFolderAreRefusedAndNeverWritten) {
  // Each key breaks a different rule once "t/" is cut off: two climb out with "..", one of them
  // only after entering a folder; "/etc/x" is absolute and would replace the folder when joined to
  // it; the others hold a backslash, an empty segment or a "." segment.
  const std::vector<std::string> hostile = {
      "t/../escaped", "t/a/../../escaped-too", "t//etc/x", "t/back\\slash", "t/a//b", "t/./dot"};
  for (const std::string& key : hostile) PutWithAws("media", key, "hostile\n");
  PutWithAws("media", "t/good.txt", "good\n");
  const fs::path outer = Local("outer");
  // The target is one level below a folder that belongs to the test. "../escaped" and
  // "a/../../escaped-too" would both land in `outer`, where reading the whole tree finds them.
  const fs::path folder = outer / "inside";
  fs::create_directories(folder);

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"sync", "s3://media/t", folder.string()},
        std::vector<std::string>{"copy", "-r", "--from", "s3://media/t", "--to", folder.string()}}) {
    auto run = Bucket(command);
    EXPECT_EQ(run.exit_code, 255) << run.out << run.err;
    EXPECT_TRUE(ReadTree(outer) == (Tree{{"inside/good.txt", "good\n"}})) << command[0] << ": wrote where it may not";
    for (const std::string& key : hostile) {
      EXPECT_NE(run.err.find("failed: s3://media/" + key + ": refused: the key has "), std::string::npos) << key << "\n"
                                                                                                          << run.err;
    }
    EXPECT_NE(run.err.find("6 entries failed: s3://media/"), std::string::npos) << run.err;
    // The count is fixed for sync only, which runs first and finds the folder empty; for copy just
    // the start of the summary is checked.
    EXPECT_TRUE(run.out.starts_with(command[0] == "sync" ? "Sent 1 file" : "Sent ")) << run.out;
  }
  EXPECT_FALSE(fs::exists(outer / "escaped"));
  EXPECT_FALSE(fs::exists("/etc/x"));

  // --json: the counts and the failures in one result object.
  auto json_run = Sync({"s3://media/t", folder.string(), "--json"});
  EXPECT_EQ(json_run.exit_code, 255);
  // Parsed without exceptions: output that is not JSON gives a value that is no object, and the
  // next line then fails with the output shown.
  json envelope = json::parse(json_run.out, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << json_run.out;
  EXPECT_EQ(envelope["returnCode"], "ERROR");
  EXPECT_EQ(json_run.out, envelope.dump(4) + "\n");
  // The keys are sorted, so "message" comes before "result" and "returnCode" and must open the
  // object.
  EXPECT_TRUE(json_run.out.starts_with("{\n    \"message\": \"6 entries failed: ")) << json_run.out;
  EXPECT_EQ(envelope["result"]["failed"], 6);
  EXPECT_EQ(envelope["result"]["skipped"], 1) << "good.txt is there already";
  ASSERT_EQ(envelope["result"]["failures"].size(), 6u);
  // In byte order '.' (0x2E) comes before '/' (0x2F), so "t/../escaped" precedes "t/./dot", and
  // both precede "t//etc/x".
  EXPECT_EQ(envelope["result"]["failures"][0]["path"], "s3://media/t/../escaped") << "in key order";
  EXPECT_EQ(json_run.err, "");
}

// A store can hold both "c/a" and "c/a/b", but in a folder "a" cannot be a file and a folder at
// once. In key order "a-c" comes between the two, so comparing each key only with the one before
// it would miss the clash. The earlier key wins and the later one is reported.
TEST_F(SyncTest, KeysThatCannotBothBeFilesAreReportedAndTheOthersArrive) {
  PutWithAws("media", "c/a", "file a\n");
  PutWithAws("media", "c/a-c", "beside\n");
  PutWithAws("media", "c/a/b", "below a\n");
  PutWithAws("media", "c/z", "last\n");
  const fs::path folder = Local("clash");
  auto run = Sync({"s3://media/c", folder.string()});
  EXPECT_EQ(run.exit_code, 255) << run.out << run.err;
  EXPECT_NE(run.err.find("failed: s3://media/c/a/b: cannot be a file: s3://media/c/a is a file too"), std::string::npos)
      << run.err;
  EXPECT_TRUE(ReadTree(folder) == (Tree{{"a", "file a\n"}, {"a-c", "beside\n"}, {"z", "last\n"}}));
}

TEST_F(SyncTest, OneFileThatFailsStopsNoOtherAndWithholdsEveryDeletion) {
  PutWithAws("media", "f/blocked/x.txt", "cannot land\n");
  PutWithAws("media", "f/fine-1.txt", "one\n");
  PutWithAws("media", "f/fine-2.txt", "two\n");
  const fs::path folder = Local("dest");
  // "blocked" is a file just where the download needs a folder. It must be neither replaced nor
  // deleted to make room, even though --delete is given and the bucket has no key of that name.
  WriteTree(folder, {{"blocked", "a file where the folder must be\n"}, {"stale.txt", "only here\n"}});

  auto run = Sync({"--delete", "s3://media/f", folder.string()});
  EXPECT_EQ(run.exit_code, 255) << run.out << run.err;
  EXPECT_NE(run.err.find("failed: s3://media/f/blocked/x.txt: " + (folder / "blocked").string() +
                         " is a file where a folder must be"),
            std::string::npos)
      << run.err;
  // "blocked" and "stale.txt" are only in the folder.
  EXPECT_NE(
      run.err.find("nothing deleted: 2 entries only in " + folder.string() + " kept because the job had failures"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("1 entry failed: s3://media/f/blocked/x.txt: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(nothing deleted)"), std::string::npos) << run.err;
  // The two good files have arrived, and both entries that exist only in the folder are still
  // there: a single failure holds back all deletions, not just those near the file that failed.
  EXPECT_TRUE(ReadTree(folder) == (Tree{{"blocked", "a file where the folder must be\n"},
                                        {"fine-1.txt", "one\n"},
                                        {"fine-2.txt", "two\n"},
                                        {"stale.txt", "only here\n"}}));
}

TEST_F(SyncTest, LinksAreNotFollowedUnlessAskedAndSpecialFilesAreSkipped) {
  const fs::path outside = Local("outside");
  WriteTree(outside, {{"secret.txt", "outside the folder\n"}});
  const fs::path source = Local("links");
  WriteTree(source, {{"real.txt", "real\n"}});
  fs::create_symlink(outside / "secret.txt", source / "file-link");
  fs::create_symlink(outside, source / "folder-link");
  // Points to the folder it is in. Reached through "folder-link" it would lead back into itself
  // without end, so following links needs a check against the folders above.
  fs::create_symlink(".", outside / "loop");
  // Opening a FIFO to read waits until something writes to it, so a sync that treated it as a file
  // would hang.
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);

  auto plain = Sync({source.string(), "s3://media/l"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(StoreKeys("media"), (std::map<std::string, int64_t>{{"l/real.txt", 5}}));
  EXPECT_NE(plain.err.find("skipped: " + (source / "file-link").string() + ": a symbolic link, not followed"),
            std::string::npos)
      << plain.err;
  EXPECT_NE(plain.err.find("skipped: " + (source / "pipe").string() + ": a FIFO, skipped"), std::string::npos)
      << plain.err;
  // The three skipped entries are the two links and the pipe. Skipping is no failure: the exit
  // code stays 0.
  EXPECT_TRUE(plain.out.starts_with("Sent 1 file, skipped 3, deleted 0, failed 0")) << plain.out;

  auto followed = Sync({"--follow-links", source.string(), "s3://media/l"});
  ASSERT_EQ(followed.exit_code, 0) << followed.err;
  EXPECT_EQ(StoreKeys("media"),
            (std::map<std::string, int64_t>{{"l/file-link", 19}, {"l/folder-link/secret.txt", 19}, {"l/real.txt", 5}}));
  EXPECT_NE(followed.err.find("skipped: " + (source / "folder-link/loop").string() +
                              ": a symbolic link back to a folder above it"),
            std::string::npos)
      << followed.err;
}

TEST_F(SyncTest, ABucketOfMoreKeysThanOnePageIsMergedPageByPage) {
  // 1,200 files: more than the store's page of 1,000 keys.
  const fs::path source = Local("many");
  Tree tree;
  // The digits after the 'f' are padded to four, so within a folder the names sort as the numbers
  // do. File i goes to folder i % 7, which puts number 3 in "d3/f0003", the one removed below.
  for (int i = 0; i < 1200; ++i) tree[fmt::format("d{}/f{:04d}", i % 7, i)] = std::to_string(i);
  WriteTree(source, tree);
  auto up = Sync({source.string(), "s3://media/many"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("Sent 1200 files, skipped 0")) << up.out;
  EXPECT_EQ(StoreKeys("media").size(), 1200u);

  auto again = Sync({"--debug", source.string(), "s3://media/many"});
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_TRUE(again.out.starts_with("Sent 0 files, skipped 1200")) << again.out;
  // Two pages, 1000 keys and then 200. An end of page taken for the end of the bucket would make
  // the last 200 files look missing and send them again.
  EXPECT_EQ(Requests(again.err, store_.url), (std::map<std::string, int>{{"GET list", 2}}));

  // One file gone locally, one new: --delete removes exactly the one.
  fs::remove(source / "d3/f0003");
  // Sorts directly after the name just removed, so the merge has to handle a deletion and an
  // upload side by side. The bucket ends with 1200 - 1 + 1 = 1200 keys, which is why the two keys
  // are also checked by name.
  std::ofstream(source / "d3/f0003-new") << "new";
  auto changed = Sync({"--delete", source.string(), "s3://media/many"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_TRUE(changed.out.starts_with("Sent 1 file, skipped 1199, deleted 1, failed 0")) << changed.out;
  auto keys = StoreKeys("media");
  EXPECT_EQ(keys.size(), 1200u);
  EXPECT_EQ(keys.count("many/d3/f0003"), 0u);
  EXPECT_EQ(keys.count("many/d3/f0003-new"), 1u);

  const fs::path down = Local("down");
  auto got = Bucket({"copy", "--recursive", "--from", "s3://media/many", "--to", down.string()});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(ReadTree(down).size(), 1200u);
}

TEST_F(SyncTest, CopyRecursiveInTheThreeDirectionsSendsEverything) {
  const Tree tree = {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}, {"sub/deeper/c d.txt", "c\n"}};
  const fs::path source = Local("tree");
  WriteTree(source, tree);
  auto up = Bucket({"copy", "-r", "--from", source.string(), "--to", "s3://media/up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("Sent 3 files, skipped 0, deleted 0, failed 0; 6 B in ")) << up.out;
  // copy sends again what is there already.
  auto again = Bucket({"copy", "-r", "--from", source.string(), "--to", "s3://media/up/", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  json result = json::parse(again.out)["result"];
  // The result calls the operation "cp" although the command is "copy"; scripts that read the JSON
  // depend on this word.
  EXPECT_EQ(result["operation"], "cp");
  EXPECT_EQ(result["sent"], 3);
  EXPECT_EQ(result["source"], source.string());
  EXPECT_EQ(result["destination"], "s3://media/up/");

  auto across = Bucket({"copy", "-r", "--from", "s3://media/up", "--to", "s3://media/across"});
  ASSERT_EQ(across.exit_code, 0) << across.err;
  EXPECT_EQ(StoreKeys("media", "across/"), Sizes(tree, "across/"));
  json head = S3Api({"head-object", "--bucket", "media", "--key", "across/a.txt"});
  ASSERT_TRUE(head.is_object());
  EXPECT_TRUE(head["Metadata"].contains("mtime")) << "the copy keeps the object's metadata";

  auto down = Bucket({"copy", "-r", "--from", "s3://media/across", "--to", Local("down").string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(ReadTree(Local("down")) == tree);

  // The destination is inside the source, so the objects written would themselves become part of
  // what is being read. The run is refused with this one message.
  auto overlap = Sync({"s3://media/up", "s3://media/up/sub"});
  EXPECT_EQ(overlap.exit_code, 255);
  EXPECT_EQ(overlap.err, "s3://media/up/ and s3://media/up/sub/ overlap: one is inside the other\n");
  auto locals = Sync({source.string(), Local("elsewhere").string()});
  EXPECT_EQ(locals.exit_code, 255);
  EXPECT_EQ(locals.err, "syncing between two local folders is not supported\n");
}

// Stopped while files are on their way down (every connection to the store
// stalls part-way through an object, so the job is sure to be in the middle
// of its downloads when the signal comes): every file under its real name is
// whole, no temporary file is left, and the next run brings the rest.
TEST_F(SyncTest, AStoppedDownloadLeavesOnlyWholeFilesAndARunAgainFinishesIt) {
  // The small files can finish before the stall, and the four of 6 MiB cannot, so a stopped run
  // has both kinds to deal with.
  Tree tree;
  for (int i = 0; i < 6; ++i) tree[fmt::format("small/{}.txt", i)] = fmt::format("small file {}\n", i);
  for (int i = 0; i < 4; ++i) tree[fmt::format("big/{}.bin", i)] = RandomBytes(6 * kMiB, 10 + i);
  const fs::path source = Local("src");
  WriteTree(source, tree);
  ASSERT_EQ(Sync({source.string(), "s3://media/d"}).exit_code, 0);

  for (const StopSignal& stop : kStopSignals) {
    SCOPED_TRACE(stop.name);
    const fs::path folder = Local(std::string("down-") + stop.name);
    TcpProxy proxy(StorePort(store_.url));
    ASSERT_NE(proxy.port(), 0);
    // Each big object needs 6 MiB and a connection stops delivering after 2, so however fast the
    // machine is the job cannot finish before the signal arrives.
    proxy.StallAfterServerBytes(2 * static_cast<int64_t>(kMiB), TcpProxy::kAllConnections);
    ProcessOptions options;
    // Set for this one run only. The second run below goes straight to the store and does not meet
    // the stall.
    options.env = {{"ORBIKA_S3_URL", "https://localhost:" + std::to_string(proxy.port())}};
    options.signal_when =
        ProcessOptions::SignalWhen{[&](int, const std::string&, const std::string&) {
                                     // The order matters: LeftoverParts throws while the folder
                                     // does not exist yet, and the test for "big" keeps it from
                                     // being called too early.
                                     return fs::exists(folder / "big") && !LeftoverParts(folder).empty();
                                   },
                                   stop.number};
    auto stopped = orbika_.Run({"storage", "bucket", "sync", "s3://media/d", folder.string()}, options);
    EXPECT_TRUE(stopped.signal_when_sent) << "no download started: " << stopped.err;
    EXPECT_FALSE(stopped.timed_out) << "the signal was ignored";
    EXPECT_EQ(stopped.exit_code, stop.exit_status) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, "") << "a stop is no failure of the files in flight";
    EXPECT_EQ(LeftoverParts(folder), std::vector<std::string>{});
    Tree partial = ReadTree(folder);
    // Fewer files than the source has proves that the signal came in the middle; without this the
    // checks that follow would also pass on a run that had finished.
    EXPECT_LT(partial.size(), tree.size()) << "the job was not stopped part-way";
    for (const auto& [key, content] : partial) {
      ASSERT_EQ(tree.count(key), 1u) << key;
      EXPECT_TRUE(content == tree.at(key)) << key << " is not whole";
    }

    auto again = Sync({"s3://media/d", folder.string()});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(ReadTree(folder) == tree) << "the second run left the tree incomplete";
    EXPECT_EQ(LeftoverParts(folder), std::vector<std::string>{});
  }
}

// Stopped while a large file goes up in parts (the way to the store is slowed
// down, and the signal comes once upload bytes flow): no object under a real
// key differs from its file, the large file's unfinished upload is kept on the
// store for the next run (which says so), and that run continues it and sends
// the rest, leaving no unfinished upload.
TEST_F(SyncTest, AStoppedUploadLeavesNoPartialObjectAndARunAgainFinishesIt) {
  Tree tree;
  for (int i = 0; i < 6; ++i) tree[fmt::format("small/{}.txt", i)] = fmt::format("small file {}\n", i);
  // Sent as parts of 16, 16 and 8 MiB. It is the one file here that goes up in parts, and so the
  // one whose upload can be left unfinished.
  tree["large.bin"] = RandomBytes(40 * kMiB, 7);
  const fs::path source = Local("src");
  WriteTree(source, tree);

  for (const StopSignal& stop : kStopSignals) {
    SCOPED_TRACE(stop.name);
    // A prefix for each signal, so that the second round starts with nothing on the store and no
    // upload to continue.
    const std::string prefix = std::string("u-") + stop.name;
    TcpProxy proxy(StorePort(store_.url));
    ASSERT_NE(proxy.port(), 0);
    proxy.ThrottleToServer(2 * static_cast<int64_t>(kMiB));
    ProcessOptions options;
    options.env = {{"ORBIKA_S3_URL", "https://localhost:" + std::to_string(proxy.port())}};
    options.signal_when = ProcessOptions::SignalWhen{[&](int, const std::string&, const std::string&) {
                                                       // The small files add up to about a hundred bytes,
                                                       // so more than 1 MiB on the way means that the large
                                                       // file is being sent.
                                                       return proxy.bytes_to_server() > static_cast<int64_t>(kMiB);
                                                     },
                                                     stop.number};
    auto stopped = orbika_.Run({"storage", "bucket", "sync", source.string(), "s3://media/" + prefix}, options);
    EXPECT_TRUE(stopped.signal_when_sent) << "no upload started: " << stopped.err;
    EXPECT_FALSE(stopped.timed_out) << "the signal was ignored";
    EXPECT_EQ(stopped.exit_code, stop.exit_status) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, "Transfers that stopped keep their state: run the same command again to continue\n")
        << "a stop is no failure of the files in flight";
    const auto keys = StoreKeys("media", prefix + "/");
    EXPECT_EQ(keys.count(prefix + "/large.bin"), 0u) << "the large file cannot have gone up whole";
    // Small files may or may not have arrived before the signal; those that did must have their
    // full size.
    for (const auto& [key, size] : keys) {
      const std::string relative = key.substr(prefix.size() + 1);
      ASSERT_EQ(tree.count(relative), 1u) << key;
      EXPECT_EQ(size, static_cast<int64_t>(tree.at(relative).size())) << key;
    }
    json uploads = S3Api({"list-multipart-uploads", "--bucket", "media", "--prefix", prefix + "/"});
    ASSERT_TRUE(uploads.is_object());
    ASSERT_TRUE(uploads.contains("Uploads")) << "the large file's upload was not kept";
    ASSERT_EQ(uploads["Uploads"].size(), 1u) << uploads.dump();
    EXPECT_EQ(uploads["Uploads"][0].value("Key", ""), prefix + "/large.bin");

    auto again = Sync({source.string(), "s3://media/" + prefix});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // rfind with position 0 asks whether the text starts with this line. How many parts had been
    // stored depends on timing, so the rest of the line is left open.
    EXPECT_EQ(again.err.rfind("Resuming the upload of " + (source / "large.bin").string() + ": ", 0), 0u) << again.err;
    EXPECT_EQ(StoreKeys("media", prefix + "/"), Sizes(tree, prefix + "/"));
    uploads = S3Api({"list-multipart-uploads", "--bucket", "media", "--prefix", prefix + "/"});
    EXPECT_FALSE(uploads.contains("Uploads") && !uploads["Uploads"].empty())
        << "an unfinished upload is left: " << uploads.dump();
  }
}

// A file changed while its parts go up (the way to the store is slowed down,
// and the test changes the file once upload bytes flow) is a failure named in
// the result; the other files arrive, and the next run sends what differs.
// Content written into a part not yet sent makes the store refuse that part;
// a change of mode alone lets the upload finish and is found afterwards.
TEST_F(SyncTest, AFileThatChangesWhileItIsSentFailsAndTheOthersArrive) {
  // `change` alters the file and tells whether that worked. `failure` is the reason expected after
  // the file's path, and `second_run` the start of the next run's summary: after a change of
  // content the object was not written and has to be sent, after a change of mode the store
  // already has the right bytes and all seven files are skipped.
  struct Case {
    std::string name;
    std::function<bool(const fs::path&)> change;
    std::string failure;
    std::string second_run;
  };
  const std::vector<Case> cases = {
      {"content",
       [](const fs::path& path) {
         // Opened for reading and writing, because opening for output alone would cut the file to
         // nothing.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         // 39 MiB lies 7 MiB into the last part, which runs from 32 to 40 MiB. When the change is
         // made little more than 1 MiB has gone out, so these bytes cannot have been sent. The
         // text ends before 40 MiB, so the size stays the same.
         file.seekp(static_cast<std::streamoff>(39 * kMiB));
         file << "written while it was sent";
         return static_cast<bool>(file);
       },
       "changed while it was sent; the object was not written, sync again",
       "Sent 1 file, skipped 6, deleted 0, failed 0; "},
      {"mode", [](const fs::path& path) { return ::chmod(path.c_str(), 0640) == 0; },
       "changed while it was sent; the object may hold a mix, sync again",
       "Sent 0 files, skipped 7, deleted 0, failed 0; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    for (int i = 0; i < 6; ++i) tree[fmt::format("small/{}.txt", i)] = fmt::format("small file {}\n", i);
    tree["large.bin"] = RandomBytes(40 * kMiB, 8);
    const fs::path source = Local("src-" + c.name);
    WriteTree(source, tree);
    const fs::path large = source / "large.bin";
    const std::string target = "s3://media/" + c.name;

    TcpProxy proxy(StorePort(store_.url));
    ASSERT_NE(proxy.port(), 0);
    proxy.ThrottleToServer(static_cast<int64_t>(kMiB));
    ProcessOptions options;
    options.env = {{"ORBIKA_S3_URL", "https://localhost:" + std::to_string(proxy.port())}};
    bool changed = false;
    // Signal 0 only asks whether the process lives: the callback is the hook
    // that changes the file, once.
    options.signal_when = ProcessOptions::SignalWhen{[&](int, const std::string&, const std::string&) {
                                                       // Polled while the process runs. It answers false
                                                       // until more than 1 MiB has passed, which can only
                                                       // be bytes of the large file, so the change falls
                                                       // into its upload and not before it.
                                                       if (proxy.bytes_to_server() <= static_cast<int64_t>(kMiB))
                                                         return false;
                                                       changed = c.change(large);
                                                       return true;
                                                     },
                                                     0};
    auto run = orbika_.Run({"storage", "bucket", "sync", source.string(), target}, options);
    ASSERT_TRUE(run.signal_when_sent) << "no upload started: " << run.err;
    ASSERT_TRUE(changed);
    EXPECT_EQ(run.exit_code, 255) << run.out << run.err;
    const std::string failure = large.string() + ": " + c.failure;
    EXPECT_NE(run.err.find("failed: " + failure + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 entry failed: " + failure), std::string::npos) << run.err;
    // The summary is printed even though the run fails, and it counts the six small files as sent.
    EXPECT_TRUE(run.out.starts_with("Sent 6 files, skipped 0, deleted 0, failed 1; ")) << run.out;
    Tree small = tree;
    small.erase("large.bin");
    // Lists only what is below "small/", because whether the large object exists at this point
    // differs between the two cases.
    EXPECT_EQ(StoreKeys("media", c.name + "/small/"), Sizes(small, c.name + "/"))
        << "the other files did not all arrive";

    // The expected content is read again from disk: in the first case the file now holds the bytes
    // written during the run, and that is what the next sync must bring to the store.
    tree["large.bin"] = ReadAll(large);
    auto again = Sync({source.string(), target});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with(c.second_run)) << again.out;
    const fs::path back = Local("back-" + c.name);
    auto down = Sync({target, back.string()});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_TRUE(ReadTree(back) == tree) << "the store does not hold the file as it is now";
  }
}

// The folders of a local DST that --delete empties go with their files;
// a folder that still holds something (a kept file, an excluded one, a
// folder that was empty before), a folder that was empty before, and DST
// itself stay.
TEST_F(SyncTest, DeleteRemovesTheFoldersItEmptiesAndNoOther) {
  PutWithAws("media", "m/keep/a.txt", "kept\n");
  const fs::path folder = Local("mirror");
  // Five files are missing from the source and not excluded: "keep/stale.txt", two below "stale",
  // "mixed/stale.txt" and "holder/stale.txt". "stale" must go with the two folders nested in it,
  // so removal has to work from the innermost folder outwards.
  WriteTree(folder, {{"keep/a.txt", "kept\n"},
                     {"keep/stale.txt", "only here\n"},
                     {"stale/only/deep/x.txt", "only here\n"},
                     {"stale/y.txt", "only here\n"},
                     {"mixed/stale.txt", "only here\n"},
                     {"mixed/scratch.tmp", "excluded\n"},
                     {"holder/stale.txt", "only here\n"}});
  fs::create_directories(folder / "was-empty");
  // "holder" loses its only file but still has this folder, which was empty from the start; so
  // neither of the two may be removed.
  fs::create_directories(folder / "holder/empty-before");
  SetMtime(folder / "keep/a.txt", 0, 0);  // differs in time: sent again, not deleted

  auto run = Sync({"--delete", "--exclude", "mixed/*.tmp", "s3://media/m", folder.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Sent 1 file, skipped 0, deleted 5, failed 0; ")) << run.out;
  EXPECT_EQ(run.err, "");
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders get a closing slash, so a folder cannot pass for a file of the same name. ReadTree
    // would not do here, because it leaves empty folders out.
    left.insert(fs::relative(entry.path(), folder).generic_string() + (entry.is_directory() ? "/" : ""));
  }
  EXPECT_EQ(left, (std::set<std::string>{"keep/", "keep/a.txt", "mixed/", "mixed/scratch.tmp", "was-empty/", "holder/",
                                         "holder/empty-before/"}));

  // Everything goes, the folder itself stays; so does what was empty before.
  auto all = Sync({"--delete", "s3://media/none", folder.string()});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // The two deleted files are "keep/a.txt" and "mixed/scratch.tmp", the latter no longer excluded.
  // A source prefix without any key is no error, so with --delete such a run clears the whole
  // destination.
  EXPECT_TRUE(all.out.starts_with("Sent 0 files, skipped 0, deleted 2, failed 0; ")) << all.out;
  left.clear();
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    left.insert(fs::relative(entry.path(), folder).generic_string() + (entry.is_directory() ? "/" : ""));
  }
  EXPECT_EQ(left, (std::set<std::string>{"was-empty/", "holder/", "holder/empty-before/"}));
  EXPECT_TRUE(fs::is_directory(folder));
}
}  // namespace
}  // namespace orbika::testing
