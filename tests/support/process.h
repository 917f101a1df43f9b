#pragma once
// Runs a child program for tests: arguments, environment changes, standard
// input, captured output, exit status, and a time limit after which it is killed.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orbika::testing {

struct ProcessResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  long max_rss_kib = 0;           // the child's peak resident memory (ru_maxrss)
  bool signal_when_sent = false;  // ProcessOptions::signal_when fired
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a nullopt value removes the variable) on top of this
  // process's environment.
  std::map<std::string, std::optional<std::string>> env{};
  // Written to the child's standard input, which is then closed. When unset the
  // child's standard input is /dev/null.
  std::optional<std::string> stdin_data{};
  std::string cwd{};
  std::chrono::milliseconds timeout{60000};
  // Sent to the child after this delay (e.g. SIGINT), if set.
  std::optional<std::pair<std::chrono::milliseconds, int>> signal_after{};
  // Sent to the child once `ready` returns true, so a test stops it in a
  // known state (the fake has the request, the part is on its way) rather
  // than after a guessed delay. `ready` gets the child's id and its output so
  // far, and is asked whenever output arrives and every few milliseconds.
  struct SignalWhen {
    std::function<bool(int pid, const std::string& out, const std::string& err)> ready;
    int signal = 0;
  };
  std::optional<SignalWhen> signal_when{};
  // The child's standard output is a pipe nobody reads: its read end is
  // closed before the child starts, so every write to it fails (EPIPE, or
  // SIGPIPE when not ignored).
  bool stdout_closed = false;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A long-running child (a fake server), stopped with SIGTERM on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // Reads the child's standard output until a line starting with `prefix`
  // appears; returns that line without the prefix, or nullopt on timeout/exit.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  void Stop();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

}  // namespace orbika::testing
