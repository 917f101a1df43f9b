#pragma once
// The command catalogue: per API group and version a command group, per kind
// the generated verbs and their descriptions, the flag-to-field bindings of the
// generated create and update commands, and per field path how lists on the
// path are treated. Filled once at start (before the command tree is built),
// read-only afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orbika::catalogue {

// A binding's default value: none, or a bool, integer, text, or a list of one of them.
using DefaultValue = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<bool>,
                                  std::vector<std::int64_t>, std::vector<std::string>>;

// One flag-to-field binding. Every member has an initializer, so designated
// initializers may name only some.
struct FlagBinding {
  std::string short_hand{};           // one letter, or empty
  std::string description{};          // flag help text
  DefaultValue default_value{};       // default value of the flag
  bool required = false;              // create demands the flag
  bool update_allowed = false;        // update offers the flag
  std::vector<std::string> path{};    // record field names below the object root (Spec, Size, Amount)
  std::string pattern{};              // regular expression with one capture group, or empty
  std::vector<std::string> values{};  // the values the field takes, when a known set; empty: free
};

// The values shell completion offers for a binding: its `values`, else the
// alternatives of a pattern of the form "^(A|B|C)$" or "^(A|B|C)?$" (plain
// words only); empty when the value is free.
std::vector<std::string> OfferedValues(const FlagBinding& binding);

// Settings of one field path.
struct FieldSettings {
  // "add": one list element per flag value (the default); "singular": always
  // exactly the first element.
  std::string slice_index_mode = "add";
};

// Flag name to its bindings, in the order they were added.
using FlagBindings = std::map<std::string, std::vector<FlagBinding>>;

// Field path joined with "." to its settings.
class FieldSettingsByPath : public std::map<std::string, FieldSettings> {
 public:
  // The settings of `path` below `prefix` (both joined with "."), or the
  // default ("add") when none were stored.
  FieldSettings Get(const std::vector<std::string>& prefix, const std::vector<std::string>& path) const;
};

// One resource kind's command set.
struct KindCommands {
  FlagBindings args;                   // flags of the generated create and update commands
  FieldSettingsByPath field_settings;  // per-field-path settings
  std::string use;
  std::vector<std::string> aliases;
  std::string short_description;
  std::string long_description;
  std::string example;
  bool is_namespaced = false;
  bool gen_create = true;
  bool gen_update = true;
  bool gen_delete = true;
  bool gen_list = true;
  bool gen_show = true;
  bool is_cluster_wide = false;
  // The order flags were first added (the map above is sorted by name).
  std::vector<std::string> arg_order;
};

// Kind name (the API kind, e.g. VirtualMachine) to its command set.
using KindCommandsByName = std::map<std::string, KindCommands>;

// A command group: one API group and version.
struct CommandGroup {
  KindCommandsByName cmds{};
  std::string use{};
  std::vector<std::string> aliases{};
  std::string short_description{};
  std::string long_description{};
  std::string example{};
};

using GroupVersion = std::pair<std::string, std::string>;  // API group, version

// The catalogue: group-version to command group.
class Catalogue {
 public:
  // Makes sure the group-version entry exists (its Use derived from the group)
  // and, when `kind` is non-empty, the kind (Use = kind lower-cased, all five
  // verbs on).
  void InitEntry(const std::string& group, const std::string& version, const std::string& kind);
  // Descriptions of a group from a template (Use only when non-empty).
  void AddGroup(const std::string& group, const std::string& version, const CommandGroup& tmpl);
  // Descriptions and verb switches of a kind from a template.
  void AddKind(const std::string& group, const std::string& version, const std::string& kind, const KindCommands& tmpl);
  // Appends a binding to a flag of a kind.
  void AddArg(const std::string& group, const std::string& version, const std::string& kind, const std::string& flag,
              FlagBinding binding);
  // Sets the settings of a field path of a kind.
  void AddFieldSettings(const std::string& group, const std::string& version, const std::string& kind,
                        const std::vector<std::string>& path, FieldSettings settings);

  // Whether the catalogue marks the kind cluster-wide (absent kinds are not).
  bool IsClusterWide(const std::string& group, const std::string& version, const std::string& kind) const;

  const CommandGroup* Find(const std::string& group, const std::string& version) const;
  const std::map<GroupVersion, CommandGroup>& groups() const { return groups_; }
  // Group-versions in the order they were first added.
  const std::vector<GroupVersion>& order() const { return order_; }

 private:
  std::map<GroupVersion, CommandGroup> groups_;
  std::vector<GroupVersion> order_;
};

}  // namespace orbika::catalogue
