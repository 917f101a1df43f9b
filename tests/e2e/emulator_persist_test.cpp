// orbika-emulator --persist: what the platform holds and the users' logins
// outlive a restart on the same state folder and port; without the flag a
// restart starts empty; a database it cannot read stops it from starting and
// is left as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/emulator_process.h"
#include "session/kubeconfig.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTokenPath = "/realms/orbika-customer/protocol/openid-connect/token";

// An emulator's command line on a state folder, with ports of its own that
// stay the same across its restarts.
class EmulatorPersistTest : public ::testing::Test {
 protected:
  EmulatorPersistTest() : state_(dir_ / "state") {
    port_ = FreePort();
    logging_port_ = FreePort();
    while (logging_port_ == port_) logging_port_ = FreePort();
  }

  std::vector<std::string> Args(bool persist) const {
    std::vector<std::string> args = {"--state-dir",         state_,           "--port",
                                     std::to_string(port_), "--logging-port", std::to_string(logging_port_),
                                     "--no-object-store"};
    if (persist) args.push_back("--persist");
    return args;
  }
  std::string Db() const { return state_ + "/emulator.db"; }

  // Runs `commands` in bash with the emulator's lines pasted, as the user of `orbika_`.
  ProcessResult Shell(const std::vector<std::string>& exports, const std::vector<std::string>& commands) {
    ProcessOptions options;
    options.env = orbika_.env();
    return RunProcess({"bash", "-c", ShellSession(exports, ORBIKA_BINARY, commands)}, options);
  }

  nlohmann::json Control(const std::string& method, const std::string& path) const {
    std::vector<std::string> argv = {
        "curl", "-sS",      "--fail-with-body",     "-X",
        method, "--cacert", state_ + "/tls/ca.pem", "https://authn.localhost:" + std::to_string(port_) + path};
    if (method != "GET") argv.insert(argv.end(), {"--data", ""});
    auto r = RunProcess(argv);
    if (r.exit_code != 0) throw std::runtime_error("curl failed: " + r.err + r.out);
    return r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out);
  }

  // As after a night: the stored access and ID tokens are past their expiry,
  // so the next command must refresh them.
  void ExpireTokens() {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    ASSERT_TRUE(config) << config.error().message();
    auto ref = session::GetRefToCurrentContextAndCluster(*config);
    ASSERT_TRUE(ref) << ref.error().message();
    session::User* user = config->FindUser(ref->context->user);
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(user->auth_provider);
    user->auth_provider->config["id-token"] = "x.eyJleHAiOjF9.x";
    user->auth_provider->config["expiry"] = "1";
    auto written = session::WriteKubeconfig(*config, orbika_.config_path());
    ASSERT_TRUE(written) << written.error().message();
  }

  TempDir dir_;
  const std::string state_;
  int port_ = 0;
  int logging_port_ = 0;
  OrbikaRunner orbika_;
};

