// Login flows against a real OpenID Connect provider: the pinned npm OAuth 2.0
// mock server (tests/peers/oidc-peer.mjs) over HTTPS with the test CA. The
// browser is a fake: an xdg-open script first on PATH records the URL it is
// given, and the test performs the browser's requests itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/encoding.h"
#include "auth/oidc_client.h"
#include "net/http.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orbika::auth {
namespace {

using orbika::testing::FreePort;
using util::AuthProviderConfig;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::BackgroundProcess;
using orbika::testing::TempDir;

const std::string kClient = "orbika-cluster-client";
const std::string kNpmDir = ORBIKA_SOURCE_DIR "/build/npm";

// Splits "scheme://host:port/path?query" into the port and the part from the path on.
std::pair<int, std::string> PortAndTarget(const std::string& url) {
  size_t host = url.find("://") + 3;
  size_t slash = url.find('/', host);
  std::string authority = url.substr(host, slash - host);
  int port = std::stoi(authority.substr(authority.rfind(':') + 1));
  // A URL that ends after the port has no slash. The substr above then runs to the end of the
  // string, and the target becomes "/".
  return {port, slash == std::string::npos ? "/" : url.substr(slash)};
}

// Returns the first parameter with this name as FormDecode gives it, or "" when there is none, so
// an absent parameter and an empty one look the same to the caller.
std::string QueryParam(const std::string& url, const std::string& name) {
  for (const auto& [k, v] : FormDecode(url.substr(url.find('?') + 1))) {
    if (k == name) return v;
  }
  return "";
}

// One peer, one CA and one temporary directory serve the whole suite. Tests and the fake browser
// talk through two files in that directory: exit-code goes in, url comes out.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ null, which SetUp takes as the sign to skip each test.
    if (!fs::exists(kNpmDir + "/node_modules/oauth2-mock-server")) return;
    dir_ = new TempDir();
    ca_ = orbika::testing::MakeTestCa(*dir_ / "ca").ca_cert;
    // OpenSSL reads its default CA file from this variable. It is set in the test process itself
    // because the client under test runs here, not in a child.
    setenv("SSL_CERT_FILE", ca_.c_str(), 1);

