// Transfers of `orbika storage bucket copy --resume` that stop part-way (the
// process killed with SIGKILL, or interrupted) and are run again, against the
// real object store: what the second run finds, what it sends, and that the
// result is the source byte for byte. And downloads whose bytes are damaged
// on the way by a proxy that reads and changes the answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/object_store_test_base.h"
#include "s3/credentials_file.h"
#include "s3/http_s3_client.h"
#include "support/recording_server.h"
#include "support/tcp_proxy.h"
#include "support/test_ca.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr const char* kBucket = "resume";
// Six parts of 5 MiB: the first five go at once, the sixth after them.
constexpr int64_t kSize = 30 * kMiB;
constexpr int kParts = 6;
// Per connection through the proxy while the first run is to be stopped: the
// first parts take about five seconds, the sixth as long again, which leaves
// the stop plenty of room between them.
constexpr int64_t kSlowRate = kMiB;
// What a request beside its body costs through the proxy (headers, TLS).
constexpr int64_t kOverhead = 256 * 1024;

std::string Pattern(int64_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t word = random();
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<char>(word >> (8 * j));
  }
  return out;
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                       << ", first difference at byte " << at;
}

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

class ResumeTest : public ObjectStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ObjectStoreTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeBucket(kBucket));
    auto credentials = Bucket({"get-s3-credentials"});
    ASSERT_EQ(credentials.exit_code, 0) << credentials.err;
    proxy_ = std::make_unique<TcpProxy>(std::stoi(store_.url.substr(store_.url.rfind(':') + 1)));
    ASSERT_NE(proxy_->port(), 0);
    orbika_.env()["ORBIKA_S3_URL"] = "https://localhost:" + std::to_string(proxy_->port());
    folder_ = orbika_.home().path() / "files";
    fs::create_directories(folder_);
  }

  fs::path Journals() const { return orbika_.home().path() / ".orbika/transfers"; }

  // The journals in the folder (their lock files left aside).
  std::vector<fs::path> JournalFiles() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Journals(), ec)) {
      if (entry.path().extension() == ".json" && !entry.path().filename().string().starts_with(".")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  ProcessResult Copy(const std::string& from, const std::string& to, bool resume, ProcessOptions options = {}) {
    std::vector<std::string> args = {"storage", "bucket", "copy", "--from", from, "--to", to};
    if (resume) args.push_back("--resume");
    return orbika_.Run(args, std::move(options));
  }

  // A client of the store as the user, straight (not through the proxy).
  std::unique_ptr<s3::S3Client> StoreClient() {
    auto loaded = s3::LoadCredentialsFile(CredentialsFile());
    EXPECT_TRUE(loaded.ok());
    if (!loaded) return nullptr;
    const s3::IniSection* section = loaded->document.FindSection(Profile());
    EXPECT_NE(section, nullptr);
    if (section == nullptr) return nullptr;
    s3::HttpS3ClientOptions options;
    options.endpoint = store_.url;
    options.region = store_.region;
    options.credentials = {section->Get("aws_access_key_id"), section->Get("aws_secret_access_key"),
                           section->Get("aws_session_token")};
    return s3::NewHttpS3Client(std::move(options));
  }

  // The unfinished uploads of `key` (listed by aws), and how many parts each
  // holds (asked with our client: aws fails on an upload without parts).
  std::vector<std::pair<std::string, size_t>> OpenUploads(const std::string& key) {
    std::vector<std::pair<std::string, size_t>> out;
    json listed = S3Api({"list-multipart-uploads", "--bucket", kBucket});
    if (!listed.contains("Uploads")) return out;
    if (!client_) client_ = StoreClient();
    if (!client_) return out;
    for (const json& upload : listed["Uploads"]) {
      if (upload.value("Key", "") != key) continue;
      const std::string id = upload.value("UploadId", "");
      // An upload that completed since it was listed is answered NoSuchKey.
      auto parts = client_->ListParts(util::Context(), {kBucket, key, id});
      out.push_back({id, parts ? parts->parts.size() : 0});
    }
    return out;
  }

  // Uploads `source` to `key` through the slowed-down proxy and kills the
  // process (SIGKILL, or `signal`) once the store holds at least one part of
  // the upload (asked with ListParts, the upload named by the journal); one
  // without --resume once a part's worth of bytes passed the proxy.
  ProcessResult UploadStopped(const fs::path& source, const std::string& key, bool resume, int signal = SIGKILL) {
    auto client = StoreClient();
    if (client == nullptr) return {};
    proxy_->ThrottleToServer(kSlowRate);
    const int64_t sent_before = proxy_->bytes_to_server();
    util::Context ctx;
    auto part_stored = [&] {
      // Not one part can be stored before a part's bytes passed.
      if (proxy_->bytes_to_server() - sent_before < 5 * kMiB) return false;
      // Without a journal there is nothing of ours to look at: a part's
      // worth of bytes on their way is the sign.
      if (!resume) return true;
      for (const fs::path& journal : JournalFiles()) {
        json doc = json::parse(ReadAll(journal), nullptr, false);
        if (!doc.is_object() || doc.value("key", "") != key) continue;
        auto parts = client->ListParts(ctx, {kBucket, key, doc.value("uploadId", "")});
        if (parts && !parts->parts.empty()) return true;
      }
      return false;
    };
    ProcessOptions options;
    options.signal_when =
        ProcessOptions::SignalWhen{[&](int, const std::string&, const std::string&) { return part_stored(); }, signal};
    ProcessResult result = Copy(source, "s3://" + std::string(kBucket) + "/" + key, resume, options);
    proxy_->ThrottleToServer(0);
    EXPECT_TRUE(result.signal_when_sent) << result.err;
    return result;
  }

  // Downloads `key` to `destination` through the slowed-down proxy and stops
  // the process once its temporary file holds more than one part's bytes.
  ProcessResult DownloadStopped(const std::string& key, const fs::path& destination, int signal = SIGKILL) {
    proxy_->ThrottleToClient(kSlowRate);
    ProcessOptions options;
    const std::string prefix = "." + destination.filename().string() + ".";
    options.signal_when =
        ProcessOptions::SignalWhen{[&](int, const std::string&, const std::string&) {
                                     std::error_code ec;
                                     for (const auto& entry : fs::directory_iterator(destination.parent_path(), ec)) {
                                       const std::string name = entry.path().filename().string();
                                       struct stat st {};
                                       if (name.starts_with(prefix) && name.ends_with(".part") &&
                                           ::stat(entry.path().c_str(), &st) == 0 && st.st_blocks * 512 > 6 * kMiB) {
                                         return true;
                                       }
                                     }
                                     return false;
                                   },
                                   signal};
    ProcessResult result = Copy("s3://" + std::string(kBucket) + "/" + key, destination, true, options);
    proxy_->ThrottleToClient(0);
    EXPECT_TRUE(result.signal_when_sent) << result.err;
    return result;
  }

  void WriteFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

  std::string Fetch(const std::string& key) {
    const fs::path copy = orbika_.home().path() / "fetched";
    auto got = S3Api({"get-object", "--bucket", kBucket, "--key", key, copy.string()});
    EXPECT_FALSE(got.is_null());
    std::string content = ReadAll(copy);
    fs::remove(copy);
    return content;
  }

  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<s3::S3Client> client_;
  fs::path folder_;
};

TEST_F(ResumeTest, KilledUploadSendsOnlyTheMissingPartsWhenRunAgain) {
  const fs::path source = folder_ / "big.bin";
  const std::string content = Pattern(kSize, 1);
  WriteFile(source, content);

  auto first = UploadStopped(source, "big", true);
  EXPECT_EQ(first.signal, SIGKILL);
  ASSERT_EQ(JournalFiles().size(), 1u) << "the journal was written before any part was sent";
  const auto open = OpenUploads("big");
  ASSERT_EQ(open.size(), 1u);
  const size_t stored = open[0].second;
  ASSERT_GE(stored, 1u);
  ASSERT_LT(stored, static_cast<size_t>(kParts));

  const int64_t sent_before = proxy_->bytes_to_server();
  auto second = Copy(source, "s3://resume/big", true);
  const int64_t sent = proxy_->bytes_to_server() - sent_before;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "Successfully copied object " + source.string() + " to big\n");
  EXPECT_EQ(second.err, "Resuming the upload of " + source.string() + ": " + std::to_string(stored) + " of " +
                            std::to_string(kParts) + " parts (" + std::to_string(5 * stored) +
                            ".0 MiB of 30.0 MiB) already on the store\n");
  // Only the missing parts went up again.
  const int64_t missing = static_cast<int64_t>(kParts - stored) * 5 * kMiB;
  EXPECT_GE(sent, missing);
  EXPECT_LT(sent, missing + kOverhead) << "parts the store held were sent again";
  EXPECT_TRUE(SameBytes(Fetch("big"), content));
  EXPECT_TRUE(OpenUploads("big").empty());
  EXPECT_TRUE(JournalFiles().empty()) << "the journal outlived its transfer";
}

