#include "auth/browser.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace orbika::auth {
namespace {

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// Waits for the child until `deadline`; true with `status` set when it ended.
bool WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

}  // namespace

util::Status OpenInBrowser(const std::string& url, std::chrono::milliseconds wait) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return util::Error("cannot prepare the URL opener");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // This process ignores SIGPIPE and blocks the stop signals outside one
  // thread; both would pass through exec: the opener (and what it starts)
  // gets the default action and an empty mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = kOpener;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return util::Error(fmt::format("cannot run {}: {}", program, std::strerror(rc)));

  int status = 0;
  if (!WaitUntil(pid, std::chrono::steady_clock::now() + wait, status)) {
    // A hung opener must not hold up the login: stop it, and reap it so that
    // no zombie is left behind.
    kill(pid, SIGTERM);
    if (!WaitUntil(pid, std::chrono::steady_clock::now() + std::chrono::seconds(1), status)) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return util::Error(fmt::format("{} did not finish in time", program));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return util::Ok();
  if (WIFEXITED(status)) return util::Error(fmt::format("{} exited with status {}", program, WEXITSTATUS(status)));
  return util::Error(fmt::format("{} ended abnormally", program));
}

}  // namespace orbika::auth
