#include "commands/exit_status.h"

#include "console/printer.h"

namespace orbika::commands {

int FinishCommand(const util::Status& status, const std::vector<std::string>& args, int stop_signal, std::ostream& out,
                  std::ostream& err, const FlushOutput& flush) {
  // A command a signal stopped has cleaned up by now; whatever its last error
  // says, it is only the stop, and it is not printed.
  if (!status.ok() && stop_signal != 0) {
    (void)flush();
    return kExitSignalBase + stop_signal;
  }
  if (!status.ok() && status.error().Is(util::ErrorKind::kCanceled)) return kExitInterrupted;
  const std::optional<std::string> output_failed = flush();
  if (status.ok() && !output_failed) return 0;
  // A folder job has printed its failures as its JSON result already.
  if (!status.ok() && status.error().Is(util::ErrorKind::kReported) && !output_failed) return kExitError;

  bool json = false;
  for (const auto& arg : args) json = json || arg == "--json";
  if (status.ok()) {
    err << *output_failed << "\n";
    return kExitError;
  }
  if (json && !output_failed) {
    (void)console::PrintJson(out, console::NoResult{}, {.return_code = "ERROR", .message = status.error().message()});
    if (!flush().has_value()) return kExitError;
  }
  // Without --json, or with standard output gone: the error still reaches
  // standard error.
  err << status.error().message() << "\n";
  return kExitError;
}

}  // namespace orbika::commands
