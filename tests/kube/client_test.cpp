/*
 * Runs the Kubernetes client end to end against a scripted HTTPS server on the loopback address,
 * checking both the requests it sends and what it makes of the answers. A typical test registers
 * discovery routes first, because building a client reads them, then builds the client from an
 * in-memory kubeconfig, registers the answers it needs, works through resource handles and
 * inspects the recorded requests. One table of served kinds feeds both the aggregated and the
 * legacy discovery form, so the two can be compared. The certificate authority and its directory
 * are shared by the whole suite, while the server and its recorded requests are new for each test.
 */
#include "kube/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/encoding.h"
#include "kube/client_auth.h"
#include "kube/scheme.h"
#include "session/kubeconfig.h"
#include "support/recording_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/context.h"

namespace orbika::kube {
namespace {

using testing::ScopedEnv;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::TempDir;

// Config appends this prefix to the server address, and the server strips it before matching and
// recording. Routes and recorded paths therefore start at /api or /apis, while error messages that
// quote the full URL still contain it. The identity provider under /idp is addressed without it.
constexpr const char* kWorkspace = "/clusters/root:org:rg";

// A scripted HTTPS control plane (plus a tiny identity provider under /idp)
// on 127.0.0.1. Routes are matched on method and path with the workspace
// prefix removed; what matches no route gets the control plane's NotFound
// status.
std::unique_ptr<RecordingServer> NewControlPlane(const testing::TestCa& ca) {
  auto server = std::make_unique<RecordingServer>(ca, kWorkspace);
  // The fallback is a well-formed Status object, so the client reports an API status error for it.
  // Several tests rely on this: they register no route for an operation, let it fail with 404 and
  // look only at the recorded path.
  server->OnUnmatched([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(json{{"kind", "Status"},
                         {"apiVersion", "v1"},
                         {"status", "Failure"},
                         {"message", "the server could not find the requested resource"},
                         {"reason", "NotFound"},
                         {"code", 404}}
                        .dump(),
                    "application/json");
  });
  return server;
}

// Requests to the control plane (not to the identity provider).
int ClusterRequests(const RecordingServer& server) {
  int n = 0;
  // rfind with start position 0 can match only at the beginning of the path. "/idp/token" gives 0,
  // so the comparison is false and adds 0; "/apis" gives npos and adds 1.
  for (const auto& r : server.Requests()) n += r.path.rfind("/idp", 0) != 0;
  return n;
}

// What the fake serves: (group, version, kind, resource, namespaced).
struct ServedKind {
  // An empty group means the core group, which the discovery helpers serve under /api rather than
  // /apis.
  std::string group, version, kind, resource;
  bool namespaced = true;
};

const std::vector<ServedKind>& Served() {
  // The order of rows matters: the first version seen for a group counts as its preferred one, so
  // v1alpha3 must stay ahead of v1alpha2 in storage.orbikalabs.net. The kind Bucket appears in
  // three group versions under three different resource names, so a request path shows which of
  // them was resolved.
  static const std::vector<ServedKind> kKinds = {
      {"", "v1", "Secret", "secrets", true},
      {"", "v1", "Namespace", "namespaces", false},
      {"compute.orbikalabs.net", "v1alpha1", "VirtualMachine", "virtualmachines", true},
      {"compute.orbikalabs.net", "v1alpha1", "Disk", "disks", true},
      {"storage.orbika.com", "v1", "Bucket", "legacybuckets", true},
      {"storage.orbikalabs.net", "v1alpha3", "Bucket", "buckets", true},
      {"storage.orbikalabs.net", "v1alpha2", "Bucket", "oldbuckets", true},
  };
  return kKinds;
}

// Groups in the order the fake lists them, versions preferred first.
std::vector<std::pair<std::string, std::vector<std::string>>> ServedGroups() {
  // A vector of pairs keeps the order of first appearance, which a map sorted by key would lose.
  // For storage.orbikalabs.net the result is v1alpha3, then v1alpha2.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& k : Served()) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == k.group; });
    if (it == groups.end()) {
      groups.push_back({k.group, {k.version}});
    } else if (std::find(it->second.begin(), it->second.end(), k.version) == it->second.end()) {
      // A version is added once however many kinds it has: VirtualMachine and Disk share v1alpha1,
      // so the second of them changes nothing.
      it->second.push_back(k.version);
    }
  }
  return groups;
}

// Builds one entry of the aggregated document, nesting resources under versions under the group.
// Versions are written in the order given, since that order carries the preference.
json AggregatedGroup(const std::string& group, const std::vector<std::string>& versions) {
  json item = {{"metadata", {{"name", group}}}, {"versions", json::array()}};
  for (const auto& v : versions) {
    json version = {{"version", v}, {"resources", json::array()}, {"freshness", "Current"}};
    for (const auto& k : Served()) {
      // Both parts must match, because "v1" occurs in the core group as well as in
      // storage.orbika.com.
      if (k.group != group || k.version != v) continue;
      version["resources"].push_back({{"resource", k.resource},
                                      {"responseKind", {{"group", ""}, {"version", ""}, {"kind", k.kind}}},
                                      {"scope", k.namespaced ? "Namespaced" : "Cluster"},
                                      {"verbs", {"get", "list", "create"}},
                                      {"subresources",
                                       {{{"subresource", "status"},
                                         {"responseKind", {{"group", ""}, {"version", ""}, {"kind", k.kind}}},
                                         {"verbs", {"get"}}}}}});
    }
    item["versions"].push_back(version);
  }
  return item;
}

// Splits the served groups over two documents, the core group at /api and the named groups at
// /apis, so a client learns the whole mapping from two requests. A test that wants one of them to
// fail registers its own answer for that path afterwards.
void ServeAggregatedDiscovery(RecordingServer& server) {
  json core = {{"kind", "APIGroupDiscoveryList"}, {"apiVersion", "apidiscovery.k8s.io/v2"}, {"items", json::array()}};
  // Copied while the item list is still empty, so both documents start from the same header and
  // fill separately.
  json apis = core;
  for (const auto& [group, versions] : ServedGroups()) {
    (group.empty() ? core : apis)["items"].push_back(AggregatedGroup(group, versions));
  }
  for (const auto& [path, body] : {std::pair{"/api", core}, std::pair{"/apis", apis}}) {
    const json doc = body;  // clang 14 cannot capture a structured binding
    // The handler owns a copy of the document, because it runs when a request arrives, long after
    // this function and its locals are gone.
    server.On("GET", path, [doc](const httplib::Request&, httplib::Response& res) {
      res.set_content(doc.dump(), "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
    });
  }
}

// The older form: the group lists, then one resource list per group version
// (with a subresource entry that must not be mistaken for a resource).
void ServeLegacyDiscovery(RecordingServer& server) {
  // Filled during the loop and registered only after it, once the named groups are complete.
  json apis = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", json::array()}};
  for (const auto& [group, versions] : ServedGroups()) {
    if (group.empty()) {
      // The core group has no entry in the group list; its versions are announced at /api instead.
      server.OnJson("GET", "/api", {{"kind", "APIVersions"}, {"versions", versions}});
    } else {
      json g = {{"name", group}, {"versions", json::array()}};
      // The preferred version is named apart and listed last, to check it
      // still comes first.
      for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        g["versions"].push_back({{"groupVersion", group + "/" + *it}, {"version", *it}});
      }
      // front() is the preferred version. For storage.orbikalabs.net the list reads v1alpha2,
      // v1alpha3 while this field names v1alpha3, so a client that simply took the first listed
      // version would pick the wrong one.
      g["preferredVersion"] = {{"groupVersion", group + "/" + versions.front()}, {"version", versions.front()}};
      apis["groups"].push_back(g);
    }
    for (const auto& v : versions) {
      // The group version of the core group is the bare version, such as "v1"; for a named group
      // it is "group/version". The route registered below follows the same split between /api and
      // /apis.
      json list = {{"kind", "APIResourceList"},
                   {"groupVersion", group.empty() ? v : group + "/" + v},
                   {"resources", json::array()}};
      for (const auto& k : Served()) {
        if (k.group != group || k.version != v) continue;
        list["resources"].push_back({{"name", k.resource},
                                     {"singularName", ""},
                                     {"namespaced", k.namespaced},
                                     {"kind", k.kind},
                                     {"verbs", {"get", "list", "create"}}});
        // The entry repeats its parent's kind. A client that kept it would hold two candidates for
        // Disk, "disks" and "disks/status", and its resource count would no longer match the table
        // of served kinds.
        list["resources"].push_back(
            {{"name", k.resource + "/status"}, {"namespaced", k.namespaced}, {"kind", k.kind}, {"verbs", {"get"}}});
      }
      server.OnJson("GET", group.empty() ? "/api/" + v : "/apis/" + group + "/" + v, list);
    }
  }
  server.OnJson("GET", "/apis", apis);
}

// A small typed kind: header, metadata, spec and status.
constexpr Type kDummy = RecordType("Dummy", "test", {});
// Deliberately absent from TestScheme, so an object of this type cannot be resolved to a group,
// version and kind.
constexpr Type kStranger = RecordType("Stranger", "test", {});
// The first name is the one Object::Get and Set take, the second is the key in the JSON document.
// Set("Spec", ...) below, for example, ends up under "spec" in the request body.
constexpr Field kMetaFields[] = {
    {"Name", "name", &kStringType, true},
    {"Namespace", "namespace", &kStringType, true},
    {"ResourceVersion", "resourceVersion", &kStringType, true},
};
constexpr Type kMetaType = RecordType("ObjectMeta", "test", kMetaFields);
constexpr Field kSpecFields[] = {{"Size", "size", &kStringType, true}};
constexpr Type kSpecType = RecordType("DiskSpec", "test", kSpecFields);
constexpr Field kStatusFields[] = {{"Phase", "phase", &kStringType, true}};
constexpr Type kStatusType = RecordType("DiskStatus", "test", kStatusFields);
// The nested types must be declared above this table, since it stores their addresses. The status
// and metadata records exist so that a test can tell which answer a typed object was filled from.
constexpr Field kDiskFields[] = {
    {"APIVersion", "apiVersion", &kStringType, true},
    {"Kind", "kind", &kStringType, true},
    {"ObjectMeta", "metadata", &kMetaType},
    {"Spec", "spec", &kSpecType},
    {"Status", "status", &kStatusType},
};
// The scheme entry for Disk points at this very object, and the typed test compares the type of a
// result by address, so a second definition with equal fields would not do.
constexpr Type kDiskType = RecordType("Disk", "test", kDiskFields);

// A compact token with the given expiry; the signature is not checked here.
std::string MakeJwt(std::chrono::system_clock::time_point exp, const std::string& marker) {
  // The "exp" claim of a token counts whole seconds since the epoch, so the time point is cut down
  // to seconds. The marker keeps two tokens different even when their expiry falls in the same
  // second, as it can for "initial" and "renewed", both valid for one hour.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
  return auth::Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         auth::Base64UrlEncode(json{{"exp", seconds}, {"sub", marker}}.dump()) + ".c2ln";
}

// Gives each test its own server and context on top of a certificate authority shared by the
// suite. Tests that go through NewClient see only the requests made after construction; those that
// call NewK8sClientFromKubeconfig themselves also see the discovery requests.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the certificate authority is created inside it; teardown
    // deletes the two in the reverse order.
    dir_ = new TempDir();
    ca_ = new testing::TestCa(testing::MakeTestCa(dir_->path().string()));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  // A new server per test means that neither routes nor recorded requests carry over from one test
  // to the next.
  void SetUp() override { server_ = NewControlPlane(*ca_); }

