#include "http_util.h"

namespace orbika::fakes {

void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Replace rather than throw on invalid UTF-8 echoed from a request.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, std::string_view error, std::string_view description) {
  nlohmann::json body{{"error", error}};
  if (!description.empty()) body["error_description"] = description;
  SendJson(res, status, body);
}

}  // namespace orbika::fakes
