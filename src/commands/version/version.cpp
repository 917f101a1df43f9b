#include "commands/version/version.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <nlohmann/json.hpp>

#include "commands/base/orbika_command.h"
#include "util/build_info.h"
#include "util/json_encoder.h"

namespace orbika::commands::version {
namespace {

struct VersionCmd : OrbikaCommand {
  using OrbikaCommand::OrbikaCommand;

  util::Status Do() const {
    if (global_params().use_structured_output) {
      WriteVersionAsJson(Out(), Err());
    } else {
      WriteVersionStr(Out());
    }
    return util::Ok();
  }
};

}  // namespace

void WriteVersionStr(std::ostream& out) {
  if (*util::kBuildRevision) fmt::print(out, "{}: {}\n", "Commit", util::kBuildRevision);
  fmt::print(out, "{}: {}\n", "OS", util::kBuildOs);
  fmt::print(out, "{}: {}\n", "Architecture", util::kBuildArch);
}

void WriteVersionAsJson(std::ostream& out, std::ostream& err) {
  nlohmann::json info = {{"Architecture", util::kBuildArch}, {"Commit", util::kBuildRevision}, {"OS", util::kBuildOs}};
  auto text = util::MarshalIndent(info, "", "    ");
  if (!text) {
    fmt::print(err, "Error marshalling JSON: {}\n", text.error().message());
    return;
  }
  out << *text;
}

std::unique_ptr<cli::Command> New(commands::GlobalParams& params, commands::IoHelpers& helpers) {
  auto command = std::make_unique<cli::Command>("version");
  command->SetShort("Get version info")
      .SetLong("Get version info")
      .SetArgs(cli::NoArgs())
      .SetAnnotation(kSkipCheckKubeconfig, "true");
  auto record = std::make_shared<VersionCmd>(command.get(), params, helpers);
  command->SetRun([record](const util::Context&, const std::vector<std::string>&) { return record->Do(); });
  return command;
}

}  // namespace orbika::commands::version
