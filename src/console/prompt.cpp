#include "console/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

namespace orbika::console {
namespace {

// Standard input is read byte by byte straight from the descriptor, so nothing
// is buffered beyond the line and the wait can include the context.
util::Result<std::string> ReadStdinLine(const util::Context& ctx) {
  std::string line;
  // Checked before WaitFd(), whose new descriptor would otherwise take the
  // place of a closed standard input.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) return util::Error("EOF");
  int cancel_fd = ctx.WaitFd();
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int n = poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error("read error");
    }
    if (cancel_fd >= 0 && fds[1].revents) return util::Canceled();
    // A closed descriptor reads as the end of input.
    if (fds[0].revents & POLLNVAL) return util::Error("EOF");
    char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EBADF) return util::Error("EOF");
      return util::Error("read error");
    }
    if (r == 0) return util::Error("EOF");
    line.push_back(c);
    if (c == '\n') return line;
  }
}

}  // namespace

util::Result<std::string> ReadLine(const util::Context& ctx, std::istream& in) {
  if (&in == &std::cin) return ReadStdinLine(ctx);
  std::string line;
  // getline sets eofbit when the input ends before a line feed, and failbit
  // when nothing could be read at all (end of input, closed descriptor).
  std::getline(in, line);
  if (in.bad()) return util::Error("read error");
  if (in.eof() || in.fail()) return util::Error("EOF");
  return line + "\n";
}

util::Status AskConfirm(const util::Context& ctx, std::ostream& out, std::ostream& err, std::istream& in,
                        std::string_view prompt) {
  constexpr int kAttempts = 3;
  out << prompt << '\n';
  out.flush();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      err << "Please enter Y or N\n";
      err.flush();
    }
    auto read = ReadLine(ctx, in);
    if (!read) {
      if (read.error().Is(util::ErrorKind::kCanceled)) return read.error();
      err << "Error reading input: " << read.error().message() << '\n';
      err.flush();
      return util::Error("canceled");
    }
    std::string line = std::move(*read);
    line.pop_back();  // the line feed
    for (char& c : line) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (line == "y") return util::Ok();
    if (line == "n") return util::Error("canceled");
  }
  err << "Maximum attempts reached\n";
  err.flush();
  return util::Error("canceled");
}

}  // namespace orbika::console
