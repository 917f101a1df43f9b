#include "net/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/debug_log.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/context.h"

namespace orbika::net {
namespace {

using testing::ScopedEnv;

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// A real HTTPS server on 127.0.0.1 with a certificate from the test CA.
class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stopping_ = false;
    first_seen_ = false;
    dir_ = new TempDir();
    ca_ = new testing::TestCa(testing::MakeTestCa(dir_->path().string()));
    server_ = new testing::RecordingServer(*ca_);
    AddRoutes(*server_);
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }

  static void TearDownTestSuite() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    delete server_;
    delete ca_;
    delete dir_;
  }

  static void AddRoutes(testing::RecordingServer& s) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string out = "method=" + req.method + "\n";
      out += "x-test=" + req.get_header_value("X-Test") + "\n";
      out += "content-type=" + req.get_header_value("Content-Type") + "\n";
      out += "host=" + req.get_header_value("Host") + "\n";
      out += "body=" + req.body;
      res.set_header("X-Reply", "yes");
      res.set_header("X-Multi", "one");
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_content(out, "text/plain");
    };
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) s.On(method, "/echo", echo);
    s.On("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "first");
      res.set_redirect("/echo");
    });
    // JSON the server compresses when the client offers an encoding it knows.
    s.On("GET", "/json", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Offered-Encoding", req.get_header_value("Accept-Encoding"));
      res.set_content(BigJson(), "application/json");
    });
    s.On("GET", "/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // Answers only when the suite ends or after 5 s, far past the timeouts the tests use.
    s.On("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, 5s, [] { return stopping_; });
      res.set_content("late", "text/plain");
    });
    // Sends the second part only once the client has seen the first, which a
    // client that buffers the whole body never does.
    s.On("GET", "/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string first = "first\n";
        sink.write(first.data(), first.size());
        {
          std::unique_lock<std::mutex> lock(mu_);
          bool seen = cv_.wait_for(lock, 10s, [] { return first_seen_ || stopping_; });
          std::string next = seen ? "second\n" : "timed-out\n";
          lock.unlock();
          sink.write(next.data(), next.size());
        }
        std::string last = "third\n";
        sink.write(last.data(), last.size());
        sink.done();
        return true;
      });
    });
  }

  static std::string BigJson() {
    std::string text = "[";
    for (int i = 0; i < 500; ++i) text += (i ? "," : "") + std::string(R"({"name":"disk-)") + std::to_string(i) + "\"}";
    return text + "]";
  }

  static std::string Url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

  static void MarkFirstSeen() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      first_seen_ = true;
    }
    cv_.notify_all();
  }

  static inline TempDir* dir_ = nullptr;
  static inline testing::TestCa* ca_ = nullptr;
  static inline testing::RecordingServer* server_ = nullptr;
  static inline int port_ = 0;
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool stopping_ = false;
  static inline bool first_seen_ = false;
};

TEST_F(HttpsServerTest, GetAndPostRoundTripHeadersAndBody) {
  ClientOptions options;
  options.ca_file = ca_->ca_cert;
  HttpClient client(options);
  util::Context ctx;

  auto get = client.Do(ctx, Request{.method = "GET", .url = Url("localhost", "/echo"), .headers = {{"X-Test", "g"}}});
  ASSERT_TRUE(get.ok()) << get.error().message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "method=GET\nx-test=g\ncontent-type=\nhost=localhost:" + std::to_string(port_) + "\nbody=");
  EXPECT_EQ(get->Header("X-REPLY"), "yes");
  bool found_multi = false;
  for (const auto& [name, value] : get->headers) {
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
      return std::isupper(static_cast<unsigned char>(c));
    })) << name;
    if (name == "x-multi") found_multi = value == "one";
  }
  EXPECT_TRUE(found_multi);
  EXPECT_FALSE(get->Header("x-absent").has_value());

  auto post = client.Do(ctx, Request{.method = "POST",
                                     .url = Url("kcp.localhost", "/echo?status=201"),
                                     .headers = {{"Content-Type", "application/json"}, {"X-Test", "p"}},
                                     .body = R"({"a":1})"});
  ASSERT_TRUE(post.ok()) << post.error().message();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "method=POST\nx-test=p\ncontent-type=application/json\nhost=kcp.localhost:" +
                            std::to_string(port_) + "\nbody={\"a\":1}");
}

