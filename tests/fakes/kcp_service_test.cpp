// Runs the fake platform executable and drives its control plane ("kcp."
// host) over real HTTPS with tokens from its own issuer: workspace access,
// discovery and OpenAPI, CRUD with server-maintained fields, server-side
// apply, selectors and tables, watch streams, resource-group workspaces and
// the fault switches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using orbika::testing::BackgroundProcess;
using orbika::testing::ReadFile;
using orbika::testing::TempDir;
using orbika::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;

// The path leaves out the workspace, which Call puts in front as "/clusters/<ws>". The namespace
// stays "acme" even when a test posts to root:beta, so equal paths in two workspaces must still
// lead to different objects.
constexpr char kDisks[] = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/disks";
constexpr char kTableAccept[] = "application/json;as=Table;v=v1;g=meta.k8s.io, */*";
// The order matters: the aggregated form comes first and plain JSON second, so a server without
// aggregation can fall back to the legacy list.
constexpr char kAggregatedAccept[] =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json";

// The groups of a user decide which organizations open up: alice gets root:acme and root:beta, bob
// only root:acme. The forbidden list then takes one workspace away from bob inside an organization
// he belongs to, which keeps the two kinds of refusal apart.
const Json kConfig = Json::parse(R"({
  "users": [
    {"username": "alice", "password": "alice-pw", "groups": ["acme", "beta"]},
    {"username": "bob", "password": "bob-pw", "groups": ["acme"]}
  ],
  "forbidden_workspaces": {"bob": ["root:acme:secret"]}
})");

// Builds the smallest disk the tests need. It sets no namespace, so the server has to take it from
// the request path, and with null labels the "labels" key is absent altogether rather than empty.
Json Disk(const std::string& name, int amount, Json labels = nullptr) {
  Json d{{"apiVersion", "compute.orbikalabs.net/v1alpha1"},
         {"kind", "Disk"},
         {"metadata", {{"name", name}}},
         {"spec", {{"diskSize", {{"amount", amount}, {"unit", "GB"}}}}}};
  if (!labels.is_null()) d["metadata"]["labels"] = labels;
  return d;
}