  // Builds a complete, working configuration with one cluster, context and user, which tests then
  // break or change in one place. It reads the address of the current server, so a test that
  // replaces server_ has to call it again.
  session::Kubeconfig Config(const std::string& ns = "rg1") {
    session::Kubeconfig config;
    config.current_context = "ctx";
    session::Cluster cluster;
    cluster.server = server_->BaseUrl() + kWorkspace;
    cluster.certificate_authority = ca_->ca_cert;
    config.SetCluster("c", cluster);
    session::KubeconfigContext context;
    context.cluster = "c";
    context.user = "u";
    context.namespace_name = ns;
    config.SetContext("ctx", context);
    session::User user;
    // The ID token is valid for another hour, so tests that leave it alone cause no renewal and
    // need no identity provider routes. Its text depends on the current time, so two calls may
    // yield different tokens.
    user.auth_provider =
        util::AuthProviderConfig{"oidc",
                                 {{"client-id", "orbika-cli"},
                                  {"idp-issuer-url", server_->BaseUrl() + "/idp"},
                                  {"id-token", MakeJwt(std::chrono::system_clock::now() + 1h, "initial")},
                                  {"refresh-token", "refresh-1"},
                                  {"access-token", "access-1"},
                                  {"expiry", "1700000000"}}};
    config.SetUser("u", user);
    return config;
  }

  // A scheme with the versions the command line resolves against, registered
  // in an order unlike the server's preference.
  static const Scheme& TestScheme() {
    static const Scheme kScheme = [] {
      // The arrays are static and stay valid after the lambda returns, whether or not the scheme
      // copies their entries.
      static constexpr KindEntry kVm[] = {{"VirtualMachine", &kDummy}, {"Disk", &kDiskType}};
      static constexpr KindEntry kBucket[] = {{"Bucket", &kDummy}};
      Scheme s;
      s.AddKnownTypes("compute.orbikalabs.net", "v1alpha1", kVm);
      // Bucket is registered under this group before the orbikalabs.net one. A lookup of the short
      // group "storage" that took the first Bucket in the scheme would land here, which the handle
      // test would notice by its path.
      s.AddKnownTypes("storage.orbika.com", "v1", kBucket);
      // Registered before v1alpha2, and this order decides the version a short command line name
      // resolves to.
      s.AddKnownTypes("storage.orbikalabs.net", "v1alpha3", kBucket);
      s.AddKnownTypes("storage.orbikalabs.net", "v1alpha2", kBucket);
      return s;
    }();
    return kScheme;
  }

  // Needs discovery routes in place, since construction fetches them. On failure it records the
  // error and returns null, so callers check the pointer before using it. Without an argument no
  // cluster-wide hook is set.
  std::shared_ptr<K8sClient> NewClient(ClusterWideFn cluster_wide = nullptr) {
    ClientHooks hooks;
    hooks.scheme = &TestScheme();
    hooks.is_cluster_wide = std::move(cluster_wide);
    auto client = NewK8sClientFromKubeconfig(ctx_, Config(), hooks);
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // pointer; the failure is recorded here and the null result stops the caller.
    EXPECT_TRUE(client.ok()) << client.error().message();
    // Drops the discovery requests, so a test can expect exactly one recorded request for one
    // operation.
    server_->ClearRequests();
    return client.ok() ? *client : nullptr;
  }

  static TempDir* dir_;
  static testing::TestCa* ca_;
  // Clients are locals of the test bodies, so they are destroyed, with their connections, before
  // this server is.
  std::unique_ptr<RecordingServer> server_;
  util::Context ctx_;
};

TempDir* ClientTest::dir_ = nullptr;
testing::TestCa* ClientTest::ca_ = nullptr;

