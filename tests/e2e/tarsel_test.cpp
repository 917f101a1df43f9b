// `orbika tarsel`: the catalogue listings, model instances and API keys of the
// real binary against the fake platform's model services (REST over TLS with
// the test CA, the issuer's tokens). The fake records every request as it
// arrived, so the tests see the exact method, path, headers and body text.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/logged_in.h"
#include "session/kubeconfig.h"
#include "support/free_port.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Checks how commands turn their arguments into REST calls and the answers into text and an exit
// code. A test moves into a resource group with EnterGroup, may plant a catalogue or a canned
// reply in the fake, runs the binary through Tarsel and then reads back what arrived with
// OnlyRequest or ExpectNothingSent. The request record and the call counters live in the fake and
// grow over the whole test, so they must be cleared before a run whose requests are counted. A
// derived fixture shortens the token lifetime, which makes token refreshes countable too.
constexpr const char* kRootMessage =
    "please set your resource group/project with `orbika iam rg cd <resource_group/project>`";
constexpr const char* kNotAvailable = "not available in this environment";
constexpr const char* kTokenPath = "/realms/orbika-customer/protocol/openid-connect/token";

// Whitespace-separated fields of each line of a table.
std::vector<std::vector<std::string>> Fields(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Extraction splits at any run of blanks, so column padding disappears. An empty cell
    // disappears with it, and a cell with blanks in it becomes several fields.
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // A blank line still adds an empty entry, so indexes match the lines: 0 is the heading, 1 the
    // underline and 2 the first row.
    out.push_back(fields);
  }
  return out;
}

// The lines of a table, its rows (after the two heading lines) sorted.
std::vector<std::string> LinesWithRowsSorted(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The two heading lines stay in place. The size check also keeps begin() + 2 inside the vector
  // when the output is a single message line.
  if (lines.size() > 2) std::sort(lines.begin() + 2, lines.end());
  return lines;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The body text of the fake's JSON errors, as the client receives it.
std::string ErrorBody(const std::string& error, const std::string& description) {
  // nlohmann::json sorts its keys, and dump() without an indent adds no blanks, which gives
  // {"error":"not_found","error_description":"..."}. Tests compare this text exactly with what the
  // command prints.
  return json{{"error", error}, {"error_description", description}}.dump();
}

// Shared ground for the tests: a logged-in user, the fake's request record, and shorthands that
// keep each test to its arguments and expectations.
class TarselTest : public LoggedInTest {
 protected:
  explicit TarselTest(const json& config = AliceInAcme()) : LoggedInTest(config) {
    // The custom galaxy is valid only with a storage region.
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
  }

  // Settings in `options` are handed over for this one run, while changes to orbika_.env() stay
  // for the rest of the test.
  ProcessResult Tarsel(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), "tarsel");
    return orbika_.Run(args, options);
  }

  // Creates the resource groups along `path` ("/team-a/dev") and moves into
  // the last; the fake's records start empty afterwards.
  void EnterGroup(const std::string& path) {
    // The walk starts at the current group, not at the root: the slash in front only yields an
    // empty part, which is skipped. "/team-a/dev" splits into "", "team-a" and "dev". Each group
    // is created inside the one entered before it, so the move must come before the next creation.
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
      if (part.empty()) continue;
      auto created = orbika_.Run({"iam", "resourcegroup", "create", part});
      ASSERT_EQ(created.exit_code, 0) << created.err;
      auto moved = orbika_.Run({"iam", "resourcegroup", "cd", part});
      ASSERT_EQ(moved.exit_code, 0) << moved.err;
    }
    // Drops the traffic of the iam commands, so that a test can expect a total of 0 from here on.
    Forget();
  }

  void BackToRoot() {
    auto moved = orbika_.Run({"iam", "resourcegroup", "cd", "/"});
    ASSERT_EQ(moved.exit_code, 0) << moved.err;
    Forget();
  }

  // Empties the fake's request record and counters.
  void Forget() {
    // There are two separate records: the requests to the model services and the counters behind
    // Stats(). A test that looks only at the requests clears just the first.
    fake_.ClearTarselRequests();
    fake_.ResetStats();
  }

  // The one request the model services received (a test failure when there
  // were others).
  json OnlyRequest() {
    // Reading does not empty the record, so loops clear it before each run. With no request at all
    // this returns an empty object, whose members read as null, so the caller's comparisons fail
    // in the ordinary way.
    auto requests = fake_.TarselRequests();
    EXPECT_EQ(requests.size(), 1u) << json(requests).dump(2);
    return requests.empty() ? json::object() : requests.back();
  }

  void ExpectNothingSent() {
    // Covers the model services only. Token refreshes do not show here; tests look for those in
    // Stats() or PathCount.
    auto requests = fake_.TarselRequests();
    EXPECT_TRUE(requests.empty()) << json(requests).dump(2);
  }

  // What every request of the REST client carries.
  void ExpectClientHeaders(const json& request) {
    EXPECT_EQ(request["organization"], "acme");
    EXPECT_EQ(request["authorization"], "Bearer " + AccessToken());
    // Expected on GET and DELETE as well, although they carry no body.
    EXPECT_EQ(request["content_type"], "application/json");
    EXPECT_EQ(request["accept"], "application/json");
  }

  // A canned answer of `service` for the next request whose path ends with
  // `path_suffix`.
  void Answer(const std::string& service, const std::string& path_suffix, int status, const json& body,
              const std::string& content_type = "") {
    // Must be called before the command runs. Callers pass an empty suffix when the path does not
    // matter.
    json fault{{"service", service}, {"path_suffix", path_suffix}, {"status", status}};
    // A null body leaves the member out, which is not the same as answering with the JSON text
    // null; a test that wants that passes the string "null". A string is sent as it is, so it can
    // also hold HTML or broken JSON.
    if (!body.is_null()) fault["body"] = body;
    if (!content_type.empty()) fault["content_type"] = content_type;
    fake_.SetTarselFaults(json::array({fault}));
  }
};

