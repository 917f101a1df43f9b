// The control-plane transport sends through the round trippers its settings
// make: what it asks them for and what it does with their answers.
#include "kube/client_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kube/client_auth.h"
#include "support/scripted_transport.h"
#include "util/context.h"

namespace orbika::kube {
namespace {

using testing::Answer;
using testing::ScriptedTransport;

// A request as one of the made transports received it.
struct Sent {
  int transport;  // the order in which the factory made it
  net::Request request;
};

// The settings' factory: every transport it makes answers from `answers` in
// turn and notes its requests in `sent`; `made` keeps the options it was
// asked for.
struct Factory {
  std::vector<net::Response> answers;
  size_t next = 0;
  std::vector<net::ClientOptions> made;
  std::vector<Sent> sent;

  RoundTripperFactory Make() {
    return [this](const net::ClientOptions& options) -> std::shared_ptr<net::RoundTripper> {
      const int index = static_cast<int>(made.size());
      made.push_back(options);
      return std::make_shared<ScriptedTransport>([this, index](const net::Request& request) {
        sent.push_back({index, request});
        if (next >= answers.size()) return util::Result<net::Response>(util::Error("no answer scripted"));
        return util::Result<net::Response>(answers[next++]);
      });
    };
  }
};

std::string HeaderOf(const net::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

ConnectionSettings Settings(Factory& factory) {
  ConnectionSettings settings;
  settings.server = "https://cp.example/clusters/root:org:rg";
  settings.tls.ca_pem = "the cluster's CA";
  settings.tls.timeout = std::chrono::seconds(5);
  settings.user_agent = "orbika-test";
  settings.credentials = NewStaticTokenSource("tok");
  settings.round_tripper = factory.Make();
  return settings;
}

TEST(ClientTransportTest, RequestsGoThroughTheSettingsTransportAndARetryAfterOneThroughANewOne) {
  Factory factory;
  factory.answers = {Answer(503, R"({"kind":"Status"})", {{"retry-after", "0"}}), Answer(200, R"({"kind":"Disk"})")};
  Transport transport(Settings(factory));
  RestRequest request;
  request.method = "PUT";
  request.path = "/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg/disks/d1";
  request.content_type = "application/json";
  request.body = R"({"kind":"Disk"})";

  auto answer = transport.Do(util::Context(), request);

  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"kind":"Disk"})");
  ASSERT_EQ(factory.sent.size(), 2u);
  // The repetition after Retry-After goes through a transport made afresh:
  // the first one's connection may have been closed during the wait.
  EXPECT_EQ(factory.sent[0].transport, 0);
  EXPECT_EQ(factory.sent[1].transport, 1);
  ASSERT_EQ(factory.made.size(), 2u);
  for (const auto& options : factory.made) {
    EXPECT_EQ(options.ca_pem, "the cluster's CA");
    EXPECT_EQ(options.timeout, std::chrono::seconds(5));
  }
  for (const auto& sent : factory.sent) {
    EXPECT_EQ(sent.request.method, "PUT");
    EXPECT_EQ(sent.request.url,
              "https://cp.example/clusters/root:org:rg/apis/compute.orbikalabs.net/v1alpha1/namespaces/rg/disks/d1");
    EXPECT_EQ(sent.request.body, R"({"kind":"Disk"})");
    EXPECT_EQ(HeaderOf(sent.request, "Accept"), "application/json");
    EXPECT_EQ(HeaderOf(sent.request, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(sent.request, "User-Agent"), "orbika-test");
    EXPECT_EQ(HeaderOf(sent.request, "Authorization"), "Bearer tok");
  }
}

TEST(ClientTransportTest, StreamGoesThroughItsOwnTransportWithoutTimeoutOrIdleLimit) {
  struct Case {
    const char* name;
    net::Response answer;
    std::string want_chunks;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"events are handed on", Answer(200, "{\"type\":\"ADDED\"}\n"), "{\"type\":\"ADDED\"}\n", ""},
      {"an error answer is returned whole", Answer(403, R"({"kind":"Status","code":403})"), "",
       R"({"kind":"Status","code":403})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Factory factory;
    factory.answers = {c.answer};
    Transport transport(Settings(factory));
    RestRequest request;
    request.path = "/api/v1/namespaces/rg/secrets?watch=true";
    std::string chunks;

    auto answer = transport.Stream(util::Context(), request, [&](std::string_view data) {
      chunks.append(data);
      return util::Ok();
    });

    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->status, c.answer.status);
    EXPECT_EQ(chunks, c.want_chunks);
    EXPECT_EQ(answer->body, c.want_body);
    // One transport for requests (made with the Transport) and one for streams.
    ASSERT_EQ(factory.made.size(), 2u);
    EXPECT_EQ(factory.made[0].timeout, std::chrono::seconds(5));
    EXPECT_EQ(factory.made[1].timeout, std::chrono::milliseconds(0));
    EXPECT_EQ(factory.made[1].idle_timeout, std::chrono::milliseconds(0));
    EXPECT_EQ(factory.made[1].ca_pem, "the cluster's CA");
    ASSERT_EQ(factory.sent.size(), 1u);
    EXPECT_EQ(factory.sent[0].transport, 1);
    EXPECT_EQ(factory.sent[0].request.url,
              "https://cp.example/clusters/root:org:rg/api/v1/namespaces/rg/secrets?watch=true");
  }
}

}  // namespace
}  // namespace orbika::kube
