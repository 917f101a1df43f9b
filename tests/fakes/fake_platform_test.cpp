// Runs the fake platform executable and checks its OIDC issuer over real HTTPS
// with the test CA, the way the client will talk to it. Token checks decode
// and verify with OpenSSL here, independently of the fake's own code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using orbika::testing::BackgroundProcess;
using orbika::testing::ProcessOptions;
using orbika::testing::ReadFile;
using orbika::testing::RunProcess;
using orbika::testing::TempDir;
using orbika::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The test configuration names no client, so this has to equal the default client_id of
// FakeConfig.
constexpr char kClientId[] = "orbika-cluster-client";
constexpr char kRealmPath[] = "/realms/orbika-customer";
constexpr char kTokenPath[] = "/realms/orbika-customer/protocol/openid-connect/token";
constexpr char kAuthPath[] = "/realms/orbika-customer/protocol/openid-connect/auth";
constexpr char kCertsPath[] = "/realms/orbika-customer/protocol/openid-connect/certs";
constexpr char kDiscoveryPath[] = "/realms/orbika-customer/.well-known/openid-configuration";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes both the standard and the URL alphabet, padded or not, because the tests decode JWT parts
// and JWK numbers (URL form) as well as certificates (standard form). Padding is stripped first
// and then restored to a multiple of four, which the OpenSSL decoder requires.
std::string Base64Decode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  // The real length, taken while the padding is off: 43 characters give 43 * 3 / 4 = 32 bytes. The
  // decoder writes whole blocks, here 33 bytes, and counts the padding as zero bytes, so the
  // output is cut to this length at the end.
  size_t data_len = s.size() * 3 / 4;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // Records a failure but does not stop, so the caller still gets a string of the computed length.
  EXPECT_GE(n, 0) << "not base64: " << s;
  out.resize(data_len);
  return out;
}

// The extra byte is for the NUL that the OpenSSL encoder appends. One input byte needs 4 * ((1 +
// 2) / 3) + 1 = 5 bytes of room and returns n = 4, to which the string is then cut.
std::string Base64Encode(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64UrlEncode(const std::string& data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The PKCE challenge for a verifier: its SHA-256 digest in unpadded base64url. The 32 bytes encode
// to 44 characters, the last of them padding, so the result has 43.
std::string S256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64UrlEncode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Leaves the unreserved URL characters alone and escapes the rest byte by byte, so '+' (0x2B)
// becomes %2B and cannot be read as a space in a form.
std::string PercentEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and the shifts below need a
  // value from 0 to 255 to index the digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Undoes form encoding, in which '+' stands for a space; a literal plus has to arrive as %2B. An
// escape cut off at the end, such as "%2", is copied as it stands.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Because a map holds a name once, this cannot write a repeated parameter; the test for repeated
// parameters spells out its body by hand.
std::string FormEncode(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k) + "=" + PercentEncode(v);
  }
  return out;
}

// Query parameters of a redirect target, decoded.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  // Gathering into a map would hide a repeated name, so each insertion is checked and a repetition
  // fails the test.
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string query = url.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // Without '=' this is npos: the whole pair is then the name and the value is empty.
    size_t eq = pair.find('=');
    EXPECT_TRUE(out.emplace(PercentDecode(pair.substr(0, eq)),
                            eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1)))
                    .second)
        << "repeated parameter in " << url;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// A token split into its parts. signing_input keeps the text exactly as received, since the
// signature covers those bytes and dumping the parsed JSON again could order or space them
// differently.
struct Jwt {
  Json header;
  Json claims;
  std::string signing_input;
  std::string signature;
};

// The first and last dots bound the claims. A token without dots, or with one, makes both searches
// agree; that fails the test and returns an empty Jwt. An unsigned token ends in its second dot,
// so its signature decodes to an empty string.
Jwt Decode(const std::string& token) {
  Jwt jwt;
  auto a = token.find('.');
  auto b = token.rfind('.');
  EXPECT_NE(a, b) << "not a compact JWS: " << token;
  if (a == std::string::npos || a == b) return jwt;
  jwt.header = Json::parse(Base64Decode(token.substr(0, a)));
  jwt.claims = Json::parse(Base64Decode(token.substr(a + 1, b - a - 1)));
  jwt.signing_input = token.substr(0, b);
  jwt.signature = Base64Decode(token.substr(b + 1));
  return jwt;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds a public key from the modulus and exponent of a JWK, which are big-endian byte strings in
// base64url. If OpenSSL cannot build the key, the result holds null, which JwksKeySignsTheIdTokens
// checks for.
PKey RsaKeyFromJwk(const Json& jwk) {
  std::string n = Base64Decode(jwk.at("n").get<std::string>());
  std::string e = Base64Decode(jwk.at("e").get<std::string>());
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  // The builder refers to the two numbers until this call copies them into params, so they must
  // not be freed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return PKey(key, EVP_PKEY_free);
}

// Checks the signature as RS256 whatever the token's own header claims, so a token with alg "none"
// or "HS256" fails here instead of choosing how it is verified.
bool VerifyRs256(EVP_PKEY* key, const Jwt& jwt) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so it is
  // compared with 1 rather than used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(jwt.signature.data()), jwt.signature.size(),
                          reinterpret_cast<const unsigned char*>(jwt.signing_input.data()),
                          jwt.signing_input.size()) == 1;
}