// Each test gets its own server process, directory and port, so objects, configuration patches and
// resource versions never carry over from one test to the next. Tests act as alice unless they
// pass another token.
class KcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A kept-alive connection the server has closed fails a later write with
    // SIGPIPE under TLS; the client library reports the error instead.
    signal(SIGPIPE, SIG_IGN);
    WriteFile(dir_ / "config.json", kConfig.dump());
    // The arguments after the script become $0, $1 and so on, and the quotes keep paths with
    // spaces whole. With exec the server replaces the shell, so the process held by server_ is the
    // server itself and not a parent shell that could be stopped while the server lives on.
    std::string command = "exec \"$0\" --tls-dir \"$1\" --config \"$2\" 2>\"$3\"";
    server_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "sh", "-c", command, ORBIKA_FAKE_PLATFORM, dir_ / "tls", dir_ / "config.json", dir_ / "server.log"});
    // The server announces its port on this line, and nothing may connect before it appears. The
    // text found after the prefix is parsed as the port number below.
    auto port = server_->WaitForLine("listening on ", std::chrono::seconds(60));
    // A fatal failure in SetUp keeps the test body from running, and the server's redirected
    // stderr is printed to show why it did not start.
    ASSERT_TRUE(port.has_value()) << ReadFile(dir_ / "server.log");
    port_ = std::stoi(*port);
    // The order is fixed: NewClient needs port_, and IdToken needs both port_ and client_.
    client_ = NewClient();
    alice_ = IdToken("alice", "alice-pw");
    bob_ = IdToken("bob", "bob-pw");
    ASSERT_FALSE(alice_.empty());
  }

  // Makes an independent connection with the shared settings. Watches need one of their own,
  // because a streaming request occupies its client until the stream ends.
  std::unique_ptr<httplib::SSLClient> NewClient() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    // The directory starts empty and the tests write only config.json, so this CA file comes from
    // the server. It can be read only once the server has reported that it listens.
    c->set_ca_cert_path((dir_ / "tls/ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(30, 0);
    // Paths in these tests are already escaped. Encoding them again could turn %3D into %253D, and
    // selectors would no longer hold an equals sign.
    c->set_url_encode(false);
    return c;
  }

  std::string Host(const char* label) const { return std::string(label) + ".localhost:" + std::to_string(port_); }

  // Fetches a token with the password grant. User and password go into the form body as they are,
  // so they must not hold characters that need form encoding. Without an answer or an id_token the
  // result is an empty string.
  std::string IdToken(const std::string& user, const std::string& password) {
    auto res = client_->Post(
        "/realms/orbika-customer/protocol/openid-connect/token", {{"Host", Host("authn")}},
        "grant_type=password&client_id=orbika-cluster-client&scope=openid&username=" + user + "&password=" + password,
        "application/x-www-form-urlencoded");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? Json::parse(res->body).value("id_token", "") : "";
  }

  // An empty token leaves the Authorization header out completely, which makes the request
  // anonymous instead of sending a bearer header with nothing in it.
  httplib::Headers Headers(const std::string& token, const std::string& accept = "application/json") const {
    httplib::Headers h{{"Host", Host("kcp")}, {"Accept", accept}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }

  // A request on workspace `ws`; the answer's status and JSON body.
  struct Answer {
    int status = 0;
    Json body;
    std::string content_type;
    httplib::Headers headers;
  };
  // Sends one request and waits for its answer. For the token, nullopt means alice while an empty
  // string means no token at all. GET ignores body and content type, and a method other than the
  // four named ones is sent as DELETE.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& content_type = "application/json", const std::string& accept = "application/json",
              const std::string& ws = "root:acme", std::optional<std::string> token = std::nullopt) {
    std::string full = "/clusters/" + ws + path;
    httplib::Headers h = Headers(token.value_or(alice_), accept);
    httplib::Result res = method == "GET"     ? client_->Get(full, h)
                          : method == "POST"  ? client_->Post(full, h, body, content_type.c_str())
                          : method == "PUT"   ? client_->Put(full, h, body, content_type.c_str())
                          : method == "PATCH" ? client_->Patch(full, h, body, content_type.c_str())
                                              : client_->Delete(full, h, body, content_type.c_str());
    Answer a;
    if (!res) {
      // Without an answer the test is marked as failed, but the helper still returns, with status
      // 0 and a null body, so the caller's own checks run on.
      ADD_FAILURE() << method << " " << full << ": no answer (" << httplib::to_string(res.error()) << ")";
      return a;
    }
    a.status = res->status;
    // Exceptions are off here: a body that is not JSON becomes a discarded value, so a test can
    // still look at the status and headers.
    a.body = Json::parse(res->body, nullptr, false);
    a.content_type = res->get_header_value("Content-Type");
    a.headers = res->headers;
    return a;
  }
  Answer Create(const Json& obj, const std::string& ws = "root:acme", const std::string& collection = kDisks) {
    return Call("POST", collection, obj.dump(), "application/json", "application/json", ws);
  }
  // Changes the running server's configuration; no token is sent. The assertion leaves only this
  // helper when it fails, so the calling test carries on after recording the failure.
  void PatchConfig(const Json& patch) {
    auto res = client_->Patch("/_fake/config", {{"Host", Host("kcp")}}, patch.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Members are destroyed in reverse order, so the client goes first, then the server process, and
  // the directory with its certificates and log goes last. Keep dir_ declared before server_.
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> server_;
  std::unique_ptr<httplib::SSLClient> client_;
  int port_ = 0;
  std::string alice_, bob_;
};

// Checks the error object in the body, not the HTTP status of the answer. The "code" field repeats
// that status, so tests that pass only a body still pin the number.
void ExpectStatus(const Json& body, int code, const std::string& reason) {
  EXPECT_EQ(body["kind"], "Status") << body.dump();
  EXPECT_EQ(body["apiVersion"], "v1");
  EXPECT_EQ(body["status"], "Failure");
  EXPECT_EQ(body["code"], code) << body.dump();
  EXPECT_EQ(body["reason"], reason) << body.dump();
  EXPECT_TRUE(body["message"].is_string());
}

TEST_F(KcpTest, WorkspaceAccessFollowsTokenGroupsAndConfig) {
  // This resource group is what makes root:acme:secret exist. Without it alice's nested case would
  // be answered 403, like the missing workspace further down.
  ASSERT_EQ(Create({{"metadata", {{"name", "secret"}}}, {"spec", Json::object()}}, "root:acme",
                   "/apis/iam.orbikalabs.net/v1alpha3/namespaces/acme/resourcegroups")
                .status,
            201);
  struct Case {
    std::string what;
    std::string ws;
    std::optional<std::string> token;
    int status;
    std::string reason;
  };
  // A token ends with its signature, so replacing the last four characters leaves header and
  // claims readable and makes only the signature check fail.
  const std::string tampered = alice_.substr(0, alice_.size() - 4) + "AAAA";
  // The answers fall into three groups: 401 when the caller is not identified, 403 when a
  // well-rooted path leads to a workspace the caller cannot enter or that does not exist, and 404
  // when the path is not root: followed by an organization. The empty std::string() fills the
  // optional, so Call sends no token there instead of falling back to alice's.
  const Case cases[] = {
      {"member of the organization", "root:acme", alice_, 200, ""},
      {"second organization", "root:beta", alice_, 200, ""},
      {"nested workspace", "root:acme:secret", alice_, 200, ""},
      {"no token", "root:acme", std::string(), 401, "Unauthorized"},
      {"bad signature", "root:acme", tampered, 401, "Unauthorized"},
      {"not a member", "root:beta", bob_, 403, "Forbidden"},
      {"forbidden by configuration", "root:acme:secret", bob_, 403, "Forbidden"},
      {"below a forbidden workspace", "root:acme:secret:x", bob_, 403, "Forbidden"},
      {"missing nested workspace", "root:acme:nope", alice_, 403, "Forbidden"},
      {"nested name no workspace can have", "root:acme:~", alice_, 403, "Forbidden"},
      {"empty nested name", "root:acme::x", alice_, 403, "Forbidden"},
      {"not a workspace path", "acme", alice_, 404, "NotFound"},
      {"no organization", "root:", alice_, 404, "NotFound"},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", "/apis", "", "", "application/json", c.ws, c.token);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.dump();
    if (c.status != 200) {
      ExpectStatus(a.body, c.status, c.reason);
    } else {
      // Call sent a plain JSON Accept header, so a permitted request gets the legacy group list.
      EXPECT_EQ(a.body["kind"], "APIGroupList") << c.what;
    }
  }
  // Bob may still use the rest of his organization.
  EXPECT_EQ(Call("GET", kDisks, "", "", "application/json", "root:acme", bob_).status, 200);
}

TEST_F(KcpTest, DiscoveryServesEveryGroupAggregatedAndLegacy) {
  auto aggregated = Call("GET", "/apis", "", "", kAggregatedAccept);
  ASSERT_EQ(aggregated.status, 200);
  EXPECT_EQ(aggregated.content_type, "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  EXPECT_EQ(aggregated.body["kind"], "APIGroupDiscoveryList");
  // Collecting name and first version of each group into a map makes the later comparison exact: a
  // missing group, an extra one or a changed version all fail it, whatever order the server lists
  // them in.
  std::map<std::string, std::string> versions;
  Json disks;
  for (const auto& g : aggregated.body["items"]) {
    versions[g["metadata"]["name"]] = g["versions"][0]["version"];
    for (const auto& r : g["versions"][0]["resources"]) {
      // If no resource has this kind, disks stays null. Indexing it below then yields null values,
      // and the expectations fail without ending the test run.
      if (r["responseKind"]["kind"] == "Disk") disks = r;
    }
  }
  const std::map<std::string, std::string> expected{
      {"compute.orbikalabs.net", "v1alpha1"}, {"networking.orbikalabs.net", "v1alpha1"},
      {"iam.orbikalabs.net", "v1alpha3"},     {"iam.orbika.com", "v1"},
      {"storage.orbikalabs.net", "v1alpha3"}, {"storage.orbika.com", "v1"},
      {"quotas.orbikalabs.net", "v1alpha1"},  {"run.orbikalabs.net", "v1alpha2"}};
  EXPECT_EQ(versions, expected);
  EXPECT_EQ(disks["resource"], "disks");
  EXPECT_EQ(disks["scope"], "Namespaced");
  EXPECT_THAT(disks["verbs"], Contains("watch"));

  // The core group lives under /api and not /apis, so it has its own document and does not count
  // among the groups above. Secrets belong to a namespace, while namespaces themselves are
  // cluster-wide.
  auto core = Call("GET", "/api", "", "", kAggregatedAccept);
  ASSERT_EQ(core.status, 200);
  std::map<std::string, std::string> core_scopes;
  for (const auto& r : core.body["items"][0]["versions"][0]["resources"]) core_scopes[r["resource"]] = r["scope"];
  EXPECT_EQ(core_scopes["secrets"], "Namespaced");
  EXPECT_EQ(core_scopes["namespaces"], "Cluster");

  // Legacy forms when the aggregated one is not asked for.
  auto api = Call("GET", "/api");
  EXPECT_EQ(api.body["kind"], "APIVersions");
  EXPECT_EQ(api.body["versions"], Json::array({"v1"}));
  auto groups = Call("GET", "/apis");
  // The legacy list must hold as many groups as the aggregated one, here eight.
  EXPECT_EQ(groups.body["groups"].size(), expected.size());
  auto list = Call("GET", "/apis/storage.orbika.com/v1");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["kind"], "APIResourceList");
  std::vector<std::string> names;
  for (const auto& r : list.body["resources"]) names.push_back(r["name"]);
  EXPECT_THAT(names, Contains("bucketserviceaccounts"));
  // A known group with an unknown version is not found; the server does not answer with a version
  // it does have.
  EXPECT_EQ(Call("GET", "/apis/storage.orbika.com/v9").status, 404);
  EXPECT_EQ(Call("GET", "/version").body["major"], "1");
}

TEST_F(KcpTest, AggregatedDiscoverySwitchedOffLeavesOnlyLegacyForms) {
  // The switch takes effect on the running server, with no restart. Reading the configuration back
  // first shows that the patch was stored before its effect is tested.
  PatchConfig({{"aggregated_discovery", false}});
  auto config = client_->Get("/_fake/config", {{"Host", Host("kcp")}});
  ASSERT_TRUE(config);
  EXPECT_EQ(Json::parse(config->body)["aggregated_discovery"], false);
  // The request still asks for the aggregated form first. The server has to pass over it to the
  // plain JSON named second, and the content type must say so too.
  auto api = Call("GET", "/api", "", "", kAggregatedAccept);
  ASSERT_EQ(api.status, 200);
  EXPECT_EQ(api.content_type, "application/json");
  EXPECT_EQ(api.body["kind"], "APIVersions");
  auto apis = Call("GET", "/apis", "", "", kAggregatedAccept);
  ASSERT_EQ(apis.status, 200);
  EXPECT_EQ(apis.content_type, "application/json");
  EXPECT_EQ(apis.body["kind"], "APIGroupList");
  EXPECT_EQ(apis.body["groups"].size(), 8u);
  // The per-version lists a client then reads are still there.
  EXPECT_EQ(Call("GET", "/apis/compute.orbikalabs.net/v1alpha1", "", "", kAggregatedAccept).body["kind"],
            "APIResourceList");

  // A client that only accepts the aggregated form gets nothing it can read.
  auto only = Call("GET", "/apis", "", "", "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  // The status is left open: a refusal and a legacy list both pass, as long as the body does not
  // claim to be the aggregated kind.
  EXPECT_NE(only.body["kind"], "APIGroupDiscoveryList");

  PatchConfig({{"aggregated_discovery", true}});
  EXPECT_EQ(Call("GET", "/apis", "", "", kAggregatedAccept).body["kind"], "APIGroupDiscoveryList");

  // PatchConfig insists on 200, so the refusal goes through the client directly. A string where a
  // boolean belongs gives 400, and the message names the key.
  auto refused =
      client_->Patch("/_fake/config", {{"Host", Host("kcp")}}, R"({"aggregated_discovery":"no"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_THAT(refused->body, HasSubstr("aggregated_discovery"));
}

TEST_F(KcpTest, OpenApiIndexLeadsToDocumentsWithKindsAndPatchParameters) {
  auto index = Call("GET", "/openapi/v3");
  ASSERT_EQ(index.status, 200);
  // The index maps each group and version, written without a leading slash, to the address of its
  // document.
  std::string url = index.body["paths"]["apis/compute.orbikalabs.net/v1alpha1"]["serverRelativeURL"];
  // rfind with position 0 matches only at the start, so this is a prefix test. The value after
  // "hash=" is left open.
  ASSERT_EQ(url.rfind("/clusters/root:acme/openapi/v3/apis/compute.orbikalabs.net/v1alpha1?hash=", 0), 0u) << url;
  // The address already holds "/clusters/root:acme". Going through Call would put that prefix in
  // front a second time.
  auto res = client_->Get(url, Headers(alice_));
  ASSERT_TRUE(res && res->status == 200);
  Json doc = Json::parse(res->body);
  EXPECT_EQ(doc["openapi"], "3.0.0");
  const Json& patch =
      doc["paths"]["/apis/compute.orbikalabs.net/v1alpha1/namespaces/{namespace}/disks/{name}"]["patch"];
  // This extension ties the operation to a kind. A client can use it to find the patch operation
  // of a Disk and then see from the parameters whether field validation is offered.
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"],
            Json({{"group", "compute.orbikalabs.net"}, {"version", "v1alpha1"}, {"kind", "Disk"}}));
  std::vector<std::string> params;
  for (const auto& p : patch["parameters"]) params.push_back(p["name"]);
  EXPECT_THAT(params, Contains("fieldValidation"));
  EXPECT_THAT(params, Contains("fieldManager"));
  // Every $ref of the document names a schema it holds.
  std::function<void(const Json&)> check = [&](const Json& j) {
    if (j.is_object()) {
      if (j.contains("$ref")) {
        std::string ref = j["$ref"];
        // The schema name is what follows the last slash: "#/components/schemas/Disk" gives
        // "Disk", which must be a key under components.schemas.
        EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(ref.rfind('/') + 1))) << ref;
      }
      for (const auto& [k, v] : j.items()) check(v);
    } else if (j.is_array()) {
      for (const auto& v : j) check(v);
    }
  };
  check(doc);
  // The same document without the workspace prefix.
  auto bare = client_->Get("/openapi/v3/apis/compute.orbikalabs.net/v1alpha1", Headers(alice_));
  ASSERT_TRUE(bare && bare->status == 200);
  // Parsed values are compared, so differences in spacing or key order would not matter.
  EXPECT_EQ(Json::parse(bare->body), doc);
}

TEST_F(KcpTest, CrudKeepsServerFieldsGenerationAndVersions) {
  auto created = Create(Disk("d1", 10));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  // This refers into created.body and is used down to the deletion, so created must stay unchanged
  // until then. It provides the uid that has to survive each update.
  const Json& meta = created.body["metadata"];
  EXPECT_EQ(meta["namespace"], "acme");
  EXPECT_EQ(meta["generation"], 1);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(meta["uid"].get<std::string>().size(), 36u);
  EXPECT_THAT(meta["creationTimestamp"].get<std::string>(), ::testing::MatchesRegex("....-..-..T..:..:..Z"));
  std::string rv1 = meta["resourceVersion"];

  // Creating a name that is taken fails even when the body is identical to the first one.
  ExpectStatus(Create(Disk("d1", 10)).body, 409, "AlreadyExists");
  auto missing = Call("GET", std::string(kDisks) + "/nope");
  EXPECT_EQ(missing.status, 404);
  ExpectStatus(missing.body, 404, "NotFound");
  EXPECT_EQ(missing.body["message"], "disks.compute.orbikalabs.net \"nope\" not found");

  // Update: a label change keeps the generation, a spec change raises it.
  Json obj = Call("GET", std::string(kDisks) + "/d1").body;
  obj["metadata"]["labels"] = {{"tier", "gold"}};
  auto labelled = Call("PUT", std::string(kDisks) + "/d1", obj.dump());
  ASSERT_EQ(labelled.status, 200) << labelled.body.dump();
  EXPECT_EQ(labelled.body["metadata"]["generation"], 1);
  EXPECT_EQ(labelled.body["metadata"]["uid"], meta["uid"]);
  std::string rv2 = labelled.body["metadata"]["resourceVersion"];
  // Versions are strings in JSON and are compared here as numbers, since as text "10" would sort
  // before "9".
  EXPECT_GT(std::stol(rv2), std::stol(rv1));

  obj["spec"]["diskSize"]["amount"] = 20;  // still carries the stale rv1
  // The first PUT moved the stored object to rv2, but obj was not refreshed, so the server must
  // refuse this write rather than overwrite a newer state.
  auto stale = Call("PUT", std::string(kDisks) + "/d1", obj.dump());
  ExpectStatus(stale.body, 409, "Conflict");
  obj["metadata"]["resourceVersion"] = rv2;
  auto resized = Call("PUT", std::string(kDisks) + "/d1", obj.dump());
  ASSERT_EQ(resized.status, 200);
  // The amount went from 10 to 20, a spec change, so the generation rises from 1 to 2. The refused
  // write before it must not have counted.
  EXPECT_EQ(resized.body["metadata"]["generation"], 2);
  EXPECT_EQ(resized.body["spec"]["diskSize"]["amount"], 20);

  // Patches of the three kinds.
  auto merged = Call("PATCH", std::string(kDisks) + "/d1", R"({"spec":{"placement":{"zone":"z1"}}})",
                     "application/merge-patch+json");
  EXPECT_EQ(merged.body["spec"]["placement"]["zone"], "z1");
  EXPECT_EQ(merged.body["spec"]["diskSize"]["amount"], 20);
  EXPECT_EQ(merged.body["metadata"]["generation"], 3);
  auto json_patched =
      Call("PATCH", std::string(kDisks) + "/d1", R"([{"op":"replace","path":"/spec/diskSize/unit","value":"TB"}])",
           "application/json-patch+json");
  EXPECT_EQ(json_patched.body["spec"]["diskSize"]["unit"], "TB");
  EXPECT_EQ(json_patched.body["metadata"]["generation"], 4);
  // A null in the patch removes the label. The check accepts both a missing labels map and one
  // without the key.
  auto strategic = Call("PATCH", std::string(kDisks) + "/d1", R"({"metadata":{"labels":{"tier":null}}})",
                        "application/strategic-merge-patch+json");
  EXPECT_FALSE(strategic.body["metadata"].contains("labels") && strategic.body["metadata"]["labels"].contains("tier"));
  EXPECT_EQ(strategic.body["metadata"]["generation"], 4);  // labels only
  // The path does not exist, so the test operation fails and the patch is refused with 422: the
  // body can be read but cannot be applied.
  auto failed_test = Call("PATCH", std::string(kDisks) + "/d1", R"([{"op":"test","path":"/spec/x","value":1}])",
                          "application/json-patch+json");
  EXPECT_EQ(failed_test.status, 422);

  // A deletion is answered with a Status object instead of the removed disk. Its details carry the
  // uid given at creation, which shows that the updates kept the object's identity.
  auto deleted = Call("DELETE", std::string(kDisks) + "/d1", R"({"propagationPolicy":"Background"})");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body["kind"], "Status");
  EXPECT_EQ(deleted.body["status"], "Success");
  EXPECT_EQ(deleted.body["details"]["uid"], meta["uid"]);
  EXPECT_EQ(Call("GET", std::string(kDisks) + "/d1").status, 404);
  EXPECT_EQ(Call("DELETE", std::string(kDisks) + "/d1").status, 404);
}

