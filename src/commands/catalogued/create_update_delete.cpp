// The writing verbs of the generated kind commands: create, update, delete.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/field_path.h"
#include "commands/base/command.h"
#include "commands/base/completion_sources.h"
#include "commands/catalogued/catalogued.h"
#include "console/output.h"
#include "kube/client.h"
#include "kube/kinds/networking.h"
#include "kube/scheme.h"
#include "kube/status.h"
#include "util/ascii.h"
#include "util/quote.h"
#include "util/retry.h"

namespace orbika::commands::catalogued {

// Values of the catalogue flags by flag name. The map's nodes never move, so
// the parser can write straight into the alternative each flag was bound to.
using FlagValues = std::map<std::string, catalogue::FlagValue>;

// Declared ahead because UpdateCommand::Cycle calls it before its definition, and outside the
// unnamed namespace so that both name the same function.
util::Status UpdateObjFromArgs(kube::Object& obj, cli::Command& command, const catalogue::KindCommands& cmd,
                               const FlagValues& values);

namespace {

using util::Error;

constexpr const char* kAppendFlag = "append";

// The dotted form of a field path for error messages: {"spec", "size"} gives "spec.size", and an
// empty path gives an empty string.
std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& name : path) {
    if (!out.empty()) out += '.';
    out += name;
  }
  return out;
}

kube::GroupVersionKind GVK(const KindInfo& kind) { return {kind.group, kind.version, kind.kind}; }

// Names both the flag and the field it was being written to, since one flag can be bound to
// several fields. The cause is attached as well as quoted in the text.
Error ArgError(const std::string& flag, const catalogue::FlagBinding& arg, const Error& cause) {
  return Error::WithCause(fmt::format("error while setting command line argument {} on {}: {}", util::Quote(flag),
                                      JoinPath(arg.path), cause.message()),
                          cause);
}

// Registers one flag of the kind's type from the first binding of `name`.
void RegisterFlag(cli::Command& command, const KindInfo& kind, const kube::Type& type, const std::string& name,
                  const catalogue::FlagBinding& first, std::string usage, FlagValues& values) {
  // Resolving against the kind's registered type settles the flag's value type and default. A
  // failure here is a fault of the catalogue, not of the user's input, and the code below relies
  // on CatalogueFault not returning: it dereferences spec next, and flag further down.
  auto spec = catalogue::ResolveBinding(*kind.cmd, type, GVK(kind), name, first);
  if (!spec) catalogue::CatalogueFault(spec.error().message());
  // Zero stands for no shorthand. Only the first character is taken here; a longer text is
  // rejected just below, before any flag is registered.
  char shorthand = first.short_hand.empty() ? 0 : first.short_hand[0];
  if (first.short_hand.size() > 1) {
    catalogue::CatalogueFault(fmt::format("shorthand {} of flag {} is more than one letter",
                                          util::Quote(first.short_hand), util::Quote(name)));
  }
  cli::FlagSet flags = command.Flags();
  // The default has to be in the slot before the visit: it selects the variant's alternative,
  // which decides the kind of flag, and the parser is given that alternative's address. Assigning
  // a different alternative later would leave the parser with a pointer to a destroyed value.
  catalogue::FlagValue& slot = values[name];
  slot = spec->default_value;
  cli::Flag* flag = nullptr;
  // In each branch v is both the target the parser writes to and the default it is given, so a
  // flag the user leaves out still has its default in the map.
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          flag = &flags.Bool(&v, name, shorthand, v, usage);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          flag = &flags.Int(&v, name, shorthand, v, usage);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          flag = &flags.Uint(&v, name, shorthand, v, usage);
        } else if constexpr (std::is_same_v<V, std::string>) {
          flag = &flags.String(&v, name, shorthand, v, usage);
        } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
          flag = &flags.BoolSlice(&v, name, shorthand, v, usage);
        } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
          flag = &flags.IntSlice(&v, name, shorthand, v, usage);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          flag = &flags.StringSlice(&v, name, shorthand, v, usage);
        }
      },
      slot);
  // The parser has no list of unsigned integers; no catalogued field needs one.
  if (flag == nullptr) {
    catalogue::CatalogueFault(
        fmt::format("unsupported flag type {} for flag {}", catalogue::FlagValueTypeName(slot), util::Quote(name)));
  }
  // A completer is set only when the binding offers values; CompleteReferences, called after this
  // function, sets one for flags that name other objects.
  if (auto offered = catalogue::OfferedValues(first); !offered.empty()) {
    flag->SetCompleter(cli::FixedValues(std::move(offered)));
  }
}

