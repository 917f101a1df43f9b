// When tokens are due: one rule for every client, with the control plane
// looking at the ID token it sends and the services at the access token too.
#include "auth/token_renewal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/encoding.h"
#include "support/scripted_transport.h"

namespace orbika::auth {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using util::AuthProviderConfig;
using util::RenewedTokens;
using Clock = std::chrono::system_clock;

// A compact JWT with the given claims (the signature is not read here).
std::string Jwt(const json& claims) {
  return Base64UrlEncode(R"({"alg":"RS256"})") + "." + Base64UrlEncode(claims.dump()) + ".c2ln";
}

// Each row is checked under both uses of the tokens. An ID token that is due makes both answers
// true, while the expiry entry, which belongs to the access token, counts for the services alone.
// No row is due for the control plane and not for the services.
TEST(TokensDueTest, Table) {
  // The time is passed in, so the rows do not depend on the real clock. t repeats it as a plain
  // number, which lets each row be written as an offset.
  const Clock::time_point now{seconds(1'700'000'000)};
  const int64_t t = 1'700'000'000;
  struct Case {
    std::string name;
    std::string id_token;    // empty: no key
    std::string expiry;      // empty: no key
    bool control_plane_due;  // TokensUsed::kIdToken
    bool services_due;       // TokensUsed::kIdAndAccessTokens
  };
  // The rows at t + 9 and t + 11 enclose the margin: nine seconds left is due, eleven is not. A
  // missing ID token is due, but one that cannot be read or has no exp is not, and an expiry that
  // is unreadable or absent does not make the access token due either.
  const std::vector<Case> cases = {
      {"both fresh", Jwt({{"exp", t + 300}}), std::to_string(t + 300), false, false},
      {"ID token ended", Jwt({{"exp", t - 1}}), std::to_string(t + 300), true, true},
      {"ID token within the margin", Jwt({{"exp", t + 9}}), std::to_string(t + 300), true, true},
      {"ID token just beyond the margin", Jwt({{"exp", t + 11}}), std::to_string(t + 300), false, false},
      {"access token within the margin", Jwt({{"exp", t + 300}}), std::to_string(t + 5), false, true},
      {"access token ended long ago", Jwt({{"exp", t + 300}}), "1", false, true},
      {"no ID token", "", std::to_string(t + 300), true, true},
      {"ID token without exp", Jwt({{"sub", "a"}}), std::to_string(t + 300), false, false},
      {"ID token that is no JWT", "opaque", std::to_string(t + 300), false, false},
      {"expiry unreadable", Jwt({{"exp", t + 300}}), "soon", false, false},
      {"no expiry", Jwt({{"exp", t + 300}}), "", false, false},
      // Far futures stay far (no overflow of the clock's nanoseconds).
      {"far future", Jwt({{"exp", 9999999999}}), "9999999999", false, false},
      {"beyond the clock", Jwt({{"exp", 1e300}}), "9223372036854775807", false, false},
      {"far past", Jwt({{"exp", -1e300}}), "-9223372036854775807", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthProviderConfig entry{"oidc", {{"refresh-token", "r"}, {"access-token", "a"}}};
    // An empty column leaves the key out altogether, so the row tests a missing entry and not an
    // empty value.
    if (!c.id_token.empty()) entry.config["id-token"] = c.id_token;
    if (!c.expiry.empty()) entry.config["expiry"] = c.expiry;
    EXPECT_EQ(TokensDue(entry, TokensUsed::kIdToken, now), c.control_plane_due);
    EXPECT_EQ(TokensDue(entry, TokensUsed::kIdAndAccessTokens, now), c.services_due);
  }
}

TEST(RenewInMemoryTest, PutsWhatTheRefreshGaveAndKeepsTheRest) {
  AuthProviderConfig held{"oidc",
                          {{"client-id", "c"},
                           {"idp-issuer-url", "https://issuer"},
                           {"refresh-token", "r1"},
                           {"access-token", "a1"},
                           {"id-token", "i1"},
                           {"expiry", "1"}}};
  int refreshes = 0;
  // Stands in for the issuer. It counts its calls and checks that the entry arrives unchanged,
  // with keys the refresh itself may not need.
  const RefreshFn refresh = [&](const util::Context&, const AuthProviderConfig& entry) -> util::Result<RenewedTokens> {
    ++refreshes;
    EXPECT_EQ(entry, held);
    // An issuer that does not rotate: no refresh token in the answer.
    return RenewedTokens{"r1", "i2", "a2", "", 1'700'000'300};
  };
  auto fresh = RenewInMemory(util::Context(), held, nullptr, refresh);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(refreshes, 1);
  // Starting from a copy of held means that the client ID, the issuer and the refresh token r1
  // must survive. The empty refresh token in the answer must not overwrite r1.
  AuthProviderConfig want = held;
  want.config["access-token"] = "a2";
  want.config["id-token"] = "i2";
  // The expiry comes back as a number and is stored as decimal text, the form TokensDue is given
  // above.
  want.config["expiry"] = "1700000300";
  EXPECT_EQ(*fresh, want);

  const RefreshFn refused = [](const util::Context&, const AuthProviderConfig&) -> util::Result<RenewedTokens> {
    return util::Error("no");
  };
  // The refresh function's error comes through word for word, with no prefix added.
  auto failed = RenewInMemory(util::Context(), held, nullptr, refused);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no");
}

// The renewal's two requests (discovery, then the refresh grant at the token
// endpoint it names) go through the transport it is given.
TEST(RefreshAtIssuerTest, DiscoversAndRefreshesThroughTheGivenTransport) {
  struct Case {
    const char* name;
    std::string issuer;  // one per case: discovery documents are kept per issuer
    std::string discovered_issuer;
    // Answers to the POST requests, used in order. The discovery answer is built separately for
    // each case.
    std::vector<net::Response> grant_answers;
    std::vector<std::string> want_requests;  // "METHOD URL"
    std::string want_error;                  // "" when the renewal succeeds
  };
  const std::string granted = R"({"access_token":"a2","token_type":"Bearer","refresh_token":"r2",)"
                              R"("id_token":"i2","expires_in":3600})";
  const std::string refused = R"({"error":"invalid_grant","error_description":"Token is not active"})";
  // The three rows end at different points: after one grant, after a second grant that repeats the
  // refused one, and after discovery with no grant at all. The last one shows that the refresh
  // token is not sent when the issuer names do not match.
  const std::vector<Case> cases = {
      {"renewed",
       "https://renewed.issuer.example/realms/r",
       "https://renewed.issuer.example/realms/r",
       {testing::Answer(200, granted, {{"content-type", "application/json"}})},
       {"GET https://renewed.issuer.example/realms/r/.well-known/openid-configuration",
        "POST https://renewed.issuer.example/realms/r/token"},
       ""},
      {"refused in both client styles",
       "https://refused.issuer.example",
       "https://refused.issuer.example",
       {testing::Answer(400, refused), testing::Answer(400, refused)},
       {"GET https://refused.issuer.example/.well-known/openid-configuration",
        "POST https://refused.issuer.example/token", "POST https://refused.issuer.example/token"},
       std::string(kLoginEndedText) + R"(: oauth2: "invalid_grant" "Token is not active")"},
      {"discovery names another issuer",
       "https://other.issuer.example",
       "https://elsewhere.example",
       {},
       {"GET https://other.issuer.example/.well-known/openid-configuration"},
       R"(failed to create OIDC provider: oidc: issuer did not match the issuer returned by provider, )"
       R"(expected "https://other.issuer.example" got "https://elsewhere.example")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoints come from the case's own issuer and only the issuer field can differ, so the
    // third case fails for that field alone.
    const json discovery = {{"issuer", c.discovered_issuer},
                            {"authorization_endpoint", c.issuer + "/auth"},
                            {"token_endpoint", c.issuer + "/token"},
                            {"jwks_uri", c.issuer + "/keys"}};
    size_t grants = 0;
    auto transport =
        std::make_shared<testing::ScriptedTransport>([&](const net::Request& request) -> util::Result<net::Response> {
          // Any GET is answered with the discovery document. Whether it went to the right URL is
          // checked afterwards, against want_requests.
          if (request.method == "GET") return testing::Answer(200, discovery.dump());
          // One request more than scripted gets an error instead of reading past the end of the
          // vector, and it also shows up in the list of requests.
          if (grants >= c.grant_answers.size()) return util::Error("no answer scripted");
          return c.grant_answers[grants++];
        });
    // The entry has neither an access token nor an expiry: RefreshAtIssuer renews without first
    // asking whether the tokens are due.
    const AuthProviderConfig entry{
        "oidc",
        {{"idp-issuer-url", c.issuer}, {"client-id", "orbika-cli"}, {"refresh-token", "r1"}, {"id-token", "i1"}}};

    auto renewed = RefreshAtIssuer(util::Context(), entry, transport);

    const auto requests = transport->Requests();
    std::vector<std::string> seen;
    for (const auto& r : requests) seen.push_back(r.method + " " + r.url);
    // The whole sequence is compared, so a repeated discovery or an extra retry fails the case.
    EXPECT_EQ(seen, c.want_requests);
    if (c.want_error.empty()) {
      ASSERT_TRUE(renewed.ok()) << renewed.error().message();
      // The result names the refresh token that was used up, r1, next to its replacement r2, so a
      // caller can tell which stored token the answer belongs to.
      EXPECT_EQ(renewed->spent_refresh_token, "r1");
      EXPECT_EQ(renewed->id_token, "i2");
      EXPECT_EQ(renewed->access_token, "a2");
      EXPECT_EQ(renewed->refresh_token, "r2");
      // Only its presence is checked, because the moment depends on when the 3600 seconds of the
      // answer began to count.
      EXPECT_TRUE(renewed->expiry.has_value());
    } else {
      ASSERT_FALSE(renewed.ok());
      EXPECT_EQ(renewed.error().message(), c.want_error);
    }
    // Every grant request is checked, so the second attempt must carry the same grant type and
    // refresh token as the first.
    for (const auto& r : requests) {
      if (r.method != "POST") continue;
      const FormValues form = FormDecode(r.body);
      EXPECT_NE(std::find(form.begin(), form.end(), std::pair<std::string, std::string>{"grant_type", "refresh_token"}),
                form.end())
          << r.body;
      EXPECT_NE(std::find(form.begin(), form.end(), std::pair<std::string, std::string>{"refresh_token", "r1"}),
                form.end())
          << r.body;
    }
    // The client is named in a Basic header first, in the form after a refusal.
    if (requests.size() >= 2) {
      // Request 0 is the discovery, so request 1 is the first grant. Nothing follows the colon in
      // the Basic value because the entry has no client secret.
      const auto& first = requests[1].headers;
      EXPECT_NE(std::find(first.begin(), first.end(),
                          std::pair<std::string, std::string>{"Authorization", "Basic " + Base64Encode("orbika-cli:")}),
                first.end());
    }
    // Only the refused case gets as far as a third request.
    if (requests.size() == 3) {
      const FormValues form = FormDecode(requests[2].body);
      EXPECT_NE(std::find(form.begin(), form.end(), std::pair<std::string, std::string>{"client_id", "orbika-cli"}),
                form.end())
          << requests[2].body;
    }
  }
}

}  // namespace
}  // namespace orbika::auth
