// Runs the fake platform against the real object store of the test run
// (scripts/objectstore, the CTest fixture "objectstore") and checks what it
// does there for Buckets: the real bucket in the workspace's tenant, the
// owner's role that an access token of the platform's issuer is exchanged for
// at the store (AssumeRoleWithWebIdentity, sent unsigned), the refusals, owner
// changes, versioning and object lock, deletion of empty and non-empty
// buckets, and a store failure. Each test uses an organization of its own, so
// tests and earlier runs sharing the store do not meet.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/transport.h"
#include "s3/sigv4.h"
#include "support/object_store.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/context.h"

namespace {

using Json = nlohmann::json;
using orbika::net::HttpTransport;
using orbika::net::Request;
using orbika::net::Response;
using orbika::s3::SigningCredentials;
using orbika::testing::BackgroundProcess;
using orbika::testing::ObjectStoreInfo;
using orbika::testing::ReadFile;
using orbika::testing::TempDir;
using orbika::testing::WriteFile;
using ::testing::HasSubstr;

constexpr char kBuckets[] = "/apis/storage.orbikalabs.net/v1alpha3/namespaces/default/buckets";

// Lowercase hex MD5 of the text, high half of each byte first: 0xa3 gives 0xa3 >> 4 = 10, "a",
// then 0xa3 & 0xf = 3, "3". The 16 bytes of an MD5 digest make 32 characters.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The text of the first <tag> element of an XML answer ("" when none).
std::string XmlValue(const std::string& body, const std::string& tag) {
  size_t start = body.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  // Steps over "<", the tag and ">": 3 + 2 = 5 characters for "Key". The search is for the literal
  // opening tag, so an element with attributes is not found. An empty element and a missing one
  // both give "".
  start += tag.size() + 2;
  size_t end = body.find("</" + tag + ">", start);
  return end == std::string::npos ? "" : body.substr(start, end - start);
}

// Values such as a role ARN or "<tenant>/<bucket>" hold characters like ":" and "/", so they are
// encoded before they are joined into a form body or a query.
std::string FormValue(const std::string& value) { return orbika::s3::UriEncode(value, false); }

// A Bucket manifest whose owners are all of kind User. The owners are set last, so they replace
// any "owners" already in `spec`; the other keys of `spec` are kept as given.
Json Bucket(const std::string& name, const std::vector<std::string>& user_owners, Json spec = Json::object()) {
  Json owners = Json::array();
  for (const auto& user : user_owners) owners.push_back({{"kind", "User"}, {"name", user}});
  spec["owners"] = owners;
  return {{"apiVersion", "storage.orbikalabs.net/v1alpha3"},
          {"kind", "Bucket"},
          {"metadata", {{"name", name}}},
          {"spec", spec}};
}

// Fixture that runs one fake platform per test against the shared store. Tests change Buckets as
// alice through Kcp, then look at the outcome from two sides: AdminBucket asks the store with its
// admin keys, while Exchange, Credentials and S3 go the way a user would, from access token to
// temporary keys to signed requests. The platform has to be started before the HTTP client is
// built, because the client's trust bundle includes the CA from the platform's TLS directory.
class BucketStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto info = orbika::testing::ReadObjectStoreInfo(ORBIKA_OBJECTSTORE_DIR);
    ASSERT_TRUE(info.ok()) << info.error().message();
    store_ = *info;
    std::random_device random;
    // The organization name decides the tenant (see Tenant), so a random one below 1000000000
    // keeps the fixed bucket names, such as "data", apart from those of other tests and runs.
    org_ = "st" + std::to_string(random() % 1000000000);
    Json users = Json::array();
    // All three users belong to the organization, so differences in access between them come from
    // bucket ownership. AccessToken relies on the "<user>-pw" passwords set here.
    for (const char* user : {"alice", "bob", "carol"}) {
      users.push_back({{"username", user}, {"password", std::string(user) + "-pw"}, {"groups", {org_}}});
    }
    // Kept without the store so that a test can restart the platform with the store given by other
    // means.
    users_ = Json{{"users", users}};
    Json config = users_;
    config["object_store"] = Json::parse(orbika::testing::FakePlatformStoreConfig(store_));
    // A failed ASSERT inside StartPlatform returns from that function alone; this wrapper ends
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(StartPlatform(config));
    // One client for both: it trusts the platform's CA and the store's.
    auto bundle = orbika::testing::WriteCaBundle(dir_ / "trust.pem", {dir_ / "tls/ca.pem", store_.ca_file});
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    orbika::net::ClientOptions options;
    options.ca_file = dir_ / "trust.pem";
    http_ = std::make_unique<HttpTransport>(options);
  }

  // (Re)starts the fake platform with this configuration and extra flags.
  void StartPlatform(const Json& config, const std::string& extra_flags = "") {
    // The old process is let go before its successor starts, and the cached token with it, since
    // it was issued by the old instance. Kcp then fetches a new one. The TLS directory stays the
    // same across a restart, as http_ keeps the trust bundle it was built with.
    server_.reset();
    alice_token_.clear();
    WriteFile(dir_ / "config.json", config.dump());
    // The arguments after the command become $0, $1, $2 and $3, so the paths are not parsed as
    // shell text. `extra_flags` is pasted in and is parsed, so a caller must quote paths inside
    // it. With exec the server takes the place of the shell, so the process held in server_ is the
    // server itself.
    std::string command = "exec \"$0\" --tls-dir \"$1\" --config \"$2\" " + extra_flags + " 2>\"$3\"";
    server_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "sh", "-c", command, ORBIKA_FAKE_PLATFORM, dir_ / "tls", dir_ / "config.json", dir_ / "server.log"});
    // No port is passed to the server, so it is read from the line the server prints once it
    // listens. If that line does not come within 60 seconds, the failure shows the server's log.
    auto port = server_->WaitForLine("listening on ", std::chrono::seconds(60));
    ASSERT_TRUE(port.has_value()) << ReadFile(dir_ / "server.log");
    port_ = std::stoi(*port);
  }

  std::string Origin(const char* label) const { return fmt::format("https://{}.localhost:{}", label, port_); }
  // Changes the configuration of the running platform without a restart, so its objects and the
  // cached token stay in use.
  Response PatchConfig(const Json& patch) {
    return Send(
        Request{"PATCH", Origin("kcp") + "/_fake/config", {{"Content-Type", "application/json"}}, patch.dump()});
  }

  // The store tenant of a workspace, computed here independently of the platform. `path` is the
  // workspace without "root" and with slashes: "root:st42:dev" has the path "/st42/dev". The
  // result has 3 + 32 = 35 characters.
  std::string Tenant(const std::string& path) const { return "rg_" + Md5Hex(path); }

  // HTTP error statuses are returned like any other answer; a failed transport records a test
  // failure and gives a default Response. ASSERT macros cannot be used here because the function
  // returns a value, so the caller carries on after such a failure.
  Response Send(Request request) {
    auto res = http_->RoundTrip(orbika::net::RequestContext(), request);
    if (!res.ok()) {
      ADD_FAILURE() << request.method << " " << request.url << ": " << res.error().message();
      return Response{};
    }
    return *res;
  }

  // Logs in with the password grant on each call, without caching. The user name goes into the
  // form unencoded, which suits the plain names from SetUp. An answer that is not a JSON object
  // gives "" instead of an exception, because value() throws on other types.
  std::string AccessToken(const std::string& user) {
    Request req{"POST",
                Origin("authn") + "/realms/orbika-customer/protocol/openid-connect/token",
                {{"Content-Type", "application/x-www-form-urlencoded"}},
                "grant_type=password&client_id=orbika-cluster-client&scope=openid&username=" + user +
                    "&password=" + user + "-pw"};
    Response res = Send(req);
    EXPECT_EQ(res.status, 200) << res.body;
    Json doc = Json::parse(res.body, nullptr, false);
    return doc.is_object() ? doc.value("access_token", "") : "";
  }

  // A control-plane request as alice; the answer's status and JSON body.
  std::pair<long, Json> Kcp(const std::string& method, const std::string& ws, const std::string& path,
                            const std::string& body = "", const std::string& content_type = "application/json") {
    // Fetched at the first request and reused until StartPlatform clears it.
    if (alice_token_.empty()) alice_token_ = AccessToken("alice");
    Request req{method,
                Origin("kcp") + "/clusters/" + ws + path,
                {{"Authorization", "Bearer " + alice_token_}, {"Accept", "application/json"}},
                body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", content_type);
    Response res = Send(req);
    // Parsed without exceptions: a body that is not JSON becomes a discarded value, so the caller
    // can still check the status.
    return {res.status, Json::parse(res.body, nullptr, false)};
  }
  std::pair<long, Json> CreateBucket(const std::string& ws, const Json& bucket) {
    return Kcp("POST", ws, kBuckets, bucket.dump());
  }

  // The store's admin API (GET /admin/bucket) on <tenant>/<bucket>.
  Response AdminBucket(const std::string& tenant, const std::string& bucket) {
    Request req{"GET", store_.url + "/admin/bucket?format=json&bucket=" + FormValue(tenant + "/" + bucket)};
    // The last field is the session token, empty because the admin keys are not temporary ones.
    SigningCredentials admin{store_.admin_access_key, store_.admin_secret_key, ""};
    // Signing comes last because the signature covers the URL and its query; a later change to
    // either would invalidate it.
    EXPECT_TRUE(orbika::s3::SignV4(req, admin, store_.region, "s3", std::chrono::system_clock::now()).ok());
    return Send(req);
  }

  // AssumeRoleWithWebIdentity at the store with `user`'s access token for
  // the role of `role_user` in `tenant`: the answer.
  Response Exchange(const std::string& user, const std::string& role_user, const std::string& tenant) {
    // `user` proves who is asking, `role_user` says whose role is wanted, and keeping them apart
    // lets a test ask for somebody else's role. For alice the role is "aliceSTS", with the tenant
    // in the place where an ARN holds the account. The request carries no signature: the token in
    // the form is the proof of identity.
    std::string token = AccessToken(user);
    Request req{"POST",
                store_.url + "/",
                {{"Content-Type", "application/x-www-form-urlencoded"}},
                "Action=AssumeRoleWithWebIdentity&DurationSeconds=3600&RoleArn=" +
                    FormValue("arn:aws:iam::" + tenant + ":role/" + role_user + "STS") +
                    "&RoleSessionName=" + FormValue(user) + "&WebIdentityToken=" + FormValue(token)};
    return Send(req);
  }
  // The temporary keys of a successful exchange.
  std::optional<SigningCredentials> Credentials(const std::string& user, const std::string& tenant) {
    // Asks for the user's own role. A refusal is recorded as a failure and gives nullopt, so
    // callers must check has_value() before using the keys.
    Response res = Exchange(user, user, tenant);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return std::nullopt;
    SigningCredentials out{XmlValue(res.body, "AccessKeyId"), XmlValue(res.body, "SecretAccessKey"),
                           XmlValue(res.body, "SessionToken")};
    EXPECT_FALSE(out.access_key_id.empty() || out.secret_access_key.empty() || out.session_token.empty()) << res.body;
    return out;
  }

  // An S3 request signed with `credentials`; `path` is "/<bucket>[/<key>][?query]".
  Response S3(const SigningCredentials& credentials, const std::string& method, const std::string& path,
              const std::string& body = "") {
    // The path names no tenant, although several tenants may have a bucket called "data"; the
    // credentials decide which one is meant.
    Request req{method, store_.url + path, {}, body};
    EXPECT_TRUE(orbika::s3::SignV4(req, credentials, store_.region, "s3", std::chrono::system_clock::now()).ok());
    return Send(req);
  }

  // Declared before server_ and so destroyed after it: members go in reverse order, and the server
  // has its TLS files and log in this directory.
  TempDir dir_;
  ObjectStoreInfo store_;
  Json users_;  // the configuration without the store
  std::string org_;
  std::unique_ptr<BackgroundProcess> server_;
  int port_ = 0;
  std::unique_ptr<HttpTransport> http_;
  std::string alice_token_;
};

