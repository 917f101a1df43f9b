/*
 * Builds the discovery answers as JSON values from the static table of kinds and leaves sending
 * them to the caller. WantsAggregated tells which form a client asked for: AggregatedList builds
 * the newer one, the APIVersions, group and resource lists the legacy one. Both forms read KindsOf
 * and KcpGroupVersions, so a kind added to the table appears in both, in table order. No state is
 * kept between calls.
 */
#include "kcp_discovery.h"

#include "kcp_http.h"
#include "kcp_kinds.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

const std::vector<std::string> kVerbs = {"create", "delete", "deletecollection", "get",
                                         "list",   "patch",  "update",           "watch"};

Json AggregatedResource(const KcpKind& k) {
  Json kind_ref{{"group", k.group}, {"version", k.version}, {"kind", k.kind}};
  Json r{
      {"resource", k.resource},
      {"responseKind", kind_ref},
      {"scope", k.namespaced ? "Namespaced" : "Cluster"},
      {"singularResource", k.singular},
      {"verbs", kVerbs},
      {"subresources",
       Json::array({{{"subresource", "status"}, {"responseKind", kind_ref}, {"verbs", {"get", "patch", "update"}}}})}};
  if (!k.short_names.empty()) r["shortNames"] = k.short_names;
  return r;
}

}  // namespace

// The version has to be exactly v2: for a client that offers only v=v2beta1 this is false.
bool WantsAggregated(const httplib::Request& req) {
  return Accepts(req, {{"g", "apidiscovery.k8s.io"}, {"v", "v2"}, {"as", "APIGroupDiscoveryList"}});
}

Json AggregatedList(bool core) {
  Json items = Json::array();
  if (core) {
    Json resources = Json::array();
    for (const auto* k : KindsOf("", "v1")) resources.push_back(AggregatedResource(*k));
    items.push_back(
        {{"metadata", {{"creationTimestamp", nullptr}}},
         {"versions", Json::array({{{"version", "v1"}, {"resources", resources}, {"freshness", "Current"}}})}});
  } else {
    // Each group/version makes an item of its own. In the present table a named group has a single
    // version, so that is one item per group; a second version would add another item with the
    // same name.
    for (const auto& gv : KcpGroupVersions()) {
      Json resources = Json::array();
      for (const auto* k : KindsOf(gv.group, gv.version)) resources.push_back(AggregatedResource(*k));
      items.push_back(
          {{"metadata", {{"name", gv.group}, {"creationTimestamp", nullptr}}},
           {"versions", Json::array({{{"version", gv.version}, {"resources", resources}, {"freshness", "Current"}}})}});
    }
  }
  return {{"kind", "APIGroupDiscoveryList"},
          {"apiVersion", "apidiscovery.k8s.io/v2"},
          {"metadata", Json::object()},
          {"items", items}};
}

Json ApiVersions(const std::string& server_address) {
  return {
      {"kind", "APIVersions"},
      {"versions", {"v1"}},
      {"serverAddressByClientCIDRs", Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}})}};
}

Json ApiGroupList() {
  Json groups = Json::array();
  for (const auto& gv : KcpGroupVersions()) {
    // ApiGroup gathers all versions of a group, so later versions are skipped. Only the last entry
    // is compared, which needs the versions of one group to stand side by side in
    // KcpGroupVersions.
    if (groups.empty() || groups.back()["name"] != gv.group) groups.push_back(ApiGroup(gv.group));
  }
  // ApiGroup sets these two for its standalone answer; inside a list only the list itself carries
  // them.
  for (auto& g : groups) {
    g.erase("kind");
    g.erase("apiVersion");
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

Json ApiGroup(const std::string& group) {
  Json versions = Json::array();
  for (const auto& gv : KcpGroupVersions()) {
    if (gv.group == group) versions.push_back({{"groupVersion", gv.group + "/" + gv.version}, {"version", gv.version}});
  }
  // The core group ends here too, since KcpGroupVersions leaves it out.
  if (versions.empty()) return nullptr;
  return {{"kind", "APIGroup"},
          {"apiVersion", "v1"},
          {"name", group},
          {"versions", versions},
          {"preferredVersion", versions[0]}};
}

// An unknown group/version gives a list without resources, not null as ApiGroup does.
Json ResourceList(const std::string& group, const std::string& version) {
  Json resources = Json::array();
  for (const auto* k : KindsOf(group, version)) {
    Json r{{"name", k->resource},
           {"singularName", k->singular},
           {"namespaced", k->namespaced},
           {"kind", k->kind},
           {"verbs", kVerbs}};
    if (!k->short_names.empty()) r["shortNames"] = k->short_names;
    resources.push_back(std::move(r));
    resources.push_back({{"name", k->resource + "/status"},
                         {"singularName", ""},
                         {"namespaced", k->namespaced},
                         {"kind", k->kind},
                         {"verbs", {"get", "patch", "update"}}});
  }
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group.empty() ? version : group + "/" + version},
          {"resources", resources}};
}

// The OpenAPI documents repeat v1.31.0 in their info block, so a new version has to be set in both
// places.
Json VersionInfo() {
  return {{"major", "1"},
          {"minor", "31"},
          {"gitVersion", "v1.31.0+orbika-fake"},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2025-01-01T00:00:00Z"},
          {"goVersion", "go1.22.0"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

}  // namespace orbika::fakes
