// Process entry: builds the command tree, runs one command with a context that
// an interrupt cancels, and turns its result into output and an exit status.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/docs.h"
#include "commands/base/cli_config.h"
#include "commands/root.h"
#include "console/output.h"
#include "util/context.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only (the tests'). The runtime of GCC 12 mistakes some
// dynamic TLS blocks (those of libraries opened at run time, such as the gRPC
// stack of the logs commands) for an old glibc layout and reads past them;
// its leak check at exit then crashes now and then instead of reporting.
// Not intercepting __tls_get_addr avoids that. ASAN_OPTIONS still overrides.
extern "C" const char* __asan_default_options() {  // NOLINT(readability-identifier-naming): the runtime's hook
  return "intercept_tls_get_addr=0";
}

// OpenSSL's per-thread state of the gRPC stack's threads, still running when
// the process exits, is now and then reported as a leak of the system
// library (an allocation in CRYPTO_zalloc with no frame of ours); the exit
// status of such a run would be the leak check's, not the command's.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(readability-identifier-naming): the runtime's hook
  return "leak:libcrypto.so\n";
}
#endif

namespace {

constexpr int kExitTreeFailed = 1;
constexpr int kExitInterrupted = 130;
constexpr int kExitError = 255;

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
  util::CancelOnInterrupt(ctx);
  util::Status status = (*root)->Execute(ctx, args);
  if (status.ok()) return 0;
  if (status.error().Is(util::ErrorKind::kCanceled)) return kExitInterrupted;
  if (status.error().Is(util::ErrorKind::kReported)) return kExitError;

  bool json = false;
  for (const auto& arg : args) json = json || arg == "--json";
  if (json) {
    (void)console::PrintStructuredOutputError(std::cout, status.error(), "ERROR");
  } else {
    std::cerr << status.error().message() << "\n";
  }
  return kExitError;
}
