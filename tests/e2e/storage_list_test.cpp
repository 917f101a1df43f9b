// `orbika storage bucket list` of the real binary against the fake platform and
// the real object store: the buckets of the resource group (control plane) and
// the objects of one bucket (store), written and read back with Debian's aws
// so the listing is checked against another client's view of the same store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/object_store_test_base.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Compared with the whole of standard error, so the leading line feed counts: the hint comes after
// a blank line. It is expected only when a plain table listing comes out empty while deletion
// markers exist.
constexpr const char* kHint = "\nBucket contains deletion markers, show them using the --include-deleted flag\n";

// Fixes the cell positions the tests index by: 0 name, 1 size, 2 time, 3 storage class. Extra
// columns follow from position 4, so "Deleted" is cell 4 in a bucket without versions but cell 5
// in a versioned one, where "Version" comes first.
const std::vector<std::string> kBaseColumns = {"Name", "Size[bytes]", "Last Modified", "Storage Class"};

// Headers are compared as whole vectors, so the extras must be given in printed order: Version,
// Deleted, Latest, leaving out those that are not shown.
std::vector<std::string> Columns(std::vector<std::string> extra) {
  std::vector<std::string> columns = kBaseColumns;
  columns.insert(columns.end(), extra.begin(), extra.end());
  return columns;
}

// A printed table read back by the column bounds its dash line gives. Cells
// are cut by code point, so the keys used here are of single-width characters.
struct ParsedTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// Splits UTF-8 by the length its lead byte announces: "ü" starts with 0xC3, and 0xC3 >> 5 is 6, so
// two bytes form one point. The input must be well-formed, because continuation bytes are not
// checked. The table's columns are aligned by characters, so cutting by bytes would shift each
// cell after a non-ASCII key.
std::vector<std::string> CodePoints(const std::string& line) {
  std::vector<std::string> points;
  for (size_t i = 0; i < line.size();) {
    const unsigned char lead = static_cast<unsigned char>(line[i]);
    const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    points.push_back(line.substr(i, n));
    i += n;
  }
  return points;
}

::testing::AssertionResult ParseTable(const std::string& text, ParsedTable* table) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Each line, the last one included, must end in a line feed, so output cut off in mid-line
    // fails here instead of passing as a shorter table.
    if (end == std::string::npos) return ::testing::AssertionFailure() << "no final line feed:\n" << text;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2) return ::testing::AssertionFailure() << "no header and divider:\n" << text;
  // A run of dashes covers its column plus one blank on either side. For "------ ----" the first
  // run spans 0 to 6 and gives {1, 4}; the second starts at 7, ends at 11 and gives {8, 2}.
  std::vector<std::pair<size_t, size_t>> bounds;  // first code point, width
  const std::string& divider = lines[1];
  for (size_t i = 0; i < divider.size();) {
    if (divider[i] != '-') return ::testing::AssertionFailure() << "not a divider: " << divider;
    // The last column has no blank after it, so find returns npos and the minimum turns that into
    // the end of the line.
    const size_t end = std::min(divider.find(' ', i), divider.size());
    bounds.emplace_back(i + 1, end - i - 2);
    i = end + 1;
  }
  auto cells = [&](const std::string& line) {
    const std::vector<std::string> points = CodePoints(line);
    std::vector<std::string> row;
    for (const auto& [first, width] : bounds) {
      std::string cell;
      // A line may end before its last columns do; the check against points.size() then leaves
      // those cells short or empty instead of reading past the end.
      for (size_t k = first; k < first + width && k < points.size(); ++k) cell += points[k];
      // For a blank cell find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole cell
      // is erased.
      cell.erase(cell.find_last_not_of(' ') + 1);
      row.push_back(cell);
    }
    return row;
  };
  table->header = cells(lines[0]);
  // Callers reuse one ParsedTable for several outputs, so old rows must go first. The failure
  // returns above come before this point and leave the caller's table as it was.
  table->rows.clear();
  for (size_t i = 2; i < lines.size(); ++i) table->rows.push_back(cells(lines[i]));
  return ::testing::AssertionSuccess();
}

