#pragma once
// Group/version/resource, and the REST mapper that turns a group/version/kind
// into one from a server's discovery.

#include <string>
#include <string_view>
#include <vector>

#include "kube/discovery.h"
#include "kube/schema.h"
#include "util/result.h"

namespace orbika::kube {

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;

  bool Empty() const { return group.empty() && version.empty() && resource.empty(); }
  // group "/" version ", Resource=" resource
  std::string String() const { return group + "/" + version + ", Resource=" + resource; }
  bool operator==(const GroupVersionResource&) const = default;
};

struct RestMapping {
  GroupVersionKind gvk;
  GroupVersionResource gvr;
  bool namespaced = true;  // as the server's discovery says
};

// The resource name the API conventions give a kind: lower case, in the
// plain English plural ("Disk" disks, "PublicIP" publicips, "Policy"
// policies, "VMVirtualResources" as it is). For callers that may not spend
// a discovery request on it (shell completion); others use the RestMapper.
std::string ConventionalResource(std::string_view kind);

class RestMapper {
 public:
  RestMapper() = default;
  explicit RestMapper(DiscoveryResult discovery);

  // The resource serving (group, kind) at `version`; an empty version means
  // the group's preferred version. When the server lists several resources
  // for one kind the first in discovery order wins. Error, for a kind the
  // server does not serve at that version:
  //   no matches for kind "K" in version "group/version"
  util::Result<RestMapping> Mapping(const std::string& group, const std::string& kind,
                                    const std::string& version) const;

  const DiscoveryResult& discovery() const { return discovery_; }

 private:
  DiscoveryResult discovery_;
};

}  // namespace orbika::kube
