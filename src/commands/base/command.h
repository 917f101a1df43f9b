#pragma once
// The one pattern of every command, hand-written or generated.
//
// A command is a record derived from CommandRecord: its fields hold the
// command's flag values (the flags are registered on them), and it is given the
// session context by reference. Bind() hangs the record's three steps into the
// command framework's order (cli/command.h):
//
//   Complete(args)  the framework's pre-run step, after the argument count and
//                   the root's hook, before required flags are checked: keeps
//                   the positional arguments and settles what depends on the
//                   given flags (a flag that another one makes required). It
//                   reads no file and sends no request.
//   Validate()      first in the run step: the checks that must fail before
//                   any file is written or any request is sent.
//   Run(ctx)        the work, through the session context only.
//
// A command prints its result with PrintResult: the JSON value and the text
// form, of which --json picks one (console/printer.h). A command reads --json
// itself only where it changes what is done (whether a progress line shows),
// not how the result is printed.
//
// A new command: a record class in its group's folder, a New() that makes the
// cli::Command, binds the record and registers the flags, and an end-to-end
// test of the real binary against the fake platform (see ARCHITECTURE.md).

#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "console/printer.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands {

// The annotation that lets a command run without a configuration file.
inline constexpr const char* kSkipCheckKubeconfig = "skipCheckKubeconfig";

class CommandRecord {
 public:
  CommandRecord(CliConfig& session, cli::Command& command) : session_(&session), command_(&command) {}
  virtual ~CommandRecord() = default;
  CommandRecord(const CommandRecord&) = delete;
  CommandRecord& operator=(const CommandRecord&) = delete;

  virtual util::Status Complete(const std::vector<std::string>& args) { return util::Ok(); }
  virtual util::Status Validate() const { return util::Ok(); }
  virtual util::Status Run(const util::Context& ctx) = 0;

 protected:
  CliConfig& session() const { return *session_; }
  const GlobalParams& global_params() const { return session_->global_params(); }
  cli::Command& command() const { return *command_; }
  std::ostream& Out() const { return command_->Out(); }
  std::ostream& Err() const { return command_->Err(); }
  std::istream& In() const { return command_->In(); }

  // Prints the result to Out(): with --json the JSON value as `options` say,
  // otherwise the text form.
  util::Status PrintResult(const console::JsonSource& json, const console::TextSource& text,
                           const console::PrintOptions& options = {}) const {
    return console::Print(Out(), global_params().use_structured_output, json, text, options);
  }

 private:
  CliConfig* session_;
  cli::Command* command_;
};

// Makes `Record(session, command, extra...)`, runs its steps as described
// above and returns it, so the caller can register flags on its fields. The
// command keeps the record alive.
template <typename Record, typename... Extra>
Record& Bind(cli::Command& command, CliConfig& session, Extra&&... extra) {
  static_assert(std::is_base_of_v<CommandRecord, Record>, "a command record derives from CommandRecord");
  auto record = std::make_shared<Record>(session, command, std::forward<Extra>(extra)...);
  command.SetPreRun(
      [record](const util::Context&, const std::vector<std::string>& args) { return record->Complete(args); });
  command.SetRun([record](const util::Context& ctx, const std::vector<std::string>&) -> util::Status {
    if (auto st = record->Validate(); !st) return st;
    return record->Run(ctx);
  });
  return *record;
}

}  // namespace orbika::commands