// The JSON form of a disk in rg1, the namespace Config uses by default. The same document serves
// as request body and as server answer.
json Disk(const std::string& name) {
  return {{"apiVersion", "compute.orbikalabs.net/v1alpha1"},
          {"kind", "Disk"},
          {"metadata", {{"name", name}, {"namespace", "rg1"}}},
          {"spec", {{"size", "10Gi"}}}};
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(ClientTest, ConstructionErrorsNameTheBrokenSetting) {
  // Each case breaks one setting of a configuration that is otherwise valid, so the message can be
  // traced to that setting alone.
  struct Case {
    const char* name;
    std::function<void(session::Kubeconfig&)> edit;
    std::string message;
  };
  // Config already names a CA file, so switching on the insecure flag is enough to produce the
  // conflict in the fifth case. Bad base64 in the CA data is likewise found while the
  // configuration is read, before a connection is tried.
  const std::vector<Case> cases = {
      {"no current context", [](auto& c) { c.current_context = ""; },
       "error while reading k8s rest config: no current context is set in the configuration"},
      {"unknown context", [](auto& c) { c.current_context = "other"; },
       "error while reading k8s rest config: context \"other\" not found"},
      {"unknown cluster", [](auto& c) { c.FindContext("ctx")->cluster = "gone"; },
       "error while reading k8s rest config: cluster \"gone\" not found"},
      {"no server", [](auto& c) { c.FindCluster("c")->server = ""; },
       "error while reading k8s rest config: no server found for cluster \"c\""},
      {"insecure and a CA", [](auto& c) { c.FindCluster("c")->insecure_skip_tls_verify = true; },
       "error while reading k8s rest config: specifying a root certificates file with the insecure flag is not "
       "allowed"},
      {"CA data not base64", [](auto& c) { c.FindCluster("c")->certificate_authority_data = "%%%"; },
       "error while reading k8s rest config: certificate-authority-data is not valid base64"},
      {"unknown user", [](auto& c) { c.FindContext("ctx")->user = "nobody"; },
       "error while reading k8s rest config: user \"nobody\" not found"},
      {"other auth provider", [](auto& c) { c.FindUser("u")->auth_provider->name = "gcp"; },
       "error while reading k8s rest config: no auth provider found for name \"gcp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so the edits of earlier cases do not add up.
    auto config = Config();
    c.edit(config);
    auto client = NewK8sClientFromKubeconfig(ctx_, config);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), c.message);
  }
  // None of these got as far as the network.
  EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST_F(ClientTest, NamespaceDefaultsWhenTheContextHasNone) {
  // Only the namespace is of interest here, but construction still has to get through discovery.
  ServeAggregatedDiscovery(*server_);
  // An empty namespace in the context becomes "default"; "rg7" is kept as it is.
  for (auto [ns, want] : {std::pair{"", "default"}, std::pair{"rg7", "rg7"}}) {
    auto client = NewK8sClientFromKubeconfig(ctx_, Config(ns));
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ((*client)->Namespace(), want);
  }
}

TEST_F(ClientTest, CertificateAuthorityDataIsTrusted) {
  ServeAggregatedDiscovery(*server_);
  auto config = Config();
  // Points into config, so the edits below also apply to the second client built from it.
  auto* cluster = config.FindCluster("c");
  cluster->certificate_authority_data = auth::Base64Encode(testing::ReadFile(ca_->ca_cert));
  // With the file setting removed, the inline data is the sole source of trust, and a successful
  // construction shows that it was used.
  cluster->certificate_authority.clear();
  auto client = NewK8sClientFromKubeconfig(ctx_, config);
  ASSERT_TRUE(client.ok()) << client.error().message();

  // Without any CA the server's certificate is not trusted.
  cluster->certificate_authority_data.clear();
  auto untrusted = NewK8sClientFromKubeconfig(ctx_, config);
  ASSERT_FALSE(untrusted.ok());
  // The certificate is first checked when discovery connects, so the failure is reported as a
  // discovery error and not as a configuration error. Comparing just the prefix leaves the wording
  // of the TLS error open.
  EXPECT_EQ(untrusted.error().message().rfind("error during API discovery: ", 0), 0u) << untrusted.error().message();
}

TEST_F(ClientTest, DiscoveryStatusErrorKeepsReasonAndCode) {
  ServeAggregatedDiscovery(*server_);
  // Registered after the discovery routes, this takes the place of the /apis answer while /api
  // still succeeds. One failing half is enough to fail construction.
  server_->OnJson("GET", "/apis",
                  {{"kind", "Status"},
                   {"status", "Failure"},
                   {"message", "Unauthorized"},
                   {"reason", "Unauthorized"},
                   {"code", 401}},
                  401);
  auto client = NewK8sClientFromKubeconfig(ctx_, Config());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "error during API discovery: Unauthorized");
  // Find looks through the added "error during API discovery" context to the status error beneath
  // it. Callers can thus act on the code 401 although the message has been extended.
  const util::Error* status = client.error().Find(util::ErrorKind::kApiStatus);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status_reason(), "Unauthorized");
  EXPECT_EQ(status->status_code(), 401);
}

// ---------------------------------------------------------------------------
// Discovery and mapping

TEST_F(ClientTest, AggregatedAndLegacyDiscoveryGiveTheSameMapping) {
  ServeAggregatedDiscovery(*server_);
  auto aggregated = NewK8sClientFromKubeconfig(ctx_, Config());
  ASSERT_TRUE(aggregated.ok()) << aggregated.error().message();
  auto requests = server_->Requests();
  // One request for /api and one for /apis, whatever the number of groups and versions.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Accept"), kAggregatedDiscoveryAccept) << r.path;
    EXPECT_EQ(r.Header("User-Agent"), "orbika-cli");
  }

  // One Get costs three requests in all with aggregated discovery.
  server_->OnJson("GET", "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks/d1", Disk("d1"));
  auto got = (*aggregated)->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").GetUnstructured(ctx_, "d1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The two discovery requests and the Get itself: resolving the kind used what was already known
  // and asked the server nothing more.
  EXPECT_EQ(ClusterRequests(*server_), 3);

  // Keep the first answer and let go of its connection before the server goes.
  const DiscoveryResult a = (*aggregated)->mapper().discovery();
  std::vector<RestMapper> mappers = {(*aggregated)->mapper()};
  aggregated->reset();
  // The old server goes away here, so the Config() call that follows picks up the address of the
  // new one.
  server_ = NewControlPlane(*ca_);
  ServeLegacyDiscovery(*server_);
  auto legacy = NewK8sClientFromKubeconfig(ctx_, Config());
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  // /api, /apis and one list per group version.
  size_t group_versions = 0;
  // The table gives five group versions: one each for core, compute and storage.orbika.com, and
  // two for storage.orbikalabs.net. Legacy discovery therefore costs 2 + 5 = 7 requests.
  for (const auto& g : ServedGroups()) group_versions += g.second.size();
  EXPECT_EQ(server_->Requests().size(), 2 + group_versions);
  // Versions that are not preferred are fetched as well, so that a handle can still ask for them
  // by name.
  EXPECT_EQ(server_->Count("GET", "/apis/storage.orbikalabs.net/v1alpha2"), 1);

  const auto& l = (*legacy)->mapper().discovery();
  mappers.push_back((*legacy)->mapper());
  EXPECT_EQ(a.groups, l.groups);
  EXPECT_EQ(a.resources, l.resources);
  // Seven served kinds must give seven resources. The legacy lists hold fourteen entries, since
  // every resource is followed by its status subresource, so this also shows that those were left
  // out.
  ASSERT_EQ(a.resources.size(), Served().size());

  for (const auto& k : Served()) {
    // Both mappers must answer alike for every served kind, including Namespace, the one that is
    // not namespaced.
    for (const auto& mapper : mappers) {
      auto m = mapper.Mapping(k.group, k.kind, k.version);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->gvr, (GroupVersionResource{k.group, k.version, k.resource}));
      EXPECT_EQ(m->namespaced, k.namespaced);
    }
  }
  // No version: the group's preferred one.
  auto preferred = (*legacy)->mapper().Mapping("storage.orbikalabs.net", "Bucket", "");
  ASSERT_TRUE(preferred.ok());
  EXPECT_EQ(preferred->gvr.resource, "buckets");
}

TEST_F(ClientTest, LegacyGroupVersionFailureFailsDiscovery) {
  ServeLegacyDiscovery(*server_);
  // Replaces the list of one group version with a refusal. The client does not carry on with the
  // groups it could read: a partial mapping would later make served kinds look unknown.
  server_->OnJson("GET", "/apis/compute.orbikalabs.net/v1alpha1",
                  {{"kind", "Status"}, {"message", "forbidden here"}, {"reason", "Forbidden"}, {"code", 403}}, 403);
  auto client = NewK8sClientFromKubeconfig(ctx_, Config());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "error during API discovery: unable to retrieve the resources of compute.orbikalabs.net/v1alpha1: "
            "forbidden here");
  // The message gained two layers of context, the discovery step and the group version, yet the
  // 403 can still be found underneath.
  ASSERT_TRUE(client.error().Is(util::ErrorKind::kApiStatus));
  EXPECT_EQ(client.error().Find(util::ErrorKind::kApiStatus)->status_code(), 403);
}