    // The fake browser: records the URL, exits with the status in exit-code.
    fs::create_directories(dir_->path() / "bin");
    std::string opener = *dir_ / "bin/xdg-open";
    // The URL is written to url.tmp and then renamed, so OpenedUrl, which polls for url, cannot
    // read half of it. printf '%s' adds no newline, so the file holds exactly the argument and can
    // be compared with the printed link. The exit status is read when the script runs, which lets
    // each test choose its own.
    orbika::testing::WriteFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (*dir_ / "url.tmp") + "' && mv '" +
                                           (*dir_ / "url.tmp") + "' '" + (*dir_ / "url") + "'\nexit $(cat '" +
                                           (*dir_ / "exit-code") + "')\n");
    fs::permissions(opener, fs::perms::owner_all);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The fake must come first so that it is found before an installed xdg-open. The old PATH
    // stays behind it because node, cat and mv are looked up there.
    setenv("PATH", ((*dir_ / "bin") + ":" + path).c_str(), 1);

    peer_ = new BackgroundProcess({"node", ORBIKA_SOURCE_DIR "/tests/peers/oidc-peer.mjs", kNpmDir, *dir_ / "ca"});
    // Waiting for this line gives the port and also tells that the peer is up. Without it issuer_
    // stays empty, and SetUp fails the test instead of skipping it.
    auto port = peer_->WaitForLine("listening on ");
    if (port) issuer_ = "https://localhost:" + *port;
  }
  static void TearDownTestSuite() {
    // The peer goes before the directory, which holds the CA files it was started with. After a
    // skipped suite both pointers are null and delete does nothing.
    delete peer_;
    delete dir_;
    peer_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "npm peers are not installed (run scripts/setup)";
    ASSERT_FALSE(issuer_.empty()) << "the identity-provider peer did not start";
    // A URL left by an earlier test would make OpenedUrl return at once with the wrong state and
    // port.
    fs::remove(*dir_ / "url");
    SetOpenerExit(0);
  }

  // Call this before constructing a BrowserLogin, whose constructor already starts the login that
  // runs the script.
  static void SetOpenerExit(int code) { orbika::testing::WriteFile(*dir_ / "exit-code", std::to_string(code)); }

  // The URL handed to the fake browser, once it has been.
  static std::optional<std::string> OpenedUrl(std::chrono::seconds wait = 30s) {
    // The steady clock keeps the deadline right when the wall clock is adjusted during the wait.
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(*dir_ / "url")) return orbika::testing::ReadFile(*dir_ / "url");
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // The browser's part of the login: the authorization endpoint redirects to
  // the callback, and the redirect is followed (the HTTP client follows
  // redirects the way a browser does).
  // What a browser does with the authorization URL: it follows the issuer's
  // redirect to the local callback, on another origin (the program's own
  // HTTP client follows no such redirect).
  static util::Result<net::Response> FollowLogin(const std::string& auth_url) {
    std::string url = auth_url;
    // Each round makes one request. httplib clients do not follow redirects unless told to, so
    // every 3xx answer comes back to this loop, and ten of them in a row end it with an error.
    for (int hops = 0; hops < 10; ++hops) {
      auto [port, target] = PortAndTarget(url);
      const bool tls = url.rfind("https://", 0) == 0;
      // The bindings are copied into captures of their own because C++17 does not let a lambda
      // capture structured bindings directly.
      httplib::Result answer = [&, port = port, target = target] {
        // The issuer is reached over TLS and checked against the test CA, while the callback is
        // plain HTTP. One login therefore passes through both branches.
        if (tls) {
          httplib::SSLClient client("localhost", port);
          client.set_ca_cert_path(ca_.c_str());
          return client.Get(target.c_str());
        }
        return httplib::Client("localhost", port).Get(target.c_str());
      }();
      if (!answer) return util::Error("browser: " + httplib::to_string(answer.error()) + " for " + url);
      if (answer->status >= 300 && answer->status < 400 && answer->has_header("Location")) {
        // Location has to be an absolute URL, since the next round takes scheme, host and port
        // from it.
        url = answer->get_header_value("Location");
        continue;
      }
      net::Response response;
      response.status = answer->status;
      response.body = answer->body;
      return response;
    }
    return util::Error("browser: too many redirects");
  }

  // Makes a single request and hands back the raw result, so a test can see a refused connection
  // as well as a status.
  static httplib::Result Callback(const std::string& url) {
    auto [port, target] = PortAndTarget(url);
    return httplib::Client("localhost", port).Get(target.c_str());
  }

  // Runs the browser login on another thread, as the command would.
  struct BrowserLogin {
    OidcClient client = NewEmptyOidcClient(kClient, issuer_);
    util::Context ctx;
    int port = FreePort();
    std::ostringstream out;
    // Empty until the login returns. The login thread writes it and others read it only after the
    // join in Finish, so it needs no lock.
    std::optional<util::Result<TokenResult>> result;
    std::thread thread;

    BrowserLogin() {
      // The thread starts in the constructor body, when all members, including those declared
      // after client, are initialized. It holds this, so the object must stay in place until the
      // thread is joined.
      thread = std::thread([this] { result.emplace(client.LoginAuthorizationCodeFlow(ctx, callback_url(), out)); });
    }
    // A failed ASSERT leaves the test early. Joining here keeps the destructor of a still joinable
    // std::thread from terminating the process.
    ~BrowserLogin() { Finish(); }
    std::string callback_url() const { return "http://localhost:" + std::to_string(port); }
    util::Result<TokenResult>& Finish() {
      // The check lets Finish run twice, once from the test and once from the destructor. The join
      // blocks until the login has returned, so the test must first answer the callback or cancel
      // the context.
      if (thread.joinable()) thread.join();
      return *result;
    }
  };

  static TempDir* dir_;
  static BackgroundProcess* peer_;
  static std::string ca_;
  static std::string issuer_;
  util::Context ctx_;
};

// Static storage starts out zeroed, so both pointers are null before SetUpTestSuite runs and stay
// null when it returns early.
TempDir* PeerTest::dir_;
BackgroundProcess* PeerTest::peer_;
std::string PeerTest::ca_;
std::string PeerTest::issuer_;

