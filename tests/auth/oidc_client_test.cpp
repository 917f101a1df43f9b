/*
 * Tests the OIDC session in two ways: converting it from and to an auth provider entry, with no
 * network, and running login and renewal over HTTP against a FakeIdp. A flow test first sets the
 * token endpoint's answer, then calls the client, then checks both the session's fields and the
 * requests the provider recorded. Each flow test has its own provider, while the signing key is
 * shared by the suite. Token times are taken from the system clock, because the client calls here
 * are given no clock of their own.
 */
#include "auth/oidc_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "auth/encoding.h"
#include "fake_idp.h"
#include "jwt_signer.h"

namespace orbika::auth {
namespace {

using nlohmann::json;
using testing::FakeIdp;
using testing::JsonAnswer;
using testing::TestKey;
using testing::TokenRequest;
using testing::UnixIn;
using util::AuthProviderConfig;
using namespace std::chrono_literals;

const std::string kClient = "orbika-cluster-client";

// A complete entry that the table cases then damage. The tokens are single letters and not JWTs,
// so reading an entry must succeed without verifying them.
AuthProviderConfig Entry() {
  return {"oidc",
          {{"client-id", "c"},
           {"idp-issuer-url", "https://authn.example/realms/orbika-customer"},
           {"refresh-token", "r"},
           {"access-token", "a"},
           {"id-token", "i"},
           {"expiry", "1700000000"}}};
}

TEST(AuthProviderEntryTest, ReadingTable) {
  struct Case {
    std::string name;
    // Edits a fresh copy of Entry(), so no case sees another's changes.
    std::function<void(AuthProviderConfig&)> change;
    std::string error;
  };
  std::vector<Case> cases = {
      {"as written", [](auto&) {}, ""},
      {"name in capitals", [](auto& e) { e.name = "OIDC"; }, ""},
      {"azure", [](auto& e) { e.name = "azure"; }, R"(expected AuthProviderConfig.Name to be "oidc", got "azure")"},
      {"first missing key wins",
       [](auto& e) {
         // Two keys are bad at once, one absent and one empty. The expected message names
         // "refresh-token", which shows that an empty value counts as missing and that keys are
         // checked in a fixed order, not in the order of these edits.
         e.config.erase("id-token");
         e.config["refresh-token"] = "";
       },
       R"(missing key "refresh-token" in input AuthProviderConfig.Config)"},
      {"no client-id", [](auto& e) { e.config.erase("client-id"); },
       R"(missing key "client-id" in input AuthProviderConfig.Config)"},
      {"no id-token", [](auto& e) { e.config.erase("id-token"); },
       R"(missing key "id-token" in input AuthProviderConfig.Config)"},
      {"empty expiry", [](auto& e) { e.config["expiry"] = ""; },
       R"(missing key "expiry" in input AuthProviderConfig.Config)"},
      {"expiry abc", [](auto& e) { e.config["expiry"] = "abc"; }, R"(failed to parse "abc" as a Unix time)"},
      {"fractional expiry", [](auto& e) { e.config["expiry"] = "1700000000.9"; },
       R"(failed to parse "1700000000.9" as a Unix time)"},
      {"expiry beyond 64 bits", [](auto& e) { e.config["expiry"] = "99999999999999999999"; },
       R"(failed to parse "99999999999999999999" as a Unix time)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthProviderConfig entry = Entry();
    c.change(entry);
    auto client = OidcClientFromAuthProviderConfig(entry);
    if (!c.error.empty()) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().message();
    // The passing cases change at most the name, so the values of Entry() are expected in all of
    // them.
    EXPECT_EQ(client->client_id(), "c");
    EXPECT_EQ(client->issuer_url(), "https://authn.example/realms/orbika-customer");
    EXPECT_EQ(client->refresh_token(), "r");
    EXPECT_EQ(client->access_token(), "a");
    EXPECT_EQ(client->id_token(), "i");
    ASSERT_TRUE(client->token_expiry().has_value());
    EXPECT_EQ(client->token_expiry()->time_since_epoch(), std::chrono::seconds(1700000000));
    // Written back, the entry is the same as the one read (name normalised).
    auto back = client->ToAuthProviderConfig();
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Entry() has the name in lower case, so the case that reads "OIDC" must write back "oidc".
    AuthProviderConfig expected = Entry();
    EXPECT_EQ(*back, expected);
  }
}

TEST(AuthProviderEntryTest, WritingTable) {
  using TimePoint = OidcClient::TimePoint;
  struct Case {
    std::string name;
    std::string client_id, issuer, refresh, access, id;
    // nullopt is what the error text calls a zero expiry.
    std::optional<TimePoint> expiry;
    std::string error;  // empty: written with expiry "1700000000"
  };
  // 1700000000.9 seconds. Dropping the fraction gives 1700000000, while rounding would give
  // 1700000001, so the expected entry tells the two apart.
  const TimePoint fractional{std::chrono::milliseconds(1700000000900)};
  // "first empty field wins" leaves both the refresh token and the ID token empty and expects the
  // refresh token to be named, the same order as when reading.
  std::vector<Case> cases = {
      {"sub-second part dropped", "c", "https://i", "r", "a", "i", fractional, ""},
      {"no client id", "", "https://i", "r", "a", "i", fractional,
       R"(missing value in input OIDCClient to populate key "client-id")"},
      {"first empty field wins", "c", "https://i", "", "a", "", fractional,
       R"(missing value in input OIDCClient to populate key "refresh-token")"},
      {"no id token", "c", "https://i", "r", "a", "", fractional,
       R"(missing value in input OIDCClient to populate key "id-token")"},
      {"zero expiry", "c", "https://i", "r", "a", "i", std::nullopt, "tokenExpiry in input OIDCClient cannot be zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = NewEmptyOidcClient(c.client_id, c.issuer);
    // Puts the values straight into the session; the tokens are plain letters, so nothing may
    // verify them on the way.
    session.SetTokens(c.refresh, c.access, c.id, c.expiry);
    auto entry = session.ToAuthProviderConfig();
    if (!c.error.empty()) {
      ASSERT_FALSE(entry.ok());
      EXPECT_EQ(entry.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(*entry, (AuthProviderConfig{"oidc",
                                          {{"client-id", "c"},
                                           {"idp-issuer-url", "https://i"},
                                           {"refresh-token", "r"},
                                           {"access-token", "a"},
                                           {"id-token", "i"},
                                           {"expiry", "1700000000"}}}));
    // Reading the entry again gives the whole second: the .9 is lost in writing and does not come
    // back.
    auto back = OidcClientFromAuthProviderConfig(*entry);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->token_expiry()->time_since_epoch(), std::chrono::seconds(1700000000));
  }
}

TEST(RandomStateTest, Is32RandomBytesInPaddedBase64) {
  std::string a = GenerateRandomState(), b = GenerateRandomState();
  // Base64 writes 4 characters for every 3 bytes begun: 32 bytes are ten full groups and two bytes
  // over, so 11 * 4 = 44 characters, the last of them one "=".
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a.back(), '=');
  // Two equal draws of 32 random bytes are too unlikely to make this check flaky.
  EXPECT_NE(a, b);
}

// ---- flows against a local identity provider ----

class OidcFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new TestKey(TestKey::Rsa("k1")); }
  static void TearDownTestSuite() { delete key_; }

  // A new provider for each test starts with no recorded requests and zero fetch counts. Its
  // issuer URL is new as well, which matters because discovery results are shared between sessions
  // of one issuer.
  void SetUp() override { idp_ = std::make_unique<FakeIdp>(json{{"keys", {key_->PublicJwk()}}}); }

  // Signed by the key the provider publishes, so signature checks pass and only the claims can
  // cause a refusal. A negative exp_in gives a token that has already expired; an empty issuer
  // means the test's own provider.
  std::string IdToken(std::chrono::seconds exp_in = 3600s, std::string issuer = "") {
    json claims = {{"iss", issuer.empty() ? idp_->issuer() : issuer},
                   {"aud", kClient},
                   {"sub", "f3a1"},
                   {"preferred_username", "alice"},
                   {"groups", {"org-a", "org-b"}},
                   {"iat", UnixIn(-10s)},
                   {"exp", UnixIn(exp_in)}};
    return key_->Sign("RS256", claims);
  }

  // A token endpoint that answers every request with `body`.
  void Answer(int status, json body) {
    // The handler runs later, when a request arrives, so it holds its own copies of status and
    // body.
    idp_->OnToken([status, body](const TokenRequest&, httplib::Response& res) { JsonAnswer(res, status, body); });
  }

  // Builds a stored session by reading an entry, as a saved login would be. expiry_in applies to
  // the access token only; the ID token carries its own "exp", so a test can let either one run
  // out alone.
  OidcClient Session(std::chrono::seconds expiry_in, std::string id_token) {
    AuthProviderConfig entry = {"oidc",
                                {{"client-id", kClient},
                                 {"idp-issuer-url", idp_->issuer()},
                                 {"refresh-token", "refresh-1"},
                                 {"access-token", "access-1"},
                                 {"id-token", std::move(id_token)},
                                 {"expiry", std::to_string(UnixIn(expiry_in))}}};
    auto client = OidcClientFromAuthProviderConfig(entry);
    // EXPECT, since a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(client.ok());
    return *client;
  }

  static TestKey* key_;
  std::unique_ptr<FakeIdp> idp_;
  util::Context ctx_;
};

TestKey* OidcFlowTest::key_;

TEST_F(OidcFlowTest, PasswordGrantStoresVerifiedTokens) {
  const std::string id_token = IdToken();
  Answer(200, {{"access_token", "access-2"},
               {"token_type", "Bearer"},
               {"refresh_token", "refresh-2"},
               {"expires_in", 300},
               {"id_token", id_token}});
  auto client = NewEmptyOidcClient(kClient, idp_->issuer());
  // The client works out the expiry from its own clock reading somewhere inside the call. Readings
  // before and after it, each plus the 300 seconds of expires_in, give bounds that hold however
  // long the request takes.
  auto before = std::chrono::system_clock::now();
  auto result = client.LoginPasswordGrantFlow(ctx_, "alice", "s3cret pass");
  ASSERT_TRUE(result.ok()) << result.error().message();

  EXPECT_EQ(result->claims, (IdTokenClaims{"alice", "f3a1", {"org-a", "org-b"}}));
  EXPECT_EQ(result->access_token, "access-2");
  EXPECT_EQ(client.access_token(), "access-2");
  EXPECT_EQ(client.refresh_token(), "refresh-2");
  EXPECT_EQ(client.id_token(), id_token);
  ASSERT_TRUE(client.token_expiry().has_value());
  EXPECT_GE(*client.token_expiry(), before + 300s);
  EXPECT_LE(*client.token_expiry(), std::chrono::system_clock::now() + 300s);

  auto requests = idp_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Nothing follows the colon because the client has an empty secret.
  EXPECT_EQ(requests[0].authorization, "Basic " + Base64Encode(kClient + ":"));
  // Comparing the whole map also proves that client_id is not sent as a parameter when the header
  // carries it. The space in the password has to survive form encoding.
  EXPECT_EQ(requests[0].params, (std::map<std::string, std::string>{{"grant_type", "password"},
                                                                    {"username", "alice"},
                                                                    {"password", "s3cret pass"},
                                                                    {"scope", "openid offline_access"}}));
}

TEST_F(OidcFlowTest, FallsBackToClientIdParameterAndKeepsThatStyle) {
  const std::string id_token = IdToken();
  // Plays a provider that refuses the Authorization header and accepts only the client_id
  // parameter.
  idp_->OnToken([id_token](const TokenRequest& req, httplib::Response& res) {
    if (!req.authorization.empty()) return JsonAnswer(res, 401, {{"error", "invalid_client"}});
    JsonAnswer(res, 200, {{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", id_token}});
  });
  // OAuth2Client is used directly, so the endpoints are given by hand and no discovery takes
  // place.
  OAuth2Client oauth2({kClient, idp_->issuer() + "/auth", idp_->issuer() + "/token", "", {"openid"}});
  ASSERT_TRUE(oauth2.Refresh(ctx_, "r0").ok());
  // The second call on the same object must go straight to the parameter style. If the choice were
  // forgotten, the provider would record four requests instead of three.
  ASSERT_TRUE(oauth2.Refresh(ctx_, "r1").ok());

  auto requests = idp_->requests();
  ASSERT_EQ(requests.size(), 3u);  // header, then parameter; then parameter only
  EXPECT_FALSE(requests[0].authorization.empty());
  EXPECT_EQ(requests[0].params.count("client_id"), 0u);
  // Request 1 is the retry of the first call, request 2 the whole of the second.
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(requests[i].authorization.empty());
    EXPECT_EQ(requests[i].params["client_id"], kClient);
  }
  EXPECT_EQ(requests[2].params["refresh_token"], "r1");
}

TEST_F(OidcFlowTest, BasicCredentialsAreEscapedClientId) {
  Answer(200, {{"access_token", "a"}});
  // The ID holds characters that need escaping: the space becomes "+", ":" becomes %3A and "/"
  // becomes %2F. The one plain colon left in the credentials then separates the ID from the empty
  // secret.
  OAuth2Client oauth2({"a b:c/d", "", idp_->issuer() + "/token", "", {}});
  ASSERT_TRUE(oauth2.Refresh(ctx_, "r").ok());
  EXPECT_EQ(idp_->requests().at(0).authorization, "Basic " + Base64Encode("a+b%3Ac%2Fd:"));
}

TEST_F(OidcFlowTest, LoginFailuresLeaveTheSessionEmpty) {
  struct Case {
    std::string name;
    int status;
    std::function<void(httplib::Response&)> answer;
    std::string error;
  };
  std::vector<Case> cases = {
      {"OAuth error", 401,
       [](auto& res) {
         JsonAnswer(res, 401, {{"error", "invalid_grant"}, {"error_description", "Invalid user credentials"}});
       },
       R"(error during Password Credentials Grant: oauth2: "invalid_grant" "Invalid user credentials")"},
      {"not an OAuth error", 500, [](auto& res) { res.status = 500, res.set_content("boom", "text/plain"); },
       "error during Password Credentials Grant: oauth2: cannot fetch token: 500 Internal Server Error\n"
       "Response: boom"},
      {"no access token", 200,
       [](auto& res) {
         JsonAnswer(res, 200, {{"token_type", "Bearer"}});
       },
       "error during Password Credentials Grant: oauth2: server response missing access_token"},
      {"no id_token", 200,
       [](auto& res) {
         // The grant itself succeeds here, so the message lacks the "error during Password
         // Credentials Grant" prefix of the cases above.
         JsonAnswer(res, 200, {{"access_token", "a"}});
       },
       "no id_token found in oauth token response"},
      {"id_token not a string", 200,
       [](auto& res) {
         // A value of the wrong type is treated like a missing one and gets the same message.
         JsonAnswer(res, 200, {{"access_token", "a"}, {"id_token", 42}});
       },
       "no id_token found in oauth token response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.answer;
    idp_->OnToken([answer](const TokenRequest&, httplib::Response& res) { answer(res); });
    // A new session for each case, so the empty tokens checked below cannot be left over from an
    // earlier one.
    auto client = NewEmptyOidcClient(kClient, idp_->issuer());
    auto result = client.LoginPasswordGrantFlow(ctx_, "alice", "wrong");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    // The last two answers do contain an access token. It must still be absent here, so nothing
    // may be stored until the ID token has been accepted.
    EXPECT_EQ(client.access_token(), "");
    EXPECT_EQ(client.id_token(), "");
  }
}

TEST_F(OidcFlowTest, IdTokenFromAnotherIssuerIsRefused) {
  // The signature is good and the other claims fit, which leaves "iss" as the only reason to
  // refuse.
  Answer(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"id_token", IdToken(3600s, "https://evil.test")}});
  auto client = NewEmptyOidcClient(kClient, idp_->issuer());
  auto result = client.LoginPasswordGrantFlow(ctx_, "alice", "pw");
  ASSERT_FALSE(result.ok());
  // The port and path of the issuer differ between runs, so the expected text is put together at
  // run time.
  EXPECT_EQ(result.error().message(),
            "ID token verification failed: oidc: id token issued by a different provider, expected " +
                Quote(idp_->issuer()) + R"( got "https://evil.test")");
}

TEST_F(OidcFlowTest, DiscoveryMustNameTheSameIssuer) {
  // Must be set before the login, which fetches the discovery document. The provider still answers
  // under its real URL and only names another issuer.
  idp_->advertised_issuer = "https://elsewhere.test";
  auto client = NewEmptyOidcClient(kClient, idp_->issuer());
  auto result = client.LoginPasswordGrantFlow(ctx_, "alice", "pw");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "failed to create OIDC provider: oidc: issuer did not match the issuer returned by provider, expected " +
                Quote(idp_->issuer()) + R"( got "https://elsewhere.test")");
  // The login stops at discovery, so the password never reaches the token endpoint.
  EXPECT_TRUE(idp_->requests().empty());
}

TEST_F(OidcFlowTest, LoginWithoutRefreshTokenCannotBeWritten) {
  // The answer has everything but a refresh token. The login succeeds with that, and only writing
  // the session as an entry fails.
  Answer(200, {{"access_token", "a"}, {"expires_in", 60}, {"id_token", IdToken()}});
  auto client = NewEmptyOidcClient(kClient, idp_->issuer());
  ASSERT_TRUE(client.LoginPasswordGrantFlow(ctx_, "alice", "pw").ok());
  auto entry = client.ToAuthProviderConfig();
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().message(), R"(missing value in input OIDCClient to populate key "refresh-token")");
}

TEST_F(OidcFlowTest, FreshAccessTokenIsUsedAsItIsButItsIdTokenIsVerified) {
  // No token handler is set yet, so a renewal attempt would get a 500 and fail. With 60 seconds
  // left the access token is still used; the next test shows that 5 seconds is too few.
  auto client = Session(60s, IdToken());
  auto result = client.GetValidTokens(ctx_);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->access_token, "access-1");
  EXPECT_EQ(result->claims.username, "alice");
  EXPECT_EQ(client.refresh_token(), "refresh-1");

  // Verifying the ID token needs discovery and the key set, but no call to the token endpoint.
  EXPECT_TRUE(idp_->requests().empty());

  // An ID token that has run out is due like the access token: renewed, and
  // what the renewal hands out is verified too.
  Answer(200, {{"access_token", "access-2"}, {"expires_in", 600}, {"id_token", IdToken(-30s)}});
  // The access token still has 60 seconds, so the renewal is due to the ID token alone. The
  // renewed ID token expired 30 seconds ago as well, so verification must fail after exactly one
  // token request.
  auto expired = Session(60s, IdToken(-30s));
  auto failed = expired.GetValidTokens(ctx_);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is a time that depends on
  // when the test runs.
  EXPECT_EQ(failed.error().message().rfind("ID token verification failed: oidc: token is expired (Token Expiry: ", 0),
            0u)
      << failed.error().message();
  EXPECT_EQ(idp_->requests().size(), 1u);
  EXPECT_EQ(expired.access_token(), "access-1") << "a failed verification keeps the session";
  // Discovery and keys were fetched once for both sessions of this issuer.
  EXPECT_EQ(idp_->discovery_fetches, 1);
  EXPECT_EQ(idp_->jwks_fetches, 1);
}

TEST_F(OidcFlowTest, NearlyExpiredAccessTokenIsRenewedKeepingTheRefreshToken) {
  // Its lifetime differs from the stored token's 3600 seconds on purpose: RS256 signatures are
  // deterministic, so equal claims would give equal tokens, and the check for the new one could
  // pass without any replacement.
  const std::string new_id_token = IdToken(7200s);
  Answer(200, {{"access_token", "access-2"}, {"expires_in", 600}, {"id_token", new_id_token}});
  // Not expired yet, but 5 seconds is inside the margin in which the client renews.
  auto client = Session(5s, IdToken());
  auto result = client.GetValidTokens(ctx_);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->access_token, "access-2");
  EXPECT_EQ(client.access_token(), "access-2");
  EXPECT_EQ(client.refresh_token(), "refresh-1");  // the answer carried none
  EXPECT_EQ(client.id_token(), new_id_token);
  // expires_in is 600; comparing with 500 leaves room for a slow run and still rules out the old
  // expiry 5 seconds ahead.
  EXPECT_GT(*client.token_expiry(), std::chrono::system_clock::now() + 500s);

