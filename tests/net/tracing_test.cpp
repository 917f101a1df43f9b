#include "net/tracing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orbika::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Stands in for the network: records what reaches it and answers as told.
class RecordingTransport : public RoundTripper {
 public:
  struct Seen {
    Request request;
    std::string correlation_id;
    std::string request_id;
  };

  util::Result<Response> RoundTrip(const RequestContext& ctx, const Request& request) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({request, CorrelationIdFrom(ctx), RequestIdFrom(ctx)});
    if (fail) return util::Error("dial tcp: connection refused");
    Response r;
    r.status = 418;
    r.body = "teapot";
    return r;
  }

  std::mutex mu;
  std::vector<Seen> seen;
  bool fail = false;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> HeaderValues(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      out.push_back(v);
    }
  }
  return out;
}

bool IsCorrelationId(const std::string& id) {
  return id.size() == 20 && id.find_first_not_of(kAlphabet) == std::string::npos;
}

class TracingTest : public ::testing::Test {
 protected:
  Request MakeRequest(Headers headers = {}) {
    Request r;
    r.method = "POST";
    r.url = "https://user:secret@storage.example.com:8443/sts/a%20b%2Fc?token=x#frag";
    r.headers = std::move(headers);
    r.body = "payload";
    return r;
  }

  std::shared_ptr<Transport> Make(bool correlation, RandomSource random = {}) {
    return NewTransport(inner_, {correlation ? UseCorrelationId() : TransportOption{}, WithLogger(logger_),
                                 WithRandomSource(std::move(random))});
  }

  // The log's records, each checked to be one JSON object.
  std::vector<ordered_json> Records() {
    std::vector<ordered_json> out;
    for (const auto& line : Lines(log_.str())) {
      EXPECT_TRUE(ordered_json::accept(line)) << line;
      out.push_back(ordered_json::parse(line));
    }
    return out;
  }

  std::shared_ptr<RecordingTransport> inner_ = std::make_shared<RecordingTransport>();
  std::ostringstream log_;
  std::shared_ptr<Logger> logger_ = std::make_shared<JsonLogger>(log_, LogLevel::kDebug);
};

TEST_F(TracingTest, AddsGeneratedIdToHeaderContextAndLog) {
  auto transport = Make(true);
  Request request = MakeRequest({{"Accept", "application/json"}});
  auto answer = transport->RoundTrip(RequestContext(), request);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(answer->body, "teapot");

  ASSERT_EQ(inner_->seen.size(), 1u);
  const auto& seen = inner_->seen[0];
  std::vector<std::string> ids = HeaderValues(seen.request, "X-Correlation-Id");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(IsCorrelationId(ids[0])) << ids[0];
  // Later stages see the id in the context too.
  EXPECT_EQ(seen.correlation_id, ids[0]);
  EXPECT_EQ(seen.request.body, "payload");
  EXPECT_EQ(HeaderValues(seen.request, "Accept"), std::vector<std::string>{"application/json"});
  // The caller's request is left as it was.
  EXPECT_TRUE(HeaderValues(request, "X-Correlation-Id").empty());

  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : records[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "correlation_id", "request_id", "method", "host",
                                            "path"}));
  EXPECT_TRUE(std::regex_match(records[0]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+(Z|[+-]\d\d:\d\d))")))
      << records[0]["time"];
  EXPECT_EQ(records[0]["level"], "DEBUG");
  EXPECT_EQ(records[0]["msg"], "tracing transport outgoing request");
  EXPECT_EQ(records[0]["correlation_id"], ids[0]);
  EXPECT_EQ(records[0]["request_id"], "");
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["host"], "storage.example.com:8443");
  EXPECT_EQ(records[0]["path"], "/sts/a b/c");
}

TEST_F(TracingTest, WhichIdIsSentAndLogged) {
  struct Case {
    const char* name;
    bool flag;
    Headers headers;
    const char* ctx_id;  // correlation id in the context, or null
    const char* sent;    // expected header value; "*" = a generated id, "" = no header
    const char* logged;  // expected correlation_id; "*" = the generated id
  } cases[] = {
      {"context id is used", true, {}, "ctx-123", "ctx-123", "ctx-123"},
      {"header wins, context empty", true, {{"x-correlation-id", "given"}}, nullptr, "given", ""},
      {"header wins, context id logged", true, {{"X-Correlation-Id", "given"}}, "ctx-9", "given", "ctx-9"},
      {"empty header is replaced", true, {{"X-Correlation-Id", ""}}, nullptr, "*", "*"},
      {"flag off adds nothing", false, {}, nullptr, "", ""},
      {"flag off still logs context id", false, {}, "ctx-7", "", "ctx-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner_->seen.clear();
    log_.str("");
    RequestContext ctx = c.ctx_id ? WithCorrelationId(RequestContext(), c.ctx_id) : RequestContext();
    ASSERT_TRUE(Make(c.flag)->RoundTrip(ctx, MakeRequest(c.headers)).ok());
    ASSERT_EQ(inner_->seen.size(), 1u);
    std::vector<std::string> sent = HeaderValues(inner_->seen[0].request, "X-Correlation-Id");
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    std::string logged = records[0]["correlation_id"];
    if (std::string(c.sent) == "*") {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(IsCorrelationId(sent[0])) << sent[0];
      EXPECT_EQ(logged, sent[0]);
    } else if (std::string(c.sent).empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(logged, c.logged);
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{c.sent});
      EXPECT_EQ(logged, c.logged);
    }
  }
}

TEST_F(TracingTest, RequestIdFromContextIsLogged) {
  RequestContext ctx = WithRequestId(WithCorrelationId(RequestContext(), "c-1"), "r-1");
  ASSERT_TRUE(Make(true)->RoundTrip(ctx, MakeRequest()).ok());
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["correlation_id"], "c-1");
  EXPECT_EQ(records[0]["request_id"], "r-1");
  EXPECT_EQ(inner_->seen[0].request_id, "r-1");
}

