#pragma once
// Discovery documents of the fake control plane, built from the kinds it
// serves (kcp_kinds.h): the version document, the aggregated
// APIGroupDiscoveryList (apidiscovery.k8s.io/v2) of /api and /apis, and the
// legacy APIVersions, APIGroupList, APIGroup and APIResourceList. Every kind
// is listed with all verbs and a "status" subresource.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace orbika::fakes {

// The content type of an aggregated discovery answer.
inline constexpr char kAggregatedDiscoveryType[] =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";

// Whether the Accept header asks for aggregated discovery.
bool WantsAggregated(const httplib::Request& req);

// The aggregated list of /api (`core`) or of /apis.
nlohmann::json AggregatedList(bool core);
// The legacy answer of /api; `server_address` is the Host header.
nlohmann::json ApiVersions(const std::string& server_address);
// The legacy answer of /apis: every named group.
nlohmann::json ApiGroupList();
// The APIGroup of /apis/<group>; null when no version of `group` is served.
nlohmann::json ApiGroup(const std::string& group);
// The APIResourceList of /api/v1 (`group` empty) or /apis/<group>/<version>.
nlohmann::json ResourceList(const std::string& group, const std::string& version);
// The answer of /version.
nlohmann::json VersionInfo();

}  // namespace orbika::fakes
