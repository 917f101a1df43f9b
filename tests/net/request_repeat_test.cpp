// Which requests the HTTP client lets libcurl send again when a reused
// connection dies after the server read the request: a real HTTPS server
// resets every connection on its second request; the client's first request
// opens the connection, the second is the one under test.

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/http.h"
#include "support/connection_reset.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/context.h"

namespace orbika::net {
namespace {

class RequestRepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<testing::TestCa>(testing::MakeTestCa(dir_.path().string()));
    server_ = std::make_unique<testing::RecordingServer>(*ca_);
    ASSERT_GT(server_->port(), 0);
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      server_->On(method, "/thing", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    }
  }

  // Answers the first request of a connection; resets the connection on any
  // later one, after having read it.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    auto socket = testing::FindServerSocket(req.local_port, req.remote_port);
    ASSERT_TRUE(socket.has_value());
    int seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = ++requests_per_connection_[socket->inode];
    }
    if (seen > 1) {
      testing::ResetConnection(*socket);
      return;
    }
    res.set_content("served", "text/plain");
  }

  std::string Url() const { return "https://localhost:" + std::to_string(server_->port()) + "/thing"; }

  testing::TempDir dir_;
  std::unique_ptr<testing::TestCa> ca_;
  std::unique_ptr<testing::RecordingServer> server_;
  std::mutex mu_;
  std::map<unsigned long, int> requests_per_connection_;
};

struct RepeatCase {
  std::string method;
  std::string content_type;
  bool streamed_body;
  bool repeated;
};

TEST_F(RequestRepeatTest, OnlyRequestsThatMayBeRepeatedAreSentAgain) {
  const RepeatCase cases[] = {
      {"POST", "application/json", false, false},
      {"POST", "application/x-www-form-urlencoded", false, false},
      {"POST", "application/xml", true, false},
      {"PATCH", "application/merge-patch+json", false, false},
      {"PATCH", "application/json-patch+json", false, false},
      {"PATCH", "application/apply-patch+yaml", false, true},
      {"GET", "", false, true},
      {"PUT", "application/json", false, true},
      {"PUT", "application/octet-stream", true, true},
      {"DELETE", "", false, true},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type + (c.streamed_body ? " (streamed body)" : ""));
    HttpClient client(ClientOptions{.ca_file = ca_->ca_cert});
    util::Context ctx;
    auto opened = client.Do(ctx, Request{.url = Url()});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    server_->ClearRequests();

    Request request{.method = c.method, .url = Url()};
    if (!c.content_type.empty()) request.headers.emplace_back("Content-Type", c.content_type);
    const std::string body = c.method == "GET" || c.method == "DELETE" ? "" : "{\"a\":1}";
    if (c.streamed_body) {
      auto source = std::make_shared<BodySource>();
      source->size = static_cast<int64_t>(body.size());
      source->read = [body](int64_t offset, char* buffer, size_t capacity) -> util::Result<size_t> {
        size_t n = std::min(capacity, body.size() - static_cast<size_t>(offset));
        body.copy(buffer, n, static_cast<size_t>(offset));
        return n;
      };
      request.body_source = source;
    } else {
      request.body = body;
    }
    auto answer = client.Do(ctx, request);

    auto received = server_->TakeRequests();
    if (c.repeated) {
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(answer->body, "served");
      ASSERT_EQ(received.size(), 2u);
      EXPECT_EQ(received[1].body, body);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(received.size(), 1u);
      const std::string& text = answer.error().message();
      EXPECT_EQ(text.rfind(c.method + " " + Url() + ": ", 0), 0u) << text;
      EXPECT_NE(text.find("the request was not sent again"), std::string::npos) << text;
      // Nobody above may take it for a connection that broke and retry it.
      EXPECT_FALSE(IsBrokenConnection(answer.error()));
    }
  }
}

TEST(MayBeRepeatedTest, MethodsAndServerSideApply) {
  EXPECT_TRUE(MayBeRepeated(Request{.method = "GET"}));
  EXPECT_TRUE(MayBeRepeated(Request{.method = "HEAD"}));
  EXPECT_FALSE(MayBeRepeated(Request{.method = "POST"}));
  EXPECT_FALSE(
      MayBeRepeated(Request{.method = "PATCH", .headers = {{"Content-Type", "application/merge-patch+json"}}}));
  EXPECT_TRUE(MayBeRepeated(Request{.method = "PATCH", .headers = {{"content-type", "Application/Apply-Patch+YAML"}}}));
  EXPECT_FALSE(MayBeRepeated(Request{.method = "PATCH"}));
}

}  // namespace
}  // namespace orbika::net