TEST_F(ClientTest, HandlesResolveToTheServedResource) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  // The handle is made when the table is built, and making it does not fail even for an unknown
  // kind. The error appears at the first operation, which is why the loop calls a list on each
  // handle.
  struct Case {
    const char* name;
    ResourceHandle handle;
    std::string want_path;  // collection path, or empty when resolution fails
    std::string want_error;
  };
  // The cases cover the ways to name a resource. A handle made from a resource is taken at its
  // word: "x.example" is in neither the scheme nor discovery, yet its path is built. The other
  // forms need a kind that can be mapped, and the last case names nothing at all.
  std::vector<Case> cases = {
      {"cli compute", client->CLI({"compute", "VirtualMachine"}),
       "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/virtualmachines", ""},
      // The first version the scheme registered, in the orbikalabs.net group only.
      {"cli storage", client->CLI({"storage", "Bucket"}),
       "/apis/storage.orbikalabs.net/v1alpha3/namespaces/rg1/buckets", ""},
      {"cli unknown sub-group", client->CLI({"nope", "Thing"}), "",
       "could not find rest mapping: could not map CLIResource to GVK: the passed cluster does not support the "
       "\"nope.orbikalabs.net\"` group"},
      {"kind", client->Kind("storage.orbikalabs.net", "v1alpha2", "Bucket"),
       "/apis/storage.orbikalabs.net/v1alpha2/namespaces/rg1/oldbuckets", ""},
      {"core kind", client->Kind("", "v1", "Secret"), "/api/v1/namespaces/rg1/secrets", ""},
      {"kind not served", client->Kind("compute.orbikalabs.net", "v1alpha1", "Nope"), "",
       "could not find rest mapping: no matches for kind \"Nope\" in version \"compute.orbikalabs.net/v1alpha1\""},
      {"resource", client->Resource("x.example", "v9", "things"), "/apis/x.example/v9/namespaces/rg1/things", ""},
      {"map object", client->Object(Disk("x")), "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks", ""},
      {"map object without kind", client->Object(json{{"apiVersion", "v1"}}), "",
       "could not find rest mapping: could not map object to GVK: the object has no kind"},
      {"nothing", client->CLI({}), "",
       "could not find rest mapping: could not map resource. Available info: Obj: <nil>, CLI: \"/\", GVK: \"/, "
       "Kind=\", GVR: \"/, Resource=\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    // No list route exists, so even the resolved handles get a 404. Their cases check the
    // requested path and not the result.
    auto list = c.handle.ListUnstructured(ctx_);
    if (c.want_path.empty()) {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().message(), c.want_error);
      // A handle that cannot be resolved fails locally, without sending a request.
      EXPECT_EQ(server_->Requests().size(), 0u);
      continue;
    }
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.want_path);
  }

  auto vm = client->CLI({"compute", "VirtualMachine"});
  // Before its first operation a handle made from a short name has no kind yet. The resolved kind
  // and resource are stored in the handle and stay there even when the request itself fails.
  EXPECT_TRUE(vm.Kind().Empty());
  ASSERT_FALSE(vm.GetUnstructured(ctx_, "a").ok());  // the fake has no such object; resolution happened
  EXPECT_EQ(vm.Kind(), (GroupVersionKind{"compute.orbikalabs.net", "v1alpha1", "VirtualMachine"}));
  EXPECT_EQ(vm.Resource(), (GroupVersionResource{"compute.orbikalabs.net", "v1alpha1", "virtualmachines"}));
}

TEST_F(ClientTest, ClusterWideHookDropsTheNamespace) {
  ServeAggregatedDiscovery(*server_);
  // Declared before the client, whose hook refers to it, so it outlives the client.
  std::vector<std::string> asked;
  auto client = NewClient([&](const std::string& g, const std::string& v, const std::string& k) {
    asked.push_back(g + "/" + v + "/" + k);
    // Discovery lists Disk as namespaced, but the hook says otherwise and wins: the path for d1
    // has no namespace part. For VirtualMachine it returns false and the namespace stays.
    return k == "Namespace" || k == "Disk";
  });
  ASSERT_TRUE(client);
  (void)client->Kind("", "v1", "Namespace").GetUnstructured(ctx_, "n1");
  (void)client->Kind("compute.orbikalabs.net", "v1alpha1", "VirtualMachine").GetUnstructured(ctx_, "vm1");
  (void)client->CLI({"compute", "Disk"}).GetUnstructured(ctx_, "d1");
  // A handle made from a resource has no kind: no catalogue entry, namespaced.
  (void)client->Resource("compute.orbikalabs.net", "v1alpha1", "disks").GetUnstructured(ctx_, "d2");
  auto requests = server_->Requests();
  // The operations are answered with 404, but the server records them before that matters, so the
  // four paths can be compared in order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/api/v1/namespaces/n1");
  EXPECT_EQ(requests[1].path, "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/virtualmachines/vm1");
  EXPECT_EQ(requests[2].path, "/apis/compute.orbikalabs.net/v1alpha1/disks/d1");
  EXPECT_EQ(requests[3].path, "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks/d2");
  // Three questions for four operations: the handle made from a resource has no kind to ask about,
  // so the hook is skipped and d2 gets the namespace.
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1/Namespace", "compute.orbikalabs.net/v1alpha1/VirtualMachine",
                                             "compute.orbikalabs.net/v1alpha1/Disk"}));
}

// ---------------------------------------------------------------------------
// Operations on the wire

