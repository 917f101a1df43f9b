#pragma once
// A small command tree shaped like the program's, shared by the framework's
// unit tests and the sample program the completion tests run.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace orbika::cli::testing {

struct SampleState {
  // Global flags.
  std::string config;
  bool force_yes = false;
  bool json = false;
  bool debug = false;
  // compute disk.
  std::string zone;
  // compute disk create: one flag of every type.
  std::int64_t count = 0;
  std::uint64_t size = 0;
  std::uint32_t port = 0;
  std::string organization;
  std::optional<TimePoint> expires_at;
  std::vector<std::string> tags;
  std::vector<std::string> notes;
  std::vector<bool> bits;
  std::vector<std::int64_t> nums;
  bool wait = false;
  bool quiet = false;
  // compute disk delete.
  std::string reason;
  // login.
  bool non_interactive = false;
  std::string username;
  std::string password;
  // What ran, in order: "hook <path>", "pre <path>", "run <path> <args...>".
  std::vector<std::string> events;
  // When set, the root hook fails for commands without the "skip" annotation.
  bool hook_fails = false;
};

// Parses "YYYY-MM-DD" as midnight UTC.
util::Result<TimePoint> ParseDay(std::string_view text);

// orbika (hook; persistent --config (a file), --force-yes, --json, hidden --debug)
//   compute                 group
//     disk (dk)             group; persistent --zone/-z
//       create NAME         exactly 1 arg; every flag type
//       list                at most 1 arg
//       delete NAME         exactly 1 arg; required --reason
//   login                   any args; pre-run marks --username/--password required with --non-interactive
//   version                 no args; annotation skip=true
//   copy SRC... DST         at least 2 args, file names
//   secret                  hidden
std::unique_ptr<Command> BuildSampleTree(SampleState& state, std::string root_name = "orbika");

}  // namespace orbika::cli::testing