TEST_F(HttpsServerTest, EveryMethodSendsItsBody) {
  ClientOptions options;
  options.ca_file = ca_->ca_cert;
  HttpClient client(options);
  util::Context ctx;
  for (std::string method : {"PUT", "PATCH", "DELETE"}) {
    auto r = client.Do(ctx, Request{.method = method, .url = Url("localhost", "/echo"), .body = "payload-" + method});
    ASSERT_TRUE(r.ok()) << method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("method=" + method + "\n"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("body=payload-" + method), std::string::npos) << r->body;
    // A body without a Content-Type header gets none added.
    EXPECT_NE(r->body.find("content-type=\n"), std::string::npos) << r->body;
  }
  auto head = client.Do(ctx, Request{.method = "HEAD", .url = Url("localhost", "/echo")});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("x-reply"), "yes");
}

TEST_F(HttpsServerTest, FollowsRedirectsAndKeepsOnlyTheFinalHeaders) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
  util::Context ctx;
  auto r = client.Do(ctx, Request{.url = Url("localhost", "/moved")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_FALSE(r->Header("x-hop").has_value());
  EXPECT_FALSE(r->Header("location").has_value());
}

TEST_F(HttpsServerTest, KeepsTheConnectionAliveBetweenRequests) {
  ClientOptions options;
  options.ca_file = ca_->ca_cert;
  HttpClient client(options);
  util::Context ctx;
  auto first = client.Do(ctx, Request{.url = Url("localhost", "/port")});
  auto second = client.Do(ctx, Request{.url = Url("localhost", "/port")});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->body, second->body);  // same client port: same connection
}

struct TrustCase {
  std::string name;
  enum Source { kNone, kCaFile, kCaPem, kCertFileEnv, kCertDirEnv, kInsecure, kWrongCaFile } source;
  bool ok;
};

