// The logging service's wire format checked against a second gRPC
// implementation: the Node client of tests/peers reading from the fake
// platform's logging service, and the real binary reading from the Node
// server, which records the exact request bytes it received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/logged_in.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kNpmDir = ORBIKA_SOURCE_DIR "/build/npm";
const std::string kPeers = ORBIKA_SOURCE_DIR "/tests/peers";

bool NodePeersInstalled() {
  return std::filesystem::exists(kNpmDir + "/node_modules/@grpc/grpc-js") &&
         std::filesystem::exists(kNpmDir + "/node_modules/@grpc/proto-loader");
}

// Both sides serve these: labels out of key order and with keys an object
// would reorder, an entry without a resource and with an empty payload, and
// text beyond ASCII with characters JSON escapes.
const json kEntries = json::parse(R"([
  {"logName": "app", "payloadText": "started", "timestamp": "2026-03-01T10:00:00Z",
   "monitoredResource": {"monitoredResourceType": "vm",
                         "labels": {"zone": "eu-1", "name": "web-1", "9": "y", "10": "x"}}},
  {"logName": "app", "payloadText": ""},
  {"payloadText": "Grüße, 日本語 \"q\"\t✓", "monitoredResource": {"monitoredResourceType": "vm"}}
])");

// The entries as printed, defaults left out.
const json kPrinted = json::parse(R"([
  {"logName": "app", "payloadText": "started", "timestamp": "2026-03-01T10:00:00Z",
   "monitoredResource": {"monitoredResourceType": "vm",
                         "labels": {"zone": "eu-1", "name": "web-1", "9": "y", "10": "x"}}},
  {"logName": "app"},
  {"payloadText": "Grüße, 日本語 \"q\"\t✓", "monitoredResource": {"monitoredResourceType": "vm"}}
])");

const std::string kFirst = "started\n";
const std::string kSecond = "\n";
const std::string kThird = "Grüße, 日本語 \"q\"\t✓\n";

// `orbika logs read --json` of kEntries, byte for byte.
const std::string kFirstJson = R"({
  "logName": "app",
  "payloadText": "started",
  "timestamp": "2026-03-01T10:00:00Z",
  "monitoredResource": {
    "monitoredResourceType": "vm",
    "labels": {
      "10": "x",
      "9": "y",
      "name": "web-1",
      "zone": "eu-1"
    }
  }
}
)";
const std::string kSecondJson = "{\n  \"logName\": \"app\"\n}\n";
const std::string kThirdJson = R"({
  "payloadText": "Grüße, 日本語 \"q\"\t✓",
  "monitoredResource": {
    "monitoredResourceType": "vm"
  }
}
)";

// Splits a run of indented JSON documents: each ends with a line that is "}"
// or "{}" (nested objects are indented).
std::vector<json> JsonDocuments(const std::string& text) {
  std::vector<json> documents;
  std::istringstream lines(text);
  std::string line;
  std::string document;
  while (std::getline(lines, line)) {
    document += line + "\n";
    if (line == "}" || line == "{}") {
      documents.push_back(json::parse(document));
      document.clear();
    }
  }
  EXPECT_EQ(document, "") << "text after the last document";
  return documents;
}

// The Node logging server of tests/peers serving kEntries with the fake's
// certificate; `extra` are its options (a status to fail with).
class NodeLoggingServer {
 public:
  NodeLoggingServer(const std::string& tls_dir, const std::vector<std::string>& extra = {}) {
    WriteFile(dir_ / "entries.json", json{{"entries", kEntries}}.dump());
    std::vector<std::string> argv = {"node",  kPeers + "/logging-server.mjs", kNpmDir,
                                     tls_dir, dir_ / "entries.json",          dir_ / "requests.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<BackgroundProcess>(argv);
    auto line = process_->WaitForLine("listening on ");
    if (!line) throw std::runtime_error("the Node logging server did not start");
    port_ = std::stoi(*line);
  }

  std::string target() const { return "logging.localhost:" + std::to_string(port_); }

  // The calls received so far, in order.
  std::vector<json> Requests() const {
    std::vector<json> requests;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) requests.push_back(json::parse(line));
    return requests;
  }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

// The fake platform with its logging service, and the real binary logged in
// to it as alice (organization acme).
class LogsPeerTest : public LoggedInTest {
 protected:
  LogsPeerTest() {
    // The custom galaxy is only valid with a region.
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
  }