TEST_F(KcpTest, BadRequestsGetStatusAnswers) {
  // The PUT, PATCH and DELETE cases need an object to act on. Were it missing, they would be
  // answered 404 and not with the refusal they are meant to show.
  ASSERT_EQ(Create(Disk("d1", 1)).status, 201);
  Json other_ns = Disk("d2", 1);
  other_ns["metadata"]["namespace"] = "elsewhere";
  Json wrong_kind = Disk("d3", 1);
  wrong_kind["kind"] = "Subnet";
  struct Case {
    std::string method, path, body, content_type;
    int status;
    std::string reason;
  };
  const std::string d1 = std::string(kDisks) + "/d1";
  // Valid JSON nested far deeper than any object.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The cases run in order against the same d1, and none may change it. A body that is unreadable
  // or contradicts the URL gets 400, while one whose object name is bad or missing gets 422. PUT
  // to the absent d9 is 404, as an update does not create. The path without a namespace can be
  // listed, but a POST there gets 405.
  const Case cases[] = {
      {"POST", kDisks, "{not json", "application/json", 400, "BadRequest"},
      {"POST", kDisks, other_ns.dump(), "application/json", 400, "BadRequest"},
      {"POST", kDisks, wrong_kind.dump(), "application/json", 400, "BadRequest"},
      {"POST", kDisks, Disk("Bad_Name", 1).dump(), "application/json", 422, "Invalid"},
      {"POST", kDisks, R"({"spec":{}})", "application/json", 422, "Invalid"},
      {"PUT", d1, Disk("d9", 1).dump(), "application/json", 400, "BadRequest"},
      {"PUT", std::string(kDisks) + "/d9", Disk("d9", 1).dump(), "application/json", 404, "NotFound"},
      {"PATCH", d1, "{}", "text/plain", 415, "UnsupportedMediaType"},
      {"PATCH", d1, "[1]", "application/merge-patch+json", 400, "BadRequest"},
      {"PATCH", d1, "spec: {}", "application/apply-patch+yaml", 400, "BadRequest"},  // no fieldManager
      {"GET", std::string(kDisks) + "?fieldSelector=spec.size%3D1", "", "", 400, "BadRequest"},
      {"GET", std::string(kDisks) + "?labelSelector=a%20b", "", "", 400, "BadRequest"},
      {"GET", "/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/gizmos", "", "", 404, "NotFound"},
      {"GET", d1 + "/scale", "", "", 404, "NotFound"},
      {"POST", "/apis/compute.orbikalabs.net/v1alpha1/disks", Disk("d4", 1).dump(), "application/json", 405,
       "MethodNotAllowed"},
      {"DELETE", d1, "[]", "application/json", 400, "BadRequest"},
      {"POST", kDisks, R"({"metadata":{"name":"deep"},"spec":)" + deep + "}", "application/json", 400, "BadRequest"},
      {"PATCH", d1, R"({"spec":)" + deep + "}", "application/merge-patch+json", 400, "BadRequest"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body.dump();
    ExpectStatus(a.body, c.status, c.reason);
  }
  // Nothing above changed d1.
  auto d1_now = Call("GET", d1);
  // Generation 1 and amount 1 are the values from creation, so not one refused write got through,
  // even in part.
  EXPECT_EQ(d1_now.body["metadata"]["generation"], 1);
  EXPECT_EQ(d1_now.body["spec"]["diskSize"]["amount"], 1);
}

TEST_F(KcpTest, ServerSideApplyOwnsFieldsPerManager) {
  const std::string d1 = std::string(kDisks) + "/d1";
  // YAML body; the quoted number stays a string.
  const std::string first = R"(apiVersion: compute.orbikalabs.net/v1alpha1
kind: Disk
metadata:
  name: d1
  labels: {app: web}
spec:
  diskSize: {amount: 10, unit: GB}
  diskStorageClass: {name: "007"}
  placement: {zone: z1}
)";
  // An apply to a name that does not exist creates the object, hence 201 from a PATCH. From here
  // on alpha owns each field it listed.
  auto created = Call("PATCH", d1 + "?fieldManager=alpha", first, "application/apply-patch+yaml");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  EXPECT_EQ(created.body["spec"]["diskSize"]["amount"], 10);
  EXPECT_EQ(created.body["spec"]["diskStorageClass"]["name"], "007");
  EXPECT_EQ(created.body["metadata"]["generation"], 1);

  // Another manager setting a field alpha owns to another value conflicts...
  Json beta{{"apiVersion", "compute.orbikalabs.net/v1alpha1"},
            {"kind", "Disk"},
            {"metadata", {{"name", "d1"}}},
            {"spec", {{"diskSize", {{"amount", 50}}}}}};
  auto conflict = Call("PATCH", d1 + "?fieldManager=beta", beta.dump(), "application/apply-patch+yaml");
  ExpectStatus(conflict.body, 409, "Conflict");
  // The message has to name both the current owner and the path of the disputed field.
  EXPECT_THAT(conflict.body["message"].get<std::string>(), HasSubstr("conflict with \"alpha\": .spec.diskSize.amount"));
  // ...agreeing with its value does not, and force takes the field over.
  beta["spec"]["diskSize"]["amount"] = 10;
  // Both managers now apply 10, so they share the field. That is why beta's move to 50 below needs
  // force again.
  EXPECT_EQ(Call("PATCH", d1 + "?fieldManager=beta", beta.dump(), "application/apply-patch+yaml").status, 200);
  beta["spec"]["diskSize"]["amount"] = 50;
  auto forced = Call("PATCH", d1 + "?fieldManager=beta&force=true", beta.dump(), "application/apply-patch+yaml");
  ASSERT_EQ(forced.status, 200) << forced.body.dump();
  EXPECT_EQ(forced.body["spec"]["diskSize"]["amount"], 50);
  // Creation gave generation 1, and the conflict and the agreeing apply left it there. Only the
  // forced change from 10 to 50 raises it to 2.
  EXPECT_EQ(forced.body["metadata"]["generation"], 2);

  // Alpha applies again without the zone and the label: those it owned go;
  // the amount now belongs to beta, so alpha's old value is a conflict.
  const std::string second = R"({"apiVersion":"compute.orbikalabs.net/v1alpha1","kind":"Disk",
    "metadata":{"name":"d1"},"spec":{"diskSize":{"unit":"GB"},"diskStorageClass":{"name":"007"}}})";
  auto reapplied = Call("PATCH", d1 + "?fieldManager=alpha", second, "application/apply-patch+yaml");
  ASSERT_EQ(reapplied.status, 200) << reapplied.body.dump();
  // Either the whole placement is gone or an empty one remains; both count as the zone being
  // removed.
  EXPECT_FALSE(reapplied.body["spec"].contains("placement") && reapplied.body["spec"]["placement"].contains("zone"))
      << reapplied.body.dump();
  EXPECT_FALSE(reapplied.body["metadata"].contains("labels") && reapplied.body["metadata"]["labels"].contains("app"));
  // The amount survives although alpha's second body leaves it out. The forced apply moved it to
  // beta, so it is no longer alpha's to drop.
  EXPECT_EQ(reapplied.body["spec"]["diskSize"]["amount"], 50);
  EXPECT_FALSE(reapplied.body["metadata"].contains("managedFields"));

  // The same apply again changes nothing, not even the resource version.
  auto again = Call("PATCH", d1 + "?fieldManager=alpha", second, "application/apply-patch+yaml");
  // An apply that results in the same object must not count as a write, so the version stays equal
  // as well.
  EXPECT_EQ(again.body["metadata"]["resourceVersion"], reapplied.body["metadata"]["resourceVersion"]);
}