TEST_F(ResumeTest, KilledDownloadFetchesOnlyWhatItLacksWhenRunAgain) {
  const std::string object = Pattern(kSize, 2);
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "stored", object));
  const fs::path destination = folder_ / "kept.bin";
  const std::string kept = "the user's own content\n";
  WriteFile(destination, kept);

  auto first = DownloadStopped("stored", destination);
  EXPECT_EQ(first.signal, SIGKILL);
  EXPECT_EQ(ReadAll(destination), kept) << "the destination changed before the object was whole";

  const int64_t received_before = proxy_->bytes_to_client();
  auto second = Copy("s3://resume/stored", destination, true);
  const int64_t received = proxy_->bytes_to_client() - received_before;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The first part comes alone, so it was whole in the file before any other
  // began: at least that much was found.
  const std::string said = "Resuming the download of s3://resume/stored: ";
  ASSERT_EQ(second.err.rfind(said, 0), 0u) << second.err;
  EXPECT_NE(second.err.find(" of 30.0 MiB already here\n"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("\n"), second.err.size() - 1) << "one line";
  const double found_mib = std::stod(second.err.substr(said.size()));
  EXPECT_GE(found_mib, 5.0);
  EXPECT_LT(received, kSize - static_cast<int64_t>(found_mib * kMiB) + kOverhead)
      << "bytes the file held were fetched again";
  EXPECT_TRUE(SameBytes(ReadAll(destination), object));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"kept.bin"}) << "a temporary file was left";
  EXPECT_TRUE(JournalFiles().empty());
}

