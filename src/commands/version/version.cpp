#include "commands/version/version.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/base/command.h"
#include "util/build_info.h"

namespace orbika::commands::version {
namespace {

// "Commit: <rev>\n" (only when the build recorded one), "OS: <os>\n",
// "Architecture: <arch>\n".
std::string VersionText() {
  std::string text;
  if (*util::kBuildRevision) text += fmt::format("{}: {}\n", "Commit", util::kBuildRevision);
  text += fmt::format("{}: {}\n", "OS", util::kBuildOs);
  text += fmt::format("{}: {}\n", "Architecture", util::kBuildArch);
  return text;
}

class VersionCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // With --json the object bare, without a final line feed; a failure to
  // encode it is only reported.
  util::Status Run(const util::Context&) override {
    nlohmann::json info = {
        {"Architecture", util::kBuildArch}, {"Commit", util::kBuildRevision}, {"OS", util::kBuildOs}};
    auto printed = PrintResult(info, VersionText(), {.envelope = false, .line_feed = false, .encode_error = ""});
    if (!printed) fmt::print(Err(), "Error marshalling JSON: {}\n", printed.error().message());
    return util::Ok();
  }
};

}  // namespace

std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("version");
  command->SetShort("Get version info")
      .SetLong("Get version info")
      .SetArgs(cli::NoArgs())
      .SetAnnotation(kSkipCheckKubeconfig, "true");
  Bind<VersionCommand>(*command, session);
  return command;
}

}  // namespace orbika::commands::version