class TrustTest : public HttpsServerTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTest, VerifiesTheServerAgainstTheConfiguredTrust) {
  const TrustCase& c = GetParam();
  // An empty directory and file stand in for "no system trust for the test CA".
  TempDir env_dir;
  ScopedEnv file_env("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir_env("SSL_CERT_DIR", std::nullopt);
  std::optional<ScopedEnv> set_env;
  ClientOptions options;
  switch (c.source) {
    case TrustCase::kNone:
      break;
    case TrustCase::kCaFile:
      options.ca_file = ca_->ca_cert;
      break;
    case TrustCase::kCaPem:
      options.ca_pem = ReadFile(ca_->ca_cert);
      break;
    case TrustCase::kCertFileEnv:
      set_env.emplace("SSL_CERT_FILE", ca_->ca_cert);
      break;
    case TrustCase::kCertDirEnv: {
      std::filesystem::copy_file(ca_->ca_cert, env_dir / "ca.pem");
      auto rehash = testing::RunProcess({"openssl", "rehash", env_dir.path().string()});
      ASSERT_EQ(rehash.exit_code, 0) << rehash.err;
      set_env.emplace("SSL_CERT_DIR", env_dir.path().string());
      break;
    }
    case TrustCase::kInsecure:
      options.insecure_skip_verify = true;
      break;
    case TrustCase::kWrongCaFile: {
      // A CA file given explicitly wins over SSL_CERT_FILE.
      TempDir other;
      auto other_ca = testing::MakeTestCa(other.path().string());
      options.ca_file = env_dir / "other-ca.pem";
      std::filesystem::copy_file(other_ca.ca_cert, options.ca_file);
      set_env.emplace("SSL_CERT_FILE", ca_->ca_cert);
      break;
    }
  }
  HttpClient client(options);
  util::Context ctx;
  auto r = client.Do(ctx, Request{.url = Url("kcp.localhost", "/echo")});
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  } else {
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.rfind("GET " + Url("kcp.localhost", "/echo") + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, TrustTest,
                         ::testing::Values(TrustCase{"NoTrustFails", TrustCase::kNone, false},
                                           TrustCase{"CaFile", TrustCase::kCaFile, true},
                                           TrustCase{"CaPem", TrustCase::kCaPem, true},
                                           TrustCase{"SslCertFileEnv", TrustCase::kCertFileEnv, true},
                                           TrustCase{"SslCertDirEnv", TrustCase::kCertDirEnv, true},
                                           TrustCase{"InsecureSkipVerify", TrustCase::kInsecure, true},
                                           TrustCase{"ExplicitWrongCaWinsOverEnv", TrustCase::kWrongCaFile, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpsServerTest, TimeoutGivesADeadlineError) {
  ClientOptions options;
  options.ca_file = ca_->ca_cert;
  options.timeout = 300ms;
  HttpClient client(options);
  util::Context ctx;
  auto r = client.Do(ctx, Request{.url = Url("localhost", "/slow")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrorKind::kDeadline)) << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();

  // The per-request timeout overrides the client's.
  HttpClient patient(ClientOptions{.ca_file = ca_->ca_cert, .timeout = 0ms});
  auto per_request = patient.Do(ctx, Request{.url = Url("localhost", "/slow"), .timeout = 300ms});
  ASSERT_FALSE(per_request.ok());
  EXPECT_TRUE(per_request.error().Is(util::ErrorKind::kDeadline)) << per_request.error().message();
}

TEST_F(HttpsServerTest, CancellingTheContextAbortsTheTransfer) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert, .timeout = 0ms});
  util::Context ctx;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto r = client.Do(ctx, Request{.url = Url("localhost", "/slow")});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "context canceled");

  // An already cancelled context sends nothing.
  auto again = client.Do(ctx, Request{.url = Url("localhost", "/echo")});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(util::ErrorKind::kCanceled));

  // The client stays usable with a fresh context.
  util::Context fresh;
  auto after = client.Do(fresh, Request{.url = Url("localhost", "/echo")});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpsServerTest, ContextDeadlineAbortsTheTransfer) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert, .timeout = 0ms});
  util::Context parent;
  auto ctx = util::Context::WithTimeout(parent, 300ms);
  auto r = client.Do(ctx, Request{.url = Url("localhost", "/slow")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrorKind::kDeadline)) << r.error().message();
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST_F(HttpsServerTest, StreamingHandsOverChunksAsTheyArrive) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
  util::Context ctx;
  std::string received;
  int calls = 0;
  auto r = client.DoStreaming(ctx, Request{.url = Url("localhost", "/stream")}, [&](std::string_view chunk) {
    ++calls;
    received.append(chunk);
    if (received.find("first\n") != std::string::npos) MarkFirstSeen();
    return util::Ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(received, "first\nsecond\nthird\n");
  EXPECT_GE(calls, 2);
}

TEST_F(HttpsServerTest, OffersGzipAndDecodesItButAsksStreamsForPlainBodies) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
  util::Context ctx;
  auto whole = client.Do(ctx, Request{.url = Url("localhost", "/json")});
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->Header("x-offered-encoding"), "gzip");
  EXPECT_EQ(whole->Header("content-encoding"), "gzip");
  EXPECT_EQ(whole->body, BigJson());

  std::string streamed;
  auto stream = client.DoStreaming(ctx, Request{.url = Url("localhost", "/json")}, [&](std::string_view chunk) {
    streamed.append(chunk);
    return util::Ok();
  });
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(stream->Header("x-offered-encoding"), "");
  EXPECT_FALSE(stream->Header("content-encoding").has_value());
  EXPECT_EQ(streamed, BigJson());
}

