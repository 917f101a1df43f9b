/*
 * Assembles the bucket command group from its sub-commands, each made by its own factory from the
 * same session reference and then handed over to the group, which owns it.
 */
#include "commands/storage/bucket.h"

namespace orbika::commands::storage {

std::unique_ptr<cli::Command> NewBucketGroup(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("bucket");
  group->SetAliases({"bu"}).SetShort("Bucket management commands").SetLong("Bucket management commands");
  group->AddCommand(NewGetS3Credentials(session));
  group->AddCommand(NewCreate(session));
  group->AddCommand(NewCopy(session));
  group->AddCommand(NewDelete(session));
  group->AddCommand(NewList(session));
  group->AddCommand(NewSync(session));
  return group;
}

}  // namespace orbika::commands::storage
