#pragma once
// The workspace path at the end of a cluster URL, which names the current
// resource group. Kept apart from the commands so the parsing needs nothing
// but the URL parser.

#include <string>
#include <vector>

#include "util/result.h"

namespace orbika::commands::resourcegroup {

// A cluster URL split at its workspace path:
// "https://kcp.host:1/clusters/root:acme:dev:web" gives the prefix
// "https://kcp.host:1/clusters/root:", the organization "acme" and the
// resource groups {"dev", "web"}. User information, query and fragment are
// dropped.
struct WorkspaceUrl {
  std::string prefix;
  std::string organization;
  std::vector<std::string> resource_groups;

  // Prefix, organization and ":<group>" per group.
  std::string String() const;
};

// Errors: "not a valid URL" (the parse error as its cause) and
// "path section of the URL was expected to start with \"/clusters/root:\"".
util::Result<WorkspaceUrl> ParseAsWorkspaceUrl(const std::string& server);

}  // namespace orbika::commands::resourcegroup