// Users of the test configuration: one per fault switch besides the plain ones.
const Json kConfig = Json::parse(R"({
  "users": [
    {"username": "alice", "password": "wonder+land&co", "sub": "sub-alice", "email": "alice@acme.example",
     "groups": ["acme", "beta"]},
    {"username": "bob", "password": "builder", "omit_refresh_token": true},
    {"username": "carol", "password": "carol-pw", "omit_id_token": true},
    {"username": "f-expired", "password": "pw", "id_token_fault": "expired"},
    {"username": "f-audience", "password": "pw", "id_token_fault": "wrong_audience"},
    {"username": "f-issuer", "password": "pw", "id_token_fault": "wrong_issuer"},
    {"username": "f-none", "password": "pw", "id_token_fault": "alg_none"},
    {"username": "f-tampered", "password": "pw", "id_token_fault": "tampered"},
    {"username": "f-hs256", "password": "pw", "id_token_fault": "hs256"},
    {"username": "f-nbf", "password": "pw", "id_token_fault": "not_before_future"}
  ],
  "approve_user": "alice",
  "access_token_lifetime_seconds": 120,
  "id_token_lifetime_seconds": 240
})");

// Starts a server process of its own for each test, with a fresh directory and configuration. A
// test may therefore patch the configuration or use up tokens without affecting the others.
class FakePlatformTest : public ::testing::Test {
 protected:
  // Writes the configuration, starts the server, waits until it reports its port and then sets up
  // a client that trusts the CA the server has made.
  void SetUp() override {
    WriteFile(dir_ / "config.json", kConfig.dump());
    // The TLS directory starts empty: the fake makes its own CA there.
    std::string tls = dir_ / "tls";
    // The arguments after the command become $0 to $3: the executable, the TLS directory, the
    // configuration and the log file. The shell is there for the redirection of standard error,
    // and exec replaces it with the server, so the process held in server_ is the server itself.
    std::string command = std::string("exec \"$0\" --tls-dir \"$1\" --config \"$2\" 2>\"$3\"");
    server_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "sh", "-c", command, ORBIKA_FAKE_PLATFORM, tls, dir_ / "config.json", dir_ / "server.log"});
    // No port is passed to the server; the one it listens on is taken from this line. The line
    // also shows that the CA file, which the client needs below, can be expected to exist.
    auto port = server_->WaitForLine("listening on ", std::chrono::seconds(60));
    ASSERT_TRUE(port.has_value()) << ReadFile(dir_ / "server.log");
    port_ = *port;
    host_ = "authn.localhost:" + port_;
    issuer_ = "https://" + host_ + kRealmPath;
    // Connects by address, while the Host header sent with the requests picks the service. The
    // names under localhost thus need no resolving here.
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", std::stoi(port_));
    client_->set_ca_cert_path(tls + "/ca.pem");
    client_->enable_server_certificate_verification(true);
    // Paths are sent exactly as the tests encode them.
    client_->set_url_encode(false);
  }

  // An empty host stands for the issuer; another value asks the same server as a different
  // service.
  httplib::Result Get(const std::string& path, const std::string& host = "") {
    return client_->Get(path, {{"Host", host.empty() ? host_ : host}});
  }
  httplib::Result PostForm(const std::string& body, httplib::Headers headers = {}) {
    headers.emplace("Host", host_);
    return client_->Post(kTokenPath, headers, body, "application/x-www-form-urlencoded");
  }
  httplib::Result Token(std::map<std::string, std::string> params, httplib::Headers headers = {}) {
    return PostForm(FormEncode(params), std::move(headers));
  }
  // Asks for both scopes, so the answer carries an ID token and a refresh token unless a fault
  // switch leaves one out.
  httplib::Result PasswordGrant(const std::string& user, const std::string& password) {
    return Token({{"grant_type", "password"},
                  {"client_id", kClientId},
                  {"username", user},
                  {"password", password},
                  {"scope", "openid offline_access"}});
  }
  // Without form_client the body does not name the client, so the Authorization header, if there
  // is one, has to identify it.
  httplib::Result Refresh(const std::string& refresh_token, httplib::Headers headers = {}, bool form_client = true) {
    std::map<std::string, std::string> params{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
    if (form_client) params["client_id"] = kClientId;
    return Token(params, std::move(headers));
  }
  // Sends a merge patch: keys that are not mentioned keep their values, and the change lasts for
  // the rest of the test. Returns the whole configuration that results.
  Json PatchConfig(const Json& patch) {
    auto res = client_->Patch("/_fake/config", {{"Host", host_}}, patch.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? Json::parse(res->body) : Json();
  }
  // The key as the issuer publishes it, so that signatures are checked the way a client would
  // check them.
  PKey PublishedKey() {
    auto res = Get(kCertsPath);
    EXPECT_TRUE(res && res->status == 200);
    return RsaKeyFromJwk(Json::parse(res->body).at("keys").at(0));
  }

  // The query of the redirect for an authorization request with the default
  // good parameters changed by `changes` (an empty value removes one).
  std::optional<std::map<std::string, std::string>> Authorize(const std::map<std::string, std::string>& changes,
                                                              int* status = nullptr) {
    std::map<std::string, std::string> params{{"client_id", kClientId},
                                              {"code_challenge", S256(verifier_)},
                                              {"code_challenge_method", "S256"},
                                              {"redirect_uri", redirect_uri_},
                                              {"response_type", "code"},
                                              {"scope", "openid offline_access"},
                                              {"state", state_}};
    // Works on the good parameters, so a case differs from a valid request in just what it names.
    for (const auto& [k, v] : changes) {
      if (v.empty())
        params.erase(k);
      else
        params[k] = v;
    }
    // curl, because the library client decodes the Location header it receives.
    auto curl =
        RunProcess({"curl", "-sS", "--cacert", dir_ / "tls/ca.pem", "-o", "/dev/null", "-w",
                    "%{http_code} %header{location}", "https://" + host_ + kAuthPath + "?" + FormEncode(params)});
    EXPECT_EQ(curl.exit_code, 0) << curl.err;
    auto space = curl.out.find(' ');
    if (curl.exit_code != 0 || space == std::string::npos) return std::nullopt;
    // Set before the check for 302, so a caller can learn of a 400 although no query is returned.
    if (status) *status = std::stoi(curl.out.substr(0, space));
    if (curl.out.substr(0, space) != "302") return std::nullopt;
    std::string location = curl.out.substr(space + 1);
    // The answer must go to the redirect URI that was asked for, with its parameters starting
    // right after it.
    std::string target = params.count("redirect_uri") ? params["redirect_uri"] : "";
    EXPECT_EQ(location.rfind(target + "?", 0), 0u) << location;
    return QueryOf(location);
  }

  // Declared first and so destroyed last, after the client and the server that uses the files in
  // it.
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> server_;
  std::unique_ptr<httplib::SSLClient> client_;
  std::string port_, host_, issuer_;
  // 43 characters of the unreserved set, as a client makes them; the state
  // has the characters of standard base64 that need escaping in a URL.
  const std::string verifier_ = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string state_ = "a+b/c==";
  const std::string redirect_uri_ = "http://localhost:8000";
};

// Checks the metadata a client relies on to find the endpoints, then that neither another host nor
// another realm gets the same document.
TEST_F(FakePlatformTest, DiscoveryDescribesTheIssuer) {
  auto res = Get(kDiscoveryPath);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("application/json"));
  Json doc = Json::parse(res->body);
  EXPECT_EQ(doc["issuer"], issuer_);
  EXPECT_EQ(doc["authorization_endpoint"], issuer_ + "/protocol/openid-connect/auth");
  EXPECT_EQ(doc["token_endpoint"], issuer_ + "/protocol/openid-connect/token");
  EXPECT_EQ(doc["jwks_uri"], issuer_ + "/protocol/openid-connect/certs");
  EXPECT_EQ(doc["id_token_signing_alg_values_supported"], Json::array({"RS256"}));
  EXPECT_EQ(doc["code_challenge_methods_supported"], Json::array({"S256"}));
  EXPECT_EQ(doc["response_types_supported"], Json::array({"code"}));
  for (const char* grant : {"authorization_code", "password", "refresh_token"}) {
    EXPECT_THAT(doc["grant_types_supported"], ::testing::Contains(grant));
  }
  for (const char* scope : {"openid", "offline_access"}) {
    EXPECT_THAT(doc["scopes_supported"], ::testing::Contains(scope));
  }
  EXPECT_TRUE(doc["subject_types_supported"].is_array());
  EXPECT_TRUE(doc["token_endpoint_auth_methods_supported"].is_array());

  // Other hosts and other paths are JSON 404s.
  for (auto [host, path] : {std::pair<std::string, std::string>{"kcp-nope.localhost:" + port_, kDiscoveryPath},
                            {"127.0.0.1:" + port_, kDiscoveryPath},
                            {"x.authn.localhost:" + port_, kDiscoveryPath},
                            {host_, "/realms/other/.well-known/openid-configuration"}}) {
    // The hosts are an unknown service, the bare address and a name with an extra label before
    // "authn", so neither a default service nor a match on the end of the name would pass.
    auto other = Get(path, host);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404) << host << path;
    EXPECT_TRUE(Json::parse(other->body).contains("error")) << other->body;
  }
}

