/*
 * Adds the list and show subcommands for one resource kind and writes the long text report of
 * show. Both commands get a client from the session, open a handle for their group, version and
 * kind, and hand PrintResult two closures, one giving the data as JSON and one writing text. In
 * show, Complete has to store the arguments and Validate has to count them before Run reads the
 * first. The verbose report splits a fetched object into its parts, prints known fields first and
 * removes them, and renders the remainder through YamlTree and the YAML block writer.
 */
#include "commands/catalogued/list_show.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "commands/base/command.h"
#include "commands/base/completion_sources.h"
#include "commands/base/server_table.h"
#include "commands/catalogued/catalogued.h"
#include "console/output.h"
#include "console/table.h"
#include "kube/status.h"
#include "util/ascii.h"
#include "util/json_encoder.h"
#include "util/json_member.h"
#include "util/quote.h"
#include "util/time.h"
#include "util/yaml_block_writer.h"
#include "util/yaml_scalar.h"

namespace orbika::commands::catalogued {
namespace {

using nlohmann::json;
using util::Error;
using util::Result;

// Fetch passes the API's own error as the cause, while ShowText passes null because an empty table
// is no error in itself; the second path sets kNotFound here.
Error NotFoundError(const KindInfo& kind, const std::string& name, const Error* cause) {
  std::string text = fmt::format("{} with name {} not found", kind.kind, util::Quote(name));
  if (cause) return Error::WithCause(std::move(text), *cause);
  return Error(std::move(text), util::ErrorKind::kNotFound);
}

// --- list -------------------------------------------------------------------

class ListCommand : public CommandRecord {
 public:
  // The kind is taken by value and moved into the field, so the command does not depend on the
  // caller's object. Within the initializer, kind means the parameter and not the field.
  ListCommand(CliConfig& session, cli::Command& command, KindInfo kind)
      : CommandRecord(session, command), kind(std::move(kind)) {}

  KindInfo kind;

  util::Status Run(const util::Context& ctx) override {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto resource = (*client)->Kind(kind.group, kind.version, kind.kind);

    // Both closures capture ctx and resource by reference, so they may be called only while Run is
    // active. They ask the API in different forms, objects here and a server table below, and wrap
    // a failure in the same words.
    auto items = [&]() -> Result<json> {
      auto list = resource.ListUnstructured(ctx, kube::ListOptions{});
      if (!list) return Error::Wrap("error listing data", list.error());
      return console::ReducedItems(list->items);
    };
    auto table = [&](std::ostream& out) -> util::Status {
      auto rows = resource.Table(ctx, kube::ListOptions{});
      if (!rows) return Error::Wrap("error listing data", rows.error());
      console::PrintTable(out, PrintableTable(*rows));
      return util::Ok();
    };
    return PrintResult(items, table);
  }
};

// --- show -------------------------------------------------------------------

class ShowCommand : public CommandRecord {
 public:
  ShowCommand(CliConfig& session, cli::Command& command, KindInfo kind)
      : CommandRecord(session, command), kind(std::move(kind)) {}

  KindInfo kind;
  // Filled through the pointer that AddGeneratedShowCommand gives to the flag and read by
  // ShowText, so the JSON closure in Run does not depend on it.
  struct {
    bool verbose = false;
  } params;

  // Turns a not-found answer into the message with kind and name; other errors go back unchanged.
  // The JSON closure and the verbose text both use it, so a missing object reads the same in both.
  Result<json> Fetch(const util::Context& ctx, kube::ResourceHandle& resource, const std::string& name) const {
    auto object = resource.GetUnstructured(ctx, name);
    if (!object) {
      if (kube::IsNotFound(object.error())) return NotFoundError(kind, name, &object.error());
      return object.error();
    }
    return std::move(*object);
  }

  util::Status Complete(const std::vector<std::string>& args) override {
    args_ = args;
    return util::Ok();
  }

  // Run indexes args_[0] without a check of its own, so this count must hold first.
  util::Status Validate() const override {
    if (args_.size() != 1) return Error(fmt::format("expected 1 arg, got {}", args_.size()));
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    // A reference into args_ that the closures use as well, so args_ must not change until Run
    // returns.
    const std::string& name = args_[0];
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto resource = (*client)->Kind(kind.group, kind.version, kind.kind);

    // The whole object but its managed fields, two blanks per level.
    auto whole = [&]() -> Result<json> {
      auto object = Fetch(ctx, resource, name);
      if (!object) return object.error();
      // Erasing by key throws in nlohmann::json when the value is not an object, so the object and
      // its metadata are both tested first.
      if (object->is_object()) {
        auto metadata = object->find("metadata");
        if (metadata != object->end() && metadata->is_object()) metadata->erase("managedFields");
      }
      return object;
    };
    return PrintResult(whole, [&](std::ostream& out) { return ShowText(ctx, resource, name, out); }, {.indent = "  "});
  }

