#include "kube/rest_mapper.h"

#include <fmt/format.h>

#include "util/quote.h"

namespace orbika::kube {

RestMapper::RestMapper(DiscoveryResult discovery) : discovery_(std::move(discovery)) {}

util::Result<RestMapping> RestMapper::Mapping(const std::string& group, const std::string& kind,
                                              const std::string& version) const {
  std::string wanted = version;
  if (wanted.empty()) {
    for (const auto& g : discovery_.groups) {
      if (g.name == group && !g.versions.empty()) {
        wanted = g.versions.front();
        break;
      }
    }
  }
  for (const auto& r : discovery_.resources) {
    if (r.group == group && r.version == wanted && r.kind == kind) {
      return RestMapping{GroupVersionKind{group, wanted, kind}, GroupVersionResource{group, wanted, r.resource},
                         r.namespaced};
    }
  }
  std::string gv = group.empty() ? wanted : group + "/" + wanted;
  if (wanted.empty()) gv = group;
  return util::Error(fmt::format("no matches for kind {} in version {}", util::Quote(kind), util::Quote(gv)));
}

}  // namespace orbika::kube
