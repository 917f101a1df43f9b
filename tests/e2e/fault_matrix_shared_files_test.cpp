// The fault matrix, files the user shares with other tools: kubectl changing
// the configuration file before, after and while the real binary does, lock
// files and temporary files left by processes that died, files that are not
// regular files, files we cannot read, and times beyond the clock's range.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/kubectl.h"
#include "e2e/logged_in.h"
#include "session/kubeconfig.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;

constexpr const char* kTokenPath = "/realms/orbika-customer/protocol/openid-connect/token";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A pid that no process has: a child's, once it has been reaped.
pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class SharedFilesTest : public LoggedInTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoggedInTest::SetUp());
    auto created = orbika_.Run({"iam", "resourcegroup", "create", "dev"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
  }

  fs::path Folder() const { return orbika_.home().path() / ".orbika"; }
  std::string Config() const { return orbika_.config_path(); }
  std::string KubectlLock() const { return Config() + ".lock"; }

  ProcessResult Kubectl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"kubectl", "--kubeconfig", Config()});
    ProcessOptions options;
    options.env["HOME"] = orbika_.home().path().string();
    options.env["KUBECONFIG"] = std::nullopt;
    return RunProcess(args, options);
  }

  // kubectl refuses at once while a lock file is there (as a user would, the
  // change is made again); any other failure ends the attempts.
  ProcessResult KubectlUntilItWrites(const std::vector<std::string>& args) const {
    ProcessResult r;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      r = Kubectl(args);
      if (r.exit_code == 0 || r.err.find("file exists") == std::string::npos) return r;
    }
    return r;
  }

  // Makes the stored ID token due, so that the next control-plane command
  // renews it and stores the new tokens.
  void ExpireIdToken() {
    EditConfig(
        [](session::Cluster&, session::User& user) { user.auth_provider->config["id-token"] = "x.eyJleHAiOjF9.x"; });
  }

  session::Kubeconfig Load() const {
    auto config = session::LoadKubeconfig(Config());
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : session::Kubeconfig{};
  }
};

TEST_F(SharedFilesTest, KubectlChangesTheFileAfterEveryWriteOfOursAndWeKeepItsChanges) {
  if (!Kubectl::Installed()) GTEST_SKIP() << "kubectl is not installed";
  struct Step {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
  };
  const std::vector<Step> steps = {
      {"login", [] {}, kLogin},
      {"cd", [] {}, {"iam", "resourcegroup", "cd", "dev"}},
      {"renewal", [this] { ExpireIdToken(); }, {"compute", "disk", "list"}},
      {"cd back", [] {}, {"iam", "resourcegroup", "cd", "/"}},
      {"login again", [] {}, kLogin},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    steps[i].prepare();
    const std::string before = ReadAll(Config());
    auto r = orbika_.Run(steps[i].args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(ReadAll(Config()), before) << "the step wrote nothing";
    EXPECT_FALSE(fs::exists(KubectlLock())) << "a lock file that blocks kubectl stays behind";

    auto ns = Kubectl({"config", "set-context", "--current", "--namespace=x" + std::to_string(i)});
    EXPECT_EQ(ns.exit_code, 0) << ns.err;
    auto side = Kubectl({"config", "set-context", "side-" + std::to_string(i), "--cluster=elsewhere", "--user=nobody"});
    EXPECT_EQ(side.exit_code, 0) << side.err;

    // kubectl's changes are in the file as we read it, and every earlier one
    // survived our writes.
    session::Kubeconfig config = Load();
    const session::KubeconfigContext* current = config.FindContext(config.current_context);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->namespace_name, "x" + std::to_string(i));
    for (size_t j = 0; j <= i; ++j) EXPECT_NE(config.FindContext("side-" + std::to_string(j)), nullptr) << j;
  }
}

