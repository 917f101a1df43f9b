// The fault matrix, a full disk while the configuration file is written: the
// folder ~/.orbika is a small tmpfs, filled to the last byte, and the real
// binary logs in, moves to another resource group, and renews its tokens.
// The file must stay byte for byte as it was, with nothing left beside it,
// and the user must be told why.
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

const std::vector<std::string> kLogin = {"login",      "--galaxy", "custom",     "--non-interactive",
                                         "--username", "alice",    "--password", "pw"};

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

// A renewal whose new tokens cannot be stored: the file keeps the old ones,
// whole, and the user is told why.
TEST_F(FullDiskTest, RenewedTokensThatCannotBeStored) {
  fake_.PatchConfig({{"access_token_lifetime_seconds", 5}});
  ASSERT_EQ(orbika_.Run(kLogin).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(FillTheDisk());
  const fs::path folder = orbika_.home().path() / ".orbika";
  const auto before = FilesUnder(folder);
  auto r = orbika_.Run({"tarsel", "models"});
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to write back kubeconfig: write " + (folder / "config.yaml").string() +
                       ": no space left on device\n");
  EXPECT_EQ(FilesUnder(folder), before) << Names(FilesUnder(folder));
}

}  // namespace
}  // namespace orbika::testing
