/*
 * Checks how long to wait after a failed attempt and the loop that repeats an operation with such
 * waits. The backoff tests pass the random number in, so each wait is exact. The retry tests fill
 * a RetryRule with lambdas, hand it to Retry with an operation that counts its calls, and compare
 * the calls, waits, outcome and printed lines. Waits go to a fake sleep or end at once on a
 * cancelled context, so no test really waits out a backoff.
 */
#include "util/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orbika::util {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, WaitsPerRule) {
  struct Case {
    const char* name;
    Backoff backoff;
    int failed_attempt;
    double random;
    RetryWait wait;
  };
  const Backoff fixed{.first = 1s};
  // Scaled jitter multiplies the wait by 0.5 plus the random number, and the cap applies before
  // and after that. Attempt 6 gives 3200ms, capped to 2s and halved to 1s; attempt 5 gives 1600ms
  // times 1.4, which is 2240ms and capped to 2s. The resolution rounds down: 62.3456ms becomes
  // 62ms.
  const Backoff scaled{.first = 100ms, .factor = 2, .cap = 2s, .jitter = Backoff::Jitter::kScaled, .resolution = 1ms};
  // Full jitter multiplies the capped wait by the random number alone, so it can be zero. Attempt
  // 9 would reach 256s, is capped to 20s, and 0.5 of that is 10s.
  const Backoff full{.first = 1s, .factor = 2, .cap = 20s, .jitter = Backoff::Jitter::kFull, .resolution = 1ms};
  // This jitter adds up to a tenth of the wait: attempt 2 is 50ms plus half of 5ms, 52.5ms. No
  // resolution is set, so the half millisecond stays.
  const Backoff tenth{.first = 10ms, .factor = 5, .jitter = Backoff::Jitter::kTenth};
  // In the last case the wait would be 10 to the power of 39 seconds, far beyond the range of the
  // type, and must stop at its maximum instead of overflowing.
  const Case cases[] = {
      {"fixed, first", fixed, 1, 0.9, 1s},
      {"fixed, later", fixed, 7, 0.1, 1s},
      {"scaled, lowest", scaled, 1, 0.0, 50ms},
      {"scaled, middle", scaled, 1, 0.5, 100ms},
      {"scaled, doubles", scaled, 3, 0.5, 400ms},
      {"scaled, highest below cap", scaled, 2, 0.9999, 299ms},
      {"scaled, capped before jitter", scaled, 6, 0.0, 1s},
      {"scaled, capped after jitter", scaled, 5, 0.9, 2s},
      {"scaled, rounded down to ms", scaled, 1, 0.123456, 62ms},
      {"full, zero", full, 1, 0.0, 0ms},
      {"full, part", full, 2, 0.25, 500ms},
      {"full, ceiling grows", full, 4, 0.5, 4s},
      {"full, ceiling capped", full, 9, 0.5, 10s},
      {"tenth, none added", tenth, 1, 0.0, 10ms},
      {"tenth, half added", tenth, 2, 0.5, 52500us},
      {"tenth, third wait", tenth, 3, 0.0, 250ms},
      {"no cap, large attempt", Backoff{.first = 1s, .factor = 10}, 40, 0.0, RetryWait::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.backoff.After(c.failed_attempt, c.random).count(), c.wait.count()) << c.name;
}

TEST(BackoffTest, UniformRandomStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    const double r = UniformRandom();
    ASSERT_GE(r, 0.0);
    // The upper bound is exclusive.
    ASSERT_LT(r, 1.0);
  }
}

// The fake operation's outcomes: 0 succeeds, 1 fails and is retried, 2 fails
// for good, a negative one asks for a wait of that many seconds.
struct Script {
  std::vector<int> outcomes;
  int calls = 0;
  int operator()(int attempt) {
    // Attempts are numbered from 1 without gaps.
    EXPECT_EQ(attempt, calls + 1);
    // at() throws when Retry makes more attempts than the script has outcomes.
    return outcomes.at(calls++);
  }
};

