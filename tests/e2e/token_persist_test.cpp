// Tokens a command renews are stored, and renewal is serialised through the
// configuration file's lock: the fake issuer rotates refresh tokens (each is
// good for one refresh), so a command that kept its renewal to itself would
// leave a spent refresh token in the file, and commands started together that
// each spent the same refresh token would all but one find the user logged
// out. The real binary against the fake platform, with tokens that are due.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/logged_in.h"
#include "session/kubeconfig.h"
#include "support/temp_dir.h"
#include "util/file_lock.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTokenPath = "/realms/orbika-customer/protocol/openid-connect/token";
constexpr const char* kTokenKeys[] = {"id-token", "access-token", "refresh-token", "expiry"};

class TokenPersistTest : public LoggedInTest {
 protected:
  // The services' commands look the galaxy up: the custom galaxy needs a
  // storage region to be valid.
  TokenPersistTest() { orbika_.env()["ORBIKA_S3_REGION"] = "local"; }

  // As after a pause longer than the ID token's life: the stored ID token has
  // expired ({"exp":1}), the refresh token is still good.
  void ExpireIdToken() {
    EditConfig(
        [](session::Cluster&, session::User& user) { user.auth_provider->config["id-token"] = "x.eyJleHAiOjF9.x"; });
  }

  std::map<std::string, std::string> Entry() const {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    EXPECT_TRUE(config) << config.error().message();
    if (!config) return {};
    return config->FindUser("alice|custom")->auth_provider->config;
  }

  // The file's text with the token values blanked: what must not change.
  std::string WithoutTokens() const {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    EXPECT_TRUE(config) << config.error().message();
    if (!config) return {};
    for (const char* key : kTokenKeys) config->FindUser("alice|custom")->auth_provider->config[key] = "-";
    return session::SerializeKubeconfig(*config);
  }

  // Holds the configuration file's lock, as another orbika process would.
  class HeldLock {
   public:
    explicit HeldLock(const std::string& config_path) {
      fd_ = ::open(util::FileLock::LockPathFor(config_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(fd_, 0);
      EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { Release(); }
    void Release() {
      if (fd_ < 0) return;
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
      fd_ = -1;
    }

   private:
    int fd_ = -1;
  };

  // As after a pause longer than both tokens' lives: every client finds them
  // due (the control plane its ID token, the services the access token too).
  void ExpireTokens() {
    EditConfig([](session::Cluster&, session::User& user) {
      user.auth_provider->config["id-token"] = "x.eyJleHAiOjF9.x";
      user.auth_provider->config["expiry"] = "1";
    });
  }

  long RefreshGrants() const { return fake_.Stats()["grants"].value("refresh_token", 0L); }

  // Whether another process has the file at `path` open: a command that
  // waits for the lock holds its lock file open while it tries.
  static bool OpenElsewhere(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    const std::string self = std::to_string(::getpid());
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
      const std::string pid = process.path().filename();
      if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code fd_ec;
      for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == target) return true;
      }
    }
    return false;
  }

  // Starts `compute disk list` with due tokens while the lock is held and
  // returns once the command waits for the lock.
  std::future<ProcessResult> ListWaitingForTheLock() {
    ExpireIdToken();
    fake_.ResetStats();
    auto running = std::async(std::launch::async, [this] { return orbika_.Run({"compute", "disk", "list"}); });
    const std::string lock = util::FileLock::LockPathFor(orbika_.config_path());
    // Waits for a state, not for a time: the cap only ends a broken run.
    for (int i = 0; i < 3000 && !OpenElsewhere(lock); ++i) {
      EXPECT_EQ(running.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout) << "did not wait";
    }
    EXPECT_TRUE(OpenElsewhere(lock));
    // It cannot have the lock: whatever it does next, it does under it.
    EXPECT_EQ(RefreshGrants(), 0) << "renewed before it had the lock";
    return running;
  }
};

TEST_F(TokenPersistTest, ControlPlaneCommandsStoreTheTokensTheyRenew) {
  ExpireIdToken();
  auto before = Entry();
  const std::string rest = WithoutTokens();
  fake_.ResetStats();

  auto first = orbika_.Run({"compute", "disk", "list"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(PathCount(kTokenPath), 1);
  auto after = Entry();
  EXPECT_NE(after["refresh-token"], before["refresh-token"]);
  EXPECT_NE(after["id-token"], before["id-token"]);
  EXPECT_NE(after["access-token"], before["access-token"]);
  EXPECT_EQ(WithoutTokens(), rest) << "only the token fields change";
  struct stat st {};
  ASSERT_EQ(::stat(orbika_.config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The stored refresh token is the live one: the next command that has to
  // renew can.
  ExpireIdToken();
  auto second = orbika_.Run({"compute", "disk", "list"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(PathCount(kTokenPath), 2);
  EXPECT_NE(Entry()["refresh-token"], after["refresh-token"]);
}

TEST_F(TokenPersistTest, CdThatRenewedKeepsTheRenewedTokens) {
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "dev"}).exit_code, 0);
  // cd reads the file, renews while it checks the new group, stores the
  // tokens, then writes its change: not over the stored tokens.
  ExpireIdToken();
  auto cd = orbika_.Run({"iam", "resourcegroup", "cd", "dev"});
  ASSERT_EQ(cd.exit_code, 0) << cd.err;
  ExpireIdToken();
  auto listed = orbika_.Run({"compute", "disk", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err.find("invalid_grant"), std::string::npos) << listed.err;
}

TEST_F(TokenPersistTest, TreeRenewsOnceForAllItsClients) {
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "dev"}).exit_code, 0);
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "ops"}).exit_code, 0);
  // tree makes a client per group from the file as it read it once: the
  // first renews, the others take the tokens it stored.
  ExpireIdToken();
  fake_.ResetStats();
  auto tree = orbika_.Run({"iam", "resourcegroup", "tree"});
  ASSERT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_NE(tree.out.find("dev"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("ops"), std::string::npos) << tree.out;
  EXPECT_EQ(PathCount(kTokenPath), 1);
}