TEST_F(SharedFilesTest, KubectlAndOrbikaWritingSideBySideLoseNoChange) {
  if (!Kubectl::Installed()) GTEST_SKIP() << "kubectl is not installed";
  constexpr int kChanges = 12;
  std::vector<ProcessResult> kubectl_runs(kChanges), orbika_runs(kChanges);
  std::thread kubectl([&] {
    for (int i = 0; i < kChanges; ++i) {
      kubectl_runs[i] = KubectlUntilItWrites(
          {"config", "set-context", "k-" + std::to_string(i), "--cluster=c-" + std::to_string(i), "--user=u"});
    }
  });
  for (int i = 0; i < kChanges; ++i) {
    orbika_runs[i] = orbika_.Run({"iam", "resourcegroup", "cd", i % 2 == 0 ? "/dev" : "/"});
  }
  kubectl.join();
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ(kubectl_runs[i].exit_code, 0) << i << ": " << kubectl_runs[i].err;
    EXPECT_EQ(orbika_runs[i].exit_code, 0) << i << ": " << orbika_runs[i].err;
  }
  // kubectl compares what it read before taking its lock with the file under
  // it and writes back its own view of what differs, so a change of ours in
  // that moment is its to undo; the last change of each side, made when the
  // other is done, is checked as well.
  auto last = orbika_.Run({"iam", "resourcegroup", "cd", "/dev"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  session::Kubeconfig config = Load();
  for (int i = 0; i < kChanges; ++i) {
    const session::KubeconfigContext* context = config.FindContext("k-" + std::to_string(i));
    ASSERT_NE(context, nullptr) << i;
    EXPECT_EQ(context->cluster, "c-" + std::to_string(i));
  }
  const session::KubeconfigContext* current = config.FindContext(config.current_context);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->namespace_name, "dev");
  EXPECT_FALSE(fs::exists(KubectlLock()));
}

// A lock file of kubectl's (empty, mode 0) that stays: every writing command
// waits a moment, then names it; the file is kept.
TEST_F(SharedFilesTest, AKubectlLockThatStaysIsNamedAndTheFileKept) {
  orbika_.env()["ORBIKA_TEST_KUBECONFIG_LOCK_WAIT_MS"] = "100";
  const int fd = ::open(KubectlLock().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string locked = Config() + " is locked by another program: its lock file " + KubectlLock() + " exists";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"login", [] {}, kLogin},
      {"cd", [] {}, {"iam", "resourcegroup", "cd", "dev"}},
      {"renewal", [this] { ExpireIdToken(); }, {"compute", "disk", "list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run(c.args);
    EXPECT_NE(r.err.find(locked), std::string::npos) << r.err;
    if (c.name != "renewal") EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(FilesUnder(Folder()), before) << Names(FilesUnder(Folder()));
  }
}

// Lock files of ours left by a process that died are recognised and removed;
// one whose writer is alive (holding its flock) is waited for.
TEST_F(SharedFilesTest, LockFilesOfOursLeftByACrashAreRemoved) {
  orbika_.env()["ORBIKA_TEST_KUBECONFIG_LOCK_WAIT_MS"] = "100";
  struct Case {
    std::string name;
    std::string content;
    bool held;
    bool removed;
  };
  const Case cases[] = {
      {"with our marker, writer gone", "orbika lock, pid " + std::to_string(GonePid()) + "\n", false, true},
      {"empty with mode 0600, as earlier versions left it", "", false, true},
      {"with our marker, writer alive", "orbika lock, pid " + std::to_string(::getpid()) + "\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(KubectlLock().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0600), 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    if (c.held) ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto r = orbika_.Run({"iam", "resourcegroup", "cd", "/dev"});
    ::close(fd);
    if (c.removed) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(fs::exists(KubectlLock()));
      if (Kubectl::Installed()) {
        auto k = Kubectl({"config", "set-context", "--current", "--namespace=x"});
        EXPECT_EQ(k.exit_code, 0) << k.err;
      }
    } else {
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_NE(r.err.find("its lock file " + KubectlLock() + " exists"), std::string::npos) << r.err;
      EXPECT_TRUE(fs::exists(KubectlLock()));
      fs::remove(KubectlLock());
    }
  }
}

// Temporary files of writers killed midway: the next write removes those whose
// writer is gone and keeps the one a live process may still be writing.
TEST_F(SharedFilesTest, TheNextWriteRemovesTemporaryFilesOfWritersThatAreGone) {
  const fs::path gone = Folder() / (".config.yaml.tmp-" + std::to_string(GonePid()) + "-0123456789ab");
  const fs::path alive = Folder() / (".config.yaml.tmp-" + std::to_string(::getpid()) + "-0123456789ab");
  const fs::path old_unnamed = Folder() / ".config.yaml.tmp-0123456789ab";
  const fs::path new_unnamed = Folder() / ".config.yaml.tmp-ba9876543210";
  const fs::path other_file = Folder() / (".other.yaml.tmp-" + std::to_string(GonePid()) + "-0123456789ab");
  for (const fs::path& p : {gone, alive, old_unnamed, new_unnamed, other_file}) WriteFile(p, "partial");
  const struct timespec two_minutes_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_unnamed.c_str(), two_minutes_ago, 0), 0);

  auto r = orbika_.Run({"iam", "resourcegroup", "cd", "dev"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(old_unnamed));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(new_unnamed));
  EXPECT_TRUE(fs::exists(other_file));
}