TEST(RetryTest, AttemptsWaitsAndLines) {
  struct Case {
    const char* name;
    int attempts;
    std::vector<int> outcomes;
    int made;
    int last;
    // True only when the attempts ran out on an outcome that would otherwise be tried again; a
    // final failure leaves it false.
    bool exhausted;
    std::vector<RetryWait> waits;
    std::string lines;
  };
  const Case cases[] = {
      {"success at once", 4, {0}, 1, 0, false, {}, ""},
      {"final failure at once", 4, {2}, 1, 2, false, {}, ""},
      {"retried, then success",
       4,
       {1, 1, 0},
       3,
       0,
       false,
       {100ms, 200ms},
       "warning: attempt 1 of 4 failed: outcome 1; retrying in 100ms\n"
       "warning: attempt 2 of 4 failed: outcome 1; retrying in 200ms\n"},
      {"retried, then final failure",
       4,
       {1, 2},
       2,
       2,
       false,
       {100ms},
       "warning: attempt 1 of 4 failed: outcome 1; retrying in 100ms\n"},
      {"every attempt fails",
       3,
       {1, 1, 1},
       3,
       1,
       true,
       {100ms, 200ms},
       "warning: attempt 1 of 3 failed: outcome 1; retrying in 100ms\n"
       "warning: attempt 2 of 3 failed: outcome 1; retrying in 200ms\n"
       "warning: attempt 3 of 3 failed: outcome 1\n"
       "error: giving up after 3 attempts: outcome 1\n"},
      {"one attempt only",
       1,
       {1},
       1,
       1,
       true,
       {},
       "warning: attempt 1 of 1 failed: outcome 1\nerror: giving up after 1 attempts: outcome 1\n"},
      {"no attempts counts as one",
       0,
       {1},
       1,
       1,
       true,
       {},
       "warning: attempt 1 of 1 failed: outcome 1\nerror: giving up after 1 attempts: outcome 1\n"},
      {"an asked wait replaces the backoff",
       4,
       {-30, 1, 0},
       3,
       0,
       false,
       {30s, 200ms},
       "warning: attempt 1 of 4 failed: outcome -30; retrying in 30000ms\n"
       "warning: attempt 2 of 4 failed: outcome 1; retrying in 200ms\n"},
      {"an asked wait on the last attempt",
       2,
       {-5, -5},
       2,
       -5,
       true,
       {5s},
       "warning: attempt 1 of 2 failed: outcome -5; retrying in 5000ms\n"
       "warning: attempt 2 of 2 failed: outcome -5\nerror: giving up after 2 attempts: outcome -5\n"},
  };
  for (const Case& c : cases) {
    std::vector<RetryWait> waits;
    std::vector<int> before;
    std::ostringstream lines;
    RetryRule<int> rule;
    rule.attempts = c.attempts;
    // Negative outcomes are refused here and yet tried again: an asked wait is enough for a retry
    // by itself.
    rule.retryable = [](const int& o) { return o == 1; };
    rule.asked_wait = [](const int& o) -> std::optional<RetryWait> {
      if (o < 0) return std::chrono::seconds(-o);
      return std::nullopt;
    };
    // This backoff has no jitter, so the random 0.5 below changes nothing. The wait follows the
    // attempt number, so after an asked wait of 30s the second one is still 200ms.
    rule.backoff = Backoff{.first = 100ms, .factor = 2, .cap = 2s};
    rule.before_retry = [&](const int& o) { before.push_back(o); };
    rule.warnings = &lines;
    rule.describe = [](const int& o) { return "outcome " + std::to_string(o); };
    // Records the wait and returns at once.
    rule.sleep = [&](const Context&, RetryWait w) {
      waits.push_back(w);
      return Ok();
    };
    rule.random = [] { return 0.5; };
    Script script{c.outcomes};
    // With std::ref the calls are counted in this script and not in a copy, so script.calls can be
    // checked below.
    auto retried = Retry<int>(Context(), rule, std::ref(script));
    // A failing operation still gives an ok result; its failure shows in last and exhausted.
    ASSERT_TRUE(retried.ok()) << c.name;
    EXPECT_EQ(retried->attempts, c.made) << c.name;
    EXPECT_EQ(script.calls, c.made) << c.name;
    EXPECT_EQ(retried->last, c.last) << c.name;
    EXPECT_EQ(retried->exhausted, c.exhausted) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(lines.str(), c.lines) << c.name;
    // The hook runs once per wait, with the outcome that is tried again.
    std::vector<int> retried_outcomes(c.outcomes.begin(), c.outcomes.begin() + static_cast<long>(c.waits.size()));
    EXPECT_EQ(before, retried_outcomes) << c.name;
  }
}

