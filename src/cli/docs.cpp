#include "cli/docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace orbika::cli {

namespace {

std::string FileName(const Command& cmd) {
  std::string name = cmd.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ".md";
}

std::vector<const Command*> DocumentedChildren(const Command& cmd) {
  std::vector<const Command*> children;
  for (const auto& child : cmd.Commands()) {
    if (child->IsAvailable()) children.push_back(child.get());
  }
  std::sort(children.begin(), children.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return children;
}

util::Status WriteTree(const Command& cmd, const std::string& dir) {
  const std::string path = dir.empty() ? FileName(cmd) : dir + "/" + FileName(cmd);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    std::string reason = std::strerror(errno);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return util::Error(fmt::format("open {}: {}", path, reason));
  }
  file << MarkdownPage(cmd);
  file.close();
  if (!file) return util::Error(fmt::format("write {}: failed", path));
  for (const Command* child : DocumentedChildren(cmd)) {
    if (auto st = WriteTree(*child, dir); !st.ok()) return st;
  }
  return util::Ok();
}

}  // namespace

std::string MarkdownPage(const Command& cmd) {
  const std::string path = cmd.CommandPath();
  std::string out = fmt::format("## {}\n\n{}\n\n", path, cmd.short_desc());

  out += "### Synopsis\n\n";
  const std::string& desc = cmd.long_desc().empty() ? cmd.short_desc() : cmd.long_desc();
  out += desc + "\n\n";
  if (cmd.Runnable())
    out += fmt::format("```\n{}\n```\n\n", cmd.UseLine());
  else if (!DocumentedChildren(cmd).empty())
    out += fmt::format("```\n{} [command]\n```\n\n", path);

  if (!cmd.example().empty()) out += fmt::format("### Examples\n\n```\n{}\n```\n\n", cmd.example());

  if (std::string local = cmd.LocalFlagUsages(); !local.empty()) {
    out += fmt::format("### Options\n\n```\n{}```\n\n", local);
  }
  if (std::string inherited = cmd.InheritedFlagUsages(); !inherited.empty()) {
    out += fmt::format("### Options inherited from parent commands\n\n```\n{}```\n\n", inherited);
  }

  const Command* parent = cmd.Parent();
  std::vector<const Command*> children = DocumentedChildren(cmd);
  if (parent || !children.empty()) {
    out += "### SEE ALSO\n\n";
    if (parent)
      out += fmt::format("* [{}]({})\t - {}\n", parent->CommandPath(), FileName(*parent), parent->short_desc());
    for (const Command* child : children) {
      out += fmt::format("* [{}]({})\t - {}\n", child->CommandPath(), FileName(*child), child->short_desc());
    }
    out += "\n";
  }
  return out;
}

util::Status GenMarkdownTree(const Command& root, const std::string& dir) {
  if (!root.IsAvailable() && root.Parent() != nullptr) return util::Ok();
  return WriteTree(root, dir);
}

}  // namespace orbika::cli
