/*
 * Builds the `modelinstance` command group and runs its subcommands, each as one REST request
 * under `/instances/<resource-group path>` of the model service. A builder makes a cli::Command
 * from its texts and binds a record to it; flags get the addresses of the record's fields, and
 * records that take a name keep it until Run. Run resolves the path, the galaxy and the caller,
 * sends, and prints the answer's message or a table. The first step that fails ends the command
 * with its error. Name completion reads the same listing as `list`, but stays silent on failure.
 */
#include "commands/tarsel/model_instance.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "commands/base/command.h"
#include "commands/base/completion_sources.h"
#include "commands/tarsel/service.h"
#include "console/table.h"
#include "util/json_encoder.h"
#include "util/url.h"

namespace orbika::commands::tarsel {
namespace {

using nlohmann::json;

// The send step of every instance command, after the resource group is
// known: the galaxy, the caller, the model service's client.
util::Result<net::ApiClient> ModelServiceClient(const CliConfig& session, const util::Context& ctx) {
  // The galaxy is looked up before the caller because CurrentCaller may renew and write back
  // tokens; an unusable galaxy ends the command before that happens.
  auto galaxy = session.CurrentGalaxy();
  if (!galaxy) return galaxy.error();
  auto caller = CurrentCaller(session, ctx);
  if (!caller) return caller.error();
  return ServiceClient(*galaxy, kModelService, *caller);
}

// Carries the positional argument from Complete to Run. Complete has to run first: until then
// name() is empty, and a request built from it would name no instance.
class NamedCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Complete(const std::vector<std::string>& args) override {
    // The commands built on this declare ExactArgs(1), so the empty case is only a guard: front()
    // on an empty vector is undefined.
    name_ = args.empty() ? std::string() : args.front();
    return util::Ok();
  }

 protected:
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class CreateCommand : public NamedCommand {
 public:
  using NamedCommand::NamedCommand;

  // Flag targets, public so that NewCreate can hand their addresses to the flag set. The record
  // must therefore stay in place while the command line is parsed.
  std::string model;
  std::string size;
  std::string hf_token;
  std::string token;

  util::Status Run(const util::Context& ctx) override {
    // The galaxy is resolved before the resource group here, while the other instance commands
    // start with the group. When both are unusable, `create` reports the galaxy's error and the
    // others report the group's.
    auto galaxy = session().CurrentGalaxy();
    if (!galaxy) return galaxy.error();
    auto path = ResourceGroupPath(session());
    if (!path) return path.error();
    // Keys in alphabetical order; the endpoint token only when one is given.
    json body = {{"hf_token", hf_token}, {"model", model}, {"name", name()}, {"size", size}};
    // `hf_token` is sent even when empty, whereas `token` is left out. With only a model and a
    // size given, the body is {"hf_token":"","model":"m","name":"n","size":"s"}.
    if (!token.empty()) body["token"] = token;
    auto caller = CurrentCaller(session(), ctx);
    if (!caller) return caller.error();
    auto client = ServiceClient(*galaxy, kModelService, *caller);
    if (!client) return client.error();
    auto text = util::Marshal(body);
    if (!text) return text.error();
    json answer;
    // The name travels in the JSON body, so it needs no path escaping here, unlike in update and
    // the action commands.
    if (auto st = client->Send("POST", fmt::format("/instances/{}", *path), std::move(*text),
                               DecodeInto(answer, {MessageMember()}));
        !st)
      return st;
    PrintMessage(Out(), answer);
    return util::Ok();
  }
};

class ListCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Run(const util::Context& ctx) override {
    auto path = ResourceGroupPath(session());
    if (!path) return path.error();
    auto client = ModelServiceClient(session(), ctx);
    if (!client) return client.error();
    json answer;
    // The listing may be absent or null, but an entry that is not an object fails the whole
    // command instead of showing up as a blank row.
    if (auto st = client->Send("GET", fmt::format("/instances/{}", *path), std::nullopt,
                               DecodeInto(answer, {{"instances", json::value_t::object, true, json::value_t::object}}));
        !st)
      return st;
    const json& instances = Member(answer, "instances");
    // Member gives null for an absent member, so an absent, a null and an empty listing all end
    // here.
    if (!instances.is_object() || instances.empty()) {
      Out() << "No model instances found\n";
      return util::Ok();
    }
    std::vector<std::vector<std::string>> rows;
    // Rows follow the sorted order of the JSON object's keys. The key itself is not shown; the
    // NAME column comes from the entry's own field.
    for (const auto& [key, instance] : instances.items()) {
      // An instance without a `status` counts as not ready: Member yields null, and BoolField
      // reads false from it.
      bool ready = BoolField(Member(instance, "status"), "ready");
      rows.push_back({TextField(instance, "name"), TextField(instance, "token"), ready ? "true" : "false",
                      TextField(instance, "endpoint")});
    }
    console::PrintSimpleTableTo(Out(), {"NAME", "TOKEN", "READY", "ENDPOINT"}, rows);
    return util::Ok();
  }
};

// Sends a partial change: only the non-empty fields go into the PATCH body. A flag given as an
// empty string is the same as a flag not given, so no value can be cleared this way.
class UpdateCommand : public NamedCommand {
 public:
  using NamedCommand::NamedCommand;

