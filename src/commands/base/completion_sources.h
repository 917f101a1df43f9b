#pragma once
// Shell-completion candidates from what the user has on the platform: the
// object names of a kind in the current resource group (the generated show,
// update and delete, the flags that name other objects, the child groups of
// `iam resourcegroup cd`, buckets, security groups), one object's own lists
// (the rules of a security group), the answers of the galaxy's services
// (model instances, API keys) and the object store (keys below a prefix).
//
// Completion runs on every Tab, so each lookup sends exactly one request and
// builds no resource client (no discovery). An ID token that is due is
// renewed first through the program's one renewal (CliConfig::Renewal), which
// stores the new tokens or takes those another process stored; the whole
// lookup, renewal included, has one short budget. Any failure (no file, not
// logged in, offline, a renewal that cannot be made, an error answer, a body
// that is not what was asked for) gives no candidates, prints nothing and
// writes nothing.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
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

// The names of the kind's objects, sorted, each described by the kind; empty
// on any failure. They are listed in the current resource group, or with
// `resource_groups` in the workspace of that path below the organization
// ({} for the organization itself, {"dev", "web"} for /dev/web).
std::vector<cli::Candidate> ObjectNamesForCompletion(
    const CliConfig& session, const CompletedKind& kind,
    const std::optional<std::vector<std::string>>& resource_groups = std::nullopt);

// One object of the kind in the current resource group, as the server sends
// it; nothing on any failure.
std::optional<nlohmann::json> ObjectForCompletion(const CliConfig& session, const CompletedKind& kind,
                                                  const std::string& name);

// The JSON object one of the galaxy's services (by its key in the galaxy's
// service map) answers to a GET of `path`, sent with the user's access token
// and organization; nothing on any failure.
std::optional<nlohmann::json> ServiceAnswerForCompletion(const CliConfig& session, const std::string& service,
                                                         const std::string& path);

// The keys and folders one level below `prefix` in `bucket`, with the object
// store credentials the file at `credentials_path` holds for the current
// resource group (none there, or expired: nothing; a lookup never exchanges
// them). Folders end in '/' and are described as "folder", keys by their size.
std::vector<cli::Candidate> ObjectKeysForCompletion(const CliConfig& session, const std::string& credentials_path,
                                                    const std::string& bucket, const std::string& prefix);

// Completes a command's first positional argument with the kind's names.
cli::ValueCompleter ObjectNameCompleter(const CliConfig& session, CompletedKind kind);

// Completes a flag's value, wherever it stands, with the kind's names (a flag
// that refers to other objects: the disks of a virtual machine).
cli::ValueCompleter ReferenceCompleter(const CliConfig& session, CompletedKind kind);

}  // namespace orbika::commands