// aws prints "2024-05-01T10:20:30.123000+00:00" (or "...Z"); the listing shows
// the same instant to the second in UTC.
std::string WholeSecondsUtc(const std::string& aws_time) {
  // The length is tested first because back() needs a non-empty string and compare needs at least
  // six characters. Twenty is the shortest accepted form, "2024-05-01T10:20:30Z". The fraction is
  // then cut off, not rounded: 10:20:30.999 stays 10:20:30.
  EXPECT_TRUE(aws_time.size() >= 20 &&
              (aws_time.back() == 'Z' || aws_time.compare(aws_time.size() - 6, 6, "+00:00") == 0))
      << "expected a UTC time from aws: " << aws_time;
  return aws_time.substr(0, 19) + "Z";
}

// The quotes are part of the ETag as S3 defines it and aws passes them on, while the listing
// prints the bare value. Expected values taken from aws go through here before they are compared.
std::string Unquoted(const std::string& etag) {
  EXPECT_TRUE(etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') << "the store quotes ETags: " << etag;
  return etag.substr(1, etag.size() - 2);
}

class BucketListTest : public ObjectStoreTest {
 protected:
  // Puts the subcommand in front and leaves exit status, output and error text to the caller, so
  // it serves the failing cases too. The "ls" alias has to go through Bucket directly.
  ProcessResult List(std::vector<std::string> args) {
    args.insert(args.begin(), "list");
    return Bucket(args);
  }

  // The table `list <args>` prints (a test failure when it fails).
  ParsedTable ListTable(const std::vector<std::string>& args) {
    auto run = List(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The checks here cannot be fatal in a function that returns a value. After a failure the
    // caller gets an empty table, which is why tests assert the row count before they index into
    // rows.
    ParsedTable table;
    EXPECT_TRUE(ParseTable(run.out, &table));
    return table;
  }

  // The "result" of `list <args> --json`, its printed form checked too.
  json ListJson(std::vector<std::string> args) {
    args.push_back("--json");
    auto run = List(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // With exceptions off, bad input gives a discarded value instead of a throw, so the test can
    // report the raw output. The caller then receives a JSON null.
    json parsed = json::parse(run.out, nullptr, false);
    if (parsed.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << run.out;
      return nullptr;
    }
    // Sorted keys, four blanks per level, a closing line feed.
    EXPECT_EQ(run.out, parsed.dump(4) + "\n");
    EXPECT_EQ(parsed.value("returnCode", ""), "SUCCESS");
    EXPECT_FALSE(parsed.contains("message"));
    // A missing "result" also comes back as null, because operator[] on a non-const object inserts
    // the key. Callers therefore compare the content or check for "items" themselves.
    return parsed["result"];
  }

  // `aws s3api put-object`'s answer (VersionId, ETag).
  json Put(const std::string& bucket, const std::string& key, const std::string& content) {
    // The counter is shared by all tests in the process, so no two uploads write to the same body
    // file, even for the same key.
    static int counter = 0;
    const fs::path file = orbika_.home().path() / ("body-" + std::to_string(counter++));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before aws opens it. Binary mode keeps the byte count equal to content.size().
    std::ofstream(file, std::ios::binary) << content;
    return S3Api({"put-object", "--bucket", bucket, "--key", key, "--body", file.string()});
  }

  // The id of the deletion marker `aws s3api delete-object` leaves.
  std::string DeleteWithMarker(const std::string& bucket, const std::string& key) {
    // No version id is passed, so a versioned bucket keeps the old version and puts a marker on
    // top. The VersionId in the answer is the marker's own; an empty string comes back if it is
    // absent, and the callers check for that.
    json deleted = S3Api({"delete-object", "--bucket", bucket, "--key", key});
    EXPECT_EQ(deleted.value("DeleteMarker", false), true) << deleted;
    return deleted.value("VersionId", "");
  }

  // alice is named as owner because the tests read and write as her; a bucket owned by bob alone
  // is refused to her, as StoreRefusalsHaveTheirOwnWording shows.
  void MakeVersionedBucket(const std::string& name) {
    MakeBucket(name, {{"owners", {{{"kind", "User"}, {"name", "alice"}}}}, {"objectVersioningMode", "Enabled"}});
  }

  // Versions and markers of `bucket` as aws sees them, by version id.
  std::map<std::string, json> AwsVersions(const std::string& bucket) {
    // Either list may be absent, for instance when a bucket has no markers, hence the empty-array
    // default. The map is ordered by version id, not by key or age, so it serves for lookups and
    // not for checking the order of a listing.
    json listed = S3Api({"list-object-versions", "--bucket", bucket});
    std::map<std::string, json> by_id;
    for (const char* list : {"Versions", "DeleteMarkers"}) {
      for (const json& entry : listed.value(list, json::array())) by_id[entry.at("VersionId")] = entry;
    }
    return by_id;
  }
};

// ---- Buckets ----

TEST_F(BucketListTest, WithoutArgumentListsTheBucketsOfTheResourceGroup) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("alpha"));
  ASSERT_NO_FATAL_FAILURE(MakeVersionedBucket("beta"));

  ParsedTable table = ListTable({});
  // A table with an empty divider parses to a header without cells, so this must hold before
  // front() is called.
  ASSERT_FALSE(table.header.empty());
  EXPECT_EQ(table.header.front(), "NAME");
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0][0], "alpha");
  EXPECT_EQ(table.rows[1][0], "beta");

  auto alias = Bucket({"ls"});
  EXPECT_EQ(alias.exit_code, 0) << alias.err;
  ParsedTable by_alias;
  ASSERT_TRUE(ParseTable(alias.out, &by_alias));
  EXPECT_EQ(by_alias.header, table.header);
  EXPECT_EQ(by_alias.rows.size(), 2u);

  json result = ListJson({});
  ASSERT_TRUE(result.contains("items")) << result;
  ASSERT_EQ(result["items"].size(), 2u) << result;
  EXPECT_EQ(result["items"][0].value("name", ""), "alpha");
  EXPECT_EQ(result["items"][1].value("name", ""), "beta");
  EXPECT_EQ(result["items"][1].value("objectVersioningMode", ""), "Enabled");
  EXPECT_TRUE(result["items"][0].contains("resourceGroup"));
}