TEST_F(BucketStoreTest, CreatesTheBucketInTheTenantOfItsWorkspace) {
  std::string org_ws = "root:" + org_;
  Json group{{"apiVersion", "iam.orbikalabs.net/v1alpha3"}, {"kind", "ResourceGroup"}, {"metadata", {{"name", "dev"}}}};
  // The resource group has to exist before the loop uses its workspace, "root:<org>:dev".
  ASSERT_EQ(
      Kcp("POST", org_ws, "/apis/iam.orbikalabs.net/v1alpha3/namespaces/default/resourcegroups", group.dump()).first,
      201);
  struct Case {
    std::string ws;
    std::string path;  // what the tenant is the MD5 of
  };
  // Both workspaces get a bucket with the same name, which works because their paths differ and so
  // do their tenants.
  for (const Case& c : {Case{org_ws, "/" + org_}, Case{org_ws + ":dev", "/" + org_ + "/dev"}}) {
    SCOPED_TRACE(c.ws);
    auto [status, created] = CreateBucket(c.ws, Bucket("data", {"alice"}));
    ASSERT_EQ(status, 201) << created.dump();
    EXPECT_EQ(created["status"].value("bucketUrl", ""), store_.url + "/data");
    EXPECT_EQ(created["status"]["conditions"][0].value("status", ""), "True") << created.dump();

    std::string tenant = Tenant(c.path);
    Response real = AdminBucket(tenant, "data");
    ASSERT_EQ(real.status, 200) << real.body;
    Json doc = Json::parse(real.body);
    EXPECT_EQ(doc.value("tenant", ""), tenant);
    // The owner in the store is the tenant's admin user, not alice; she reaches the bucket through
    // her role.
    EXPECT_EQ(doc.value("owner", ""), tenant + "$admin");
  }
}

