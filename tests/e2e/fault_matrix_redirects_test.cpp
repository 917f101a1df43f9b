// The fault matrix, where a request may go: servers that redirect a request
// carrying a password, a refresh token, a model service's tokens or a
// Secret's data to another origin or to plain HTTP, and service URLs that are
// plain HTTP. The real binary against the fake platform; whatever the server
// asks, the secret reaches no other server, the command ends with one clear
// error and exit status 255, and the files under ~/.orbika are as they were.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/logged_in.h"
#include "session/kubeconfig.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;
using nlohmann::json;

constexpr const char* kDisks = "/clusters/root:acme/apis/compute.orbikalabs.net/v1alpha1/namespaces/acme/disks";

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

class RedirectFaultTest : public LoggedInTest {
 protected:
  RedirectFaultTest()
      :  // Trusted by the client (the fake's own certificate, valid for the
         // *.localhost names) but on another port: another origin, which a
         // client that followed the redirect would reach without complaint.
        elsewhere_(FakePlatformCa(fake_.ca_file())),
        plain_(RawEndpoint::Mode::kSilent) {
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
  }

  fs::path Folder() const { return orbika_.home().path() / ".orbika"; }

  // Where each case's server points the request: another origin over
  // HTTPS, and plain HTTP.
  std::string OtherOrigin(const std::string& label) const {
    return "https://" + label + ".localhost:" + std::to_string(elsewhere_.port()) + "/elsewhere";
  }
  std::string PlainHttp() const { return "http://127.0.0.1:" + std::to_string(plain_.port()) + "/elsewhere"; }

  void Redirect(const std::string& host, const std::string& method, const std::string& path_suffix, int status,
                const std::string& location) {
    fake_.PatchConfig({{"redirects",
                        {{{"host", host},
                          {"method", method},
                          {"path_suffix", path_suffix},
                          {"status", status},
                          {"location", location},
                          {"times", 20}}}}});
  }

  RecordingServer elsewhere_;
  RawEndpoint plain_;
};

// Each client that sends a secret in a body, redirected with 307 and 308 to
// another origin and to plain HTTP: nothing reaches either place, the error
// names the status and the place, and nothing is stored.
TEST_F(RedirectFaultTest, NoSecretIsSentOnToAnotherOriginOrToPlainHttp) {
  const std::string manifest = (orbika_.home().path() / "secret.yaml").string();
  std::ofstream(manifest) << "apiVersion: v1\nkind: Secret\nmetadata:\n  name: builder-s3\nstringData:\n"
                             "  secret-key: sk-Secret-91c2\n";
  struct Case {
    std::string name;
    std::string host;  // the fake's service label
    std::string method;
    std::string path_suffix;
    std::vector<std::string> args;
    std::string head;    // standard error starts with it
    std::string secret;  // sent in the redirected request's body; never echoed
    bool renewal;        // the command renews the access token first
    bool in_group;       // the command needs a current resource group
  };
  const std::vector<Case> cases = {
      {"password grant at login", "authn", "POST", "/token", kLogin,
       "failed to complete non-interactive login flow: ", "password=", false, false},
      {"refresh grant of a renewal",
       "authn",
       "POST",
       "/token",
       {"tarsel", "models"},
       "failed to retrieve valid tokens: ",
       "",
       true,
       false},
      {"model instance with its tokens",
       "tarsel",
       "POST",
       "",
       {"tarsel", "modelinstance", "create", "mi", "-m", "BAAI/bge-small-en-v1.5", "-s", "cpu-small", "-u",
        "hf_Secret0123456789", "-t", "ept-Secret-0042"},
       "",
       "hf_Secret0123456789",
       false,
       true},
      {"apply of a Secret", "kcp", "", "/secrets", {"apply", "-f", manifest}, "", "sk-Secret-91c2", false, false},
  };
  ASSERT_EQ(orbika_.Run({"iam", "resourcegroup", "create", "team"}).exit_code, 0);
  for (const Case& c : cases) {
    for (int status : {307, 308}) {
      for (const bool to_plain_http : {false, true}) {
        const std::string target = to_plain_http ? PlainHttp() : OtherOrigin(c.host);
        SCOPED_TRACE(c.name + ", " + std::to_string(status) + " to " + target);
        // A fresh login each time; for a renewal one whose access token is
        // due at once, for the others one that stays valid.
        fake_.PatchConfig({{"redirects", json::array()}, {"access_token_lifetime_seconds", c.renewal ? 5 : 300}});
        ASSERT_EQ(orbika_.Run(kLogin).exit_code, 0);
        if (c.in_group) {
          auto moved = orbika_.Run({"iam", "resourcegroup", "cd", "/team"});
          ASSERT_EQ(moved.exit_code, 0) << moved.err;
        }
        Redirect(c.host, c.method, c.path_suffix, status, target);
        elsewhere_.ClearRequests();
        const int connections_before = plain_.connections();
        const auto before = FilesUnder(Folder());

        auto r = orbika_.Run(c.args);

        EXPECT_EQ(r.exit_code, 255) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.head, 0), 0u) << r.err;
        EXPECT_TRUE(Contains(r.err, fmt::format("the server answered {} ", status)));
        EXPECT_TRUE(Contains(r.err, "a redirect to " + target + "; it was not followed"));
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_TRUE(elsewhere_.Requests().empty()) << elsewhere_.Requests().front().body;
        EXPECT_EQ(plain_.connections(), connections_before) << "the request went out over plain HTTP";
        if (!c.secret.empty()) {
          EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
        }
        EXPECT_EQ(FilesUnder(Folder()), before) << Names(FilesUnder(Folder()));
      }
    }
  }
  fake_.PatchConfig({{"redirects", json::array()}});
  EXPECT_TRUE(Stored("", "v1", "Secret", "builder-s3").is_null());
}