TEST_F(BucketListTest, NoBucketsGiveAnEmptyJsonList) {
  json result = ListJson({});
  // The whole result is compared, so "items" must be present as an empty array, neither null nor
  // left out, and no other key may appear beside it.
  EXPECT_EQ(result, json({{"items", json::array()}}));
}

// ---- Objects of a bucket without versions ----

class PlainBucketListTest : public BucketListTest {
 protected:
  // Times and storage classes are set by the store and cannot be predicted, so they are read back
  // through aws once the objects are written. The count check stops the tests if aws did not
  // report every key, which would otherwise weaken all the expectations built from aws_.
  void SetUp() override {
    BucketListTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeBucket("plain"));
    for (const auto& [key, content] : objects_) ASSERT_NO_FATAL_FAILURE(PutWithAws("plain", key, content));
    // The store's view, key by key.
    json listed = S3Api({"list-objects-v2", "--bucket", "plain"});
    for (const json& object : listed.value("Contents", json::array())) aws_[object.at("Key")] = object;
    ASSERT_EQ(aws_.size(), objects_.size()) << listed;
  }

  // Rows as `list` must print them: key order, UTC seconds, no extra columns.
  std::vector<std::vector<std::string>> ExpectedRows(const std::string& prefix, const std::string& deleted_cell) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, object] : aws_) {  // std::map: byte order
      // rfind with position 0 can match only at the start, which makes it a prefix test; an empty
      // prefix accepts every key.
      if (key.rfind(prefix, 0) != 0) continue;
      rows.push_back({key, std::to_string(object.at("Size").get<int64_t>()), WholeSecondsUtc(object.at("LastModified")),
                      object.at("StorageClass")});
      if (!deleted_cell.empty()) rows.back().push_back(deleted_cell);
    }
    return rows;
  }

  // The keys hold characters that need care in URLs or sort in a telling way: plus, percent, hash,
  // blank, slash and non-ASCII letters. Tests refer to them by position in byte order: 0
  // "100%.txt", 1 "a+b.txt", 2 "a.txt", 3 "hash#tag.txt", 4 and 5 the logs, 6 "with blank.txt", 7
  // the non-ASCII key. A new key shifts these positions.
  const std::map<std::string, std::string> objects_ = {
      {"a.txt", "hello"},
      {"a+b.txt", "plus"},
      {"100%.txt", "percent!"},
      {"hash#tag.txt", ""},
      {"with blank.txt", std::string(1234, 'x')},
      {"ünïcödé-ключ.txt", "unicode"},
      {"logs/2024/one.log", "first log line\n"},
      {"logs/two.log", std::string(70000, 'l')},
  };
  std::map<std::string, json> aws_;
};

