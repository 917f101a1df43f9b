// When tokens are due: one rule for every client, with the control plane
// looking at the ID token it sends and the services at the access token too.
#include "auth/token_renewal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/encoding.h"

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

TEST(TokensDueTest, Table) {
  const Clock::time_point now{seconds(1'700'000'000)};
  const int64_t t = 1'700'000'000;
  struct Case {
    std::string name;
    std::string id_token;    // empty: no key
    std::string expiry;      // empty: no key
    bool control_plane_due;  // TokensUsed::kIdToken
    bool services_due;       // TokensUsed::kIdAndAccessTokens
  };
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
  const RefreshFn refresh = [&](const util::Context&, const AuthProviderConfig& entry) -> util::Result<RenewedTokens> {
    ++refreshes;
    EXPECT_EQ(entry, held);
    // An issuer that does not rotate: no refresh token in the answer.
    return RenewedTokens{"r1", "i2", "a2", "", 1'700'000'300};
  };
  auto fresh = RenewInMemory(util::Context(), held, nullptr, refresh);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(refreshes, 1);
  AuthProviderConfig want = held;
  want.config["access-token"] = "a2";
  want.config["id-token"] = "i2";
  want.config["expiry"] = "1700000300";
  EXPECT_EQ(*fresh, want);

  const RefreshFn refused = [](const util::Context&, const AuthProviderConfig&) -> util::Result<RenewedTokens> {
    return util::Error("no");
  };
  auto failed = RenewInMemory(util::Context(), held, nullptr, refused);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no");
}

}  // namespace
}  // namespace orbika::auth