// Follows the chain a client depends on: the published key is well formed, agrees with its
// certificate and verifies both the ID token and the access token.
TEST_F(FakePlatformTest, JwksKeySignsTheIdTokens) {
  auto res = Get(kCertsPath);
  ASSERT_TRUE(res && res->status == 200);
  Json keys = Json::parse(res->body).at("keys");
  ASSERT_EQ(keys.size(), 1u);
  Json jwk = keys[0];
  EXPECT_EQ(jwk["kty"], "RSA");
  EXPECT_EQ(jwk["alg"], "RS256");
  EXPECT_EQ(jwk["use"], "sig");
  ASSERT_TRUE(jwk["kid"].is_string());
  EXPECT_FALSE(jwk["kid"].get<std::string>().empty());
  for (const char* member : {"n", "e"}) {
    std::string v = jwk[member].get<std::string>();
    EXPECT_EQ(v.find_first_of("+/="), std::string::npos) << member << " is not unpadded base64url";
  }
  // 256 bytes are a 2048-bit modulus; a leading zero byte, which a JWK must not have, would make
  // it 257.
  EXPECT_EQ(Base64Decode(jwk["n"]).size(), 256u);
  PKey key = RsaKeyFromJwk(jwk);
  ASSERT_NE(key.get(), nullptr);

  // The x5c certificate carries the same key.
  ASSERT_EQ(jwk["x5c"].size(), 1u);
  std::string der = Base64Decode(jwk["x5c"][0].get<std::string>());
  // d2i_X509 moves the pointer it is given past the data it has read, so it gets one of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  ASSERT_NE(cert.get(), nullptr);
  // 1 means equal; a mismatch gives 0 and keys that cannot be compared give a negative value.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);

  auto token = PasswordGrant("alice", "wonder+land&co");
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 200) << token->body;
  Json body = Json::parse(token->body);
  EXPECT_EQ(body["token_type"], "Bearer");
  // The configuration sets 120 seconds for access tokens and 240 for ID tokens. As the two differ,
  // a lifetime taken from the wrong setting shows up here or in the claims below.
  EXPECT_EQ(body["expires_in"], 120);
  EXPECT_EQ(body["scope"], "openid offline_access");
  EXPECT_EQ(token->get_header_value("Cache-Control"), "no-store");

  Jwt id = Decode(body["id_token"]);
  EXPECT_EQ(id.header["alg"], "RS256");
  EXPECT_EQ(id.header["kid"], jwk["kid"]);
  EXPECT_TRUE(VerifyRs256(key.get(), id));
  int64_t now = Now();
  EXPECT_EQ(id.claims["iss"], issuer_);
  EXPECT_EQ(id.claims["aud"], kClientId);
  EXPECT_EQ(id.claims["sub"], "sub-alice");
  EXPECT_EQ(id.claims["preferred_username"], "alice");
  EXPECT_EQ(id.claims["email"], "alice@acme.example");
  EXPECT_EQ(id.claims["groups"], Json::array({"acme", "beta"}));
  EXPECT_EQ(id.claims["exp"].get<int64_t>() - id.claims["iat"].get<int64_t>(), 240);
  // Server and test read the same clock, and one second of slack covers the rounding.
  EXPECT_LE(id.claims["iat"].get<int64_t>(), now + 1);
  EXPECT_GT(id.claims["exp"].get<int64_t>(), now);

  // The access token is checkable the same way, for the services behind it.
  Jwt access = Decode(body["access_token"]);
  EXPECT_TRUE(VerifyRs256(key.get(), access));
  EXPECT_EQ(access.claims["iss"], issuer_);
  EXPECT_EQ(access.claims["preferred_username"], "alice");
  EXPECT_EQ(access.claims["exp"].get<int64_t>() - access.claims["iat"].get<int64_t>(), 120);
}

