// Where the HTTP client lets a request go and how long it waits: redirects,
// plain HTTP, the idle limit and which bound ends a stalled request. Real
// servers on 127.0.0.1 (HTTPS with the test CA, plain HTTP for loopback).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "support/background_server.h"
#include "support/recording_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/context.h"

namespace orbika::net {
namespace {

using namespace std::chrono_literals;

class HttpPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    ca_ = new testing::TestCa(testing::MakeTestCa(dir_->path().string()));
    home_ = new testing::RecordingServer(*ca_);
    other_ = new testing::RecordingServer(*ca_);
    plain_ = new httplib::Server();
    plain_->Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    plain_->Post("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("body=" + req.body, "text/plain");
    });
    plain_running_ = new testing::BackgroundServer(*plain_);
    // Answers only when the suite ends: a server that read the request and
    // stopped.
    home_->On("GET", "/silent", [](const httplib::Request&, httplib::Response& res) {
      while (!home_->stopping()) std::this_thread::sleep_for(10ms);
      res.status = 503;
    });
    home_->On("GET", "/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    home_->On("GET", "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    other_->OnUnmatched(
        [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  }

  static void TearDownTestSuite() {
    delete plain_running_;
    delete plain_;
    delete other_;
    delete home_;
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    home_->ClearRequests();
    other_->ClearRequests();
  }

  static std::string Home(const std::string& path) {
    return fmt::format("https://localhost:{}{}", home_->port(), path);
  }
  static std::string Other(const std::string& path) {
    return fmt::format("https://localhost:{}{}", other_->port(), path);
  }
  static std::string Plain(const std::string& path) {
    return fmt::format("http://127.0.0.1:{}{}", plain_running_->port(), path);
  }

  static HttpClient Client(ClientOptions options = {}) {
    options.ca_file = ca_->ca_cert;
    return HttpClient(std::move(options));
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestCa* ca_ = nullptr;
  static inline testing::RecordingServer* home_ = nullptr;
  static inline testing::RecordingServer* other_ = nullptr;
  static inline httplib::Server* plain_ = nullptr;
  static inline testing::BackgroundServer* plain_running_ = nullptr;
};

// The redirect rule: what is followed (with the caller's headers) and what
// comes back as an error, with nothing sent to the place it pointed to.
TEST_F(HttpPolicyTest, RedirectsAreFollowedOnlyForReadsWithinTheirOrigin) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    std::string location;
    std::string error;  // empty: followed
  };
  const std::vector<Case> cases = {
      {"GET, same origin, relative", "GET", "", 302, "/echo", ""},
      {"GET, same origin, absolute, 308", "GET", "", 308, Home("/echo"), ""},
      {"HEAD, same origin", "HEAD", "", 301, "/echo", ""},
      {"GET, another port", "GET", "", 302, Other("/echo"),
       fmt::format("the server answered 302 Found, a redirect to another origin ({}); it was not followed",
                   Other("/echo"))},
      {"GET, another host name", "GET", "", 307, fmt::format("https://127.0.0.1:{}/echo", home_->port()),
       "a redirect to another origin"},
      {"GET, to plain HTTP", "GET", "", 301, Plain("/plain"), "a redirect to plain HTTP (" + Plain("/plain") + ")"},
      {"POST, same origin", "POST", "password=hunter2", 307, "/echo",
       "the server answered 307 Temporary Redirect, a redirect to " + Home("/echo") + "; it was not followed"},
      {"POST, another origin", "POST", "password=hunter2", 308, Other("/token"), "a redirect to " + Other("/token")},
      {"PUT, 303", "PUT", "data", 303, "/echo", "only GET and HEAD requests are redirected"},
      {"DELETE", "DELETE", "", 307, "/echo", "only GET and HEAD requests are redirected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/redirect-" + std::to_string(&c - cases.data());
    home_->On(c.method, path, [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("Location", c.location);
      res.set_content("moved", "text/plain");
    });
    SetUp();
    HttpClient client = Client();
    auto r = client.Do(
        util::Context(),
        Request{.method = c.method, .url = Home(path), .headers = {{"Authorization", "Bearer tok-7"}}, .body = c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(home_->Count(c.method, "/echo"), 1);
      if (c.method == "GET") {
        EXPECT_EQ(r->body, "auth=Bearer tok-7") << "the same origin gets the caller's headers";
      }
    } else {
      ASSERT_FALSE(r.ok()) << r->status;
      EXPECT_EQ(r.error().message().rfind(c.method + " " + Home(path) + ": ", 0), 0u) << r.error().message();
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      EXPECT_TRUE(IsFinalFailure(r.error()));
      EXPECT_FALSE(IsConnectFailure(r.error()));
      EXPECT_FALSE(IsBrokenConnection(r.error()));
      EXPECT_EQ(home_->Count(c.method, "/echo"), 0);
      EXPECT_EQ(home_->Count(c.method, path), 1) << "sent once";
    }
    EXPECT_TRUE(other_->Requests().empty());
  }
}

TEST_F(HttpPolicyTest, RedirectLoopStopsAfterTenAndStreamsNeverSeeARedirectsBody) {
  HttpClient client = Client();
  auto looped = client.Do(util::Context(), Request{.url = Home("/loop")});
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error().message().find("after 10 redirects"), std::string::npos) << looped.error().message();
  EXPECT_EQ(home_->Count("GET", "/loop"), 11);

  home_->On("GET", "/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(Other("/x"));
    res.set_content("the redirect's own body", "text/plain");
  });
  std::string chunks;
  bool head_seen = false;
  auto streamed = client.DoStreaming(
      util::Context(), Request{.url = Home("/away")},
      [&](const Response&) {
        head_seen = true;
        return util::Ok();
      },
      [&](std::string_view chunk) {
        chunks.append(chunk);
        return util::Ok();
      });
  EXPECT_FALSE(streamed.ok());
  EXPECT_FALSE(head_seen);
  EXPECT_EQ(chunks, "");
  EXPECT_TRUE(other_->Requests().empty());
}

TEST(LoopbackHostTest, OnlyThisMachine) {
  for (const char* host : {"localhost", "LOCALHOST", "kcp.localhost", "localhost.", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"example.com", "localhost.example.com", "mylocalhost", "128.0.0.1", "10.0.0.1", "::2",
                           "::ffff:10.0.0.1", "", "127.0.0.1.example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

// Credentials and bodies go over plain HTTP to loopback only; elsewhere the
// request is refused before any connection (the address below is
// unroutable: a client that tried would hang until its connect timeout).
TEST_F(HttpPolicyTest, PlainHttpCarriesSecretsToLoopbackOnly) {
  HttpClient client = Client(ClientOptions{.connect_timeout = 20s});
  auto to_loopback = client.Do(util::Context(), Request{.url = Plain("/plain"), .headers = {{"Authorization", "t1"}}});
  ASSERT_TRUE(to_loopback.ok()) << to_loopback.error().message();
  EXPECT_EQ(to_loopback->body, "auth=t1");
  auto body_to_loopback = client.Do(util::Context(), Request{.method = "POST", .url = Plain("/plain"), .body = "b=1"});
  ASSERT_TRUE(body_to_loopback.ok()) << body_to_loopback.error().message();
  EXPECT_EQ(body_to_loopback->body, "body=b=1");

  struct Case {
    std::string name;
    Request request;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"bearer token", Request{.url = "http://192.0.2.1/api", .headers = {{"authorization", "Bearer x"}}},
       "credentials"},
      {"cookie", Request{.url = "http://192.0.2.1/api", .headers = {{"Cookie", "s=1"}}}, "credentials"},
      {"store session token", Request{.url = "http://192.0.2.1/b", .headers = {{"X-Amz-Security-Token", "s"}}},
       "credentials"},
      {"user info", Request{.url = "http://user:pw@192.0.2.1/api"}, "credentials"},
      {"form with a password", Request{.method = "POST", .url = "http://192.0.2.1/token", .body = "password=pw"},
       "the request body"},
      {"named host", Request{.url = "http://example.invalid/x", .headers = {{"Authorization", "Bearer x"}}},
       "credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto r = client.Do(util::Context(), c.request);
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    EXPECT_NE(msg.find("refusing to send " + c.what + " over plain HTTP to "), std::string::npos) << msg;
    EXPECT_NE(msg.find("use an https:// URL"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("pw"), std::string::npos) << msg;
    EXPECT_TRUE(IsFinalFailure(r.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "it tried to connect";
  }
  // A plain GET without credentials may still go anywhere (its answer is
  // refused elsewhere if it matters): nothing here forbids it.
  auto anonymous = client.Do(util::Context(), Request{.url = Plain("/plain")});
  EXPECT_TRUE(anonymous.ok());
}

// A server that read the request and sends nothing: the idle limit ends it
// with an error naming the host, unless a bound that ends no later governs.
TEST_F(HttpPolicyTest, OneBoundEndsAStalledRequest) {
  struct Case {
    std::string name;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::milliseconds> deadline;  // the context's
    std::string says;
  };
  const std::string idle_error = fmt::format(
      "GET {}: nothing received from localhost:{} for 300 ms: the server "
      "stopped answering",
      Home("/silent"), home_->port());
  const std::vector<Case> cases = {
      {"idle limit alone", 300ms, 0ms, std::nullopt, idle_error},
      {"idle limit well before the context", 300ms, 0ms, 20s, idle_error},
      {"context and idle limit equal", 400ms, 0ms, 400ms, "context deadline exceeded"},
      {"context a little after the idle limit", 400ms, 0ms, 900ms, "context deadline exceeded"},
      {"context and overall timeout equal", 0ms, 400ms, 400ms, "context deadline exceeded"},
      {"overall timeout and idle limit equal", 400ms, 400ms, std::nullopt, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client = Client(ClientOptions{.timeout = c.timeout, .idle_timeout = c.idle});
    util::Context ctx = c.deadline ? util::Context::WithTimeout(util::Context(), *c.deadline) : util::Context();
    auto r = client.Do(ctx, Request{.url = Home("/silent")});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(util::ErrorKind::kDeadline)) << r.error().message();
    if (c.says == idle_error || c.says == "context deadline exceeded") {
      EXPECT_EQ(r.error().message(), c.says);
    } else {
      EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(IsIdleTimeout(r.error()), c.says == idle_error) << r.error().message();
    EXPECT_FALSE(IsBrokenConnection(r.error()));
    EXPECT_FALSE(IsFinalFailure(r.error()));
  }
}

// An answer that keeps arriving, in pieces far apart compared with the time
// it takes to send one but each well within the idle limit, is read whole
// although it takes longer than the limit.
TEST_F(HttpPolicyTest, IdleLimitNeverCutsAnAnswerThatKeepsArriving) {
  home_->On("GET", "/trickle", [](const httplib::Request&, httplib::Response& res) {
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
      if (*sent == 12) {
        sink.done();
        return true;
      }
      if (*sent > 0) std::this_thread::sleep_for(250ms);
      sink.write("piece\n", 6);
      ++*sent;
      return true;
    });
  });
  // Not offering gzip: the test server's compressor would hold every piece
  // back until the end.
  HttpClient client = Client(ClientOptions{.idle_timeout = 2s, .decompress = false});
  const auto started = std::chrono::steady_clock::now();
  auto r = client.Do(util::Context(), Request{.url = Home("/trickle")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), 12u * 6);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2s) << "the answer took less than the idle limit";
}

// The hidden variable for tests replaces a limit that is set, and leaves
// "no limit" alone.
TEST_F(HttpPolicyTest, TestVariableReplacesTheIdleLimit) {
  testing::ScopedEnv env("ORBIKA_TEST_IDLE_TIMEOUT_MS", "250");
  HttpClient limited = Client(ClientOptions{.idle_timeout = 30s});
  auto r = limited.Do(util::Context(), Request{.url = Home("/silent")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsIdleTimeout(r.error())) << r.error().message();
  EXPECT_NE(r.error().message().find("for 250 ms"), std::string::npos) << r.error().message();

  HttpClient unlimited = Client(ClientOptions{.idle_timeout = 0ms});
  auto ctx = util::Context::WithTimeout(util::Context(), 1500ms);
  auto quiet = unlimited.Do(ctx, Request{.url = Home("/silent")});
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace orbika::net
