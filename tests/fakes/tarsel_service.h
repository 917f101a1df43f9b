#pragma once
// The platform's AI model services, two REST services that share one state:
//
// The model service on the "tarsel" host, under /api/v1beta1:
//   GET    /models                          {"models": {name: ModelSpec}} (the catalogue)
//   GET    /sizes                           {"sizes": {key: SizeSpec}} (the catalogue)
//   POST   /instances/<rg path>             creates {"hf_token", "model", "name", "size", "token"?}
//   GET    /instances/<rg path>             {"instances": {name: Instance}}
//   PATCH  /instances/<rg path>/<name>      changes any of "hf_token", "size", "token"
//   DELETE /instances/<rg path>/<name>
//   PUT    /instances/<rg path>/<name>/stop|start
//   GET    /instances/<rg path>/<name>/logs {"message": "<log lines>"}
// <rg path> begins with "/", so a request path reads /instances//team-a/... .
// A GET whose last segment is "logs" reads logs; any other GET lists.
// Writes answer {"message": ...}; an unknown instance is 404, creating one
// that exists 409, stopping a stopped (starting a running) one 409.
//
// The shared-model service on the "tarselshared" host, under /v1beta1:
//   GET    /models/shared       {"shared_models": [SharedModel...]} (the catalogue)
//   POST   /keys/<rg name>      {"key_name", "rg_path", "scopes", "expires_at"} → the key with its token
//   GET    /keys/<rg name>      {"api_keys": [...]} in creation order
//   DELETE /keys/<id>           404 when unknown
//
// Both need "Authorization: Bearer <token>" with a token of the platform's
// issuer (401) and an "Organization" header naming one of the user's groups
// (403). Instances and keys are kept per organization.
//
// Control endpoints (ControlService forwards "/_fake/tarsel/..." here):
//   GET/DELETE /_fake/tarsel/requests   every request the two services received
//   GET/PUT    /_fake/tarsel/catalogue  {"models"?, "sizes"?, "shared_models"?}: any JSON value each
//   GET/PUT    /_fake/tarsel/faults     [{"service"?, "method"?, "path_suffix"?, "status", "body"?,
//                                         "content_type"?, "times"?}]: canned answers

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "oidc_issuer.h"
#include "platform.h"
#include "router.h"
#include "state_db.h"

namespace orbika::fakes {

// A canned answer given instead of serving the requests it matches; an empty
// service, method or path suffix matches any. Each match uses up one of
// `times`; a spent fault is removed.
struct TarselFault {
  std::string service;  // "tarsel", "tarselshared" or empty
  std::string method;
  std::string path_suffix;  // matched against the path as received
  int status = 0;
  std::optional<std::string> body;  // sent as is; nullopt: no body
  std::string content_type;         // empty: no Content-Type header
  int retry_after = -1;             // a Retry-After header with these seconds; -1: none
  int times = 1;
};

class TarselService : public PersistentPart {
 public:
  TarselService(Platform& platform, const OidcIssuer& issuer);

  // The services to register under the "tarsel" and "tarselshared" labels.
  Service& model_service() { return model_service_; }
  Service& shared_service() { return shared_service_; }

  // The control endpoints, for paths under "/_fake/tarsel/".
  void HandleControl(const httplib::Request& req, httplib::Response& res);

  // The catalogue the services start with: a few models, sizes (one not
  // available) and shared models.
  static nlohmann::ordered_json DefaultCatalogue();

  // The state across restarts: one row per organization with its instances
  // (their logs too) and keys. The catalogue, faults and recorded requests
  // are the tests' and start as configured.
  StateRows SaveRows() const override;
  util::Status LoadRows(const StateRows& rows) override;

 private:
  struct Instance {
    std::string name;
    std::string model;
    std::string size;
    std::string project;
    std::string endpoint;
    std::string token;
    std::string hf_token;
    bool stopped = false;
    std::string created_at;
    std::string updated_at;
    std::string status_changed_at;
    std::vector<std::string> log;
  };
  struct ApiKey {
    std::string id;
    std::string resource_group;
    std::string key_name;
    std::string token;
    std::string created_at;
    nlohmann::ordered_json expires_at;
    nlohmann::ordered_json scopes;
  };
  // What one organization owns: instances by resource-group path and name,
  // keys in creation order.
  struct OrgState {
    std::map<std::string, std::map<std::string, Instance>> instances;
    std::vector<ApiKey> keys;
  };

  class Endpoint : public Service {
   public:
    Endpoint(TarselService& owner, std::string label, std::string prefix)
        : owner_(owner), label_(std::move(label)), prefix_(std::move(prefix)) {}
    void Handle(const httplib::Request& req, httplib::Response& res) override;

   private:
    TarselService& owner_;
    const std::string label_;
    const std::string prefix_;
  };

  // Records the request, answers a matching fault, then checks the caller;
  // returns the organization when the request is to be served.
  std::optional<std::string> Admit(const std::string& label, const httplib::Request& req, httplib::Response& res);
  std::optional<TarselFault> TakeFault(const std::string& label, const std::string& method, const std::string& path);

  void ServeModels(const std::string& org, const std::string& method, const std::string& path,
                   const httplib::Request& req, httplib::Response& res);
  void ServeInstances(const std::string& org, const std::string& method, const std::string& rest,
                      const httplib::Request& req, httplib::Response& res);
  void ServeShared(const std::string& org, const std::string& method, const std::string& path,
                   const httplib::Request& req, httplib::Response& res);
  void CreateKey(const std::string& org, const std::string& resource_group, const httplib::Request& req,
                 httplib::Response& res);

  nlohmann::ordered_json InstanceJson(const std::string& org, const Instance& instance) const;

  Platform& platform_;
  const OidcIssuer& issuer_;
  Endpoint model_service_;
  Endpoint shared_service_;

  mutable std::mutex mu_;
  // Ordered: served with the key order it was configured with.
  nlohmann::ordered_json catalogue_;
  std::vector<TarselFault> faults_;
  nlohmann::json requests_ = nlohmann::json::array();
  std::map<std::string, OrgState> orgs_;
};

}  // namespace orbika::fakes
