// Tokens the resource client renews are stored: the fake issuer rotates
// refresh tokens (each is good for one refresh), so a command that kept its
// renewal to itself would leave a spent refresh token in the file and the next
// command would find the user logged out. The real binary against the fake
// platform, with ID tokens that are due for renewal at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/logged_in.h"
#include "session/kubeconfig.h"
#include "support/temp_dir.h"
#include "util/file_lock.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

constexpr const char* kTokenPath = "/realms/orbika-customer/protocol/openid-connect/token";
constexpr const char* kTokenKeys[] = {"id-token", "access-token", "refresh-token", "expiry"};

class TokenPersistTest : public LoggedInTest {
 protected:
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

  // Starts `compute disk list` and returns once it has renewed its tokens
  // (and so waits for the held lock to store them).
  std::future<ProcessResult> ListWaitingToStore() {
    ExpireIdToken();
    fake_.ResetStats();
    auto running = std::async(std::launch::async, [this] { return orbika_.Run({"compute", "disk", "list"}); });
    for (int i = 0; i < 500 && PathCount(kTokenPath) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(PathCount(kTokenPath), 1);
    // Give it the moment from the token's answer to the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "did not wait for the lock";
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

TEST_F(TokenPersistTest, StoringWaitsForTheLockAndKeepsAChangeMadeMeanwhile) {
  auto before = Entry();
  std::future<ProcessResult> running;
  {
    HeldLock lock(orbika_.config_path());
    running = ListWaitingToStore();
    // Another process moves to another group while the command runs.
    PointAt("root:acme:elsewhere");
  }
  auto r = running.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto config = session::LoadKubeconfig(orbika_.config_path());
  ASSERT_TRUE(config);
  auto ref = session::GetRefToCurrentContextAndCluster(*config);
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->cluster->server.ends_with("/clusters/root:acme:elsewhere")) << ref->cluster->server;
  EXPECT_NE(Entry()["refresh-token"], before["refresh-token"]);
}

TEST_F(TokenPersistTest, TokensStoredMeanwhileByALoginAreNotOverwritten) {
  std::future<ProcessResult> running;
  {
    HeldLock lock(orbika_.config_path());
    running = ListWaitingToStore();
    EditConfig([](session::Cluster&, session::User& user) {
      user.auth_provider->config["refresh-token"] = "from-a-newer-login";
    });
  }
  auto r = running.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Entry()["refresh-token"], "from-a-newer-login");
}

TEST_F(TokenPersistTest, ACommandThatRenewsNothingLeavesTheFileUntouched) {
  struct stat before {};
  ASSERT_EQ(::stat(orbika_.config_path().c_str(), &before), 0);
  const std::string text = ReadFile(orbika_.config_path());
  fake_.ResetStats();
  auto r = orbika_.Run({"compute", "disk", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(PathCount(kTokenPath), 0);
  struct stat after {};
  ASSERT_EQ(::stat(orbika_.config_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(ReadFile(orbika_.config_path()), text);
}

}  // namespace
}  // namespace orbika::testing
