#include "commands/logs/logs.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <utility>
#include <vector>

#include "commands/base/command.h"
#include "util/json_encoder.h"

namespace orbika::commands::logs {
namespace {

using orbika::logs::CallMetadata;
using orbika::logs::LogEntry;
using orbika::logs::LogStream;
using util::Error;

constexpr auto kTailDeadline = std::chrono::seconds(900);

constexpr const char* kTimeHelpSuffix =
    "start time for the query as a nanosecond Unix epoch or RFC 3339 UTC \"Zulu\" format. Defaults to one hour ago";

// Calls the close function however the command ends.
class CloseOnExit {
 public:
  explicit CloseOnExit(std::function<void()> close) : close_(std::move(close)) {}
  ~CloseOnExit() {
    if (close_) close_();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  std::function<void()> close_;
};

// What both commands ask of the session before the call: the bearer token and
// the organization and resource-group path the request is scoped to.
struct CallScope {
  CallMetadata metadata;
  std::string org;
  std::string resource_group_path;
};

util::Result<CallScope> ScopeOfCall(const CliConfig& session, const util::Context& ctx) {
  auto tokens = session.GetAndPersistFreshTokens(ctx);
  if (!tokens) return tokens.error();
  CallScope scope;
  scope.metadata.authorization = "Bearer " + tokens->access_token;
  auto org = session.CurrentOrg();
  if (!org) return org.error();
  scope.org = std::move(*org);
  auto path = session.CurrentRgPath();
  if (!path) return path.error();
  scope.resource_group_path = std::move(*path);
  return scope;
}

void AppendField(std::string& out, std::string_view indent, std::string_view name, std::string_view value,
                 bool& first) {
  if (value.empty()) return;
  out += first ? "\n" : ",\n";
  first = false;
  out += indent;
  util::AppendJsonString(out, name, false);
  out += ": ";
  util::AppendJsonString(out, value, false);
}

// Each entry goes out whole and at once, so a reader of a pipe sees it as it
// arrives.
util::Status PrintEntries(LogStream& stream, std::ostream& out, bool json) {
  std::string text;
  for (;;) {
    auto entry = stream.Recv();
    if (!entry) return entry.error();
    if (*entry == nullptr) return util::Ok();
    if (json) {
      text = EntryJson(**entry);
    } else {
      text.assign((*entry)->payload_text);
    }
    text += '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
  }
}

class ReadRecord : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  std::string since;
  uint32_t limit = 100;
  std::string start;
  std::string end;
  std::string resource_name;
  bool reverse = false;

  util::Status Complete(const std::vector<std::string>& args) override {
    query_ = args.empty() ? std::string() : args.front();
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    auto connection = session().LoggingClient();
    if (!connection) return connection.error();
    CloseOnExit closer(connection->close);
    auto scope = ScopeOfCall(session(), ctx);
    if (!scope) return scope.error();
    orbika::logs::ReadCommand request;
    request.query = query_;
    request.limit = limit;
    request.start = start;
    request.end = end;
    request.since = since;
    request.reverse = reverse;
    request.resource_name = resource_name;
    request.org = scope->org;
    request.resource_group_path = scope->resource_group_path;
    auto stream = connection->client->Read(ctx, request, scope->metadata);
    if (!stream) return Error::Wrap("grpc error", stream.error());
    return PrintEntries(**stream, Out(), global_params().use_structured_output);
  }

 private:
  std::string query_;
};

class TailRecord : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  uint32_t limit = 100;
  std::string start;
  std::string resource_name;

  util::Status Complete(const std::vector<std::string>& args) override {
    query_ = args.empty() ? std::string() : args.front();
    return util::Ok();
  }

  util::Status Run(const util::Context& parent) override {
    auto connection = session().LoggingClient();
    if (!connection) return connection.error();
    CloseOnExit closer(connection->close);
    auto ctx = util::Context::WithTimeout(parent, kTailDeadline);
    auto scope = ScopeOfCall(session(), ctx);
    if (!scope) return scope.error();
    orbika::logs::TailCommand request;
    request.query = query_;
    request.limit = limit;
    request.start = start;
    request.resource_name = resource_name;
    request.org = scope->org;
    request.resource_group_path = scope->resource_group_path;
    auto stream = connection->client->Tail(ctx, request, scope->metadata);
    if (!stream) return Error::Wrap("grpc error", stream.error());
    return PrintEntries(**stream, Out(), global_params().use_structured_output);
  }

 private:
  std::string query_;
};

std::unique_ptr<cli::Command> NewRead(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("read [QUERY]");
  command->SetShort("Read log entries").SetLong("Read log entries").SetArgs(cli::MaxArgs(1));
  auto& record = Bind<ReadRecord>(*command, session);
  auto flags = command->Flags();
  flags.String(&record.since, "since", 0, "",
               "duration string of the form [0-9]+[smhdwy]. Logging returns results with a timestamp greater than "
               "this duration before now. This value takes precedence over start and end.");
  flags.Uint32(&record.limit, "limit", 0, 100, "max number of entries to return");
  flags.String(&record.start, "start", 0, "", kTimeHelpSuffix);
  flags.String(&record.end, "end", 0, "",
               "end time for the query as a nanosecond Unix epoch or RFC 3339 UTC \"Zulu\" format. Defaults to now");
  flags.String(&record.resource_name, "resource-name", 'n', "", "name of the resource for which logs are queried");
  flags.Bool(&record.reverse, "reverse", 'r', false, "output displayed in reverse order");
  return command;
}

std::unique_ptr<cli::Command> NewTail(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("tail [QUERY]");
  command->SetShort("Tail log entries").SetLong("Tail log entries").SetArgs(cli::MaxArgs(1));
  auto& record = Bind<TailRecord>(*command, session);
  command->PersistentFlags().Uint32(&record.limit, "limit", 0, 100, "max number of entries to return");
  auto flags = command->Flags();
  flags.String(
      &record.start, "start", 0, "",
      std::string(kTimeHelpSuffix) + ". Logging returns results with timestamp greater or equal to this value");
  flags.String(&record.resource_name, "resource-name", 'n', "", "name of the resource for which logs are queried");
  return command;
}

}  // namespace

std::string EntryJson(const LogEntry& entry) {
  std::string out = "{";
  bool first = true;
  AppendField(out, "  ", "logName", entry.log_name, first);
  AppendField(out, "  ", "payloadText", entry.payload_text, first);
  AppendField(out, "  ", "timestamp", entry.timestamp, first);
  if (entry.monitored_resource) {
    const auto& resource = *entry.monitored_resource;
    out += first ? "\n" : ",\n";
    first = false;
    out += "  \"monitoredResource\": {";
    bool inner_first = true;
    AppendField(out, "    ", "monitoredResourceType", resource.monitored_resource_type, inner_first);
    if (!resource.labels.empty()) {
      auto labels = resource.labels;
      std::sort(labels.begin(), labels.end());
      out += inner_first ? "\n" : ",\n";
      inner_first = false;
      out += "    \"labels\": {";
      for (size_t i = 0; i < labels.size(); ++i) {
        out += i == 0 ? "\n      " : ",\n      ";
        util::AppendJsonString(out, labels[i].first, false);
        out += ": ";
        util::AppendJsonString(out, labels[i].second, false);
      }
      out += "\n    }";
    }
    out += inner_first ? "}" : "\n  }";
  }
  out += first ? "}" : "\n}";
  return out;
}

std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("logs");
  group->SetShort("Read cloud logs").SetLong("Read log entries");
  group->AddCommand(NewRead(session));
  group->AddCommand(NewTail(session));
  return group;
}

}  // namespace orbika::commands::logs
