/*
 * Runs ApiClient over real sockets. One HTTPS recording server, shared by the whole suite, answers
 * from fixed routes, while plain local sockets provide connections that are dropped or refused. A
 * test makes its calls and then checks the returned status, the decoded result and, through
 * TakeSeen, what the server received. Because the record is shared, it is emptied before each
 * test, and again between calls that are counted one by one. Waits between attempts are a few
 * milliseconds, so running out of retries stays quick.
 */
#include "net/api_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orbika::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Model {
  std::string name;
  int size = 0;
};
// Generates the JSON conversions, and must stay in Model's namespace to be found. Decoding ignores
// unknown keys but throws when name or size is missing or has the wrong type.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Model, name, size)

class ApiClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The order matters: the CA is made in the temporary directory, and the
  // server is built from the CA.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    ca_ = new testing::TestCa(testing::MakeTestCa(dir_->path().string()));
    server_ = new testing::RecordingServer(*ca_);
    AddRoutes(*server_);
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }

  // Deletes in reverse order, so the server is gone before the CA and directory it was set up
  // from.
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
    delete dir_;
  }

  static void AddRoutes(testing::RecordingServer& s) {
    // POST answers 201, so decoding is also tried on a success other than 200. The charset
    // parameter and the extra key must not get in the way of decoding.
    auto model = [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.method == "POST" ? 201 : 200;
      res.set_content(R"({"name":"llama","size":7,"extra":true})", "application/json; charset=utf-8");
    };
    for (const char* path : {"/api/v1beta1/models", "/api/v1beta1/models/llama"}) {
      for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) s.On(method, path, model);
    }
    s.On("GET", "/api/v1beta1/problem-json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"p","size":1})", "application/problem+json");
    });
    s.On("GET", "/api/v1beta1/text",
         [](const httplib::Request&, httplib::Response& res) { res.set_content("just text", "text/plain"); });
    // Announces JSON but sends no body, so a client that went by the media type alone would try to
    // parse an empty string.
    s.On("GET", "/api/v1beta1/empty-json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_header("Content-Type", "application/json");
    });
    s.On("DELETE", "/api/v1beta1/no-content", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
      res.set_header("Content-Type", "application/json");
    });
    // Cut off in the middle of an object, which makes the parser fail.
    s.On("GET", "/api/v1beta1/broken-json",
         [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"name\": ", "application/json"); });
    // Valid JSON whose size is a string, so parsing works and only the conversion to Model fails.
    s.On("GET", "/api/v1beta1/wrong-type", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"x","size":"seven"})", "application/json");
    });
    s.On("GET", "/api/v1beta1/moved",
         [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/api/v1beta1/models"); });
    // /status/<code> answers with that code, and the body parameter as text.
    const std::string status_prefix = "/api/v1beta1/status/";
    // For "/api/v1beta1/status/404?body=boom", cutting off the prefix leaves "404", which becomes
    // the status, and "boom" becomes the body. Without the parameter the body stays empty.
    s.OnPrefix("GET", status_prefix, [status_prefix](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.path.substr(status_prefix.size()));
      if (req.has_param("body")) res.set_content(req.get_param_value("body"), "text/plain");
    });
  }

  // Ends in a slash on purpose, so that joining it with a path has something to trim.
  std::string Base() const { return "https://localhost:" + std::to_string(port_) + "/api/v1beta1/"; }

  // Trusts the suite's CA; without ca_file the server's certificate is rejected, as a later test
  // shows. Diagnostics go to diag_, so a test can also assert that nothing was written.
  ApiClient Client(std::string token = "tok-123") {
    ApiClientOptions options;
    options.http.ca_file = ca_->ca_cert;
    options.min_wait = 1ms;
    options.max_wait = 5ms;
    options.diagnostics = &diag_;
    return NewApiClient(Base(), std::move(token), "acme-org", options);
  }

  // Hands over the requests recorded so far and leaves the record empty, so a second call returns
  // only what arrived in between.
  static std::vector<testing::RecordedRequest> TakeSeen() { return server_->TakeRequests(); }

  // Drops requests left over from the previous test, which would otherwise be counted in this one.
  void SetUp() override { TakeSeen(); }

  std::ostringstream diag_;

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestCa* ca_ = nullptr;
  static inline testing::RecordingServer* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(ApiClientTest, EveryOperationSendsMethodPathHeadersAndBody) {
  ApiClient client = Client();
  // The client reports its base URL without the trailing slash that Base() adds.
  EXPECT_EQ(client.base_url(), Base().substr(0, Base().size() - 1));
  // The keys are out of order and the note holds <, > and &, so the expected body shows both the
  // sorting and the escaping.
  json body = {{"name", "llama"}, {"note", "<b>&"}, {"a", 1}};
  // Some calls start their path with a slash and some do not; both forms must reach the same kind
  // of URL, with exactly one slash at the join.
  struct Case {
    const char* method;
    std::function<util::Status(Model*)> call;
    bool has_body;
  } cases[] = {
      {"GET", [&](Model* m) { return client.Get("/models/llama", m); }, false},
      {"POST", [&](Model* m) { return client.Post("models", body, m); }, true},
      {"PUT", [&](Model* m) { return client.Put("/models/llama", body, m); }, true},
      {"PATCH", [&](Model* m) { return client.Patch("/models/llama", body, m); }, true},
      {"DELETE", [&](Model* m) { return client.Delete("models/llama", m); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Model m;
    util::Status st = c.call(&m);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(m.name, "llama");
    EXPECT_EQ(m.size, 7);

    // Taken inside the loop, so each operation is checked against its own single request.
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, std::string(c.method) == "POST" ? "/api/v1beta1/models" : "/api/v1beta1/models/llama");
    // Sent with GET and DELETE too, although they carry no body.
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].headers["accept"], "application/json");
    EXPECT_EQ(seen[0].headers["organization"], "acme-org");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-123");
    // Keys sorted, HTML-sensitive characters escaped.
    EXPECT_EQ(seen[0].body, c.has_body ? R"({"a":1,"name":"llama","note":"\u003cb\u003e\u0026"})" : "");
  }
  EXPECT_EQ(diag_.str(), "");
}

