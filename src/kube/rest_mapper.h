#pragma once
// Group/version/resource, and the REST mapper that turns a group/version/kind
// into one from a server's discovery.

#include <string>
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
