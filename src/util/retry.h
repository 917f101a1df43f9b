#pragma once
// Trying an operation again: one loop for every client, each client's rule
// given as data (how many attempts, which outcomes are tried again, the waits
// between them, a wait the outcome asks for, the warning lines).
//
// Retry(ctx, rule, attempt) calls attempt(1), attempt(2), ... until an
// outcome is not to be tried again or `rule.attempts` were made. An outcome
// is tried again when `retryable` says so or `asked_wait` gives a wait (an
// answer's Retry-After); the wait before the next attempt is the asked one,
// else the rule's backoff for the attempt that failed. Waits go through
// `sleep` (ctx.SleepFor by default), so an interrupt ends a wait at once:
// Retry then returns the sleep's error and makes no further attempt. The
// context is not looked at otherwise: a rule that must not try again after an
// interrupt says so in `retryable`.
//
// With `warnings` set, every outcome that is tried again, and the last one
// when it would have been, writes
//   "warning: attempt N of M failed: <describe>; retrying in <W>ms"
// and the last one in addition
//   "error: giving up after M attempts: <describe>"
// (without the "; retrying" part). Outcomes that are not tried again write
// nothing.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "util/context.h"
#include "util/result.h"

namespace orbika::util {

using RetryWait = std::chrono::microseconds;

// The wait after failed attempt n (counted from 1): first * factor^(n-1), at
// most `cap`, changed by the jitter, at most `cap` again, rounded down to a
// whole multiple of `resolution`.
struct Backoff {
  enum class Jitter {
    kNone,    // the wait as computed
    kScaled,  // times a random factor in [0.5, 1.5): clients failing together drift apart
    kFull,    // a random part of it, in [0, wait)
    kTenth,   // lengthened by up to a tenth, in [wait, 1.1 wait)
  };

  RetryWait first{0};
  double factor = 1;  // 1: every wait is `first`
  RetryWait cap = RetryWait::max();
  Jitter jitter = Jitter::kNone;
  RetryWait resolution{1};

  // `random` is in [0, 1).
  RetryWait After(int failed_attempt, double random) const;
};

// A random number in [0, 1) from a generator of the calling thread.
double UniformRandom();

template <typename Outcome>
struct RetryRule {
  int attempts = 1;  // at most this many; fewer than 1 counts as 1
  // Whether a failed outcome is tried again (empty: none is). Successes are
  // outcomes this says no to.
  std::function<bool(const Outcome&)> retryable;
  // A wait the outcome asks for itself; when it gives one the outcome is
  // tried again after it, instead of after the backoff.
  std::function<std::optional<RetryWait>(const Outcome&)> asked_wait;
  Backoff backoff;
  // Runs after a wait, before the attempt that follows it.
  std::function<void(const Outcome&)> before_retry;
  // Where the warning lines go (none when null) and what they say of an outcome.
  std::ostream* warnings = nullptr;
  std::function<std::string(const Outcome&)> describe;
  // Test seams: the wait (default ctx.SleepFor) and the jitter's random
  // numbers in [0, 1) (default UniformRandom).
  std::function<Status(const Context&, RetryWait)> sleep;
  std::function<double()> random;
};

template <typename Outcome>
struct Retried {
  Outcome last;            // the last attempt's outcome
  int attempts = 0;        // how many were made
  bool exhausted = false;  // the last one would have been tried again, had an attempt been left
};

template <typename Outcome>
Result<Retried<Outcome>> Retry(const Context& ctx, const RetryRule<Outcome>& rule,
                               const std::function<Outcome(int attempt)>& attempt) {
  const int attempts = std::max(1, rule.attempts);
  for (int n = 1;; ++n) {
    Outcome outcome = attempt(n);
    std::optional<RetryWait> wait = rule.asked_wait ? rule.asked_wait(outcome) : std::nullopt;
    const bool again = wait.has_value() || (rule.retryable && rule.retryable(outcome));
    if (!again) return Retried<Outcome>{std::move(outcome), n, false};
    const bool last = n >= attempts;
    if (!wait) wait = rule.backoff.After(n, rule.random ? rule.random() : UniformRandom());
    if (rule.warnings != nullptr) {
      const std::string what = rule.describe ? rule.describe(outcome) : std::string("failed");
      std::ostream& out = *rule.warnings;
      out << fmt::format("warning: attempt {} of {} failed: {}", n, attempts, what);
      if (last) {
        out << fmt::format("\nerror: giving up after {} attempts: {}\n", attempts, what);
      } else {
        out << fmt::format("; retrying in {}ms\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count());
      }
      out << std::flush;
    }
    if (last) return Retried<Outcome>{std::move(outcome), n, true};
    Status slept = rule.sleep ? rule.sleep(ctx, *wait) : ctx.SleepFor(*wait);
    if (!slept.ok()) return slept.error();
    if (rule.before_retry) rule.before_retry(outcome);
  }
}

}  // namespace orbika::util