TEST_F(KcpTest, ListsSelectAndRenderTables) {
  // Three disks in namespace acme differ only in name, size and label. The one in namespace
  // "other" and the one in root:beta are there to show up in a list that reaches too far.
  ASSERT_EQ(Create(Disk("d1", 10, {{"tier", "gold"}})).status, 201);
  ASSERT_EQ(Create(Disk("d2", 20, {{"tier", "silver"}})).status, 201);
  ASSERT_EQ(Create(Disk("d3", 30)).status, 201);
  ASSERT_EQ(Call("POST", "/apis/compute.orbikalabs.net/v1alpha1/namespaces/other/disks", Disk("o1", 5).dump()).status,
            201);
  ASSERT_EQ(Create(Disk("elsewhere", 1), "root:beta").status, 201);

  // Keeps the order in which the server lists the items, so the comparisons below check the order
  // as well as the set.
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& i : list["items"]) out.push_back(i["metadata"]["name"]);
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // In the queries %3D stands for an equals sign. The bare key selects objects that have the
  // label, and !tier those that lack it. tier!=gold also matches d3, which has no tier label at
  // all. Label and field selectors in one request must both hold.
  const Case cases[] = {
      {"", {"d1", "d2", "d3"}},
      {"?fieldSelector=metadata.name%3Dd2", {"d2"}},
      {"?fieldSelector=metadata.name!%3Dd2", {"d1", "d3"}},
      {"?labelSelector=tier%3Dgold", {"d1"}},
      {"?labelSelector=tier", {"d1", "d2"}},
      {"?labelSelector=!tier", {"d3"}},
      {"?labelSelector=tier!%3Dgold&fieldSelector=metadata.namespace%3Dacme", {"d2", "d3"}},
  };
  for (const auto& c : cases) {
    auto list = Call("GET", kDisks + c.query);
    ASSERT_EQ(list.status, 200) << c.query;
    EXPECT_EQ(list.body["kind"], "DiskList");
    EXPECT_EQ(names(list.body), c.names) << c.query;
  }
  // Without a namespace in the path the list spans all namespaces of the workspace, so o1 joins
  // in, but the disk in root:beta does not.
  EXPECT_EQ(names(Call("GET", "/apis/compute.orbikalabs.net/v1alpha1/disks").body),
            (std::vector<std::string>{"d1", "d2", "d3", "o1"}));

  auto table = Call("GET", std::string(kDisks) + "?fieldSelector=metadata.name%3Dd2", "", "", kTableAccept);
  ASSERT_EQ(table.status, 200);
  EXPECT_EQ(table.body["kind"], "Table");
  EXPECT_EQ(table.body["apiVersion"], "meta.k8s.io/v1");
  std::vector<std::string> columns;
  for (const auto& c : table.body["columnDefinitions"]) columns.push_back(c["name"]);
  // NAME, SIZE and AGE are the columns checked below. Others may stand between the first and the
  // last.
  ASSERT_GE(columns.size(), 3u);
  EXPECT_EQ(columns.front(), "NAME");
  EXPECT_EQ(columns.back(), "AGE");
  ASSERT_EQ(table.body["rows"].size(), 1u);
  const Json& row = table.body["rows"][0];
  ASSERT_EQ(row["cells"].size(), columns.size());
  EXPECT_EQ(row["cells"][0], "d2");
  // The column is found by its title, so its position may change. For d2 the cell joins amount 20
  // and unit GB into "20GB".
  auto size_at = std::find(columns.begin(), columns.end(), "SIZE") - columns.begin();
  EXPECT_EQ(row["cells"][size_at], "20GB");
  // The disk was made moments ago, so its age is expected in plain seconds.
  EXPECT_THAT(row["cells"].back().get<std::string>(), ::testing::MatchesRegex("[0-9]+s"));
  EXPECT_EQ(row["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(row["object"]["metadata"]["name"], "d2");
  // Each row brings its object along with metadata only; the spec must be left out.
  EXPECT_FALSE(row["object"].contains("spec"));

  // A DELETE on the collection removes what the selector matches and answers with the removed
  // objects. d3 has no tier label and stays, and so does the disk in the other workspace.
  auto removed = Call("DELETE", std::string(kDisks) + "?labelSelector=tier");
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(names(removed.body), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(names(Call("GET", kDisks).body), (std::vector<std::string>{"d3"}));
  EXPECT_EQ(names(Call("GET", kDisks, "", "", "application/json", "root:beta").body),
            (std::vector<std::string>{"elsewhere"}));
}

// Reads a watch stream on its own connection until `want` events came or
// the server ended it.
class WatchReader {
 public:
  WatchReader(std::unique_ptr<httplib::SSLClient> client, std::string path, httplib::Headers headers)
      : client_(std::move(client)) {
    // The thread starts in the constructor body, when the mutex, condition variable and buffers
    // declared after thread_ already exist. Path and headers are copied because the parameters are
    // gone once the constructor returns. The thread also holds this, so the reader must stay where
    // it is.
    thread_ = std::thread([this, path, headers] {
      // Data arrives in pieces that need not match events: one piece may hold two lines and half
      // of a third. Complete lines are taken off the front, and the rest waits in buffer_ for the
      // next piece.
      auto res = client_->Get(path, headers, [this](const char* data, size_t len) {
        std::lock_guard lock(mu_);
        buffer_.append(data, len);
        size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
          events_.push_back(Json::parse(buffer_.substr(0, nl), nullptr, false));
          buffer_.erase(0, nl + 1);
        }
        cv_.notify_all();
        // Returning false would cancel the request, so the stream runs until the server ends it or
        // the client is stopped.
        return true;
      });
      // Reached once the request is over for whatever reason. Status -1 means that no usable
      // response came back.
      std::lock_guard lock(mu_);
      ended_ = true;
      status_ = res ? res->status : -1;
      content_type_ = res ? res->get_header_value("Content-Type") : "";
      cv_.notify_all();
    });
  }
  // Stopping the client first makes a blocked Get return; joining first could wait for the
  // stream's full timeout. The join has to happen before the members go, since the thread uses
  // them and destroying a joinable thread ends the program.
  ~WatchReader() {
    client_->stop();
    if (thread_.joinable()) thread_.join();
  }
  // The events so far once there are `n` of them (or the stream ended).
  std::vector<Json> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // After 30 seconds it gives up and returns what has arrived, so the list can be shorter than
    // n, and it can also be longer. Callers must compare the contents.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n || ended_; });
    return events_;
  }
  // A wait that runs out is not reported. The status is then still 0, so a caller that checks it
  // notices.
  void WaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::unique_ptr<httplib::SSLClient> client_;
  std::thread thread_;
  // Guards the buffer, the events and the end state, which the reading thread writes while the
  // test reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<Json> events_;
  bool ended_ = false;
  int status_ = 0;
  std::string content_type_;
};

