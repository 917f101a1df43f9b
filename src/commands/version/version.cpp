#include "commands/version/version.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <nlohmann/json.hpp>

#include "commands/base/command.h"
#include "util/build_info.h"
#include "util/json_encoder.h"

namespace orbika::commands::version {
namespace {

class VersionCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Run(const util::Context&) override {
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
