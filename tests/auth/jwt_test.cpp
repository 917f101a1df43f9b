/*
 * Tests VerifyIdToken and ParseKeySet with freshly signed tokens and a fixed clock. The suite
 * generates its keys once; Keys() passes the public halves of three of them through the real
 * parser, and the impostor stays out. Table cases start from Claims(), usually change one thing
 * with With() or in the signing call, and compare the full error text, so a change of wording in
 * the verifier shows up here.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <functional>

#include "auth/encoding.h"
#include "jwt_signer.h"

namespace orbika::auth {
namespace {

using nlohmann::json;
using testing::TestKey;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z
const std::string kIssuer = "https://idp.test/realms/r";
const std::string kClient = "orbika-cluster-client";

class JwtTest : public ::testing::Test {
 protected:
  // RSA key generation is slow, so the tests share one set of keys, held by raw pointers until
  // TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    rsa_ = new TestKey(TestKey::Rsa("rsa-1"));
    // Same kid as rsa_ but another key pair: looking up the kid succeeds, and only the signature
    // check can tell the two apart.
    impostor_ = new TestKey(TestKey::Rsa("rsa-1"));
    ec256_ = new TestKey(TestKey::Ec("ec-256", "P-256"));
    ec384_ = new TestKey(TestKey::Ec("ec-384", "P-384"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete impostor_;
    delete ec256_;
    delete ec384_;
  }

  // Uses EXPECT because ASSERT macros need a function returning void. If parsing fails, the empty
  // set lets the test go on and fail there too.
  static KeySet Keys() {
    json jwks = {{"keys", {rsa_->PublicJwk(), ec256_->PublicJwk(), ec384_->PublicJwk()}}};
    auto keys = ParseKeySet(jwks.dump());
    EXPECT_TRUE(keys.ok()) << keys.error().message();
    return keys.ok() ? *keys : KeySet{};
  }

  static json Claims() {
    return {{"iss", kIssuer}, {"aud", kClient}, {"sub", "u1"}, {"iat", kNow - 10}, {"exp", kNow + 3600}};
  }
  // Works on its own copy of the claims. A null value removes the claim instead of storing JSON
  // null, so With(Claims(), "exp", nullptr) gives a token without "exp".
  static json With(json claims, const std::string& key, json value) {
    if (value.is_null()) {
      claims.erase(key);
    } else {
      claims[key] = std::move(value);
    }
    return claims;
  }

  // Uses kNow as the current time, so messages that quote a time stay the same on every run. Tests
  // change the returned copy to narrow a single condition.
  static IdTokenCheck Check() {
    IdTokenCheck check;
    check.issuer = kIssuer;
    check.client_id = kClient;
    check.algorithms = SupportedSigningAlgorithms();
    check.now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    return check;
  }

  static TestKey* rsa_;
  static TestKey* impostor_;
  static TestKey* ec256_;
  static TestKey* ec384_;
};

TestKey* JwtTest::rsa_;
TestKey* JwtTest::impostor_;
TestKey* JwtTest::ec256_;
TestKey* JwtTest::ec384_;

// The token is a function, so each one is signed only when its case runs, under that case's trace.
struct Case {
  std::string name;
  std::function<std::string()> token;
  std::string error;  // empty: must verify
};

TEST_F(JwtTest, VerificationTable) {
  const std::string all_algs = R"(["RS256" "RS384" "RS512" "PS256" "PS384" "PS512" "ES256" "ES384"])";
  // A changed payload, a foreign key under a known kid and a key of the wrong type or curve share
  // this message; only an unknown kid has its own.
  const std::string no_match = "oidc: failed to verify signature: the signature does not match the provider's keys";
  // The time cases mark out the tolerance. "exp" gets none: kNow - 1 is already refused. "nbf"
  // gets some: 240 seconds ahead passes and 360 does not, so the limit lies between them. The
  // refused value is 22:13:20 plus six minutes, hence 22:19:20 in the message.
  std::vector<Case> cases = {
      {"RS256", [] { return rsa_->Sign("RS256", Claims()); }, ""},
      {"PS256", [] { return rsa_->Sign("PS256", Claims()); }, ""},
      {"ES256", [] { return ec256_->Sign("ES256", Claims()); }, ""},
      {"ES384", [] { return ec384_->Sign("ES384", Claims()); }, ""},
      {"RS512 without kid tries every key", [] { return rsa_->Sign("RS512", Claims(), ""); }, ""},
      {"tampered payload",
       [] {
         // Keeps the header with its dot and the signature with its dot, and replaces only what
         // lies between, so the old signature covers different text.
         std::string t = rsa_->Sign("RS256", Claims());
         size_t a = t.find('.'), b = t.rfind('.');
         return t.substr(0, a + 1) + Base64UrlEncode(With(Claims(), "sub", "admin").dump()) + t.substr(b);
       },
       no_match},
      {"unknown kid", [] { return rsa_->Sign("RS256", Claims(), "rsa-9"); },
       R"(oidc: failed to verify signature: no key with kid "rsa-9" in the provider's key set)"},
      {"other key under a known kid", [] { return impostor_->Sign("RS256", Claims()); }, no_match},
      {"EC signature naming an RSA key", [] { return ec256_->Sign("ES256", Claims(), "rsa-1"); }, no_match},
      {"ES384 algorithm on a P-256 key", [] { return ec256_->Sign("ES384", Claims()); }, no_match},
      {"alg none", [] { return testing::UnsignedToken(Claims()); },
       "oidc: id token signed with unsupported algorithm, expected " + all_algs + R"( got "none")"},
      {"HS256 keyed with the public modulus",
       [] { return testing::HmacToken(Claims(), rsa_->PublicJwk()["n"].get<std::string>(), "rsa-1"); },
       "oidc: id token signed with unsupported algorithm, expected " + all_algs + R"( got "HS256")"},
      {"expired", [] { return rsa_->Sign("RS256", With(Claims(), "exp", kNow - 1)); },
       "oidc: token is expired (Token Expiry: 2023-11-14T22:13:19Z)"},
      {"no exp", [] { return rsa_->Sign("RS256", With(Claims(), "exp", nullptr)); },
       R"(oidc: malformed jwt: missing "exp" claim)"},
      // Times past the clock's end (2262) are far in the future, not overflows.
      {"exp past 2262", [] { return rsa_->Sign("RS256", With(Claims(), "exp", int64_t{10000000000})); }, ""},
      {"exp far past 2262", [] { return rsa_->Sign("RS256", With(Claims(), "exp", 1e300)); }, ""},
      {"exp as a huge unsigned", [] { return rsa_->Sign("RS256", With(Claims(), "exp", UINT64_MAX)); }, ""},
      {"exp long before 1677: held a year inside the clock's range",
       [] { return rsa_->Sign("RS256", With(Claims(), "exp", -1e300)); },
       "oidc: token is expired (Token Expiry: 1678-09-22T00:12:44Z)"},
      {"nbf 4 minutes ahead", [] { return rsa_->Sign("RS256", With(Claims(), "nbf", kNow + 240)); }, ""},
      {"nbf 6 minutes ahead", [] { return rsa_->Sign("RS256", With(Claims(), "nbf", kNow + 360)); },
       "oidc: current time 2023-11-14T22:13:20Z before the nbf (not before) time: 2023-11-14T22:19:20Z"},
      {"other issuer", [] { return rsa_->Sign("RS256", With(Claims(), "iss", "https://evil.test")); },
       R"(oidc: id token issued by a different provider, expected "https://idp.test/realms/r" got "https://evil.test")"},
      {"audience list containing the client",
       [] {
         // Two plain strings in braces become a JSON array; nlohmann::json builds an object only
         // when every element is itself a pair starting with a string.
         return rsa_->Sign("RS256", With(Claims(), "aud", {"other", kClient}));
       },
       ""},
      {"audience list without the client",
       [] {
         return rsa_->Sign("RS256", With(Claims(), "aud", {"other", "another"}));
       },
       R"(oidc: expected audience "orbika-cluster-client" got ["other" "another"])"},
      {"audience string of another client", [] { return rsa_->Sign("RS256", With(Claims(), "aud", "other")); },
       R"(oidc: expected audience "orbika-cluster-client" got ["other"])"},
      {"audience missing", [] { return rsa_->Sign("RS256", With(Claims(), "aud", nullptr)); },
       R"(oidc: expected audience "orbika-cluster-client" got [])"},
      {"two parts", [] { return std::string("eyJhbGciOiJSUzI1NiJ9.e30"); },
       "oidc: malformed jwt: compact JWS format must have three parts"},
      {"header not base64url", [] { return std::string("!!!.e30.c2ln"); },
       "oidc: malformed jwt: header is not valid base64url"},
      {"payload not JSON",
       [] {
         // The old signature does not fit the new payload either, yet the expected error is about
         // the JSON, so that problem has to be reported first.
         std::string t = rsa_->Sign("RS256", Claims());
         size_t a = t.find('.'), b = t.rfind('.');
         return t.substr(0, a + 1) + Base64UrlEncode("not json") + t.substr(b);
       },
       "oidc: malformed jwt: payload is not a JSON object"},
  };
  KeySet keys = Keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = VerifyIdToken(c.token(), keys, Check());
    if (c.error.empty()) {
      ASSERT_TRUE(claims.ok()) << claims.error().message();
      // No passing case touches "sub", so the value from Claims() must come back.
      EXPECT_EQ((*claims)["sub"], "u1");
    } else {
      ASSERT_FALSE(claims.ok());
      EXPECT_EQ(claims.error().message(), c.error);
    }
  }
}

TEST_F(JwtTest, OnlyTheProvidersAlgorithmsAreAccepted) {
  IdTokenCheck check = Check();
  // The signature is valid and its key is in the set, so nothing but this list can refuse the
  // token.
  check.algorithms = {"RS256"};
  auto claims = VerifyIdToken(ec256_->Sign("ES256", Claims()), Keys(), check);
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().message(),
            R"(oidc: id token signed with unsupported algorithm, expected ["RS256"] got "ES256")");
}

TEST_F(JwtTest, KeySetSkipsKeysThatCannotSignAndRefusesBrokenOnes) {
  json rsa = rsa_->PublicJwk();
  json oct = {{"kty", "oct"}, {"kid", "hmac"}, {"k", "c2VjcmV0"}};
  // The same RSA key under another "use" and kid. Its numbers are valid, so only "use" can be the
  // reason it is left out.
  json enc = rsa;
  enc["use"] = "enc";
  enc["kid"] = "enc-1";
  auto keys = ParseKeySet(json{{"keys", {oct, enc, rsa}}}.dump());
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->keys.size(), 1u);
  EXPECT_EQ(keys->keys[0].kid, "rsa-1");

  // A point that is not on the curve must not become a key.
  json off_curve = ec256_->PublicJwk();
  // Flipping the lowest bit of y keeps the coordinate at 32 bytes, so length checks still pass and
  // only the curve equation can fail.
  std::string y = *Base64UrlDecode(off_curve["y"].get<std::string>());
  y.back() = char(y.back() ^ 1);
  off_curve["y"] = Base64UrlEncode(y);
  auto bad = ParseKeySet(json{{"keys", {off_curve}}}.dump());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "oidc: invalid EC key: the point is not on the curve");

  // Unlike the "oct" and "enc" keys above, an RSA signing key that lacks a member makes the parse
  // fail instead of being skipped.
  json no_modulus = rsa;
  no_modulus.erase("n");
  auto broken = ParseKeySet(json{{"keys", {no_modulus}}}.dump());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), R"(oidc: invalid RSA key: missing "n")");

  // An object without "keys" is an error, not an empty key set.
  EXPECT_FALSE(ParseKeySet(R"({"nokeys": []})").ok());
}

}  // namespace
}  // namespace orbika::auth
