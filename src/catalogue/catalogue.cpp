/*
 * Stores the command catalogue and answers lookups in it. Each Add method first calls InitEntry,
 * which creates missing group and kind entries with derived names, then overlays the template or
 * appends the binding, so the calls may come in any order. Field settings are filed under the
 * dotted path, and FieldSettingsByPath::Get must build the same key to find them.
 */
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

// A set `values` list wins. Otherwise "^(KB|MB)?$" is stripped to "KB|MB" and split into KB and
// MB. One empty word or one character outside letters, digits, "-" and "_" drops the whole result,
// because the pattern is then no plain list of words.
std::vector<std::string> OfferedValues(const FlagBinding& binding) {
  if (!binding.values.empty()) return binding.values;
  std::string_view p = binding.pattern;
  if (!p.starts_with("^(")) return {};
  p.remove_prefix(2);
  if (p.ends_with(")?$")) {
    p.remove_suffix(3);
  } else if (p.ends_with(")$")) {
    p.remove_suffix(2);
  } else {
    return {};
  }
  std::vector<std::string> values;
  for (size_t start = 0;;) {
    size_t bar = p.find('|', start);
    std::string_view word = p.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (word.empty()) return {};
    for (char c : word) {
      const bool plain =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!plain) return {};
    }
    values.emplace_back(word);
    if (bar == std::string_view::npos) return values;
    start = bar + 1;
  }
}

// Prefix {Spec, Containers} and path {Env} look up "Spec.Containers.Env". It uses find, not
// operator[], so a lookup stores nothing.
FieldSettings FieldSettingsByPath::Get(const std::vector<std::string>& prefix,
                                       const std::vector<std::string>& path) const {
  std::string key = prefix.empty() ? Join(path) : fmt::format("{}.{}", Join(prefix), Join(path));
  auto it = find(key);
  return it == end() ? FieldSettings{} : it->second;
}

void Catalogue::InitEntry(const std::string& group, const std::string& version, const std::string& kind) {
  GroupVersion key{group, version};
  // An entirely empty group-version is never created, which is why the Add methods check their
  // lookup again after this call.
  if (!(group.empty() && version.empty()) && !groups_.count(key)) {
    std::string text = group.empty() ? version : group + "/" + version;
    CommandGroup grp;
    // "compute.orbikalabs.net/v1alpha1" becomes "compute"; text without a dot is kept whole, so
    // group "apps" in v1 gives "apps/v1".
    grp.use = text.substr(0, text.find('.'));
    groups_.emplace(key, std::move(grp));
    order_.push_back(key);
  }
  if (kind.empty()) return;
  auto it = groups_.find(key);
  if (it == groups_.end() || it->second.cmds.count(kind)) return;
  KindCommands cmd;
  cmd.use = util::AsciiLower(kind);
  it->second.cmds.emplace(kind, std::move(cmd));
}

// Empty template texts overwrite too, except Use. The template's kinds are not copied, so kinds
// already registered stay.
void Catalogue::AddGroup(const std::string& group, const std::string& version, const CommandGroup& tmpl) {
  InitEntry(group, version, "");
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  CommandGroup& grp = it->second;
  if (!tmpl.use.empty()) grp.use = tmpl.use;
  grp.aliases = tmpl.aliases;
  grp.short_description = tmpl.short_description;
  grp.long_description = tmpl.long_description;
  grp.example = tmpl.example;
}

void Catalogue::AddKind(const std::string& group, const std::string& version, const std::string& kind,
                        const KindCommands& tmpl) {
  InitEntry(group, version, kind);
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  // Bindings, flag order and field settings are left alone, so registering a kind again keeps its
  // flags.
  KindCommands& cmd = it->second.cmds[kind];
  if (!tmpl.use.empty()) cmd.use = tmpl.use;
  cmd.aliases = tmpl.aliases;
  cmd.short_description = tmpl.short_description;
  cmd.long_description = tmpl.long_description;
  cmd.example = tmpl.example;
  cmd.gen_create = tmpl.gen_create;
  cmd.gen_update = tmpl.gen_update;
  cmd.gen_delete = tmpl.gen_delete;
  cmd.gen_list = tmpl.gen_list;
  cmd.gen_show = tmpl.gen_show;
  cmd.is_cluster_wide = tmpl.is_cluster_wide;
}

void Catalogue::AddArg(const std::string& group, const std::string& version, const std::string& kind,
                       const std::string& flag, FlagBinding binding) {
  InitEntry(group, version, kind);
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  KindCommands& cmd = it->second.cmds[kind];
  // A flag enters arg_order only with its first binding: "env" added twice is one flag with two
  // bindings.
  auto [list, inserted] = cmd.args.try_emplace(flag);
  if (inserted) cmd.arg_order.push_back(flag);
  list->second.push_back(std::move(binding));
}

void Catalogue::AddFieldSettings(const std::string& group, const std::string& version, const std::string& kind,
                                 const std::vector<std::string>& path, FieldSettings settings) {
  InitEntry(group, version, kind);
  auto it = groups_.find({group, version});
  if (it == groups_.end()) return;
  it->second.cmds[kind].field_settings[Join(path)] = std::move(settings);
}

bool Catalogue::IsClusterWide(const std::string& group, const std::string& version, const std::string& kind) const {
  const CommandGroup* grp = Find(group, version);
  if (!grp) return false;
  auto it = grp->cmds.find(kind);
  return it != grp->cmds.end() && it->second.is_cluster_wide;
}

// std::map never moves its entries, so the pointer stays valid while others are added.
const CommandGroup* Catalogue::Find(const std::string& group, const std::string& version) const {
  auto it = groups_.find({group, version});
  return it == groups_.end() ? nullptr : &it->second;
}

}  // namespace orbika::catalogue
