/*
 * Checks how OpenInBrowser runs xdg-open and turns its fate into a status, with small shell
 * scripts acting as the opener. FakeOpener changes PATH for the whole process, so the cases that
 * need different openers sit in scopes of their own and each restores PATH before the next begins.
 * The scripts leave their findings in the opener's temporary folder, which must be read while the
 * object lives.
 */
#include "auth/browser.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace orbika::auth {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ReadFile;
using orbika::testing::TempDir;
using orbika::testing::WriteFile;

// Puts a fake opener first on PATH for the life of the object.
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& body) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    if (!body.empty()) {
      std::string script = dir_ / "xdg-open";
      WriteFile(script, "#!/bin/sh\n" + body);
      fs::permissions(script, fs::perms::owner_all);
    }
    // Without a body there is no opener at all: PATH holds only the empty folder.
    std::string path = dir_.path().string();
    // The scripts run dirname and sleep, which are looked up in these folders; the fake opener's
    // folder stays in front.
    if (!body.empty()) path += ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", saved_.c_str(), 1); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string saved_;
};

TEST(OpenInBrowserTest, UrlIsOneArgumentAndExitStatusDecides) {
  // A shell that parsed this URL would run the touch or split the text at the spaces and the
  // semicolon. The script records "$#" and "$1", so "1|" plus the unchanged URL shows that neither
  // happened.
  const std::string url = "https://idp.test/auth?a=1&b=$(touch pwned) ;x y";
  {
    FakeOpener opener("printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n");
    ASSERT_TRUE(OpenInBrowser(url).ok());
    EXPECT_EQ(ReadFile(opener / "args"), "1|" + url);
    EXPECT_FALSE(fs::exists("pwned"));
  }
  {
    FakeOpener opener("exit 4\n");
    auto status = OpenInBrowser(url);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "xdg-open exited with status 4");
  }
  {
    FakeOpener opener("");
    auto status = OpenInBrowser(url);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "cannot run xdg-open: No such file or directory");
  }
}

TEST(OpenInBrowserTest, HungOpenerIsStoppedAndReaped) {
  // exec turns the shell itself into sleep, so stopping the opener's process leaves no separate
  // sleep behind.
  FakeOpener opener("exec sleep 60\n");
  auto status = OpenInBrowser("https://idp.test/auth", std::chrono::milliseconds(100));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "xdg-open did not finish in time");
  // Nothing is left to reap: the opener was collected.
  errno = 0;
  // With no children waitpid fails with ECHILD; an uncollected one would give its pid, and one
  // still running would give 0.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orbika::auth