TEST_F(TracingTest, GeneratedIdsDifferPerRequest) {
  auto transport = Make(true);
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(transport->RoundTrip(RequestContext(), MakeRequest()).ok());
    ids.insert(HeaderValues(inner_->seen.back().request, "X-Correlation-Id").at(0));
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(TracingTest, IdFailureIsLoggedAndRequestGoesOnWithoutHeader) {
  auto transport = Make(true, [](std::span<uint8_t>) -> util::Status { return util::Error("entropy exhausted"); });
  auto answer = transport->RoundTrip(RequestContext(), MakeRequest());
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(inner_->seen.size(), 1u);
  EXPECT_TRUE(HeaderValues(inner_->seen[0].request, "X-Correlation-Id").empty());
  EXPECT_EQ(inner_->seen[0].correlation_id, "");

  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : records[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "error"}));
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "could not add correlation ID to request");
  EXPECT_EQ(records[0]["error"], "could not generate correlation ID: entropy exhausted");
  EXPECT_EQ(records[1]["level"], "DEBUG");
  EXPECT_EQ(records[1]["correlation_id"], "");
}

TEST_F(TracingTest, InnerErrorIsReturnedUnchanged) {
  inner_->fail = true;
  auto answer = Make(true)->RoundTrip(RequestContext(), MakeRequest());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "dial tcp: connection refused");
  EXPECT_EQ(Records().size(), 1u);
}

TEST(CorrelationIdTest, MapsBytesUniformlyAndRejectsTheRemainder) {
  // Bytes from 248 up would favour the first eight characters: they are skipped.
  std::vector<uint8_t> script = {255, 0, 248, 61, 62, 123, 247, 10, 36};
  size_t calls = 0;
  RandomSource source = [&](std::span<uint8_t> out) -> util::Status {
    ++calls;
    for (size_t i = 0; i < out.size(); ++i) out[i] = calls == 1 && i < script.size() ? script[i] : 1;
    return util::Ok();
  };
  auto id = NewCorrelationId(source);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "0Z0ZZaA" + std::string(13, '1'));

  // A source that only yields rejected bytes at first is asked again.
  calls = 0;
  RandomSource high_first = [&](std::span<uint8_t> out) -> util::Status {
    std::fill(out.begin(), out.end(), ++calls == 1 ? 250 : 5);
    return util::Ok();
  };
  id = NewCorrelationId(high_first);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, std::string(20, '5'));
  EXPECT_EQ(calls, 2u);

  auto real = NewCorrelationId();
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(IsCorrelationId(*real)) << *real;
}

TEST(LoggerTest, LevelsAndFormats) {
  std::ostringstream json_out;
  JsonLogger json(json_out);  // INFO and up by default
  json.Log(LogLevel::kDebug, "hidden", {});
  json.Log(LogLevel::kError, "shown <&>", {{"error", "a \"quoted\"\nline"}});
  auto lines = Lines(json_out.str());
  ASSERT_EQ(lines.size(), 1u);
  auto record = ordered_json::parse(lines[0]);
  EXPECT_EQ(record["level"], "ERROR");
  EXPECT_EQ(record["msg"], "shown <&>");
  EXPECT_EQ(record["error"], "a \"quoted\"\nline");
  EXPECT_NE(lines[0].find("\\u003c\\u0026\\u003e"), std::string::npos) << lines[0];
}

// The transport in front of the real HTTP client, against an HTTPS server.
TEST(TracingHttpsTest, ServerReceivesTheId) {
  testing::TempDir dir;
  testing::TestCa ca = testing::MakeTestCa(dir.path().string());
  auto server = std::make_unique<testing::RecordingServer>(ca);
  server->On("GET", "/ping",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  int port = server->port();
  ASSERT_GT(port, 0);

  std::ostringstream log;
  ClientOptions options;
  options.ca_file = ca.ca_cert;
  auto transport = NewTransport(std::make_shared<HttpTransport>(options),
                                {UseCorrelationId(), WithLogger(std::make_shared<JsonLogger>(log, LogLevel::kDebug))});
  Request request;
  request.url = "https://localhost:" + std::to_string(port) + "/ping";
  auto answer = transport->RoundTrip(RequestContext(), request);
  transport.reset();  // closes the kept-alive connection so that the server stops at once

  // Without an inner transport the default HTTP client is used; it trusts
  // SSL_CERT_FILE.
  std::ostringstream unused_log;
  auto by_default = [&] {
    testing::ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_cert);
    return NewTransport(nullptr, {UseCorrelationId(), WithLogger(std::make_shared<JsonLogger>(unused_log))})
        ->RoundTrip(RequestContext(), request);
  }();
  std::vector<std::string> received;
  for (const auto& seen : server->Requests()) received.push_back(seen.Header("X-Correlation-Id"));
  server.reset();

  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "pong");
  ASSERT_TRUE(by_default.ok()) << by_default.error().message();
  EXPECT_EQ(by_default->body, "pong");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(IsCorrelationId(received[0])) << received[0];
  EXPECT_TRUE(IsCorrelationId(received[1])) << received[1];
  EXPECT_NE(received[0], received[1]);
  EXPECT_EQ(unused_log.str(), "") << "debug records are below the logger's default level";
  auto record = ordered_json::parse(Lines(log.str()).at(0));
  EXPECT_EQ(record["correlation_id"], received[0]);
  EXPECT_EQ(record["host"], "localhost:" + std::to_string(port));
  EXPECT_EQ(record["path"], "/ping");
  EXPECT_EQ(record["method"], "GET");
}

}  // namespace
}  // namespace orbika::net