  void SetUp() override {
    if (!NodePeersInstalled()) GTEST_SKIP() << "@grpc/grpc-js is not installed (run scripts/setup)";
    LoggedInTest::SetUp();
  }

  // The fake's certificate and key, which name logging.localhost too.
  std::string tls_dir() const { return std::filesystem::path(fake_.ca_file()).parent_path().string(); }

  ProcessResult RunNodeClient(const std::string& token, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {
        "node", kPeers + "/logging-client.mjs", kNpmDir, fake_.logging_target(), fake_.ca_file(), token};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
};

// What the fake records of a Read the Node client sent, every field present.
json ReadRequest(const json& fields) {
  json request = {{"query", ""},
                  {"limit", 0},
                  {"start", ""},
                  {"end", ""},
                  {"since", ""},
                  {"reverse", false},
                  {"resourceGroupPath", ""},
                  {"resourceName", ""},
                  {"org", ""}};
  request.update(fields);
  return request;
}

json TailRequest(const json& fields) {
  json request = {{"query", ""},        {"limit", 0}, {"start", ""}, {"resourceGroupPath", ""},
                  {"resourceName", ""}, {"org", ""}};
  request.update(fields);
  return request;
}

TEST_F(LogsPeerTest, NodeClientReadsTheFakeService) {
  fake_.SetLogEntries(kEntries);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    json behaviour;   // of the fake during the call
    bool bad_token;   // sends a token the issuer never made
    std::string out;  // the text output; with --json the documents are compared with `printed`
    json printed;     // the entries --json should print
    std::string err;
    json request;  // what the fake recorded of it
    std::string request_hex;
  };
  const std::vector<Case> cases = {
      {"read, every request field the fake knows",
       {"Read", "--query", "q", "--limit", "10", "--start", "2026-03-01T00:00:00Z", "--end", "2026-03-02T00:00:00Z",
        "--since", "2h", "--resource-name", "web-1", "--resource-group-path", "/", "--org", "acme"},
       json::object(),
       false,
       kFirst + kSecond + kThird,
       nullptr,
       "",
       ReadRequest({{"query", "q"},
                    {"limit", 10},
                    {"start", "2026-03-01T00:00:00Z"},
                    {"end", "2026-03-02T00:00:00Z"},
                    {"since", "2h"},
                    {"resourceName", "web-1"},
                    {"resourceGroupPath", "/"},
                    {"org", "acme"}}),
       "0a0171100a1a14323032362d30332d30315430303a30303a30305a2214323032362d30332d30325430303a30303a30305a"
       "2a0232683a012f42057765622d314a0461636d65"},
      {"read reversed as JSON",
       {"Read", "--reverse", "--resource-group-path", "/", "--org", "acme", "--json"},
       json::object(),
       false,
       "",
       json::array({kPrinted[2], kPrinted[1], kPrinted[0]}),
       "",
       ReadRequest({{"reverse", true}, {"resourceGroupPath", "/"}, {"org", "acme"}}),
       "30013a012f4a0461636d65"},
      {"tail up to its limit as JSON",
       {"Tail", "--limit", "2", "--query", "q", "--start", "s", "--resource-name", "n", "--resource-group-path", "/a",
        "--org", "acme", "--json"},
       json::object(),
       false,
       "",
       json::array({kPrinted[0], kPrinted[1]}),
       "",
       TailRequest({{"query", "q"},
                    {"limit", 2},
                    {"start", "s"},
                    {"resourceName", "n"},
                    {"resourceGroupPath", "/a"},
                    {"org", "acme"}}),
       "0a017110021a017322022f612a016e320461636d65"},
      {"a status after the first entry, its message beyond ASCII",
       {"Read", "--org", "acme", "--resource-group-path", "/"},
       {{"fail_code", 9}, {"fail_message", "état: « plein » 100%"}, {"fail_after", 1}},
       false,
       kFirst,
       nullptr,
       "code 9: état: « plein » 100%\n",
       ReadRequest({{"resourceGroupPath", "/"}, {"org", "acme"}}),
       "3a012f4a0461636d65"},
      {"a token the issuer never made",
       {"Tail", "--org", "acme"},
       json::object(),
       true,
       "",
       nullptr,
       "code 16: missing or invalid bearer token\n",
       TailRequest({{"org", "acme"}}),
       "320461636d65"},
      {"an organization the user is not in",
       {"Read", "--org", "beta"},
       json::object(),
       false,
       "",
       nullptr,
       "code 7: user alice may not read logs of organization beta\n",
       ReadRequest({{"org", "beta"}}),
       "4a0462657461"},
  };
  const std::string token = AccessToken();
  ASSERT_NE(token, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetLoggingBehaviour(c.behaviour);
    fake_.ClearLoggingRequests();
    auto r = RunNodeClient(c.bad_token ? "not-a-token" : token, c.args);
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.printed.is_null()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(json(JsonDocuments(r.out)), c.printed) << r.out;
    }
    auto requests = fake_.LoggingRequests();
    ASSERT_EQ(requests.size(), 1u) << json(requests).dump();
    EXPECT_EQ(requests[0]["method"], c.args[0]);
    EXPECT_EQ(requests[0]["request"], c.request);
    EXPECT_EQ(requests[0]["request_hex"], c.request_hex);
    EXPECT_EQ(requests[0]["authorization"], "Bearer " + (c.bad_token ? std::string("not-a-token") : token));
  }
}

