/*
 * Turns a kind into its plural resource name, either by spelling rules alone or by a lookup in the
 * discovery data the mapper holds; lookups only read that data and never refresh it.
 */
#include "kube/rest_mapper.h"

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/quote.h"

namespace orbika::kube {

std::string ConventionalResource(std::string_view kind) {
  const std::string s = util::AsciiLower(kind);
  if (s.size() > 1 && s.back() == 'y' && std::string_view("aeiou").find(s[s.size() - 2]) == std::string_view::npos) {
    return s.substr(0, s.size() - 1) + "ies";
  }
  // Must come before the plain s rule, which would turn vmvirtualresources into
  // vmvirtualresourceses.
  if (s.ends_with("resources")) return s;
  if (s.ends_with("s") || s.ends_with("x") || s.ends_with("sh") || s.ends_with("ch")) return s + "es";
  return s + "s";
}

RestMapper::RestMapper(DiscoveryResult discovery) : discovery_(std::move(discovery)) {}

util::Result<RestMapping> RestMapper::Mapping(const std::string& group, const std::string& kind,
                                              const std::string& version) const {
  // Without a version the first one listed for the group is used; an unknown group leaves wanted
  // empty.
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
  // With no version found, name the group alone instead of ending in a slash.
  if (wanted.empty()) gv = group;
  return util::Error(fmt::format("no matches for kind {} in version {}", util::Quote(kind), util::Quote(gv)));
}

}  // namespace orbika::kube