  // The verbose report, or the table row with the hint.
  util::Status ShowText(const util::Context& ctx, kube::ResourceHandle& resource, const std::string& name,
                        std::ostream& out) const {
    if (params.verbose) {
      auto object = Fetch(ctx, resource, name);
      if (!object) return object.error();
      auto report = FormatVerboseShowOutput(*object);
      if (!report) return report.error();
      out << *report;
      return util::Ok();
    }

    // A list narrowed to one name gives the server's table columns for a single object. A name
    // that matches nothing shows up as a table without rows, hence the test below.
    kube::ListOptions options;
    options.field_selector = "metadata.name=" + name;
    auto table = resource.Table(ctx, options);
    if (!table) return table.error();
    if (table->rows.empty()) return NotFoundError(kind, name, nullptr);
    console::PrintTable(out, PrintableTable(*table));
    out << "\nTo show more information, re-run the command using the --verbose flag.\n";
    return util::Ok();
  }

 private:
  std::vector<std::string> args_;
};

// --- verbose report -----------------------------------------------------------

std::string Heading(std::string_view title) {
  // The line adds up to 40 columns: three for the opening, the title, one blank, and 36 minus the
  // title's length in signs. Metadata has 8 letters and gets 28 signs. A title may have at most 36
  // characters, since the unsigned subtraction would wrap beyond that.
  return fmt::format("\n== {} {}\n", title, std::string(36 - title.size(), '='));
}

// The text of `object[key]` trimmed; empty when absent or not text.
std::string TextField(const json& object, const char* key) {
  return std::string(util::TrimAsciiSpace(util::StringMember(object, key)));
}

// "metadata", "status" and "spec": absent or null count as empty.
Result<json> ObjectPart(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return json::object();
  if (!it->is_object()) return Error(fmt::format("{} of the object is not a mapping", util::Quote(key)));
  // Returns a copy, so the report can erase printed fields from its parts while the caller's const
  // object stays whole.
  return *it;
}

// "<timestamp> (<age>)\n" for a non-empty text under `key`, empty otherwise.
Result<std::string> TimeLine(const json& metadata, const char* key, std::chrono::system_clock::time_point now) {
  std::string text = TextField(metadata, key);
  // An empty result tells the caller that there is no time to print; a text that is present but
  // unreadable is an error naming the key.
  if (text.empty()) return std::string();
  auto t = util::ParseRfc3339(text);
  if (!t) return Error::Wrap(fmt::format("parse {} as time", util::Quote(key)), t.error());
  return fmt::format("{} ({})\n", util::FormatTimestamp(*t), util::FormatAge(*t, now));
}

// --- YAML -----------------------------------------------------------------------

// A JSON scalar as YAML.
std::string ScalarText(const json& v) {
  // Integers need two cases because nlohmann::json stores signed and unsigned ones apart:
  // 18446744073709551615 fits only the unsigned one. NaN and the infinities get YAML's own
  // spellings.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return util::FormatJsonFloat(d);
    }
    case json::value_t::string:
      return util::YamlStringScalar(v.get_ref<const std::string&>());
    // Objects and arrays do not come here, as YamlTree handles them first.
    default:
      return "null";
  }
}

// The YAML tree of a JSON value; nlohmann::json keeps object keys in byte
// order, so the mappings come out sorted.
util::YamlNode YamlTree(const json& v) {
  // Recurses once per nesting level; an empty container becomes a node without children, not a
  // scalar.
  if (v.is_object()) {
    util::YamlNode map = util::YamlNode::Mapping();
    for (const auto& [key, value] : v.items()) map.Add(key, YamlTree(value));
    return map;
  }
  if (v.is_array()) {
    util::YamlNode seq = util::YamlNode::Sequence();
    for (const auto& item : v) seq.Append(YamlTree(item));
    return seq;
  }
  return util::YamlNode::Scalar(ScalarText(v));
}

}  // namespace

// --- public -------------------------------------------------------------------

std::string ToYaml(const json& value) {
  return util::WriteYamlBlock(YamlTree(value), util::YamlSequenceIndent::kIndented);
}

Result<std::string> FormatVerboseShowOutput(const json& object) {
  return FormatVerboseShowOutput(object, std::chrono::system_clock::now());
}

