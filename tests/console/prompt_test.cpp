#include "console/prompt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <thread>

namespace orbika::console {
namespace {

struct ConfirmCase {
  std::string input;
  bool yes;
  std::string err;   // everything written to the error stream
  std::string rest;  // input left unread
};

TEST(AskConfirm, Answers) {
  const std::string again = "Please enter Y or N\n";
  const ConfirmCase cases[] = {
      {"y\n", true, "", ""},
      {"Y\n", true, "", ""},
      {"n\n", false, "", ""},
      {"N\n", false, "", ""},
      {"y\nleft over\n", true, "", "left over\n"},  // one line only is consumed
      {"yes\ny\n", true, again, ""},
      {" y\nn\n", false, again, ""},
      {"\n\ny\n", true, again + again, ""},
      {"y\r\nY\n", true, again, ""},
      {"maybe\nyes\nno\ny\n", false, again + again + "Maximum attempts reached\n", "y\n"},
      {"", false, "Error reading input: EOF\n", ""},
      {"y", false, "Error reading input: EOF\n", ""},
      {"x\ny", false, again + "Error reading input: EOF\n", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    std::istringstream in(c.input);
    auto status = AskConfirm(util::Context(), out, err, in, "Delete instance vm-1?");
    SCOPED_TRACE(c.input);
    EXPECT_EQ(out.str(), "Delete instance vm-1?\n");
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(status.ok(), c.yes);
    if (!status.ok()) {
      EXPECT_EQ(status.error().message(), "canceled");
      EXPECT_FALSE(status.error().Is(util::ErrorKind::kCanceled));  // a refusal, not an interrupt
    }
    in.clear();
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.rest);
  }
}

// The program's own standard input may be closed altogether; the prompt must
// answer no at once instead of waiting or failing.
TEST(AskConfirm, ClosedStandardInput) {
  std::istringstream closed;
  closed.setstate(std::ios::badbit);
  std::ostringstream out, err;
  auto status = AskConfirm(util::Context(), out, err, closed, "Proceed?");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "canceled");
  EXPECT_NE(err.str().find("Error reading input: "), std::string::npos);
}

// The same with the real standard input: descriptor 0 closed in a child
// process. An alarm turns a hang into a failure.
TEST(AskConfirm, ClosedDescriptorZeroInChildProcess) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    close(0);
    std::ostringstream out, err;
    auto status = AskConfirm(util::Context(), out, err, std::cin, "Proceed?");
    const bool reported = err.str() == "Error reading input: EOF\n";
    _exit(!status.ok() && status.error().message() == "canceled" && reported ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "child ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// An interrupt while waiting for an answer on the real standard input ends the
// prompt with the cancellation error (exit status 130), not a hang.
TEST(AskConfirm, InterruptWhileWaitingOnStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    dup2(fds[0], 0);  // a standard input that never delivers a line
    util::Context ctx;
    std::thread([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ctx.Cancel();
    }).detach();
    std::ostringstream out, err;
    auto status = AskConfirm(ctx, out, err, std::cin, "Proceed?");
    _exit(!status.ok() && status.error().Is(util::ErrorKind::kCanceled) && err.str().empty() ? 0 : 1);
  }
  close(fds[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "child ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST(ReadLine, KeepsLineFeedAndFailsOnUnterminatedInput) {
  std::istringstream in("first\nsecond");
  auto line = ReadLine(util::Context(), in);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "first\n");
  auto rest = ReadLine(util::Context(), in);
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().message(), "EOF");
}

}  // namespace
}  // namespace orbika::console
