/*
 * Edits and shows the rule list of a security group from the command line. Each command stores the
 * group's name in Complete, and its Run reads the whole group through Load, finds the list with
 * Rules and, for an edit, changes that list in place and sends the whole group back with Update.
 * An edit therefore exists only in the local copy until Update succeeds. New builds the
 * sub-commands and binds their flags to fields of the command records, while the completers look
 * up the same kind of object to suggest names.
 */
#include "commands/securitygroup/securitygroup.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/base/command.h"
#include "commands/base/completion_sources.h"
#include "console/printer.h"
#include "kube/client.h"
#include "kube/kinds/networking.h"
#include "kube/object.h"
#include "kube/schema.h"
#include "util/quote.h"

namespace orbika::commands::securitygroup {
namespace {

using nlohmann::ordered_json;
using util::Error;
using util::Quote;

namespace networking = kube::kinds::networking;

// The rule list inside a security group's normal form (null when it has none).
ordered_json& Rules(kube::Object& group) { return group.mutable_value()["spec"]["rules"]; }

// The index of the first rule named `name`, or -1.
std::ptrdiff_t FindRule(const ordered_json& rules, const std::string& name) {
  // A group without rules holds null here, which counts as no match rather than an error.
  if (!rules.is_array()) return -1;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Names are compared exactly, case included; with rules a, b, b a search for b gives 1, the
    // first of the two.
    if (rules[i].value("name", "") == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Shared by the three commands: the group's name, the client and the group as
// it is now. Any failure to read it means the same to the user, so the
// server's error is not shown.
class RuleCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Complete(const std::vector<std::string>& args) override {
    // at(0) relies on the exactly-one-argument rule that AddRuleSubcommand sets; Run needs the
    // name stored here.
    group_name_ = args.at(0);
    return util::Ok();
  }

 protected:
  std::string group_name_;

  struct Loaded {
    kube::ResourceHandle handle;
    kube::Object group;
  };

  util::Result<Loaded> Load(const util::Context& ctx, const std::string& name) const {
    auto client = session().K8sClient(ctx);
    // A failure to get a client is passed on with its own text; only the read below is reduced to
    // 'not found'.
    if (!client) return client.error();
    Loaded loaded{(*client)->Kind(std::string(networking::kGroup), std::string(networking::kVersion), "SecurityGroup"),
                  kube::Object(networking::kSecurityGroup)};
    if (!loaded.handle.Get(ctx, name, loaded.group)) {
      return Error(fmt::format("security group {} not found", Quote(name)));
    }
    return loaded;
  }
};

class AddRuleCommand : public RuleCommand {
 public:
  using RuleCommand::RuleCommand;

  std::string name, direction, protocol, security_group, subnet, ip_address_or_cidr;
  std::uint64_t port = 0, end_port = 0;

  // The new rule in normal form: every field present, the three remote
  // references always written.
  ordered_json NewRule() const {
    // Starting from the schema's zero value gives the fields a value before the flags are laid
    // over it, so a flag left out is sent as an empty string or 0.
    ordered_json rule = kube::ZeroValue(networking::kSecurityGroupRule);
    rule["name"] = name;
    rule["direction"] = direction;
    rule["protocol"] = protocol;
    // The flags take 64-bit values; a rule's ports hold the low 32 bits.
    rule["port"] = static_cast<std::uint32_t>(port);
    rule["endPort"] = static_cast<std::uint32_t>(end_port);
    rule["remote"]["securityGroupRef"]["name"] = security_group;
    rule["remote"]["subnetRef"]["name"] = subnet;
    rule["remote"]["address"]["IPAddressOrCIDR"] = ip_address_or_cidr;
    return rule;
  }

  util::Status Run(const util::Context& ctx) override {
    auto loaded = Load(ctx, group_name_);
    if (!loaded) return loaded.error();
    // A reference into loaded->group, not a copy: changing it changes the object that Update
    // sends, and it is valid only while loaded lives.
    ordered_json& rules = Rules(loaded->group);
    // The uniqueness check uses the list just read and must come before the append, since
    // afterwards the new rule would find itself.
    if (FindRule(rules, name) >= 0) {
      return Error(fmt::format("security group {} already has rule named {}", Quote(group_name_), Quote(name)));
    }
    // FindRule also gives -1 when there is no list, so null is turned into an empty array for the
    // first rule to go into.
    if (!rules.is_array()) rules = ordered_json::array();
    rules.push_back(NewRule());
    if (auto updated = loaded->handle.Update(ctx, loaded->group); !updated) {
      return Error::Wrap("failed to add rule", updated.error());
    }
    // At this point the API has accepted the changed group; nothing here waits for the rule to
    // take effect.
    fmt::print(Out(), "{} creation requested\n", name);
    return util::Ok();
  }
};

class RemoveRuleCommand : public RuleCommand {
 public:
  using RuleCommand::RuleCommand;

  std::string name;

  util::Status Run(const util::Context& ctx) override {
    auto loaded = Load(ctx, group_name_);
    if (!loaded) return loaded.error();
    ordered_json& rules = Rules(loaded->group);
    std::ptrdiff_t index = FindRule(rules, name);
    // This test must precede the erase: with -1 the iterator would point before the start of the
    // list.
    if (index < 0) {
      return Error(fmt::format("rule {} not found in security group {}", Quote(name), Quote(group_name_)));
    }
    // Drops one element and keeps the order of the others; a second rule with the same name would
    // stay.
    rules.erase(rules.begin() + index);
    if (auto updated = loaded->handle.Update(ctx, loaded->group); !updated) {
      return Error::Wrap("failed to remove rule", updated.error());
    }
    fmt::print(Out(), "{} deletion requested\n", name);
    return util::Ok();
  }
};

class ShowRulesCommand : public RuleCommand {
 public:
  using RuleCommand::RuleCommand;

  util::Status Run(const util::Context& ctx) override {
    auto loaded = Load(ctx, group_name_);
    if (!loaded) return loaded.error();
    // Rules keep their fields in declaration order, as the API writes them.
    ordered_json shown = ordered_json::array();
    // Looking up the list can add a null entry to the local object; this command does not call
    // Update, so nothing of that reaches the server.
    const ordered_json& rules = Rules(loaded->group);
    // Without a list the output is an empty array, [], and not null.
    if (rules.is_array()) {
      for (const auto& rule : rules) {
        shown.push_back(kube::ToWire(networking::kSecurityGroupRule, rule));
      }
    }
    // The list bare, whatever --json says.
    return console::PrintJson(Out(), shown,
                              {.envelope = false,
                               .sort_keys = false,
                               .encode_error = "could not marshal rules to display",
                               .encode_error_hides_cause = true});
  }
};

CompletedKind SecurityGroupKind() {
  return {std::string(networking::kGroup), std::string(networking::kVersion), "SecurityGroup"};
}

// Completes --name of removerule with the rules of the security group the
// command names, each described by its direction and protocol.
cli::ValueCompleter RuleNameCompleter(const CliConfig& session) {
  return [&session](const cli::CompletionRequest& request) {
    // Each early return below yields an empty candidate list, so a failed lookup shows as no
    // suggestions instead of an error.
    cli::Completion result{{}, cli::kDirectiveNoFileComp};
    // The group is the positional argument, so rule names can be offered only once it has been
    // typed.
    if (request.args.empty()) return result;
    auto group = ObjectForCompletion(session, SecurityGroupKind(), request.args.front());
    if (!group) return result;
    auto spec = group->find("spec");
    if (spec == group->end() || !spec->is_object()) return result;
    auto rules = spec->find("rules");
    if (rules == spec->end() || !rules->is_array()) return result;
    for (const auto& rule : *rules) {
      // This works on plain JSON, so each entry is checked first; indexing a const object by a
      // missing key is undefined in nlohmann::json.
      if (!rule.is_object() || !rule.contains("name") || !rule["name"].is_string()) continue;
      // Direction Ingress with protocol TCP gives 'rule Ingress TCP'; an empty or absent protocol
      // leaves 'rule Ingress'.
      std::string description = "rule";
      for (const char* field : {"direction", "protocol"}) {
        const auto value = rule.find(field);
        if (value != rule.end() && value->is_string() && !value->get_ref<const std::string&>().empty()) {
          description += " " + value->get<std::string>();
        }
      }
      result.candidates.emplace_back(rule["name"].get<std::string>(), std::move(description));
    }
    return result;
  };
}

// A rule command below `group`, taking the security group's name.
cli::Command& AddRuleSubcommand(cli::Command& group, const char* use, const char* description,
                                const CliConfig& session) {
  auto command = std::make_unique<cli::Command>(use);
  command->SetShort(description)
      .SetLong(description)
      .SetArgs(cli::ExactArgs(1))
      .SetArgsCompleter(ObjectNameCompleter(session, SecurityGroupKind()));
  // The group takes ownership; the returned reference stays usable for adding flags as long as the
  // group exists.
  return *group.AddCommand(std::move(command));
}

}  // namespace

std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("securitygroup");
  group->SetAliases({"sg"})
      .SetShort("Security group management commands")
      .SetLong("Security group management commands");