// Shell completion past the bucket: one level of keys and folders below what
// is typed, with the credentials the file holds; none stored, nothing.
TEST_F(PlainBucketListTest, KeysCompleteOneFolderAtATime) {
  // Runs the hidden completion command with the words typed so far, the last one being the
  // unfinished word. The output is one candidate per line and then a closing ":" line, which is
  // there even when nothing matches.
  auto complete = [this](const std::vector<std::string>& words, const std::string& request = "__completeNoDesc") {
    std::vector<std::string> args = {request};
    args.insert(args.end(), words.begin(), words.end());
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  auto stored = orbika_.Run({"storage", "bucket", "list", "s3://plain"});  // the credentials are stored
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // One folder among the candidates is enough for ":6": "logs/" offers both the folder "2024/" and
  // the file "two.log" and still ends in it. Lists of files alone, and empty ones, end in ":4".
  const std::vector<Case> cases = {
      // A folder is the start of a longer path: no space after it.
      {{"storage", "bucket", "list", "s3://plain/l"}, "s3://plain/logs/\n:6\n"},
      {{"storage", "bucket", "list", "s3://plain/logs/"}, "s3://plain/logs/2024/\ns3://plain/logs/two.log\n:6\n"},
      {{"storage", "bucket", "list", "s3://plain/logs/t"}, "s3://plain/logs/two.log\n:4\n"},
      {{"storage", "bucket", "list", "s3://plain/a"}, "s3://plain/a+b.txt\ns3://plain/a.txt\n:4\n"},
      {{"storage", "bucket", "copy", "--from", "s3://plain/logs/2"}, "s3://plain/logs/2024/\n:6\n"},
      {{"storage", "bucket", "list", "s3://plain/nothing"}, ":4\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.words), c.want) << ::testing::PrintToString(c.words);
  // With descriptions, a tab separates each candidate from "folder" or from its size. The 70000
  // bytes of two.log divided by 1024 give 68.36, shown as 68.4 KiB.
  EXPECT_EQ(complete({"storage", "bucket", "list", "s3://plain/logs/"}, "__complete"),
            "s3://plain/logs/2024/\tfolder\ns3://plain/logs/two.log\t68.4 KiB\n:6\n");
  // Without stored credentials a lookup neither exchanges nor writes them.
  std::filesystem::remove(CredentialsFile());
  EXPECT_EQ(complete({"storage", "bucket", "list", "s3://plain/"}), ":4\n");
  EXPECT_FALSE(std::filesystem::exists(CredentialsFile()));
}

TEST_F(PlainBucketListTest, TableShowsFourColumnsInKeyOrder) {
  // The three spellings of the bucket must give identical tables: a bare name, a URL, and a URL
  // with a trailing slash, which means an empty prefix.
  const auto expected = ExpectedRows("", "");
  for (const char* argument : {"plain", "s3://plain", "s3://plain/"}) {
    ParsedTable table = ListTable({argument});
    EXPECT_EQ(table.header, kBaseColumns) << argument;
    EXPECT_EQ(table.rows, expected) << argument;
  }
  // The sizes were written here, not just copied from aws.
  ParsedTable table = ListTable({"plain"});
  ASSERT_EQ(table.rows.size(), objects_.size());
  EXPECT_EQ(table.rows[0][0], "100%.txt");
  EXPECT_EQ(table.rows[0][1], "8");
  // The first byte of "ü" is 0xC3, and strings compare by unsigned bytes, so this key sorts after
  // all the ASCII ones.
  EXPECT_EQ(table.rows.back()[0], "ünïcödé-ключ.txt");
  EXPECT_EQ(table.rows[6][0], "with blank.txt");
  EXPECT_EQ(table.rows[6][1], "1234");
  for (const auto& row : table.rows) {
    EXPECT_TRUE(row[2].size() == 20 && row[2][10] == 'T' && row[2].back() == 'Z') << row[2];
  }
}

TEST_F(PlainBucketListTest, PrefixSelectsKeysAndDeletedColumnIsAlwaysFalse) {
  ParsedTable logs = ListTable({"s3://plain/logs/"});
  EXPECT_EQ(logs.header, kBaseColumns);
  EXPECT_EQ(logs.rows, ExpectedRows("logs/", ""));
  ASSERT_EQ(logs.rows.size(), 2u);
  EXPECT_EQ(logs.rows[1][1], "70000");

  // The prefix is plain text, not a folder name: "a" selects both "a+b.txt" and "a.txt". The plus
  // sign (0x2B) sorts before the dot (0x2E).
  ParsedTable odd = ListTable({"s3://plain/a"});
  EXPECT_EQ(odd.rows, ExpectedRows("a", ""));
  ASSERT_EQ(odd.rows.size(), 2u);
  EXPECT_EQ(odd.rows[0][0], "a+b.txt");

  // A prefix without matches is not an error: ListTable also checks for exit status 0, and the
  // table keeps its header and has no rows.
  EXPECT_EQ(ListTable({"s3://plain/nothing-here/"}).rows.size(), 0u);

  for (const char* flag : {"-D", "--include-deleted"}) {
    ParsedTable deleted = ListTable({"plain", flag});
    EXPECT_EQ(deleted.header, Columns({"Deleted"}));
    EXPECT_EQ(deleted.rows, ExpectedRows("", "False"));
  }
  // Without versions there are no old versions to add either.
  ParsedTable all = ListTable({"plain", "-A"});
  EXPECT_EQ(all.header, Columns({"Deleted", "Latest"}));
  // Cell 5 is "Latest", since there is no "Version" column here. It reads "False" for every object
  // of a bucket without versions, although each is the only copy.
  for (const auto& row : all.rows) EXPECT_EQ(row[5], "False") << row[0];
}

TEST_F(PlainBucketListTest, JsonRowsCarryTheStoresETagWithoutQuotes) {
  json result = ListJson({"s3://plain/"});
  EXPECT_FALSE(result.contains("deleted")) << "markers were not asked for";
  ASSERT_TRUE(result["items"].is_array());
  json expected = json::array();
  for (const auto& [key, object] : aws_) {
    // The ETag is asked for separately for each object with head-object, so the value in the
    // listing is checked against a different request to the store.
    json head = S3Api({"head-object", "--bucket", "plain", "--key", key});
    expected.push_back({{"key", key},
                        {"size", object.at("Size")},
                        {"lastModified", WholeSecondsUtc(object.at("LastModified"))},
                        {"storageClass", object.at("StorageClass")},
                        {"etag", Unquoted(head.at("ETag"))}});
  }
  EXPECT_EQ(result["items"], expected);
  // Single-part uploads: the ETag is the content's MD5.
  ASSERT_EQ(result["items"].size(), objects_.size());
  EXPECT_EQ(result["items"][2].value("key", ""), "a.txt");
  EXPECT_EQ(result["items"][2].value("etag", ""), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(result["items"][3].value("key", ""), "hash#tag.txt");
  EXPECT_EQ(result["items"][3].value("etag", ""), "d41d8cd98f00b204e9800998ecf8427e");
  // The default of -1 tells a missing size from the real size 0 of the empty object.
  EXPECT_EQ(result["items"][3].value("size", -1), 0);

  // Asking for markers in a bucket without versions gives "deleted" as null, not as an empty
  // array; without the flag the key is absent altogether.
  EXPECT_EQ(ListJson({"plain", "-D"}), json({{"items", expected}, {"deleted", nullptr}}));
  EXPECT_EQ(ListJson({"s3://plain/logs/two"}), json({{"items", json::array({expected[5]})}}));
  EXPECT_EQ(expected[5].value("key", ""), "logs/two.log");
}

TEST_F(PlainBucketListTest, CredentialsFileFlagIsWhereTheStoreKeysGo) {
  const fs::path other = orbika_.home().path() / "elsewhere.ini";
  ParsedTable table = ListTable({"plain", "--s3-credentials", other.string()});
  EXPECT_EQ(table.rows.size(), objects_.size());
  // The listing above had to succeed with this file named, and the file did not exist before, so
  // the profile section found in it was written by that run.
  const std::string file = ReadAll(other);
  EXPECT_NE(file.find("[" + Profile() + "]"), std::string::npos) << file;
}

// ---- Objects of a versioned bucket ----

class VersionedBucketListTest : public BucketListTest {
 protected:
  void SetUp() override {
    BucketListTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeVersionedBucket("ver"));
    // Three versions a second apart, so their times order them.
    for (const char* content : {"one", "two!", "three"}) {
      json put = Put("ver", "doc.txt", content);
      doc_.push_back(put.value("VersionId", ""));
      // The pause exceeds one second so that the versions differ even in times kept to whole
      // seconds. None is needed after the last one.
      if (doc_.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    gone_ = Put("ver", "gone.txt", "bye").value("VersionId", "");
    marker_ = DeleteWithMarker("ver", "gone.txt");
    keep_ = Put("ver", "keep.txt", "stay").value("VersionId", "");
    // Read only after all writes and the delete, so that IsLatest is final. The loop below makes
    // sure each id is known, because Row and the tests look ids up with at(), which throws on a
    // missing one.
    aws_ = AwsVersions("ver");
    for (const std::string& id : {doc_[0], doc_[1], doc_[2], gone_, marker_, keep_}) {
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(aws_.count(id)) << id;
    }
  }

  // The cells of one version (or marker) as aws reports it.
  std::vector<std::string> Row(const std::string& id, bool deleted_column, bool latest_column) {
    const json& entry = aws_.at(id);
    // aws reports neither size nor storage class for a marker, so the conditionals must not touch
    // those fields, where at() would throw; the listing prints a dash in both places.
    const bool marker = id == marker_;
    std::vector<std::string> row = {entry.at("Key"), marker ? "-" : std::to_string(entry.at("Size").get<int64_t>()),
                                    WholeSecondsUtc(entry.at("LastModified")),
                                    marker ? "-" : entry.at("StorageClass").get<std::string>(), id};
    if (deleted_column) row.push_back(marker ? "True" : "False");
    if (latest_column) row.push_back(entry.at("IsLatest").get<bool>() ? "True" : "False");
    return row;
  }

  // Ids of doc.txt, oldest first: doc_[0] is "one" and doc_[2] is "three", the current version.
  std::vector<std::string> doc_;
  // gone_ is the version hidden behind marker_, both of gone.txt; keep_ is the single version of
  // keep.txt.
  std::string gone_, marker_, keep_;
  std::map<std::string, json> aws_;
};

TEST_F(VersionedBucketListTest, WithoutFlagsOnlyCurrentVersionsAndNoDeletedKey) {
  auto run = List({"ver"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "") << "the bucket still shows objects: no hint";
  ParsedTable table;
  ASSERT_TRUE(ParseTable(run.out, &table));
  EXPECT_EQ(table.header, Columns({"Version"}));
  // gone.txt is missing because its current entry is a marker. Its older version must not show up
  // in its place.
  EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{Row(doc_[2], false, false), Row(keep_, false, false)}));

  json result = ListJson({"ver"});
  EXPECT_FALSE(result.contains("deleted"));
  ASSERT_EQ(result["items"].size(), 2u) << result;
  // Size 5 is that of "three"; the older versions have 3 and 4 bytes. Comparing the whole object
  // also proves that no "isLatest" appears without --include-all.
  EXPECT_EQ(result["items"][0], json({{"key", "doc.txt"},
                                      {"size", 5},
                                      {"lastModified", WholeSecondsUtc(aws_.at(doc_[2]).at("LastModified"))},
                                      {"storageClass", aws_.at(doc_[2]).at("StorageClass")},
                                      {"etag", Unquoted(aws_.at(doc_[2]).at("ETag"))},
                                      {"version", doc_[2]}}));
  EXPECT_EQ(result["items"][1].value("version", ""), keep_);
}

TEST_F(VersionedBucketListTest, IncludeDeletedAddsCurrentMarkersWithDashes) {
  ParsedTable table = ListTable({"s3://ver/", "--include-deleted"});
  EXPECT_EQ(table.header, Columns({"Version", "Deleted"}));
  // The table merges markers into key order, doc, gone, keep, while the JSON form below keeps them
  // apart under "deleted", without size, storage class or ETag.
  EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{Row(doc_[2], true, false), Row(marker_, true, false),
                                                               Row(keep_, true, false)}));

  json result = ListJson({"ver", "-D"});
  EXPECT_EQ(result["deleted"], json::array({{{"key", "gone.txt"},
                                             {"lastModified", WholeSecondsUtc(aws_.at(marker_).at("LastModified"))},
                                             {"version", marker_}}}));
  EXPECT_EQ(result["items"].size(), 2u);
  for (const json& item : result["items"]) EXPECT_FALSE(item.contains("isLatest")) << item;
}

TEST_F(VersionedBucketListTest, IncludeAllListsEveryVersionCurrentFirstThenNewestFirst) {
  const std::vector<std::vector<std::string>> expected = {Row(doc_[2], true, true), Row(doc_[1], true, true),
                                                          Row(doc_[0], true, true), Row(marker_, true, true),
                                                          Row(gone_, true, true),   Row(keep_, true, true)};
  for (const char* flag : {"-A", "--include-all"}) {
    ParsedTable table = ListTable({"ver", flag});
    EXPECT_EQ(table.header, Columns({"Version", "Deleted", "Latest"}));
    EXPECT_EQ(table.rows, expected);
  }
  // --include-all implies --include-deleted; giving both changes nothing.
  EXPECT_EQ(ListTable({"ver", "-A", "-D"}).rows, expected);
  std::vector<std::string> latest;
  for (const auto& row : expected) latest.push_back(row[6]);
  // Written out by hand because Row takes this cell from aws: the newest doc.txt, the marker and
  // keep.txt are current. Cell 6 is "Latest", after Version and Deleted.
  EXPECT_EQ(latest, (std::vector<std::string>{"True", "False", "False", "True", "False", "True"}));

  json result = ListJson({"s3://ver", "-A"});
  json items = json::array();
  // The raw listing is used instead of aws_ because the order of the items is compared as well,
  // and aws_ is sorted by version id.
  const json aws_listing = S3Api({"list-object-versions", "--bucket", "ver"});
  for (const json& version : aws_listing.at("Versions")) {
    items.push_back({{"key", version.at("Key")},
                     {"size", version.at("Size")},
                     {"lastModified", WholeSecondsUtc(version.at("LastModified"))},
                     {"storageClass", version.at("StorageClass")},
                     {"etag", Unquoted(version.at("ETag"))},
                     {"version", version.at("VersionId")},
                     {"isLatest", version.at("IsLatest")}});
  }
  EXPECT_EQ(result["items"], items);
  EXPECT_EQ(result["deleted"], json::array({{{"key", "gone.txt"},
                                             {"lastModified", WholeSecondsUtc(aws_.at(marker_).at("LastModified"))},
                                             {"version", marker_},
                                             {"isLatest", true}}}));
}

TEST_F(VersionedBucketListTest, PrefixNarrowsVersionsAndMarkers) {
  ParsedTable table = ListTable({"s3://ver/gone", "-A"});
  EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{Row(marker_, true, true), Row(gone_, true, true)}));
}

