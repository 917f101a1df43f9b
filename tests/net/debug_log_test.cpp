#include "net/debug_log.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::net {
namespace {

struct MaskCase {
  std::string input;
  std::string want;
};

class MaskSecretsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretsTest, MasksSecretValuesOnly) { EXPECT_EQ(MaskSecrets(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, MaskSecretsTest,
    ::testing::Values(
        // Form bodies: every secret name, other pairs untouched.
        MaskCase{"grant_type=password&username=ann&password=s3cr%3Dt&client_id=cli",
                 "grant_type=password&username=ann&password=<masked>&client_id=cli"},
        MaskCase{"code=abc&code_verifier=xyz&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb",
                 "code=<masked>&code_verifier=<masked>&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb"},
        MaskCase{"client_secret=cs&refresh_token=rt&token=t",
                 "client_secret=<masked>&refresh_token=<masked>&token=<masked>"},
        // Names are matched whole and case-insensitively; an empty value stays empty-masked.
        MaskCase{"codes=1&xcode=2&Password=p&token=", "codes=1&xcode=2&Password=<masked>&token=<masked>"},
        // JSON: string values of secret keys, at any depth, with escapes inside.
        MaskCase{
            R"({"access_token":"at","token_type":"Bearer","expires_in":300,"id_token":"e.y.j","refresh_token":"r\"t"})",
            R"({"access_token":"<masked>","token_type":"Bearer","expires_in":300,"id_token":"<masked>","refresh_token":"<masked>"})"},
        MaskCase{"{\n  \"users\": [{\"user\": {\"auth-provider\": {\"config\": {\"id-token\" : \"x\", "
                 "\"refresh-token\":\"y\", "
                 "\"client-id\": \"cli\"}}}}]\n}",
                 "{\n  \"users\": [{\"user\": {\"auth-provider\": {\"config\": {\"id-token\" : \"<masked>\", "
                 "\"refresh-token\":\"<masked>\", \"client-id\": \"cli\"}}}}]\n}"},
        // A secret name as a value, or a non-string value, is not a secret.
        MaskCase{R"({"kind":"Status","code":404,"reason":"token"})",
                 R"({"kind":"Status","code":404,"reason":"token"})"},
        MaskCase{R"({"name":"password","value":"visible"})", R"({"name":"password","value":"visible"})"},
        // A body cut short in the middle of a secret still hides it.
        MaskCase{R"({"password":"half-writ)", R"({"password":"<masked>")"},
        // Kubernetes Secrets: every value of data and stringData, wherever the
        // kind stands; lists and tables of them too; other kinds' data stays.
        MaskCase{R"({"apiVersion":"v1","data":{"access-key":"QUs=","secret-key":"c2s="},"kind":"Secret",)"
                 R"("metadata":{"name":"s3","labels":{"a":"b"}}})",
                 R"({"apiVersion":"v1","data":{"access-key":"<masked>","secret-key":"<masked>"},"kind":"Secret",)"
                 R"("metadata":{"name":"s3","labels":{"a":"b"}}})"},
        MaskCase{
            R"({"kind" : "Secret", "stringData" : {"password" : "p", "note" : "x\"y"}, "type":"Opaque"})",
            R"({"kind" : "Secret", "stringData" : {"password" : "<masked>", "note" : "<masked>"}, "type":"Opaque"})"},
        MaskCase{R"({"kind":"SecretList","items":[{"data":{"k":"dg=="},"metadata":{"name":"a"}}]})",
                 R"({"kind":"SecretList","items":[{"data":{"k":"<masked>"},"metadata":{"name":"a"}}]})"},
        MaskCase{R"({"kind":"Table","rows":[{"object":{"kind":"Secret","data":{"k":"dg=="}}}]})",
                 R"({"kind":"Table","rows":[{"object":{"kind":"Secret","data":{"k":"<masked>"}}}]})"},
        MaskCase{R"({"kind":"ConfigMap","data":{"k":"v"}})", R"({"kind":"ConfigMap","data":{"k":"v"}})"},
        MaskCase{R"({"kind":"Secret","data":{"k":"cut sh)", R"({"kind":"Secret","data":{"k":"<masked>")"},
        // The model service's instances: the Hugging Face token beside the endpoint token.
        MaskCase{R"({"hf_token":"hf_abc","model":"m","name":"n","token":"ept"})",
                 R"({"hf_token":"<masked>","model":"m","name":"n","token":"<masked>"})"},
        // Plain text with pairs inside.
        MaskCase{"body=x&access_token=at\nnext line token=abc",
                 "body=x&access_token=<masked>\nnext line token=<masked>"},
        // The object store's credential exchange: the web-identity token in
        // the form, the keys in the XML answer.
        MaskCase{"Action=AssumeRoleWithWebIdentity&RoleSessionName=ann&WebIdentityToken=e.y.j",
                 "Action=AssumeRoleWithWebIdentity&RoleSessionName=ann&WebIdentityToken=<masked>"},
        MaskCase{"<?xml version=\"1.0\"?><R><Credentials><AccessKeyId>AK</AccessKeyId>"
                 "<SecretAccessKey>s/k+</SecretAccessKey><SessionToken attr=\"x\">tok</SessionToken>"
                 "<Expiration>2024</Expiration></Credentials></R>",
                 "<?xml version=\"1.0\"?><R><Credentials><AccessKeyId>AK</AccessKeyId>"
                 "<SecretAccessKey><masked></SecretAccessKey><SessionToken attr=\"x\"><masked></SessionToken>"
                 "<Expiration>2024</Expiration></Credentials></R>"},
        MaskCase{"<R><SessionToken>cut sh", "<R><SessionToken><masked>"},
        MaskCase{"<Empty/><SessionToken/>", "<Empty/><SessionToken/>"}, MaskCase{"", ""},
        MaskCase{"no secrets here", "no secrets here"}));

TEST(MaskHeaderValueTest, KeepsTheSchemeAndHidesCredentials) {
  struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"Authorization", "Bearer eyJhbGciOi.x.y", "Bearer <masked>"},
      {"authorization", "Basic dXNlcjpwdw==", "Basic <masked>"},
      {"Proxy-Authorization", "Basic cHJveHk=", "Basic <masked>"},
      {"Authorization", "rawtoken", "<masked>"},
      {"Cookie", "session=abc", "<masked>"},
      {"Set-Cookie", "session=abc; Path=/", "<masked>"},
      {"Content-Type", "application/json", "application/json"},
      {"X-Authorization-Hint", "Bearer visible", "Bearer visible"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskHeaderValue(c.name, c.value), c.want) << c.name << ": " << c.value;
}

TEST(MaskUrlTest, HidesUserInfoPasswordAndSecretQueryParameters) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://kcp.localhost:8443/clusters/root/apis?watch=true",
       "https://kcp.localhost:8443/clusters/root/apis?watch=true"},
      {"http://127.0.0.1:5000/callback?code=abc&state=st#frag",
       "http://127.0.0.1:5000/callback?code=<masked>&state=st#frag"},
      {"https://user:pw@host/p?access_token=x&id_token=y",
       "https://user:<masked>@host/p?access_token=<masked>&id_token=<masked>"},
      {"https://user@host/p", "https://user@host/p"},
      // A '?' or '@' in the path is not user info or the query start of the authority.
      {"https://host/a@b?token=t", "https://host/a@b?token=<masked>"},
      {"https://host", "https://host"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace orbika::net
