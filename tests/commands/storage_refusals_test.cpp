// What the `storage bucket` commands refuse before they send anything, run in
// process with the session in memory (support/in_process_orbika.h): the exact
// message, the exit status, and what was asked of the session first. A
// refusal found once the S3 client exists (its credentials fetched) has asked
// for tokens and the client, and no operation of the store; every other one
// has asked nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/refusal_table.h"
#include "support/in_process_orbika.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;

// What obtaining the S3 client asks: the access token, the user's name (both
// through Tokens), then the client itself.
const std::vector<std::string> kS3ClientMade = {"Tokens", "Tokens", "S3Client"};

class StorageRefusalsTest : public ::testing::Test {
 protected:
  void Check(const std::vector<Refusal>& cases) { ExpectRefusals(orbika_, {"storage", "bucket"}, cases); }

  std::string Local(const std::string& name) const { return orbika_.home() / name; }

  InProcessOrbika orbika_;
};

TEST_F(StorageRefusalsTest, Copy) {
  WriteFile(Local("some.txt"), "some");
  Check({
      // Missing flags are refused before anything else: no credentials fetched.
      {{"copy", "--from", "a.txt"}, "both from and to arguments must be specified either\n"},
      {{"copy", "-t", "s3://media/x"}, "both from and to arguments must be specified either\n"},
      {{"cp", "extra"}, "unknown command \"extra\" for \"orbika storage bucket copy\"\n"},
      {{"copy", "--from", "a.txt", "--to", "b.txt", "--nope"}, "unknown flag: --nope\n"},
      // The paths are looked at once the client exists.
      {{"copy", "--from", "a.txt", "--to", "b.txt"},
       "copying between two local files is not supported\n",
       kS3ClientMade},
      {{"copy", "--from", "s3://media/%zz", "--to", "%zz"},
       "failed to parse from and to paths: parse \"s3://media/%zz\": invalid URL escape \"%zz\", parse \"%zz\": "
       "invalid URL escape \"%zz\"\n",
       kS3ClientMade},
      {{"copy", "--from", "{home}/no-such-file", "--to", "s3://media/x"},
       "failed to open file \"{home}/no-such-file\", open {home}/no-such-file: no such file or directory\n",
       kS3ClientMade},
      {{"copy", "--from", "{home}/some.txt", "--to", "s3://media"},
       "object name needs to be specified\n",
       kS3ClientMade},
      {{"copy", "--from", "s3://media", "--to", "s3://media/x"}, "object name needs to be specified\n", kS3ClientMade},
      {{"copy", "--from", "s3://media/x", "--to", "{home}"},
       "error opening destination file: open {home}: is a directory\n",
       kS3ClientMade},
      {{"copy", "--from", "s3://media/x", "--to", "{home}/no/such/folder/x"},
       "error opening destination file: open {home}/no/such/folder/x: no such file or directory\n",
       kS3ClientMade},
      // Standard input and output: one object, read or written once.
      {{"copy", "-r", "--from", "-", "--to", "s3://media/x"},
       "--recursive copies folders: standard input or output (-) holds one object, copy it without -r\n"},
      {{"copy", "--resume", "--from", "-", "--to", "s3://media/x"},
       "--resume continues the transfer of a file: standard input or output (-) cannot be read or written again\n"},
      {{"copy", "--resume", "--from", "s3://media/x", "--to", "-"},
       "--resume continues the transfer of a file: standard input or output (-) cannot be read or written again\n"},
  });
}

// A download refused for want of a key keeps the file at the destination as
// it was, and creates none where there was none.
TEST_F(StorageRefusalsTest, RefusedDownloadLeavesTheDestinationAsItWas) {
  WriteFile(Local("kept.txt"), "precious");
  Check({
      {{"copy", "--from", "s3://media", "--to", "{home}/kept.txt"},
       "object name needs to be specified\n",
       kS3ClientMade},
      {{"copy", "--from", "s3://media", "--to", "{home}/absent.txt"},
       "object name needs to be specified\n",
       kS3ClientMade},
  });
  EXPECT_EQ(ReadFile(Local("kept.txt")), "precious");
  EXPECT_FALSE(fs::exists(Local("absent.txt")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(orbika_.home().path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".orbika", "kept.txt"})) << "no partial file beside it";
}