  std::string size;
  std::string token;
  std::string hf_token;

  util::Status Run(const util::Context& ctx) override {
    auto path = ResourceGroupPath(session());
    if (!path) return path.error();
    json body = json::object();
    if (!hf_token.empty()) body["hf_token"] = hf_token;
    if (!size.empty()) body["size"] = size;
    if (!token.empty()) body["token"] = token;
    // Checked before the client is made, so an update with nothing to change neither renews tokens
    // nor sends a request.
    if (body.empty()) return util::Error("at least one of --size, --token, or --hftoken must be provided");
    auto client = ModelServiceClient(session(), ctx);
    if (!client) return client.error();
    auto text = util::Marshal(body);
    if (!text) return text.error();
    json answer;
    // Escaping keeps the name a single path segment: "a/b" goes out as "a%2Fb" and cannot address
    // another resource. The group path is inserted as it is, because its slashes separate real
    // segments.
    if (auto st = client->Send("PATCH", fmt::format("/instances/{}/{}", *path, util::PathEscape(name())),
                               std::move(*text), DecodeInto(answer, {MessageMember()}));
        !st)
      return st;
    PrintMessage(Out(), answer);
    return util::Ok();
  }
};

// delete, stop, start and logs: one request on the named instance, its
// message printed.
class ActionCommand : public NamedCommand {
 public:
  // Only the pointers are kept, so both texts must outlive the command. NewAction's callers pass
  // string literals, which do.
  ActionCommand(CliConfig& session, cli::Command& command, const char* method, const char* suffix)
      : NamedCommand(session, command), method_(method), suffix_(suffix) {}

  util::Status Run(const util::Context& ctx) override {
    auto path = ResourceGroupPath(session());
    if (!path) return path.error();
    auto client = ModelServiceClient(session(), ctx);
    if (!client) return client.error();
    json answer;
    // The suffix is added after the escaped name, since its slash must stay a separator. Name "m1"
    // with suffix "/stop" gives "/instances/<group path>/m1/stop".
    std::string request_path = fmt::format("/instances/{}/{}{}", *path, util::PathEscape(name()), suffix_);
    if (auto st = client->Send(method_, request_path, std::nullopt, DecodeInto(answer, {MessageMember()})); !st)
      return st;
    PrintMessage(Out(), answer);
    return util::Ok();
  }