TEST_F(ApiClientTest, NoTokenMeansNoAuthorizationHeader) {
  ASSERT_TRUE(Client("").Get("/models").ok());
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  // Uses count because indexing the map would add an empty entry for a missing header.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers["organization"], "acme-org");
}

TEST_F(ApiClientTest, BaseUrlLosesEveryTrailingSlash) {
  ApiClientOptions options;
  options.http.ca_file = ca_->ca_cert;
  // Base() already ends in one slash, so this URL ends in three.
  ApiClient client = NewApiClient(Base() + "//", "t", "o", options);
  ASSERT_TRUE(client.Get("/models").ok());
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1beta1/models");
}

TEST_F(ApiClientTest, DecodesOnlySuccessfulJsonAnswers) {
  // A recognisable starting value: if it is still there after a call, the client wrote nothing
  // into the result.
  const Model untouched{"keep", 42};
  struct Case {
    const char* name;
    std::function<util::Status(ApiClient&, Model*)> call;
    const char* error;  // expected error text (prefix), or null for success
    Model expect;
  } cases[] = {
      {"json with parameters", [](ApiClient& c, Model* m) { return c.Get("/models", m); }, nullptr, {"llama", 7}},
      {"+json media type", [](ApiClient& c, Model* m) { return c.Get("/problem-json", m); }, nullptr, {"p", 1}},
      {"201 decoded",
       [](ApiClient& c, Model* m) { return c.Post("/models", json::object(), m); },
       nullptr,
       {"llama", 7}},
      {"text answer left alone", [](ApiClient& c, Model* m) { return c.Get("/text", m); }, nullptr, untouched},
      {"empty json body left alone", [](ApiClient& c, Model* m) { return c.Get("/empty-json", m); }, nullptr,
       untouched},
      {"204 decodes nothing", [](ApiClient& c, Model* m) { return c.Delete("/no-content", m); }, nullptr, untouched},
      {"redirect followed", [](ApiClient& c, Model* m) { return c.Get("/moved", m); }, nullptr, {"llama", 7}},
      {"broken json", [](ApiClient& c, Model* m) { return c.Get("/broken-json", m); }, "[json.exception.parse_error",
       untouched},
      {"wrong field type", [](ApiClient& c, Model* m) { return c.Get("/wrong-type", m); }, "[json.exception.type_error",
       untouched},
  };
  ApiClient client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the marker value for each row, so nothing decoded by an earlier row can
    // make a later one pass.
    Model m = untouched;
    util::Status st = c.call(client, &m);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      // rfind with position 0 is a prefix test. Only the start of the JSON library's message is
      // fixed, and the model is compared in the success rows only.
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(m.name, c.expect.name);
      EXPECT_EQ(m.size, c.expect.size);
    }
  }
  // Without a result nothing is decoded, so a broken body does not matter.
  EXPECT_TRUE(client.Get("/broken-json").ok());
  // The untyped form: a whole JSON document.
  json doc;
  // A json target takes the whole document, including the "extra" key that Model drops.
  ASSERT_TRUE(client.Get("/models", &doc).ok());
  EXPECT_EQ(doc, json::parse(R"({"name":"llama","size":7,"extra":true})"));
}

