/*
 * Exercises the local HTTP server that receives an OAuth redirect, and the outcome it fills in.
 * Running starts a server on a free port with a given expected state and with FakeExchange in
 * place of a real token request. The tests send requests through httplib, or through a raw socket
 * where the exact bytes or their timing matter, and then look at the reply, the outcome or both.
 * The two are separate results: the first request settles the outcome, while later ones still get
 * replies of their own.
 */
#include "auth/callback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/free_port.h"

namespace orbika::auth {
namespace {

using orbika::testing::FreePort;

// Accepts the code "good" alone. The error text for other codes must show up in the outcome, while
// the reply carries only the general message.
util::Result<Token> FakeExchange(const std::string& code) {
  if (code != "good") return util::Error(R"(oauth2: "invalid_grant")");
  Token t;
  t.access_token = "A";
  return t;
}

// The default initializers of port and outcome run before the constructor body, which passes both
// to the server.
struct Running {
  int port = FreePort();
  std::shared_ptr<CallbackOutcome> outcome = std::make_shared<CallbackOutcome>();
  std::unique_ptr<CallbackServer> server;
  explicit Running(const std::string& state) {
    server = StartCallbackServer("http://localhost:" + std::to_string(port), state, FakeExchange, outcome);
  }
  // Dials the IPv4 loopback address, so the request does not depend on what localhost resolves to.
  httplib::Result Get(const std::string& path) { return httplib::Client("127.0.0.1", port).Get(path); }
  util::Result<Token> Outcome() {
    // Nobody cancels this context, so a value is expected and is dereferenced unchecked. Call this
    // after a request that settles the outcome.
    auto r = outcome->Wait(util::Context());
    return std::move(*r);
  }
};

TEST(CallbackServerTest, AnswersEachRequestAsTheTableSays) {
  struct Case {
    std::string path;
    int status;
    std::string body;   // for errors: the text without the line break
    std::string error;  // expected outcome; empty: the token
  };
  const std::string missing_state = "missing 'state' query param in request";
  const std::string invalid_state = "invalid 'state' query param in request";
  const std::string no_code = "did not receive an authorization code in the query params";
  // The expected state "ab+/=" is ab%2B%2F%3D when percent-encoded. One row adds an x and another
  // drops the "=", so a longer and a shorter value both fail. State is checked before the code, an
  // error parameter without a code counts as a missing code, and of two state values the first is
  // used.
  std::vector<Case> cases = {
      {"/?code=good", 400, missing_state, missing_state},
      {"/?state=&code=good", 400, missing_state, missing_state},
      {"/?state=ab%2B%2F%3Dx&code=good", 400, invalid_state, invalid_state},
      {"/?state=ab%2B%2F&code=good", 400, invalid_state, invalid_state},
      {"/?state=ab%2B%2F%3D", 400, no_code, no_code},
      {"/?state=ab%2B%2F%3D&error=access_denied&error_description=declined", 400, no_code, no_code},
      {"/?state=ab%2B%2F%3D&code=bad", 500, "failed to exchange token",
       R"(failed to exchange token: oauth2: "invalid_grant")"},
      {"/?state=ab%2B%2F%3D&code=good", 200, "", ""},
      {"/any/path?code=good&state=ab%2B%2F%3D&state=other", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each row needs a fresh server, since an outcome settled by one row would stand for all that
    // follow.
    Running r("ab+/=");
    auto res = r.Get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    auto outcome = r.Outcome();
    if (c.error.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
      EXPECT_EQ(res->body, SuccessPage());
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(outcome->access_token, "A");
    } else {
      EXPECT_EQ(res->body, c.body + "\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), c.error);
    }
  }
}

TEST(CallbackServerTest, OnlyTheFirstOutcomeCounts) {
  Running r("s");
  // This request has no state, so it settles the outcome as an error before the valid callback
  // arrives.
  auto first = r.Get("/favicon.ico");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 400);
  auto later = r.Get("/?state=s&code=good");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);  // still answered
  auto outcome = r.Outcome();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "missing 'state' query param in request");
}

TEST(CallbackServerTest, PortInUseIsReportedAndStopFreesThePort) {
  int port = FreePort();
  // A listening socket on the port makes the server's own bind fail.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  auto outcome = std::make_shared<CallbackOutcome>();
  auto server = StartCallbackServer("http://localhost:" + std::to_string(port), "s", FakeExchange, outcome);
  // The failure to start is reported through the outcome and is there as soon as
  // StartCallbackServer returns, with no request sent.
  ASSERT_TRUE(outcome->Ready());
  auto result = *outcome->Wait(util::Context());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "failed to start server: listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  close(holder);

  // A server that did start gives its port back when stopped.
  Running r("s");
  r.server->Stop();
  int again = socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = htons(uint16_t(r.port));
  int yes = 1;
  // SO_REUSEADDR allows for connections lingering in TIME_WAIT, but on Linux it does not let a
  // bind succeed over a listening socket, so the check still shows that the listener is gone.
  setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(again);
}

TEST(CallbackServerTest, WaitEndsWhenTheContextIsCancelled) {
  CallbackOutcome outcome;
  util::Context ctx;
  // The cancel may come before Wait starts or while it is waiting; both must end it without a
  // value.
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(outcome.Wait(ctx).has_value());
  canceller.join();
  // An outcome offered afterwards is still the first one.
  EXPECT_TRUE(outcome.Offer(util::Error("late")));
  EXPECT_FALSE(outcome.Offer(util::Error("later")));
}

TEST(CallbackServerTest, CallbackPortTable) {
  struct Case {
    std::string url;
    int port;  // 0: an error
  };
  // Without a port the scheme decides, 80 for http and 443 for https. The colons inside "[::1]"
  // must not be taken for the one before the port. A missing scheme, port 0, a port above 65535
  // and a non-digit are errors.
  std::vector<Case> cases = {
      {"http://localhost:8000", 8000}, {"http://localhost", 80},      {"https://localhost/cb", 443},
      {"http://[::1]:9000/cb", 9000},  {"http://u@localhost:81", 81}, {"localhost:8000", 0},
      {"http://localhost:0", 0},       {"http://localhost:99999", 0}, {"http://localhost:8o", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto port = CallbackPort(c.url);
    if (c.port == 0) {
      EXPECT_FALSE(port.ok());
    } else {
      ASSERT_TRUE(port.ok()) << port.error().message();
      EXPECT_EQ(*port, c.port);
    }
  }
}

TEST(CallbackServerTest, SuccessPageContent) {
  const std::string& page = SuccessPage();
  for (const char* part :
       {"<!DOCTYPE html>", "<title>orbika Cloud</title>", "#eee", "border-radius: 1em", "<h1>Authenticated</h1>",
        "<p>You have logged in. You can close this window.</p>", "<!-- <script>window.close();</script> -->"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // The closing script exists only inside a comment.
  EXPECT_EQ(page.find("<script>"), page.find("<!-- <script>") + 5);
}

}  // namespace
}  // namespace orbika::auth

namespace orbika::auth {
namespace {

// A raw connection to the server, for requests a well-behaved client never sends.
struct RawConnection {
  int fd = -1;
  explicit RawConnection(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A gtest ASSERT returns from the function and cannot be used in a constructor, hence EXPECT.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { close(fd); }
  void Send(const std::string& data) { EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())); }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    // read gives 0 once the server closes and a negative value on error, and both end the loop. If
    // the server kept the connection open, this would block.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }
};

// With no line break find gives npos, and the whole answer is returned.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(CallbackServerTest, RefusesMalformedAndOversizedRequests) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  // The HEAD request carries the right state and code, so only its method can be the reason for
  // the 405.
  for (const Case& c : std::vector<Case>{
           {"HEAD /?state=s&code=good HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
           {"garbage\r\n\r\n", "HTTP/1.1 400"},
           {"GET /?state=s&code=good HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
       }) {
    Running r("s");
    RawConnection conn(r.port);
    conn.Send(c.request);
    // rfind from position 0 tests for a prefix, which leaves the reason phrase after the status
    // code unchecked.
    EXPECT_EQ(StatusLine(conn.ReadAll()).rfind(c.status_line, 0), 0u) << c.request.substr(0, 40);
  }
}

TEST(CallbackServerTest, IdleConnectionDoesNotHoldUpTheCallbackAndSplitHeadsWork) {
  Running r("s");
  // It connects first and stays open until the test ends, so a server that finished one connection
  // before taking the next would not get to the real one.
  RawConnection idle(r.port);  // a browser's speculative connection that never sends
  RawConnection real(r.port);
  // The cuts fall inside the name "code" and inside its value "good". The pauses make it likely
  // that the parts arrive in separate reads, which the server must join before parsing.
  real.Send("GET /?state=s&co");
  usleep(50000);
  real.Send("de=go");
  usleep(50000);
  real.Send("od HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string answer = real.ReadAll();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  auto outcome = r.Outcome();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
}

TEST(CallbackServerTest, QueryValuesArePercentAndPlusDecoded) {
  // The state holds a space and a slash, so "a+b%2Fc" matches only after both kinds of decoding.
  Running r("a b/c");
  RawConnection conn(r.port);
  conn.Send("GET /?state=a+b%2Fc&code=good HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(StatusLine(conn.ReadAll()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.Outcome().ok());
}

}  // namespace
}  // namespace orbika::auth