TEST_F(TarselTest, WrongArgumentCountsAreRefusedBeforeAnythingIsSent) {
  EnterGroup("/team-a");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Flags and their values do not count as arguments: `mi create a b -m m -s s` has two. The
  // listings differ: `models`, `sizes` and `mi ls` accept one spare argument, `shared` and `apikey
  // list` accept none.
  const Case cases[] = {
      {{"models", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"sizes", "list", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"shared", "list"}, "accepts at most 0 arg(s), received 1"},
      {{"mi", "create", "a", "b", "-m", "m", "-s", "s"}, "accepts 1 arg(s), received 2"},
      {{"mi", "create", "-m", "m", "-s", "s"}, "accepts 1 arg(s), received 0"},
      {{"mi", "ls", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"mi", "delete", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"mi", "update", "a", "b", "-s", "cpu-small"}, "accepts 1 arg(s), received 2"},
      {{"mi", "stop", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"mi", "start", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"mi", "logs", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"mi", "logs"}, "accepts 1 arg(s), received 0"},
      {{"apikey", "create", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"apikey", "list", "a"}, "accepts at most 0 arg(s), received 1"},
      {{"apikey", "delete", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    auto r = Tarsel(c.args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // One check after the loop is enough, because the record would hold a request from any of the
  // runs.
  ExpectNothingSent();
  // Not even the tokens were looked at.
  EXPECT_EQ(fake_.Stats()["total"], 0) << fake_.Stats().dump();
}

TEST_F(TarselTest, ModelsShowHandleLicenseAndDefaultSize) {
  // The second model has no default size and a description that the table does not show.
  fake_.SetTarselCatalogue(ordered_json{
      {"models",
       {{"m1", {{"handle", "org/model-one"}, {"license", "apache-2.0"}, {"default_size", "small"}}},
        {"m2", {{"handle", "org/model-two-long"}, {"description", "no default size"}, {"license", "mit"}}}}}});
  // One ignored argument, and the two-word alias as a single argument.
  for (std::vector<std::string> args : {std::vector<std::string>{"models"}, {"models", "list"}, {"models ls"}}) {
    SCOPED_TRACE(json(args).dump());
    // OnlyRequest expects exactly one request, so the one from the previous round has to go first.
    Forget();
    auto r = Tarsel(args);
    // A column is as wide as its longest cell plus two blanks: "org/model-two-long" has 18
    // characters, so LICENSE starts at column 21. The missing default size leaves the padding
    // behind "mit" in place, 3 + 9 = 12 characters.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Rows come in no particular order.
    EXPECT_EQ(LinesWithRowsSorted(r.out), (std::vector<std::string>{
                                              "HANDLE              LICENSE     DEFAULT_SIZE",
                                              "------              -------     ------------",
                                              "org/model-one       apache-2.0  small",
                                              "org/model-two-long  mit         ",
                                          }))
        << r.out;
    // Splitting into lines loses the closing line feed, so it is checked on the raw text.
    EXPECT_TRUE(r.out.ends_with("\n"));
    json request = OnlyRequest();
    EXPECT_EQ(request["service"], "tarsel");
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/api/v1beta1/models");
    // The record shows a request without a body as null, not as an empty string.
    EXPECT_EQ(request["body"], nullptr);
    ExpectClientHeaders(request);
  }
}

TEST_F(TarselTest, SizesAreSortedByKeyWithAvailabilityAndANullEntry) {
  // Sent in the order b, a, c; the rows follow the keys, not the names.
  fake_.SetTarselCatalogue(
      ordered_json{{"sizes",
                    {{"b",
                      {{"name", "alpha"},
                       {"description", "listed second"},
                       {"cpu", "8"},
                       {"memory", "32Gi"},
                       {"gpu", "1"},
                       {"available", true}}},
                     {"a", {{"name", "zeta"}, {"description", "listed first"}, {"cpu", "4"}, {"memory", "16Gi"}}},
                     {"c", nullptr}}}});
  auto r = Tarsel({"sizes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Key "a" carries the name zeta and key "b" the name alpha, so sorting by name would swap the
  // first two rows. A size without `available` counts as not available. The null entry still gets
  // a row, with its key as the name and the other texts empty.
  EXPECT_EQ(r.out,
            "NAME   CPU  MEMORY  AVAILABLE  DESCRIPTION\n"
            "----   ---  ------  ---------  -----------\n"
            "zeta   4    16Gi    No         listed first\n"
            "alpha  8    32Gi    Yes        listed second\n"
            "c                   No         \n");
  json request = OnlyRequest();
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["path"], "/api/v1beta1/sizes");
  ExpectClientHeaders(request);
}

TEST_F(TarselTest, SharedModelsKeepTheirOrderWithCapabilitiesJoined) {
  fake_.SetTarselCatalogue(
      ordered_json{{"shared_models",
                    {{{"alias", "zz-chat"},
                      {"description", "chat and tools"},
                      {"capabilities", {"chat", "tools"}},
                      {"license", "apache-2.0"}},
                     {{"alias", "aa-embed"}, {"description", "embeddings"}, {"capabilities", {"embeddings"}}}}}});
  auto r = Tarsel({"shared"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This catalogue is a list, so "zz-chat" stays ahead of "aa-embed" as sent. Capabilities are
  // joined with a comma and no blank, and a missing license leaves its cell empty.
  EXPECT_EQ(r.out,
            "ALIAS     DESCRIPTION     LICENSE     CAPABILITIES\n"
            "-----     -----------     -------     ------------\n"
            "zz-chat   chat and tools  apache-2.0  chat,tools\n"
            "aa-embed  embeddings                  embeddings\n");
  json request = OnlyRequest();
  // Shared models and API keys belong to a second service, whose paths start with /v1beta1 and not
  // with /api/v1beta1.
  EXPECT_EQ(request["service"], "tarselshared");
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["path"], "/v1beta1/models/shared");
  ExpectClientHeaders(request);
}

TEST_F(TarselTest, EmptyListingsPrintTheirTexts) {
  EnterGroup("/team-a");
  fake_.SetTarselCatalogue(
      ordered_json{{"models", ordered_json::object()}, {"sizes", ordered_json::object()}, {"shared_models", {}}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The texts for the three catalogue listings have no closing line feed, those for instances and
  // keys have one. The comparison is exact, so adding or dropping it is a visible change.
  const Case cases[] = {
      {{"models"}, "No models found"},         {{"sizes"}, "No sizes available"},
      {{"shared"}, "No models found"},         {{"mi", "list"}, "No model instances found\n"},
      {{"apikey", "list"}, "No keys found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    auto r = Tarsel(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(TarselTest, AtTheOrganizationRootGroupCommandsSendNothingButKeyDeleteWorks) {
  // A key made in a group, to be deleted from the root.
  EnterGroup("/team-a");
  auto made = Tarsel({"apikey", "create", "k1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto listed = Tarsel({"apikey", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto rows = Fields(listed.out);
  ASSERT_EQ(rows.size(), 3u) << listed.out;
  // Row 2 is the first one after the heading and its underline, and the id is its first field.
  const std::string id = rows[2][0];
  // Also empties the record, so the check after the loop sees nothing of the key's creation and
  // listing.
  BackToRoot();

  const std::vector<std::vector<std::string>> commands = {
      {"mi", "create", "x", "-m", "org/model-one", "-s", "small"},
      {"mi", "list"},
      {"mi", "delete", "x"},
      {"mi", "update", "x", "-s", "small"},
      {"mi", "stop", "x"},
      {"mi", "start", "x"},
      {"mi", "logs", "x"},
      {"apikey", "create", "k2"},
      {"apikey", "list"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(json(args).dump());
    auto r = Tarsel(args);
    EXPECT_EQ(r.exit_code, 255);
    // The whole error stream is compared, so an additional warning or usage text would fail as
    // well.
    EXPECT_EQ(r.err, std::string(kRootMessage) + "\n");
    EXPECT_EQ(r.out, "");
  }
  ExpectNothingSent();

  auto deleted = Tarsel({"apikey", "delete", id});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "");
  json request = OnlyRequest();
  EXPECT_EQ(request["method"], "DELETE");
  // The id alone names the key. With no group in the path there is nothing to refuse at the
  // organization root.
  EXPECT_EQ(request["path"], "/v1beta1/keys/" + id);
  EXPECT_EQ(request["body"], nullptr);
  ExpectClientHeaders(request);
}

TEST_F(TarselTest, InstanceCommandsSendTheirMethodPathAndBody) {
  EnterGroup("/team-a");
  // The group path keeps its own leading slash behind "instances/", hence the double slash.
  const std::string base = "/api/v1beta1/instances//team-a";
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    json body;  // the exact text, or null for none
    std::string out;
  };
  // The cases form one history in the fake, so their order matters: an instance is created before
  // it is updated, stopped or deleted. `my-llm` is left over on purpose for the log check after
  // the loop, whose lines follow from these very cases.
  const Case cases[] = {
      {{"mi", "create", "my-llm", "-m", "mistralai/Mistral-7B-Instruct-v0.3", "-s", "gpu-small"},
       "POST",
       base,
       R"({"hf_token":"","model":"mistralai/Mistral-7B-Instruct-v0.3","name":"my-llm","size":"gpu-small"})",
       "model instance my-llm created in /team-a\n"},
      {{"modelinstance", "new", "llm-2", "--model", "BAAI/bge-small-en-v1.5", "--size", "cpu-small", "--hftoken",
        "hf_abc", "--token", "secret-1"},
       "POST",
       base,
       R"({"hf_token":"hf_abc","model":"BAAI/bge-small-en-v1.5","name":"llm-2","size":"cpu-small","token":"secret-1"})",
       "model instance llm-2 created in /team-a\n"},
      // An empty endpoint token is no token.
      {{"mi", "create", "llm-3", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small", "-t", ""},
       "POST",
       base,
       R"({"hf_token":"","model":"BAAI/bge-small-en-v1.5","name":"llm-3","size":"cpu-small"})",
       "model instance llm-3 created in /team-a\n"},
      {{"mi", "update", "my-llm", "-s", "cpu-small"},
       "PATCH",
       base + "/my-llm",
       R"({"size":"cpu-small"})",
       "model instance my-llm updated\n"},
      {{"mi", "up", "my-llm", "-t", "secret-2", "-u", "hf_new", "-s", "gpu-small"},
       "PATCH",
       base + "/my-llm",
       R"({"hf_token":"hf_new","size":"gpu-small","token":"secret-2"})",
       "model instance my-llm updated\n"},
      {{"mi", "stop", "my-llm"}, "PUT", base + "/my-llm/stop", nullptr, "model instance my-llm stopped\n"},
      {{"mi", "start", "my-llm"}, "PUT", base + "/my-llm/start", nullptr, "model instance my-llm started\n"},
      {{"mi", "p", "llm-2"}, "PUT", base + "/llm-2/stop", nullptr, "model instance llm-2 stopped\n"},
      {{"mi", "st", "llm-2"}, "PUT", base + "/llm-2/start", nullptr, "model instance llm-2 started\n"},
      {{"mi", "delete", "llm-3"}, "DELETE", base + "/llm-3", nullptr, "model instance llm-3 deleted from /team-a\n"},
      {{"mi", "rm", "llm-2"}, "DELETE", base + "/llm-2", nullptr, "model instance llm-2 deleted from /team-a\n"},
      {{"mi", "list"}, "GET", base, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    fake_.ClearTarselRequests();
    auto r = Tarsel(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // An empty expected text means that the output is not compared. Only the `mi list` case uses
    // this.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    json request = OnlyRequest();
    EXPECT_EQ(request["service"], "tarsel");
    EXPECT_EQ(request["method"], c.method);
    EXPECT_EQ(request["path"], c.path);
    // The body is recorded as text, so key order and blanks count too. Creation sends hf_token
    // even when it is empty, but token only when it has a value; an update sends just the values
    // that were given.
    EXPECT_EQ(request["body"], c.body);
    ExpectClientHeaders(request);
  }

  // The logs, as the service keeps them, one line each and a line end.
  for (const char* word : {"logs", "lo"}) {
    SCOPED_TRACE(word);
    fake_.ClearTarselRequests();
    auto r = Tarsel({"mi", word, "my-llm"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each line is a time, then what happened.
    auto lines = Fields(r.out);
    // The cases above add up to eight lines for my-llm: three from its creation, one from the
    // first update, two from the second (size and endpoint token), one from the stop and one from
    // the start. The new hf_token leaves no line.
    ASSERT_EQ(lines.size(), 8u) << r.out;
    auto events = lines;
    // Drops the first field, the time, which differs from run to run.
    for (auto& line : events) line.erase(line.begin());
    EXPECT_EQ(events, (std::vector<std::vector<std::string>>{
                          {"pulling", "model", "mistralai/Mistral-7B-Instruct-v0.3"},
                          {"starting", "on", "size", "gpu-small"},
                          {"ready"},
                          {"resized", "to", "cpu-small"},
                          {"resized", "to", "gpu-small"},
                          {"endpoint", "token", "replaced"},
                          {"stopped"},
                          {"started;", "ready"},
                      }))
        << r.out;
    // Fields ignores line ends, so the closing line feed is checked on the raw text.
    EXPECT_TRUE(r.out.ends_with(" ready\n")) << r.out;
    json request = OnlyRequest();
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], base + "/my-llm/logs");
    EXPECT_EQ(request["body"], nullptr);
  }
}

TEST_F(TarselTest, NestedGroupPathGoesIntoTheRequestPathUnchanged) {
  EnterGroup("/team-a/dev");
  auto created = Tarsel({"mi", "create", "m", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  auto stopped = Tarsel({"mi", "stop", "m"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  auto requests = fake_.TarselRequests();
  // The iam commands are not in this record, and EnterGroup cleared it anyway, so index 0 is the
  // creation and index 1 the stop.
  ASSERT_EQ(requests.size(), 2u);
  // The full group path goes in, not just its last part, again with the double slash; the instance
  // name and the action follow it.
  EXPECT_EQ(requests[0]["path"], "/api/v1beta1/instances//team-a/dev");
  EXPECT_EQ(requests[1]["path"], "/api/v1beta1/instances//team-a/dev/m/stop");
}

TEST_F(TarselTest, NamesAndIdsStayOnePathSegment) {
  EnterGroup("/team-a");
  fake_.ClearTarselRequests();
  for (auto args : {std::vector<std::string>{"mi", "stop", "../other/x"},
                    {"mi", "rm", "a?b#c"},
                    {"apikey", "rm", "../../models/shared"}}) {
    auto r = Tarsel(args);
    EXPECT_NE(r.exit_code, 0) << args[2];  // none of them exists
  }
  // The fake records paths decoded: sent as they were typed, "../" would
  // have been resolved away, "?" begun a query and "#" ended the path.
  auto requests = fake_.TarselRequests();
  // One request for each command shows that the client turns none of these names away itself; the
  // refusals come from the service.
  ASSERT_EQ(requests.size(), 3u);
  // Sent as typed, this path would shrink to /api/v1beta1/instances//other/x/stop and so reach
  // instance x of another group.
  EXPECT_EQ(requests[0]["path"], "/api/v1beta1/instances//team-a/../other/x/stop");
  EXPECT_EQ(requests[1]["path"], "/api/v1beta1/instances//team-a/a?b#c");
  EXPECT_EQ(requests[2]["path"], "/v1beta1/keys/../../models/shared");
}

TEST_F(TarselTest, InstanceListShowsNameTokenReadinessAndEndpoint) {
  EnterGroup("/team-a");
  // alpha gets its own token and stays running, while beta gets none and is stopped. Together they
  // cover both kinds of token and both READY values.
  for (auto args : {std::vector<std::string>{"mi", "create", "alpha", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small",
                                             "-t", "alpha-token"},
                    {"mi", "create", "beta", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small"},
                    {"mi", "stop", "beta"}}) {
    auto r = Tarsel(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Another group's instance is not listed.
  EnterGroup("/team-a/dev");
  auto other = Tarsel({"mi", "create", "gamma", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  // Returns by absolute path, because gamma was made in a group further down. If the listing took
  // in nested groups, gamma would add a fifth line to the output below.
  auto moved = orbika_.Run({"iam", "resourcegroup", "cd", "/team-a"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;

  // The one optional argument is ignored.
  for (std::vector<std::string> args : {std::vector<std::string>{"mi", "list"}, {"mi", "ls", "ignored"}}) {
    SCOPED_TRACE(json(args).dump());
    auto r = Tarsel(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto rows = Fields(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"NAME", "TOKEN", "READY", "ENDPOINT"}));
    std::vector<std::vector<std::string>> instances(rows.begin() + 2, rows.end());
    // Makes the check independent of the order in the table. Vectors compare field by field, so
    // the name decides and alpha comes first.
    std::sort(instances.begin(), instances.end());
    // The endpoint is built from the host, the organization, the group path, the instance name and
    // a closing /v1.
    const std::string endpoints = "https://tarsel." + fake_.host() + "/endpoints/acme/team-a/";
    ASSERT_EQ(instances[0].size(), 4u) << r.out;
    EXPECT_EQ(instances[0], (std::vector<std::string>{"alpha", "alpha-token", "true", endpoints + "alpha/v1"}));
    ASSERT_EQ(instances[1].size(), 4u) << r.out;
    // A token the service made.
    EXPECT_TRUE(std::regex_match(instances[1][1], std::regex("mi-[0-9a-f]{32}"))) << instances[1][1];
    // beta's token cannot be known in advance, so after its form has been checked it is taken from
    // the row itself and only the other fields are really compared.
    EXPECT_EQ(instances[1], (std::vector<std::string>{"beta", instances[1][1], "false", endpoints + "beta/v1"}));
  }
}

TEST_F(TarselTest, UpdateWithoutAnyValueFailsBeforeAnythingIsSent) {
  EnterGroup("/team-a");
  // An empty value counts as not given: `-s "" --token ""` is refused just like no flag at all.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"mi", "update", "my-llm"}, {"mi", "up", "my-llm", "-s", "", "--token", ""}}) {
    SCOPED_TRACE(json(args).dump());
    auto r = Tarsel(args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "at least one of --size, --token, or --hftoken must be provided\n");
  }
  ExpectNothingSent();
  // The check comes before the tokens are looked at.
  EXPECT_EQ(fake_.Stats()["total"], 0) << fake_.Stats().dump();
}

TEST_F(TarselTest, UnknownInstanceOrKeyIsTheServicesNotFound) {
  EnterGroup("/team-a");
  // The service names the group in its message about an instance, but only the id in its message
  // about a key, matching what each request path contains.
  const std::string missing_instance = ErrorBody("not_found", R"(model instance "nope" not found in /team-a)");
  const std::string missing_key = ErrorBody("not_found", R"(API key "00000000-0000-4000-8000-000000000000" not found)");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The client adds nothing but "API error", the status and a colon in front of the service's
  // body, whichever command was run.
  const Case cases[] = {
      {{"mi", "delete", "nope"}, "API error 404: " + missing_instance},
      {{"mi", "update", "nope", "-s", "cpu-small"}, "API error 404: " + missing_instance},
      {{"mi", "stop", "nope"}, "API error 404: " + missing_instance},
      {{"mi", "start", "nope"}, "API error 404: " + missing_instance},
      {{"mi", "logs", "nope"}, "API error 404: " + missing_instance},
      {{"apikey", "delete", "00000000-0000-4000-8000-000000000000"}, "API error 404: " + missing_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    auto r = Tarsel(c.args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }

  // Creating one twice is the service's conflict.
  auto first = Tarsel({"mi", "create", "dup", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The very same arguments as before, so the taken name is the only reason for the refusal.
  auto second = Tarsel({"mi", "create", "dup", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small"});
  EXPECT_EQ(second.exit_code, 255);
  EXPECT_EQ(second.err,
            "API error 409: " + ErrorBody("conflict", R"(model instance "dup" already exists in /team-a)") + "\n");
}

TEST_F(TarselTest, ServerErrorsAreReportedWithTheirBody) {
  EnterGroup("/team-a");
  struct Case {
    std::vector<std::string> args;
    std::string service;
    json body;
    std::string err;
  };
  // A JSON body is shown as compact text and plain text loses the blanks and line feeds around it:
  // "  database down \n" becomes "database down". Without a body the line still ends with a colon
  // and a blank.
  const Case cases[] = {
      {{"models"}, "tarsel", json{{"error", "internal"}}, R"(API error 500: {"error":"internal"})"},
      {{"sizes"}, "tarsel", nullptr, "API error 500: "},
      {{"mi", "create", "x", "-m", "m", "-s", "s"}, "tarsel", "  database down \n", "API error 500: database down"},
      {{"mi", "stop", "x"}, "tarsel", nullptr, "API error 500: "},
      {{"shared"}, "tarselshared", json{{"error", "internal"}}, R"(API error 500: {"error":"internal"})"},
      {{"apikey", "create", "k"}, "tarselshared", nullptr, "API error 500: "},
      {{"apikey", "list"}, "tarselshared", json{{"error", "internal"}}, R"(API error 500: {"error":"internal"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    // The canned answer serves one request only. A client that tried again after a 500 would get
    // the fake's real answer, and the expected text would not match.
    Answer(c.service, "", 500, c.body);
    auto r = Tarsel(c.args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A successful answer that is not what the command reads (a maintenance
// page, plain text, nothing, null, the wrong types) is an error that says
// what came back; nothing is printed as if the service had nothing to list.
TEST_F(TarselTest, SuccessfulAnswersThatAreNoAnswersAreErrors) {
  EnterGroup("/team-a");
  // `member` tells which wrong type can be built for a command: the same bad value would be a good
  // one for another command.
  struct Command {
    std::vector<std::string> args;
    std::string service;
    std::string member;  // what the command reads of the answer
  };
  const Command commands[] = {
      {{"models"}, "tarsel", "models"},
      {{"sizes"}, "tarsel", "sizes"},
      {{"shared"}, "tarselshared", "shared_models"},
      {{"mi", "list"}, "tarsel", "instances"},
      {{"apikey", "list"}, "tarselshared", "api_keys"},
      {{"mi", "create", "x", "-m", "m", "-s", "s"}, "tarsel", "message"},
      {{"mi", "update", "x", "-s", "s"}, "tarsel", "message"},
      {{"mi", "stop", "x"}, "tarsel", "message"},
      {{"mi", "start", "x"}, "tarsel", "message"},
      {{"mi", "logs", "x"}, "tarsel", "message"},
      {{"mi", "delete", "x"}, "tarsel", "message"},
      {{"apikey", "create", "k"}, "tarselshared", "token"},
  };
  struct Reply {
    std::string body;
    std::string content_type;
    std::string says;  // besides "unexpected answer to "
  };
  // Builds seven replies for a command, so the twelve commands below make 84 runs. All but the
  // last reply are the same for every command.
  auto answers = [](const std::string& member) {
    // A member of the wrong type: a list for a map, a map for a list or text.
    const bool list = member == "shared_models" || member == "api_keys";
    const bool text = member == "message" || member == "token";
    // The wrong value depends on what the command reads: `shared_models` gets an object where a
    // list belongs, `message` gets [1] instead of a text, and `models` gets [] instead of a map.
    const std::string wrong = list   ? R"({")" + member + R"(":{"a":1}})"
                              : text ? R"({")" + member + R"(":[1]})"
                                     : R"({")" + member + R"(":[]})";
    // Only the list members are sent an object; the maps and the texts are both sent an array, so
    // two wordings are enough.
    const std::string wrong_says = "\"" + member + "\" is " + (list ? "an object" : "an array");
    // The second reply is well-formed JSON and even has a `message`, yet its text/plain type is
    // enough to refuse it. The sixth has the right type and fails in the parser instead. The first
    // one is 46 bytes long, the number quoted in the message.
    return std::vector<Reply>{
        {"<html><body>Down for maintenance</body></html>", "text/html",
         R"(200 OK, content type text/html, 46 bytes: "<html><body>Down for maintenance</body></html>")"},
        {R"({"message": "not JSON by its type"})", "text/plain", "content type text/plain"},
        {"", "application/json", "200 OK, content type application/json, empty body"},
        {"null", "application/json", "the answer is null, not an object (200 OK"},
        {"[1,2]", "application/json", "the answer is an array, not an object"},
        {"<html>", "application/json", "not JSON: parse error at line 1, column 1"},
        {wrong, "application/json", wrong_says},
    };
  };
  for (const auto& c : commands) {
    for (const auto& a : answers(c.member)) {
      SCOPED_TRACE(json(c.args).dump() + " " + a.body);
      Answer(c.service, "", 200, a.body, a.content_type);
      auto r = Tarsel(c.args);
      EXPECT_EQ(r.exit_code, 255) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("unexpected answer to ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(a.says), std::string::npos) << r.err;
      // The whole report is one line, also when the answer was an HTML page or a parser error.
      EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
      // An answer that cannot be used is not asked for again.
      EXPECT_EQ(fake_.TarselRequests().size(), 1u);
      fake_.ClearTarselRequests();
    }
  }
  // A map entry of the wrong type is no model either.
  Answer("tarsel", "", 200, R"({"models":{"m1":"text"}})", "application/json");
  auto entry = Tarsel({"models"});
  EXPECT_EQ(entry.exit_code, 255);
  // The message gives the path to the bad entry, the member and then its key, and not just the
  // name of the member.
  EXPECT_NE(entry.err.find(R"("models.m1" is a string, not an object)"), std::string::npos) << entry.err;
  fake_.ClearTarselRequests();

  // Deleting a key reads nothing of the answer: any success is one.
  Answer("tarselshared", "", 200, "<html>ok</html>", "text/html");
  auto deleted = Tarsel({"apikey", "delete", "some-id"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "");
  // A listing whose member is absent or null lists nothing, as before.
  for (const std::string body : {"{}", R"({"models":null})"}) {
    SCOPED_TRACE(body);
    Answer("tarsel", "", 200, body, "application/json");
    // The line is drawn at the type: an empty array for `models` was an error in the loop above,
    // while an absent or null member is an empty catalogue.
    auto empty = Tarsel({"models"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "No models found");
  }
}

TEST_F(TarselTest, RefusedConnectionsAreRetriedButAnswersAreNot) {
  EnterGroup("/team-a");
  // A port that was just found free has no listener, so connections to it are refused at once. The
  // address is passed through `options`, so the later runs reach the fake again.
  const std::string closed = "https://tarsel.localhost:" + std::to_string(FreePort()) + "/api/v1beta1";
  ProcessOptions options;
  options.env["ORBIKA_TARSEL_URL"] = closed;
  auto refused = Tarsel({"models"}, options);
  EXPECT_EQ(refused.exit_code, 255);
  // There is one warning for each of the four attempts, the last included, and the giving-up line
  // comes on top of them.
  EXPECT_EQ(Count(refused.err, "warning: attempt "), 4u) << refused.err;
  for (const char* line :
       {"warning: attempt 1 of 4 failed", "warning: attempt 4 of 4 failed", "error: giving up after 4 attempts"}) {
    EXPECT_NE(refused.err.find(line), std::string::npos) << line << "\n" << refused.err;
  }
  EXPECT_EQ(refused.out, "");
  ExpectNothingSent();

  // An answer, however unwelcome, is taken at once: one request each.
  struct Case {
    std::vector<std::string> args;
    std::string service;
    int status;
    json body;
  };
  const Case cases[] = {
      {{"models"}, "tarsel", 429, json{{"error", "slow down"}}},
      {{"mi", "list"}, "tarsel", 503, nullptr},
      {{"apikey", "list"}, "tarselshared", 503, json{{"error", "unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    // The fault lasts for four requests, as many as the client's attempts, so a retry would meet
    // the same answer and show up as a second request. A null body becomes an empty string here,
    // which sends an empty answer.
    fake_.SetTarselFaults(json::array({{{"service", c.service},
                                        {"status", c.status},
                                        {"times", 4},
                                        {"body", c.body.is_null() ? json("") : c.body}}}));
    auto r = Tarsel(c.args);
    EXPECT_EQ(r.exit_code, 255);
    // The expected text is derived from the case: the compact JSON, or nothing after the blank
    // when there is no body.
    EXPECT_EQ(r.err, "API error " + std::to_string(c.status) + ": " + (c.body.is_null() ? "" : c.body.dump()) + "\n");
    EXPECT_EQ(fake_.TarselRequests().size(), 1u);
    fake_.ClearTarselRequests();
  }
}

TEST_F(TarselTest, KeyCreateSendsItsRecordAndShowsTheTokenOnce) {
  EnterGroup("/team-a");
  auto r = Tarsel({"apikey", "create", "my-key"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json request = OnlyRequest();
  EXPECT_EQ(request["service"], "tarselshared");
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/v1beta1/keys/team-a");
  // Unlike the instance bodies, these members are not in sorted order. Values that were not given
  // are sent as null and not left out.
  EXPECT_EQ(request["body"], R"({"key_name":"my-key","rg_path":"/team-a","scopes":null,"expires_at":null})");
  ExpectClientHeaders(request);
  const std::string banner = "--- The key below will only be shown once! ---\n";
  ASSERT_TRUE(r.out.starts_with(banner)) << r.out;
  // Takes what stands between the banner and the closing line feed; the - 1 removes that line
  // feed. Anything printed after the token would end up in this string and fail the pattern below.
  const std::string token = r.out.substr(banner.size(), r.out.size() - banner.size() - 1);
  EXPECT_TRUE(std::regex_match(token, std::regex("tsk-[0-9a-f]{32}"))) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));

  // Listed by its prefix only.
  auto listed = Tarsel({"key", "ls"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto rows = Fields(listed.out);
  ASSERT_EQ(rows.size(), 3u) << listed.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "NAME", "TOKEN", "CREATED"}));
  // CREATED is four words: date, time, offset and zone.
  ASSERT_EQ(rows[2].size(), 7u) << listed.out;
  // The pattern asks for a random UUID: the third group starts with the version digit 4 and the
  // fourth with one of the variant digits 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(rows[2][0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                      "[0-9a-f]{12}")))
      << rows[2][0];
  EXPECT_EQ(rows[2][1], "my-key");
  // The first eight characters are "tsk-" and four hex digits; four asterisks stand for the rest.
  EXPECT_EQ(rows[2][2], token.substr(0, 8) + "****");
  // The fraction is optional and may not end in a zero: 10:20:30 and 10:20:30.5 match, 10:20:30.50
  // does not.
  EXPECT_TRUE(std::regex_match(rows[2][3] + " " + rows[2][4],
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d*[1-9])?)")))
      << listed.out;
  EXPECT_EQ(rows[2][5], "+0000");
  EXPECT_EQ(rows[2][6], "UTC");
  // Searches the whole listing, so the full token may not turn up in another column either.
  EXPECT_EQ(listed.out.find(token), std::string::npos) << listed.out;
}

TEST_F(TarselTest, KeyExpiryIsSentInTheZoneItWasGivenIn) {
  EnterGroup("/team-a/dev");
  struct Case {
    std::string value;
    std::string sent;
  };
  // A value without a zone is taken as UTC, and a date alone as midnight. A given offset is kept
  // and not converted. Zeros at the end of a fraction are dropped, so ".000" vanishes while ".5"
  // stays, and blanks around the value are ignored.
  const Case cases[] = {
      {"2030-01-31", "2030-01-31T00:00:00Z"},
      {"2030-01-31 10:20:30", "2030-01-31T10:20:30Z"},
      {"2030-01-31T10:20:30.5+02:00", "2030-01-31T10:20:30.5+02:00"},
      {"2030-01-31T10:20:30Z", "2030-01-31T10:20:30Z"},
      {"2030-01-31T10:20:30.000-05:30", "2030-01-31T10:20:30-05:30"},
      {"  2030-01-31 \t", "2030-01-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    fake_.ClearTarselRequests();
    auto r = Tarsel({"apikey", "create", "k", "-e", c.value});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json request = OnlyRequest();
    // Only the last part of the group goes into the path, while rg_path in the body carries the
    // whole of it. With a group one level deep the two could not be told apart.
    EXPECT_EQ(request["path"], "/v1beta1/keys/dev");
    EXPECT_EQ(request["body"],
              R"({"key_name":"k","rg_path":"/team-a/dev","scopes":null,"expires_at":")" + c.sent + R"("})");
  }
  // The long flag too.
  fake_.ClearTarselRequests();
  auto r = Tarsel({"apikey", "new", "k", "--expires-at", "2031-02-03"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(OnlyRequest()["body"],
            R"({"key_name":"k","rg_path":"/team-a/dev","scopes":null,"expires_at":"2031-02-03T00:00:00Z"})");

  // The accepted keys above also counted in Stats(), so both records must be emptied for the
  // checks after this loop.
  Forget();
  // Refused are a date in another order, times without seconds, a word, and a month 13 that has
  // the right form but does not exist.
  for (const char* value : {"31.01.2030", "2030-01-31T10:20", "2030-01-31 10:20", "tomorrow", "2030-13-01"}) {
    SCOPED_TRACE(value);
    auto refused = Tarsel({"apikey", "create", "k", "-e", value});
    EXPECT_EQ(refused.exit_code, 255);
    EXPECT_NE(refused.err.find(value), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  ExpectNothingSent();
  // With no traffic at all, not even for a token, the value must have been checked by the client
  // itself.
  EXPECT_EQ(fake_.Stats()["total"], 0) << fake_.Stats().dump();
}

TEST_F(TarselTest, KeyListShowsIdNamePrefixAndCreationTime) {
  EnterGroup("/team-a");
  // Canned rows allow an exact comparison, since the ids and times of real keys change with each
  // run. The answer also carries expires_at and scopes, which the table leaves out.
  Answer("tarselshared", "/keys/team-a", 200,
         json{{"api_keys",
               {{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                 {"key_name", "short"},
                 {"token_prefix", "ab12"},
                 {"created_at", "2026-12-15T10:20:30.123Z"},
                 {"expires_at", nullptr},
                 {"scopes", json::array()}},
                {{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                 {"key_name", "long-prefix"},
                 {"token_prefix", "tsk-0123456789"},
                 {"created_at", "2026-12-15T10:20:30Z"},
                 {"expires_at", "2030-01-31T00:00:00Z"},
                 {"scopes", {"read"}}},
                {{"id", "00000000-0000-4000-8000-000000000000"},
                 {"key_name", "trailing-zeros"},
                 {"token_prefix", "cd34"},
                 {"created_at", "2026-01-02T03:04:05.120000Z"},
                 {"expires_at", nullptr},
                 {"scopes", nullptr}}}}});
  auto r = Tarsel({"apikey", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The prefix is shown at whatever length it was sent, followed by four asterisks. Fractions lose
  // their closing zeros: .120000 becomes .12, and a whole second has none. The rows stay in the
  // order of the answer, not sorted by id or time.
  EXPECT_EQ(
      r.out,
      "ID                                    NAME            TOKEN               CREATED\n"
      "--                                    ----            -----               -------\n"
      "0f8fad5b-d9cb-469f-a165-70867728950e  short           ab12****            2026-12-15 10:20:30.123 +0000 UTC\n"
      "7c9e6679-7425-40de-944b-e07fc1f90ae7  long-prefix     tsk-0123456789****  2026-12-15 10:20:30 +0000 UTC\n"
      "00000000-0000-4000-8000-000000000000  trailing-zeros  cd34****            2026-01-02 03:04:05.12 +0000 UTC\n");
  json request = OnlyRequest();
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["path"], "/v1beta1/keys/team-a");
  EXPECT_EQ(request["body"], nullptr);
  ExpectClientHeaders(request);
}

// A key id is a UUID: shown in its canonical form whatever form the service
// sent, and an id that is no UUID is an answer that cannot be decoded.
TEST_F(TarselTest, KeyIdsAreDecodedAsUuids) {
  EnterGroup("/team-a");
  // `id` is a json value and not a string, so that a number can be sent in its place.
  const auto listing = [](const json& id) {
    return json{{"api_keys",
                 {{{"id", id},
                   {"key_name", "k"},
                   {"token_prefix", "ab12"},
                   {"created_at", "2026-12-15T10:20:30Z"},
                   {"expires_at", nullptr},
                   {"scopes", json::array()}}}}};
  };
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    json id;
    std::string shown;  // empty: refused with `error`
    std::string error;
  };
  // Four spellings are accepted: upper case, braces, the urn:uuid: prefix, and 32 digits without
  // dashes. A text of 5 characters fails on its length. The two refused ids of 36 characters have
  // the right length, so a plus sign in place of a dash and the letter g are reported as a bad
  // format.
  const Case cases[] = {
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", canonical, ""},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", canonical, ""},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", canonical, ""},
      {"6ba7b8109dad11d180b400c04fd430c8", canonical, ""},
      {"key-1", "", R"(cannot decode the key id "key-1": invalid UUID length: 5)"},
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", "",
       R"(cannot decode the key id "6ba7b810-9dad-11d1-80b4+00c04fd430c8": invalid UUID format)"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "",
       R"(cannot decode the key id "6ba7b810-9dad-11d1-80b4-00c04fd430cg": invalid UUID format)"},
      {42, "", "cannot decode the key id 42: not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.dump());
    Answer("tarselshared", "/keys/team-a", 200, listing(c.id));
    auto r = Tarsel({"apikey", "list"});
    if (c.shown.empty()) {
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(r.out, "");
      // One id that cannot be decoded fails the whole listing; no table is printed.
      EXPECT_EQ(r.err, c.error + "\n");
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The line feed in front ties the id to the first column. It is the widest cell there, so
      // exactly two blanks follow before the name.
      EXPECT_NE(r.out.find("\n" + c.shown + "  k "), std::string::npos) << r.out;
    }
  }
}

TEST_F(TarselTest, KeysAreListedInCreationOrderAndDeletedById) {
  EnterGroup("/team-a");
  for (const char* name : {"first", "second", "third"}) {
    auto r = Tarsel({"apikey", "create", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The rows of the key list, and the names in them.
  auto list = [&]() {
    auto r = Tarsel({"apikey", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto rows = Fields(r.out);
    // Without any key the command prints a single message line, and rows.begin() + 2 would lie
    // past the end.
    return rows.size() > 2 ? std::vector(rows.begin() + 2, rows.end()) : std::vector<std::vector<std::string>>{};
  };
  auto names = [](const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> out;
    // A row too short to have a name shows as "?" in the comparison instead of being read out of
    // bounds.
    for (const auto& row : rows) out.push_back(row.size() > 1 ? row[1] : "?");
    return out;
  };
  auto rows = list();
  ASSERT_EQ(names(rows), (std::vector<std::string>{"first", "second", "third"}));
  // The middle key is deleted, so the final check also shows that the ones before and after it
  // keep their order.
  const std::string id = rows[1][0];

  fake_.ClearTarselRequests();
  // The service answers the deletion with a message, which is not printed.
  auto deleted = Tarsel({"ak", "rm", id});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "");
  json request = OnlyRequest();
  EXPECT_EQ(request["method"], "DELETE");
  EXPECT_EQ(request["path"], "/v1beta1/keys/" + id);
  // list() sends a request of its own, so it has to run after OnlyRequest has looked at the
  // deletion.
  EXPECT_EQ(names(list()), (std::vector<std::string>{"first", "third"}));

  // Deleting it again finds nothing.
  auto again = Tarsel({"apikey", "delete", id});
  EXPECT_EQ(again.exit_code, 255);
  EXPECT_EQ(again.err, "API error 404: " + ErrorBody("not_found", "API key \"" + id + "\" not found") + "\n");
}

TEST_F(TarselTest, TheServicesRefuseAStrangerAndAnotherOrganization) {
  // No token: the services' own check, seen without the client.
  auto r = RunProcess({"curl", "-sS", "--cacert", fake_.ca_file(), "-H", "Organization: acme", "-H",
                       "Authorization: Bearer not-a-token", fake_.tarsel_url() + "/models"});
  // Without its fail option curl exits with 0 on an HTTP error too, so this shows only that the
  // connection and the TLS check worked. The refusal itself is read from the body.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out, nullptr, false)["error"], "unauthorized") << r.out;
  // Removes curl's request, so that OnlyRequest further down sees only what the client sent.
  fake_.ClearTarselRequests();

  // A group of an organization alice is no member of.
  PointAt("root:beta:team-a");
  auto listed = Tarsel({"mi", "list"});
  EXPECT_EQ(listed.exit_code, 255);
  // Alice's token is valid here; it is her missing membership that the service refuses, with 403
  // and its own text.
  EXPECT_EQ(listed.err, "API error 403: " +
                            ErrorBody("forbidden", R"(user "alice" is not a member of organization "beta")") + "\n");
  // The client sends the organization it points at without checking membership itself.
  EXPECT_EQ(OnlyRequest()["organization"], "beta");
}

// Access tokens that are due for renewal on every run (within the client's
// ten-second margin), so each command visibly refreshes them.
class TarselWithoutServicesTest : public TarselTest {
 protected:
  TarselWithoutServicesTest()
      : TarselTest(json{{"users", {{{"username", "alice"}, {"password", "pw"}, {"groups", {"acme"}}}}},
                        {"access_token_lifetime_seconds", 5}}) {}
};

TEST_F(TarselWithoutServicesTest, CommandsFailAfterTheTokenRefreshAndSendNothing) {
  EnterGroup("/team-a");
  // One address is set to nullopt and the other to an empty text; either way the service must
  // count as not available.
  ProcessOptions neither;
  neither.env["ORBIKA_TARSEL_URL"] = std::nullopt;
  neither.env["ORBIKA_TARSELSHARED_URL"] = "";
  ProcessOptions model_only;
  model_only.env["ORBIKA_TARSELSHARED_URL"] = std::nullopt;
  struct Case {
    std::vector<std::string> args;
    // A reference and not a copy: the loop compares addresses to name the set of options in its
    // trace. Both sets are declared before the cases and outlive them.
    const ProcessOptions& options;
  };
  const Case cases[] = {
      {{"models"}, neither},
      {{"sizes"}, neither},
      {{"shared"}, neither},
      {{"mi", "create", "x", "-m", "m", "-s", "s"}, neither},
      {{"mi", "list"}, neither},
      {{"mi", "update", "x", "-s", "s"}, neither},
      {{"mi", "delete", "x"}, neither},
      {{"mi", "stop", "x"}, neither},
      {{"mi", "logs", "x"}, neither},
      {{"apikey", "create", "k"}, neither},
      {{"apikey", "list"}, neither},
      {{"apikey", "delete", "some-id"}, neither},
      {{"shared"}, model_only},
      {{"apikey", "create", "k"}, model_only},
      {{"apikey", "list"}, model_only},
      {{"apikey", "delete", "some-id"}, model_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump() + (&c.options == &neither ? " without both" : " without tarselshared"));
    // Resets the counters as well, so that the check for one token request holds for each run by
    // itself.
    Forget();
    auto r = Tarsel(c.args, c.options);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, std::string(kNotAvailable) + "\n");
    EXPECT_EQ(r.out, "");
    // Exactly one refresh for each run: the token is renewed first, and only then does the command
    // notice that its service has no address.
    EXPECT_EQ(PathCount(kTokenPath), 1);
    ExpectNothingSent();
  }

  // With the model service alone, its listings work.
  Forget();
  auto sizes = Tarsel({"sizes"}, model_only);
  EXPECT_EQ(sizes.exit_code, 0) << sizes.err;
  EXPECT_EQ(OnlyRequest()["path"], "/api/v1beta1/sizes");

  // At the root the resource group is refused first, before any token.
  BackToRoot();
  // Together with the loop above this fixes the order of the checks: the resource group first,
  // then the token, then the address of the service.
  for (const auto& args : {std::vector<std::string>{"apikey", "create", "k"}, {"apikey", "list"}, {"mi", "list"}}) {
    SCOPED_TRACE(json(args).dump());
    Forget();
    auto r = Tarsel(args, neither);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, std::string(kRootMessage) + "\n");
    // The token is due for renewal here as well, so a count of 0 means the command stopped before
    // looking at it.
    EXPECT_EQ(PathCount(kTokenPath), 0);
  }
  // Deleting a key needs no group: it fails on the missing service.
  Forget();
  auto deleted = Tarsel({"apikey", "delete", "some-id"}, neither);
  EXPECT_EQ(deleted.err, std::string(kNotAvailable) + "\n");
  // The refresh took place, so the deletion got past the point where the commands above had
  // stopped.
  EXPECT_EQ(PathCount(kTokenPath), 1);
  ExpectNothingSent();
}

}  // namespace
}  // namespace orbika::testing