TEST_F(PeerTest, PasswordGrant) {
  auto client = NewEmptyOidcClient(kClient, issuer_);
  auto result = client.LoginPasswordGrantFlow(ctx_, "alice", "any password");
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The first value follows the user name given to the grant. The browser login below, which gives
  // none, gets "johndoe" there.
  EXPECT_EQ(result->claims, (IdTokenClaims{"alice", "johndoe", {"org-a", "org-b"}}));
  EXPECT_FALSE(result->access_token.empty());
  // The client keeps the tokens it returns, and ToAuthProviderConfig below builds the stored entry
  // from that state.
  EXPECT_EQ(client.access_token(), result->access_token);
  EXPECT_FALSE(client.refresh_token().empty());
  ASSERT_TRUE(client.token_expiry().has_value());  // the peer grants an hour
  // The bounds leave ten minutes on either side of the hour, so a slow run or rounding does not
  // matter.
  EXPECT_GT(*client.token_expiry(), std::chrono::system_clock::now() + 50min);
  EXPECT_LT(*client.token_expiry(), std::chrono::system_clock::now() + 70min);
  EXPECT_TRUE(client.ToAuthProviderConfig().ok());
}

TEST_F(PeerTest, ClientThatMustSendItsIdAsParameter) {
  auto client = NewEmptyOidcClient("form-only-client", issuer_);
  auto result = client.LoginPasswordGrantFlow(ctx_, "bob", "pw");
  // The ID token's audience is the client ID the peer received.
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->claims.username, "bob");
}

TEST_F(PeerTest, BrowserLoginEndToEnd) {
  BrowserLogin login;
  auto url = OpenedUrl();
  ASSERT_TRUE(url.has_value());

  // rfind with position 0 matches only at the start, so this is a prefix check.
  ASSERT_EQ(url->rfind(issuer_ + "/authorize?", 0), 0u) << *url;
  std::vector<std::string> names;
  for (const auto& [k, v] : FormDecode(url->substr(url->find('?') + 1))) names.push_back(k);
  // The whole list is compared, so an extra, missing or reordered parameter fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                             "response_type", "scope", "state"}));
  // The ampersands on both sides pin the complete escaped value: a path or slash after the port
  // would not match.
  EXPECT_NE(url->find("&redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(login.port) + "&"), std::string::npos);
  EXPECT_NE(url->find("&scope=openid+offline_access&"), std::string::npos);
  EXPECT_EQ(QueryParam(*url, "code_challenge_method"), "S256");
  // An S256 challenge is a SHA-256 digest of 32 bytes, which takes 43 characters in base64url
  // without padding.
  EXPECT_EQ(QueryParam(*url, "code_challenge").size(), 43u);
  EXPECT_EQ(QueryParam(*url, "state").size(), 44u);

  // The peer checks the PKCE verifier against the challenge.
  auto page = FollowLogin(*url);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Authenticated"), std::string::npos);

  // This comes after FollowLogin because the login thread waits for the callback that FollowLogin
  // delivers.
  auto& result = login.Finish();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->claims, (IdTokenClaims{"johndoe", "johndoe", {"org-a", "org-b"}}));
  EXPECT_EQ(login.client.access_token(), result->access_token);
  EXPECT_FALSE(login.client.refresh_token().empty());
  EXPECT_EQ(login.out.str(), "");  // the browser opened: nothing printed
}

TEST_F(PeerTest, LinkIsPrintedOnlyWhenTheBrowserCannotBeOpened) {
  SetOpenerExit(3);
  BrowserLogin login;
  // The script records the URL before it exits with 3, so the test can still play the browser and
  // let the login succeed.
  auto url = OpenedUrl();
  ASSERT_TRUE(url.has_value());
  auto page = FollowLogin(*url);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  auto& result = login.Finish();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(login.out.str(), "Please open the following link in your browser: " + *url + "\n");
}

TEST_F(PeerTest, CallbackWithoutState) {
  BrowserLogin login;
  // By the time the browser is opened the callback server is listening, so the request below finds
  // it.
  ASSERT_TRUE(OpenedUrl().has_value());
  auto answer = Callback(login.callback_url() + "/?code=abc");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "missing 'state' query param in request\n");
  auto& result = login.Finish();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "error during OAuth flow: missing 'state' query param in request");
  EXPECT_EQ(login.client.access_token(), "");
}

TEST_F(PeerTest, UserDeclinedTheLogin) {
  BrowserLogin login;
  auto url = OpenedUrl();
  ASSERT_TRUE(url.has_value());
  // The state must be the one of this login for the request to get past the state check.
  // QueryParam returned it decoded, so it is escaped again: a bare '+' would be read as a space.
  auto answer = Callback(login.callback_url() + "/?state=" + QueryEscape(QueryParam(*url, "state")) +
                         "&error=access_denied&error_description=User+declined");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "did not receive an authorization code in the query params\n");
  auto& result = login.Finish();
  ASSERT_FALSE(result.ok());
  // The provider's own error and description do not appear. The login reports only that no code
  // came.
  EXPECT_EQ(result.error().message(),
            "error during OAuth flow: did not receive an authorization code in the query params");
}

