#include "commands/apply/apply.h"

namespace orbika::commands::apply {

std::unique_ptr<cli::Command> New(commands::GlobalParams&, commands::IOHelpers&) {
  auto command = std::make_unique<cli::Command>("apply");
  command->SetShort("Apply a YAML configuration file").SetLong("Apply a YAML configuration file");
  return command;
}

}  // namespace orbika::commands::apply