// The kind of the objects a flag of `kind` names, for the flags that name
// other objects of the resource group: their values complete with those names.
std::optional<CompletedKind> ReferencedKind(const KindInfo& kind, std::string_view flag) {
  // Matched on the exact kind and flag names. Disks are looked up in the virtual machine's own
  // group and version, security groups in those of the networking API.
  if (kind.kind != "VirtualMachine") return std::nullopt;
  if (flag == "disk") return CompletedKind{kind.group, kind.version, "Disk"};
  if (flag == "security-group") {
    return CompletedKind{std::string(kube::kinds::networking::kGroup), std::string(kube::kinds::networking::kVersion),
                         "SecurityGroup"};
  }
  return std::nullopt;
}

// Call it after RegisterFlag for the same flag, because the result of Lookup is used unchecked.
// The completer keeps a reference to the session, which must outlive the command.
void CompleteReferences(cli::Command& command, const KindInfo& kind, const std::string& flag, CliConfig& session) {
  if (auto referenced = ReferencedKind(kind, flag)) {
    command.Flags().Lookup(flag)->SetCompleter(ReferenceCompleter(session, std::move(*referenced)));
  }
}

// Called while create and update are being built, so a kind missing from the scheme shows up then
// and not first when the verb is run.
const kube::Type& KindType(const KindInfo& kind) {
  const kube::Type* type = kube::DefaultScheme().TypeFor(GVK(kind));
  if (type == nullptr) catalogue::CatalogueFault(fmt::format("no type registered for {}", GVK(kind).String()));
  return *type;
}

// The record shared by create, update and delete: the kind, the object's name
// and the catalogue's flag values.
class KindCommand : public CommandRecord {
 public:
  // Copies the KindInfo, because the caller's is a local of the loop in AddGeneratedCommands and
  // is gone by the time the command runs.
  KindCommand(CliConfig& session, cli::Command& command, const KindInfo& k)
      : CommandRecord(session, command), kind(k) {}

  // Relies on the ExactArgs(1) that each of the three builders sets; with an empty list, at would
  // throw.
  util::Status Complete(const std::vector<std::string>& args) override {
    name = args.at(0);
    return util::Ok();
  }

  KindInfo kind;
  std::string name;
  // Catalogue flags by name; update also keeps --append here.
  FlagValues values;

  // A new object of the kind, without a name. Create fills it in and sends it, while update only
  // needs it as the target its reads are decoded into.
  util::Result<kube::Object> NewObject() const {
    auto obj = kube::DefaultScheme().New(GVK(kind));
    if (!obj) {
      return Error::WithCause(fmt::format("error while creating new {}: {}", kind.kind, obj.error().message()),
                              obj.error());
    }
    return obj;
  }

  // "<name> <outcome>" as the line, or as the envelope's message around the
  // object's flat form.
  util::Status PrintOutcome(const std::string& outcome, const kube::Object& obj) const {
    // The name comes from the object passed in, which for both callers is the server's answer. For
    // an object named web, create gives "web creation requested"; the text form adds a newline,
    // the envelope's message does not.
    std::string line = fmt::format("{} {}", obj.GetName(), outcome);
    // The wire form converts to the generic form directly, without a text round trip.
    auto reduced = [&]() -> util::Result<nlohmann::json> { return console::ReduceObject(obj.ToJson()); };
    return PrintResult(reduced, line + "\n", {.message = line});
  }
};

class CreateCommand : public KindCommand {
 public:
  using KindCommand::KindCommand;

  // Builds the whole object locally and sends it in one request. The flags are applied in the
  // catalogue's arg_order, and the first one that cannot be set ends the run before anything is
  // sent.
  util::Status Run(const util::Context& ctx) override {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto obj = NewObject();
    if (!obj) return obj.error();
    obj->SetName(name);
    // Flags not given still contribute their defaults (a VM runs unless told otherwise).
    for (const auto& flag : kind.cmd->arg_order) {
      // A flag listed without bindings was never registered, so it has no slot in values and is
      // passed over here.
      auto bindings = kind.cmd->args.find(flag);
      auto value = values.find(flag);
      if (bindings == kind.cmd->args.end() || value == values.end()) continue;
      // The one value is written to every field the flag is bound to, though only the first
      // binding shaped the flag itself.
      for (const auto& arg : bindings->second) {
        if (auto st = catalogue::SetArg(*kind.cmd, *obj, {}, arg.pattern, arg.path, value->second); !st) {
          return ArgError(flag, arg, st.error());
        }
      }
    }
    auto created = (*client)->Kind(kind.group, kind.version, kind.kind).Create(ctx, *obj);
    if (!created) return Error::Wrap("error during create API call", created.error());
    return PrintOutcome("creation requested", *created);
  }
};

