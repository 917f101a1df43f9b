#include "catalogue/catalogue.h"

#include <fmt/format.h>

#include "util/ascii.h"

namespace orbika::catalogue {
namespace {

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

FieldCfg FieldCfgs::Get(const std::vector<std::string>& prefix, const std::vector<std::string>& path) const {
  std::string key = prefix.empty() ? Join(path) : fmt::format("{}.{}", Join(prefix), Join(path));
  auto it = find(key);
  return it == end() ? FieldCfg{} : it->second;
}

void Catalogue::InitCfg(const std::string& group, const std::string& version, const std::string& kind) {
  GroupVersion key{group, version};
  if (!(group.empty() && version.empty()) && !groups_.count(key)) {
    std::string text = group.empty() ? version : group + "/" + version;
    Grp grp;
    grp.Use = text.substr(0, text.find('.'));
    groups_.emplace(key, std::move(grp));
    order_.push_back(key);
  }
  if (kind.empty()) return;
  auto it = groups_.find(key);
  if (it == groups_.end() || it->second.cmds.count(kind)) return;
  Cmd cmd;
  cmd.Use = util::AsciiLower(kind);
  it->second.cmds.emplace(kind, std::move(cmd));
}

void Catalogue::AddGrp(const std::string& group, const std::string& version, const Grp& tmpl) {
  InitCfg(group, version, "");
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  Grp& grp = it->second;
  if (!tmpl.Use.empty()) grp.Use = tmpl.Use;
  grp.Aliases = tmpl.Aliases;
  grp.ShortDescription = tmpl.ShortDescription;
  grp.LongDescription = tmpl.LongDescription;
  grp.Example = tmpl.Example;
}

void Catalogue::AddCmd(const std::string& group, const std::string& version, const std::string& kind, const Cmd& tmpl) {
  InitCfg(group, version, kind);
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  Cmd& cmd = it->second.cmds[kind];
  if (!tmpl.Use.empty()) cmd.Use = tmpl.Use;
  cmd.Aliases = tmpl.Aliases;
  cmd.ShortDescription = tmpl.ShortDescription;
  cmd.LongDescription = tmpl.LongDescription;
  cmd.Example = tmpl.Example;
  cmd.GenCreate = tmpl.GenCreate;
  cmd.GenUpdate = tmpl.GenUpdate;
  cmd.GenDelete = tmpl.GenDelete;
  cmd.GenList = tmpl.GenList;
  cmd.GenShow = tmpl.GenShow;
  cmd.IsClusterWide = tmpl.IsClusterWide;
}

void Catalogue::AddArg(const std::string& group, const std::string& version, const std::string& kind,
                       const std::string& flag, Arg binding) {
  InitCfg(group, version, kind);
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  Cmd& cmd = it->second.cmds[kind];
  auto [list, inserted] = cmd.args.try_emplace(flag);
  if (inserted) cmd.arg_order.push_back(flag);
  list->second.push_back(std::move(binding));
}

void Catalogue::AddFieldCfg(const std::string& group, const std::string& version, const std::string& kind,
                            const std::vector<std::string>& path, FieldCfg settings) {
  InitCfg(group, version, kind);
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  it->second.cmds[kind].fieldCfg[Join(path)] = std::move(settings);
}

bool Catalogue::IsClusterWide(const std::string& group, const std::string& version, const std::string& kind) const {
  const Grp* grp = Find(group, version);
  if (!grp) return false;
  auto it = grp->cmds.find(kind);
  return it != grp->cmds.end() && it->second.IsClusterWide;
}

const Grp* Catalogue::Find(const std::string& group, const std::string& version) const {
  auto it = groups_.find({group, version});
  return it == groups_.end() ? nullptr : &it->second;
}

}  // namespace orbika::catalogue