TEST_F(BucketStoreTest, OwnerExchangesAccessTokenForTheBucketsOnly) {
  std::string ws = "root:" + org_;
  ASSERT_EQ(CreateBucket(ws, Bucket("data", {"alice"})).first, 201);
  // Bob's bucket lies in the same tenant as alice's, so the 403 at the end shows the limit of her
  // role and not a border between tenants.
  ASSERT_EQ(CreateBucket(ws, Bucket("bobs", {"bob"})).first, 201);

  auto alice = Credentials("alice", Tenant("/" + org_));
  ASSERT_TRUE(alice.has_value());
  Response put = S3(*alice, "PUT", "/data/hello.txt", "hello");
  EXPECT_EQ(put.status, 200) << put.body;
  Response list = S3(*alice, "GET", "/data?list-type=2");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr("<Key>hello.txt</Key>"));
  // The role allows alice's buckets, not the tenant's other ones.
  Response other = S3(*alice, "GET", "/bobs?list-type=2");
  EXPECT_EQ(other.status, 403) << other.body;
}

TEST_F(BucketStoreTest, RefusesExchangesForAnotherUsersRoleOrNone) {
  std::string ws = "root:" + org_;
  ASSERT_EQ(CreateBucket(ws, Bucket("data", {"alice"})).first, 201);
  std::string tenant = Tenant("/" + org_);
  struct Case {
    std::string user;
    std::string role_user;
    std::string tenant;
    bool granted;
  };
  // The granted case comes first as a control: the refused ones differ from it in the user, the
  // role or the tenant, so a refusal is not due to a malformed request.
  for (const Case& c : {
           Case{"alice", "alice", tenant, true}, Case{"carol", "carol", tenant, false},  // owns no bucket: has no role
           Case{"bob", "alice", tenant, false},              // the role trusts alice's subject only
           Case{"alice", "alice", Tenant("/other"), false},  // no role in a tenant without her buckets
       }) {
    SCOPED_TRACE(c.user + " as " + c.role_user + "STS in " + c.tenant);
    Response res = Exchange(c.user, c.role_user, c.tenant);
    if (c.granted) {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_FALSE(XmlValue(res.body, "SessionToken").empty()) << res.body;
    } else {
      // The refusals may have different statuses, so any 4xx counts. A 5xx does not, as that would
      // be a failing store and not a decision.
      EXPECT_GE(res.status, 400) << res.body;
      EXPECT_LT(res.status, 500) << res.body;
      EXPECT_EQ(XmlValue(res.body, "SessionToken"), "") << res.body;
    }
  }
}

