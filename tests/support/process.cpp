/*
 * Starts children with posix_spawn and talks to them over pipes. Both entry points go through
 * Spawn, which merges the environment and puts the given descriptors on the child's 0, 1 and 2.
 * RunProcess then feeds input and collects output in one poll loop, and reaps the child before it
 * returns. BackgroundProcess keeps the child's id and the read end of its output, so that
 * WaitForLine can be called repeatedly until Stop ends and reaps the child.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orbika::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through a map so that each name appears once in the result; appending a changed variable to
// a copy of environ would leave two entries for it.
std::vector<std::string> MergedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The closing
// nullptr is the end mark that exec expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Has no destructor: whoever makes a pipe closes both ends. O_CLOEXEC keeps the ends out of the
// child except for the copies Spawn makes, since a stray write end there would hold back end of
// file.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    r = fds[0];
    w = fds[1];
  }
};

// `argv` must not be empty. Of the options only `cwd` and `env` are used here; the rest is up to
// the caller, who also keeps ownership of the three descriptors.
int Spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies do not inherit close-on-exec, so 0, 1 and 2 survive the exec while the originals
  // close.
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal handling and their own process group.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // These copies must live until posix_spawnp returns, because cargs and cenv only point into
  // them.
  auto args = argv;
  auto env = MergedEnv(options.env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Pipe in, out, err;
  int null_fd = -1;
  int child_in = in.r;
  if (!options.stdin_data) {
    null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    child_in = null_fd;
  }
  // Counts the output pipes not yet at end of file. Standard input is left out, so unread input
  // alone does not keep the loop going.
  int open_fds = 2;
  if (options.stdout_closed) {
    close(out.r);
    out.r = -1;
    --open_fds;
  }
  pid_t pid = Spawn(argv, options, child_in, out.w, err.w);
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // reads below would never see end of file.
  close(in.r);
  close(out.w);
  close(err.w);
  if (null_fd >= 0) close(null_fd);

  std::string to_write = options.stdin_data.value_or("");
  size_t written = 0;
  if (!options.stdin_data || to_write.empty()) {
    close(in.w);
    in.w = -1;
  } else {
    // A blocking write of large input could deadlock: the child stops reading because its output
    // pipe is full, while this side is stuck writing and drains nothing.
    fcntl(in.w, F_SETFL, O_NONBLOCK);
  }

  ProcessResult result;
  auto start = Clock::now();
  bool signal_sent = false;
  // Ends when both outputs reach end of file, on the timeout, or when poll fails.
  while (open_fds > 0) {
    if (options.signal_when && !result.signal_when_sent && options.signal_when->ready(pid, result.out, result.err)) {
      kill(pid, options.signal_when->signal);
      result.signal_when_sent = true;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (elapsed >= options.timeout) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Sleep until the nearest deadline. With a timeout of 60000, 1500 ms elapsed and a signal due
    // at 2000, poll waits 500 ms; a pending signal_when lowers that to 10.
    int wait_ms = static_cast<int>((options.timeout - elapsed).count());
    if (options.signal_after && !signal_sent) {
      auto due = options.signal_after->first - elapsed;
      if (due.count() <= 0) {
        kill(pid, options.signal_after->second);
        signal_sent = true;
      } else {
        wait_ms = std::min<int>(wait_ms, static_cast<int>(due.count()));
      }
    }
    if (options.signal_when && !result.signal_when_sent) wait_ms = std::min(wait_ms, 10);
    std::vector<pollfd> fds;
    if (out.r >= 0) fds.push_back({out.r, POLLIN, 0});
    if (err.r >= 0) fds.push_back({err.r, POLLIN, 0});
    if (in.w >= 0) fds.push_back({in.w, POLLOUT, 0});
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in.w) {
        ssize_t w = write(in.w, to_write.data() + written, to_write.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == to_write.size()) {
          close(in.w);
          in.w = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(p.fd, buf, sizeof buf);
      // Picked before the end-of-file branch resets out.r or err.r to -1.
      std::string& dest = p.fd == out.r ? result.out : result.err;
      if (r > 0) {
        dest.append(buf, static_cast<size_t>(r));
      } else {
        if (p.fd == out.r)
          out.r = -1;
        else
          err.r = -1;
        close(p.fd);
        --open_fds;
      }
    }
  }
  // After an early break some ends are still open. Closing them before the wait keeps a child that
  // is still writing from blocking on a full pipe.
  if (in.w >= 0) close(in.w);
  if (out.r >= 0) close(out.r);
  if (err.r >= 0) close(err.r);
  int status = 0;
  struct rusage usage {};
  // wait4 rather than waitpid, as it also reports the child's resource usage. A child killed for
  // the timeout is reaped here too.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The child's standard error is this process's own, so its messages show up in the test's output.
// Only standard output is captured.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Pipe out;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = Spawn(argv, options, null_fd, out.w, 2);
  close(out.w);
  close(null_fd);
  out_fd_ = out.r;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

// Waits for the child to exit, however long it takes after SIGTERM. Resetting pid_ and out_fd_
// makes a second call, such as the destructor's, do nothing; a reaped id could by then belong to
// another process.
void BackgroundProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

// Lines before the match are dropped, and what follows it stays in buffer_ for the next call. With
// "a\nport 80\nrest" and the prefix "port ", it returns "80" and keeps "rest".
std::optional<std::string> BackgroundProcess::WaitForLine(const std::string& prefix,
                                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buffer_.substr(start, nl - start);
      if (line.rfind(prefix, 0) == 0) {
        buffer_.erase(0, nl + 1);
        return line.substr(prefix.size());
      }
    }
    // Only the unfinished last line is kept, to be completed by the next read.
    buffer_.erase(0, start);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // On a timeout or an interrupted poll, go round again; the check above then decides whether
    // time is left.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t r = read(out_fd_, buf, sizeof buf);
    if (r <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(r));
  }
}

}  // namespace orbika::testing
