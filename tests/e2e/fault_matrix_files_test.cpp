// The fault matrix, a full disk while the configuration file is written: the
// folder ~/.orbika is a small tmpfs, filled to the last byte, and the real
// binary logs in, moves to another resource group, and renews its tokens.
// The file must stay byte for byte as it was, with nothing left beside it,
// the user must be told why, and the session must outlast the full disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;
using nlohmann::json;

class FullDiskTest : public LoggedInTest {
 protected:
  FullDiskTest() { orbika_.env()["ORBIKA_S3_REGION"] = "local"; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_NO_FATAL_FAILURE(LoggedInTest::SetUp());
  }

  void TearDown() override { disk_.reset(); }

  // Puts ~/.orbika on a small tmpfs holding the same files, then fills it.
  void FillTheDisk() {
    const fs::path folder = orbika_.home().path() / ".orbika";
    const auto files = FilesUnder(folder);
    ASSERT_FALSE(files.empty());
    disk_ = std::make_unique<FullDisk>(folder);
    ASSERT_TRUE(disk_->ok());
    for (const auto& [name, bytes] : files) {
      std::ofstream out(folder / name, std::ios::binary);
      out << bytes;
      out.close();
      ASSERT_TRUE(out.good()) << name;
      fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    ASSERT_NO_FATAL_FAILURE(disk_->Fill());
  }

  std::unique_ptr<FullDisk> disk_;
};

TEST_F(FullDiskTest, WritesOfTheConfigurationFileFailCleanly) {
  // A group to move to, made while there is room.
  auto created = orbika_.Run({"iam", "resourcegroup", "create", "dev"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  ASSERT_NO_FATAL_FAILURE(FillTheDisk());
  const fs::path folder = orbika_.home().path() / ".orbika";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;  // the progress lines printed before the write
    std::string err;
  };
  const std::string path = (folder / "config.yaml").string();
  const std::string full = "write " + path + ": no space left on device\n";
  const std::vector<Case> cases = {
      {"login", kLogin,
       "Logging in to Organization \"acme\".\nCreating or updating your orbika config file at " + path + ".\n",
       "error creating kubeconfig: " + full},
      {"resource group cd", {"iam", "resourcegroup", "cd", "dev"}, "", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = FilesUnder(folder);
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(FilesUnder(folder), before) << Names(FilesUnder(folder));
  }
}

// A renewal whose new tokens cannot be stored is not made: the refresh token
// in the file stays the live one, so once there is room again the next
// command renews without a new login. Every client of the one renewal fails
// clearly, the control plane's too (it does not go on with a warning).
TEST_F(FullDiskTest, RenewalThatCouldNotBeStoredIsNotMade) {
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "dev"}).exit_code, 0);
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "cd", "dev"}).exit_code, 0);
  // Both tokens due, as after a pause longer than their lives.
  EditConfig([](session::Cluster&, session::User& user) {
    user.auth_provider->config["id-token"] = "x.eyJleHAiOjF9.x";
    user.auth_provider->config["expiry"] = "1";
  });
  ASSERT_NO_FATAL_FAILURE(FillTheDisk());
  const fs::path folder = orbika_.home().path() / ".orbika";
  const std::string full = "cannot store renewed tokens, so none were requested: write " +
                           (folder / "config.yaml").string() + ": no space left on device\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"tarsel", "models"}, "failed to retrieve valid tokens: failed to obtain valid tokens: " + full},
      {{"compute", "disk", "list"},
       "failed to instantiate API client: error during API discovery: failed to renew the ID token: " + full},
      {{"iam", "resourcegroup", "find"},
       "failed to get current user info: failed to retrieve valid tokens: failed to obtain valid tokens: " + full},
  };
  const auto before = FilesUnder(folder);
  fake_.ResetStats();
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(FilesUnder(folder), before) << Names(FilesUnder(folder));
  }
  EXPECT_EQ(fake_.Stats()["grants"].value("refresh_token", 0), 0) << "a refresh token was spent";

  // Room again: the session is there.
  fs::remove(folder / ".filler");
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(fake_.Stats()["grants"].value("refresh_token", 0), 1);
}

// Tokens that are not due are not written back: on a full disk the commands
// of every service work as they do with room.
TEST_F(FullDiskTest, CommandsThatRenewNothingWriteNothing) {
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "dev"}).exit_code, 0);
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "cd", "dev"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(FillTheDisk());
  const fs::path folder = orbika_.home().path() / ".orbika";
  const auto before = FilesUnder(folder);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"tarsel", "models"}, {"logs", "read"}, {"iam", "resourcegroup", "find"}, {"compute", "disk", "list"}}) {
    SCOPED_TRACE(json(args).dump());
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(FilesUnder(folder), before) << Names(FilesUnder(folder));
  }
}

}  // namespace
}  // namespace orbika::testing