TEST_F(EmulatorPersistTest, ARestartGoesOnWhereItStoppedLoginIncluded) {
  std::vector<std::string> exports;
  {
    EmulatorProcess emulator(ORBIKA_FAKE_PLATFORM, Args(true), dir_ / "emulator.log");
    EXPECT_TRUE(emulator.Says("Everything is kept in " + Db()));
    EXPECT_FALSE(emulator.Says("Everything lives in memory"));
    exports = emulator.export_lines();
    auto made = Shell(
        exports, {emulator.login_line(), "orbika iam resourcegroup create dev", "orbika iam resourcegroup create ops",
                  "orbika iam resourcegroup cd /dev", "orbika iam resourcegroup create web",
                  "orbika compute disk create data --disk-storage-class persistent "
                  "--disk-size-amount 10 --disk-size-unit GB",
                  "orbika tarsel mi create my-llm -m mistralai/Mistral-7B-Instruct-v0.3 -s gpu-small",
                  "orbika tarsel apikey create ci-key", "orbika storage bucket create media"});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    struct stat st {};
    ASSERT_EQ(::stat(Db().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    emulator.Stop();
  }

  EmulatorProcess again(ORBIKA_FAKE_PLATFORM, Args(true), dir_ / "emulator.log");
  EXPECT_EQ(again.export_lines(), exports);
  // No login: the tokens of before are accepted as they are (the same
  // signing key), and everything made before is listed.
  struct Listing {
    std::string command;
    std::vector<std::string> names;
  };
  const std::vector<Listing> listings = {
      {"orbika compute disk list", {"data"}},
      {"orbika tarsel mi list", {"my-llm"}},
      {"orbika tarsel apikey list", {"ci-key"}},
      {"orbika storage bucket list", {"media"}},
      // The tree below the organization, then back where the user was.
      {"orbika iam resourcegroup cd / && orbika iam resourcegroup tree && orbika iam resourcegroup cd /dev",
       {"dev", "ops", "web"}},
  };
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing.command);
    auto listed = Shell(exports, {listing.command});
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    for (const auto& name : listing.names) EXPECT_THAT(listed.out, HasSubstr(name));
  }
  nlohmann::json stats = Control("GET", "/_fake/stats");
  EXPECT_EQ(stats["paths"].value(kTokenPath, 0), 0) << stats.dump();

  // Once the tokens are due, the refresh token issued before the restart
  // gets new ones.
  ExpireTokens();
  Control("POST", "/_fake/reset-stats");
  auto refreshed = Shell(exports, {"orbika compute disk list"});
  EXPECT_EQ(refreshed.exit_code, 0) << refreshed.out << refreshed.err;
  EXPECT_THAT(refreshed.out, HasSubstr("data"));
  stats = Control("GET", "/_fake/stats");
  EXPECT_EQ(stats["grants"].value("refresh_token", 0), 1) << stats.dump();

  // The rotated refresh token is kept too: one more restart and refresh.
  again.Stop();
  EmulatorProcess third(ORBIKA_FAKE_PLATFORM, Args(true), dir_ / "emulator.log");
  ExpireTokens();
  auto after_rotation = Shell(exports, {"orbika tarsel mi list"});
  EXPECT_EQ(after_rotation.exit_code, 0) << after_rotation.out << after_rotation.err;
  EXPECT_THAT(after_rotation.out, HasSubstr("my-llm"));
}

TEST_F(EmulatorPersistTest, WithoutPersistARestartStartsEmpty) {
  std::vector<std::string> exports;
  {
    EmulatorProcess emulator(ORBIKA_FAKE_PLATFORM, Args(false), dir_ / "emulator.log");
    exports = emulator.export_lines();
    auto made = Shell(exports, {emulator.login_line(), "orbika iam resourcegroup create dev"});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    emulator.Stop();
  }
  EmulatorProcess again(ORBIKA_FAKE_PLATFORM, Args(false), dir_ / "emulator.log");
  auto listed = Shell(exports, {again.login_line(), "orbika iam resourcegroup tree"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_THAT(listed.out, Not(HasSubstr("dev")));
  EXPECT_FALSE(std::filesystem::exists(Db()));
}

TEST_F(EmulatorPersistTest, ADatabaseItCannotReadStopsTheStartAndIsLeftAsItWas) {
  // A database of the emulator's own, for the case of a damaged row.
  {
    EmulatorProcess emulator(ORBIKA_FAKE_PLATFORM, Args(true), dir_ / "emulator.log");
    emulator.Stop();
  }
  const std::string own = dir_ / "own.db";
  std::filesystem::copy_file(Db(), own);
  std::filesystem::remove(Db());

  struct Case {
    std::string name;
    std::string make;  // a Python 3 script that makes the file at sys.argv[1]
    std::string says;
  };
  const std::vector<Case> cases = {
      {"not a database", "open(sys.argv[1], 'w').write('resource groups and disks\\n' * 300)",
       "file is not a database"},
      {"a truncated database",
       "import shutil; shutil.copy(sys.argv[2], sys.argv[1]); open(sys.argv[1], 'r+b').truncate(1000)",
       "cannot be used"},
      {"another program's database",
       "import sqlite3; c = sqlite3.connect(sys.argv[1]); c.execute('CREATE TABLE t (x)'); c.commit()",
       "not a state database of orbika-emulator"},
      {"a damaged row",
       "import shutil, sqlite3; shutil.copy(sys.argv[2], sys.argv[1]); c = sqlite3.connect(sys.argv[1]); "
       "c.execute(\"UPDATE state SET value = '{' WHERE part = 'control-plane'\"); c.commit()",
       "control-plane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Db());
    auto made = RunProcess({"python3", "-c", "import sys\n" + c.make, Db(), own});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string before = ReadFile(Db());

    std::vector<std::string> argv = Args(true);
    argv.insert(argv.begin(), ORBIKA_FAKE_PLATFORM);
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(Db()));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, HasSubstr("move it away"));
    EXPECT_THAT(r.out, Not(HasSubstr("listening on")));
    EXPECT_EQ(ReadFile(Db()), before);
  }
}

}  // namespace
}  // namespace orbika::testing