TEST_F(BucketStoreTest, OwnerChangeMovesTheRole) {
  std::string ws = "root:" + org_;
  std::string tenant = Tenant("/" + org_);
  ASSERT_EQ(CreateBucket(ws, Bucket("data", {"alice"})).first, 201);
  // Shows that alice has the role before the change, so that the 403 at the end can be put down to
  // the patch.
  ASSERT_TRUE(Credentials("alice", tenant).has_value());

  // A merge patch replaces an array as a whole, so bob becomes the sole owner instead of joining
  // alice.
  auto [status, patched] = Kcp("PATCH", ws, std::string(kBuckets) + "/data",
                               R"({"spec":{"owners":[{"kind":"User","name":"bob"}]}})", "application/merge-patch+json");
  ASSERT_EQ(status, 200) << patched.dump();
  auto bob = Credentials("bob", tenant);
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(S3(*bob, "GET", "/data?list-type=2").status, 200);
  EXPECT_EQ(Exchange("alice", "alice", tenant).status, 403);
}

TEST_F(BucketStoreTest, ServerSideApplyCreatesTheBucket) {
  std::string ws = "root:" + org_;
  // The body is JSON under a YAML content type, which is valid because JSON is a subset of YAML.
  // Applying an object that does not exist yet creates it, hence 201 and not 200.
  auto [status, applied] = Kcp("PATCH", ws, std::string(kBuckets) + "/applied?fieldManager=test",
                               Bucket("applied", {"alice"}).dump(), "application/apply-patch+yaml");
  ASSERT_EQ(status, 201) << applied.dump();
  EXPECT_EQ(AdminBucket(Tenant("/" + org_), "applied").status, 200);
  auto alice = Credentials("alice", Tenant("/" + org_));
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(S3(*alice, "GET", "/applied?list-type=2").status, 200);
}