TEST_F(ClientTest, OperationsSendTheConventionalRequests) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string coll = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks";
  const json answer = Disk("d1");
  // Every method is answered on the collection, the object and its status. A request sent to the
  // wrong one of these still succeeds, and is then caught by comparing the method and target
  // instead of by a 404.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    server_->OnJson(method, coll, answer);
    server_->OnJson(method, coll + "/d1", answer);
    server_->OnJson(method, coll + "/d1/status", answer);
  }
  // Makes a new handle per call, so each case resolves the kind afresh and no case depends on an
  // earlier one.
  auto disks = [&] { return client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk"); };
  json managed = Disk("d1");
  struct Case {
    const char* name;
    std::function<util::Status()> run;
    // The target is the path together with the encoded query string, unlike the plain path that
    // other tests compare.
    std::string method, target, content_type, body;  // body: exact, or "" for none
  };
  // The operations return results of different types; this reduces each to success or its error so
  // that they fit one table.
  auto status = [](auto result) -> util::Status {
    if (!result.ok()) return result.error();
    return util::Ok();
  };
  // A delete carries this body even when the caller sets no options.
  const std::string delete_body = R"({"apiVersion":"meta.k8s.io/v1","kind":"DeleteOptions"})";
  // The expected targets list query parameters in alphabetical order, whatever order the options
  // were set in, and leave out options that were not set.
  std::vector<Case> cases = {
      {"create", [&] { return status(disks().CreateUnstructured(ctx_, Disk("d1"))); }, "POST", coll, "application/json",
       Disk("d1").dump()},
      {"create with options",
       [&] {
         return status(disks().CreateUnstructured(ctx_, Disk("d1"), {{"All"}, "mgr", "Strict"}));
       },
       "POST", coll + "?dryRun=All&fieldManager=mgr&fieldValidation=Strict", "application/json", Disk("d1").dump()},
      {"update", [&] { return status(disks().UpdateUnstructured(ctx_, Disk("d1"))); }, "PUT", coll + "/d1",
       "application/json", Disk("d1").dump()},
      {"update subresource", [&] { return status(disks().UpdateUnstructured(ctx_, Disk("d1"), {}, {"status"})); },
       "PUT", coll + "/d1/status", "application/json", Disk("d1").dump()},
      {"get", [&] { return status(disks().GetUnstructured(ctx_, "d1")); }, "GET", coll + "/d1", "", ""},
      {"get at version", [&] { return status(disks().GetUnstructured(ctx_, "d1", {"42"})); }, "GET",
       coll + "/d1?resourceVersion=42", "", ""},
      {"json patch",
       [&] { return status(disks().PatchUnstructured(ctx_, "d1", PatchType::kJson, R"([{"op":"remove"}])")); }, "PATCH",
       coll + "/d1", "application/json-patch+json", R"([{"op":"remove"}])"},
      {"merge patch", [&] { return status(disks().PatchUnstructured(ctx_, "d1", PatchType::kMerge, R"({"a":1})")); },
       "PATCH", coll + "/d1", "application/merge-patch+json", R"({"a":1})"},
      {"strategic merge patch",
       [&] { return status(disks().PatchUnstructured(ctx_, "d1", PatchType::kStrategicMerge, "{}")); }, "PATCH",
       coll + "/d1", "application/strategic-merge-patch+json", "{}"},
      {"apply",
       [&] {
         return status(disks().ApplyUnstructured(ctx_, "d1", Disk("d1"), {{}, true, "orbika-cli"}));
       },
       "PATCH", coll + "/d1?fieldManager=orbika-cli&force=true", "application/apply-patch+yaml", Disk("d1").dump()},
      {"apply dry run without force",
       [&] {
         // Force is written out for apply even when it is false, so the target ends in
         // "force=false" instead of dropping the parameter.
         return status(disks().ApplyUnstructured(ctx_, "d1", Disk("d1"), {{"All"}, false, "m"}));
       },
       "PATCH", coll + "/d1?dryRun=All&fieldManager=m&force=false", "application/apply-patch+yaml", Disk("d1").dump()},
      {"delete", [&] { return disks().Delete(ctx_, "d1"); }, "DELETE", coll + "/d1", "application/json", delete_body},
      {"delete with options",
       [&] {
         DeleteOptions o;
         o.propagation_policy = "Foreground";
         // Zero is a real value here and must appear in the body as "gracePeriodSeconds":0; it
         // must not be treated as unset.
         o.grace_period_seconds = 0;
         // The first precondition is left unset and is missing from the body; just the resource
         // version "7" is sent.
         o.preconditions = Preconditions{std::nullopt, std::string("7")};
         return disks().Delete(ctx_, "d1", o);
       },
       "DELETE", coll + "/d1", "application/json",
       R"({"apiVersion":"meta.k8s.io/v1","gracePeriodSeconds":0,"kind":"DeleteOptions",)"
       R"("preconditions":{"resourceVersion":"7"},"propagationPolicy":"Foreground"})"},
      {"delete collection",
       [&] {
         ListOptions l;
         // The selector has characters with a meaning of their own in a query: "=" becomes %3D,
         // "," becomes %2C, the brackets %28 and %29, and a space becomes "+".
         l.label_selector = "app=web,tier in (a b)";
         // The two option sets travel apart: the delete options go into the body, the list options
         // that choose the objects go into the query.
         return disks().DeleteCollection(ctx_, {}, l);
       },
       "DELETE", coll + "?labelSelector=app%3Dweb%2Ctier+in+%28a+b%29", "application/json", delete_body},
      {"list",
       [&] {
         ListOptions l;
         l.field_selector = "metadata.name=d1";
         // Set before the continue token but expected after it in the target, which shows the
         // sorting of parameters: continue, fieldSelector, limit.
         l.limit = 5;
         l.continue_token = "tok";
         return status(disks().ListUnstructured(ctx_, l));
       },
       "GET", coll + "?continue=tok&fieldSelector=metadata.name%3Dd1&limit=5", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    auto st = c.run();
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto requests = server_->Requests();
    // Exactly one request per operation: the client neither reads the object first nor repeats the
    // call.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // The read operations send no body, and the table expects no content type for them either.
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "orbika-cli");
    EXPECT_EQ(r.Header("Authorization").rfind("Bearer ", 0), 0u);
    if (c.body.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      // Both sides are parsed before comparing, so the order of keys and the spacing of the body
      // do not matter.
      EXPECT_EQ(json::parse(r.body), json::parse(c.body));
    }
  }
}

