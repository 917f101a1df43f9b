#pragma once
// OrbikaCommand: the base of every command record. It joins the parser's
// command (for flags and output streams) with the session context, whose
// operations it offers as its own.

#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "console/table.h"

namespace orbika::commands {

// The annotation that lets a command run without a configuration file.
inline constexpr const char* kSkipCheckKubeconfig = "skipCheckKubeconfig";

class OrbikaCommand : public commands::CliConfig {
 public:
  OrbikaCommand(cli::Command* command, commands::GlobalParams& params, commands::IoHelpers& helpers)
      : commands::CliConfig(params, helpers), command_(command) {}

  cli::Command& command() const { return *command_; }
  std::ostream& Out() const { return command_->Out(); }
  std::ostream& Err() const { return command_->Err(); }

  void PrintSimpleTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) const {
    console::PrintSimpleTableTo(Out(), headers, rows);
  }

 private:
  cli::Command* command_;
};

}  // namespace orbika::commands