  auto requests = idp_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The stored refresh token is what gets exchanged; no user name or password is involved.
  EXPECT_EQ(requests[0].params["grant_type"], "refresh_token");
  EXPECT_EQ(requests[0].params["refresh_token"], "refresh-1");
}

TEST_F(OidcFlowTest, RefusedRenewalLeavesTheSessionUnchanged) {
  Answer(400, {{"error", "invalid_grant"}, {"error_description", "Token is not active"}});
  const std::string id_token = IdToken();
  // Only the access token has run out. The ID token is still valid, so the renewal is due to the
  // access token's expiry.
  auto client = Session(-5s, id_token);
  auto result = client.GetValidTokens(ctx_);
  ASSERT_FALSE(result.ok());
  // For invalid_grant the message tells the user to log in again and keeps the provider's own
  // error at the end.
  EXPECT_EQ(result.error().message(),
            "failed to obtain valid tokens: the login has expired or was ended, run `orbika login` again: "
            R"(oauth2: "invalid_grant" "Token is not active")");
  // The error kind is checked apart from the text, so code can recognise an ended login without
  // matching the message.
  EXPECT_TRUE(result.error().Is(util::ErrorKind::kUnauthorized));
  // The old values stay even though the access token has expired: a refused renewal must not clear
  // or half update the session.
  EXPECT_EQ(client.access_token(), "access-1");
  EXPECT_EQ(client.refresh_token(), "refresh-1");
  EXPECT_EQ(client.id_token(), id_token);
}

}  // namespace
}  // namespace orbika::auth
