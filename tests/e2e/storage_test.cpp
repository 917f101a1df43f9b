// The `orbika storage bucket` commands of the real binary against the fake
// platform and the real object store: get-s3-credentials (a service account's
// static keys from the control plane, the user's temporary credentials
// exchanged at the store) and create.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/logged_in.h"
#include "e2e/object_store_test_base.h"
#include "kube/schema.h"
#include "s3/credentials.h"
#include "support/object_store.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the command-line binary as a child process and checks its exit code, its two output streams
// and the credentials file it leaves behind. The first fixture seeds Secret and ServiceAccount
// objects through a control-plane client, the second exchanges the user's identity at the object
// store, and the third reads back the Bucket that a create command left. A test seeds its state
// first, then runs commands, then compares their text in full or by its start. MakeAccount stops
// at its first failed assertion, so calls to it are wrapped in ASSERT_NO_FATAL_FAILURE; otherwise
// a test would go on without its data.
class ServiceAccountCredentialsTest : public LoggedInTest {
 protected:
  // A service account whose secret holds `data` (values stored base64-encoded).
  void MakeAccount(const std::string& account, const std::string& secret, const json& data) {
    auto client = Client();
    // A failed ASSERT returns from this helper only, and gtest allows it only in functions that
    // return void.
    ASSERT_NE(client, nullptr);
    // Starts as an explicit empty object, so that empty `data` still sends {} and not null. Secret
    // values travel as base64 text: "AK1" is stored as "QUsx".
    json encoded = json::object();
    for (const auto& [key, value] : data.items()) encoded[key] = kube::EncodeBase64(value.get<std::string>());
    auto made =
        client->Kind("", "v1", "Secret")
            .CreateUnstructured(
                ctx_, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", secret}}}, {"data", encoded}});
    ASSERT_TRUE(made.ok()) << made.error().message();
    // The account holds only the name of its secret, so the command needs two lookups to reach the
    // keys. MissingAccountOrSecretIsReported builds an account with a dangling name by hand for
    // that reason.
    auto sa = client->Kind("iam.orbikalabs.net", "v1alpha3", "ServiceAccount")
                  .CreateUnstructured(ctx_, {{"apiVersion", "iam.orbikalabs.net/v1alpha3"},
                                             {"kind", "ServiceAccount"},
                                             {"metadata", {{"name", account}}},
                                             {"spec", {{"s3CredsSecretName", secret}}}});
    ASSERT_TRUE(sa.ok()) << sa.error().message();
  }

  // Puts the command words in front, so a test lists only its flags. `args` is a copy, so the
  // insertion does not reach the caller.
  ProcessResult Creds(std::vector<std::string> args) {
    args.insert(args.begin(), {"storage", "bucket", "get-s3-credentials"});
    return orbika_.Run(args);
  }
};

TEST_F(ServiceAccountCredentialsTest, PrintsTheStaticKeysWithoutASessionToken) {
  // The slash and the plus sign in the secret key must come through unchanged in the profile text,
  // the export line and the JSON string.
  ASSERT_NO_FATAL_FAILURE(MakeAccount("builder", "builder-s3", {{"access-key", "AK1"}, {"secret-key", "SK/1+"}}));
  auto text = Creds({"-n", "builder"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The whole text is compared, so an added session token line would fail here. Two blank lines
  // follow the secret key; the user's credentials further down have one blank line after the
  // token.
  EXPECT_EQ(text.out,
            "Credentials saved to \"~/.orbika/credentials.ini\"\n"
            "\n"
            "[builder]\n"
            "aws_access_key_id = AK1\n"
            "aws_secret_access_key = SK/1+\n"
            "\n"
            "\n"
            "To set the credentials in your shell:\n"
            "\n"
            "export AWS_ACCESS_KEY_ID='AK1'\n"
            "export AWS_SECRET_ACCESS_KEY='SK/1+'\n");
  // Looked up on disk, because the first printed line names this path for a service account too.
  EXPECT_FALSE(fs::exists(orbika_.home().path() / ".orbika/credentials.ini"))
      << "a service account's keys are not cached";

  // Uses the other spellings as well: `bu` and `s3-creds` for the command words and --sa-name for
  // -n. The JSON has no AWSSessionToken member at all, not an empty one, and Profile comes before
  // the AWS fields although sorting would put it last.
  auto as_json = orbika_.Run({"storage", "bu", "s3-creds", "--sa-name", "builder", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(as_json.out,
            "{\n"
            "    \"result\": {\n"
            "        \"Profile\": \"builder\",\n"
            "        \"AWSAccessKeyID\": \"AK1\",\n"
            "        \"AWSSecretAccessKey\": \"SK/1+\"\n"
            "    },\n"
            "    \"returnCode\": \"SUCCESS\"\n"
            "}\n");
}

TEST_F(ServiceAccountCredentialsTest, MissingSecretKeyPrintsAnEmptyValueAndPathIsShownAsGiven) {
  // Only one of the two keys is stored. The command still succeeds and prints nothing after the
  // equals sign of the missing one.
  ASSERT_NO_FATAL_FAILURE(MakeAccount("reader", "reader-s3", {{"access-key", "AK2"}}));
  auto text = Creds({"-n", "reader", "--path", "~/elsewhere/$USER.ini"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // rfind(text, 0) tries position 0 only, so it is a starts-with test: 0 on a match, npos
  // otherwise. The path has to appear as typed, with neither ~ nor $USER expanded.
  EXPECT_EQ(text.out.rfind("Credentials saved to \"~/elsewhere/$USER.ini\"\n\n[reader]\naws_access_key_id = AK2\n"
                           "aws_secret_access_key = \n\n",
                           0),
            0u)
      << text.out;
}

// A value with a quote cannot break out of the printed export line.
TEST_F(ServiceAccountCredentialsTest, ExportLinesStayOneShellWord) {
  // The key closes the quote, adds a command and opens a quote again, so plain quoting would turn
  // one assignment into several commands.
  ASSERT_NO_FATAL_FAILURE(MakeAccount("odd", "odd-s3", {{"access-key", "A'; touch pwned; '"}, {"secret-key", "S"}}));
  auto text = Creds({"-n", "odd"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Each quote in the value becomes four characters: close the quote, an escaped quote, open it
  // again. The value has two quotes, so the sequence appears twice, and the last one is followed
  // directly by the closing quote.
  EXPECT_NE(text.out.find("export AWS_ACCESS_KEY_ID='A'\\''; touch pwned; '\\'''\n"), std::string::npos) << text.out;
  // Lets a real shell read the printed exports and give the value back. The printf can be appended
  // directly because the output ends with a line feed. With broken quoting the shell would run the
  // touch command and the variable would hold only "A".
  auto shell =
      RunProcess({"/bin/sh", "-c", text.out.substr(text.out.find("export ")) + "printf %s \"$AWS_ACCESS_KEY_ID\""});
  EXPECT_EQ(shell.out, "A'; touch pwned; '");
}

TEST_F(ServiceAccountCredentialsTest, MissingAccountOrSecretIsReported) {
  // No account was made in this test, so the first of the two lookups fails.
  auto no_account = Creds({"-n", "ghost"});
  EXPECT_NE(no_account.exit_code, 0);
  EXPECT_EQ(no_account.err.rfind("error getting service account: ", 0), 0u) << no_account.err;
  EXPECT_NE(no_account.err.find("not found"), std::string::npos) << no_account.err;

  // Made here and not with MakeAccount, which would create the secret as well.
  auto client = Client();
  ASSERT_NE(client, nullptr);
  auto sa = client->Kind("iam.orbikalabs.net", "v1alpha3", "ServiceAccount")
                .CreateUnstructured(ctx_, {{"apiVersion", "iam.orbikalabs.net/v1alpha3"},
                                           {"kind", "ServiceAccount"},
                                           {"metadata", {{"name", "lonely"}}},
                                           {"spec", {{"s3CredsSecretName", "gone"}}}});
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  auto no_secret = Creds({"-n", "lonely"});
  EXPECT_NE(no_secret.exit_code, 0);
  // The message names the secret, not the account, since the account was found and the second
  // lookup failed.
  EXPECT_EQ(no_secret.err.rfind("error getting s3 credentials secret \"gone\": ", 0), 0u) << no_secret.err;
}

// ---- The user's temporary credentials, exchanged at the real store ----

class UserCredentialsTest : public ObjectStoreTest {
 protected:
  // Adds only the last command word and leaves the rest to Bucket. The empty default allows a bare
  // Creds().
  ProcessResult Creds(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "get-s3-credentials");
    return Bucket(args);
  }
};

TEST_F(UserCredentialsTest, OwnerGetsTemporaryCredentialsOnceAndPeersUseThem) {
  // The store hands out temporary credentials only to a user who owns a bucket; without this step
  // the exchange ends in the 403 of the refusal test below.
  ASSERT_NO_FATAL_FAILURE(MakeBucket("photos"));
  const std::string profile = Profile();
  // The profile has to end in "|rg_" and 32 more characters, 4 + 32 = 36 in all. In a profile of
  // 50 characters the marker must start at position 14.
  ASSERT_EQ(profile.rfind("|rg_"), profile.size() - 36) << profile;

  auto first = Creds({"--debug"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The values between the fixed parts of the text.
  auto value_after = [&](const std::string& before, const std::string& after) {
    size_t start = first.out.find(before);
    // A missing marker gives a visible text instead of an empty string, so the comparison of the
    // whole output fails with a message that names the marker.
    if (start == std::string::npos) return std::string("<missing " + before + ">");
    start += before.size();
    return first.out.substr(start, first.out.find(after, start) - start);
  };
  // The store chooses these values, so they are cut out of the output and put back into the
  // expected text. The line feed at the start of each marker ties it to the beginning of a line.
  const std::string key_id = value_after("\naws_access_key_id = ", "\n");
  const std::string secret = value_after("\naws_secret_access_key = ", "\n");
  const std::string token = value_after("\naws_session_token = ", "\n");
  ASSERT_FALSE(key_id.empty());
  ASSERT_FALSE(secret.empty());
  ASSERT_FALSE(token.empty());
  // Proves two things at once: nothing else is printed around the values, and the export lines
  // repeat the values of the profile section.
  EXPECT_EQ(first.out,
            "Credentials saved to \"~/.orbika/credentials.ini\"\n\n[" + profile + "]\naws_access_key_id = " + key_id +
                "\naws_secret_access_key = " + secret + "\naws_session_token = " + token +
                "\n\nTo set the credentials in your shell:\n\nexport AWS_ACCESS_KEY_ID='" + key_id +
                "'\nexport AWS_SECRET_ACCESS_KEY='" + secret + "'\nexport AWS_SESSION_TOKEN='" + token + "'\n");
  // One exchange at the store, and --debug shows none of the secrets.
  EXPECT_NE(first.err.find("POST " + store_.url + " 200"), std::string::npos) << first.err;
  // The access key id is not in this list; only the secret key and the session token must stay out
  // of the log.
  for (const std::string& secret_text : {secret, token}) {
    EXPECT_EQ(first.err.find(secret_text), std::string::npos) << "a secret reached the debug log";
  }
  // A JSON web token starts with "ey", the base64 form of the opening `{"` of its header, so this
  // catches the user's identity token in a logged request.
  EXPECT_EQ(first.err.find("WebIdentityToken=ey"), std::string::npos);

  // The file holds the section, readable by its owner only.
  std::string file = ReadAll(CredentialsFile());
  // In the file the names are padded to a common width: aws_access_key_id has 17 characters and
  // gets five blanks, which lines it up with the 21 characters and one blank of
  // aws_secret_access_key.
  EXPECT_NE(file.find("[" + profile + "]\naws_access_key_id     = " + key_id + "\n"), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(stat(CredentialsFile().c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked down to the permission bits. 0600 is read
  // and write for the owner and nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Within their lifetime the same credentials come from the file: no exchange.
  auto second = Creds({"--debug", "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The first run showed that --debug logs the POST, so its absence here means that no exchange
  // took place.
  EXPECT_EQ(second.err.find("POST " + store_.url), std::string::npos) << second.err;
  json result = json::parse(second.out);
  // Compares the values regardless of member order, because nlohmann::json sorts its keys. The
  // text comparison that follows pins the order.
  EXPECT_EQ(result, json({{"result",
                           {{"Profile", profile},
                            {"AWSAccessKeyID", key_id},
                            {"AWSSecretAccessKey", secret},
                            {"AWSSessionToken", token}}},
                          {"returnCode", "SUCCESS"}}));
  // The record's fields in their declaration order, the token last.
  EXPECT_EQ(second.out, "{\n    \"result\": {\n        \"Profile\": \"" + profile +
                            "\",\n        \"AWSAccessKeyID\": \"" + key_id + "\",\n        \"AWSSecretAccessKey\": \"" +
                            secret + "\",\n        \"AWSSessionToken\": \"" + token +
                            "\"\n    },\n    \"returnCode\": \"SUCCESS\"\n}\n");
  EXPECT_LT(second.out.find("\"Profile\""), second.out.find("\"AWSAccessKeyID\"")) << "Profile comes first";

  // The printed exports upload with the aws tool; the written profile lists.
  fs::path upload = orbika_.home().path() / "hello.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(upload) << "hello from the test\n";
  auto put = Peer({kDebianAws, "--endpoint-url", store_.url, "--ca-bundle", store_.ca_file, "--region", store_.region,
                   "s3", "cp", upload.string(), "s3://photos/dir/hello.txt"},
                  {{"AWS_ACCESS_KEY_ID", key_id}, {"AWS_SECRET_ACCESS_KEY", secret}, {"AWS_SESSION_TOKEN", token}});
  ASSERT_EQ(put.exit_code, 0) << put.out << put.err;
  // Here the environment carries only the path of the credentials file, so the aws tool has to
  // read the written section itself and find a profile whose name contains "|".
  auto ls = Peer({kDebianAws, "--endpoint-url", store_.url, "--ca-bundle", store_.ca_file, "--region", store_.region,
                  "--profile", profile, "s3", "ls", "--recursive", "s3://photos"},
                 {{"AWS_SHARED_CREDENTIALS_FILE", CredentialsFile().string()}});
  ASSERT_EQ(ls.exit_code, 0) << ls.out << ls.err;
  EXPECT_NE(ls.out.find("dir/hello.txt"), std::string::npos) << ls.out;

  // rclone with the credentials in its environment.
  auto rclone = Peer({"rclone", "lsf", "-R", "--ca-cert", store_.ca_file, "--s3-provider", "Ceph", "--s3-env-auth",
                      "--s3-endpoint", store_.url, "--s3-region", store_.region, ":s3:photos"},
                     {{"AWS_ACCESS_KEY_ID", key_id},
                      {"AWS_SECRET_ACCESS_KEY", secret},
                      {"AWS_SESSION_TOKEN", token},
                      {"RCLONE_CONFIG", orbika_.home() / "rclone.conf"}});
  ASSERT_EQ(rclone.exit_code, 0) << rclone.out << rclone.err;
  // rclone lists paths relative to the bucket, so the object uploaded above appears without the
  // bucket name.
  EXPECT_NE(rclone.out.find("dir/hello.txt"), std::string::npos) << rclone.out;
}

TEST_F(UserCredentialsTest, UserWhoOwnsNoBucketIsRefusedAndNothingIsWritten) {
  // No bucket is made in this test, which is the whole reason for the refusal.
  auto refused = Creds();
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.err.rfind("error fetching S3 credentials: failed to get credentials for logged in user, make sure "
                              "you are the owner of a bucket first: error assuming role with provided identity: "
                              "error response: code 403, body: ",
                              0),
            0u)
      << refused.err;
  // Log lines follow the store's answer. Only their beginning and one message are checked, since
  // they carry times.
  EXPECT_NE(refused.err.find("\nclient logs: {\"time\":"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("\"msg\":\"tracing transport outgoing request\""), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(CredentialsFile()));
}

TEST_F(UserCredentialsTest, StoreThatDoesNotAnswerIsAClearError) {
  // Nothing normally listens on port 1, so the connection is refused at once. The outer message is
  // the same as for the 403; only the part after "provided identity" tells the two causes apart.
  orbika_.env()["ORBIKA_S3_URL"] = "https://127.0.0.1:1";
  auto failed = Creds();
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_EQ(failed.err.rfind("error fetching S3 credentials: failed to get credentials for logged in user, make sure "
                             "you are the owner of a bucket first: error assuming role with provided identity: "
                             "error sending request: POST https://127.0.0.1:1: ",
                             0),
            0u)
      << failed.err;
}

// Other tools' lines in the credentials file stay byte for byte: nested
// values, comments, spacing; our section is added after them.
TEST_F(UserCredentialsTest, OtherToolsLinesAreKeptByteForByte) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("kept"));
  // Collects what a parse-and-rewrite would alter: a comment, indented values below an empty `s3
  // =`, equals signs with and without blanks, and a note behind a value.
  const std::string theirs =
      "# written by hand\n[default]\nregion=eu-west-1\ns3 =\n  max_concurrent_requests = 20\n"
      "  multipart_threshold = 64MB\n\n[profile other]\naws_access_key_id = OTHER ; note\n";
  fs::create_directories(CredentialsFile().parent_path());
  WriteFile(CredentialsFile(), theirs);
  auto r = Creds();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string now = ReadAll(CredentialsFile());
  // Fatal, because substr(theirs.size()) below throws if the file has become shorter than the
  // original text.
  ASSERT_GT(now.size(), theirs.size());
  EXPECT_EQ(now.substr(0, theirs.size()), theirs);
  // `theirs` already ends with a line feed, so the one before the bracket makes a blank line
  // between the old text and the new section.
  EXPECT_EQ(now.substr(theirs.size()).rfind("\n[" + Profile() + "]\naws_access_key_id     = ", 0), 0u) << now;
}

// A credentials file with a line we cannot read is left as it is; the command
// names the file and the line, and exchanges nothing.
TEST_F(UserCredentialsTest, AFileWeCannotReadIsLeftAsItIsAndNamed) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("unread"));
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[default]\nregion = eu\n[profile broken\nk = v\n", "line 3: unclosed section header: [profile broken"},
      {"[default]\nregion = eu\njust words\n", "line 3: key-value delimiter not found: just words"},
  };
  fs::create_directories(CredentialsFile().parent_path());
  // The file is written afresh in each round, so the second case does not depend on what the first
  // one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WriteFile(CredentialsFile(), c.text);
    auto r = Creds();
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("parse " + CredentialsFile().string() + ": " + c.error), std::string::npos) << r.err;
    // A failed exchange ends its message with client logs, as the refusal test shows. Their
    // absence means the file was read, and refused, before the store was asked.
    EXPECT_EQ(r.err.find("client logs"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(CredentialsFile()), c.text);
  }
}

// Two processes fetching credentials for two resource groups into one file at
// the same time: both sections survive.
TEST_F(UserCredentialsTest, ParallelRefreshesForTwoGroupsKeepBothSections) {
  // Each of the two groups needs a bucket that alice owns: this one serves the top group, the
  // manifest below the other.
  ASSERT_NO_FATAL_FAILURE(MakeBucket("top-bucket"));
  auto made = orbika_.Run({"iam", "resourcegroup", "create", "dev"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string dev_config = orbika_.home() / "dev-config.yaml";
  // The copy carries the login along. Changing the group through --config then moves only the
  // copy, so both commands can run at the same time in different groups.
  fs::copy_file(orbika_.config_path(), dev_config);
  auto cd = orbika_.Run({"--config", dev_config, "iam", "resourcegroup", "cd", "dev"});
  ASSERT_EQ(cd.exit_code, 0) << cd.err;
  const std::string manifest = orbika_.home() / "bucket.yaml";
  std::ofstream(manifest)
      << "apiVersion: storage.orbikalabs.net/v1alpha3\nkind: Bucket\nmetadata:\n  name: dev-bucket\n"
         "spec:\n  owners:\n  - {kind: User, name: alice}\n";
  auto applied = orbika_.Run({"--config", dev_config, "apply", "-f", manifest});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;

  const std::string shared = orbika_.home() / "shared.ini";
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  ProcessResult top, dev;
  std::thread first([&] { top = Creds({"--path", shared, "--json"}); });
  std::thread second([&] {
    dev = orbika_.Run({"--config", dev_config, "storage", "bucket", "get-s3-credentials", "--path", shared, "--json"});
  });
  first.join();
  second.join();
  ASSERT_EQ(top.exit_code, 0) << top.err;
  ASSERT_EQ(dev.exit_code, 0) << dev.err;
  const std::string top_profile = json::parse(top.out)["result"]["Profile"];
  const std::string dev_profile = json::parse(dev.out)["result"]["Profile"];
  EXPECT_NE(top_profile, dev_profile);
  // If a process wrote back a copy it had read before the other one's write, one of the two
  // sections would be gone.
  std::string file = ReadAll(shared);
  EXPECT_NE(file.find("[" + top_profile + "]"), std::string::npos) << file;
  EXPECT_NE(file.find("[" + dev_profile + "]"), std::string::npos) << file;
}

// ---- create ----

// Without the store behind it the fake keeps the Bucket as sent, so the tests
// see exactly what the command asked for (the store refuses some of it, as
// the platform would: a retention without a count, for one).
class BucketCreateTest : public LoggedInTest {
 protected:
  ProcessResult Create(std::vector<std::string> args) {
    args.insert(args.begin(), {"storage", "bucket", "create"});
    return orbika_.Run(args);
  }
  // A missing Bucket is recorded as a failure and gives back null. ASSERT cannot be used in a
  // function that returns a value, and indexing null yields null again, so the caller's checks
  // fail without ending the program.
  json Spec(const std::string& name) {
    json bucket = Stored("storage.orbikalabs.net", "v1alpha3", "Bucket", name);
    EXPECT_FALSE(bucket.is_null()) << name;
    return bucket.is_null() ? json() : bucket["spec"];
  }
};

TEST_F(BucketCreateTest, DefaultsAndExplicitSettingsReachTheBucket) {
  auto plain = Create({"plain"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "plain creation requested\n");
  json spec = Spec("plain");
  // No owner was named, so the logged-in user becomes the owner.
  EXPECT_EQ(spec["owners"], json::parse(R"([{"kind":"User","name":"alice"}])"));
  EXPECT_EQ(spec["enableObjectLock"], false);
  EXPECT_EQ(spec["objectVersioningMode"], "Disabled");
  // Asked with contains, since indexing a json object that is not const would insert the missing
  // member.
  EXPECT_FALSE(spec.contains("defaultObjectLockRetention")) << spec.dump();

  // Owner flags add up in the order given. The kind is read without regard to case, and only the
  // first dot separates it from the name: "SERVICEACCOUNT.bot.x" gives the name "bot.x".
  auto locked = orbika_.Run({"storage", "bu", "new", "locked", "--enable-object-lock", "-o", "user.alice", "--owner",
                             "SERVICEACCOUNT.bot.x", "--default-object-retention-mode", "S3Governance"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  spec = Spec("locked");
  EXPECT_EQ(spec["owners"],
            json::parse(R"([{"kind":"User","name":"alice"},{"kind":"ServiceAccount","name":"bot.x"}])"));
  EXPECT_EQ(spec["enableObjectLock"], true);
  // No versioning flag was given: object lock alone changes the mode from Disabled to Enabled.
  EXPECT_EQ(spec["objectVersioningMode"], "Enabled");
  // A retention mode is enough to send the whole block, with the count and unit that were not
  // given as 0 and an empty text.
  EXPECT_EQ(spec["defaultObjectLockRetention"],
            json::parse(R"({"mode":"S3Governance","period":{"count":0,"unit":""}})"));

  // The explicit versioning flag wins; a negative count alone sends no retention.
  auto suspended = Create({"suspended", "--enable-object-lock", "--object-versioning-mode", "Suspended",
                           "--default-object-retention-period-count", "-3"});
  ASSERT_EQ(suspended.exit_code, 0) << suspended.err;
  spec = Spec("suspended");
  EXPECT_EQ(spec["objectVersioningMode"], "Suspended");
  EXPECT_FALSE(spec.contains("defaultObjectLockRetention")) << spec.dump();
}

TEST_F(BucketCreateTest, JsonOutputAndAnExistingName) {
  auto created = Create({"listed", "--json", "--object-versioning-mode", "Enabled"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  json out = json::parse(created.out);
  EXPECT_EQ(out["message"], "listed creation requested");
  EXPECT_EQ(out["returnCode"], "SUCCESS");
  EXPECT_EQ(out["result"]["name"], "listed");
  EXPECT_EQ(out["result"]["objectVersioningMode"], "Enabled");
  // Sorted keys, four blanks per level, a closing line feed.
  EXPECT_EQ(created.out, out.dump(4) + "\n");

  auto listed = orbika_.Run({"storage", "bucket", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  json list = json::parse(listed.out);
  // Fatal, because the next check reads the first item.
  ASSERT_EQ(list["result"]["items"].size(), 1u) << listed.out;
  EXPECT_EQ(list["result"]["items"][0], out["result"]) << "the same flat form as create's";
  EXPECT_FALSE(list.contains("message"));
  // nlohmann::json keeps its keys sorted, so dumping the parsed text reproduces the output only if
  // it was printed with sorted keys and four blanks per level.
  EXPECT_EQ(listed.out, list.dump(4) + "\n");

  // Refused owners and argument counts: tests/commands/storage_refusals_test.cpp.
  auto exists = Create({"listed"});
  // The Bucket from the first command still exists, so the refusal comes from the API call, as the
  // prefix of the message shows.
  EXPECT_NE(exists.exit_code, 0);
  EXPECT_EQ(exists.err.rfind("error during create API call: ", 0), 0u) << exists.err;
}

}  // namespace
}  // namespace orbika::testing
