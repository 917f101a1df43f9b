/*
 * Answers a GET for the resource groups one user can reach in one organization. Handle wraps Serve
 * and turns exceptions into a 500 answer. Serve runs its checks in a fixed order, from configured
 * fault through path, method and token to user and membership, and the first failure decides the
 * status. Only then does Walker descend the workspace tree in the store and collect the paths that
 * are sent back.
 */
#include "iam_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http_util.h"
#include "kcp_kinds.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

// Collects the reachable workspaces from `ws` down, depth first, as paths.
class Walker {
 public:
  Walker(KcpStore& store, const KcpKind& kind, const std::vector<std::string>& forbidden)
      : store_(store), kind_(kind), forbidden_(forbidden) {}

  // `ws` is the colon-separated name used for store lookups, `path` the slash-separated form
  // reported to the client. From "root:acme" and "/", a child "team" becomes "root:acme:team" and
  // "/team", and its child "dev" becomes "/team/dev". A forbidden or absent workspace ends the
  // descent, so nothing below it is listed.
  void Walk(const std::string& ws, const std::string& path, std::vector<std::string>& out) {
    if (Forbidden(ws) || !store_.WorkspaceExists(ws)) return;
    out.push_back(path);
    std::set<std::string> seen;  // the same name in two namespaces is one workspace
    for (const auto& item : store_.List(ws, kind_, "", Selector{}).items) {
      auto meta = item.find("metadata");
      if (meta == item.end() || !meta->is_object()) continue;
      std::string name = meta->value("name", std::string());
      if (name.empty() || !seen.insert(name).second) continue;
      Walk(ws + ":" + name, path == "/" ? "/" + name : path + "/" + name, out);
    }
  }

 private:
  bool Forbidden(const std::string& ws) const {
    // The added colon keeps the prefix match on whole names: "root:a" also forbids "root:a:b" but
    // not "root:ab".
    return std::any_of(forbidden_.begin(), forbidden_.end(),
                       [&](const std::string& f) { return ws == f || ws.rfind(f + ":", 0) == 0; });
  }

  KcpStore& store_;
  const KcpKind& kind_;
  const std::vector<std::string>& forbidden_;
};

}  // namespace

void IamService::Handle(const httplib::Request& req, httplib::Response& res) {
  try {
    Serve(req, res);
  } catch (const std::exception& e) {
    SendError(res, 500, "internal_error", std::string("the fake IAM service failed: ") + e.what());
  }
}

void IamService::Serve(const httplib::Request& req, httplib::Response& res) {
  FakeConfig config = platform_.config.Get();
  if (config.iam_status != 0) {
    return SendError(res, config.iam_status, "injected_fault", "iam_status is set in the fake's configuration");
  }
  // "", "organizations", org, "users", user, "resource-groups"
  auto segs = Split(req.path, '/');
  // "/organizations/acme/users/ann/resource-groups" splits into six pieces, the first empty
  // because of the leading slash. A trailing slash adds a seventh and gives 404.
  if (segs.size() != 6 || !segs[0].empty() || segs[1] != "organizations" || segs[3] != "users" ||
      segs[5] != "resource-groups" || segs[2].empty() || segs[4].empty()) {
    return SendError(res, 404, "not_found", "no such IAM resource");
  }
  if (req.method != "GET") return SendError(res, 405, "method_not_allowed", "only GET is served here");
  const std::string& org = segs[2];
  const std::string& user = segs[4];

  std::optional<TokenSubject> subject = issuer_.Authenticate(BearerToken(req));
  if (!subject) return SendError(res, 401, "unauthorized", "a valid bearer token of the platform's issuer is required");
  if (subject->username != user) {
    return SendError(
        res, 403, "forbidden",
        fmt::format("user \"{}\" may not list the resource groups of user \"{}\"", subject->username, user));
  }
  if (std::find(subject->groups.begin(), subject->groups.end(), org) == subject->groups.end()) {
    return SendError(res, 403, "forbidden",
                     fmt::format("user \"{}\" is not a member of organization \"{}\"", user, org));
  }

  const KcpKind* kind = FindKindByResource("iam.orbikalabs.net", "v1alpha3", "resourcegroups");
  if (kind == nullptr) return SendError(res, 500, "internal_error", "the control plane serves no resource groups");
  std::vector<std::string> forbidden;
  // A user without an entry keeps the empty list, so no workspace is forbidden.
  if (auto it = config.forbidden_workspaces.find(user); it != config.forbidden_workspaces.end()) forbidden = it->second;
  std::vector<std::string> paths;
  // If the organization's own workspace is forbidden or absent, `paths` stays empty and the answer
  // is still 200, with an empty array.
  Walker(store_, *kind, forbidden).Walk("root:" + org, "/", paths);
  SendJson(res, 200, Json{{"resourcegroups", paths}});
}

}  // namespace orbika::fakes
