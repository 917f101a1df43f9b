// Process entry: builds the command tree, runs one command with a context that
// a stop signal (Ctrl-C, SIGTERM, SIGHUP) cancels, and turns its result into
// output and an exit status.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/docs.h"
#include "commands/base/cli_config.h"
#include "commands/exit_status.h"
#include "commands/root.h"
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

// OpenSSL's per-thread state of the gRPC stack's threads, still running when
// the process exits, is now and then reported as a leak of the system
// library (an allocation in CRYPTO_zalloc with no frame of ours); the exit
// status of such a run would be the leak check's, not the command's.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(readability-identifier-naming): the runtime's hook
  return "leak:libcrypto.so\n";
}
#endif

namespace {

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

// The commands' standard output: descriptor 1 behind a buffer of our own, as
// stdio's would be (a line at a time on a terminal, in blocks otherwise), that
// keeps the reason of its first failed write, which stdio forgets.
class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer() : line_buffered_(::isatty(STDOUT_FILENO) == 1) { setp(buffer_, buffer_ + sizeof buffer_); }

  // errno of the first write that failed, 0 while none did.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const std::streamsize put = std::streambuf::xsputn(data, size);
    if (line_buffered_ && std::char_traits<char>::find(data, static_cast<size_t>(put), '\n') != nullptr && !Drain()) {
      return 0;
    }
    return put;
  }

  int sync() override { return Drain() ? 0 : -1; }

 private:
  // Writes out what is buffered; what cannot be written is dropped.
  bool Drain() {
    const char* at = pbase();
    bool written = true;
    while (at < pptr()) {
      const ssize_t n = ::write(STDOUT_FILENO, at, static_cast<size_t>(pptr() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error_ == 0) error_ = n < 0 ? errno : EIO;
        written = false;
        break;
      }
      at += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return written;
  }

  const bool line_buffered_;
  char buffer_[8192];
  int error_ = 0;
};

// Pushes out what is still buffered for standard output. A reader that went
// away (a closed pipe: SIGPIPE is ignored, so the write fails with EPIPE) or a
// full disk is an error of the command like any other; the text of the first
// failure, or nothing when all of it was written.
std::optional<std::string> FlushStandardOutput(const StandardOutputBuffer& buffer) {
  std::cout.flush();
  if (buffer.error() == 0 && !std::cout.fail()) return std::nullopt;
  return "error writing to standard output: " + orbika::util::ErrnoText(buffer.error() != 0 ? buffer.error() : EIO);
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
    return commands::kExitTreeFailed;
  }
  StandardOutputBuffer out_buffer;
  // std::cout goes back to its own buffer before out_buffer goes away.
  struct RestoreStandardOutput {
    std::streambuf* saved;
    ~RestoreStandardOutput() {
      std::cout.flush();
      std::cout.rdbuf(saved);
    }
  } restore{std::cout.rdbuf(&out_buffer)};
  (*root)->SetOut(std::cout).SetErr(std::cerr).SetIn(std::cin);

  // The reference pages, Markdown or manual pages, into a folder that is made
  // when missing.
  if (!args.empty() && (args[0] == "--gen-help" || args[0] == "--gen-man")) {
    std::string dir = args.size() == 2 ? args[1] : ".";
    auto written = args[0] == "--gen-help" ? cli::GenMarkdownTree(**root, dir) : cli::GenManTree(**root, dir);
    if (!written) {
      std::cerr << written.error().message() << "\n";
      return commands::kExitError;
    }
    return 0;
  }

  util::Context ctx;
  util::CancelOnStopSignals(ctx);
  util::Status status = (*root)->Execute(ctx, args);
  return commands::FinishCommand(status, args, util::StopSignal(), std::cout, std::cerr,
                                 [&out_buffer] { return FlushStandardOutput(out_buffer); });
}
