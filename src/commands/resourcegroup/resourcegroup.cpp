#include "commands/resourcegroup/resourcegroup.h"

namespace orbika::commands::resourcegroup {

std::unique_ptr<cli::Command> New(commands::GlobalParams&, commands::IOHelpers&) {
  auto group = std::make_unique<cli::Command>("resourcegroup");
  group->SetShort("Resource group management commands").SetLong("Resource group management commands");
  return group;
}

}  // namespace orbika::commands::resourcegroup
