#include "util/context.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orbika::util {

struct Context::State {
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<State>> children;
  int pipe_fds[2] = {-1, -1};

  ~State() {
    if (pipe_fds[0] >= 0) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
  }

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled.exchange(true)) return;
      if (pipe_fds[1] >= 0) {
        char b = 1;
        (void)!write(pipe_fds[1], &b, 1);
      }
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel();
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}
Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.state_->deadline;
  {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    if (!parent.state_->cancelled) {
      parent.state_->children.push_back(child);
      return Context(child);
    }
  }
  child->Cancel();
  return Context(child);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context child = WithCancel(parent);
  auto deadline = Clock::now() + timeout;
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

void Context::Cancel() const { state_->Cancel(); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (state_->cancelled) return Canceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error("context deadline exceeded", ErrorKind::kDeadline);
  }
  return std::nullopt;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Status Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled.load(); });
  lock.unlock();
  if (auto err = Err()) return *err;
  return Ok();
}

int Context::WaitFd() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->pipe_fds[0] < 0) {
    if (pipe2(state_->pipe_fds, O_CLOEXEC) != 0) return -1;
    if (state_->cancelled) {
      char b = 1;
      (void)!write(state_->pipe_fds[1], &b, 1);
    }
  }
  return state_->pipe_fds[0];
}

namespace {

// The handler writes one byte for the first signal, which wakes the watcher
// thread; later signals write nothing. The write end does not block, so the
// handler never can.
int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopSignal(int signal_number) {
  const int saved = errno;
  int none = 0;
  if (g_stop_signal.compare_exchange_strong(none, signal_number)) {
    char b = 1;
    (void)!write(g_stop_pipe[1], &b, 1);
  }
  errno = saved;
}

}  // namespace

void CancelOnStopSignals(const Context& ctx) {
  if (g_stop_pipe[0] >= 0) return;
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  (void)fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal_number : kStopSignals) {
    // A signal ignored on entry stays ignored: `nohup` ignores SIGHUP, and a
    // shell starts a background job of a script with SIGINT ignored.
    struct sigaction before = {};
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaddset(&handled, signal_number);
  }
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sa.sa_mask = handled;
  sa.sa_flags = SA_RESTART;
  for (int signal_number : kStopSignals) {
    if (sigismember(&handled, signal_number) == 1) sigaction(signal_number, &sa, nullptr);
  }
  // Only the watcher takes these signals: the threads started from here on
  // inherit the block. Signals pending together are then taken one after the
  // other, lowest number first, and the first is the one that counts.
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  // The watcher owns a copy of the context; it lives until the process ends.
  std::thread([ctx, handled] {
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    char b;
    while (read(g_stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    ctx.Cancel();
    // Later signals still come here, and change nothing.
    for (;;) pause();
  }).detach();
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int StopSignal() { return g_stop_signal.load(); }

}  // namespace orbika::util
