/*
 * Checks how errors keep their cause, how results hold a value or an error, and how contexts end.
 * The context tests share one pattern: a context is cancelled or times out, and the test then
 * looks at Done, at the status of a sleep, or at the wait descriptor.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace orbika::util {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapBuildsMessageChainAndKeepsCauseRecognisable) {
  Error status = Error::ApiStatus("disks \"d1\" not found", "NotFound", 404);
  // Each Wrap puts its text and ": " in front, and Find still reaches the API status two levels
  // down.
  Error wrapped = Error::Wrap("failed to get disk", Error::Wrap("outer", status));
  EXPECT_EQ(wrapped.message(), "failed to get disk: outer: disks \"d1\" not found");
  const Error* found = wrapped.Find(ErrorKind::kApiStatus);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status_reason(), "NotFound");
  EXPECT_EQ(found->status_code(), 404);
  EXPECT_FALSE(wrapped.Is(ErrorKind::kCanceled));
}

TEST(ErrorTest, WithCauseKeepsGivenTextAndKind) {
  Error e = Error::WithCause("forbidden (x): rg", Error("server said no"), ErrorKind::kForbidden);
  // Unlike Wrap, WithCause does not append the text of the cause.
  EXPECT_EQ(e.message(), "forbidden (x): rg");
  EXPECT_TRUE(Error::Wrap("failed to instantiate API client", e).Is(ErrorKind::kForbidden));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
}

TEST(ContextTest, CancelPropagatesToChildrenAndWakesSleepers) {
  Context parent;
  Context child = Context::WithCancel(parent);
  // The cancel comes from another thread while the child is, as a rule, already asleep.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    parent.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status s = child.SleepFor(10s);
  // The join must come before the ASSERT below, which can leave the test: destroying a joinable
  // thread ends the process.
  t.join();
  // The bound lies well under the 10s sleep, so a sleep that ran its full time would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(s.error().message(), "context canceled");
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  Context parent;
  parent.Cancel();
  EXPECT_TRUE(Context::WithCancel(parent).Done());
}

TEST(ContextTest, DeadlinePassesWithDeadlineError) {
  Context ctx = Context::WithTimeout(Context(), 20ms);
  Status s = ctx.SleepFor(10s);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrorKind::kDeadline));
  EXPECT_FALSE(s.error().Is(ErrorKind::kCanceled));
}

TEST(ContextTest, WaitFdBecomesReadableOnCancel) {
  Context ctx;
  int fd = ctx.WaitFd();
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // A zero timeout only looks at the descriptor, which must not be readable before the cancel.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ctx.Cancel();
  EXPECT_EQ(poll(&p, 1, 1000), 1);
}

}  // namespace
}  // namespace orbika::util