TEST_F(ClientTest, ApplyRefusesObjectsWithManagedFieldsBeforeSending) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  json obj = Disk("d1");
  // An object read back from a real API server usually carries this list, so a caller has to
  // remove it before applying such an object.
  obj["metadata"]["managedFields"] = json::array({{{"manager", "someone"}}});
  auto r = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk")
               .ApplyUnstructured(ctx_, "d1", obj, {{}, true, "orbika-cli"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot apply an object that already lists metadata.managedFields");
  // The check runs in the client. Had the patch been sent, it would show up here even though no
  // route answers it.
  EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST_F(ClientTest, ListFillsItemKinds) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  json own = Disk("b");
  // Gives the second item a kind that differs from the list's, to tell "fill in what is missing"
  // from "overwrite".
  own["kind"] = "Special";
  server_->OnJson("GET", "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks",
                  {{"apiVersion", "compute.orbikalabs.net/v1alpha1"},
                   {"kind", "DiskList"},
                   {"metadata", {{"resourceVersion", "9"}, {"continue", "next"}}},
                   {"items", {{{"metadata", {{"name", "a"}}}}, own}}});
  auto list = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").ListUnstructured(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->items.size(), 2u);
  // The first item arrived with nothing but metadata, as items of a typed list commonly do. Both
  // its kind and its API version are filled in, so it can be used on its own.
  EXPECT_EQ(list->items[0]["kind"], "Disk");
  EXPECT_EQ(list->items[0]["apiVersion"], "compute.orbikalabs.net/v1alpha1");
  EXPECT_EQ(list->items[1]["kind"], "Special");
  // The list's own metadata is passed through, since the continue token is needed to ask for the
  // next page.
  EXPECT_EQ(list->metadata["continue"], "next");
}

// ---------------------------------------------------------------------------
// Typed objects

TEST_F(ClientTest, TypedOperationsLeaveTheCallersObjectAlone) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string coll = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks";
  json answer = Disk("d1");
  answer["metadata"]["resourceVersion"] = "3";
  answer["status"] = {{"phase", "Ready"}};
  // A key the typed record does not declare. Decoding must ignore it and not fail, so that a newer
  // server can add fields.
  answer["unknownKey"] = true;
  server_->OnJson("POST", coll, answer);
  server_->OnJson("PUT", coll + "/d1", answer);
  server_->OnJson("PATCH", coll + "/d1", answer);
  // The stored object as a Get finds it: no spec at all.
  server_->OnJson("GET", coll + "/d1", {{"metadata", {{"name", "d1"}}}, {"status", {{"phase", "Gone"}}}});

  kube::Object disk(kDiskType);
  disk.SetName("d1");
  // Wrong on purpose: the request must carry the registered version, while the caller's object
  // keeps this value.
  disk.SetApiVersion("wrong/v0");
  ASSERT_TRUE(disk.Set("Spec", {{"size", "10Gi"}}).ok());
  // Taken before the first operation and compared later, to show that filling in the header
  // happens on a copy.
  const kube::Object original = disk;

  // The handle is resolved through the object's type, registered in the scheme as Disk in the
  // compute group. The wrong API version stored in the object plays no part, or the request would
  // miss its route.
  auto created = client->Object(disk).Create(ctx_, disk);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->GetResourceVersion(), "3");
  EXPECT_EQ(created->Get("Status")["phase"], "Ready");
  EXPECT_EQ(created->type(), &kDiskType);
  EXPECT_EQ(disk, original);
  // Read from the recorded request, so it shows what went over the wire and not what the client
  // returned.
  auto sent = json::parse(server_->Requests().back().body);
  EXPECT_EQ(sent["apiVersion"], "compute.orbikalabs.net/v1alpha1");
  EXPECT_EQ(sent["kind"], "Disk");
  EXPECT_EQ(sent["spec"]["size"], "10Gi");

  auto handle = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk");
  // Update takes no name argument; the name in the path comes from the object's metadata.
  auto updated = handle.Update(ctx_, disk);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->GetResourceVersion(), "3");
  auto applied = handle.Apply(ctx_, "d1", disk, {{}, true, "orbika-cli"});
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(server_->Requests().back().Header("Content-Type"), "application/apply-patch+yaml");
  EXPECT_EQ(disk, original);

  // Get and Patch replace every field of the target.
  kube::Object target = disk;
  // The target starts as a copy with size "10Gi" and a wrong API version. The answer has neither a
  // spec nor an API version, so both must be cleared; merging the answer into the target would
  // leave the old values standing.
  ASSERT_TRUE(handle.Get(ctx_, "d1", target).ok());
  EXPECT_EQ(target.Get("Spec")["size"], "");
  EXPECT_EQ(target.Get("Status")["phase"], "Gone");
  EXPECT_EQ(target.ApiVersion(), "");
  // The patch answer brings the spec back, so the target again reflects the latest answer and not
  // a mix of the two.
  ASSERT_TRUE(handle.Patch(ctx_, "d1", PatchType::kMerge, "{}", target).ok());
  EXPECT_EQ(target.Get("Status")["phase"], "Ready");
  EXPECT_EQ(target.Get("Spec")["size"], "10Gi");

  // A typed handle for a type the scheme does not know.
  kube::Object stranger(kStranger);
  // Making the handle succeeds as with other handles; the unknown type is reported by the first
  // operation.
  auto refused = client->Object(stranger).Create(ctx_, stranger);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("could not find map type: could not map object to GVK: ", 0), 0u)
      << refused.error().message();
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(ClientTest, ErrorAnswersKeepTheServersStatus) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string path = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks/d1";
  // An answer is either an API status error, with a reason and code, or a plain error about the
  // content, for which the reason is left empty.
  struct Case {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    std::string message;
    std::string reason;  // empty: not an API status error
    int code;
  };
  // When the server sends no reason, one is derived from the HTTP status, as 403 gives
  // "Forbidden"; 502 gives "Unknown". An error page that is not a Status object is quoted after
  // the method and URL, and an empty body adds nothing after the URL. A 200 that cannot be read is
  // an error without a status, since the server reported no failure.
  const std::vector<Case> cases = {
      {"not found", 404, "application/json",
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"disks.compute.orbikalabs.net \"d1\" not found","reason":"NotFound","code":404})",
       "disks.compute.orbikalabs.net \"d1\" not found", "NotFound", 404},
      {"conflict", 409, "application/json",
       R"({"kind":"Status","message":"the object has been modified","reason":"Conflict","code":409})",
       "the object has been modified", "Conflict", 409},
      {"status without reason", 403, "application/json", R"({"kind":"Status","message":"no","code":403})", "no",
       "Forbidden", 403},
      {"html error page", 502, "text/html", "<html>bad gateway</html>",
       "the server answered 502 Bad Gateway to GET " + server_->BaseUrl() + kWorkspace + path +
           ": <html>bad gateway</html>",
       "Unknown", 502},
      {"unauthorized plain text", 401, "text/plain", "",
       "the server answered 401 Unauthorized to GET " + server_->BaseUrl() + kWorkspace + path, "Unauthorized", 401},
      {"success that is not JSON", 200, "text/html", "<html></html>",
       "unexpected content type \"text/html\" in the answer to GET " + server_->BaseUrl() + kWorkspace + path +
           " (expected application/json)",
       "", 0},
      {"malformed JSON", 200, "application/json",
       "{\"kind\":", "malformed JSON in the answer to GET " + server_->BaseUrl() + kWorkspace + path, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler keeps a reference to the current case. That holds because the table outlives the
    // loop and the next round replaces the handler before its own request is sent.
    server_->On("GET", path, [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type);
    });
    auto r = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").GetUnstructured(ctx_, "d1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    const util::Error* status = r.error().Find(util::ErrorKind::kApiStatus);
    // Finding no status error is part of the contract here: callers that test for one must not
    // mistake unreadable content for a refusal by the server.
    if (c.reason.empty()) {
      EXPECT_EQ(status, nullptr);
    } else {
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->status_reason(), c.reason);
      EXPECT_EQ(status->status_code(), c.code);
    }
  }
}

// ---------------------------------------------------------------------------
// Tables