TEST_F(StorageRefusalsTest, SyncAndRecursiveCopy) {
  Check({
      {{"sync"}, "accepts 2 arg(s), received 0\n"},
      {{"sync", "s3://media/a"}, "accepts 2 arg(s), received 1\n"},
      {{"sync", "a", "b", "c"}, "accepts 2 arg(s), received 3\n"},
      {{"sync", "--delete", "--nope", "a", "s3://media"}, "unknown flag: --nope\n"},
      {{"sync", "{home}/a", "{home}/b"}, "syncing between two local folders is not supported\n", kS3ClientMade},
      {{"copy", "-r", "--from", "{home}/a", "--to", "{home}/b"},
       "copying between two local files is not supported\n",
       kS3ClientMade},
      {{"copy", "-r", "--from", "{home}/a"}, "both from and to arguments must be specified either\n"},
      {{"sync", "s3://media/%zz", "%zz"},
       "failed to parse from and to paths: parse \"s3://media/%zz\": invalid URL escape \"%zz\", parse \"%zz\": "
       "invalid URL escape \"%zz\"\n",
       kS3ClientMade},
      {{"sync", "s3:///photos", "{home}"}, "no bucket in s3:///photos\n", kS3ClientMade},
      {{"sync", "s3://media/a", "s3://media/a/b"},
       "s3://media/a/ and s3://media/a/b/ overlap: one is inside the other\n",
       kS3ClientMade},
      {{"sync", "s3://media", "s3://media/x"},
       "s3://media/ and s3://media/x/ overlap: one is inside the other\n",
       kS3ClientMade},
      {{"sync", "--exclude", "[a", "{home}", "s3://media"}, "bad pattern [a: syntax error in pattern\n", kS3ClientMade},
  });
}

TEST_F(StorageRefusalsTest, Delete) {
  Check({
      {{"delete"}, "accepts 1 arg(s), received 0\n"},
      {{"delete", "a", "b"}, "accepts 1 arg(s), received 2\n"},
      {{"delete", "s3://media/%zz"},
       "failed to parse path \"s3://media/%zz\" as a URL: parse \"s3://media/%zz\": invalid URL escape \"%zz\"\n"},
      // The confirmation comes before anything is fetched.
      {{"delete", "asked", "--purge"},
       "canceled\n",
       {},
       "n\n",
       "This will delete all objects and data in the bucket. The operation cannot be undone. Do you want to proceed "
       "(y/n)?\n"},
  });
}

TEST_F(StorageRefusalsTest, List) {
  Check({
      {{"list", "mine", "other"}, "accepts at most 1 arg(s), received 2\n"},
      {{"list", "a", "b", "c", "-D"}, "accepts at most 1 arg(s), received 3\n"},
      {{"list", "mine", "--include-everything"}, "unknown flag: --include-everything\n"},
  });
}

TEST_F(StorageRefusalsTest, Create) {
  Check({
      {{"create", "never", "-o", "alice"}, "failed to parse owner 'alice'\n"},
      {{"create", "never", "-o", "group.x"}, "failed to parse owner 'group.x'\n"},
      {{"new", "never", "-o", "User.alice", "--owner", "nobody"}, "failed to parse owner 'nobody'\n"},
      {{"create", "a", "b"}, "accepts 1 arg(s), received 2\n"},
      {{"create"}, "accepts 1 arg(s), received 0\n"},
  });
}

TEST_F(StorageRefusalsTest, GetS3Credentials) {
  Check({
      {{"get-s3-credentials", "extra"}, "unknown command \"extra\" for \"orbika storage bucket get-s3-credentials\"\n"},
      {{"s3-creds", "--sa-name"}, "flag needs an argument: --sa-name\n"},
  });
}

// With --json the refusal is the JSON error envelope on standard output, as
// the program prints it, and nothing on standard error.
TEST_F(StorageRefusalsTest, JsonRefusalIsAnEnvelopeOnStandardOutput) {
  auto refused = orbika_.Run({"storage", "bucket", "delete", "--json"});
  EXPECT_EQ(refused.exit_status, 255);
  EXPECT_EQ(refused.out,
            "{\n"
            "    \"message\": \"accepts 1 arg(s), received 0\",\n"
            "    \"returnCode\": \"ERROR\"\n"
            "}\n");
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(orbika_.helpers().calls, std::vector<std::string>{});
}

}  // namespace
}  // namespace orbika::testing
