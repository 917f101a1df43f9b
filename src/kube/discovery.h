#pragma once
// API discovery: which groups, versions and resources a control plane serves.
//
// The group lists at /api and /apis are asked for in the aggregated form
// (APIGroupDiscoveryList of apidiscovery.k8s.io/v2: every group, version and
// resource with its kind, scope and verbs in one answer). An endpoint that
// answers in the older form (APIVersions at /api, APIGroupList at /apis)
// is followed up by its per-group-version resource lists (/api/<v>,
// /apis/<group>/<v>), fetched in parallel. Both forms give the same result.
// /api and /apis themselves are fetched in parallel too.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kube/client_transport.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::kube {

// Accept header of the group-list requests.
inline constexpr const char* kAggregatedDiscoveryAccept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json";

struct ApiResourceInfo {
  std::string group;  // empty for the core group
  std::string version;
  std::string resource;  // plural name used in paths; never a subresource
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> verbs;

  bool operator==(const ApiResourceInfo&) const = default;
};

struct ApiGroupInfo {
  std::string name;                   // empty for the core group
  std::vector<std::string> versions;  // preferred version first

  bool operator==(const ApiGroupInfo&) const = default;
};

struct DiscoveryResult {
  std::vector<ApiGroupInfo> groups;        // core group first, then the order of /apis
  std::vector<ApiResourceInfo> resources;  // in group, version and server order
};

// Reads the discovery of the server behind `transport`. Per-group-version
// requests, when needed, use clones of it on their own threads. A failed
// request fails the whole discovery with the server's error as its cause.
util::Result<DiscoveryResult> Discover(const util::Context& ctx, Transport& transport);

// Parsers of the single documents.

util::Result<DiscoveryResult> ParseAggregatedDiscovery(const nlohmann::json& doc);
util::Result<std::vector<ApiResourceInfo>> ParseResourceList(const nlohmann::json& doc, const std::string& group,
                                                             const std::string& version);

}  // namespace orbika::kube