TEST_F(ApiClientTest, ErrorAnswersBecomeApiErrorsWithoutRetry) {
  // Pairs a status and body with the expected text and error kind. Whitespace around the body is
  // trimmed, so "  no such model \n" gives "API error 404: no such model"; an empty body leaves
  // the message ending in a colon and a space.
  struct Case {
    int status;
    std::string body;
    std::string message;
    util::ErrorKind kind;
  } cases[] = {
      {404, "  no such model \n", "API error 404: no such model", util::ErrorKind::kNotFound},
      {500, "boom", "API error 500: boom", util::ErrorKind::kGeneric},
      {503, "", "API error 503: ", util::ErrorKind::kGeneric},
      {401, "\tlog in\r\n", "API error 401: log in", util::ErrorKind::kUnauthorized},
      {403, "no", "API error 403: no", util::ErrorKind::kForbidden},
      {409, "taken", "API error 409: taken", util::ErrorKind::kConflict},
      {400, "{\"error\":\"bad\"}", "API error 400: {\"error\":\"bad\"}", util::ErrorKind::kGeneric},
  };
  ApiClient client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/status/" + std::to_string(c.status);
    // Encoding carries line breaks, quotes and braces through the query string unchanged. An empty
    // body sends no parameter at all.
    if (!c.body.empty()) path += "?body=" + httplib::detail::encode_query_param(c.body);
    Model m;
    util::Status st = client.Get(path, &m);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_EQ(TakeSeen().size(), 1u) << "answers are never retried";
  }
  // Below 400 counts as success, 3xx included when it is not followed.
  EXPECT_TRUE(client.Get("/status/304").ok());
  EXPECT_EQ(diag_.str(), "");
}

// A TCP listener that accepts connections and closes them at once: every
// attempt fails without an answer.
class ClosingListener {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // thread starts last, once the descriptor and port it may need are set.
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout brings the loop back to check stop_; a blocking accept would never
        // notice it when no client connects.
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the close, so by the time a client sees its connection fail, that attempt
        // is already in the total.
        ++accepted_;
        close(c);
      }
    });
  }
  ~ClosingListener() {
    // The order matters: the loop is told to stop, then joined, and only then is the socket
    // closed, so the thread never polls a closed descriptor. Destroying a thread that is still
    // joinable would end the program.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Shared between the accept thread and the test thread, as is the counter below, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A newline at the very end adds no empty entry, so the size is the number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(ApiClientTest, BrokenConnectionIsTriedFourTimes) {
  ClosingListener listener;
  std::ostringstream diag;
  ApiClientOptions options;
  options.min_wait = 1ms;
  options.max_wait = 5ms;
  options.diagnostics = &diag;
  // No CA file is needed: the connection drops before any certificate could be checked.
  ApiClient client("https://127.0.0.1:" + std::to_string(listener.port()) + "/v1", "t", "o", options);
  // Uses POST, which shows that requests with a body are retried too when no answer arrives.
  util::Status st = client.Post("/things", json{{"a", 1}});
  ASSERT_FALSE(st.ok());
  // Every attempt opens a new connection, so the listener's count equals the number of attempts.
  EXPECT_EQ(listener.accepted(), 4);

  auto lines = Lines(diag.str());
  // One warning for each of the four attempts, plus the closing error line.
  ASSERT_EQ(lines.size(), 5u) << diag.str();
  for (int i = 0; i < 4; ++i) {
    std::string start =
        fmt::format("warning: attempt {} of 4 failed: POST https://127.0.0.1:{}/v1/things: ", i + 1, listener.port());
    EXPECT_EQ(lines[i].rfind(start, 0), 0u) << lines[i];
  }
  EXPECT_NE(lines[0].find("; retrying in "), std::string::npos);
  // No attempt follows the fourth, so its warning must not announce one.
  EXPECT_EQ(lines[3].find("retrying"), std::string::npos);
  // The final line names the error that is returned, unchanged.
  EXPECT_EQ(lines[4], "error: giving up after 4 attempts: " + st.error().message());
}