// A file or object that changed between the runs is transferred whole again,
// and the second run says why.
TEST_F(ResumeTest, ChangedSourceOrObjectStartsOver) {
  const fs::path source = folder_ / "big.bin";
  WriteFile(source, Pattern(kSize, 3));
  auto upload = UploadStopped(source, "big", true);
  ASSERT_EQ(upload.signal, SIGKILL);
  const std::string changed = Pattern(kSize, 4);
  WriteFile(source, changed);

  const int64_t sent_before = proxy_->bytes_to_server();
  auto again = Copy(source, "s3://resume/big", true);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, source.string() + " changed since its upload stopped; starting over\n");
  EXPECT_GE(proxy_->bytes_to_server() - sent_before, kSize);
  EXPECT_TRUE(SameBytes(Fetch("big"), changed));
  EXPECT_TRUE(OpenUploads("big").empty()) << "the stopped upload was not aborted";

  // The download is stopped by an interrupt this time: its state is kept,
  // and it says how to go on.
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "stored", Pattern(kSize, 5)));
  const fs::path destination = folder_ / "stored.bin";
  auto download = DownloadStopped("stored", destination, SIGINT);
  EXPECT_EQ(download.exit_code, 130);
  EXPECT_EQ(download.err, "The transfer stopped with its state kept: run the same command again to continue\n");
  const std::string replaced = Pattern(kSize, 6);
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "stored", replaced));

  auto fetched = Copy("s3://resume/stored", destination, true);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.err, "s3://resume/stored changed since its download stopped; starting over\n");
  EXPECT_TRUE(SameBytes(ReadAll(destination), replaced));
  EXPECT_EQ(Entries(folder_), (std::set<std::string>{"big.bin", "stored.bin"}));
  EXPECT_TRUE(JournalFiles().empty());
}