// Runs the code flow through to tokens and checks that a code is bound to its verifier and its
// redirect URI and works once.
TEST_F(FakePlatformTest, AuthorizationCodeWithPkce) {
  // Fetches a new code on each call. The state holds '+', '/' and '=', so getting it back
  // unchanged also shows that the redirect is escaped properly.
  auto code_for = [&]() -> std::string {
    auto query = Authorize({});
    if (!query) return "";
    EXPECT_EQ((*query)["state"], state_);
    EXPECT_FALSE((*query)["code"].empty());
    return (*query)["code"];
  };
  // Identifies the client by Basic authentication with an empty secret, the client id followed by
  // a colon, instead of the client_id field the other grants use.
  auto exchange = [&](const std::string& code, const std::string& verifier, const std::string& redirect) {
    return Token(
        {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}, {"redirect_uri", redirect}},
        {{"Authorization", "Basic " + Base64Encode(std::string(kClientId) + ":")}});
  };
  auto expect_invalid_grant = [](const httplib::Result& res, const std::string& what) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << what << ": " << res->body;
    EXPECT_EQ(Json::parse(res->body)["error"], "invalid_grant") << what;
  };

  // 43 characters is the shortest length PKCE allows, so this verifier is refused for not matching
  // and not for its form.
  std::string other_verifier(43, 'x');
  // Each of the two refusals gets a fresh code, so neither can be put down to a code that was
  // already used.
  expect_invalid_grant(exchange(code_for(), other_verifier, redirect_uri_), "wrong verifier");
  expect_invalid_grant(exchange(code_for(), verifier_, "http://localhost:8001"), "other redirect_uri");

  std::string code = code_for();
  auto good = exchange(code, verifier_, redirect_uri_);
  ASSERT_TRUE(good);
  ASSERT_EQ(good->status, 200) << good->body;
  Json body = Json::parse(good->body);
  EXPECT_EQ(body["scope"], "openid offline_access");
  EXPECT_FALSE(body["refresh_token"].get<std::string>().empty());
  Jwt id = Decode(body["id_token"]);
  EXPECT_EQ(id.claims["preferred_username"], "alice");
  EXPECT_TRUE(VerifyRs256(PublishedKey().get(), id));

  // The same request that has just succeeded, so the reuse of the code is the one thing left to
  // refuse.
  expect_invalid_grant(exchange(code, verifier_, redirect_uri_), "code used twice");
}

