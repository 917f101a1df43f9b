/*
 * Turns HTTP answers from the API server into either parsed JSON or an error carrying a reason and
 * a code. DecodeResponse lets through only 2xx answers with a JSON content type and a well-formed
 * body, and hands other statuses to ErrorFromResponse. That prefers the details of a Status object
 * in the body and otherwise builds a message from the HTTP status and the start of the text.
 * IsNotFound and IsConflict later classify such errors.
 */
#include "kube/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/ascii.h"
#include "util/bounds.h"
#include "util/json_member.h"
#include "util/quote.h"

namespace orbika::kube {
namespace {

// The start of a body for an error message: at most 256 bytes, on one line.
std::string BodyExcerpt(std::string_view body) {
  constexpr size_t kMax = 256;
  std::string out;
  for (char c : body.substr(0, kMax)) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // The full body size is tested, not the trimmed text, so a 300-byte body gives at most 256 bytes
  // plus the dots.
  if (body.size() > kMax) out += "...";
  return out;
}

}  // namespace

std::string ReasonForStatus(long status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "Unknown";
  }
}

bool IsJsonContentType(std::string_view content_type) {
  // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" becomes
  // "application/json". Without a semicolon, find gives npos and substr keeps the whole text.
  std::string type = util::AsciiLower(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json";
}

namespace {
constexpr size_t kMaxStatusMessageBytes = 4096;
}  // namespace

util::Error ErrorFromResponse(const net::Response& response, std::string_view what) {
  // A body nested too deep to read is shown as text, like any other that is
  // no Status.
  nlohmann::json doc;
  // The depth check must come before the parse. If it fails, doc stays null; if the parse fails,
  // doc is a discarded value. Neither is an object, so both fall through to the text message
  // below.
  if (util::CheckJsonDepth(response.body)) {
    doc = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  }
  if (doc.is_object() && util::StringMember(doc, "kind") == "Status") {
    std::string reason = util::StringMember(doc, "reason");
    int code = static_cast<int>(response.status);
    // A non-zero code in the body overrides the HTTP status, and a missing reason is then derived
    // from it: HTTP 500 with code 404 and no reason becomes NotFound with 404.
    if (auto it = doc.find("code"); it != doc.end() && it->is_number_integer() && it->get<int>() != 0) {
      code = it->get<int>();
    }
    if (reason.empty()) reason = ReasonForStatus(code);
    // A validation message may be long, but not a page.
    std::string message = util::Excerpt(util::StringMember(doc, "message"), kMaxStatusMessageBytes);
    if (message.empty()) message = fmt::format("the server answered {} with reason {}", code, reason);
    return util::Error::ApiStatus(std::move(message), std::move(reason), code);
  }
  std::string status = fmt::format("{}", response.status);
  if (const char* phrase = net::ReasonPhrase(response.status); *phrase) status = fmt::format("{} {}", status, phrase);
  std::string excerpt = BodyExcerpt(response.body);
  std::string message = excerpt.empty() ? fmt::format("the server answered {} to {}", status, what)
                                        : fmt::format("the server answered {} to {}: {}", status, what, excerpt);
  return util::Error::ApiStatus(std::move(message), ReasonForStatus(response.status),
                                static_cast<int>(response.status));
}

util::Result<nlohmann::json> DecodeResponse(const net::Response& response, std::string_view what) {
  // The status is checked before the content type, so an HTML error page from a proxy is reported
  // with its HTTP status and not as an unexpected content type.
  if (response.status < 200 || response.status > 299) return ErrorFromResponse(response, what);
  // A missing header counts as an empty type and is refused, even for a 2xx answer without a body.
  std::string content_type = response.Header("content-type").value_or("");
  if (!IsJsonContentType(content_type)) {
    return util::Error(fmt::format("unexpected content type {} in the answer to {} (expected application/json)",
                                   util::Quote(content_type), what));
  }
  if (auto deep = util::CheckJsonDepth(response.body); !deep) {
    return util::Error(fmt::format("malformed JSON in the answer to {}: {}", what, deep.error().message()));
  }
  nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which must not reach the caller
  // as a result.
  if (doc.is_discarded()) return util::Error(fmt::format("malformed JSON in the answer to {}", what));
  return doc;
}

namespace {
bool HasStatus(const util::Error& err, std::string_view reason, int code) {
  const util::Error* status = err.Find(util::ErrorKind::kApiStatus);
  // Either the reason or the code is enough. An error with no API status inside it matches
  // neither, so a transport failure is not taken for a missing object.
  return status != nullptr && (status->status_reason() == reason || status->status_code() == code);
}
}  // namespace

bool IsNotFound(const util::Error& err) { return HasStatus(err, "NotFound", 404); }
bool IsConflict(const util::Error& err) { return HasStatus(err, "Conflict", 409); }

}  // namespace orbika::kube
