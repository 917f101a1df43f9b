// The fault matrix, storage: the bucket commands of the real binary with the
// real object store, when the disk is full (the credentials file, a
// downloaded file) and when the store or its token exchange answers 503 or
// 429 with and without Retry-After. The user's files must stay byte for byte
// as they were, with nothing left beside them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/object_store_test_base.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;
using nlohmann::json;

constexpr const char* kBucket = "matrix";

class StorageFaultTest : public ObjectStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ObjectStoreTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeBucket(kBucket));
  }
  void TearDown() override { disk_.reset(); }

  fs::path Folder() const { return orbika_.home().path() / ".orbika"; }

  ProcessResult Copy(const std::string& from, const std::string& to) {
    return orbika_.Run({"storage", "bucket", "copy", "--from", from, "--to", to});
  }

  // A server in place of the store that answers every request with `status`
  // (and Retry-After when `retry_after` >= 0), counting them.
  std::unique_ptr<RecordingServer> FailingStore(int status, int retry_after) {
    auto server = std::make_unique<RecordingServer>(FakePlatformCa(fake_.ca_file()));
    server->OnUnmatched([status, retry_after](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (retry_after >= 0) res.set_header("Retry-After", std::to_string(retry_after));
      res.set_content("<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>busy</Message></Error>",
                      "application/xml");
    });
    return server;
  }

  std::unique_ptr<FullDisk> disk_;
};

// The credentials file cannot be written: the command fails and says why;
// neither the configuration nor a half-written credentials file is left.
TEST_F(StorageFaultTest, CredentialsFileOnAFullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "k", "content\n"));
  // PutWithAws fetched credentials for aws; the binary's own file starts empty.
  fs::remove(CredentialsFile());
  const auto files = FilesUnder(Folder());
  disk_ = std::make_unique<FullDisk>(Folder());
  ASSERT_TRUE(disk_->ok());
  for (const auto& [name, bytes] : files) std::ofstream(Folder() / name, std::ios::binary) << bytes;
  ASSERT_NO_FATAL_FAILURE(disk_->Fill());
  const auto before = FilesUnder(Folder());

  const fs::path destination = orbika_.home().path() / "k.txt";
  auto r = Copy("s3://matrix/k", destination);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(r.err, "no space left on device"));
  EXPECT_EQ(FilesUnder(Folder()), before) << Names(FilesUnder(Folder()));
  EXPECT_FALSE(fs::exists(destination));
}

// A download onto a full disk: the user's existing file at the destination
// is kept byte for byte, and no partial file is left beside it.
TEST_F(StorageFaultTest, DownloadOntoAFullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "big", std::string(1 << 20, 'x')));
  const fs::path downloads = orbika_.home().path() / "downloads";
  disk_ = std::make_unique<FullDisk>(downloads, "512k");
  ASSERT_TRUE(disk_->ok());
  const std::string kept = "the user's own notes\n";
  std::ofstream(downloads / "notes.txt", std::ios::binary) << kept;
  // Room for a part of the object, not for all of it.
  const auto before = FilesUnder(downloads);

  for (const std::string name : {"notes.txt", "new.txt"}) {
    SCOPED_TRACE(name);
    auto r = Copy("s3://matrix/big", downloads / name);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "no space left on device"));
    EXPECT_EQ(FilesUnder(downloads), before) << Names(FilesUnder(downloads));
  }
}

// The store answers 503 or 429 (with Retry-After or without) to every
// request: the client tries three times, then reports the store's error; the
// destination is kept.
TEST_F(StorageFaultTest, StoreStatusesEndTheDownloadAndKeepTheDestination) {
  // Credentials cached first, from the real store.
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "k", "content\n"));
  const fs::path destination = orbika_.home().path() / "k.txt";
  auto fetched = Copy("s3://matrix/k", destination);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  const std::string kept = "the user's own content\n";
  std::ofstream(destination, std::ios::binary) << kept;

  for (auto [status, retry_after] : std::vector<std::pair<int, int>>{{503, 1}, {503, -1}, {429, 0}}) {
    SCOPED_TRACE(std::to_string(status) + " Retry-After " + std::to_string(retry_after));
    auto store = FailingStore(status, retry_after);
    orbika_.env()["ORBIKA_S3_URL"] = "https://storage.localhost:" + std::to_string(store->port());
    const auto before = FilesUnder(Folder());
    auto r = Copy("s3://matrix/k", destination);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "SlowDown"));
    EXPECT_EQ(store->Requests().size(), 3u);
    EXPECT_EQ(ReadAll(destination), kept);
    EXPECT_EQ(FilesUnder(Folder()), before);
  }
}

// The token exchange at the store answers 503 or 429: one clear error, and no
// credentials file is written.
TEST_F(StorageFaultTest, TokenExchangeStatuses) {
  for (auto [status, retry_after] : std::vector<std::pair<int, int>>{{503, 1}, {503, -1}, {429, 0}}) {
    SCOPED_TRACE(std::to_string(status) + " Retry-After " + std::to_string(retry_after));
    auto store = FailingStore(status, retry_after);
    orbika_.env()["ORBIKA_S3_URL"] = "https://storage.localhost:" + std::to_string(store->port());
    const auto before = FilesUnder(Folder());
    auto r = Copy("s3://matrix/k", (orbika_.home().path() / "k.txt").string());
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error assuming role", 0) == 0 || r.err.find("error assuming role") != std::string::npos,
              true)
        << r.err;
    EXPECT_TRUE(Contains(r.err, std::to_string(status)));
    EXPECT_EQ(FilesUnder(Folder()), before);
  }
}

}  // namespace
}  // namespace orbika::testing
