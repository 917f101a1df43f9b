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

// Turns SIGINT into ctx.Cancel() from now on; the process no longer ends on
// Ctrl-C by itself. Other signals keep their default effect.
void CancelOnInterrupt(const Context& ctx);

}  // namespace orbika::util