TEST_F(PeerTest, CallbackPortInUse) {
  int port = FreePort();
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A listening socket on the loopback address keeps the port taken for the whole login attempt.
  ASSERT_EQ(listen(holder, 1), 0);

  auto client = NewEmptyOidcClient(kClient, issuer_);
  std::ostringstream out;
  // This runs on the test's own thread, since the login has to fail before there is anything to
  // wait for.
  auto result = client.LoginAuthorizationCodeFlow(ctx_, "http://localhost:" + std::to_string(port), out);
  close(holder);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "error during OAuth flow: failed to start server: listen tcp 127.0.0.1:" +
                                          std::to_string(port) + ": Address already in use");
  EXPECT_FALSE(fs::exists(*dir_ / "url"));  // no browser for a login that cannot finish
}

TEST_F(PeerTest, InterruptWhileWaitingForTheBrowser) {
  BrowserLogin login;
  // Waiting for the URL makes sure that the cancellation hits the wait for the callback and not an
  // earlier step.
  ASSERT_TRUE(OpenedUrl().has_value());
  login.ctx.Cancel();
  auto& result = login.Finish();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "context interrupted while waiting for callback");
  EXPECT_TRUE(result.error().Is(util::ErrorKind::kCanceled));
  // The callback server is gone once the login has returned.
  EXPECT_FALSE(Callback(login.callback_url() + "/?code=abc"));
}

TEST_F(PeerTest, RenewalOnlyWhenTheAccessTokenIsAboutToExpire) {
  auto first = NewEmptyOidcClient(kClient, issuer_);
  ASSERT_TRUE(first.LoginPasswordGrantFlow(ctx_, "alice", "pw").ok());
  auto entry = first.ToAuthProviderConfig();
  ASSERT_TRUE(entry.ok());

  // Makes a session that differs from the first login only in its expiry, written as whole Unix
  // seconds in decimal. Rounding down takes up to one second off, so 60s leaves between 59 and 60.
  auto session_expiring_in = [&](std::chrono::seconds left) {
    AuthProviderConfig e = *entry;
    auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + left);
    e.config["expiry"] = std::to_string(at.time_since_epoch().count());
    return *OidcClientFromAuthProviderConfig(e);
  };

  auto fresh = session_expiring_in(60s);
  auto kept = fresh.GetValidTokens(ctx_);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->access_token, first.access_token());
  EXPECT_EQ(fresh.refresh_token(), first.refresh_token());  // no request: the peer rotates refresh tokens
  EXPECT_EQ(kept->claims.username, "alice");

  // The ID token is the same one the fresh session held, so the access token's expiry alone brings
  // on this renewal.
  auto expiring = session_expiring_in(5s);
  auto renewed = expiring.GetValidTokens(ctx_);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  // A changed refresh token shows that a request was made, as the unchanged one above shows that
  // none was.
  EXPECT_NE(expiring.refresh_token(), first.refresh_token());
  EXPECT_EQ(expiring.access_token(), renewed->access_token);
  EXPECT_GT(*expiring.token_expiry(), std::chrono::system_clock::now() + 50min);
  EXPECT_TRUE(expiring.ToAuthProviderConfig().ok());
}

TEST_F(PeerTest, UnknownRefreshTokenIsRefused) {
  auto first = NewEmptyOidcClient(kClient, issuer_);
  ASSERT_TRUE(first.LoginPasswordGrantFlow(ctx_, "alice", "pw").ok());
  auto entry = *first.ToAuthProviderConfig();
  entry.config["refresh-token"] = "never-issued";
  // One second after the epoch is long past, so GetValidTokens has to use the refresh token.
  entry.config["expiry"] = "1";
  auto session = *OidcClientFromAuthProviderConfig(entry);
  auto result = session.GetValidTokens(ctx_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "failed to obtain valid tokens: the login has expired or was ended, run `orbika login` again: "
            R"(oauth2: "invalid_grant" "Invalid refresh token")");
  // A refused renewal leaves the session's refresh token as it was.
  EXPECT_EQ(session.refresh_token(), "never-issued");
}

}  // namespace
}  // namespace orbika::auth
