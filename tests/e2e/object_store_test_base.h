#pragma once
// The fixture of the bucket command tests that reach the real object store:
// a fake platform wired to the store, an organization of its own (the store's
// tenant, where roles live), a trust file for both CAs, and the peer tools
// (Debian's aws, rclone) run against the same store with no configuration of
// the developer's. Header-only: ORBIKA_OBJECTSTORE_DIR is defined per test
// target (orbika_add_test(... OBJECTSTORE)).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/logged_in.h"
#include "s3/credentials.h"
#include "session/kubeconfig.h"
#include "support/object_store.h"

namespace orbika::testing {

// Debian's packaged tool (a copy installed elsewhere on the PATH may differ).
inline constexpr const char* kDebianAws = "/usr/bin/aws";

// The store of the test run; ORBIKA_OBJECTSTORE_DIR in the environment names
// another running one (a developer's own, while the run's fixture is busy).
inline ObjectStoreInfo SharedObjectStore() {
  const char* other = std::getenv("ORBIKA_OBJECTSTORE_DIR");
  auto store = ReadObjectStoreInfo(other != nullptr && *other != '\0' ? other : ORBIKA_OBJECTSTORE_DIR);
  if (!store) ADD_FAILURE() << store.error().message();
  return store ? *store : ObjectStoreInfo{};
}

// An organization no other test (or earlier run) uses.
inline std::string FreshOrganization() {
  static std::atomic<int> counter{0};
  return "s3e2e" + std::to_string(::getpid()) + "x" + std::to_string(std::time(nullptr) % 100000) + "x" +
         std::to_string(counter++);
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ObjectStoreTest : public LoggedInTest {
 protected:
  ObjectStoreTest() : ObjectStoreTest(SharedObjectStore(), FreshOrganization()) {}

  ObjectStoreTest(const ObjectStoreInfo& store, const std::string& org)
      : LoggedInTest(nlohmann::json{{"users", {{{"username", "alice"}, {"password", "pw"}, {"groups", {org}}}}},
                                    {"object_store", nlohmann::json::parse(FakePlatformStoreConfig(store))}}),
        store_(store),
        org_(org) {
    bundle_ = orbika_.home() / "ca-bundle.pem";
    auto written = WriteCaBundle(bundle_, {fake_.ca_file(), store.ca_file});
    EXPECT_TRUE(written.ok()) << written.error().message();
    orbika_.env()["SSL_CERT_FILE"] = bundle_;
    orbika_.env()["ORBIKA_S3_URL"] = store.url;
    orbika_.env()["ORBIKA_S3_REGION"] = store.region;
    setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
  }

  // A Bucket of the current resource group; `spec` defaults to alice as its
  // only owner.
  void MakeBucket(const std::string& name, nlohmann::json spec = nullptr) {
    if (spec.is_null()) spec = {{"owners", {{{"kind", "User"}, {"name", "alice"}}}}};
    auto client = Client();
    ASSERT_NE(client, nullptr);
    auto made = client->Kind("storage.orbikalabs.net", "v1alpha3", "Bucket")
                    .CreateUnstructured(ctx_, {{"apiVersion", "storage.orbikalabs.net/v1alpha3"},
                                               {"kind", "Bucket"},
                                               {"metadata", {{"name", name}}},
                                               {"spec", std::move(spec)}});
    ASSERT_TRUE(made.ok()) << made.error().message();
  }

  // The credentials-file section the current context maps to.
  std::string Profile() {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    EXPECT_TRUE(config.ok());
    auto profile = s3::NameFromKubeconfig(*config);
    EXPECT_TRUE(profile.ok());
    return profile ? *profile : "";
  }

  std::filesystem::path CredentialsFile() const { return orbika_.home().path() / ".orbika/credentials.ini"; }

  ProcessResult Bucket(std::vector<std::string> args) {
    args.insert(args.begin(), {"storage", "bucket"});
    return orbika_.Run(args);
  }

  // Runs a peer tool with the store's CA and no configuration of the developer's.
  ProcessResult Peer(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env) {
    ProcessOptions options;
    env["HOME"] = orbika_.home().path().string();
    env["AWS_CONFIG_FILE"] = orbika_.home() / "no-aws-config";
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_CA_BUNDLE"}) {
      if (!env.count(name)) env[name] = std::nullopt;
    }
    options.env = std::move(env);
    return RunProcess(argv, options);
  }

  // `aws <args>` against the store as the logged-in user, with the temporary
  // credentials the binary keeps (fetched first when the file has none), so a
  // test reads and writes the store through another client than ours.
  ProcessResult Aws(std::vector<std::string> args) {
    if (!std::filesystem::exists(CredentialsFile())) {
      auto fetched = Bucket({"get-s3-credentials"});
      EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
    }
    std::vector<std::string> argv = {kDebianAws,     "--endpoint-url", store_.url,    "--ca-bundle",
                                     store_.ca_file, "--region",       store_.region, "--profile",
                                     Profile(),      "--output",       "json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Peer(argv, {{"AWS_SHARED_CREDENTIALS_FILE", CredentialsFile().string()}});
  }

  // The JSON answer of `aws s3api <args>` (a test failure and null when it fails).
  nlohmann::json S3Api(std::vector<std::string> args) {
    args.insert(args.begin(), "s3api");
    auto run = Aws(args);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    if (run.exit_code != 0) return nullptr;
    if (run.out.find_first_not_of(" \n") == std::string::npos) return nlohmann::json::object();
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  // Writes `content` to the store as `key` of `bucket` with aws.
  void PutWithAws(const std::string& bucket, const std::string& key, const std::string& content) {
    static std::atomic<int> counter{0};
    const std::filesystem::path file = orbika_.home().path() / ("put-" + std::to_string(counter++));
    std::ofstream(file, std::ios::binary) << content;
    auto put = S3Api({"put-object", "--bucket", bucket, "--key", key, "--body", file.string()});
    ASSERT_FALSE(put.is_null());
  }

  ObjectStoreInfo store_;
  std::string org_;
  std::string bundle_;
};

}  // namespace orbika::testing