// Shortens each event to its type and object name, such as "ADDED d1", so a whole sequence can be
// compared at once. A missing type or name shows as "?".
std::vector<std::string> Summary(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", "?") + " " + e["object"]["metadata"].value("name", "?"));
  return out;
}

TEST_F(KcpTest, WatchStreamsChangesAndResumesFromAVersion) {
  ASSERT_EQ(Create(Disk("d1", 1)).status, 201);
  ASSERT_EQ(Create(Disk("skip", 1)).status, 201);
  // Without a resourceVersion the stream starts with an ADDED event for each matching object that
  // exists. The selector reads metadata.name!=skip, so the second disk should never appear.
  const std::string watch_path = "/clusters/root:acme" + std::string(kDisks) + "?watch=true&timeoutSeconds=60" +
                                 "&fieldSelector=metadata.name!%3Dskip";
  WatchReader reader(NewClient(), watch_path, Headers(alice_));
  // Waiting for the first event shows that the watch is running. Changes made earlier could merge
  // into the initial state and never arrive as events of their own.
  ASSERT_EQ(Summary(reader.WaitFor(1)), (std::vector<std::string>{"ADDED d1"}));

  auto d2 = Create(Disk("d2", 2));
  ASSERT_EQ(d2.status, 201);
  std::string d2_rv = d2.body["metadata"]["resourceVersion"];
  // This change is made between two that do match, so an event that got past the selector would
  // land in the middle of the expected sequence.
  ASSERT_EQ(Call("PATCH", std::string(kDisks) + "/skip", R"({"spec":{"x":1}})", "application/merge-patch+json").status,
            200);
  ASSERT_EQ(Call("PATCH", std::string(kDisks) + "/d2", R"({"spec":{"x":1}})", "application/merge-patch+json").status,
            200);
  ASSERT_EQ(Call("DELETE", std::string(kDisks) + "/d1").status, 200);
  ASSERT_EQ(Create(Disk("d9", 1), "root:beta").status, 201);  // another workspace
  auto events = reader.WaitFor(4);
  EXPECT_EQ(Summary(events), (std::vector<std::string>{"ADDED d1", "ADDED d2", "MODIFIED d2", "DELETED d1"}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["object"]["spec"]["x"], 1);
  // The deletion gets a version of its own, newer than the change before it, so a client can
  // resume from a DELETED event too.
  EXPECT_GT(std::stol(events[3]["object"]["metadata"]["resourceVersion"].get<std::string>()),
            std::stol(events[2]["object"]["metadata"]["resourceVersion"].get<std::string>()));

  // From d2's creation on: only what happened after it, and the stream ends
  // at its timeout.
  WatchReader resumed(
      NewClient(),
      "/clusters/root:acme" + std::string(kDisks) + "?watch=true&timeoutSeconds=1&resourceVersion=" + d2_rv,
      Headers(alice_));
  // The server closes the stream after one second. Once it has ended, the WaitFor below returns at
  // once with everything that came.
  resumed.WaitEnd();
  EXPECT_EQ(resumed.status(), 200);
  EXPECT_EQ(Summary(resumed.WaitFor(3)), (std::vector<std::string>{"MODIFIED skip", "MODIFIED d2", "DELETED d1"}));

  // Asked for tables, events carry one-row tables; only the first defines columns.
  WatchReader tables(
      NewClient(),
      "/clusters/root:acme" + std::string(kDisks) + "?watch=true&timeoutSeconds=1&resourceVersion=" + d2_rv,
      Headers(alice_, kTableAccept));
  tables.WaitEnd();
  auto table_events = tables.WaitFor(3);
  ASSERT_EQ(table_events.size(), 3u);
  std::vector<std::string> rows;
  for (const auto& e : table_events) {
    EXPECT_EQ(e["object"]["kind"], "Table");
    // The first cell holds the name, so the rows read like the output of Summary.
    rows.push_back(e["type"].get<std::string>() + " " + e["object"]["rows"][0]["cells"][0].get<std::string>());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"MODIFIED skip", "MODIFIED d2", "DELETED d1"}));
  EXPECT_FALSE(table_events[0]["object"]["columnDefinitions"].empty());
  EXPECT_TRUE(table_events[1]["object"]["columnDefinitions"].empty());

  // A version that is not a number is refused with an ordinary 400 answer before a stream begins,
  // so the plain Call helper gets a complete response.
  auto bad = Call("GET", std::string(kDisks) + "?watch=true&resourceVersion=abc");
  ExpectStatus(bad.body, 400, "BadRequest");
}