TEST(RetryTest, JitterDrawsFromTheRulesRandomSource) {
  std::vector<RetryWait> waits;
  // One draw for each of the three waits, whose ceilings are 1s, 2s and 4s: 0.0 gives 0ms, 0.75 of
  // 2s gives 1500ms and 0.5 of 4s gives 2s.
  std::vector<double> draws = {0.0, 0.75, 0.5};
  size_t next = 0;
  RetryRule<int> rule;
  rule.attempts = 4;
  rule.retryable = [](const int& o) { return o != 0; };
  rule.backoff = Backoff{.first = 1s, .factor = 2, .cap = 20s, .jitter = Backoff::Jitter::kFull, .resolution = 1ms};
  rule.sleep = [&](const Context&, RetryWait w) {
    waits.push_back(w);
    return Ok();
  };
  rule.random = [&] { return draws.at(next++); };
  Script script{{1, 1, 1, 0}};
  auto retried = Retry<int>(Context(), rule, std::ref(script));
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(waits, (std::vector<RetryWait>{0ms, 1500ms, 2s}));
}

TEST(RetryTest, AnInterruptedWaitEndsTheRetriesWithItsError) {
  int calls = 0;
  RetryRule<int> rule;
  rule.attempts = 5;
  rule.retryable = [](const int&) { return true; };
  rule.backoff = Backoff{.first = 1ms};
  // The first wait succeeds and the one after the second call is cancelled; Retry then returns
  // that error instead of the last outcome.
  rule.sleep = [&](const Context&, RetryWait) -> Status { return calls == 2 ? Canceled() : Ok(); };
  auto retried = Retry<int>(Context(), rule, [&](int) { return ++calls; });
  ASSERT_FALSE(retried.ok());
  EXPECT_TRUE(retried.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(calls, 2) << "no attempt after the interrupted wait";
}

// Without a sleep of its own the rule waits on the context: a cancelled one
// ends an hour's wait at once.
TEST(RetryTest, TheDefaultWaitEndsWithTheContext) {
  Context ctx;
  // The context is cancelled before Retry starts, yet the first attempt is still made; only the
  // wait after it notices.
  ctx.Cancel();
  int calls = 0;
  RetryRule<int> rule;
  rule.attempts = 3;
  rule.retryable = [](const int&) { return true; };
  rule.backoff = Backoff{.first = 1h};
  auto retried = Retry<int>(ctx, rule, [&](int) { return ++calls; });
  ASSERT_FALSE(retried.ok());
  EXPECT_TRUE(retried.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(calls, 1);
}

TEST(RetryTest, WithoutAPredicateNothingIsRetried) {
  RetryRule<int> rule;
  rule.attempts = 5;
  int calls = 0;
  // The first outcome is taken as final although four attempts are left, so exhausted stays false.
  auto retried = Retry<int>(Context(), rule, [&](int) { return ++calls; });
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(retried->exhausted);
}

}  // namespace
}  // namespace orbika::util