TEST_F(BucketStoreTest, DeletingAnEmptyBucketRemovesItAndTheOwnersRole) {
  std::string ws = "root:" + org_;
  std::string tenant = Tenant("/" + org_);
  ASSERT_EQ(CreateBucket(ws, Bucket("data", {"alice"})).first, 201);
  // Confirms that the bucket is really there, so that the 404 after the deletion means it was
  // removed.
  ASSERT_EQ(AdminBucket(tenant, "data").status, 200);

  auto [status, answer] = Kcp("DELETE", ws, std::string(kBuckets) + "/data");
  ASSERT_EQ(status, 200) << answer.dump();
  // A "Status" answer means that the object is gone at once; a deletion that has to wait answers
  // with the Bucket itself.
  EXPECT_EQ(answer.value("kind", ""), "Status");
  EXPECT_EQ(Kcp("GET", ws, std::string(kBuckets) + "/data").first, 404);
  EXPECT_EQ(AdminBucket(tenant, "data").status, 404);
  // "data" was alice's one bucket in this tenant, so her role goes away with it.
  EXPECT_EQ(Exchange("alice", "alice", tenant).status, 403);
}

TEST_F(BucketStoreTest, ANonEmptyBucketWaitsForDeletionUntilEmpty) {
  std::string ws = "root:" + org_;
  std::string tenant = Tenant("/" + org_);
  ASSERT_EQ(CreateBucket(ws, Bucket("data", {"alice"})).first, 201);
  auto alice = Credentials("alice", tenant);
  ASSERT_TRUE(alice.has_value());
  // This one object is what holds the deletion up below.
  ASSERT_EQ(S3(*alice, "PUT", "/data/kept.txt", "kept").status, 200);

  auto [status, pending] = Kcp("DELETE", ws, std::string(kBuckets) + "/data");
  ASSERT_EQ(status, 200) << pending.dump();
  // The DELETE succeeds with 200 but returns the Bucket, now marked with a deletionTimestamp. The
  // object stays readable and the real bucket stays in the store until a deletion finds it empty.
  EXPECT_EQ(pending.value("kind", ""), "Bucket");
  EXPECT_TRUE(pending["metadata"].contains("deletionTimestamp")) << pending.dump();
  EXPECT_EQ(pending["status"]["conditions"][0].value("status", ""), "False") << pending.dump();
  EXPECT_EQ(pending["status"]["conditions"][0].value("reason", ""), "BucketNotEmpty");
  auto [get_status, still] = Kcp("GET", ws, std::string(kBuckets) + "/data");
  EXPECT_EQ(get_status, 200);
  EXPECT_TRUE(still["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(AdminBucket(tenant, "data").status, 200);
  // The owner keeps access to empty it.
  EXPECT_EQ(S3(*alice, "DELETE", "/data/kept.txt").status, 204);

  // Asks again now that the bucket is empty; this time the answer is a "Status" and both the
  // object and the real bucket are gone.
  auto [again, answer] = Kcp("DELETE", ws, std::string(kBuckets) + "/data");
  ASSERT_EQ(again, 200) << answer.dump();
  EXPECT_EQ(answer.value("kind", ""), "Status");
  EXPECT_EQ(AdminBucket(tenant, "data").status, 404);
  EXPECT_EQ(Kcp("GET", ws, std::string(kBuckets) + "/data").first, 404);
}

TEST_F(BucketStoreTest, VersioningAndObjectLockFollowTheSpec) {
  std::string ws = "root:" + org_;
  struct Case {
    std::string name;
    Json spec;
    std::string versioning;   // the store's versioning status, "" for never enabled
    std::string lock_config;  // in the store's object-lock answer, "" for no object lock
  };
  // The buckets share one tenant, so their names must differ. "locked" sets no versioning mode and
  // still expects "Enabled", because object lock works on object versions and needs versioning.
  for (const Case& c : {
           Case{"plain", Json::object(), "", ""},
           Case{"versioned", {{"objectVersioningMode", "Enabled"}}, "Enabled", ""},
           Case{"suspended", {{"objectVersioningMode", "Suspended"}}, "Suspended", ""},
           Case{
               "locked",
               {{"enableObjectLock", true},
                {"defaultObjectLockRetention", {{"mode", "Governance"}, {"period", {{"count", 2}, {"unit", "Days"}}}}}},
               "Enabled",
               "<Mode>GOVERNANCE</Mode><Days>2</Days>"},
       }) {
    SCOPED_TRACE(c.name);
    auto [status, created] = CreateBucket(ws, Bucket(c.name, {"alice"}, c.spec));
    ASSERT_EQ(status, 201) << created.dump();
    // Fetched after the create, since alice has no role in the tenant before she owns her first
    // bucket there.
    auto alice = Credentials("alice", Tenant("/" + org_));
    ASSERT_TRUE(alice.has_value());
    Response versioning = S3(*alice, "GET", "/" + c.name + "?versioning");
    ASSERT_EQ(versioning.status, 200) << versioning.body;
    // A bucket that never had versioning answers without a Status element, which XmlValue turns
    // into the expected "".
    EXPECT_EQ(XmlValue(versioning.body, "Status"), c.versioning) << versioning.body;
    Response lock = S3(*alice, "GET", "/" + c.name + "?object-lock");
    if (c.lock_config.empty()) {
      EXPECT_EQ(lock.status, 404) << lock.body;
    } else {
      EXPECT_EQ(lock.status, 200) << lock.body;
      // The spec's "Governance" with a count of 2 and the unit "Days" must arrive as the store's
      // GOVERNANCE and <Days>2</Days>. The match needs the two elements next to each other, in
      // this order.
      EXPECT_THAT(lock.body, HasSubstr(c.lock_config));
    }
  }

  // Versioning follows an update, but never goes back to Disabled.
  std::string versioned = std::string(kBuckets) + "/versioned";
  // This bucket was created with versioning "Enabled" in the loop above, so reading "Suspended"
  // back shows that the patch reached the store.
  auto [suspend, suspended] =
      Kcp("PATCH", ws, versioned, R"({"spec":{"objectVersioningMode":"Suspended"}})", "application/merge-patch+json");
  ASSERT_EQ(suspend, 200) << suspended.dump();
  auto alice = Credentials("alice", Tenant("/" + org_));
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(XmlValue(S3(*alice, "GET", "/versioned?versioning").body, "Status"), "Suspended");
  auto [disable, refused] =
      Kcp("PATCH", ws, versioned, R"({"spec":{"objectVersioningMode":"Disabled"}})", "application/merge-patch+json");
  EXPECT_EQ(disable, 422) << refused.dump();
}

TEST_F(BucketStoreTest, AStoreFailureRefusesTheCreate) {
  std::string ws = "root:" + org_;
  // The merge patch swaps the secret alone; the URL and access key stay, so the platform still
  // reaches the store but signs with the wrong key. AdminBucket uses the test's own copy in store_
  // and keeps working.
  ASSERT_EQ(PatchConfig({{"object_store", {{"admin_secret_key", "not-the-secret"}}}}).status, 200);

  auto [status, answer] = CreateBucket(ws, Bucket("data", {"alice"}));
  EXPECT_EQ(status, 500) << answer.dump();
  EXPECT_EQ(answer.value("kind", ""), "Status");
  EXPECT_THAT(answer.value("message", ""), HasSubstr("object store"));
  // The refused create must leave nothing on either side: no Bucket object in the control plane
  // and no bucket in the store.
  EXPECT_EQ(Kcp("GET", ws, std::string(kBuckets) + "/data").first, 404);
  EXPECT_EQ(AdminBucket(Tenant("/" + org_), "data").status, 404);
}

TEST_F(BucketStoreTest, WithoutAStoreBucketsArePlainObjects) {
  // Configurations that must be refused: a URL that is not HTTP, a missing access key, and a
  // "pids" entry beside otherwise complete settings.
  for (const Json& bad : {
           Json{{"url", "ftp://localhost:1"}, {"admin_access_key", "a"}, {"admin_secret_key", "s"}},
           Json{{"url", store_.url}, {"admin_secret_key", "s"}},
           Json{{"url", store_.url}, {"admin_access_key", "a"}, {"admin_secret_key", "s"}, {"pids", {1}}},
       }) {
    // A merge patch: keys left out keep their values, so each case starts afresh.
    ASSERT_EQ(PatchConfig({{"object_store", nullptr}}).status, 200);
    Response refused = PatchConfig({{"object_store", bad}});
    EXPECT_EQ(refused.status, 400) << bad.dump() << ": " << refused.body;
  }
  Response config = Send(Request{"GET", Origin("kcp") + "/_fake/config"});
  // The last step before each refused patch removed the store, so finding none here shows that a
  // refused patch is not applied even in part.
  EXPECT_FALSE(Json::parse(config.body).contains("object_store")) << config.body;

  std::string ws = "root:" + org_;
  auto [status, created] = CreateBucket(ws, Bucket("plain", {"alice"}));
  ASSERT_EQ(status, 201) << created.dump();
  // With no store configured, the platform reports no bucketUrl or conditions, and the admin API
  // confirms that no real bucket was made.
  EXPECT_FALSE(created.contains("status")) << created.dump();
  EXPECT_EQ(AdminBucket(Tenant("/" + org_), "plain").status, 404);
  EXPECT_EQ(Kcp("DELETE", ws, std::string(kBuckets) + "/plain").first, 200);
}

TEST_F(BucketStoreTest, TheObjectStoreFlagReadsTheStoresDescription) {
  // Starts from users_, which has no store, so the settings can come from the flag alone. The path
  // is in quotes because StartPlatform passes the extra flags through the shell.
  ASSERT_NO_FATAL_FAILURE(
      StartPlatform(users_, "--object-store \"" + std::string(ORBIKA_OBJECTSTORE_DIR) + "/objectstore.json\""));
  Response config = Send(Request{"GET", Origin("kcp") + "/_fake/config"});
  Json store = Json::parse(config.body, nullptr, false).value("object_store", Json());
  // The description file must yield the same settings that SetUp puts into the configuration
  // directly.
  EXPECT_EQ(store, Json::parse(orbika::testing::FakePlatformStoreConfig(store_))) << config.body;

  // Goes through the whole path once more, from create to listing, to show that the settings read
  // from the file also work.
  ASSERT_EQ(CreateBucket("root:" + org_, Bucket("data", {"alice"})).first, 201);
  auto alice = Credentials("alice", Tenant("/" + org_));
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(S3(*alice, "GET", "/data?list-type=2").status, 200);
}

}  // namespace