TEST_F(HttpsServerTest, StreamingReportsTheStatusBeforeTheFirstChunk) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
  util::Context ctx;
  std::vector<std::string> events;
  auto r = client.DoStreaming(
      ctx, Request{.url = Url("localhost", "/echo?status=410")},
      [&](const Response& head) {
        events.push_back(fmt::format("head {} {}", head.status, head.Header("x-reply").value_or("-")));
        return util::Ok();
      },
      [&](std::string_view chunk) {
        events.push_back("chunk " + std::string(chunk.substr(0, 10)));
        return util::Ok();
      });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 410);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "head 410 yes");
  EXPECT_EQ(events[1], "chunk method=GET");

  // Refusing the head stops the transfer before any chunk is handed over.
  bool got_chunk = false;
  auto refused = client.DoStreaming(
      ctx, Request{.url = Url("localhost", "/echo?status=410")},
      [](const Response& head) -> util::Status {
        return util::Error(fmt::format("unexpected status {}", head.status));
      },
      [&](std::string_view) {
        got_chunk = true;
        return util::Ok();
      });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unexpected status 410");
  EXPECT_FALSE(got_chunk);
}

TEST_F(HttpsServerTest, FailingStreamCallbackAbortsWithItsError) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
  util::Context ctx;
  auto r = client.DoStreaming(ctx, Request{.url = Url("localhost", "/echo")},
                              [](std::string_view) -> util::Status { return util::Error("decoder gave up"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "decoder gave up");
}

// A plain TCP listener on 127.0.0.1 that answers every connection with `reply`
// and closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)!write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, AnswerCutShortIsABrokenConnectionError) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it");
  HttpClient client;
  util::Context ctx;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto r = client.Do(ctx, Request{.url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("GET " + url + ": ", 0), 0u) << r.error().message();
  EXPECT_TRUE(IsBrokenConnection(r.error())) << r.error().message();
  EXPECT_TRUE(IsBrokenConnection(util::Error::Wrap("listing disks", r.error())));
}

TEST(HttpClientTest, ConnectionRefusedIsAnErrorThatNamesTheRequest) {
  // A port that was just free and has no listener.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  std::string url = "https://localhost:" + std::to_string(ntohs(addr.sin_port)) + "/token";

  HttpClient client;
  util::Context ctx;
  auto r = client.Do(ctx, Request{.method = "POST",
                                  .url = url,
                                  .headers = {{"Authorization", "Bearer sekret-token"}},
                                  .body = "password=hunter2"});
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg.rfind("POST " + url + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("connect"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("sekret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_FALSE(IsBrokenConnection(r.error()));
}

TEST(HttpClientTest, ErrorTextMasksSecretsInTheUrl) {
  HttpClient client;
  util::Context ctx;
  auto r = client.Do(ctx, Request{.url = "http://user:pw-secret@127.0.0.1:1/cb?code=abc123&state=s"});
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg.find("pw-secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("abc123"), std::string::npos) << msg;
  EXPECT_NE(msg.find("state=s"), std::string::npos) << msg;
}

// Captures what is written to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_ / "stderr") {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Finish() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

class VerbosityGuard {
 public:
  explicit VerbosityGuard(int level) : old_(Verbosity()) { SetVerbosity(level); }
  ~VerbosityGuard() { SetVerbosity(old_); }

 private:
  int old_;
};

TEST_F(HttpsServerTest, DebugLogShowsTheExchangeWithSecretsMasked) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
  util::Context ctx;
  std::string log;
  {
    VerbosityGuard level(10);
    StderrCapture capture;
    auto r = client.Do(ctx, Request{.method = "POST",
                                    .url = Url("authn.localhost", "/echo?token=qs-secret"),
                                    .headers = {{"Authorization", "Bearer tok-ABC"},
                                                {"Content-Type", "application/x-www-form-urlencoded"},
                                                {"X-Test", "visible"}},
                                    .body = "grant_type=refresh_token&refresh_token=rt-XYZ&client_id=cli"});
    log = capture.Finish();
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_NE(log.find("Authorization: Bearer <masked>"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Test: visible"), std::string::npos) << log;
  EXPECT_NE(log.find("grant_type=refresh_token&refresh_token=<masked>&client_id=cli"), std::string::npos) << log;
  EXPECT_NE(log.find("POST " + Url("authn.localhost", "/echo?token=<masked>") + " 200 in "), std::string::npos) << log;
  EXPECT_NE(log.find("x-reply: yes"), std::string::npos) << log;
  // The echoed answer body is logged (masked too).
  EXPECT_NE(log.find("body=grant_type=refresh_token&refresh_token=<masked>"), std::string::npos) << log;
  for (const char* secret : {"tok-ABC", "rt-XYZ", "qs-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " leaked:\n" << log;
  }
}

TEST_F(HttpsServerTest, DebugLogFollowsTheVerbosity) {
  HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
  util::Context ctx;
  auto run = [&](int level) {
    VerbosityGuard guard(level);
    StderrCapture capture;
    auto r = client.Do(ctx, Request{.url = Url("localhost", "/echo"), .headers = {{"X-Test", "hdr"}}});
    std::string log = capture.Finish();
    EXPECT_TRUE(r.ok());
    return log;
  };
  EXPECT_EQ(run(0), "");
  std::string six = run(6);
  EXPECT_NE(six.find("GET " + Url("localhost", "/echo") + " 200 in "), std::string::npos) << six;
  EXPECT_EQ(six.find("X-Test"), std::string::npos) << six;
  std::string eight = run(8);
  EXPECT_NE(eight.find("X-Test: hdr"), std::string::npos) << eight;
  EXPECT_EQ(eight.find("body"), std::string::npos) << eight;
  std::string ten = run(10);
  EXPECT_NE(ten.find("body: method=GET"), std::string::npos) << ten;
}

// The bound of a body read whole counts the bytes after decoding (the /json
// answer comes gzip-compressed to a fraction of its size); a streamed body
// has none.
TEST_F(HttpsServerTest, BodiesReadWholeStopAtTheClientsBound) {
  const int64_t size = static_cast<int64_t>(BigJson().size());
  util::Context ctx;
  for (int64_t limit : {size, size + 1, int64_t{0}}) {
    SCOPED_TRACE(limit);
    ClientOptions options;
    options.ca_file = ca_->ca_cert;
    options.max_answer_bytes = limit;
    auto r = HttpClient(options).Do(ctx, Request{.url = Url("localhost", "/json")});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, BigJson());
  }
  ClientOptions options;
  options.ca_file = ca_->ca_cert;
  options.max_answer_bytes = size - 1;
  HttpClient client(options);
  auto cut = client.Do(ctx, Request{.url = Url("localhost", "/json")});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "GET " + Url("localhost", "/json") + ": the answer is larger than " +
                                       std::to_string(size - 1) + " bytes, the most this client reads");
  EXPECT_TRUE(IsAnswerTooLarge(cut.error()));
  EXPECT_FALSE(IsBrokenConnection(cut.error()));
  EXPECT_FALSE(IsConnectFailure(cut.error()));

  std::string streamed;
  auto stream = client.DoStreaming(ctx, Request{.url = Url("localhost", "/json")}, [&](std::string_view chunk) {
    streamed.append(chunk);
    return util::Ok();
  });
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(streamed, BigJson());
  // The same client goes on with the next request.
  auto again = client.Do(ctx, Request{.url = Url("localhost", "/port")});
  ASSERT_TRUE(again.ok()) << again.error().message();
}

}  // namespace
}  // namespace orbika::net