// The text is gathered in out and returned only at the end, so an error in any part leaves no
// partial report. Fields printed at the top are erased from metadata, so that the Metadata section
// does not show them again.
Result<std::string> FormatVerboseShowOutput(const json& object, std::chrono::system_clock::time_point now) {
  if (!object.is_object()) return Error("the object is not a mapping");
  auto metadata = ObjectPart(object, "metadata");
  if (!metadata) return metadata.error();
  auto status = ObjectPart(object, "status");
  if (!status) return status.error();
  auto spec = ObjectPart(object, "spec");
  if (!spec) return spec.error();

  std::string out;
  out += fmt::format("name: {}\n", TextField(*metadata, "name"));
  metadata->erase("name");
  out += fmt::format("resourceGroup: {}\n", TextField(*metadata, "namespace"));
  metadata->erase("namespace");

  auto created = TimeLine(*metadata, "creationTimestamp", now);
  if (!created) return created.error();
  out += "createdAt: " + *created;
  metadata->erase("creationTimestamp");

  auto deleted = TimeLine(*metadata, "deletionTimestamp", now);
  if (!deleted) return deleted.error();
  // The field is erased only if its line was printed, so a blank or non-text value stays visible
  // in the Metadata section.
  if (!deleted->empty()) {
    out += "deletetionRequestedAt: " + *deleted;
    metadata->erase("deletionTimestamp");
  }

  out += Heading("Metadata");
  metadata->erase("managedFields");
  out += ToYaml(*metadata);

  if (auto conditions = status->find("conditions"); conditions != status->end()) {
    // A null list is an error here, unlike a null status, which ObjectPart takes as empty.
    if (!conditions->is_array()) return Error("\"conditions\" of the status is not a list");
    if (!conditions->empty()) {
      out += Heading("Conditions");
      for (const auto& condition : *conditions) {
        if (!condition.is_object()) return Error("a condition of the status is not a mapping");
        auto changed = util::ParseRfc3339(TextField(condition, "lastTransitionTime"));
        if (!changed) return changed.error();
        out += fmt::format("  - {}={} ({}) {}\n", TextField(condition, "type"), TextField(condition, "status"),
                           TextField(condition, "reason"), util::FormatAge(*changed, now));
        if (std::string message = TextField(condition, "message"); !message.empty()) {
          out += fmt::format("    {}\n", message);
        }
      }
    }
    // Comes after the loop, because the iterator and the condition references point into status.
    // An empty list is erased too, so a status holding nothing else gets no Status section.
    status->erase("conditions");
  }

  if (!status->empty()) {
    out += Heading("Status");
    out += ToYaml(*status);
  }
  if (!spec->empty()) {
    out += Heading("Spec");
    out += ToYaml(*spec);
  }
  return out;
}

void AddGeneratedListCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session) {
  auto command = std::make_unique<cli::Command>("list");
  command->SetAliases({"ls"})
      .SetShort(fmt::format("List all current {}s", util::AsciiLower(kind.kind)))
      .SetArgs(cli::NoArgs());
  Bind<ListCommand>(*command, session, kind);
  // Ownership moves to the parent and the local pointer is empty afterwards, so all setup must
  // come before.
  kind_command.AddCommand(std::move(command));
}

void AddGeneratedShowCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session) {
  const std::string lower = util::AsciiLower(kind.kind);
  auto command = std::make_unique<cli::Command>("show <name>");
  command->SetAliases({"describe", "view", "get"})
      .SetShort(fmt::format("Show a specific {}", lower))
      .SetLong(fmt::format(
          "Show a specific {0}.\n\nBy default, a short summary of the {0} is shown. The --verbose flag can be passed "
          "to show all information about the {0} in a human readable way, or the --json flag can be used to show all "
          "information about the {0} structured as JSON.\n\nNote that the --verbose and --json flags do not work "
          "together, if the --json flag is specified, the --verbose flag has no effect.",
          lower))
      .SetArgs(cli::ExactArgs(1))
      .SetArgsCompleter(ObjectNameCompleter(session, {kind.group, kind.version, kind.kind}));
  // The flag is given the address of a field in this record, so the record must stay alive and in
  // place while flags are parsed.
  auto& record = Bind<ShowCommand>(*command, session, kind);
  command->Flags().Bool(&record.params.verbose, "verbose", 'v', false,
                        fmt::format("Show all details of the {}, not just a summary. Has no effect together with the "
                                    "--json flag.",
                                    lower));
  kind_command.AddCommand(std::move(command));
}

}  // namespace orbika::commands::catalogued