// Checks which errors may travel to the redirect URI. Until the client and its redirect URI are
// accepted, the error has to be answered directly, or the endpoint would send browsers to an
// address nobody vouched for.
TEST_F(FakePlatformTest, AuthorizationRefusesBadRequests) {
  struct Case {
    std::map<std::string, std::string> changes;
    int status;  // 400: answered directly; 302: error redirect
    std::string error;
    bool state_echoed;
  };
  // Each case changes one parameter of a good request; an empty value removes it. The refused
  // redirect URIs are a foreign host, one that already has a query, and one whose host merely
  // begins with "localhost".
  const Case cases[] = {
      {{{"client_id", "someone-else"}}, 400, "invalid_client", false},
      {{{"redirect_uri", "https://evil.example/callback"}}, 400, "invalid_request", false},
      {{{"redirect_uri", "http://localhost:8000/?next=x"}}, 400, "invalid_request", false},
      {{{"redirect_uri", "http://localhost.evil.example:8000"}}, 400, "invalid_request", false},
      {{{"response_type", "token"}}, 302, "unsupported_response_type", true},
      {{{"scope", "profile offline_access"}}, 302, "invalid_scope", true},
      {{{"code_challenge", ""}}, 302, "invalid_request", true},
      {{{"code_challenge_method", "plain"}}, 302, "invalid_request", true},
      {{{"state", ""}}, 302, "invalid_request", false},
  };
  for (const auto& c : cases) {
    std::string label = c.changes.begin()->first + "=" + c.changes.begin()->second;
    // Starts at 0, which is no HTTP status, so a request that got no answer cannot pass as the
    // expected one.
    int status = 0;
    auto query = Authorize(c.changes, &status);
    EXPECT_EQ(status, c.status) << label;
    if (c.status == 302) {
      ASSERT_TRUE(query) << label;
      EXPECT_EQ((*query)["error"], c.error) << label;
      EXPECT_EQ(query->count("code"), 0u) << label;
      // Without a state in the request there must be none in the answer, not even an empty one.
      EXPECT_EQ(query->count("state"), c.state_echoed ? 1u : 0u) << label;
      if (c.state_echoed) {
        EXPECT_EQ((*query)["state"], state_) << label;
      }
    }
  }
  // The redirect URI forms a loopback client uses are accepted.
  for (const char* uri : {"http://127.0.0.1:53123", "http://localhost:8000/callback"}) {
    // Neither the address form, nor the port, nor an added path may stand in the way, since a
    // native client often picks its port at run time.
    auto query = Authorize({{"redirect_uri", uri}});
    ASSERT_TRUE(query) << uri;
    EXPECT_EQ(query->count("code"), 1u) << uri;
  }
}

TEST_F(FakePlatformTest, PasswordGrantChecksCredentials) {
  auto good = PasswordGrant("alice", "wonder+land&co");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200) << good->body;

  // The first wrong password is what remains of the right one if its '+' is decoded to a space
  // once too often. An unknown user gets the same answer as a wrong password, so the reply does
  // not tell which names exist.
  for (auto [user, password] : {std::pair{"alice", "wonder land&co"}, {"alice", ""}, {"mallory", "wonder+land&co"}}) {
    auto bad = PasswordGrant(user, password);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401) << user;
    EXPECT_EQ(Json::parse(bad->body),
              Json({{"error", "invalid_grant"}, {"error_description", "Invalid user credentials"}}));
  }
  // A password that is missing is a malformed request and gives 400, while the empty one above is
  // a wrong credential and gives 401.
  auto missing = Token({{"grant_type", "password"}, {"client_id", kClientId}, {"username", "alice"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(Json::parse(missing->body)["error"], "invalid_request");
}

// Checks that using a refresh token replaces it, and what happens when the issuer hands out no
// replacement.
TEST_F(FakePlatformTest, RefreshRotatesTheRefreshToken) {
  auto login = PasswordGrant("alice", "wonder+land&co");
  ASSERT_TRUE(login && login->status == 200);
  std::string first = Json::parse(login->body)["refresh_token"];

  auto renewed = Refresh(first);
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->status, 200) << renewed->body;
  Json body = Json::parse(renewed->body);
  std::string second = body["refresh_token"];
  EXPECT_NE(second, first);
  EXPECT_EQ(body["scope"], "openid offline_access");
  EXPECT_TRUE(VerifyRs256(PublishedKey().get(), Decode(body["id_token"])));

  // A spent token and one that was never issued get the same bare answer, without a description.
  for (const std::string& dead : {first, std::string("never-issued")}) {
    auto refused = Refresh(dead);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json::parse(refused->body), Json({{"error", "invalid_grant"}}));
  }
  // Works after the spent token was presented again, so that attempt has not revoked its
  // successor.
  auto again = Refresh(second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;

  // Without new refresh tokens, a refresh keeps the old one usable.
  auto bob = PasswordGrant("bob", "builder");
  ASSERT_TRUE(bob && bob->status == 200);
  EXPECT_FALSE(Json::parse(bob->body).contains("refresh_token"));
  auto carol = PasswordGrant("carol", "carol-pw");
  ASSERT_TRUE(carol && carol->status == 200);
  Json carol_body = Json::parse(carol->body);
  EXPECT_FALSE(carol_body.contains("id_token"));
  // Carol has no refresh-token switch of her own, so the global one applies to her. It is set
  // after her login because a login under it would give her no token to refresh.
  PatchConfig({{"omit_refresh_token", true}});
  std::string carol_refresh = carol_body["refresh_token"];
  // Twice with the same token: a single success would not show that the first use left it valid.
  for (int i = 0; i < 2; ++i) {
    auto kept = Refresh(carol_refresh);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200) << kept->body;
    EXPECT_FALSE(Json::parse(kept->body).contains("refresh_token"));
  }
}

