#pragma once
// Shell-completion candidates from what the user has on the platform: the
// object names of a kind in the current resource group (the generated show,
// update and delete, the child groups of `iam resourcegroup cd`, buckets).
//
// Completion runs on every Tab, so each lookup sends exactly one list request
// and builds no resource client (no discovery). An ID token that is due is
// renewed first through the program's one renewal (CliConfig::Renewal), which stores
// the new tokens or takes those another process stored; the whole lookup,
// renewal included, has one short budget. Any failure (no file, not logged
// in, offline, a renewal that cannot be made, an error answer, a body that is
// not a list) gives no candidates, prints nothing and writes nothing.

#include <chrono>
#include <string>
#include <vector>

#include "cli/completion.h"
#include "commands/base/cli_config.h"

namespace orbika::commands {

// The whole budget of one lookup, connection included.
inline constexpr std::chrono::milliseconds kCompletionTimeout{2500};

// The kind whose objects are looked up.
struct CompletedKind {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
};

// The names of the kind's objects in the current resource group, sorted;
// empty on any failure.
std::vector<std::string> ObjectNamesForCompletion(const CliConfig& session, const CompletedKind& kind);

// Completes a command's first positional argument with those names.
cli::ValueCompleter ObjectNameCompleter(const CliConfig& session, CompletedKind kind);

}  // namespace orbika::commands
