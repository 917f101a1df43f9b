#pragma once
// The platform's control plane on the "kcp" host: a Kubernetes-style API
// server per workspace path, "/clusters/root:<org>[:<group>...]" followed by
// the usual API paths:
//   /version, /api, /apis, /api/v1, /apis/<g>, /apis/<g>/<v>    discovery (aggregated
//        APIGroupDiscoveryList v2 when the Accept header asks for it, else legacy)
//   /openapi/v3, /openapi/v3/api/v1, /openapi/v3/apis/<g>/<v>   OpenAPI v3 (also without the
//        /clusters prefix)
//   {prefix}/namespaces/<ns>/<resource>[/<name>[/status]]       create, get, update, patch (merge,
//        JSON, strategic treated as merge, apply), delete, delete-collection, list, watch, Table
//   {prefix}/<resource>                                          list/watch across namespaces
// Bearer tokens are ID or access tokens of the platform's issuer (401 without
// one). A user reaches only workspaces of the organizations in their groups,
// minus the configured "forbidden_workspaces" (403); a nested workspace that
// does not exist is forbidden too. Errors are Kubernetes Status objects.
// Configured "kcp_faults" replace or truncate the answers they match. A write
// hook on the store (KcpStore::SetWriteHook) may act on writes before they are
// stored: the object store behind Buckets (object_store_admin.h); a deletion
// the hook puts off is answered with the kept object instead of a Status.
// This class authenticates, authorizes, routes and serves the objects; the
// discovery, OpenAPI and Table answers come from kcp_discovery.h,
// kcp_openapi.h and kcp_tables.h.

#include "kcp_store.h"
#include "oidc_issuer.h"
#include "platform.h"
#include "router.h"

namespace orbika::fakes {

class KcpService : public Service {
 public:
  KcpService(Platform& platform, const OidcIssuer& issuer) : platform_(platform), issuer_(issuer) {}
  void Handle(const httplib::Request& req, httplib::Response& res) override;
  // The workspaces and objects, for the services that read them.
  KcpStore& store() { return store_; }

 private:
  struct Target;

  void Serve(const httplib::Request& req, httplib::Response& res);
  void ServeWorkspace(const httplib::Request& req, httplib::Response& res, const std::string& ws,
                      const std::string& rest);
  void ServeResource(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t);
  void List(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t);
  void Watch(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t);
  void Write(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t);

  Platform& platform_;
  const OidcIssuer& issuer_;
  KcpStore store_;
};

}  // namespace orbika::fakes
