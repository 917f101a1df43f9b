/*
 * Trades a web identity token for temporary credentials with one form POST and decodes the XML
 * answer. CallAssumeRole builds the role name and the form, sends it through the caller's
 * transport without a SigV4 signature, and hands a 200 answer to DecodeAssumeRoleAnswer. Failures
 * come back as errors whose prefix tells the stage: sending, status or decoding.
 */
#include "s3/sts.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "auth/encoding.h"
#include "util/bounds.h"
#include "util/time.h"

namespace orbika::s3 {

using util::Error;
using util::Result;

Result<AssumeRoleCredentials> DecodeAssumeRoleAnswer(std::string_view body) {
  auto fail = [](std::string_view why) { return Error(fmt::format("error decoding body XML: {}", why)); };
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return fail(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  // In pugixml a missing child yields a null node whose own children are null too, so the chain
  // needs just one test at its end.
  pugi::xml_node credentials =
      doc.child("AssumeRoleWithWebIdentityResponse").child("AssumeRoleWithWebIdentityResult").child("Credentials");
  // An answer without credentials must not pass for a success: empty keys
  // would be cached and fail every later request.
  if (!credentials) return fail("the answer holds no AssumeRoleWithWebIdentityResult credentials");
  AssumeRoleCredentials out;
  out.session_token = credentials.child("SessionToken").text().as_string();
  out.secret_access_key = credentials.child("SecretAccessKey").text().as_string();
  out.access_key_id = credentials.child("AccessKeyId").text().as_string();
  std::string expiration = credentials.child("Expiration").text().as_string();
  auto time = util::ParseRfc3339(expiration);
  if (!time) return Error::Wrap("error decoding body XML", time.error());
  // Whole seconds only; a fraction in the answer is dropped.
  out.expiration = time->unix_seconds;
  return out;
}

Result<AssumeRoleCredentials> CallAssumeRole(const util::Context& ctx, net::RoundTripper& transport,
                                             const std::string& endpoint, const std::string& profile,
                                             const std::string& username, const std::string& token) {
  // "x|y|123" gives "123"; a profile without "|" is used whole.
  std::string account = profile.substr(profile.rfind('|') == std::string::npos ? 0 : profile.rfind('|') + 1);
  // For account "123" and user "ann" the role is "arn:aws:iam::123:role/annSTS". The duration asks
  // for one hour, but the expiry that callers get is the one in the answer.
  std::string body = auth::FormEncode({
      {"Action", "AssumeRoleWithWebIdentity"},
      {"RoleArn", fmt::format("arn:aws:iam::{}:role/{}STS", account, username)},
      {"RoleSessionName", username},
      {"DurationSeconds", "3600"},
      {"WebIdentityToken", token},
  });
  net::Request request;
  request.method = "POST";
  request.url = endpoint;
  // The length must be taken here, before the body is moved into the request.
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Cache-Control", "no-cache"},
                     {"Content-Length", std::to_string(body.size())}};
  request.body = std::move(body);

  auto answer = transport.RoundTrip(net::RequestContext(ctx), request);
  if (!answer) return Error::Wrap("error sending request", answer.error());
  if (answer->status != 200) {
    return Error(fmt::format("error response: code {}, body: {}", answer->status, util::Excerpt(answer->body)));
  }
  return DecodeAssumeRoleAnswer(answer->body);
}

}  // namespace orbika::s3
