#pragma once
// `orbika iam resourcegroup`: moving through the resource-group hierarchy
// (cd, pwd, tree and the hidden find).
//
// A resource group is a nested control-plane workspace below the
// organization's workspace "root:<org>"; the current one is the workspace path
// at the end of the current cluster's URL, and the context's namespace holds
// its name (the organization's name at the root).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "commands/resourcegroup/workspace_url.h"

namespace orbika::commands::resourcegroup {

// The group command with its navigation sub-commands; the generated verbs of
// the ResourceGroup kind join it later.
std::unique_ptr<cli::Command> New(CliConfig& session);

// One node of the printed hierarchy; `Children` in the server's order.
struct RgTreeNode {
  std::string name;
  std::vector<RgTreeNode> children;
};

// The text drawing of `node` and everything below it, without a final line
// feed. `last_flags` holds, per ancestor level, whether that ancestor was the
// last child of its parent.
std::string SubTreeToString(const RgTreeNode& node, const std::vector<bool>& last_flags = {});

// The JSON form: {"name": ..., "children": [...]} with `name` first,
// "children" [] for a leaf.
nlohmann::ordered_json TreeToJson(const RgTreeNode& node);

}  // namespace orbika::commands::resourcegroup
