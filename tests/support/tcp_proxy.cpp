/*
 * Relays TCP connections from a loopback port to the target port, and can slow them down, cut them
 * or let them go silent on the way. A single thread runs Serve, a poll loop that accepts clients,
 * moves bytes and drops finished connections. Each connection has two flows: Pull reads into a
 * flow's pending bytes as far as its allowance permits, and Push writes them out. The test's
 * thread changes rates and cut settings under mu_, and the loop reads them afresh as it goes. The
 * connection list is touched only by the serving thread.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <string>
#include <vector>

namespace orbika::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes held per direction of a connection before the proxy stops reading
// from the sender.
constexpr size_t kBufferSize = 64 * 1024;
// A throttled flow waits until it may read at least this much, so that a
// slow rate still moves in reasonably sized reads.
constexpr double kMinThrottledRead = 1024;

// Port 0 lets the system choose a free port when binding.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Turns off the delay TCP puts on small writes, so that forwarded pieces leave at once and the
// proxy adds little timing of its own.
void NoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The burst a throttled flow may save up: a tenth of a second's worth.
double Capacity(int64_t rate) { return std::max(16.0 * 1024, static_cast<double>(rate) / 10); }

}  // namespace

// One direction of a connection: bytes read from `from` and not yet written
// to `to`.
struct TcpProxy::Flow {
  int from = -1;
  int to = -1;
  std::string pending;
  bool source_done = false;  // `from` reached its end
  bool shut = false;         // and `to` was told so
  int64_t read_total = 0;
  double tokens = 0;  // what a throttled flow may read now
  Clock::time_point refilled = Clock::now();

  void Refill(int64_t rate, Clock::time_point now) {
    if (rate <= 0) return;
    // Credit grows with the time passed, up to Capacity. At 1,000,000 bytes per second the cap is
    // 100,000; at 50,000 a tenth would be 5,000, so the floor of 16,384 applies.
    tokens = std::min(Capacity(rate),
                      tokens + static_cast<double>(rate) * std::chrono::duration<double>(now - refilled).count());
    refilled = now;
  }
  // How much may be read now (0: nothing).
  size_t Allowance(int64_t rate) const {
    // A full buffer stops the reading, so the kernel's buffers fill up in turn and the sender is
    // slowed by TCP itself.
    if (source_done || pending.size() >= kBufferSize) return 0;
    size_t room = kBufferSize - pending.size();
    if (rate <= 0) return room;
    if (tokens < kMinThrottledRead) return 0;
    // With 2000.7 tokens and enough room, 2000 bytes may be read; with 1000 tokens none, as that
    // is below kMinThrottledRead.
    return std::min(room, static_cast<size_t>(tokens));
  }
  // How long until a throttled flow may read again.
  std::chrono::milliseconds Wait(int64_t rate) const {
    // The maximum means that no timer is needed: the flow can read now, is finished, or has to be
    // drained by a write first, which poll reports by itself.
    if (rate <= 0 || source_done || pending.size() >= kBufferSize || tokens >= kMinThrottledRead) {
      return std::chrono::milliseconds::max();
    }
    return std::chrono::milliseconds(
        1 + static_cast<int64_t>((kMinThrottledRead - tokens) * 1000 / static_cast<double>(rate)));
  }
};

// Owns both sockets and closes them when it leaves the list; the flows only borrow the
// descriptors. Copying is ruled out because a copy would close them a second time.
struct TcpProxy::Connection {
  int client = -1;
  int server = -1;
  Flow up;               // client → server
  Flow down;             // server → client
  bool crossed = false;  // `down` reached the cut point
  bool cutting = false;  // closes once what was read before the cut is written
  bool stalled = false;  // and then stays open, silent, instead
  bool broken = false;

  Connection(int client_fd, int server_fd, Clock::time_point now) : client(client_fd), server(server_fd) {
    up.from = down.to = client;
    up.to = down.from = server;
    up.refilled = down.refilled = now;
  }
  ~Connection() {
    ::close(client);
    ::close(server);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  // Each failure returns before the thread starts, leaving port_ as it was; the destructor joins
  // only a thread that is running.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  // The address was bound with port 0, so the real port is known only from getsockname.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// A byte in the wake pipe makes Serve leave its poll and return. The descriptors are closed only
// after the join, since the thread uses them until then.
TcpProxy::~TcpProxy() {
  if (thread_.joinable()) {
    char stop = 0;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Shares its fields with StallAfterServerBytes, so the later call of the two replaces the earlier.
// A negative `connections` never runs out, and `bytes` of 0 or less turns the cut off.
void TcpProxy::CutAfterServerBytes(int64_t bytes, int connections) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_after_ = bytes;
  cuts_left_ = connections;
  stall_ = false;
}

void TcpProxy::StallAfterServerBytes(int64_t bytes, int connections) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_after_ = bytes;
  cuts_left_ = connections;
  stall_ = true;
}

void TcpProxy::ThrottleToServer(int64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mu_);
  to_server_rate_ = bytes_per_second;
}

void TcpProxy::ThrottleToClient(int64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mu_);
  to_client_rate_ = bytes_per_second;
}

// Uses up one of the remaining cuts: with 2 set, the first two connections to cross the point get
// true and the third false. It locks mu_ itself, so the caller must not hold it.
bool TcpProxy::TakeCut() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cuts_left_ == 0) return false;
  if (cuts_left_ > 0) --cuts_left_;
  ++cuts_;
  return true;
}

void TcpProxy::Accept() {
  for (;;) {
    // The listener is non-blocking, so this loop takes all waiting clients and then returns to
    // poll.
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;  // EAGAIN: no more waiting
    // Counted before the target is reached, so a client whose connection to the target fails is
    // included.
    ++connections_;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    // A loopback connect completes at once; only then does the socket go
    // non-blocking like the others.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        ::fcntl(server, F_SETFL, O_NONBLOCK) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    // Happens while Serve holds pointers to the existing connections. A list does not move its
    // elements when it grows, so those pointers stay valid.
    connections_list_.emplace_back(client, server, Clock::now());
  }
}

// Returns false only for a real read error, which breaks the connection. Having nothing to read,
// or no allowance for it, counts as success.
bool TcpProxy::Pull(Connection& connection, Flow& flow, bool to_client) {
  int64_t rate = 0;
  int64_t cut_at = 0;
  bool cut_armed = false;
  {
    // The settings are copied so that the read runs without the lock.
    std::lock_guard<std::mutex> lock(mu_);
    rate = to_client ? to_client_rate_ : to_server_rate_;
    cut_at = cut_after_;
    cut_armed = cut_after_ > 0 && cuts_left_ != 0;
  }
  size_t amount = flow.Allowance(rate);
  // Stop exactly at the cut point, so that the client gets that many bytes.
  if (to_client && cut_armed && !connection.crossed && cut_at > flow.read_total) {
    // With the cut at 1000 and 900 bytes read so far, at most 100 more are read, whatever the
    // allowance.
    amount = std::min(amount, static_cast<size_t>(cut_at - flow.read_total));
  }
  if (amount == 0) return true;
  char buffer[kBufferSize];
  ssize_t n = ::read(flow.from, buffer, amount);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) {
    // Only noted here; Serve passes the end on once the pending bytes are written.
    flow.source_done = true;
    return true;
  }
  flow.pending.append(buffer, static_cast<size_t>(n));
  flow.read_total += n;
  if (rate > 0) flow.tokens -= static_cast<double>(n);
  (to_client ? bytes_to_client_ : bytes_to_server_) += n;
  if (to_client && cut_at > 0 && !connection.crossed && flow.read_total >= cut_at) {
    // Set even when no cut is left, so each connection claims a cut at most once and one that was
    // let through is not cut later.
    connection.crossed = true;
    connection.cutting = TakeCut();
    std::lock_guard<std::mutex> lock(mu_);
    connection.stalled = connection.cutting && stall_;
  }
  return true;
}

bool TcpProxy::Push(Flow& flow) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error, which breaks this one connection,
  // instead of a SIGPIPE for the whole process. After a partial write the rest stays pending.
  ssize_t n = ::send(flow.to, flow.pending.data(), flow.pending.size(), MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  flow.pending.erase(0, static_cast<size_t>(n));
  return true;
}

void TcpProxy::Serve() {
  std::vector<pollfd> fds;
  std::vector<Connection*> owners;  // the connection of fds[i], from index 2
  for (;;) {
    const Clock::time_point now = Clock::now();
    int64_t up_rate = 0;
    int64_t down_rate = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      up_rate = to_server_rate_;
      down_rate = to_client_rate_;
    }
    // Rebuilt on each turn: the wake pipe, the listener, then two entries per connection. `owners`
    // must grow in step, because the same index is used for both.
    fds.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
    owners.assign(2, nullptr);
    auto wait = std::chrono::milliseconds::max();
    for (Connection& connection : connections_list_) {
      connection.up.Refill(up_rate, now);
      connection.down.Refill(down_rate, now);
      // Once a cut is due, neither side is read any more, but what is already pending still goes
      // out.
      const bool reading = !connection.cutting;
      short client_events = 0;
      short server_events = 0;
      // Asking for POLLIN without an allowance would make poll return at once, again and again,
      // while Pull reads nothing.
      if (reading && connection.up.Allowance(up_rate) > 0) client_events |= POLLIN;
      if (reading && connection.down.Allowance(down_rate) > 0) server_events |= POLLIN;
      if (!connection.down.pending.empty()) client_events |= POLLOUT;
      if (!connection.up.pending.empty()) server_events |= POLLOUT;
      if (reading) wait = std::min({wait, connection.up.Wait(up_rate), connection.down.Wait(down_rate)});
      // A socket with nothing to do is left out, so that a hang-up it
      // reports cannot spin the loop.
      fds.push_back({client_events != 0 ? connection.client : -1, client_events, 0});
      fds.push_back({server_events != 0 ? connection.server : -1, server_events, 0});
      owners.push_back(&connection);
      owners.push_back(&connection);
    }
    // -1 waits without limit; otherwise poll wakes when the first throttled flow has enough tokens
    // again.
    const int timeout = wait == std::chrono::milliseconds::max() ? -1 : static_cast<int>(wait.count());
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    // New connections have no entry in fds yet and are served from the next turn on.
    if (fds[1].revents != 0) Accept();

    for (size_t i = 2; i < fds.size(); ++i) {
      Connection& connection = *owners[i];
      const short revents = fds[i].revents;
      if (revents == 0 || connection.broken) continue;
      // Data readable at the client goes up, and a writable client drains `down`; for the server's
      // socket it is the reverse.
      const bool client_side = fds[i].fd == connection.client;
      Flow& incoming = client_side ? connection.up : connection.down;
      Flow& outgoing = client_side ? connection.down : connection.up;
      // A hang-up or error is handled like readable data, so that the read returns what is left,
      // the end or the error.
      if ((fds[i].events & POLLIN) && (revents & (POLLIN | POLLHUP | POLLERR)) &&
          !Pull(connection, incoming, !client_side)) {
        connection.broken = true;
      }
      if ((fds[i].events & POLLOUT) && (revents & (POLLOUT | POLLHUP | POLLERR)) && !Push(outgoing)) {
        connection.broken = true;
      }
    }

    // Connections are erased only after all events are handled, because `owners` points at them
    // until then.
    for (auto it = connections_list_.begin(); it != connections_list_.end();) {
      Connection& connection = *it;
      for (Flow* flow : {&connection.up, &connection.down}) {
        // Passes on a half-close after the last pending byte, so a client that has finished
        // sending can still receive its answer.
        if (flow->source_done && flow->pending.empty() && !flow->shut) {
          ::shutdown(flow->to, SHUT_WR);
          flow->shut = true;
        }
      }
      // A cut connection goes once its last bytes to the client are written. A stalled one is kept
      // with nothing left to poll for, so its sockets stay open.
      const bool done = connection.broken || (connection.up.shut && connection.down.shut) ||
                        (connection.cutting && !connection.stalled && connection.down.pending.empty());
      it = done ? connections_list_.erase(it) : std::next(it);
    }
  }
  // Closes the sockets of the connections that are left, on the thread that used them.
  connections_list_.clear();
}

}  // namespace orbika::testing