// A read redirected within its own origin is followed, token and all; one
// redirected elsewhere is not, and the token does not go with it.
TEST_F(RedirectFaultTest, ReadsAreFollowedOnlyWithinTheirOrigin) {
  const std::string same_origin = "https://kcp." + fake_.host() + kDisks;
  fake_.PatchConfig({{"redirects",
                      {{{"host", "kcp"},
                        {"method", "GET"},
                        {"path_suffix", "/disks"},
                        {"status", 302},
                        {"location", same_origin},
                        {"times", 1}}}}});
  fake_.ResetStats();
  auto followed = orbika_.Run({"compute", "disk", "list"});
  EXPECT_EQ(followed.exit_code, 0) << followed.err;
  EXPECT_EQ(followed.err, "");
  EXPECT_EQ(PathCount(kDisks), 2) << fake_.Stats().dump();

  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    Redirect("kcp", "GET", "/disks", status, OtherOrigin("kcp"));
    elsewhere_.ClearRequests();
    auto r = orbika_.Run({"compute", "disk", "list"});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "a redirect to another origin (" + OtherOrigin("kcp") + "); it was not followed"));
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_TRUE(elsewhere_.Requests().empty());
  }
  fake_.PatchConfig({{"redirects", json::array()}});
}

// Service URLs over plain HTTP to a host that is not this machine: the
// command refuses before a byte leaves, in one line that says why.
TEST_F(RedirectFaultTest, PlainHttpServiceUrlsAreRefusedUnlessLoopback) {
  const std::string why = "only loopback addresses (localhost, 127.0.0.0/8, ::1)";
  struct Case {
    std::string name;
    std::function<void()> aim;
    std::vector<std::string> args;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"model service from the environment",
       [&] { orbika_.env()["ORBIKA_TARSEL_URL"] = "http://tarsel.example.invalid/api/v1beta1"; },
       {"tarsel", "models"},
       "GET http://tarsel.example.invalid/api/v1beta1/models: refusing to send credentials over plain HTTP to "
       "tarsel.example.invalid"},
      {"control plane from the configuration",
       [&] {
         EditConfig([](session::Cluster& cluster, session::User&) {
           cluster.server = "http://kcp.example.invalid/clusters/root:acme";
         });
       },
       {"compute", "disk", "list"},
       "failed to instantiate API client: error during API discovery: "},
      {"issuer from the configuration",
       [&] {
         fake_.PatchConfig({{"access_token_lifetime_seconds", 5}});
         ASSERT_EQ(orbika_.Run(kLogin).exit_code, 0);
         EditConfig([](session::Cluster&, session::User& user) {
           user.auth_provider->config["idp-issuer-url"] = "http://authn.example.invalid/realms/orbika-customer";
         });
       },
       {"tarsel", "models"},
       "failed to retrieve valid tokens: failed to create OIDC provider: oidc: the issuer "
       "\"http://authn.example.invalid/realms/orbika-customer\" is plain HTTP"},
  };
  const auto tarsel_url = orbika_.env()["ORBIKA_TARSEL_URL"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(orbika_.Run(kLogin).exit_code, 0);
    c.aim();
    const auto before = FilesUnder(Folder());
    auto r = orbika_.Run(c.args);
    orbika_.env()["ORBIKA_TARSEL_URL"] = tarsel_url;
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.head, 0), 0u) << r.err;
    EXPECT_TRUE(Contains(r.err, c.name.starts_with("issuer") ? "to a loopback address" : why));
    // Refused at once: no resolver error, no retry warnings.
    EXPECT_EQ(r.err.find("resolve"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(FilesUnder(Folder()), before);
  }
}

}  // namespace
}  // namespace orbika::testing
