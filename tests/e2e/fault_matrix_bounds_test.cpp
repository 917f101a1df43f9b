// The fault matrix, answers too big or too deep to take: each client of the
// real binary against a server of the test that answers with a body of half a
// gigabyte, a JSON document nested a hundred thousand levels deep, or an
// error page far longer than a message line. The command must end with one
// clear error, exit status 255, its memory bounded, standard error short and
// the files under ~/.orbika as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/logged_in.h"
#include "session/kubeconfig.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;
using nlohmann::json;

constexpr const char* kRealm = "/realms/orbika-customer";
constexpr uint64_t kHugeBytes = uint64_t{512} << 20;

enum class Target { kControlPlane, kLogin, kTarsel, kIamFind, kCredentials };

std::string Name(Target c) {
  switch (c) {
    case Target::kControlPlane:
      return "control plane";
    case Target::kLogin:
      return "login";
    case Target::kTarsel:
      return "tarsel";
    case Target::kIamFind:
      return "IAM find";
    case Target::kCredentials:
      return "STS";
  }
  return "?";
}

// Nested arrays `depth` deep inside the member `key` of an object.
std::string DeepDocument(const std::string& key, int depth) {
  return "{\"" + key + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class BoundsTest : public LoggedInTest {
 protected:
  BoundsTest() : server_(FakePlatformCa(fake_.ca_file())) {
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
    // Every request gets what the test chose; the issuer's discovery names
    // this server's token endpoint, so a login reaches it.
    server_.OnUnmatched([this](const httplib::Request& req, httplib::Response& res) {
      const std::string issuer = "https://authn.localhost:" + std::to_string(server_.port()) + kRealm;
      if (discovery_ok_ && req.path == std::string(kRealm) + "/.well-known/openid-configuration") {
        res.set_content(json{{"issuer", issuer},
                             {"authorization_endpoint", issuer + "/auth"},
                             {"token_endpoint", issuer + "/token"},
                             {"jwks_uri", issuer + "/certs"}}
                            .dump(),
                        "application/json");
        return;
      }
      res.status = status_;
      if (!huge_) {
        res.set_content(body_, content_type_);
        return;
      }
      // Half a gigabyte, made as it is sent; the count says how much the
      // client took before it hung up.
      res.set_content_provider(kHugeBytes, content_type_, [this](size_t, size_t length, httplib::DataSink& sink) {
        static const std::string kBlock(64 << 10, ' ');
        const size_t n = std::min(length, kBlock.size());
        if (!sink.write(kBlock.data(), n)) return false;
        sent_ += n;
        return true;
      });
    });
  }

  // Points the client at the test's server and returns its command.
  std::vector<std::string> Aim(Target client) {
    const std::string at = "localhost:" + std::to_string(server_.port());
    auto move_cluster = [&] {
      EditConfig([&](session::Cluster& cluster, session::User&) {
        cluster.server = "https://kcp." + at + "/clusters/root:acme";
      });
    };
    switch (client) {
      case Target::kControlPlane:
        move_cluster();
        return {"compute", "disk", "list"};
      case Target::kLogin:
        orbika_.env()["ORBIKA_HOST"] = at;
        return {"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"};
      case Target::kTarsel:
        orbika_.env()["ORBIKA_TARSEL_URL"] = "https://tarsel." + at + "/api/v1beta1";
        return {"tarsel", "models"};
      case Target::kIamFind:
        orbika_.env()["ORBIKA_HOST"] = at;
        move_cluster();
        return {"iam", "resourcegroup", "find"};
      case Target::kCredentials:
        orbika_.env()["ORBIKA_S3_URL"] = "https://storage." + at;
        return {"storage", "bucket", "get-s3-credentials"};
    }
    return {};
  }

  fs::path Folder() const { return orbika_.home().path() / ".orbika"; }

  void SetUp() override {
    LoggedInTest::SetUp();
    env_ = orbika_.env();
    config_ = FilesUnder(Folder()).at("config.yaml");
  }

  // Each case starts from the login's configuration and environment, then
  // aims its one client at the test's server.
  std::vector<std::string> Start(Target client) {
    orbika_.env() = env_;
    std::ofstream(Folder() / "config.yaml", std::ios::binary | std::ios::trunc) << config_;
    return Aim(client);
  }

  RecordingServer server_;
  std::atomic<bool> huge_{false};
  std::atomic<bool> discovery_ok_{false};
  std::atomic<uint64_t> sent_{0};
  int status_ = 200;
  std::string body_;
  std::string content_type_ = "application/json";
  std::map<std::string, std::optional<std::string>> env_;
  std::string config_;
};

// Half a gigabyte where a document was expected: each client stops reading
// at its own bound, names it and the URL, and stays far below the answer's
// size in memory. Before the bound the body was kept whole (and parsed).
TEST_F(BoundsTest, HugeAnswersEndAtTheClientsBoundWithMemoryKeptLow) {
  struct Case {
    Target client;
    std::string says;
  };
  const std::vector<Case> cases = {
      {Target::kControlPlane, "the answer is larger than 64 MiB, the most this client reads"},
      {Target::kLogin, "the answer is larger than 1 MiB, the most this client reads"},
      {Target::kTarsel, "the answer is larger than 16 MiB, the most this client reads"},
      {Target::kIamFind, "the answer is larger than 16 MiB, the most this client reads"},
      {Target::kCredentials, "the answer is larger than 1 MiB, the most this client reads"},
  };
  huge_ = true;
  // The address sanitizer keeps freed memory aside (256 MB by default) to
  // catch its later use; the program's own memory is what is measured.
  ProcessOptions options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
  // What the program takes before any answer (the sanitizers' own tables
  // are most of it).
  const auto baseline = orbika_.Run({"version"}, options);
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.client));
    sent_ = 0;
    const auto args = Start(c.client);
    const auto before = FilesUnder(Folder());
    server_.ClearRequests();
    auto r = orbika_.Run(args, options);
    EXPECT_EQ(r.exit_code, 255) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, c.says));
    EXPECT_TRUE(Contains(r.err, ".localhost:" + std::to_string(server_.port())));
    // Tried once: an answer too long is no broken connection.
    EXPECT_EQ(r.err.find("warning: attempt"), std::string::npos) << r.err;
    // The control plane reads two answers at once (its discovery's /api and
    // /apis): 128 MiB and their copies while they grow. Kept whole, the
    // answer alone would be 512 MiB.
    EXPECT_LT(r.max_rss_kib - baseline.max_rss_kib, 256 * 1024)
        << "the process grew to " << r.max_rss_kib << " KiB from " << baseline.max_rss_kib << " KiB; "
        << server_.Requests().size() << " requests, " << sent_.load() << " bytes sent";
    EXPECT_LT(sent_.load(), kHugeBytes);
    EXPECT_EQ(FilesUnder(Folder()), before) << Names(FilesUnder(Folder()));
  }
}