// Every key deleted: nothing to show but markers, and the hint says so.
TEST_F(BucketListTest, BucketOfDeletedKeysPrintsAnEmptyTableAndTheHint) {
  ASSERT_NO_FATAL_FAILURE(MakeVersionedBucket("empty"));
  ASSERT_NO_FATAL_FAILURE(MakeVersionedBucket("fresh"));
  for (const char* key : {"x.txt", "y.txt"}) {
    ASSERT_FALSE(Put("empty", key, key).is_null());
    ASSERT_FALSE(DeleteWithMarker("empty", key).empty());
  }

  auto plain = List({"empty"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // An empty result is still a success: the table goes to standard output with its header, and the
  // hint goes to standard error, so piped output stays free of it.
  EXPECT_EQ(plain.err, kHint);
  ParsedTable table;
  ASSERT_TRUE(ParseTable(plain.out, &table));
  EXPECT_EQ(table.header, Columns({"Version"}));
  EXPECT_TRUE(table.rows.empty()) << plain.out;

  auto deleted = List({"empty", "-D"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  // The markers are now visible as rows, so the hint has nothing left to tell.
  EXPECT_EQ(deleted.err, "");
  ASSERT_TRUE(ParseTable(deleted.out, &table));
  ASSERT_EQ(table.rows.size(), 2u) << deleted.out;
  for (const auto& row : table.rows) {
    EXPECT_EQ(row[1], "-");
    EXPECT_EQ(row[3], "-");
    EXPECT_EQ(row[5], "True");
  }
  EXPECT_EQ(table.rows[0][0], "x.txt");

  auto all = List({"empty", "-A"});
  EXPECT_EQ(all.err, "");
  ASSERT_TRUE(ParseTable(all.out, &table));
  // Two keys with one version and one marker each make four rows.
  EXPECT_EQ(table.rows.size(), 4u) << all.out;

  EXPECT_EQ(ListJson({"empty"}), json({{"items", json::array()}}));  // ListJson checks stderr is empty
  json with_markers = ListJson({"empty", "-D"});
  EXPECT_EQ(with_markers["items"], json::array());
  EXPECT_EQ(with_markers["deleted"].size(), 2u);

  // An empty versioned bucket has no markers: no hint.
  auto fresh = List({"fresh"});
  EXPECT_EQ(fresh.exit_code, 0);
  EXPECT_EQ(fresh.err, "");
}

// ---- Errors ----

TEST_F(BucketListTest, StoreRefusalsHaveTheirOwnWording) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("mine"));
  ASSERT_NO_FATAL_FAILURE(MakeBucket("bobs", {{"owners", {{{"kind", "User"}, {"name", "bob"}}}}}));
  ASSERT_NO_FATAL_FAILURE(MakeBucket("vanish"));

  // aws as alice meets the same refusal on bob's bucket (its debug log shows
  // the store's answer: aws itself stumbles over reading that 403).
  auto peer = Aws({"--debug", "s3api", "list-objects-v2", "--bucket", "bobs"});
  EXPECT_NE(peer.exit_code, 0);
  EXPECT_NE(peer.err.find("<Code>AccessDenied</Code>"), std::string::npos) << peer.err.substr(peer.err.size() - 3000);
  auto denied = List({"bobs"});
  EXPECT_NE(denied.exit_code, 0);
  EXPECT_EQ(denied.out, "");
  EXPECT_EQ(denied.err, "you do not have permissions to list objects in this bucket\n");

  // The Bucket object stays while its store bucket is removed behind it.
  ASSERT_FALSE(S3Api({"delete-bucket", "--bucket", "vanish"}).is_null());
  // Proves that the control plane still knows the bucket, so the error below comes from the store
  // and not from the lookup that UnknownBucketIsTheControlPlanesError covers.
  ASSERT_FALSE(Stored("storage.orbikalabs.net", "v1alpha3", "Bucket", "vanish").is_null());
  auto missing = List({"s3://vanish/some/prefix"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "could not find bucket\n");

  // With --json the failure is reported on standard output as an envelope without "result",
  // carrying the same text as the plain error but no line feed inside the message.
  auto as_json = List({"vanish", "--json"});
  EXPECT_NE(as_json.exit_code, 0);
  json envelope = json::parse(as_json.out, nullptr, false);
  EXPECT_EQ(envelope, json({{"message", "could not find bucket"}, {"returnCode", "ERROR"}})) << as_json.out;

  // The owned bucket still lists.
  EXPECT_EQ(ListTable({"mine"}).rows.size(), 0u);
}

TEST_F(BucketListTest, UnknownBucketIsTheControlPlanesError) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("mine"));
  auto client = Client();
  ASSERT_NE(client, nullptr);
  // Asks the control plane for the same name directly, so the expected text is its actual answer
  // and not a copy kept in the test.
  auto direct = client->Kind("storage.orbikalabs.net", "v1alpha3", "Bucket").GetUnstructured(ctx_, "nothere");
  ASSERT_FALSE(direct.ok());

  auto unknown = List({"s3://nothere/x/"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, direct.error().message() + "\n") << "the control plane's error, unchanged";
  // Equality alone would also hold if both requests failed for another reason, such as a lost
  // connection; this pins the cause.
  EXPECT_NE(unknown.err.find("not found"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace orbika::testing
