// The fault matrix, answers that fail: HTTP 429 and 5xx with and without
// Retry-After from the control plane, the issuer, the IAM service and the
// model services; answers cut short; a refresh token that expired or was
// revoked; and interrupts while a command waits (a Retry-After, a prompt).
// The real binary against the fake platform; every case checks what the user
// sees, the exit status and the files under ~/.orbika.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/logged_in.h"
#include "session/kubeconfig.h"
#include "support/free_port.h"
#include "support/tcp_proxy.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kTokenPath = "/realms/orbika-customer/protocol/openid-connect/token";
const std::vector<std::string> kCreateDisk = {
    "compute",          "disk", "create", "d1", "--disk-storage-class", "persistent", "--disk-size-amount", "5",
    "--disk-size-unit", "GB"};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AnswerFaultTest : public LoggedInTest {
 protected:
  AnswerFaultTest() { orbika_.env()["ORBIKA_S3_REGION"] = "local"; }

  fs::path Folder() const { return orbika_.home().path() / ".orbika"; }

  // PUTs `body` to one of the fake's control endpoints.
  void Control(const std::string& path, const json& body) {
    auto r = RunProcess({"curl", "-sS", "--fail-with-body", "--cacert", fake_.ca_file(), "-X", "PUT", "-H",
                         "Content-Type: application/json", "--data-binary", body.dump(),
                         "https://authn." + fake_.host() + path});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  // The fake's configuration now (faults used up are gone from it).
  json FakeConfig() {
    auto r = RunProcess({"curl", "-sS", "--fail-with-body", "--cacert", fake_.ca_file(),
                         "https://authn." + fake_.host() + "/_fake/config"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // Logs in again with access tokens that are due for renewal at once.
  void LoginWithExpiringToken() {
    fake_.PatchConfig({{"access_token_lifetime_seconds", 5}});
    auto r = orbika_.Run(kLogin);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  int Requests(const std::string& path) { return PathCount(path); }
};

// ---- HTTP 429 and 5xx ----

// The control plane: an answer with Retry-After is repeated after the wait;
// one without it, or the last of too many, is the error the user sees.
TEST_F(AnswerFaultTest, ControlPlaneStatusesWithAndWithoutRetryAfter) {
  const std::string disks = "/clusters/root:acme/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/disks";
  struct Case {
    std::string name;
    json fault;
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // standard output; for failures, standard error's text
    int requests;     // to the disks path
  };
  const std::vector<Case> cases = {
      {"create, 503 with Retry-After",
       {{"method", "POST"}, {"status", 503}, {"retry_after", 1}},
       kCreateDisk,
       0,
       "d1 creation requested\n",
       2},
      {"list, 429 with Retry-After twice",
       {{"method", "GET"}, {"path_suffix", "/disks"}, {"status", 429}, {"retry_after", 0}, {"times", 2}},
       {"compute", "disk", "list"},
       0,
       "d1",
       3},
      {"create, 503 without Retry-After",
       {{"method", "POST"}, {"status", 503}},
       {"compute", "disk", "create", "d2", "--disk-storage-class", "persistent", "--disk-size-amount", "5",
        "--disk-size-unit", "GB"},
       255,
       "injected fault for POST ",
       1},
      {"list, 500 without Retry-After",
       {{"method", "GET"}, {"path_suffix", "/disks"}, {"status", 500}},
       {"compute", "disk", "list"},
       255,
       "injected fault for GET ",
       1},
      {"list, 429 with Retry-After eleven times",
       {{"method", "GET"}, {"path_suffix", "/disks"}, {"status", 429}, {"retry_after", 0}, {"times", 11}},
       {"compute", "disk", "list"},
       255,
       "injected fault for GET ",
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.PatchConfig({{"kcp_faults", json::array({c.fault})}});
    fake_.ResetStats();
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(Contains(r.out, c.out));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(Contains(r.err, c.out));
      EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    }
    EXPECT_EQ(Requests(disks), c.requests) << fake_.Stats().dump();
    EXPECT_EQ(FilesUnder(Folder()), before);
    fake_.PatchConfig({{"kcp_faults", json::array()}});
  }
  // The refused create stored nothing.
  EXPECT_TRUE(Stored("compute.orbikalabs.net", "v1alpha1", "Disk", "d2").is_null());
}

// `iam resourcegroup cd` checks the target through the control plane; a
// failing control plane leaves the configuration file byte for byte.
TEST_F(AnswerFaultTest, ResourceGroupCdOnAFailingControlPlaneKeepsTheFile) {
  auto created = orbika_.Run({"iam", "resourcegroup", "create", "dev"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  for (int status : {429, 500, 503}) {
    SCOPED_TRACE(status);
    fake_.PatchConfig({{"kcp_faults", {{{"status", status}, {"times", 20}}}}});
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run({"iam", "resourcegroup", "cd", "dev"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "error trying to access the new context"));
    EXPECT_EQ(FilesUnder(Folder()), before);
    fake_.PatchConfig({{"kcp_faults", json::array()}});
  }
  // And once the control plane answers again, the move works.
  auto moved = orbika_.Run({"iam", "resourcegroup", "cd", "dev"});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
}

// The issuer's token endpoint fails during a login and during a renewal: the
// status is reported, and the file is as it was. A refused token request is
// sent once more with the client named in the form instead of a Basic header
// (the client learns which way the issuer takes), so a fault answers twice.
TEST_F(AnswerFaultTest, TokenEndpointStatusesDuringLoginAndRenewal) {
  struct Case {
    json fault;
    std::string says;
    int requests;  // to the faulty path
    bool renewal;  // a renewal (the same token request as a login's, with the refresh grant)
  };
  const std::string unavailable = "oauth2: cannot fetch token: 503 Service Unavailable";
  const std::vector<Case> cases = {
      {{{"path_suffix", "/token"}, {"status", 503}, {"retry_after", 1}, {"times", 2}}, unavailable, 2, false},
      {{{"path_suffix", "/token"},
        {"status", 429},
        {"retry_after", 0},
        {"body", {{"error", "slow_down"}}},
        {"times", 2}},
       "oauth2: \"slow_down\"",
       2,
       false},
      {{{"path_suffix", "/token"}, {"status", 500}, {"body", "<html>proxy error</html>"}, {"times", 2}},
       "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: <html>proxy error</html>",
       2,
       false},
      {{{"path_suffix", "/openid-configuration"}, {"status", 502}}, "502", 1, false},
      {{{"path_suffix", "/token"}, {"status", 503}, {"times", 2}}, unavailable, 2, true},
      {{{"path_suffix", "/openid-configuration"}, {"status", 429}, {"retry_after", 1}}, "429", 1, true},
  };
  bool logged_in_for_renewal = false;
  for (const Case& c : cases) {
    if (c.renewal && !logged_in_for_renewal) {
      ASSERT_NO_FATAL_FAILURE(LoginWithExpiringToken());
      logged_in_for_renewal = true;
    }
    SCOPED_TRACE((c.renewal ? "renewal " : "login ") + c.fault.dump());
    ASSERT_NO_FATAL_FAILURE(Control("/_fake/authn/faults", json::array({c.fault})));
    const auto before = FilesUnder(Folder());
    fake_.ResetStats();
    auto r = c.renewal ? orbika_.Run({"tarsel", "models"}) : orbika_.Run(kLogin);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err.rfind(c.renewal ? "failed to retrieve valid tokens: " : "failed to complete non-interactive login flow: ",
                    0),
        0u)
        << r.err;
    EXPECT_TRUE(Contains(r.err, c.says));
    const std::string path = c.fault["path_suffix"] == "/token"
                                 ? std::string(kTokenPath)
                                 : "/realms/orbika-customer/.well-known/openid-configuration";
    EXPECT_EQ(PathCount(path), c.requests) << fake_.Stats().dump();
    EXPECT_EQ(FilesUnder(Folder()), before);
    ASSERT_NO_FATAL_FAILURE(Control("/_fake/authn/faults", json::array()));
  }
  // The refresh token was not used up by the refused attempts.
  auto r = orbika_.Run({"tarsel", "models"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The IAM service's statuses are the one line `find` prints.
TEST_F(AnswerFaultTest, IamServiceStatuses) {
  for (auto [status, line] : std::vector<std::pair<int, std::string>>{
           {429, "429 Too Many Requests\n"}, {502, "502 Bad Gateway\n"}, {503, "503 Service Unavailable\n"}}) {
    fake_.PatchConfig({{"iam_status", status}});
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run({"iam", "resourcegroup", "find"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(FilesUnder(Folder()), before);
  }
}

// The model services' answers are never repeated, Retry-After or not: the
// status and body are reported at once.
TEST_F(AnswerFaultTest, ModelServiceStatusesWithRetryAfterAreReportedAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string service;
    int status;
  };
  for (const Case& c :
       std::vector<Case>{{{"tarsel", "models"}, "tarsel", 429}, {{"tarsel", "shared"}, "tarselshared", 503}}) {
    SCOPED_TRACE(c.status);
    fake_.SetTarselFaults(json::array({{{"service", c.service},
                                        {"status", c.status},
                                        {"retry_after", 30},
                                        {"body", {{"error", "later"}}},
                                        {"times", 4}}}));
    fake_.ClearTarselRequests();
    const auto started = std::chrono::steady_clock::now();
    auto r = orbika_.Run(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20)) << "the Retry-After was waited for";
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "API error " + std::to_string(c.status) + ": {\"error\":\"later\"}\n");
    EXPECT_EQ(fake_.TarselRequests().size(), 1u);
  }
}

// ---- Answers cut short ----

// Fewer body bytes than announced: a read is repeated and succeeds; a create
// is not repeated (it may have happened), and the user is told it failed.
TEST_F(AnswerFaultTest, ControlPlaneAnswersWithFewerBytesThanAnnounced) {
  fake_.PatchConfig({{"kcp_faults", {{{"method", "POST"}, {"truncate_body", true}}}}});
  auto created = orbika_.Run(kCreateDisk);
  EXPECT_EQ(created.exit_code, 255);
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(Count(created.err, "\n"), 1u) << created.err;
  EXPECT_FALSE(Stored("compute.orbikalabs.net", "v1alpha1", "Disk", "d1").is_null())
      << "the fake served the create before cutting its answer";

  fake_.PatchConfig({{"kcp_faults", {{{"method", "GET"}, {"path_suffix", "/disks"}, {"truncate_body", true}}}}});
  auto listed = orbika_.Run({"compute", "disk", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(Contains(listed.out, "d1"));
  EXPECT_EQ(listed.err, "");
}

// A TLS stream that ends in the middle of an answer (no closing alert): the
// proxy passes the connection's bytes up to shortly before the end of the
// answer, then closes both sides. (The control plane's client spreads one
// command over several connections; its cut answers are the kcp_faults case
// above, and the store's are in storage_copy_faults_test.cpp.)
TEST_F(AnswerFaultTest, TlsStreamEndedMidAnswer) {
  TcpProxy proxy(fake_.port());
  ASSERT_NE(proxy.port(), 0);
  const std::string through = "localhost:" + std::to_string(proxy.port());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> point;
    std::string err;  // standard error of the run whose first connection was cut
  };
  const std::vector<Case> cases = {
      // The model service's client tries a GET again after a failure without
      // an answer.
      {"model service",
       {"tarsel", "models"},
       [&] { orbika_.env()["ORBIKA_TARSEL_URL"] = "https://tarsel." + through + "/api/v1beta1"; },
       "warning: attempt 1 of 4 failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.point();
    // One whole run first, to learn how many bytes its answers take.
    const int64_t start = proxy.bytes_to_client();
    auto whole = orbika_.Run(c.args);
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const int64_t size = proxy.bytes_to_client() - start;
    ASSERT_GT(size, 200);

    const auto before = FilesUnder(Folder());
    const int cuts = proxy.cuts();
    proxy.CutAfterServerBytes(size - 60, 1);
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(proxy.cuts(), cuts + 1) << "the fault never happened";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, whole.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    }
    EXPECT_EQ(FilesUnder(Folder()), before);
  }
}

// The log stream's TLS connection ends part-way: the entries before the cut
// are printed, then one error line.
TEST_F(AnswerFaultTest, LogStreamEndedMidAnswer) {
  fake_.SetLogEntries(json::array(), 200);
  TcpProxy proxy(fake_.logging_port());
  ASSERT_NE(proxy.port(), 0);
  orbika_.env()["ORBIKA_LOGGING_TARGET"] = "logging.localhost:" + std::to_string(proxy.port());
  auto whole = orbika_.Run({"logs", "read", "--limit", "200"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_EQ(Count(whole.out, "\n"), 200u);
  const int64_t size = proxy.bytes_to_client();

  const auto before = FilesUnder(Folder());
  proxy.CutAfterServerBytes(size / 2, 1);
  auto r = orbika_.Run({"logs", "read", "--limit", "200"});
  EXPECT_EQ(proxy.cuts(), 1);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_LT(Count(r.out, "\n"), 200u);
  EXPECT_EQ(whole.out.rfind(r.out, 0), 0u) << "the entries before the cut, in order";
  EXPECT_EQ(r.err.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.err;
  EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
  EXPECT_EQ(FilesUnder(Folder()), before);
}

// ---- Connections reset after the request was read (the services not
// covered by tests/e2e/duplicate_request_test.cpp) ----

TEST_F(AnswerFaultTest, ResetAfterTheRequestWasRead) {
  struct Case {
    std::string name;
    json fault;
    std::vector<std::string> args;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"IAM lookup", {{"host", "iam-service"}}, {"iam", "resourcegroup", "find"}, "request failed: "},
      {"issuer discovery at login",
       {{"host", "authn"}, {"path_suffix", "/openid-configuration"}},
       kLogin,
       "failed to complete non-interactive login flow: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.PatchConfig({{"connection_faults", json::array({c.fault})}});
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.head, 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(FilesUnder(Folder()), before);
    EXPECT_EQ(FakeConfig()["connection_faults"], json::array()) << "the fault never happened";
    fake_.PatchConfig({{"connection_faults", json::array()}});
  }
}

// ---- Refresh tokens the issuer no longer honours ----

TEST_F(AnswerFaultTest, ExpiredOrRevokedRefreshTokenAsksForALogin) {
  for (const std::string state : {"expired", "revoked"}) {
    SCOPED_TRACE(state);
    // The control plane's client renews when the ID token runs out.
    fake_.PatchConfig({{"id_token_lifetime_seconds", 5}});
    ASSERT_NO_FATAL_FAILURE(LoginWithExpiringToken());
    ASSERT_NO_FATAL_FAILURE(Control("/_fake/authn/refresh-tokens", {{"state", state}}));
    const auto before = FilesUnder(Folder());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"tarsel", "models"}, {"compute", "disk", "list"}}) {
      SCOPED_TRACE(json(args).dump());
      auto r = orbika_.Run(args);
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(r.out, "");
      // One renewal, one text: the control plane says what to do too.
      EXPECT_TRUE(Contains(r.err, args[0] == "compute"
                                      ? "failed to renew the ID token: the login has expired or was ended, run "
                                        "`orbika login` again: oauth2: \"invalid_grant\""
                                      : "failed to obtain valid tokens: the login has expired or was ended, run "
                                        "`orbika login` again: oauth2: \"invalid_grant\""))
          << r.err;
      EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
      EXPECT_EQ(FilesUnder(Folder()), before);
    }
    // A new login mends it.
    fake_.PatchConfig({{"access_token_lifetime_seconds", 300}, {"id_token_lifetime_seconds", 300}});
    ASSERT_EQ(orbika_.Run(kLogin).exit_code, 0);
    auto r = orbika_.Run({"tarsel", "models"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

// ---- Interrupts while waiting ----

// The binary with its standard input on a FIFO that it holds open itself, so
// a prompt waits for ever unless interrupted; SIGINT after `after`.
ProcessResult RunWithOpenInput(OrbikaRunner& orbika, const std::vector<std::string>& args, const std::string& fifo,
                               milliseconds after, ProcessOptions options = {}) {
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" <>\"$ORBIKA_TEST_FIFO\"", ORBIKA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : orbika.env()) options.env.emplace(k, v);
  options.env["ORBIKA_TEST_FIFO"] = fifo;
  options.signal_after = std::make_pair(after, SIGINT);
  options.timeout = seconds(30);
  return RunProcess(argv, options);
}

TEST_F(AnswerFaultTest, InterruptDuringARetryAfterWait) {
  fake_.PatchConfig(
      {{"kcp_faults", {{{"method", "GET"}, {"path_suffix", "/disks"}, {"status", 503}, {"retry_after", 30}}}}});
  const auto before = FilesUnder(Folder());
  ProcessOptions options;
  options.signal_after = std::make_pair(milliseconds(3000), SIGINT);
  const auto started = std::chrono::steady_clock::now();
  auto r = orbika_.Run({"compute", "disk", "list"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(PathCount("/clusters/root:acme/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/disks"), 1)
      << "the wait had begun";
  EXPECT_EQ(FilesUnder(Folder()), before);
}

TEST_F(AnswerFaultTest, InterruptAtTheBucketDeletionPrompt) {
  const std::string fifo = (orbika_.home().path() / "input").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto before = FilesUnder(Folder());
  fake_.ResetStats();
  auto r = RunWithOpenInput(orbika_, {"storage", "bucket", "delete", "photos", "--purge"}, fifo, milliseconds(2000));
  EXPECT_FALSE(r.timed_out) << "the prompt ignored the interrupt";
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out,
            "This will delete all objects and data in the bucket. The operation cannot be undone. Do you want to "
            "proceed (y/n)?\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fake_.Stats()["total"], 0) << "nothing is sent before the answer";
  EXPECT_EQ(FilesUnder(Folder()), before);
}

}  // namespace
}  // namespace orbika::testing
