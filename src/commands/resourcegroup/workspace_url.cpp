/*
 * Splits a cluster URL into a fixed prefix, an organization and its resource groups, and joins
 * them again. Callers parse, change the group list and call String() to get the URL of another
 * workspace.
 */
#include "commands/resourcegroup/workspace_url.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "util/quote.h"
#include "util/url.h"

namespace orbika::commands::resourcegroup {
namespace {

constexpr std::string_view kWorkspacePathPrefix = "/clusters/root:";

}  // namespace

std::string WorkspaceUrl::String() const {
  std::string out = prefix + organization;
  for (const auto& group : resource_groups) out += ":" + group;
  return out;
}

util::Result<WorkspaceUrl> ParseAsWorkspaceUrl(const std::string& server) {
  auto url = util::ParseUrl(server);
  if (!url) return util::Error::WithCause("not a valid URL", url.error());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  if (url->path.rfind(kWorkspacePathPrefix, 0) != 0) {
    return util::Error(
        fmt::format("path section of the URL was expected to start with {}", util::Quote(kWorkspacePathPrefix)));
  }
  WorkspaceUrl out;
  // Printed as the URL parser prints it, so that the text reads back the same.
  util::Url prefix;
  // Only these parts are copied; whatever else the URL held does not reach the prefix.
  prefix.scheme = url->scheme;
  prefix.has_authority = url->has_authority;
  prefix.host = url->host;
  prefix.path = std::string(kWorkspacePathPrefix);
  out.prefix = prefix.String();
  // The organization, then one resource group per ':'.
  std::string_view path = std::string_view(url->path).substr(kWorkspacePathPrefix.size());
  // For "acme:dev:web" the parts start at 0, 5 and 9; the last has no colon after it and ends the
  // loop.
  for (size_t start = 0;;) {
    const size_t colon = path.find(':', start);
    std::string part(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (start == 0) {
      out.organization = std::move(part);
    } else {
      out.resource_groups.push_back(std::move(part));
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace orbika::commands::resourcegroup
