#include "commands/securitygroup/securitygroup.h"

namespace orbika::commands::securitygroup {

std::unique_ptr<cli::Command> New(commands::GlobalParams&, commands::IOHelpers&) {
  auto group = std::make_unique<cli::Command>("securitygroup");
  group->SetAliases({"sg"})
      .SetShort("Security group management commands")
      .SetLong("Security group management commands");
  return group;
}

}  // namespace orbika::commands::securitygroup
