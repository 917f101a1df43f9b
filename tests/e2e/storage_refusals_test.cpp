// The real binary's refusals of the `storage bucket` commands: that each
// reaches standard error (or, with --json, standard output) and exit status
// 255 as the program maps it, and leaves nothing behind. Which arguments are
// refused, and with what text, is tested in process:
// tests/commands/storage_refusals_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;

TEST(StorageRefusalsTest, EachCommandsRefusalIsOneLineOnStandardErrorAnd255) {
  OrbikaRunner orbika;
  fs::create_directories(fs::path(orbika.config_path()).parent_path());
  // Only its existence is checked before these refusals.
  WriteFile(orbika.config_path(), "apiVersion: v1\nkind: Config\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"copy", "--from", "a.txt"}, "both from and to arguments must be specified either\n"},
      {{"sync", "a"}, "accepts 2 arg(s), received 1\n"},
      {{"delete"}, "accepts 1 arg(s), received 0\n"},
      {{"list", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
      {{"create", "never", "-o", "alice"}, "failed to parse owner 'alice'\n"},
      {{"get-s3-credentials", "extra"}, "unknown command \"extra\" for \"orbika storage bucket get-s3-credentials\"\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"storage", "bucket"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    auto refused = orbika.Run(args);
    EXPECT_EQ(refused.exit_code, 255);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
  }

  auto as_json = orbika.Run({"storage", "bucket", "delete", "--json"});
  EXPECT_EQ(as_json.exit_code, 255);
  EXPECT_EQ(as_json.out,
            "{\n"
            "    \"message\": \"accepts 1 arg(s), received 0\",\n"
            "    \"returnCode\": \"ERROR\"\n"
            "}\n");
  EXPECT_EQ(as_json.err, "");

  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(orbika.home().path())) {
    left.push_back(fs::relative(entry.path(), orbika.home().path()).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".orbika", ".orbika/config.yaml"})) << "no credentials, no other file";
}

}  // namespace
}  // namespace orbika::testing
