/*
 * Answers control requests by comparing the path first with exact names, then with prefixes. The
 * exact ones read or change the stats and configuration held by the platform; a prefix hands the
 * whole request on to the service set for it. A request that none of these takes ends in the 404
 * at the bottom.
 */
#include "control_service.h"

#include "http_util.h"
#include "logging_service.h"
#include "oidc_issuer.h"
#include "tarsel_service.h"

namespace orbika::fakes {

void ControlService::Handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  const std::string& method = req.method;
  if (path == "/_fake/stats") {
    if (method != "GET") return SendError(res, 405, "method_not_allowed");
    return SendJson(res, 200, platform_.stats.Snapshot());
  }
  if (path == "/_fake/reset-stats") {
    if (method != "POST") return SendError(res, 405, "method_not_allowed");
    platform_.stats.Reset();
    return SendJson(res, 200, platform_.stats.Snapshot());
  }
  if (path == "/_fake/config") {
    if (method == "GET") return SendJson(res, 200, ConfigToJson(platform_.config.Get()));
    if (method != "PATCH") return SendError(res, 405, "method_not_allowed");
    // With exceptions off, broken JSON gives a discarded value, so it and a non-object such as [1]
    // get the same 400.
    auto patch = nlohmann::json::parse(req.body, nullptr, false);
    if (patch.is_discarded() || !patch.is_object()) {
      return SendError(res, 400, "invalid_request", "the body must be a JSON object");
    }
    auto config = platform_.config.Patch(patch);
    if (!config) return SendError(res, 400, "invalid_request", config.error().message());
    return SendJson(res, 200, ConfigToJson(*config));
  }
  // A null service lets its prefix fall through to the 404.
  if (path.rfind("/_fake/logging/", 0) == 0 && logging_ != nullptr) return logging_->HandleControl(req, res);
  if (path.rfind("/_fake/tarsel/", 0) == 0 && tarsel_ != nullptr) return tarsel_->HandleControl(req, res);
  if (path.rfind("/_fake/authn/", 0) == 0 && issuer_ != nullptr) return issuer_->HandleControl(req, res);
  SendError(res, 404, "not_found", "no control endpoint " + path);
}

}  // namespace orbika::fakes
