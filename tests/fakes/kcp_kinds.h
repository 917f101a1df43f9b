#pragma once
// The API kinds the fake control plane serves: every group/version with its
// kinds, their resource names, scope and the extra columns of their server
// tables. A fixed table built on first use.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orbika::fakes {

// One extra column of a kind's table: its cell is the value at `path` (JSON
// keys joined by '.'), or, for format "size", "<amount><unit>" of the record there.
struct KcpColumn {
  std::string name;
  std::string path;
  std::string format;  // "" or "size"
};

struct KcpKind {
  std::string group;  // "" for the core group
  std::string version;
  std::string kind;
  std::string resource;  // lower-case plural
  std::string singular;
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::vector<KcpColumn> columns;
  bool has_conditions = true;  // adds a READY column from status.conditions

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // "disks.compute.orbikalabs.net", "secrets" for the core group.
  std::string GroupResource() const { return group.empty() ? resource : resource + "." + group; }
  // "/apis/<group>/<version>" or "/api/v1".
  std::string ApiPrefix() const { return group.empty() ? "/api/" + version : "/apis/" + group + "/" + version; }
};

struct KcpGroupVersion {
  std::string group;
  std::string version;
};

// Every kind served, group by group.
const std::vector<KcpKind>& KcpKinds();
// The named group versions in serving order (the core group is not listed).
const std::vector<KcpGroupVersion>& KcpGroupVersions();
// The kinds of one group/version, in order.
std::vector<const KcpKind*> KindsOf(std::string_view group, std::string_view version);
const KcpKind* FindKindByResource(std::string_view group, std::string_view version, std::string_view resource);

}  // namespace orbika::fakes