TEST_F(TokenPersistTest, RenewalWaitsForTheLockAndKeepsAChangeMadeMeanwhile) {
  auto before = Entry();
  std::future<ProcessResult> running;
  {
    HeldLock lock(orbika_.config_path());
    running = ListWaitingForTheLock();
    // Another process moves to another group while the command waits.
    PointAt("root:acme:elsewhere");
  }
  auto r = running.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(RefreshGrants(), 1);
  auto config = session::LoadKubeconfig(orbika_.config_path());
  ASSERT_TRUE(config);
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->cluster->server.ends_with("/clusters/root:acme:elsewhere")) << ref->cluster->server;
  EXPECT_NE(Entry()["refresh-token"], before["refresh-token"]);
}

TEST_F(TokenPersistTest, TokensStoredWhileWaitingAreTakenWithoutARequest) {
  // Fresh tokens, as another process would store them after its renewal;
  // the issuer does not know this refresh token, so spending it would fail.
  auto fresh = Entry();
  fresh["refresh-token"] = "from-another-renewal";
  std::future<ProcessResult> running;
  {
    HeldLock lock(orbika_.config_path());
    running = ListWaitingForTheLock();
    EditConfig([&](session::Cluster&, session::User& user) {
      for (const char* key : kTokenKeys) user.auth_provider->config[key] = fresh[key];
    });
  }
  auto r = running.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(RefreshGrants(), 0);
  EXPECT_EQ(Entry(), fresh);
}

// Commands started together while the tokens are due, as a script or a shell
// with parallel jobs starts them: one renews, the others wait for the lock
// and take the tokens it stored.
TEST_F(TokenPersistTest, ParallelCommandsWithDueTokensRenewOnce) {
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "dev"}).exit_code, 0);
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "cd", "dev"}).exit_code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"compute", "disk", "list"}, {"tarsel", "models"}, {"iam", "resourcegroup", "cd", "/dev"}};
  for (int n : {20, 50}) {
    SCOPED_TRACE(n);
    ExpireTokens();
    const auto before = Entry();
    const std::string rest = WithoutTokens();
    fake_.ResetStats();
    std::vector<std::future<ProcessResult>> running;
    for (int i = 0; i < n; ++i) {
      running.push_back(std::async(std::launch::async, [&, i] { return orbika_.Run(commands[i % commands.size()]); }));
    }
    for (int i = 0; i < n; ++i) {
      auto r = running[i].get();
      EXPECT_EQ(r.exit_code, 0) << json(commands[i % commands.size()]).dump() << ": " << r.err;
    }
    EXPECT_EQ(RefreshGrants(), 1) << fake_.Stats().dump();
    EXPECT_NE(Entry()["refresh-token"], before.at("refresh-token"));
    EXPECT_EQ(WithoutTokens(), rest);
    // What was stored is the live refresh token.
    ExpireTokens();
    auto next = orbika_.Run({"tarsel", "models"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(RefreshGrants(), 2);
  }
}

TEST_F(TokenPersistTest, ACommandThatRenewsNothingLeavesTheFileUntouched) {
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "dev"}).exit_code, 0);
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "cd", "dev"}).exit_code, 0);
  // The control plane, the model service, the logging service, the IAM
  // service: with tokens that are not due none of them writes the file.
  const std::vector<std::vector<std::string>> commands = {{"compute", "disk", "list"},
                                                          {"tarsel", "models"},
                                                          {"logs", "read"},
                                                          {"iam", "resourcegroup", "find"},
                                                          {"iam", "resourcegroup", "cd", "/dev"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(json(args).dump());
    struct stat before {};
    ASSERT_EQ(::stat(orbika_.config_path().c_str(), &before), 0);
    const std::string text = ReadFile(orbika_.config_path());
    fake_.ResetStats();
    auto r = orbika_.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(PathCount(kTokenPath), 0);
    struct stat after {};
    ASSERT_EQ(::stat(orbika_.config_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(ReadFile(orbika_.config_path()), text);
  }
}

}  // namespace
}  // namespace orbika::testing
