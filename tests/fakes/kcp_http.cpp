/*
 * Reads the Accept header and the query of a request and writes JSON answers. Both SendStatus
 * overloads take one path: the ApiError becomes a Status body in StatusBody, and SendObject sets
 * the code and the content. Nothing is kept between calls.
 */
#include "kcp_http.h"

#include <algorithm>

#include "http_util.h"

namespace orbika::fakes {

using Json = nlohmann::json;

bool Accepts(const httplib::Request& req, const std::map<std::string, std::string>& params) {
  for (const auto& range : Split(req.get_header_value("Accept"), ',')) {
    auto parts = Split(range, ';');
    if (ToLower(Trim(parts[0])) != "application/json") continue;
    // Collected afresh for each range, so the wanted parameters must all stand in the same range.
    // Further ones such as q are ignored, and q does not rank the ranges. Values, unlike names,
    // are compared with case.
    std::map<std::string, std::string> have;
    for (size_t i = 1; i < parts.size(); ++i) {
      auto eq = parts[i].find('=');
      if (eq != std::string::npos) have[ToLower(Trim(parts[i].substr(0, eq)))] = Trim(parts[i].substr(eq + 1));
    }
    bool all = std::all_of(params.begin(), params.end(), [&](const auto& p) {
      auto it = have.find(p.first);
      return it != have.end() && it->second == p.second;
    });
    if (all) return true;
  }
  return false;
}

std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

void SendObject(httplib::Response& res, int code, const Json& body, const char* type) {
  res.status = code;
  res.set_content(JsonText(body), type);
}

Json StatusBody(const ApiError& e) {
  Json body{{"kind", "Status"},    {"apiVersion", "v1"},   {"metadata", Json::object()},
            {"status", "Failure"}, {"message", e.message}, {"reason", e.reason},
            {"code", e.code}};
  if (!e.details.empty()) body["details"] = e.details;
  return body;
}

void SendStatus(httplib::Response& res, const ApiError& e) { SendObject(res, e.code, StatusBody(e)); }

void SendStatus(httplib::Response& res, int code, std::string message) {
  SendStatus(res, MakeApiError(code, std::move(message)));
}

}  // namespace orbika::fakes
