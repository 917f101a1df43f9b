// How often a command of the real binary opens and replaces the configuration
// file, seen from outside with strace: a command reads the file once; a
// change under the file's lock (a `cd`, storing renewed tokens) reads it once
// more there, as it must, and writes it once, only when something changed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/logged_in.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

// What one traced run did to the file at one path.
struct FileUse {
  int opens = 0;     // openat of the path itself
  int replaces = 0;  // renames onto the path (the atomic writes)
};

class ConfigFileReadsTest : public LoggedInTest {
 protected:
  ConfigFileReadsTest() {
    // The services' commands look the galaxy up: the custom galaxy needs a
    // storage region to be valid.
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
  }

  void SetUp() override {
    LoggedInTest::SetUp();
    ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "dev"}).exit_code, 0);
    ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "cd", "dev"}).exit_code, 0);
  }

  // Runs the binary with `args` under strace and counts what it did to the
  // configuration file; the run must succeed.
  FileUse Traced(const std::vector<std::string>& args) {
    const std::string log = trace_dir_ / "trace";
    std::vector<std::string> argv = {"strace", "-f", "-qq",        "-e", "trace=openat,rename,renameat,renameat2",
                                     "-o",     log,  ORBIKA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    for (const auto& [name, value] : orbika_.env()) options.env.emplace(name, value);
    // The leak check stops the process with ptrace at its exit, which a
    // traced process cannot be: it is left to the untraced runs.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    auto r = RunProcess(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    const std::string quoted = "\"" + orbika_.config_path() + "\"";
    FileUse use;
    std::ifstream in(log);
    EXPECT_TRUE(in.is_open()) << "strace wrote no trace: " << r.err;
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(quoted);
      if (at == std::string::npos) continue;
      if (line.find("openat(") != std::string::npos) ++use.opens;
      // rename(from, to): the path is the second argument.
      if (line.find("rename") != std::string::npos && line.rfind(", " + quoted) == at - 2) ++use.replaces;
    }
    return use;
  }

  // As after a pause longer than both tokens' lives: every client finds them due.
  void ExpireTokens() {
    EditConfig([](session::Cluster&, session::User& user) {
      user.auth_provider->config["id-token"] = "x.eyJleHAiOjF9.x";
      user.auth_provider->config["expiry"] = "1";
    });
  }

  TempDir trace_dir_;
};

TEST_F(ConfigFileReadsTest, StraceIsThere) {
  auto r = RunProcess({"strace", "-V"});
  ASSERT_EQ(r.exit_code, 0) << "strace is needed (scripts/setup installs it): " << r.err;
}

// Every client with tokens that are not due: one read, no write. A `cd` reads
// the file once more under its lock, and writes only a move somewhere else.
TEST_F(ConfigFileReadsTest, ACommandReadsTheFileOnce) {
  struct Case {
    std::vector<std::string> args;
    int opens;
    int replaces;
  };
  for (const Case& c : std::vector<Case>{
           {{"compute", "disk", "list"}, 1, 0},
           {{"tarsel", "models"}, 1, 0},
           {{"logs", "read"}, 1, 0},
           {{"iam", "resourcegroup", "find"}, 1, 0},
           {{"iam", "resourcegroup", "pwd"}, 1, 0},
           {{"iam", "resourcegroup", "tree"}, 1, 0},
           {{"iam", "resourcegroup", "cd", "/dev"}, 2, 0},
           {{"iam", "resourcegroup", "cd", "/"}, 2, 1},
           {{"iam", "resourcegroup", "cd", "dev"}, 2, 1},
       }) {
    SCOPED_TRACE(json(c.args).dump());
    FileUse use = Traced(c.args);
    EXPECT_EQ(use.opens, c.opens);
    EXPECT_EQ(use.replaces, c.replaces);
  }
}

// Due tokens: the command reads the file, renews under the lock (reading the
// stored entry afresh there) and stores the new tokens once; whatever else it
// asks of the session afterwards comes from what it stored.
TEST_F(ConfigFileReadsTest, RenewedTokensAreStoredOnceAndNotReadBack) {
  struct Case {
    std::vector<std::string> args;
    int opens;
    int replaces;
  };
  for (const Case& c : std::vector<Case>{
           {{"compute", "disk", "list"}, 2, 1},
           {{"tarsel", "models"}, 2, 1},
           {{"logs", "read"}, 2, 1},
           // Asks for fresh tokens twice, and for the organization and galaxy.
           {{"iam", "resourcegroup", "find"}, 2, 1},
           // Renews while it checks the new group, then changes the file:
           // the read, the renewal's and the change's under the lock.
           {{"iam", "resourcegroup", "cd", "/"}, 3, 2},
       }) {
    SCOPED_TRACE(json(c.args).dump());
    ExpireTokens();
    FileUse use = Traced(c.args);
    EXPECT_EQ(use.opens, c.opens);
    EXPECT_EQ(use.replaces, c.replaces);
    ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "cd", "/dev"}).exit_code, 0);
  }
}

}  // namespace
}  // namespace orbika::testing
