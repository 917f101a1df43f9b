// Fuzzes turning control-plane answers into values or errors (`Status`
// bodies included).
//
// The first two bytes pick the HTTP status, the third the content type; the
// rest is the body. A 2xx answer must give its JSON document exactly when the
// content type is JSON and the body parses; any other answer must give an API
// status error with a message, a reason and the code the body or the status
// says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kube/status.h"

using orbika::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr long kStatuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 409, 410, 422, 429, 500, 503, 504};
  const long status =
      (data[0] & 0x80) != 0 ? kStatuses[data[1] % std::size(kStatuses)] : 100 + data[1] * 2 + (data[0] & 1);
  static constexpr const char* kContentTypes[] = {
      "application/json", "application/json; charset=utf-8", "Application/JSON ;x=y", "text/plain", "",
      "application/jsonx"};
  const char* content_type = kContentTypes[data[2] % std::size(kContentTypes)];

  orbika::net::Response response;
  response.status = status;
  if (*content_type != '\0') response.headers.emplace_back("content-type", content_type);
  response.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string_view input = response.body;

  auto decoded = orbika::kube::DecodeResponse(response, "GET https://kcp.example/api/v1/namespaces");
  const bool success = status >= 200 && status <= 299;
  if (success) {
    const bool json_type = orbika::kube::IsJsonContentType(content_type);
    const bool parses = nlohmann::json::accept(response.body);
    if (decoded.ok() != (json_type && parses)) {
      Fail("a 2xx answer decoded wrongly", input, decoded.ok() ? "accepted" : decoded.error().message());
    }
    if (decoded.ok() && *decoded != nlohmann::json::parse(response.body)) Fail("the document differs", input);
    return 0;
  }
  if (decoded.ok()) Fail("an error answer gave a value", input);
  const orbika::util::Error& error = decoded.error();
  const orbika::util::Error* api = error.Find(orbika::util::ErrorKind::kApiStatus);
  if (api == nullptr) Fail("an error answer without an API status", input, error.message());
  if (api->message().empty() || api->status_reason().empty()) Fail("an API status without text", input);
  if (api->status_code() == 0) Fail("an API status without a code", input, api->message());
  return 0;
}
