#include "s3/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/time.h"

namespace orbika::s3 {
namespace {

using std::chrono::system_clock;

// 2013-05-24T00:00:00Z, the moment of the published signing examples.
system_clock::time_point ExampleTime() { return system_clock::from_time_t(1369353600); }

const SigningCredentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

std::string HeaderValue(const net::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// The published examples of signed S3 requests (virtual-host style, region
// us-east-1): the signature depends on every part of the canonical request, so
// a fault in path, query, header or payload handling changes it.
TEST(SignV4Test, MatchesThePublishedExamples) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    net::Headers headers;
    std::string body;
    std::string signed_headers;
    std::string signature;
  };
  const Case cases[] = {
      {"get object with range",
       "GET",
       "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}},
       "",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"bucket sub-resource without value",
       "GET",
       "https://examplebucket.s3.amazonaws.com/?lifecycle",
       {},
       "",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list with unsorted query",
       "GET",
       "https://examplebucket.s3.amazonaws.com/?prefix=J&max-keys=2",
       {},
       "",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request request{c.method, c.url, c.headers, c.body};
    ASSERT_TRUE(SignV4(request, kExampleKeys, "us-east-1", "s3", ExampleTime()));
    EXPECT_EQ(HeaderValue(request, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature);
    EXPECT_EQ(HeaderValue(request, "X-Amz-Date"), "20130524T000000Z");
    EXPECT_EQ(HeaderValue(request, "Host"), "examplebucket.s3.amazonaws.com");
  }
}

TEST(SignV4Test, SessionTokenIsSentAndSignedAndOldAuthorizationReplaced) {
  net::Request request{"PUT", "https://localhost:8443/b/k", {{"Authorization", "stale"}}, "hello"};
  SigningCredentials keys = kExampleKeys;
  keys.session_token = "token-value";
  ASSERT_TRUE(SignV4(request, keys, "default", "s3", ExampleTime()));
  EXPECT_EQ(HeaderValue(request, "X-Amz-Security-Token"), "token-value");
  EXPECT_EQ(HeaderValue(request, "Host"), "localhost:8443");
  EXPECT_EQ(HeaderValue(request, "X-Amz-Content-Sha256"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  int authorizations = 0;
  for (const auto& [name, value] : request.headers) {
    if (name == "Authorization") {
      ++authorizations;
      EXPECT_NE(value.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
                std::string::npos)
          << value;
    }
  }
  EXPECT_EQ(authorizations, 1);
}

TEST(SignV4Test, DefaultPortIsLeftOutOfTheHostHeader) {
  net::Request request{"GET", "https://store.example:443/b", {}, ""};
  ASSERT_TRUE(SignV4(request, kExampleKeys, "r", "s3", ExampleTime()));
  EXPECT_EQ(HeaderValue(request, "Host"), "store.example");
}

TEST(UriEncodeTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UriEncode("a b+c%d?e#f//g~h", true), "a%20b%2Bc%25d%3Fe%23f//g~h");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("\xc3\xa9", false), "%C3%A9");
}

}  // namespace
}  // namespace orbika::s3
