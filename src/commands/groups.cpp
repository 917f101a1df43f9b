/*
 * Attaches the hand-written groups to the root command, handing the same session to each group's
 * factory. Where the path needs an extra level, as in `iam` above the resource group commands,
 * ThinGroup supplies a bare parent first.
 */
#include "commands/groups.h"

#include <memory>

#include "commands/apply/apply.h"
#include "commands/login/login.h"
#include "commands/logs/logs.h"
#include "commands/resourcegroup/resourcegroup.h"
#include "commands/securitygroup/securitygroup.h"
#include "commands/storage/bucket.h"
#include "commands/tarsel/tarsel.h"
#include "commands/version/version.h"

namespace orbika::commands {
namespace {

// A group root with no behaviour of its own and one sub-group.
std::unique_ptr<cli::Command> ThinGroup(const char* use, std::unique_ptr<cli::Command> sub) {
  // Ownership of `sub` moves into the new group, and the group itself then passes to the caller's
  // AddCommand.
  auto group = std::make_unique<cli::Command>(use);
  group->AddCommand(std::move(sub));
  return group;
}

}  // namespace

void AddHandWrittenGroups(cli::Command& root, CliConfig& session) {
  root.AddCommand(login::New(session));
  root.AddCommand(apply::New(session));
  root.AddCommand(ThinGroup("iam", resourcegroup::New(session)));
  root.AddCommand(logs::New(session));
  root.AddCommand(ThinGroup("storage", storage::NewBucketGroup(session)));
  root.AddCommand(version::New(session));
  root.AddCommand(ThinGroup("networking", securitygroup::New(session)));
  root.AddCommand(tarsel::New(session));
}

}  // namespace orbika::commands