// The waits between the attempts of an update that met a conflict: 10, 50,
// 250 ms, each lengthened by up to a tenth at random so concurrent writers
// drift apart.
constexpr util::Backoff kConflictBackoff{
    .first = std::chrono::milliseconds(10), .factor = 5, .jitter = util::Backoff::Jitter::kTenth};

// Four attempts leave room for the three waits above: 10 + 50 + 250 = 310 ms in total, or at most
// 341 ms with the full tenth added to each.
constexpr int kUpdateAttempts = 4;

class UpdateCommand : public KindCommand {
 public:
  using KindCommand::KindCommand;

  // Runs Cycle until it succeeds, fails with something other than a conflict, or has used up its
  // attempts. All attempts share one object, which each Get fills again.
  util::Status Run(const util::Context& ctx) override {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto obj = NewObject();
    if (!obj) return obj.error();
    auto handle = (*client)->Kind(kind.group, kind.version, kind.kind);

    using Outcome = util::Result<kube::Object>;
    util::RetryRule<Outcome> rule;
    rule.attempts = kUpdateAttempts;
    // A conflict means the object changed on the server between the read and the write, so a new
    // read can cure it. Other errors, a missing object or a bad flag value among them, end the
    // loop at once.
    rule.retryable = [](const Outcome& outcome) { return !outcome.ok() && kube::IsConflict(outcome.error()); };
    rule.backoff = kConflictBackoff;
    auto retried = util::Retry<Outcome>(ctx, rule, [&](int) { return Cycle(ctx, handle, *obj); });
    // There are two layers of failure: an error in retried is Retry's own, while last is what the
    // final Cycle returned, itself an object or an error.
    if (!retried) return retried.error();
    const Outcome& updated = retried->last;
    if (!updated) {
      // This is usually the error of the Get, which Cycle has already wrapped, so the test depends
      // on the wrapped error still being recognised as not found.
      if (kube::IsNotFound(updated.error())) {
        return Error::WithCause(fmt::format("{} not found", name), updated.error());
      }
      return Error::Wrap("update failed", updated.error());
    }
    return PrintOutcome("update requested", *updated);
  }

  // One read-modify-write; the object is read afresh so a retry applies the
  // flags to the server's latest version.
  util::Result<kube::Object> Cycle(const util::Context& ctx, kube::ResourceHandle& handle, kube::Object& obj) {
    if (auto st = handle.Get(ctx, name, obj); !st) return Error::Wrap("error during get API call", st.error());
    // Returned without a further prefix, because ArgError already names the flag and the field.
    if (auto st = UpdateObjFromArgs(obj, command(), *kind.cmd, values); !st) return st.error();
    return handle.Update(ctx, obj);
  }
};

class DeleteCommand : public KindCommand {
 public:
  using KindCommand::KindCommand;

  // Sends the deletion by name without reading the object first, so a missing object is learned
  // from the server's answer.
  util::Status Run(const util::Context& ctx) override {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto st = (*client)->Kind(kind.group, kind.version, kind.kind).Delete(ctx, name);
    if (!st) {
      if (kube::IsNotFound(st.error())) {
        return Error::WithCause(fmt::format("{} not found", name), st.error());
      }
      return Error::Wrap("error during delete API call", st.error());
    }
    // PrintOutcome does not fit here, since there is no object to show: the JSON form carries only
    // the message, and the name is the one the user typed.
    std::string outcome = fmt::format("{} deletion requested", name);
    return PrintResult(console::NoResult{}, outcome + "\n", {.message = outcome});
  }
};

}  // namespace

