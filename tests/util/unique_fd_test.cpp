/*
 * Checks who owns a file descriptor, and when it is closed, by opening /dev/null and asking the
 * kernel about the number afterwards. A closed number can be reused by the next open, so each
 * check comes before anything else is opened.
 */
#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace orbika::util {
namespace {

// fcntl with F_GETFD changes nothing and fails with -1 on a closed descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesWhenItGoes) {
  const int fd = OpenNull();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFdTest, AFailedOpenOwnsNothing) {
  UniqueFd owner(::open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(owner.get(), -1);
  UniqueFd empty;
  EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFdTest, AMoveHandsOverTheDescriptorOnce) {
  const int fd = OpenNull();
  UniqueFd first(fd);
  {
    UniqueFd second(std::move(first));
    // The source must let go, or both owners would close the same number.
    EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(second.get(), fd);
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFdTest, AssignmentAndResetCloseWhatWasHeld) {
  const int a = OpenNull();
  const int b = OpenNull();
  UniqueFd owner(a);
  // Closes `a`; the temporary gives up `b`, so its destruction leaves `b` open.
  owner = UniqueFd(b);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_EQ(owner.get(), b);
  owner = std::move(owner);  // NOLINT: assigning an owner to itself keeps its descriptor
  EXPECT_TRUE(IsOpen(b));
  owner.Reset();
  EXPECT_FALSE(IsOpen(b));
  EXPECT_EQ(owner.get(), -1);
}

}  // namespace
}  // namespace orbika::util