TEST_F(KcpTest, ResourceGroupsMakeAndRemoveWorkspaces) {
  const std::string groups = "/apis/iam.orbikalabs.net/v1alpha3/namespaces/acme/resourcegroups";
  Json rg{{"apiVersion", "iam.orbikalabs.net/v1alpha3"},
          {"kind", "ResourceGroup"},
          {"metadata", {{"name", "dev"}}},
          {"spec", Json::object()}};
  // Nobody has made the group yet, so the workspace does not exist, and that is answered with 403
  // even for a member of the organization.
  EXPECT_EQ(Call("GET", kDisks, "", "", "application/json", "root:acme:dev").status, 403);
  // Creating group dev in root:acme opens the workspace root:acme:dev, which the next request
  // already uses.
  ASSERT_EQ(Create(rg, "root:acme", groups).status, 201);
  rg["metadata"]["name"] = "web";
  // The nested group is created inside its parent's workspace, under a namespace named after the
  // parent. The full path starts below the organization: web inside dev gives "/dev/web".
  auto web = Call("POST", "/apis/iam.orbikalabs.net/v1alpha3/namespaces/dev/resourcegroups", rg.dump(),
                  "application/json", "application/json", "root:acme:dev");
  ASSERT_EQ(web.status, 201) << web.body.dump();
  EXPECT_EQ(web.body["status"]["fullPath"], "/dev/web");
  EXPECT_EQ(web.body["status"]["organization"], "acme");

  // Each workspace has its own objects.
  ASSERT_EQ(Create(Disk("d1", 1), "root:acme:dev:web").status, 201);
  EXPECT_EQ(Call("GET", std::string(kDisks) + "/d1", "", "", "application/json", "root:acme:dev:web").status, 200);
  // The same path in root:acme finds nothing, so the disk exists only in the nested workspace.
  EXPECT_EQ(Call("GET", std::string(kDisks) + "/d1").status, 404);

  // Deleting dev also closes web below it, although web itself was never deleted.
  ASSERT_EQ(Call("DELETE", groups + "/dev").status, 200);
  EXPECT_EQ(Call("GET", "/api", "", "", "application/json", "root:acme:dev").status, 403);
  EXPECT_EQ(Call("GET", "/api", "", "", "application/json", "root:acme:dev:web").status, 403);
  // Made again, it starts empty.
  rg["metadata"]["name"] = "dev";
  ASSERT_EQ(Create(rg, "root:acme", groups).status, 201);
  // Only dev was made again. Web does not come back with it, so its workspace is still refused.
  EXPECT_EQ(Call("GET", std::string(kDisks) + "/d1", "", "", "application/json", "root:acme:dev:web").status, 403);
}