// What is not a regular file at the configuration path is refused at once, and
// nothing is made elsewhere.
TEST_F(SharedFilesTest, WhatIsNotARegularFileIsRefused) {
  fs::remove(Config());
  ASSERT_EQ(::mkfifo(Config().c_str(), 0600), 0);
  ProcessOptions bounded;
  bounded.timeout = std::chrono::seconds(30);
  for (const auto& args : std::vector<std::vector<std::string>>{kLogin,
                                                                {"compute", "disk", "list"},
                                                                {"iam", "resourcegroup", "pwd"},
                                                                {"iam", "resourcegroup", "cd", "dev"}}) {
    SCOPED_TRACE(args.at(0));
    auto r = orbika_.Run(args, bounded);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_NE(r.err.find(Config() + ": not a regular file"), std::string::npos) << r.err;
  }
  fs::remove(Config());

  const fs::path target = orbika_.home().path() / "nowhere/deeper/config.yaml";
  fs::create_symlink(target, Config());
  auto r = orbika_.Run(kLogin);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, "error creating kubeconfig: " + Config() + ": a symbolic link to " + target.string() +
                       ", which does not exist\n");
  EXPECT_FALSE(fs::exists(orbika_.home().path() / "nowhere"));
}

// A configuration file with one syntax error holds the user's other entries:
// login leaves it as it is and says where the error is, before logging in.
TEST_F(SharedFilesTest, LoginOverAFileItCannotReadLeavesItAndNamesTheLine) {
  std::string text = ReadAll(Config());
  text += "users: [unclosed\n";
  WriteFile(Config(), text);
  const auto before = FilesUnder(Folder());
  fake_.ResetStats();
  auto r = orbika_.Run(kLogin);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error creating kubeconfig: " + Config() + ": yaml: line ", 0), 0u) << r.err;
  EXPECT_EQ(FilesUnder(Folder()), before);
  EXPECT_EQ(PathCount(kTokenPath), 0);

  // An empty file is simply started afresh.
  WriteFile(Config(), "");
  auto fresh = orbika_.Run(kLogin);
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_NE(Load().FindUser("alice|custom"), nullptr);
}

// ~/.orbika holds the tokens and the S3 keys: created 0700 whatever the umask.
TEST_F(SharedFilesTest, TheFolderOfTheFilesIsPrivate) {
  fs::remove_all(Folder());
  const mode_t old = ::umask(022);
  auto r = orbika_.Run(kLogin);
  ::umask(old);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Times past the 64-bit nanosecond clocks (2262): an expiry of 9999999999 in
// the file and an ID token that expires then are simply far ahead.
TEST_F(SharedFilesTest, TimesBeyondTheClocksRangeAreFarAhead) {
  fake_.PatchConfig({{"id_token_lifetime_seconds", 9999999999LL - static_cast<long long>(::time(nullptr))}});
  auto login = orbika_.Run(kLogin);
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EditConfig([](session::Cluster&, session::User& user) { user.auth_provider->config["expiry"] = "9999999999"; });
  fake_.ResetStats();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"compute", "disk", "list"}, {"iam", "resourcegroup", "cd", "dev"}}) {
    SCOPED_TRACE(args.at(0));
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  // Nothing was due, so nothing was renewed.
  EXPECT_EQ(PathCount(kTokenPath), 0);
}

}  // namespace
}  // namespace orbika::testing
