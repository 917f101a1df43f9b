#include "commands/logs/logs.h"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/base/command.h"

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

// Fresh tokens fetched on a thread of their own while the logging module
// loads and its channel starts connecting: the two are independent, and each
// takes milliseconds (library loads, round trips to the issuer and the
// service). Started only once the galaxy is known, so a configuration that
// fails before the connection still fails before any token request. The
// caller still sees the connection's error before the tokens'.
class TokensAside {
 public:
  TokensAside(const CliConfig& session, const util::Context& ctx) {
    try {
      pending_ = std::async(std::launch::async, [&session, ctx] { return session.GetAndPersistFreshTokens(ctx); });
    } catch (const std::system_error&) {
      // No thread to spare: fetch them in line.
      done_.emplace(session.GetAndPersistFreshTokens(ctx));
    }
  }
  ~TokensAside() {
    if (pending_.valid()) pending_.wait();
  }
  TokensAside(const TokensAside&) = delete;
  TokensAside& operator=(const TokensAside&) = delete;

  util::Result<auth::TokenResult> Get() {
    if (!done_) done_.emplace(pending_.get());
    return *done_;
  }

 private:
  std::future<util::Result<auth::TokenResult>> pending_;
  std::optional<util::Result<auth::TokenResult>> done_;
};

// What both commands need before the call: the connection and its close
// function, the bearer token, and the organization and resource-group path
// the request is scoped to.
struct CallScope {
  orbika::logs::LoggingConnection connection;
  CallMetadata metadata;
  std::string org;
  std::string resource_group_path;
};

// Errors come in this order: the galaxy, the connection, the tokens, the
// organization, the resource-group path. `closer` gets the close function as
// soon as there is a connection.
util::Result<CallScope> PrepareCall(const CliConfig& session, const util::Context& ctx,
                                    std::optional<CloseOnExit>& closer) {
  auto galaxy = session.CurrentGalaxy();
  if (!galaxy) return Error::Wrap("failed to retrieve current galaxy", galaxy.error());
  TokensAside tokens(session, ctx);
  auto connection = session.helpers().LoggingClient(*galaxy);
  auto fresh = tokens.Get();
  if (!connection) return connection.error();
  closer.emplace(connection->close);
  if (!fresh) return fresh.error();
  CallScope scope;
  scope.connection = std::move(*connection);
  scope.metadata.authorization = "Bearer " + fresh->access_token;
  auto org = session.CurrentOrg();
  if (!org) return org.error();
  scope.org = std::move(*org);
  auto path = session.CurrentRgPath();
  if (!path) return path.error();
  scope.resource_group_path = std::move(*path);
  return scope;
}

// What read and tail share: the query argument, and the call from its
// preparation to the last entry printed. Each gives only its request.
class StreamCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Complete(const std::vector<std::string>& args) override {
    query_ = args.empty() ? std::string() : args.front();
    return util::Ok();
  }

 protected:
  using StartCall = std::function<util::Result<std::unique_ptr<LogStream>>(const CallScope&)>;

  util::Status StreamEntries(const util::Context& ctx, const StartCall& start_call) {
    std::optional<CloseOnExit> closer;
    auto scope = PrepareCall(session(), ctx, closer);
    if (!scope) return scope.error();
    auto stream = start_call(*scope);
    if (!stream) return Error::Wrap("grpc error", stream.error());
    return PrintEntries(**stream);
  }

  const std::string& query() const { return query_; }

 private:
  // Each entry goes out whole and at once, so a reader of a pipe sees it as it
  // arrives.
  util::Status PrintEntries(LogStream& stream) const {
    for (;;) {
      auto entry = stream.Recv();
      if (!entry) return entry.error();
      if (*entry == nullptr) return util::Ok();
      const LogEntry& received = **entry;
      auto value = [&]() -> util::Result<nlohmann::ordered_json> { return EntryValue(received); };
      std::string text(received.payload_text);
      text += '\n';
      if (auto printed = PrintResult(value, std::move(text), kEntryForm); !printed) return printed;
    }
  }

  std::string query_;
};

class ReadCommand : public StreamCommand {
 public:
  using StreamCommand::StreamCommand;

  std::string since;
  uint32_t limit = 100;
  std::string start;
  std::string end;
  std::string resource_name;
  bool reverse = false;

  util::Status Run(const util::Context& ctx) override {
    return StreamEntries(ctx, [&](const CallScope& scope) {
      orbika::logs::ReadCommand request;
      request.query = query();
      request.limit = limit;
      request.start = start;
      request.end = end;
      request.since = since;
      request.reverse = reverse;
      request.resource_name = resource_name;
      request.org = scope.org;
      request.resource_group_path = scope.resource_group_path;
      return scope.connection.client->Read(ctx, request, scope.metadata);
    });
  }
};

class TailCommand : public StreamCommand {
 public:
  using StreamCommand::StreamCommand;

  uint32_t limit = 100;
  std::string start;
  std::string resource_name;

  util::Status Run(const util::Context& parent) override {
    // The whole command runs under the deadline, the token renewal included.
    auto ctx = util::Context::WithTimeout(parent, kTailDeadline);
    return StreamEntries(ctx, [&](const CallScope& scope) {
      orbika::logs::TailCommand request;
      request.query = query();
      request.limit = limit;
      request.start = start;
      request.resource_name = resource_name;
      request.org = scope.org;
      request.resource_group_path = scope.resource_group_path;
      return scope.connection.client->Tail(ctx, request, scope.metadata);
    });
  }
};

std::unique_ptr<cli::Command> NewRead(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("read [QUERY]");
  command->SetShort("Read log entries").SetLong("Read log entries").SetArgs(cli::MaxArgs(1));
  auto& record = Bind<ReadCommand>(*command, session);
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
  auto& record = Bind<TailCommand>(*command, session);
  command->PersistentFlags().Uint32(&record.limit, "limit", 0, 100, "max number of entries to return");
  auto flags = command->Flags();
  flags.String(
      &record.start, "start", 0, "",
      std::string(kTimeHelpSuffix) + ". Logging returns results with timestamp greater or equal to this value");
  flags.String(&record.resource_name, "resource-name", 'n', "", "name of the resource for which logs are queried");
  return command;
}

}  // namespace

std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("logs");
  group->SetShort("Read cloud logs").SetLong("Read log entries");
  group->AddCommand(NewRead(session));
  group->AddCommand(NewTail(session));
  return group;
}

}  // namespace orbika::commands::logs