TEST_F(KcpTest, FaultSwitchesAnswerInsteadOrCutTheBody) {
  ASSERT_EQ(Create(Disk("d1", 1)).status, 201);
  Json d1 = Call("GET", std::string(kDisks) + "/d1").body;
  // Without a resourceVersion the PUT is unconditional, so a 409 cannot be a real version conflict
  // and must come from the fault.
  d1["metadata"].erase("resourceVersion");
  // A fault applies to requests that match the fields it gives: the first needs PUT and the
  // suffix, the second takes any method on d2. "times" says how many matching requests it answers
  // before it is used up.
  PatchConfig({{"kcp_faults",
                {{{"method", "PUT"}, {"path_suffix", "/disks/d1"}, {"status", 409}, {"times", 1}},
                 {{"path_suffix", "/disks/d2"}, {"status", 503}, {"retry_after", 1}, {"times", 2}}}}});
  auto first = Call("PUT", std::string(kDisks) + "/d1", d1.dump());
  ExpectStatus(first.body, 409, "Conflict");
  // The single 409 is spent, so the same request now reaches the real handler and succeeds.
  EXPECT_EQ(Call("PUT", std::string(kDisks) + "/d1", d1.dump()).status, 200);
  // No disk d2 exists, so a 503 can only come from the fault. It answers twice, and the third
  // request gets the real 404.
  for (int i = 0; i < 2; ++i) {
    auto busy = Call("GET", std::string(kDisks) + "/d2");
    ExpectStatus(busy.body, 503, "ServiceUnavailable");
    auto it = busy.headers.find("Retry-After");
    ASSERT_NE(it, busy.headers.end());
    EXPECT_EQ(it->second, "1");
  }
  EXPECT_EQ(Call("GET", std::string(kDisks) + "/d2").status, 404);  // faults spent
  auto config = client_->Get("/_fake/config", {{"Host", Host("kcp")}});
  ASSERT_TRUE(config);
  // Faults that have been used up are removed from the configuration, not kept with a count of
  // zero.
  EXPECT_EQ(Json::parse(config->body)["kcp_faults"], Json::array());

  // With no "times" the fault serves one request, and with no path it takes the next GET whatever
  // its address. No other GET may come between this patch and the one meant to be cut.
  PatchConfig({{"kcp_faults", {{{"method", "GET"}, {"truncate_body", true}}}}});
  // Call would record a failure if the cut body left it without an answer, so the client is used
  // directly.
  auto cut = client_->Get("/clusters/root:acme" + std::string(kDisks) + "/d1", Headers(alice_));
  // How the cut shows is left open: the request may fail, or a body may arrive that is not valid
  // JSON. Only a complete 200 answer is wrong.
  EXPECT_FALSE(cut && cut->status == 200 && Json::accept(cut->body)) << "the body arrived whole";
  EXPECT_EQ(Call("GET", std::string(kDisks) + "/d1").status, 200);

  // This fault says which requests to match but neither gives a status nor cuts the body, so it
  // would do nothing. It is refused, and the message points to its index in the list.
  auto refused = client_->Patch("/_fake/config", {{"Host", Host("kcp")}},
                                R"({"kcp_faults":[{"method":"GET","times":2}]})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_THAT(refused->body, HasSubstr("kcp_faults[0]"));
}

}  // namespace