// Failures that end the same way every time are reported once, without a
// retry or a warning line: a certificate that is not trusted, a request that
// would carry the token over plain HTTP, a redirect to another origin.
TEST_F(ApiClientTest, FinalFailuresAreNotRetried) {
  struct Case {
    std::string name;
    std::string base;
    bool trust;
    std::string says;
  };
  // The redirect case trusts the CA, so it gets past the handshake and fails on the redirect
  // itself. The plain-HTTP host lies in a range reserved for documentation.
  const std::vector<Case> cases = {
      {"untrusted certificate", Base(), false, "SSL certificate problem"},
      {"plain HTTP to another host", "http://192.0.2.1/api", true, "refusing to send credentials over plain HTTP"},
      {"redirect to another origin", Base() + "elsewhere", true, "a redirect to another origin"},
  };
  // Points back to the same server and port, but by IP address instead of localhost, so only the
  // host part of the origin differs.
  server_->On("GET", "/api/v1beta1/elsewhere/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:" + std::to_string(port_) + "/api/v1beta1/models");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream diag;
    ApiClientOptions options;
    if (c.trust) options.http.ca_file = ca_->ca_cert;
    options.http.connect_timeout = 2s;  // the plain-HTTP case must not get as far as connecting
    options.min_wait = 1ms;
    options.max_wait = 5ms;
    options.diagnostics = &diag;
    // Built directly instead of through Client(), because each case needs its own base URL and
    // trust setting.
    ApiClient client(c.base, "tok-123", "acme-org", options);
    TakeSeen();
    util::Status st = client.Get("/models");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
    EXPECT_EQ(diag.str(), "");
    // The redirect case may record its first request, but a second one would mean that the
    // redirect was followed or the call retried.
    EXPECT_LE(TakeSeen().size(), 1u);
  }
}

TEST_F(ApiClientTest, RefusedConnectionIsRetriedThenReported) {
  // A port nobody listens on: bind, note the port, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, so the system assigns a free one, which getsockname then reports.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // The socket never listened and is now closed, so connections to its port are refused.
  close(fd);

  std::ostringstream diag;
  ApiClientOptions options;
  options.min_wait = 1ms;
  options.max_wait = 5ms;
  options.diagnostics = &diag;
  ApiClient client("https://127.0.0.1:" + std::to_string(port), "t", "o", options);
  util::Status st = client.Get("/models");
  ASSERT_FALSE(st.ok());
  auto lines = Lines(diag.str());
  ASSERT_EQ(lines.size(), 5u) << diag.str();
  // Lines count from 0 and attempts from 1, so index 3 holds the fourth warning. It repeats the
  // returned error in full, because the last attempt's error is the one reported.
  EXPECT_EQ(lines[3], "warning: attempt 4 of 4 failed: " + st.error().message());
  EXPECT_EQ(lines[4], "error: giving up after 4 attempts: " + st.error().message());
  // The error names the method and the full URL, so it can be understood without the diagnostics.
  EXPECT_NE(st.error().message().find("GET https://127.0.0.1:" + std::to_string(port) + "/models"), std::string::npos)
      << st.error().message();
}

// Four threads make five calls each on one shared client, so 4 * 5 = 20 must succeed and 20 must
// be recorded; a lost or repeated request changes the second number.
TEST_F(ApiClientTest, SafeFromSeveralThreads) {
  ApiClient client = Client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Each call decodes into its own Model, so the client and the atomic counter are all that
        // the threads share.
        Model m;
        if (client.Get("/models", &m).ok() && m.name == "llama") ++ok;
      }
    });
  }
  // All threads must finish before the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(TakeSeen().size(), 20u);
}

}  // namespace
}  // namespace orbika::net