// A JSON answer nested 100,000 levels deep: refused before it is read into a
// tree (whose recursive copy overflowed the stack), with the reason.
TEST_F(BoundsTest, DeeplyNestedAnswersAreRefusedWithoutCrashing) {
  struct Case {
    Target client;
    std::string key;
    std::string says;
  };
  const std::vector<Case> cases = {
      {Target::kTarsel, "models", "nests deeper than 1000 levels"},
      {Target::kControlPlane, "groups", "nests deeper than 1000 levels"},
      {Target::kIamFind, "resourcegroups", "failed to decode body: JSON document nests deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.client));
    body_ = DeepDocument(c.key, 100000);
    const auto args = Start(c.client);
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 255) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, c.says));
    EXPECT_LT(r.err.size(), 1500u) << r.err.substr(0, 2000);
    EXPECT_EQ(FilesUnder(Folder()), before);
  }
}

// Error pages of a megabyte and close to one: the message shows their first
// 512 bytes and the size, not the page.
TEST_F(BoundsTest, LongErrorBodiesAreCutInTheMessage) {
  struct Case {
    Target client;
    size_t size;
    std::string says;
  };
  const std::vector<Case> cases = {
      {Target::kTarsel, size_t{1} << 20, "API error 500: <html>"},
      {Target::kLogin, 900u << 10, "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: <html>"},
      {Target::kCredentials, 900u << 10, "error response: code 500, body: <html>"},
      // Discovery names the failure's reason alone.
      {Target::kControlPlane, size_t{1} << 20, "failed to instantiate API client: InternalError"},
  };
  status_ = 500;
  content_type_ = "text/html";
  discovery_ok_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.client));
    body_ = "<html>" + std::string(c.size - 13, 'x') + "</html>";
    ASSERT_EQ(body_.size(), c.size);
    const auto args = Start(c.client);
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err.substr(0, 4000), c.says));
    // STS adds the log of its requests; each line of it is short too.
    EXPECT_LT(r.err.size(), c.client == Target::kCredentials ? 4000u : 1200u) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.find(std::string(600, 'x')), std::string::npos);
    if (c.client != Target::kControlPlane) {
      EXPECT_TRUE(Contains(r.err, "... (" + std::to_string(c.size) + " bytes)"));
    }
    EXPECT_EQ(FilesUnder(Folder()), before);
  }
}

// A maintenance page or a null where the other services' documents were
// expected: each says so, with what came back, and keeps nothing.
TEST_F(BoundsTest, SuccessfulAnswersThatAreNoDocumentsAreErrors) {
  struct Case {
    Target client;
    std::string body;
    std::string content_type;
    std::string says;
  };
  const std::string page = "<html>maintenance</html>";
  const std::vector<Case> cases = {
      {Target::kIamFind, page, "text/html",
       "failed to decode body: the body is not valid JSON (24 bytes: \"<html>maintenance</html>\")"},
      {Target::kIamFind, "null", "application/json", "failed to decode body: cannot read a JSON null"},
      {Target::kCredentials, page, "text/html", "error decoding body XML: "},
      {Target::kControlPlane, page, "text/html", "unexpected content type \"text/html\" in the answer to GET "},
      {Target::kControlPlane, "null", "application/json", "failed to instantiate API client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.client) + " " + c.body);
    body_ = c.body;
    content_type_ = c.content_type;
    const auto args = Start(c.client);
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run(args);
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, c.says));
    EXPECT_EQ(FilesUnder(Folder()), before) << Names(FilesUnder(Folder()));
  }
}

}  // namespace
}  // namespace orbika::testing
