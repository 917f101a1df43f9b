#pragma once
// Context: the cancellation signal and optional deadline of one command.
// Copies share state; a child made by WithTimeout/WithCancel is cancelled with
// its parent. Every blocking operation checks it: loops poll Cancelled(), waits
// use SleepFor() or poll() on WaitFd().

#include <chrono>
#include <memory>
#include <optional>

#include "util/result.h"

namespace orbika::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is only cancelled by Cancel().
  Context();

  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  void Cancel() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled() after Cancel(), a kDeadline error past the deadline, else nullopt.
  std::optional<Error> Err() const;
  // The remaining time to the deadline, if there is one.
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for `d`, waking early when cancelled; returns Err() in that case.
  Status SleepFor(Clock::duration d) const;

  // A descriptor that becomes readable when the context is cancelled (not on
  // deadline: combine with Remaining() for a poll timeout).
  int WaitFd() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Turns the signals that ask a command to stop (SIGINT from Ctrl-C, SIGTERM
// from `timeout`, a service manager or a CI runner, SIGHUP from a closed
// terminal) into ctx.Cancel() from now on: the process no longer ends on them
// by itself, so the command cleans up as on any cancellation (an open
// multipart upload aborted, a temporary file removed) and then returns.
// Signals after the first one change nothing: a closed terminal may send
// SIGHUP twice, and the clean-up that is under way is bounded on its own.
// SIGPIPE is ignored from now on: a write to a closed pipe or socket fails
// with EPIPE, an ordinary error, instead of ending the process part-way.
// The stop signals are blocked in every thread but the watcher's, and an
// ignored signal stays ignored across exec: a program the process starts is
// to be given an empty signal mask and SIGPIPE's default action back
// (posix_spawnattr_setsigmask, posix_spawnattr_setsigdefault).
void CancelOnStopSignals(const Context& ctx);

// The first of those signals that arrived since CancelOnStopSignals, or 0.
int StopSignal();

}  // namespace orbika::util