// Tries the accepted client-authentication styles against requests that name the client in the
// header, in the form, in both or in neither.
TEST_F(FakePlatformTest, ClientAuthenticationStyles) {
  const std::string basic = "Basic " + Base64Encode(std::string(kClientId) + ":");
  auto login = PasswordGrant("alice", "wonder+land&co");
  ASSERT_TRUE(login && login->status == 200);
  std::string refresh = Json::parse(login->body)["refresh_token"];

  // Refused attempts must not use up the refresh token.
  struct Attempt {
    const char* mode;
    bool basic_header;
    bool form_client;
    int status;
  };
  // The order matters, as one refresh token is carried through the list. A success that follows a
  // refusal shows that the refusal left the token usable. In "form" mode a Basic header is refused
  // even if the form names the client as well.
  const Attempt attempts[] = {
      {"form", true, false, 401},  {"form", true, true, 401},  {"form", false, true, 200}, {"basic", false, true, 401},
      {"basic", true, false, 200}, {"any", false, false, 401}, {"any", true, false, 200},  {"any", false, true, 200},
  };
  for (const auto& a : attempts) {
    PatchConfig({{"require_client_auth", a.mode}});
    httplib::Headers headers;
    if (a.basic_header) headers.emplace("Authorization", basic);
    auto res = Refresh(refresh, headers, a.form_client);
    std::string label = std::string(a.mode) + (a.basic_header ? " basic" : "") + (a.form_client ? " form" : "");
    ASSERT_TRUE(res) << label;
    // Stops the test on a mismatch, because the following attempts need the token from this
    // answer.
    ASSERT_EQ(res->status, a.status) << label << ": " << res->body;
    if (a.status == 200) {
      // The token just sent is spent now; the next attempt has to use its replacement.
      refresh = Json::parse(res->body)["refresh_token"];
    } else {
      EXPECT_EQ(Json::parse(res->body)["error"], "invalid_client") << label;
    }
    // In the two strict modes the body must be exactly this, with no description; for "any" just
    // the error code is checked.
    if (a.status == 401 && std::string(a.mode) != "any") {
      EXPECT_EQ(Json::parse(res->body), Json({{"error", "invalid_client"}})) << label;
    }
  }

  PatchConfig({{"require_client_auth", "any"}});
  const std::string with_secret = "Basic " + Base64Encode(std::string(kClientId) + ":s3cret");
  const std::string other_client = "Basic " + Base64Encode("other-client:");
  // A secret the client does not have, another client and a scheme other than Basic. The form
  // names no client, so nothing can make up for the bad header.
  for (const std::string& header : {with_secret, other_client, std::string("Bearer abc")}) {
    auto res = Refresh(refresh, {{"Authorization", header}}, false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << header;
    // Looks for "Basic" at position 0. A missing header reads as an empty string, gives npos and
    // fails.
    EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic", 0), 0u) << header;
  }
}

// Logs in as one user per fault and checks that the token is spoilt in the intended way and
// otherwise still plausible, so that a client refusing it does so for the right reason.
TEST_F(FakePlatformTest, FaultSwitchesSpoilTheIdToken) {
  PKey key = PublishedKey();
  // Taken before the tokens are issued; the checks for exp and nbf below compare against it.
  int64_t now = Now();
  struct Case {
    const char* user;
    bool signature_valid;
    std::function<void(const Jwt&)> check;
  };
  // Where signature_valid is true the claims alone are wrong, so checking the signature would not
  // catch the fault. The others must fail verification with the published key.
  const Case cases[] = {
      {"alice", true,
       [&](const Jwt& t) {
         EXPECT_EQ(t.claims["iss"], issuer_);
         EXPECT_EQ(t.claims["aud"], kClientId);
       }},
      {"f-expired", true, [&](const Jwt& t) { EXPECT_LT(t.claims["exp"].get<int64_t>(), now); }},
      {"f-audience", true,
       [&](const Jwt& t) {
         EXPECT_NE(t.claims["aud"], kClientId);
         EXPECT_EQ(t.claims["iss"], issuer_);
       }},
      {"f-issuer", true,
       [&](const Jwt& t) {
         EXPECT_NE(t.claims["iss"], issuer_);
         EXPECT_EQ(t.claims["aud"], kClientId);
       }},
      {"f-none", false,
       [&](const Jwt& t) {
         EXPECT_EQ(t.header["alg"], "none");
         EXPECT_TRUE(t.signature.empty());
       }},
      {"f-tampered", false,
       [&](const Jwt& t) {
         EXPECT_EQ(t.header["alg"], "RS256");
         // Still the size of a signature by the 2048-bit key, so the token looks right until it is
         // verified.
         EXPECT_EQ(t.signature.size(), 256u);
       }},
      {"f-hs256", false, [&](const Jwt& t) { EXPECT_EQ(t.header["alg"], "HS256"); }},
      {"f-nbf", true,
       [&](const Jwt& t) {
         // The fault puts nbf 600 seconds ahead, and 300 leaves ample room for a slow run. The
         // normal lifetime of 240 would end before that, so exp has to lie beyond nbf for the
         // token to be merely early and not expired as well.
         EXPECT_GT(t.claims["nbf"].get<int64_t>(), now + 300);
         EXPECT_GT(t.claims["exp"].get<int64_t>(), t.claims["nbf"].get<int64_t>());
       }},
  };
  for (const auto& c : cases) {
    auto res = PasswordGrant(c.user, c.user == std::string("alice") ? "wonder+land&co" : "pw");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << c.user << ": " << res->body;
    Json body = Json::parse(res->body);
    Jwt id = Decode(body["id_token"]);
    SCOPED_TRACE(c.user);
    EXPECT_EQ(VerifyRs256(key.get(), id), c.signature_valid);
    // Tests for a prefix, not equality, so a name with something appended by tampering passes too.
    EXPECT_EQ(id.claims["preferred_username"].get<std::string>().rfind(c.user, 0), 0u);
    c.check(id);
    // Only the ID token is spoilt.
    EXPECT_TRUE(VerifyRs256(key.get(), Decode(body["access_token"])));
  }

  // The global switch applies to users without their own.
  PatchConfig({{"id_token_fault", "wrong_audience"}});
  auto res = PasswordGrant("alice", "wonder+land&co");
  ASSERT_TRUE(res && res->status == 200);
  // Alice got a good token in the loop above, so the difference comes from the patched global
  // switch.
  EXPECT_NE(Decode(Json::parse(res->body)["id_token"]).claims["aud"], kClientId);
}

// Checks the counters, their reset and the request log.
TEST_F(FakePlatformTest, StatsCountRequestsPerPath) {
  auto reset = client_->Post("/_fake/reset-stats", {{"Host", host_}}, "", "text/plain");
  ASSERT_TRUE(reset && reset->status == 200);
  ASSERT_TRUE(Get(kDiscoveryPath));
  ASSERT_TRUE(Get(kDiscoveryPath));
  ASSERT_TRUE(Get(kCertsPath));
  // Refused with 401, yet it counts as a request. It also leaves a line in the log for the checks
  // at the end.
  ASSERT_TRUE(PasswordGrant("alice", "nope"));
  auto stats = Get("/_fake/stats");
  ASSERT_TRUE(stats && stats->status == 200);
  // 2 + 1 + 1 = 4: the control requests are not counted, neither the reset before nor this one.
  // The refused login adds nothing to the grants.
  EXPECT_EQ(Json::parse(stats->body), Json({{"total", 4},
                                            {"paths", {{kDiscoveryPath, 2}, {kCertsPath, 1}, {kTokenPath, 1}}},
                                            {"grants", Json::object()}}));

  reset = client_->Post("/_fake/reset-stats", {{"Host", host_}}, "", "text/plain");
  ASSERT_TRUE(reset);
  stats = Get("/_fake/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(Json::parse(stats->body), Json({{"total", 0}, {"paths", Json::object()}, {"grants", Json::object()}}));

  // One line per request on standard error, with no secrets in it.
  std::string log = ReadFile(dir_ / "server.log");
  // The line break right after the status makes sure that nothing else follows on the line.
  EXPECT_THAT(log, HasSubstr("POST " + host_ + " " + kTokenPath + " 401\n"));
  EXPECT_THAT(log, HasSubstr("GET " + host_ + " " + kCertsPath + " 200\n"));
  // This is the password sent with the refused login above.
  EXPECT_THAT(log, Not(HasSubstr("nope")));
}

// Sends malformed token requests, a wrong method and a bad patch, and checks that the answers are
// JSON errors and the server goes on working.
TEST_F(FakePlatformTest, BadInputGetsJsonErrors) {
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string error;
  };
  const std::string client = std::string("client_id=") + kClientId;
  // In order: a wrong content type, a broken escape, a repeated parameter, an unsupported grant,
  // no grant at all, an unknown code and raw bytes. The last names no client and is answered with
  // invalid_client, while the request that lacks just its grant type gets invalid_request.
  const Case cases[] = {
      {"application/json", R"({"grant_type":"password"})", 400, "invalid_request"},
      {"application/x-www-form-urlencoded", "grant_type=password&" + client + "&username=%zz", 400, "invalid_request"},
      {"application/x-www-form-urlencoded", "grant_type=password&grant_type=refresh_token&" + client, 400,
       "invalid_request"},
      {"application/x-www-form-urlencoded", "grant_type=client_credentials&" + client, 400, "unsupported_grant_type"},
      {"application/x-www-form-urlencoded", client, 400, "invalid_request"},
      {"application/x-www-form-urlencoded", "grant_type=authorization_code&" + client + "&code=nope", 400,
       "invalid_grant"},
      {"application/x-www-form-urlencoded", std::string("\xff\xfe=\x01", 4), 401, "invalid_client"},
  };
  for (const auto& c : cases) {
    // Posts directly and not through PostForm, which would fix the content type.
    auto res = client_->Post(kTokenPath, {{"Host", host_}}, c.body, c.content_type.c_str());
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body << ": " << res->body;
    EXPECT_EQ(Json::parse(res->body)["error"], c.error) << c.body;
  }
  auto wrong_method = Get(kTokenPath);
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_TRUE(Json::parse(wrong_method->body).contains("error"));

  // A bad configuration patch is refused and changes nothing.
  auto patch =
      client_->Patch("/_fake/config", {{"Host", host_}}, R"({"id_token_fault":"sometimes"})", "application/json");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 400);
  // The message has to name the offending key, so that whoever wrote the patch can find it.
  EXPECT_THAT(Json::parse(patch->body)["error_description"].get<std::string>(), HasSubstr("id_token_fault"));
  auto config = Get("/_fake/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(Json::parse(config->body)["id_token_fault"], "none");

  // Still serving.
  auto after = PasswordGrant("alice", "wonder+land&co");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The signal is sent three seconds after the start. Signal 0 means the process was not killed by
// it, and exit code 0 that it handled the signal and shut down normally.
TEST(FakePlatformProcess, StopsCleanlyOnSigterm) {
  TempDir dir;
  ProcessOptions options;
  options.signal_after = std::make_pair(std::chrono::milliseconds(3000), SIGTERM);
  auto result = RunProcess({ORBIKA_FAKE_PLATFORM, "--tls-dir", dir / "tls"}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Checks that a bad command line or configuration ends the process with a message that names the
// cause, before it starts to serve.
TEST(FakePlatformProcess, RefusesBadFlagsAndConfig) {
  TempDir dir;
  // The key is misspelt on purpose and must match the message expected below. An ignored switch
  // would leave the fault off without anyone noticing.
  WriteFile(dir / "typo.json", R"({"users": [], "omit_refersh_token": true})");
  WriteFile(dir / "bad-approver.json", R"({"users": [{"username":"a","password":"b"}], "approve_user": "z"})");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The --user cases reach different checks in AddUser: "bob" has no colon, ":pw" has no name, and
  // "acme,,beta" splits into three parts with an empty one in the middle. Port 65535 is valid by
  // itself but leaves no number above it for the port that has to follow.
  const Case cases[] = {
      {{"--tls-dir", dir / "tls", "--state-dir", dir / "state"}, "--tls-dir and --state-dir exclude each other"},
      {{"--tls-dir", dir / "tls", "--no-object-store", "--object-store", dir / "store.json"},
       "--no-object-store and --object-store exclude each other"},
      {{"--state-dir", dir / "state", "--port", "65535"}, "no next port"},
      {{"--tls-dir", dir / "tls", "--user", "bob"}, "invalid --user bob"},
      {{"--tls-dir", dir / "tls", "--user", "bob:pw:acme,,beta"}, "an empty organization"},
      {{"--tls-dir", dir / "tls", "--user", ":pw"}, "invalid --user :pw"},
      {{"--tls-dir", dir / "tls", "--port", "70000"}, "invalid --port"},
      {{"--tls-dir", dir / "tls", "--frobnicate", "1"}, "unknown flag"},
      {{"--tls-dir", dir / "tls", "--config", dir / "typo.json"}, "unknown key \"omit_refersh_token\""},
      {{"--tls-dir", dir / "tls", "--config", dir / "bad-approver.json"}, "approve_user"},
      {{"--tls-dir", dir / "tls", "--config", dir / "missing.json"}, "cannot read config file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ORBIKA_FAKE_PLATFORM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = RunProcess(argv);
    EXPECT_NE(result.exit_code, 0) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    // Standard output carries the "listening on" line that SetUp waits for, so a refused start
    // must print nothing there that could pass for readiness.
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