 private:
  const char* method_;
  const char* suffix_;
};

// Completes an instance's name with those of the current resource group,
// each described by whether it is ready.
cli::ValueCompleter InstanceNameCompleter(const CliConfig& session) {
  // The session is captured by reference, so it must outlive the command that holds this
  // completer.
  return [&session](const cli::CompletionRequest& request) {
    // This starting value has no candidates and turns file names off. The early returns hand it
    // back as it is, so a failed lookup offers nothing and prints no error into the user's shell
    // line.
    cli::Completion result{{}, cli::kDirectiveNoFileComp};
    // These commands take one name; once it is typed there is nothing more to offer, and no
    // request is made.
    if (!request.args.empty()) return result;
    auto path = ResourceGroupPath(session);
    if (!path) return result;
    auto answer = ServiceAnswerForCompletion(session, kModelService, fmt::format("/instances/{}", *path));
    if (!answer) return result;
    // When the answer has no `instances`, Member gives null, and iterating over null visits
    // nothing.
    for (const auto& [key, instance] : Member(*answer, "instances").items()) {
      std::string name = TextField(instance, "name");
      // An entry without a name cannot be typed as an argument, so it is not offered.
      if (name.empty()) continue;
      const bool ready = BoolField(Member(instance, "status"), "ready");
      result.candidates.emplace_back(std::move(name), ready ? "model instance, ready" : "model instance, not ready");
    }
    // The JSON object is ordered by key, which need not match the `name` field, so the candidates
    // are sorted by the text actually offered.
    std::sort(result.candidates.begin(), result.candidates.end(),
              [](const cli::Candidate& a, const cli::Candidate& b) { return a.value < b.value; });
    return result;
  };
}

// The one builder of delete, stop, start and logs, which differ at run time only in HTTP method
// and path suffix. Another action that answers with a message needs just one more call to this.
std::unique_ptr<cli::Command> NewAction(CliConfig& session, const CommandTexts& texts, const char* method,
                                        const char* suffix) {
  auto command = NewCommand(texts);
  command->SetArgsCompleter(InstanceNameCompleter(session));
  Bind<ActionCommand>(*command, session, method, suffix);
  return command;
}

// No name completer is set here, unlike for update and the actions: the argument names an instance
// still to be created.
std::unique_ptr<cli::Command> NewCreate(CliConfig& session) {
  auto command =
      NewCommand({"create",
                  {"new"},
                  "Create new Tarsel Model instance",
                  "Create new Tarsel Model instance",
                  "\n\t\t# Create model instance\n\t\torbika tarsel modelinstance create <my_modelinstance_name> model "
                  "<model> size <size>\n\t\torbika tarsel mi create <my_modelinstance_name> -m <model> -s <size>\n\t\t",
                  cli::ExactArgs(1)});
  auto& record = Bind<CreateCommand>(*command, session);
  auto flags = command->Flags();
  // Run sends model and size without checking them, so SetRequired is what stops a request that
  // lacks either flag.
  flags.String(&record.model, "model", 'm', "", "Which model you want to use for your model instance.").SetRequired();
  flags.String(&record.size, "size", 's', "", "The size of the modelinstance.").SetRequired();
  flags.String(&record.hf_token, "hftoken", 'u', "", "The Hugging Face token you want to use.");
  flags.String(&record.token, "token", 't', "",
               "the api token you want to use towards the model inference api endpoint");
  return command;
}

std::unique_ptr<cli::Command> NewList(CliConfig& session) {
  auto command =
      NewCommand({"list",
                  {"ls"},
                  "List all available model instances",
                  "List all available model instances in your organisation",
                  "\n# List all all available models\norbika tarsel modelinstance list\norbika tarsel modelinstance "
                  "ls\norbika tarsel mi ls\n",
                  cli::MaxArgs(1)});
  Bind<ListCommand>(*command, session);
  return command;
}

// None of the three flags is required by itself. The rule that at least one must carry a value is
// kept in UpdateCommand::Run.
std::unique_ptr<cli::Command> NewUpdate(CliConfig& session) {
  auto command = NewCommand(
      {"update",
       {"up"},
       "Update a model instance",
       "Update a model instance in your project",

       "\n# List all all available models\norbika tarsel modelinstance update <my_model_instance>\norbika tarsel "
       "modelinstance up <my_model_instance>\norbika tarsel mi up <my_model_instance> -p <project_name> -s "
       "<size>\n",
       cli::ExactArgs(1)});
  command->SetArgsCompleter(InstanceNameCompleter(session));
  auto& record = Bind<UpdateCommand>(*command, session);
  auto flags = command->Flags();
  flags.String(&record.size, "size", 's', "", "The size you would like the modelinstance to be updated to");
  flags.String(&record.token, "token", 't', "", "The token you would like the modelinstance to be updated to");
  flags.String(&record.hf_token, "hftoken", 'u', "",
               "The Hugging Face token you would like the modelinstance to be updated to");
  return command;
}

}  // namespace

// The session must outlive the returned group, since the subcommands' completers refer to it. Each
// subcommand is handed over as a unique_ptr, so nothing here keeps hold of it.
std::unique_ptr<cli::Command> NewModelInstanceGroup(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("modelinstance");
  group->SetAliases({"mi"})
      .SetShort("Dedicated Model Instances management commands")
      .SetLong("Dedicated Model Instances management commands");
  group->AddCommand(NewCreate(session));
  group->AddCommand(NewList(session));
  group->AddCommand(
      NewAction(session,
                {"delete",
                 {"rm"},
                 "Delete a model instance",
                 "Delete a model instance in your project",
                 "\n# List all available models\norbika tarsel modelinstance delete <my_model_instance>\norbika tarsel "
                 "modelinstance rm <my_model_instance>\norbika tarsel mi rm <my_model_instance>\n",
                 cli::ExactArgs(1)},
                "DELETE", ""));
  group->AddCommand(NewUpdate(session));
  group->AddCommand(
      NewAction(session,
                {"stop",
                 {"p"},
                 "Stop a running model instance",
                 "Stop a running model instance to save resources while preserving configuration",
                 "\n# Stop a running model instance\norbika tarsel modelinstance stop <my_model_instance>\norbika "
                 "tarsel modelinstance p <my_model_instance>\norbika tarsel mi p <my_model_instance>\n",
                 cli::ExactArgs(1)},
                "PUT", "/stop"));
  group->AddCommand(
      NewAction(session,
                {"start",
                 {"st"},
                 "Start a stopped model instance",
                 "Start a stopped model instance",
                 "\n# Start a stopped model instance\norbika tarsel modelinstance start <my_model_instance>\norbika "
                 "tarsel modelinstance st <my_model_instance>\norbika tarsel mi st <my_model_instance>\n",
                 cli::ExactArgs(1)},
                "PUT", "/start"));
  // The log text is the `message` of a single answer, printed once. It is bound by
  // kMaxServiceAnswerBytes, and new output is not followed.
  group->AddCommand(
      NewAction(session,
                {"logs",
                 {"lo"},
                 "show logs for model instance",
                 "show logs for model instance",
                 "\n# List all all available models\norbika tarsel modelinstance <model_instance_name> logs\norbika "
                 "tarsel modelinstance <model_instance_name>\norbika tarsel mi <model_instance_name> logs\n",
                 cli::ExactArgs(1)},
                "GET", "/logs"));
  return group;
}

}  // namespace orbika::commands::tarsel