TEST_F(LogsPeerTest, BinaryRequestsAndPrintsAsTheNodeServerSeesThem) {
  NodeLoggingServer node(tls_dir());
  orbika_.env()["ORBIKA_LOGGING_TARGET"] = node.target();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string method;
    // The request as the Node server received it: fields in number order,
    // nothing for a default value. resourceGroupPath "/" and org "acme" come
    // from the session (3a 01 2f, 4a 04 "acme" in a ReadCommand; 22 01 2f,
    // 32 04 "acme" in a TailCommand).
    std::string request_hex;
    bool deadline;  // a Tail carries one of 15 minutes, a Read none
  };
  const std::vector<Case> cases = {
      {{"logs", "read"}, kFirst + kSecond + kThird, "Read", "10643a012f4a0461636d65", false},
      {{"logs", "read", "--json"}, kFirstJson + kSecondJson + kThirdJson, "Read", "10643a012f4a0461636d65", false},
      {{"logs", "read", "--reverse", "--limit", "5", "-n", "web", "q"},
       kThird + kSecond + kFirst,
       "Read",
       "0a0171100530013a012f42037765624a0461636d65",
       false},
      {{"logs", "read", "--limit", "0", "--start", "2026-03-01T00:00:00Z", "--end", "1772323200000000000", "--since",
        "2h"},
       kFirst + kSecond + kThird,
       "Read",
       "1a14323032362d30332d30315430303a30303a30305a2213313737323332333230303030303030303030302a0232683a012f"
       "4a0461636d65",
       false},
      {{"logs", "tail", "--limit", "2", "--json"}, kFirstJson + kSecondJson, "Tail", "100222012f320461636d65", true},
      {{"logs", "tail", "--start", "2026-03-01T00:00:00Z", "-n", "web-1", "q"},
       kFirst + kSecond + kThird,
       "Tail",
       "0a017110641a14323032362d30332d30315430303a30303a30305a22012f2a057765622d31320461636d65",
       true},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = orbika_.Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto requests = node.Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    const json& got = requests[seen++];
    EXPECT_EQ(got["method"], c.method);
    EXPECT_EQ(got["request_hex"], c.request_hex) << got["request"].dump();
    EXPECT_EQ(got["authorization"], "Bearer " + AccessToken());
    if (c.deadline) {
      ASSERT_TRUE(got["deadline_seconds"].is_number()) << got.dump();
      EXPECT_GT(got["deadline_seconds"].get<double>(), 800);
      EXPECT_LE(got["deadline_seconds"].get<double>(), 900);
    } else {
      EXPECT_TRUE(got["deadline_seconds"].is_null()) << got.dump();
    }
  }
}

TEST_F(LogsPeerTest, BinaryReportsTheNodeServersStatus) {
  struct Case {
    std::vector<std::string> server_options;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The status follows an entry, in trailers after the messages.
      {{"--fail-code", "7", "--fail-after", "1", "--fail-message", "access to «acme» denied: 100%"},
       {"logs", "read"},
       kFirst,
       "rpc error: code = PermissionDenied desc = access to «acme» denied: 100%\n"},
      // The status is all there is: a trailers-only answer.
      {{"--fail-code", "8", "--fail-message", "quota of reads spent"},
       {"logs", "tail"},
       "",
       "rpc error: code = ResourceExhausted desc = quota of reads spent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    NodeLoggingServer node(tls_dir(), c.server_options);
    orbika_.env()["ORBIKA_LOGGING_TARGET"] = node.target();
    auto r = orbika_.Run(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(node.Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace orbika::testing