  cli::Command& add_command =
      AddRuleSubcommand(*group, "addrule [securitygroup_name]", "Add a new rule to a securitygroup", session);
  // The flags below store into this record's fields by address, so it must stay in place for as
  // long as the command can be parsed.
  auto& add = Bind<AddRuleCommand>(add_command, session);
  auto flags = add_command.Flags();
  flags.String(&add.name, "name", 0, "", "The name of the rule. Must be unique per security group.").SetRequired();
  flags
      .String(&add.direction, "direction", 0, "",
              "The direction of traffic the rule applies to. Can be 'Ingress' or 'Egress'.")
      .SetRequired()
      .SetCompleter(cli::FixedValues({"Ingress", "Egress"}));
  flags
      .String(&add.protocol, "protocol", 0, "",
              "The protocol the rule applies to. Can be 'All', 'TCP', 'UDP', or 'ICMP'.")
      .SetCompleter(cli::FixedValues({"All", "TCP", "UDP", "ICMP"}));
  flags.Uint(&add.port, "port", 0, 0, "The port the rule applies to. Empty or '0' indicates all ports.");
  flags.Uint(&add.end_port, "end-port", 0, 0,
             "If specified, means that the rule applies to all ports from 'port' to 'endPort'.");
  flags
      .String(&add.security_group, "security-group", 0, "",
              "The name of the security group that traffic is allowed to/from. Should not be specified with "
              "'subnet' or 'ipAddressOrCIDR'.")
      .SetCompleter(ReferenceCompleter(session, SecurityGroupKind()));
  flags.String(&add.subnet, "subnet", 0, "",
               "The name of the subnet that traffic is allowed to/from. Should not be specified with "
               "'securityGroup' or 'ipAddressOrCIDR'.");
  flags.String(&add.ip_address_or_cidr, "ip-address-or-cidr", 0, "",
               "The IP address or block that traffic is allowed to/from. Should not be specified with "
               "'securityGroup' or 'subnet'.");

  cli::Command& remove_command = AddRuleSubcommand(*group, "removerule [securitygroup_name]",
                                                   "Remove an existing rule from a securitygroup", session);
  auto& remove = Bind<RemoveRuleCommand>(remove_command, session);
  remove_command.Flags()
      .String(&remove.name, "name", 0, "", "The name of the rule to remove.")
      .SetRequired()
      .SetCompleter(RuleNameCompleter(session));

  Bind<ShowRulesCommand>(
      AddRuleSubcommand(*group, "showrules [securitygroup_name]", "Show rules in a securitygroup", session), session);
  return group;
}

}  // namespace orbika::commands::securitygroup