TEST_F(ClientTest, TableAnswerIsConvertedAndOtherAnswersRefused) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string coll = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks";
  // The rows differ on purpose: the first has an attached object and a number, the second has no
  // object and a null cell. The second column lacks a description, so optional parts may be
  // absent.
  server_->OnJson(
      "GET", coll,
      {{"kind", "Table"},
       {"apiVersion", "meta.k8s.io/v1"},
       {"columnDefinitions",
        {{{"name", "Name"}, {"type", "string"}, {"format", "name"}, {"description", "d"}, {"priority", 0}},
         {{"name", "Size"}, {"type", "integer"}, {"format", ""}, {"priority", 1}}}},
       {"rows",
        {{{"cells", {"d1", 10}}, {"object", {{"kind", "PartialObjectMetadata"}}}}, {{"cells", {"d2", nullptr}}}}}});
  ListOptions options;
  options.label_selector = "a=b";
  auto table = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").Table(ctx_, options);
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->columns.size(), 2u);
  EXPECT_EQ(table->columns[0].name, "Name");
  EXPECT_EQ(table->columns[0].format, "name");
  EXPECT_EQ(table->columns[1].type, "integer");
  EXPECT_EQ(table->columns[1].priority, 1);
  ASSERT_EQ(table->rows.size(), 2u);
  // Cells keep their JSON types: 10 stays a number and null stays null, so turning them into text
  // is left to the code that prints the table.
  EXPECT_EQ(table->rows[0], (std::vector<json>{"d1", 10}));
  EXPECT_EQ(table->rows[1], (std::vector<json>{"d2", nullptr}));
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/json;as=Table;v=v1;g=meta.k8s.io, */*");
  EXPECT_EQ(requests[0].target, coll + "?labelSelector=a%3Db");

  // A server that ignores the table media type answers with the plain list.
  server_->OnJson("GET", coll, {{"kind", "DiskList"}, {"apiVersion", "compute.orbikalabs.net/v1alpha1"}});
  auto refused = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").Table(ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "expected a Table answer, received kind \"DiskList\" of \"compute.orbikalabs.net/v1alpha1\"");
}

// ---------------------------------------------------------------------------
// Retries

TEST_F(ClientTest, RetryAfterAnswersAreRepeated) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string path = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks/d1";
  // A repetition depends on both the status and a readable Retry-After header, so the table varies
  // the two separately along with the number of busy answers.
  struct Case {
    const char* name;
    std::string method;
    int status;
    std::optional<std::string> retry_after;
    int failures;  // answers with `status` before a 200
    int want_requests;
    bool want_ok;
  };
  // With two failures the third request succeeds, hence three in all. The limit is ten repetitions
  // after the first request, so 100 failures end after 11 requests. A 503 without the header, or
  // with "soon" in it, is not repeated, and neither is a 404 that has the header. The PUT case
  // really waits one second.
  const std::vector<Case> cases = {
      {"429 then success", "GET", 429, "0", 2, 3, true},
      {"503 then success", "PUT", 503, "1", 1, 2, true},
      {"500 on create is retried too", "POST", 500, "0", 1, 2, true},
      {"503 without Retry-After", "GET", 503, std::nullopt, 1, 1, false},
      {"404 with Retry-After", "GET", 404, "0", 1, 1, false},
      {"unreadable Retry-After", "GET", 503, "soon", 1, 1, false},
      {"gives up after ten repetitions", "GET", 503, "0", 100, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared and atomic, because the handler is copied into the server and runs outside the test's
    // own thread.
    auto left = std::make_shared<std::atomic<int>>(c.failures);
    RecordingServer::Handler handler = [&c, left](const httplib::Request&, httplib::Response& res) {
      // The old value is tested before it drops: starting from 2, the values 2 and 1 give busy
      // answers and 0 gives the success.
      if ((*left)-- > 0) {
        res.status = c.status;
        if (c.retry_after) res.set_header("Retry-After", *c.retry_after);
        res.set_content(
            R"({"kind":"Status","message":"busy","reason":"TooManyRequests","code":)" + std::to_string(c.status) + "}",
            "application/json");
        return;
      }
      res.set_content(Disk("d1").dump(), "application/json");
    };
    // A create is posted to the collection, while the other two methods address the object by
    // name.
    const std::string target = c.method == "POST" ? "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks" : path;
    server_->On(c.method, target, handler);
    server_->ClearRequests();
    auto disks = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk");
    util::Status st = util::Ok();
    if (c.method == "GET") {
      auto r = disks.GetUnstructured(ctx_, "d1");
      if (!r.ok()) st = r.error();
    } else if (c.method == "PUT") {
      auto r = disks.UpdateUnstructured(ctx_, Disk("d1"));
      if (!r.ok()) st = r.error();
    } else {
      auto r = disks.CreateUnstructured(ctx_, Disk("d1"));
      if (!r.ok()) st = r.error();
    }
    EXPECT_EQ(st.ok(), c.want_ok) << (st.ok() ? "" : st.error().message());
    if (!st.ok()) {
      // When the repetitions run out, or none is made, the caller gets the server's last status
      // and not a separate retry error.
      ASSERT_TRUE(st.error().Is(util::ErrorKind::kApiStatus));
      EXPECT_EQ(st.error().Find(util::ErrorKind::kApiStatus)->status_code(), c.status);
    }
    // Counted by the server, so repetitions hidden inside the client are included.
    EXPECT_EQ(server_->Count(c.method, target), c.want_requests);
  }
}

TEST_F(ClientTest, RetryWaitEndsWhenCancelled) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  server_->On("GET", "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks/d1",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 503;
                // Far longer than the test should take: a client that slept through the wait would
                // hold the test up for 30 seconds.
                res.set_header("Retry-After", "30");
                res.set_content("{}", "application/json");
              });
  // A child context is cancelled, which leaves the fixture's own context usable.
  util::Context ctx = util::Context::WithCancel(ctx_);
  // Waits until the first request has been recorded, so the cancellation cannot come before it was
  // sent. The thread uses ctx by reference and must end before ctx does.
  std::thread canceller([&] {
    while (server_->Requests().empty()) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto r = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").GetUnstructured(ctx, "d1");
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The error is the cancellation and not the 503 that started the wait.
  EXPECT_TRUE(r.error().Is(util::ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(ClientTest, TruncatedGetIsRepeatedOtherRequestsAreNot) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string path = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks/d1";
  // One counter serves both routes, so it has to be reset between the GET and the PUT for the PUT
  // to be cut off as well.
  auto calls = std::make_shared<std::atomic<int>>(0);
  RecordingServer::Handler cut_first = [calls](const httplib::Request&, httplib::Response& res) {
    if ((*calls)++ == 0) {
      // Promises more than it sends, then drops the connection.
      res.set_content_provider(500, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"kind\":", 8);
        return false;
      });
      return;
    }
    res.set_content(Disk("d1").dump(), "application/json");
  };
  server_->On("GET", path, cut_first);
  server_->On("PUT", path, cut_first);

  auto disks = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk");
  auto got = disks.GetUnstructured(ctx_, "d1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)["metadata"]["name"], "d1");
  // The cut answer and one repetition, which is harmless because reading changes nothing on the
  // server.
  EXPECT_EQ(server_->Count("GET", path), 2);

  *calls = 0;
  // The server may have carried out the update before the connection broke, and the client cannot
  // tell. It reports the failure and leaves the decision to the caller.
  auto put = disks.UpdateUnstructured(ctx_, Disk("d1"));
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(server_->Count("PUT", path), 1);
}

// ---------------------------------------------------------------------------
// Watch

// Streams `events` one per chunk, then keeps the stream open (sending blank
// lines) until the client goes away when `hold` is set.
RecordingServer::Handler WatchHandler(RecordingServer* server, std::vector<json> events, bool hold) {
  // The events are copied into the handler, but the server is held as a plain pointer, so the
  // handler must not outlive it. Tests register the handler on that same server.
  return [server, events, hold](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [server, events, hold](size_t, httplib::DataSink& sink) {
      for (const auto& e : events) {
        std::string text = e.dump() + "\n";
        // One event split over two writes, as networks do.
        sink.write(text.data(), text.size() / 2);
        sink.write(text.data() + text.size() / 2, text.size() - text.size() / 2);
      }
      // Checking stopping() lets the server shut down while a client still holds the stream open.
      while (hold && !server->stopping()) {
        std::this_thread::sleep_for(20ms);
        // A failed write is how the handler learns that the client has left. The blank line itself
        // must not be reported as an event.
        if (!sink.write("\n", 1)) return false;
      }
      // Ends the chunked body properly, so the client sees a finished stream and not a broken
      // connection.
      sink.done();
      return true;
    });
  };
}

// Object "a" appears in two events, so the event type as well as the name is needed to tell them
// apart.
std::vector<json> ThreeEvents() {
  return {{{"type", "ADDED"}, {"object", Disk("a")}},
          {{"type", "MODIFIED"}, {"object", Disk("a")}},
          {{"type", "DELETED"}, {"object", Disk("b")}}};
}

TEST_F(ClientTest, WatchDeliversEventsToACallback) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string coll = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks";
  // The stream ends by itself after the third event, and Watch then returns success.
  server_->On("GET", coll, WatchHandler(server_.get(), ThreeEvents(), false));
  auto disks = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk");

  std::vector<std::string> seen;
  ListOptions options;
  options.resource_version = "5";
  // Returning true asks for the next event. The callback runs while Watch is still blocking the
  // caller, so it can safely use the test's locals by reference.
  auto st = disks.Watch(ctx_, options, [&](const WatchEvent& e) {
    seen.push_back(e.type + " " + e.object["metadata"]["name"].get<std::string>());
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED a", "MODIFIED a", "DELETED b"}));
  ASSERT_EQ(server_->Requests().size(), 1u);
  // The client adds "watch=true" by itself; the caller set just the resource version.
  EXPECT_EQ(server_->Requests()[0].query, "resourceVersion=5&watch=true");

  // The receiver may stop early.
  seen.clear();
  // Returning false after the first event ends the watch. This counts as success, since the
  // receiver asked for it.
  st = disks.Watch(ctx_, {}, [&](const WatchEvent& e) {
    seen.push_back(e.type);
    return false;
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED"}));

  // An error answer instead of a stream.
  server_->OnJson("GET", coll, {{"kind", "Status"}, {"message", "denied"}, {"reason", "Forbidden"}, {"code", 403}},
                  403);
  // A refusal is returned as an error with its status and is not handed to the callback as an
  // event.
  st = disks.Watch(ctx_, {}, [&](const WatchEvent&) { return true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "denied");
  EXPECT_EQ(st.error().Find(util::ErrorKind::kApiStatus)->status_code(), 403);
}

// A watch answered with Retry-After is asked again, on a new connection,
// and then delivers the stream; the busy answers deliver no event.
TEST_F(ClientTest, WatchIsRepeatedAfterRetryAfter) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  const std::string coll = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks";
  // Two busy answers and then the stream, which makes the three requests counted at the end.
  auto busy = std::make_shared<std::atomic<int>>(2);
  // Made once and copied into the route handler, which passes the request on to it when the busy
  // answers are used up.
  auto stream = WatchHandler(server_.get(), ThreeEvents(), false);
  server_->On("GET", coll, [busy, stream](const httplib::Request& req, httplib::Response& res) {
    if ((*busy)-- > 0) {
      res.status = 503;
      res.set_header("Retry-After", "0");
      res.set_content(R"({"kind":"Status","message":"busy","reason":"ServiceUnavailable","code":503})",
                      "application/json");
      return;
    }
    stream(req, res);
  });
  std::vector<std::string> seen;
  auto st = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").Watch(ctx_, {}, [&](const WatchEvent& e) {
    seen.push_back(e.type);
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  // No busy answer shows up among the events, and none of the three events is lost or repeated.
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));
  EXPECT_EQ(server_->Count("GET", coll), 3);
}

TEST_F(ClientTest, WatchStreamEndsOnCancellation) {
  ServeAggregatedDiscovery(*server_);
  auto client = NewClient();
  ASSERT_TRUE(client);
  server_->On("GET", "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks",
              WatchHandler(server_.get(), ThreeEvents(), true));
  util::Context ctx = util::Context::WithCancel(ctx_);
  // Without a callback, Watch returns a stream from which the caller pulls events one at a time.
  auto stream = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").Watch(ctx, ListOptions{});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  // Reads exactly the three events sent. From then on the server sends blank lines only, so a
  // further Next would have nothing to return.
  for (const char* want : {"ADDED", "MODIFIED", "DELETED"}) {
    auto e = (*stream)->Next();
    ASSERT_TRUE(e.ok()) << e.error().message();
    ASSERT_TRUE(e->has_value());
    EXPECT_EQ((*e)->type, want);
  }
  ctx.Cancel();
  // Cancellation is reported as an error, so a reader can tell it from a stream that ended
  // normally.
  auto end = (*stream)->Next();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(util::ErrorKind::kCanceled)) << end.error().message();
}

TEST(JsonStreamSplitterTest, SplitsDocumentsAcrossChunks) {
  JsonStreamSplitter splitter;
  // The first document has a closing brace, an escaped quote and a closing bracket inside a
  // string. A splitter that counted brackets without tracking strings and escapes would cut it too
  // early. The two documents are separated by spaces and not by a newline, and the second nests
  // arrays and objects.
  std::string stream = R"({"type":"ADDED","object":{"s":"a } \" ]"}}  {"type":"X","object":[1,{"b":[]}]})"
                       "\n";
  std::vector<json> docs;
  for (char c : stream) {
    // One byte at a time puts a chunk boundary at every position, inside the escape sequence too.
    // The view points at the loop variable and is valid only during the call, so the splitter must
    // copy what it keeps.
    auto r = splitter.Feed(std::string_view(&c, 1));
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (auto& d : *r) docs.push_back(d);
  }
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["object"]["s"], "a } \" ]");
  EXPECT_EQ(docs[1]["object"][1]["b"], json::array());
  // The trailing newline is skipped and does not count as the start of another document.
  EXPECT_FALSE(splitter.Pending());
  // A bare number has no closing bracket to mark its end, and the splitter refuses it.
  EXPECT_FALSE(splitter.Feed("42").ok());
}

// ---------------------------------------------------------------------------
// Credentials

TEST_F(ClientTest, NearlyExpiredIdTokenIsRenewedInMemoryOnly) {
  ServeAggregatedDiscovery(*server_);
  // The identity provider is trusted through the process's trust settings.
  ScopedEnv cert_file("SSL_CERT_FILE", ca_->ca_cert);
  const std::string issuer = server_->BaseUrl() + "/idp";
  // The issuer has to equal the URL in the user's configuration, as OpenID Connect discovery
  // requires. The token endpoint named here is where the renewal is then sent.
  server_->OnJson("GET", "/idp/.well-known/openid-configuration",
                  {{"issuer", issuer},
                   {"authorization_endpoint", issuer + "/auth"},
                   {"token_endpoint", issuer + "/token"},
                   {"jwks_uri", issuer + "/jwks"}});
  const std::string renewed = MakeJwt(std::chrono::system_clock::now() + 1h, "renewed");
  // Filled by the handler while the client is being built and read after the last request, so the
  // test can examine the form that was sent.
  std::string grant;
  server_->On("POST", "/idp/token", [&](const httplib::Request& req, httplib::Response& res) {
    grant = req.body;
    res.set_content(json{{"access_token", "access-2"},
                         {"token_type", "Bearer"},
                         {"refresh_token", "refresh-2"},
                         {"id_token", renewed},
                         {"expires_in", 3600}}
                        .dump(),
                    "application/json");
  });

  auto config = Config();
  // Still valid for five seconds, but too close to its end to be relied on, so the client renews
  // it before use. An expired token would not show that the client acts ahead of time.
  const std::string stale = MakeJwt(std::chrono::system_clock::now() + 5s, "stale");
  config.FindUser("u")->auth_provider->config["id-token"] = stale;
  const std::string path = dir_->path().string() + "/renewal-config";
  ASSERT_TRUE(session::WriteKubeconfig(config, path).ok());
  // The bytes of the file are kept, so that even a rewrite with the same settings in another
  // layout would be noticed.
  const std::string before = testing::ReadFile(path);
  auto loaded = session::LoadKubeconfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();

  auto client = NewK8sClientFromKubeconfig(ctx_, *loaded);
  ASSERT_TRUE(client.ok()) << client.error().message();
  server_->OnJson("GET", "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg1/disks/d1", Disk("d1"));
  ASSERT_TRUE((*client)->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").GetUnstructured(ctx_, "d1").ok());

  // One renewal covers the discovery requests and the Get: the new token is kept in the client and
  // used again.
  EXPECT_EQ(server_->Count("POST", "/idp/token"), 1);
  EXPECT_NE(grant.find("grant_type=refresh_token"), std::string::npos) << grant;
  // The refresh token comes from the configuration, and the body is form encoded, as the token
  // endpoint of OAuth 2.0 expects.
  EXPECT_NE(grant.find("refresh_token=refresh-1"), std::string::npos) << grant;
  int cluster_requests = 0;
  for (const auto& r : server_->Requests()) {
    // Requests to the identity provider are skipped, since they are the ones that obtain the
    // token.
    if (r.path.rfind("/idp", 0) == 0) continue;
    ++cluster_requests;
    // Even the first discovery request has the renewed token, so the renewal takes place before
    // anything is sent to the control plane.
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + renewed) << r.path;
  }
  EXPECT_EQ(cluster_requests, 3);
  // Neither the file nor the configuration handed in changed.
  EXPECT_EQ(testing::ReadFile(path), before);
  // The rotated refresh token "refresh-2" and the new ID token live in the client alone. The
  // caller's configuration still holds the token that was about to expire.
  EXPECT_EQ(loaded->FindUser("u")->auth_provider->config.at("id-token"), stale);
}

TEST_F(ClientTest, FreshIdTokenIsSentAsItIs) {
  ServeAggregatedDiscovery(*server_);
  auto config = Config();
  // Read back from this configuration, because another call to Config() could make a token with a
  // different expiry.
  const std::string token = config.FindUser("u")->auth_provider->config.at("id-token");
  auto client = NewK8sClientFromKubeconfig(ctx_, config);
  ASSERT_TRUE(client.ok()) << client.error().message();
  for (const auto& r : server_->Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer " + token);
  // With an hour left the token is not renewed, so the identity provider routes can be missing
  // without harm.
  EXPECT_EQ(server_->Count("POST", "/idp/token"), 0);
}

TEST_F(ClientTest, FailedRenewalFailsTheRequest) {
  ServeAggregatedDiscovery(*server_);
  ScopedEnv cert_file("SSL_CERT_FILE", ca_->ca_cert);
  // No identity provider is served: its discovery answers 404.
  auto config = Config();
  // Expired an hour ago, so the client cannot avoid a renewal.
  config.FindUser("u")->auth_provider->config["id-token"] = MakeJwt(std::chrono::system_clock::now() - 1h, "old");
  auto client = NewK8sClientFromKubeconfig(ctx_, config);
  ASSERT_FALSE(client.ok());
  // Renewal is part of sending the first discovery request, so its failure comes wrapped as a
  // discovery error. The prefix is enough, as the rest describes the provider's answer.
  EXPECT_EQ(client.error().message().rfind("error during API discovery: failed to renew the ID token: ", 0), 0u)
      << client.error().message();
  // The client gives up before contacting the control plane and does not try the expired token
  // there.
  EXPECT_EQ(ClusterRequests(*server_), 0);
}

}  // namespace
}  // namespace orbika::kube
