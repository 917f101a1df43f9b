// `orbika logs read` and `orbika logs tail`: the real binary against the fake
// platform's gRPC logging service (TLS with the test CA, the issuer's tokens).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/logged_in.h"
#include "session/kubeconfig.h"
#include "support/free_port.h"

// Each test runs the real command-line binary as a child process and compares its exit code,
// standard output and standard error with what a fake logging service was told to send. A test
// seeds entries or a failure in the fake, runs a command, then may ask the fake which calls it
// received. Commands that end by themselves go through the fixture's plain runner; those that need
// an event in the middle of a stream go through a spawn-and-poll helper that fires a callback once
// a marker is printed. The fake's entries, behaviour and recorded requests persist between runs
// within a test, so loops over cases clear or replace them first.
extern char** environ;

namespace orbika::testing {
namespace {

using nlohmann::json;

// Entries in any scope whose payloads are `payloads`.
json Payloads(const std::vector<std::string>& payloads) {
  // Starting from an explicit array keeps an empty list as [] instead of null.
  json entries = json::array();
  for (const auto& p : payloads) entries.push_back({{"logName", "app"}, {"payloadText", p}});
  return entries;
}

// Splits at newlines without inventing an empty last line: "a\n\nb\n" gives "a", "" and "b", and
// empty text gives no lines at all. The tests count on this when they take the number of lines as
// the number of entries printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // Text after the last newline still counts as a line, so output that lacks its final newline is
  // not lost from the count.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Runs `argv` and, once its standard output holds `marker`, calls `then` with
// its pid; returns all it printed and how it ended. (RunProcess acts only on a
// timer, which would race with the entries' arrival.) A child that does not
// end within a minute is killed and reported as timed out.
ProcessResult RunActingOnOutput(const std::vector<std::string>& argv,
                                const std::map<std::string, std::optional<std::string>>& env_changes,
                                const std::string& marker, const std::function<void(pid_t)>& then) {
  // The child's environment is this process's own with the changes laid over it. A map keeps one
  // value for each name, so an override replaces the inherited value instead of adding a second
  // entry.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // The split is at the first '=', because values may contain more of them: "A=b=c" becomes name
    // "A" and value "b=c".
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An empty optional removes the variable from the child's environment, which differs from
  // setting it to an empty string.
  for (const auto& [name, value] : env_changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  // posix_spawn wants pointers to mutable characters, so the arguments are copied. Both string
  // vectors must be complete before any data() pointer is taken: a later push_back could move the
  // strings and leave the pointers dangling.
  std::vector<std::string> env_strings, arg_strings = argv;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> cenv, cargv;
  for (auto& s : env_strings) cenv.push_back(s.data());
  for (auto& s : arg_strings) cargv.push_back(s.data());
  // posix_spawn finds the end of both arrays by a null pointer, not by a count.
  cenv.push_back(nullptr);
  cargv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. The copies made by dup2
  // below don't carry the flag, so the child holds the pipes only as its descriptors 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at end of file from the start, so the child can't wait for a terminal or
  // take input meant for the test runner.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the blocked mask survive an exec. Resetting both means that a SIGINT,
  // SIGTERM or SIGHUP sent by a test meets a child in the default state, even when the test runner
  // itself was started with one of them ignored or blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // There is no PATH search, so argv[0] must be a path to the binary. A failure is reported
  // through the return value, not through errno.
  int rc = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends. While it held them, the reads below would never see
  // end of file and the loop would run until the deadline.
  close(out[1]);
  close(err[1]);
  ProcessResult result;
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }

  // One deadline covers the whole loop, and the remaining time is recomputed on each pass, so a
  // child that keeps printing can't extend it. The steady clock is immune to changes of the system
  // time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool acted = false;
  int fds_open[2] = {out[0], err[0]};
  while (fds_open[0] >= 0 || fds_open[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      // SIGKILL can't be caught, so the waitpid below gets a child that is ending. The result then
      // has both timed_out set and SIGKILL as its signal.
      kill(pid, SIGKILL);
      break;
    }
    // A stream that has ended is held as -1. poll ignores negative descriptors and leaves their
    // revents at 0, so the other stream can go on alone.
    pollfd fds[2] = {{fds_open[0], POLLIN, 0}, {fds_open[1], POLLIN, 0}};
    // When a signal interrupts poll, revents is still 0 from the initialisation; both streams are
    // skipped and the loop polls again with the time left.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not only POLLIN: a closed pipe may report just POLLHUP, and it
      // takes a read returning 0 to notice the end and close it.
      if (fds_open[i] < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = read(fds_open[i], buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else {
        close(fds_open[i]);
        fds_open[i] = -1;
      }
    }
    // The search covers everything received so far, so a marker split across two reads is still
    // found. The flag limits the callback to one call. The child has not been waited for yet, so
    // its pid can't have been reused even if it has already exited.
    if (!acted && result.out.find(marker) != std::string::npos) {
      acted = true;
      then(pid);
    }
  }
  // Descriptors are still open here only when the loop was left early, by the deadline or a failed
  // poll.
  for (int fd : fds_open) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit by the program's own choice and a death by signal fill different fields. The signal
  // tests depend on this: a handled SIGINT shows up as exit code 130, an unhandled one as signal
  // 2.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Gives the tests two ways to run a logs command, both with the same environment, and a check on
// what the service received. The login, the configuration file and the fake platform come from the
// base fixture.
class LogsTest : public LoggedInTest {
 protected:
  LogsTest() {
    // The custom galaxy is valid only with a storage region, and the logs
    // commands look the galaxy up.
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
  }

  // Waits for the command to end, so a tail run this way needs a limit it can reach, or a failure,
  // to finish before its timeout.
  ProcessResult Logs(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), "logs");
    return orbika_.Run(args, options);
  }

  // Runs `logs args...` and acts once its output holds `marker`.
  ProcessResult LogsActingOnOutput(std::vector<std::string> args, const std::string& marker,
                                   const std::function<void(pid_t)>& then) {
    // This path doesn't use orbika_.Run, so the binary's path and the fixture's environment have
    // to be passed on explicitly.
    args.insert(args.begin(), {ORBIKA_BINARY, "logs"});
    return RunActingOnOutput(args, orbika_.env(), marker, then);
  }

  // The one call the service received (a test failure when there were others).
  json OnlyRequest() {
    // Recorded requests accumulate, so a test that runs several commands must clear them before
    // each run for the count to be 1.
    auto requests = fake_.LoggingRequests();
    EXPECT_EQ(requests.size(), 1u) << json(requests).dump(2);
    // With no request, the empty object makes the caller's lookups yield null, so its comparisons
    // fail normally instead of back() being called on an empty list.
    return requests.empty() ? json::object() : requests.back();
  }
};

// The whole request is compared, so a field that is missing, extra or changed fails the case.
// Times go out as typed: "2h" and the digits given to --end arrive as the same strings, with no
// conversion by the client. The last case covers the short options and the largest 32-bit unsigned
// limit, 4294967295.
TEST_F(LogsTest, ReadSendsItsFieldsTheScopeAndTheAccessToken) {
  struct Case {
    std::vector<std::string> args;
    json request;
  };
  const json defaults = {{"query", ""},       {"limit", 100},     {"start", ""},   {"end", ""},
                         {"since", ""},       {"reverse", false}, {"org", "acme"}, {"resourceGroupPath", "/"},
                         {"resourceName", ""}};
  auto with = [&](json changes) {
    // Works on a copy of the defaults and overwrites just the named keys, so a case lists only
    // what its arguments change.
    json request = defaults;
    request.update(changes);
    return request;
  };
  const Case cases[] = {
      {{"read"}, defaults},
      {{"read", "severity>=ERROR", "--since", "2h", "--limit", "7", "--start", "2026-01-01T00:00:00Z", "--end",
        "1767225600000000000", "--resource-name", "vm-1", "--reverse"},
       with({{"query", "severity>=ERROR"},
             {"since", "2h"},
             {"limit", 7},
             {"start", "2026-01-01T00:00:00Z"},
             {"end", "1767225600000000000"},
             {"resourceName", "vm-1"},
             {"reverse", true}})},
      {{"read", "-n", "vm-2", "-r", "--limit", "4294967295"},
       with({{"resourceName", "vm-2"}, {"reverse", true}, {"limit", 4294967295u}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    fake_.ClearLoggingRequests();
    auto r = Logs(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json call = OnlyRequest();
    EXPECT_EQ(call["method"], "Read");
    EXPECT_EQ(call["request"], c.request);
    EXPECT_EQ(call["authorization"], "Bearer " + AccessToken());
  }
}

TEST_F(LogsTest, TailSendsItsFieldsWithAFifteenMinuteDeadline) {
  // Enough entries for the default limit, so every call ends by itself.
  fake_.SetLogEntries(json::array(), 100);
  struct Case {
    std::vector<std::string> args;
    json request;
    // Serves as both the expected number of lines and the number of the last entry: with --limit 2
    // the output is "entry 1" and "entry 2".
    size_t lines;
  };
  const Case cases[] = {
      {{"tail"},
       {{"query", ""},
        {"limit", 100},
        {"start", ""},
        {"org", "acme"},
        {"resourceGroupPath", "/"},
        {"resourceName", ""}},
       100},
      {{"tail", "vm", "--limit", "2", "--start", "2026-01-01T00:00:00Z", "-n", "vm-3"},
       {{"query", "vm"},
        {"limit", 2},
        {"start", "2026-01-01T00:00:00Z"},
        {"org", "acme"},
        {"resourceGroupPath", "/"},
        {"resourceName", "vm-3"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    fake_.ClearLoggingRequests();
    auto r = Logs(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = Lines(r.out);
    // This has to be fatal, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(lines.size(), c.lines) << r.out;
    EXPECT_EQ(lines.front(), "entry 1");
    EXPECT_EQ(lines.back(), "entry " + std::to_string(c.lines));
    json call = OnlyRequest();
    EXPECT_EQ(call["method"], "Tail");
    EXPECT_EQ(call["request"], c.request);
    EXPECT_EQ(call["authorization"], "Bearer " + AccessToken());
    // Reading a missing deadline as a double would throw, so the type is checked first.
    ASSERT_TRUE(call["deadline_seconds"].is_number()) << call.dump();
    // Fifteen minutes are 900 seconds. The service sees what is left when the call arrives, so the
    // value can't exceed 900, and the lower bound leaves 50 seconds for a slow start.
    EXPECT_GE(call["deadline_seconds"].get<double>(), 850);
    EXPECT_LE(call["deadline_seconds"].get<double>(), 900);
  }
}

// The first part of the workspace after "root" is the organization and the rest becomes the path:
// "root:acme:dev:web" gives "acme" and "/dev/web". The scope is an exact match, not a prefix, so
// "/dev" doesn't show the entry in "/dev/web". An entry with neither field matches every scope.
TEST_F(LogsTest, CallsAreScopedToTheCurrentResourceGroup) {
  fake_.SetLogEntries({{{"payloadText", "in /dev/web"}, {"resourceGroupPath", "/dev/web"}},
                       {{"payloadText", "at the root"}, {"resourceGroupPath", "/"}},
                       {{"payloadText", "in beta"}, {"org", "beta"}},
                       {{"payloadText", "anywhere"}}});
  struct Case {
    std::string workspace;
    std::string path;
    std::string out;
  };
  const Case cases[] = {
      {"root:acme:dev:web", "/dev/web", "in /dev/web\nanywhere\n"},
      {"root:acme:dev", "/dev", "anywhere\n"},
      {"root:acme", "/", "at the root\nanywhere\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    // A fatal assertion inside a helper returns only from that helper, so this wrapper is needed
    // to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(PointAt(c.workspace));
    for (std::string method : {"read", "tail"}) {
      fake_.ClearLoggingRequests();
      // The tail's limit is what the scope holds, so it ends by itself.
      auto r = Logs({method, "--limit", std::to_string(Lines(c.out).size())});
      ASSERT_EQ(r.exit_code, 0) << method << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << method;
      json call = OnlyRequest();
      EXPECT_EQ(call["request"]["org"], "acme") << method;
      EXPECT_EQ(call["request"]["resourceGroupPath"], c.path) << method;
    }
  }
}

// An empty payload still takes a line, hence the two newlines after "first". Quotes and tabs come
// out unescaped, and the log name, timestamp and resource don't appear in this format.
TEST_F(LogsTest, TextOutputIsEachPayloadOnItsOwnLine) {
  fake_.SetLogEntries({{{"logName", "app"},
                        {"payloadText", "first"},
                        {"timestamp", "2026-12-15T10:00:00Z"},
                        {"monitoredResource", {{"monitoredResourceType", "vm"}, {"labels", {{"name", "vm-1"}}}}}},
                       {{"logName", "app"}, {"payloadText", ""}},
                       {{"payloadText", "third, with \"quotes\" and a\ttab"}}});
  for (std::string method : {"read", "tail"}) {
    auto r = Logs({method, "--limit", "3"});
    EXPECT_EQ(r.exit_code, 0) << method << ": " << r.err;
    EXPECT_EQ(r.out, "first\n\nthird, with \"quotes\" and a\ttab\n") << method;
    EXPECT_EQ(r.err, "") << method;
  }
}

// The order is reversed before the limit is applied: with -r and --limit 1 the result is "four",
// the last entry, not "one".
TEST_F(LogsTest, ReadHonoursLimitAndReverse) {
  fake_.SetLogEntries(Payloads({"one", "two", "three", "four"}));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"read"}, "one\ntwo\nthree\nfour\n"},
      {{"read", "--limit", "2"}, "one\ntwo\n"},
      {{"read", "--reverse"}, "four\nthree\ntwo\none\n"},
      {{"read", "-r", "--limit", "1"}, "four\n"},
  };
  for (const auto& c : cases) {
    auto r = Logs(c.args);
    EXPECT_EQ(r.exit_code, 0) << json(c.args).dump() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << json(c.args).dump();
  }
}

// Output is compared byte for byte. The fields keep a fixed order, with logName first and
// monitoredResource last, while label keys are sorted. Unset fields are omitted, so an entry with
// nothing set prints as "{}". Successive documents are separated only by a newline, with no
// enclosing array and no commas.
TEST_F(LogsTest, JsonOutputIsOneIndentedDocumentPerEntry) {
  struct Case {
    std::string name;
    json entries;
    std::string out;
  };
  const Case cases[] = {
      {"labels sorted by key",
       {{{"logName", "app"},
         {"payloadText", "hello"},
         {"timestamp", "2026-12-15T10:00:00Z"},
         {"monitoredResource", {{"monitoredResourceType", "vm"}, {"labels", {{"b", "2"}, {"a", "1"}}}}}}},
       "{\n"
       "  \"logName\": \"app\",\n"
       "  \"payloadText\": \"hello\",\n"
       "  \"timestamp\": \"2026-12-15T10:00:00Z\",\n"
       "  \"monitoredResource\": {\n"
       "    \"monitoredResourceType\": \"vm\",\n"
       "    \"labels\": {\n"
       "      \"a\": \"1\",\n"
       "      \"b\": \"2\"\n"
       "    }\n"
       "  }\n"
       "}\n"},
      {"no monitored resource, defaults left out",
       {{{"payloadText", "say \"hi\"\nbye"}, {"timestamp", "2026-12-15T10:00:01Z"}}},
       "{\n"
       "  \"payloadText\": \"say \\\"hi\\\"\\nbye\",\n"
       "  \"timestamp\": \"2026-12-15T10:00:01Z\"\n"
       "}\n"},
      {"a resource without labels",
       {{{"logName", "app"}, {"monitoredResource", {{"monitoredResourceType", "vm"}}}}},
       "{\n"
       "  \"logName\": \"app\",\n"
       "  \"monitoredResource\": {\n"
       "    \"monitoredResourceType\": \"vm\"\n"
       "  }\n"
       "}\n"},
      {"an empty entry", {json::object()}, "{}\n"},
      {"several entries",
       {{{"logName", "a"}, {"payloadText", "one"}}, {{"logName", "b"}, {"payloadText", "two"}}},
       "{\n"
       "  \"logName\": \"a\",\n"
       "  \"payloadText\": \"one\"\n"
       "}\n"
       "{\n"
       "  \"logName\": \"b\",\n"
       "  \"payloadText\": \"two\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetLogEntries(c.entries);
    for (std::string method : {"read", "tail"}) {
      // A limit equal to the number of seeded entries lets the tail end as soon as it has printed
      // them all.
      auto r = Logs({method, "--json", "--limit", std::to_string(c.entries.size())});
      EXPECT_EQ(r.exit_code, 0) << method << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << method;
    }
  }
}

TEST_F(LogsTest, TailPrintsEntriesAppendedWhileItIsOpen) {
  fake_.SetLogEntries(Payloads({"seeded"}));
  // The appended entries arrive only after the seeded one was printed: the
  // client must write each entry as it comes.
  auto r = LogsActingOnOutput({"tail", "--limit", "3"}, "seeded\n", [&](pid_t) {
    // The entry under "/other" is outside the current scope, so it is neither printed nor counted:
    // the seeded entry and the two appended ones make up the limit of 3. A client that held its
    // output back would never show the marker, nothing would be appended, and the run would end as
    // timed out.
    fake_.AppendLogEntries({{{"payloadText", "elsewhere"}, {"resourceGroupPath", "/other"}},
                            {{"payloadText", "appended 1"}},
                            {{"payloadText", "appended 2"}}});
  });
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "seeded\nappended 1\nappended 2\n");
}

TEST_F(LogsTest, TwoArgumentsAreRefusedBeforeAnyRequest) {
  for (std::string method : {"read", "tail"}) {
    auto r = Logs({method, "one", "two"});
    EXPECT_EQ(r.exit_code, 255) << method;
    // Only the message is searched for, so other text around it on standard error doesn't matter.
    EXPECT_NE(r.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << method << ": " << r.err;
    EXPECT_EQ(r.out, "") << method;
  }
  EXPECT_TRUE(fake_.LoggingRequests().empty());
}

TEST_F(LogsTest, ServiceStatusErrorsEndTheCommand) {
  fake_.SetLogEntries(Payloads({"never shown"}));
  // Two of the cases below change the configuration file, so its contents are kept here to be put
  // back after each case.
  const std::string original = ReadFile(orbika_.config_path());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
  };
  const Case cases[] = {
      {"a tampered access token",
       [&] {
         EditConfig([](session::Cluster&, session::User& user) {
           std::string& token = user.auth_provider->config["access-token"];
           // A different character in the middle of the signature.
           char& c = token[token.rfind('.') + 10];
           // Swapping to 'B' when the character is already 'A' guarantees a change. The position
           // matters too: the last character of an unpadded base64 signature can hold unused bits,
           // and changing it might decode to the same bytes.
           c = c == 'A' ? 'B' : 'A';
         });
       },
       "rpc error: code = Unauthenticated desc = missing or invalid bearer token\n"},
      {"an organization the user is not in", [&] { PointAt("root:beta"); },
       "rpc error: code = PermissionDenied desc = user alice may not read logs of organization beta\n"},
      {"the service unavailable",
       [&] {
         fake_.SetLoggingBehaviour({{"fail_code", 14}, {"fail_message", "the logging backend is down"}});
       },
       "rpc error: code = Unavailable desc = the logging backend is down\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    for (std::string method : {"read", "tail"}) {
      auto r = Logs({method});
      EXPECT_EQ(r.exit_code, 255) << method;
      // A status sent by the service is printed with "rpc error:" alone. Failures to connect,
      // tested further down, have "grpc error:" in front of it.
      EXPECT_EQ(r.err, c.err) << method;
      EXPECT_EQ(r.out, "") << method;
    }
    // Restores both the file and the service's behaviour, so that each case fails for its own
    // reason and not because of the one before.
    WriteFile(orbika_.config_path(), original);
    fake_.SetLoggingBehaviour(json::object());
  }
}

TEST_F(LogsTest, AStreamThatFailsKeepsTheEntriesBeforeIt) {
  fake_.SetLogEntries(Payloads({"one", "two", "three"}));
  // The service sends two of the three entries and then the failing status, so the output must
  // stop after "two" while the exit code still reports the error.
  fake_.SetLoggingBehaviour({{"fail_code", 13}, {"fail_message", "backend crashed"}, {"fail_after", 2}});
  for (std::string method : {"read", "tail"}) {
    auto r = Logs({method});
    EXPECT_EQ(r.exit_code, 255) << method;
    EXPECT_EQ(r.out, "one\ntwo\n") << method;
    EXPECT_EQ(r.err, "rpc error: code = Internal desc = backend crashed\n") << method;
  }
}

// Protocol buffer strings must be valid UTF-8, so the second entry can't be accepted as a message.
// The entry before it has already been printed and stays; the one after it is never shown. Only
// the start of the error is compared, because the rest is the library's wording.
TEST_F(LogsTest, APayloadThatIsNotUtf8EndsTheStreamWithInternal) {
  fake_.SetLogEntries({{{"payloadText", "before"}},
                       // "\xff\xfe broken"
                       {{"payloadTextBase64", "//4gYnJva2Vu"}},
                       {{"payloadText", "after"}}});
  for (std::string method : {"read", "tail"}) {
    auto r = Logs({method});
    EXPECT_EQ(r.exit_code, 255) << method;
    EXPECT_EQ(r.out, "before\n") << method;
    // The error alone: the libraries' complaint about the message stays quiet.
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << method << ": " << r.err;
    EXPECT_TRUE(lines[0].starts_with("rpc error: code = Internal desc = ")) << method << ": " << r.err;
  }
}

TEST_F(LogsTest, AnUnreachableServiceFailsWithoutWaiting) {
  ProcessOptions options;
  // A port picked as free has no listener, so the connection is refused at once.
  options.env["ORBIKA_LOGGING_TARGET"] = "logging.localhost:" + std::to_string(FreePort());
  // Well below the tail's deadline: a call that waited for a connection would
  // be killed here.
  options.timeout = std::chrono::seconds(30);
  for (std::string method : {"read", "tail"}) {
    auto r = Logs({method}, options);
    EXPECT_FALSE(r.timed_out) << method;
    EXPECT_EQ(r.exit_code, 255) << method;
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << method << ": " << r.err;
    // The description after the prefix depends on the system's connection error, so it is left out
    // of the comparison.
    EXPECT_TRUE(lines[0].starts_with("grpc error: rpc error: code = Unavailable desc = ")) << method << ": " << r.err;
    EXPECT_EQ(r.out, "") << method;
  }
}

TEST_F(LogsTest, CtrlCEndsAnOpenStreamWith130) {
  fake_.SetLogEntries(Payloads({"one", "two"}));
  struct Case {
    std::string method;
    json behaviour;
  };
  // Tail stays open by itself; Read only when the service holds it open.
  const Case cases[] = {{"tail", json::object()}, {"read", {{"hold_open", true}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fake_.SetLoggingBehaviour(c.behaviour);
    // Waiting for the second entry makes the expected output exact: a signal sent any earlier
    // could end the stream after "one". The expected 130 is 128 plus 2, the number of SIGINT.
    auto r = LogsActingOnOutput({c.method}, "two\n", [](pid_t pid) { kill(pid, SIGINT); });
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_EQ(r.out, "one\ntwo\n");
    EXPECT_EQ(r.err, "");
  }
}

// SIGTERM (`timeout`, a service manager) and SIGHUP (a closed terminal) end
// an open stream the way Ctrl-C does, with 128 plus the signal's number.
TEST_F(LogsTest, StopSignalsEndAnOpenStreamLikeCtrlC) {
  fake_.SetLogEntries(Payloads({"one", "two"}));
  struct Case {
    std::string method;
    json behaviour;
    int signal;
    int exit_status;
  };
  // SIGTERM is 15 and SIGHUP is 1, which gives 143 and 129.
  const Case cases[] = {{"tail", json::object(), SIGTERM, 143},
                        {"tail", json::object(), SIGHUP, 129},
                        {"read", {{"hold_open", true}}, SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.signal));
    fake_.SetLoggingBehaviour(c.behaviour);
    auto r = LogsActingOnOutput({c.method}, "two\n", [&](pid_t pid) { kill(pid, c.signal); });
    EXPECT_FALSE(r.timed_out);
    // A shell shows 143 both for a process killed by SIGTERM and for one that exits with that
    // code. A signal of 0 here shows that the program handled the signal and exited by itself.
    EXPECT_EQ(r.signal, 0) << "killed by the signal itself";
    EXPECT_EQ(r.exit_code, c.exit_status) << r.err;
    EXPECT_EQ(r.out, "one\ntwo\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(LogsTest, LibraryLogLinesAppearOnlyWithDebug) {
  // Another platform's logging service: its certificate comes from a CA the
  // client does not trust, so the TLS handshake fails.
  FakePlatform other;
  ProcessOptions options;
  options.env["ORBIKA_LOGGING_TARGET"] = other.logging_target();
  options.timeout = std::chrono::seconds(30);

  auto quiet = Logs({"read"}, options);
  EXPECT_EQ(quiet.exit_code, 255);
  auto lines = Lines(quiet.err);
  // Without --debug, the failed handshake leaves just the command's own error on standard error.
  ASSERT_EQ(lines.size(), 1u) << quiet.err;
  EXPECT_TRUE(lines[0].starts_with("grpc error: rpc error: code = Unavailable desc = ")) << quiet.err;

  auto debug = Logs({"read", "--debug"}, options);
  EXPECT_EQ(debug.exit_code, 255);
  auto debug_lines = Lines(debug.err);
  EXPECT_TRUE(std::any_of(debug_lines.begin(), debug_lines.end(), [](const std::string& line) {
    return line.starts_with("grpc ");
  })) << debug.err;
  // The handshake fails before a call can be sent, so the other service must have recorded nothing
  // from either run.
  EXPECT_TRUE(other.LoggingRequests().empty());
}

// A cluster URL that belongs to no known galaxy is the error before anything
// is sent: no token request at the issuer (with tokens due, not even the
// refresh), no call at the logging service.
TEST_F(LogsTest, AClusterOfNoKnownGalaxyFailsBeforeAnyRequest) {
  // The changed server address causes the expected error. The changed expiry makes the stored
  // token count as expired, so a client that fetched tokens before looking up the galaxy would be
  // caught contacting the issuer.
  EditConfig([](session::Cluster& cluster, session::User& user) {
    cluster.server = "https://kcp.nowhere.example/clusters/root:acme";
    user.auth_provider->config["expiry"] = "1";
  });
  for (const char* command : {"read", "tail"}) {
    SCOPED_TRACE(command);
    // Counts from before this command would otherwise be included in the total that must be 0.
    fake_.ResetStats();
    auto r = Logs({command});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "failed to retrieve current galaxy: failed to get galaxy by URL: no known galaxy with url "
              "\"https://kcp.nowhere.example/clusters/root:acme\"\n");
    EXPECT_EQ(fake_.Stats()["total"], 0) << fake_.Stats().dump();
    EXPECT_TRUE(fake_.LoggingRequests().empty());
  }
}

}  // namespace
}  // namespace orbika::testing
