/*
 * Lets a test script the issuer's failures: a JSON array of faults becomes a list of canned
 * answers, which are then given to matching requests. HandleControl builds the list with
 * ParseFault and swaps it in whole, or reports what is left of it through FaultJson. Answer
 * searches the same list from the front, takes one use off the first match and fills the response
 * from it. Both work on the list under one mutex, since the server may run handlers on several
 * threads.
 */
#include "authn_faults.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http_util.h"
#include "router.h"
#include "util/result.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

util::Result<AuthnFault> ParseFault(const Json& j) {
  if (!j.is_object()) return util::Error("a fault must be a JSON object");
  // Unknown keys are refused so that a misspelt one, such as "time", gives a 400 instead of
  // quietly falling back to the default.
  for (const auto& [key, value] : j.items()) {
    if (key != "method" && key != "path_suffix" && key != "status" && key != "retry_after" && key != "body" &&
        key != "times") {
      return util::Error(fmt::format("unknown key \"{}\" in a fault", key));
    }
  }
  AuthnFault f;
  // A key left out keeps its empty string, which Answer treats as matching any request.
  for (auto [key, target] : {std::pair{"method", &f.method}, std::pair{"path_suffix", &f.path_suffix}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return util::Error(fmt::format("\"{}\" must be a string", key));
    *target = j[key].get<std::string>();
  }
  if (!j.contains("status") || !j["status"].is_number_integer() || j["status"].get<int>() < 100 ||
      j["status"].get<int>() > 599) {
    return util::Error("\"status\" must be an HTTP status from 100 to 599");
  }
  f.status = j["status"].get<int>();
  if (j.contains("retry_after")) {
    if (!j["retry_after"].is_number_integer() || j["retry_after"].get<int>() < 0) {
      return util::Error("\"retry_after\" must be a non-negative integer");
    }
    f.retry_after = j["retry_after"].get<int>();
  }
  if (j.contains("times")) {
    if (!j["times"].is_number_integer() || j["times"].get<int>() < 1) {
      return util::Error("\"times\" must be a positive integer");
    }
    f.times = j["times"].get<int>();
  }
  if (j.contains("body")) {
    const Json& body = j["body"];
    f.body = body.is_string() ? body.get<std::string>() : JsonText(body);
    f.content_type = body.is_string() ? "text/plain" : "application/json";
  }
  return f;
}

Json FaultJson(const AuthnFault& f) {
  Json j{{"method", f.method}, {"path_suffix", f.path_suffix}, {"status", f.status}, {"times", f.times}};
  if (f.retry_after >= 0) j["retry_after"] = f.retry_after;
  // The body comes back as a string even if it was given as an object, and its content type is not
  // reported.
  j["body"] = f.body ? Json(*f.body) : Json(nullptr);
  return j;
}

}  // namespace

void AuthnFaults::HandleControl(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "PUT") {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_array()) {
      return SendError(res, 400, "invalid_request", "the body must be a JSON array of faults");
    }
    // Collected apart from faults_, so one bad element leaves the current list untouched.
    std::vector<AuthnFault> faults;
    for (const Json& j : body) {
      auto fault = ParseFault(j);
      if (!fault) return SendError(res, 400, "invalid_request", fault.error().message());
      faults.push_back(std::move(*fault));
    }
    std::lock_guard lock(mu_);
    faults_ = std::move(faults);
  } else if (req.method != "GET") {
    return SendError(res, 405, "method_not_allowed");
  }
  // The PUT branch has released its own lock by here; std::mutex must not be locked twice by one
  // thread.
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& f : faults_) list.push_back(FaultJson(f));
  SendJson(res, 200, list);
}

bool AuthnFaults::Answer(const httplib::Request& req, httplib::Response& res) {
  std::optional<AuthnFault> fault;
  {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (!req.path.ends_with(it->path_suffix)) continue;
      // Copied before the count drops, because the erase below destroys the element. With times 2,
      // the first match leaves 1, the second removes the fault, and a third request goes on to
      // later faults.
      fault = *it;
      if (--it->times == 0) faults_.erase(it);
      break;
    }
  }
  if (!fault) return false;
  res.status = fault->status;
  if (fault->retry_after >= 0) res.set_header("Retry-After", std::to_string(fault->retry_after));
  if (fault->body && !fault->body->empty()) {
    res.set_content(*fault->body, fault->content_type);
  } else {
    res.set_header(kNoBodyHeader, "1");
  }
  return true;
}

}  // namespace orbika::fakes