// What the journal names cannot be continued: an upload the store no longer
// knows, or a journal that cannot be read. The run starts over and completes.
TEST_F(ResumeTest, LostUploadOrUnreadableJournalStartsOver) {
  const fs::path source = folder_ / "big.bin";
  const std::string content = Pattern(kSize, 7);
  WriteFile(source, content);

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string said;
  };
  const Case cases[] = {
      {"upload aborted on the store",
       [&] {
         for (const auto& [id, parts] : OpenUploads("big")) {
           S3Api({"abort-multipart-upload", "--bucket", kBucket, "--key", "big", "--upload-id", id});
         }
       },
       "The store no longer holds the stopped upload of " + source.string() + "; starting over\n"},
      {"journal damaged",
       [&] {
         for (const fs::path& journal : JournalFiles()) WriteFile(journal, "{\"format\": 1, \"kind\": \"upl");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = UploadStopped(source, "big", true);
    ASSERT_EQ(first.signal, SIGKILL);
    c.spoil();
    const int64_t sent_before = proxy_->bytes_to_server();
    auto again = Copy(source, "s3://resume/big", true);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, c.said);
    EXPECT_GE(proxy_->bytes_to_server() - sent_before, kSize);
    EXPECT_TRUE(SameBytes(Fetch("big"), content));
    EXPECT_TRUE(JournalFiles().empty());
    // The upload the damaged journal named is nobody's now; the store keeps
    // it until it is cleaned up, as after any lost upload.
    for (const auto& [id, parts] : OpenUploads("big")) {
      S3Api({"abort-multipart-upload", "--bucket", kBucket, "--key", "big", "--upload-id", id});
    }
  }
}

// A journal nothing resumed for more than seven days is discarded by the next
// transfer, which aborts its upload on the store.
TEST_F(ResumeTest, JournalOlderThanSevenDaysIsDiscardedWithItsUpload) {
  const fs::path source = folder_ / "old.bin";
  WriteFile(source, Pattern(kSize, 8));
  auto first = UploadStopped(source, "old", true);
  ASSERT_EQ(first.signal, SIGKILL);
  ASSERT_EQ(OpenUploads("old").size(), 1u);
  const auto journals = JournalFiles();
  ASSERT_EQ(journals.size(), 1u);
  json doc = json::parse(ReadAll(journals[0]));
  doc["created"] = std::time(nullptr) - 8 * 24 * 3600;
  WriteFile(journals[0], doc.dump());

  // Another large transfer looks at the journals first.
  const fs::path other = folder_ / "other.bin";
  WriteFile(other, Pattern(6 * kMiB, 9));
  auto copied = Copy(other, "s3://resume/other", true);
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(copied.err, "");
  EXPECT_TRUE(OpenUploads("old").empty()) << "the stale upload was left on the store";
  EXPECT_TRUE(JournalFiles().empty());
}

// Without --resume nothing is kept: a killed upload leaves no journal, and
// the next run sends the whole file again.
TEST_F(ResumeTest, WithoutResumeNothingIsKeptOrContinued) {
  const fs::path source = folder_ / "big.bin";
  const std::string content = Pattern(kSize, 10);
  WriteFile(source, content);
  auto first = UploadStopped(source, "big", false);
  ASSERT_EQ(first.signal, SIGKILL);
  EXPECT_FALSE(fs::exists(Journals()));

  const int64_t sent_before = proxy_->bytes_to_server();
  auto again = Copy(source, "s3://resume/big", false);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_GE(proxy_->bytes_to_server() - sent_before, kSize);
  EXPECT_TRUE(SameBytes(Fetch("big"), content));
  EXPECT_FALSE(fs::exists(Journals()));
}

// A proxy that ends TLS with the test CA's certificate, passes every request
// on to the store as it came (the signature covers the Host header, which it
// keeps), and changes one byte of the answers to ranged reads that start at
// `damaged_offset`: the same damage on every attempt.
class DamagingProxy {
 public:
  DamagingProxy(const TestCa& ca, const ObjectStoreInfo& store, int64_t damaged_offset)
      : server_(ca), store_(store), damaged_offset_(damaged_offset) {
    server_.OnUnmatched([this](const httplib::Request& req, httplib::Response& res) { Forward(req, res); });
  }
  int port() const { return server_.port(); }
  int damaged() const { return damaged_; }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  void Forward(const httplib::Request& req, httplib::Response& res) {
    const int port = std::stoi(store_.url.substr(store_.url.rfind(':') + 1));
    httplib::SSLClient client("localhost", port);
    client.set_ca_cert_path(store_.ca_file);
    client.set_decompress(false);
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT" ||
          Lower(name) == "content-length") {
        continue;
      }
      headers.emplace(name, value);
    }
    httplib::Request forward;
    forward.method = req.method;
    forward.path = req.target;
    forward.headers = headers;
    forward.body = req.body;
    if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
      forward.set_header("Content-Length", std::to_string(req.body.size()));
    }
    auto answer = client.send(forward);
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    std::string content_type;
    for (const auto& [name, value] : answer->headers) {
      const std::string lower = Lower(name);
      if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
          lower == "content-range") {
        continue;
      }
      if (lower == "content-type") {
        content_type = value;
        continue;
      }
      res.headers.emplace(name, value);
    }
    std::string body = answer->body;
    const std::string range = req.get_header_value("Range");
    if (req.method == "GET" && answer->status == 206 &&
        range.rfind("bytes=" + std::to_string(damaged_offset_) + "-", 0) == 0 && body.size() > 100) {
      body[100] = static_cast<char>(body[100] ^ 0x01);
      damaged_ += 1;
    }
    if (answer->status == 206) {
      // The server library answers a ranged request itself, cutting the
      // range out of the body it is given and naming it in Content-Range: it
      // gets the range at its place in a body of the object's size.
      const std::string content_range = answer->get_header_value("Content-Range");
      const size_t dash = content_range.find('-');
      const size_t slash = content_range.find('/');
      const size_t first = std::stoull(content_range.substr(6, dash - 6));
      const size_t total = std::stoull(content_range.substr(slash + 1));
      std::string whole(total, '\0');
      whole.replace(first, body.size(), body);
      body = std::move(whole);
    }
    res.set_content(body, content_type.empty() ? "application/octet-stream" : content_type);
  }

  RecordingServer server_;
  const ObjectStoreInfo store_;
  const int64_t damaged_offset_;
  std::atomic<int> damaged_{0};
};

