// Process entry: builds the command tree, runs one command with a context that
// a stop signal (Ctrl-C, SIGTERM, SIGHUP) cancels, and turns its result into
// output and an exit status.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/docs.h"
#include "commands/base/cli_config.h"
#include "commands/root.h"
#include "console/output.h"
#include "util/context.h"
#include "util/errno_text.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only (the tests'). The runtime of GCC 12 mistakes some
// dynamic TLS blocks (those of libraries opened at run time, such as the gRPC
// stack of the logs commands) for an old glibc layout and reads past them;
// its leak check at exit then crashes now and then instead of reporting.
// Not intercepting __tls_get_addr avoids that. ASAN_OPTIONS still overrides.
extern "C" const char* __asan_default_options() {  // NOLINT(readability-identifier-naming): the runtime's hook
  return "intercept_tls_get_addr=0";
}
#endif

namespace {

constexpr int kExitTreeFailed = 1;
constexpr int kExitInterrupted = 130;
constexpr int kExitError = 255;
// A command ended by a stop signal exits as shells report a process the
// signal killed: 128 plus its number (130 for SIGINT, 143 for SIGTERM).
constexpr int kExitSignalBase = 128;

// A standard stream the caller closed is opened on /dev/null, so no descriptor
// the program opens later (a pipe, a file) can take its place.
void GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

// Pushes out what is still buffered for standard output. A reader that went
// away (a closed pipe: SIGPIPE is ignored, so the write fails with EPIPE) or a
// full disk is an error of the command like any other; the text of the first
// failure, or nothing when all of it was written.
std::optional<std::string> FlushStandardOutput() {
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout) && !std::cout.fail()) return std::nullopt;
  return "error writing to standard output: " + util::ErrnoText(error != 0 ? error : EIO);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbika;
  GuardStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);

  commands::GlobalParams params;
  commands::RealIoHelpers helpers;
  commands::CliConfig session(params, helpers);
  auto root = commands::New(session);
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().message().c_str());
    return kExitTreeFailed;
  }
  (*root)->SetOut(std::cout).SetErr(std::cerr).SetIn(std::cin);

  if (!args.empty() && args[0] == "--gen-help") {
    std::string dir = args.size() == 2 ? args[1] : ".";
    if (auto st = cli::GenMarkdownTree(**root, dir); !st) std::cerr << st.error().message() << "\n";
    return 0;
  }

  util::Context ctx;
  util::CancelOnStopSignals(ctx);
  util::Status status = (*root)->Execute(ctx, args);
  // A command a signal stopped has cleaned up by now; whatever its last error
  // says, it is only the stop, and it is not printed.
  if (!status.ok() && util::StopSignal() != 0) {
    (void)FlushStandardOutput();
    return kExitSignalBase + util::StopSignal();
  }
  if (!status.ok() && status.error().Is(util::ErrorKind::kCanceled)) return kExitInterrupted;
  const std::optional<std::string> output_failed = FlushStandardOutput();
  if (status.ok() && !output_failed) return 0;

  bool json = false;
  for (const auto& arg : args) json = json || arg == "--json";
  if (status.ok()) {
    std::cerr << *output_failed << "\n";
    return kExitError;
  }
  if (json && !output_failed) {
    (void)console::PrintStructuredOutputError(std::cout, status.error(), "ERROR");
    if (!FlushStandardOutput()) return kExitError;
  }
  // Without --json, or with standard output gone: the error still reaches
  // standard error.
  std::cerr << status.error().message() << "\n";
  return kExitError;
}