// Changes only the fields whose flags the user gave and leaves the rest of the object as the
// server sent it. If a flag fails, earlier ones are already applied to obj, so the caller must not
// send it; Cycle returns before its Update.
util::Status UpdateObjFromArgs(kube::Object& obj, cli::Command& command, const catalogue::KindCommands& cmd,
                               const FlagValues& values) {
  // AddGeneratedUpdateCommand puts this entry into the map. If it is absent or not a bool, the
  // result is an error instead of an exception from std::get.
  auto append = values.find(kAppendFlag);
  if (append == values.end() || !std::holds_alternative<bool>(append->second)) {
    return Error::Wrap("error while parsing flags",
                       Error(fmt::format("flag accessed but not defined: {}", kAppendFlag)));
  }
  // One mode holds for the whole command, so --append affects all the flags given with it.
  auto mode = std::get<bool>(append->second) ? catalogue::ListUpdateMode::kAppend : catalogue::ListUpdateMode::kReplace;
  for (const auto& [flag, bindings] : cmd.args) {
    // Bindings of one flag share the list elements the first one made.
    catalogue::TouchedLists touched;
    auto value = values.find(flag);
    // Flags that may not be updated were never registered and have no value. The check for a
    // changed flag matters most: values also holds the defaults, and writing those would reset
    // fields the user did not mention, which create does on purpose for a new object.
    if (value == values.end() || command.LookupFlag(flag) == nullptr || !command.FlagChanged(flag)) continue;
    for (const auto& arg : bindings) {
      if (auto st = catalogue::UpdateArg(cmd, obj, {}, arg.pattern, arg.path, value->second, touched, mode); !st) {
        return ArgError(flag, arg, st.error());
      }
    }
  }
  return util::Ok();
}

// Bind comes before the flags because they are registered on the record's own map. The command's
// callbacks keep that record alive, and moving the unique_ptr at the end does not move the command
// the record points to.
void AddGeneratedCreateCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session) {
  std::string lower = util::AsciiLower(kind.kind);
  auto command = std::make_unique<cli::Command>(fmt::format("create <{}_name>", lower));
  command->SetAliases({"new"}).SetShort("Create a new " + lower).SetArgs(cli::ExactArgs(1));
  auto& record = Bind<CreateCommand>(*command, session, kind);
  const kube::Type& type = KindType(kind);
  for (const auto& name : kind.cmd->arg_order) {
    // Each name in arg_order must also be a key of args, or at throws while the command tree is
    // being built.
    const auto& bindings = kind.cmd->args.at(name);
    if (bindings.empty()) continue;
    // The first binding alone decides the flag's type, default, shorthand, description and whether
    // it is required.
    const catalogue::FlagBinding& first = bindings.front();
    RegisterFlag(*command, kind, type, name, first, first.description, record.values);
    CompleteReferences(*command, kind, name, session);
    // Set for create only. Update leaves every catalogue flag optional, since a flag not given
    // there means the field stays as it is.
    if (first.required) command->Flags().Lookup(name)->SetRequired();
  }
  kind_command.AddCommand(std::move(command));
}

void AddGeneratedUpdateCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session) {
  std::string lower = util::AsciiLower(kind.kind);
  auto command = std::make_unique<cli::Command>(fmt::format("update <{}_name>", lower));
  command->SetAliases({"u"})
      .SetShort("Update a " + lower)
      .SetArgs(cli::ExactArgs(1))
      .SetArgsCompleter(ObjectNameCompleter(session, {kind.group, kind.version, kind.kind}));
  auto& record = Bind<UpdateCommand>(*command, session, kind);
  // Kept in the same map as the catalogue's flags so that UpdateObjFromArgs can find it. It must
  // be set to false before std::get<bool>, which throws unless the variant holds a bool, and whose
  // address the parser then keeps.
  catalogue::FlagValue& append = record.values[kAppendFlag];
  append = false;
  command->Flags().Bool(&std::get<bool>(append), kAppendFlag, 0, false, "Update lists by appending");
  const kube::Type& type = KindType(kind);
  for (const auto& name : kind.cmd->arg_order) {
    const auto& bindings = kind.cmd->args.at(name);
    // The first binding's update_allowed speaks for the whole flag; when it is false the flag does
    // not exist on update, and giving it is a parse error.
    if (bindings.empty() || !bindings.front().update_allowed) continue;
    const catalogue::FlagBinding& first = bindings.front();
    RegisterFlag(*command, kind, type, name, first, fmt::format("Value to update. {}", first.description),
                 record.values);
    CompleteReferences(*command, kind, name, session);
  }
  kind_command.AddCommand(std::move(command));
}

void AddGeneratedDeleteCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session) {
  std::string lower = util::AsciiLower(kind.kind);
  auto command = std::make_unique<cli::Command>(fmt::format("delete <{}_name>", lower));
  command->SetAliases({"rm", "del"})
      .SetShort("Delete an existing " + lower)
      .SetArgs(cli::ExactArgs(1))
      .SetArgsCompleter(ObjectNameCompleter(session, {kind.group, kind.version, kind.kind}));
  // The returned record is not needed, as delete has no flags to register; the callbacks set by
  // Bind keep it alive.
  Bind<DeleteCommand>(*command, session, kind);
  kind_command.AddCommand(std::move(command));
}

}  // namespace orbika::commands::catalogued