TEST_F(ResumeTest, DamagedBytesFailTheDownloadAndLeaveTheDestinationAsItWas) {
  const TestCa ca = MakeTestCa((orbika_.home().path() / "proxy-ca").string());
  auto written = WriteCaBundle(bundle_, {fake_.ca_file(), store_.ca_file, ca.ca_cert});
  ASSERT_TRUE(written.ok()) << written.error().message();
  const fs::path destination = folder_ / "kept.bin";
  const std::string kept = "the user's own content\n";

  struct Case {
    std::string name;
    int64_t size;
    int64_t damaged_offset;
    bool multipart_etag;  // the object was uploaded in parts
  };
  const Case cases[] = {{"single-part ETag, one part", 3 * kMiB, 0, false},
                        {"single-part ETag, a later part", 12 * kMiB, 10 * kMiB, false},
                        {"multipart ETag", 12 * kMiB, 5 * kMiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "damaged-" + std::to_string(c.size) + (c.multipart_etag ? "-parts" : "");
    const std::string object = Pattern(c.size, 11);
    if (c.multipart_etag) {
      // Through our own upload: 5 MiB parts.
      const fs::path source = folder_ / "source.bin";
      WriteFile(source, object);
      auto up = Copy(source, "s3://resume/" + key, false);
      ASSERT_EQ(up.exit_code, 0) << up.err;
      fs::remove(source);
    } else {
      ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, key, object));
    }
    json head = S3Api({"head-object", "--bucket", kBucket, "--key", key});
    ASSERT_EQ(head.value("ETag", "").find('-') != std::string::npos, c.multipart_etag) << head.dump();

    DamagingProxy proxy(ca, store_, c.damaged_offset);
    ASSERT_GT(proxy.port(), 0);
    orbika_.env()["ORBIKA_S3_URL"] = "https://localhost:" + std::to_string(proxy.port());
    WriteFile(destination, kept);
    for (bool resume : {false, true}) {
      SCOPED_TRACE(resume ? "with --resume" : "without --resume");
      auto copied = Copy("s3://resume/" + key, destination, resume);
      EXPECT_EQ(copied.exit_code, 255);
      EXPECT_EQ(copied.out, "");
      EXPECT_EQ(copied.err.rfind("failed to get object: the bytes received do not match the object's ETag ", 0), 0u)
          << copied.err;
      EXPECT_GE(proxy.damaged(), 1) << "the damage never happened";
      EXPECT_EQ(ReadAll(destination), kept);
      EXPECT_EQ(Entries(folder_), std::set<std::string>{"kept.bin"});
      EXPECT_TRUE(JournalFiles().empty()) << "a damaged download is not continued";
    }

    // The same through the proxy that leaves the bytes alone: the object
    // itself was fine.
    orbika_.env()["ORBIKA_S3_URL"] = "https://localhost:" + std::to_string(proxy_->port());
    auto copied = Copy("s3://resume/" + key, destination, false);
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    EXPECT_TRUE(SameBytes(ReadAll(destination), object));
  }
}

}  // namespace
}  // namespace orbika::testing
