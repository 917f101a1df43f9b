// The fault matrix, the ways a command is stopped: Ctrl-C, SIGTERM (`timeout`,
// a service manager, a CI runner) and SIGHUP (a closed terminal) while a
// request waits for its answer or while the configuration file waits for its
// lock, and a standard output whose reader has gone away. Each signal is sent
// once the binary is known to be in the state under test (the server holds
// its request, the lock file is open), never after a guessed delay. A stopped
// command ends quietly with 128 plus the signal's number and the files under
// ~/.orbika exactly as they were; a closed output is an ordinary error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/logged_in.h"
#include "session/kubeconfig.h"
#include "util/file_lock.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;

struct StopSignal {
  const char* name;
  int number;
  int exit_status;  // as shells report a process the signal killed
};
constexpr StopSignal kStopSignals[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};

// Whether process `pid` has a descriptor open on `path`.
bool HasOpen(int pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == path) return true;
  }
  return false;
}

class StopSignalTest : public LoggedInTest {
 protected:
  // The custom galaxy is valid only with a storage region.
  StopSignalTest() { orbika_.env()["ORBIKA_S3_REGION"] = "local"; }

  fs::path folder() const { return orbika_.home().path() / ".orbika"; }
};

// A server reads the request and never answers; the signal comes once it has
// the request. Before the signal ended the process itself (no clean-up, no
// exit status of ours); now every client ends as on Ctrl-C.
TEST_F(StopSignalTest, RequestThatIsNeverAnsweredEndsQuietlyWithTheSignalsStatus) {
  struct Client {
    std::string name;
    std::vector<std::string> args;
    // The variables that point it at `at` (host:port), when the cluster's URL
    // in the configuration is not the one.
    std::function<std::map<std::string, std::optional<std::string>>(const std::string& at)> env;
    // Points the configuration's cluster at `at` (last: the other clients
    // need the galaxy that the cluster's URL names).
    bool moves_cluster = false;
  };
  const std::vector<Client> clients = {
      {"login",
       {"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"},
       [](const std::string& at) {
         return std::map<std::string, std::optional<std::string>>{{"ORBIKA_HOST", at}};
       }},
      {"REST",
       {"tarsel", "models"},
       [](const std::string& at) {
         return std::map<std::string, std::optional<std::string>>{
             {"ORBIKA_TARSEL_URL", "https://tarsel." + at + "/api/v1beta1"}};
       }},
      {"control plane",
       {"compute", "disk", "list"},
       [](const std::string&) { return std::map<std::string, std::optional<std::string>>{}; },
       true},
  };
  for (const Client& client : clients) {
    // A server of its own per client: each held request keeps one of its
    // threads until the end.
    StalledServer stalled(FakePlatformCa(fake_.ca_file()));
    const std::string at = "localhost:" + std::to_string(stalled.port());
    if (client.moves_cluster) {
      EditConfig([&](session::Cluster& cluster, session::User&) {
        cluster.server = "https://kcp." + at + "/clusters/root:acme";
      });
    }
    for (const StopSignal& stop : kStopSignals) {
      SCOPED_TRACE(client.name + ", " + stop.name);
      const auto before = FilesUnder(folder());
      const int requests = stalled.requests();
      ProcessOptions options;
      options.env = client.env(at);
      options.timeout = std::chrono::seconds(60);
      options.signal_when = ProcessOptions::SignalWhen{
          [&](int, const std::string&, const std::string&) { return stalled.requests() > requests; }, stop.number};
      auto r = orbika_.Run(client.args, options);
      EXPECT_TRUE(r.signal_when_sent) << "the request never arrived: " << r.err;
      EXPECT_FALSE(r.timed_out) << "the signal was ignored";
      EXPECT_EQ(r.signal, 0) << "the process was killed by signal " << r.signal;
      EXPECT_EQ(r.exit_code, stop.exit_status) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(FilesUnder(folder()), before) << Names(FilesUnder(folder()));
    }
  }
}

// Another process holds the configuration file's lock, so `cd` waits to write
// its move; stopped there, it writes nothing, leaves no temporary file, and the
// same move goes through once the lock is free.
TEST_F(StopSignalTest, WaitForTheConfigurationFilesLockEndsWithoutAWrite) {
  auto created = orbika_.Run({"iam", "resourcegroup", "create", "dev"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const fs::path lock_path = util::FileLock::LockPathFor((folder() / "config.yaml").string());
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::vector<std::string> cd = {"iam", "resourcegroup", "cd", "dev"};
  for (const StopSignal& stop : kStopSignals) {
    SCOPED_TRACE(stop.name);
    const auto before = FilesUnder(folder());
    ProcessOptions options;
    options.signal_when = ProcessOptions::SignalWhen{
        [&](int pid, const std::string&, const std::string&) { return HasOpen(pid, lock_path); }, stop.number};
    auto r = orbika_.Run(cd, options);
    EXPECT_TRUE(r.signal_when_sent) << "never waited for the lock: " << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, stop.exit_status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(FilesUnder(folder()), before) << Names(FilesUnder(folder()));
  }
  ::close(lock);
  auto moved = orbika_.Run(cd);
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_NE(FilesUnder(folder())["config.yaml"].find("root:acme:dev"), std::string::npos);
}

// Standard output is a pipe whose reader is gone before the first byte (as in
// `orbika ... | head -c0`). Writing to it is an ordinary error on standard
// error, never a SIGPIPE that ends the process; what the command did stays
// done and nothing is left half-written.
TEST_F(StopSignalTest, ClosedStandardOutputIsAnOrdinaryError) {
  const std::string closed = "error writing to standard output: broken pipe\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
    bool writes_the_file;
  };
  const std::vector<Case> cases = {
      {"list", {"compute", "disk", "list"}, closed, false},
      {"list as JSON", {"compute", "disk", "list", "--json"}, closed, false},
      {"version", {"version"}, closed, false},
      // The error goes to standard error whole, with or without --json.
      {"failing show", {"compute", "disk", "show", "missing"}, "", false},
      {"failing show as JSON", {"compute", "disk", "show", "missing", "--json"}, "", false},
      // The login is made and stored; only its messages are lost.
      {"login",
       {"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"},
       closed,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = FilesUnder(folder());
    ProcessOptions options;
    options.stdout_closed = true;
    auto r = orbika_.Run(c.args, options);
    EXPECT_EQ(r.signal, 0) << "the process was killed by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 255) << r.err;
    if (c.err.empty()) {
      EXPECT_TRUE(Contains(r.err, "Disk with name \"missing\" not found")) << "the command's own error";
      EXPECT_EQ(r.err.find('{'), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    const auto after = FilesUnder(folder());
    if (!c.writes_the_file) {
      EXPECT_EQ(after, before) << Names(after);
    } else {
      ASSERT_EQ(after.size(), before.size()) << "a file appeared or went: " << Names(after);
      ASSERT_EQ(after.count("config.yaml"), 1u) << Names(after);
      EXPECT_TRUE(session::ParseKubeconfig(after.at("config.yaml"), "config.yaml").ok());
    }
  }
}

}  // namespace
}  // namespace orbika::testing
