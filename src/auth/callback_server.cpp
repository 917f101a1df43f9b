#include "auth/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "util/ascii.h"

namespace orbika::auth {
namespace {

using util::Error;
using util::Result;
using Clock = std::chrono::steady_clock;

// Bounds on what one connection may cost: the size of the request head and
// the time to send it. Browsers open speculative connections that never carry
// a request; those are dropped after the timeout without holding up others.
constexpr size_t kMaxHeadBytes = 8 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(10);
// Connections open at once; further ones wait in the listen backlog.
constexpr size_t kMaxConnections = 32;

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  bool nosniff = false;
};

Reply PlainError(int status, const std::string& text) {
  return Reply{status, "text/plain; charset=utf-8", text + "\n", true};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

std::string RenderReply(const Reply& reply) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", reply.status,
                                ReasonPhrase(reply.status), reply.content_type, reply.body.size());
  if (reply.nosniff) out += "X-Content-Type-Options: nosniff\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

// Form decoding of one query key or value: "+" is a space, "%XX" a byte. A
// malformed escape is kept as it stands.
std::string DecodeQueryComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && util::HexDigitValue(in[i + 1]) >= 0 &&
               util::HexDigitValue(in[i + 2]) >= 0) {
      out += static_cast<char>(util::HexDigitValue(in[i + 1]) * 16 + util::HexDigitValue(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of `name` in a raw query string, decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (DecodeQueryComponent(key) != name) continue;
    return eq == std::string_view::npos ? std::string() : DecodeQueryComponent(pair.substr(eq + 1));
  }
  return std::string();
}

struct RequestLine {
  std::string method;
  std::string path;
  std::string query;  // raw, without the '?'
};

// Parses "METHOD SP target SP HTTP/1.x" from the start of a request head. The
// target may be in origin form ("/cb?x=1") or absolute form
// ("http://localhost:8000/cb?x=1"); a fragment is ignored.
std::optional<RequestLine> ParseRequestLine(std::string_view head) {
  size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    target.remove_prefix(scheme + 3);
    size_t path_start = target.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  RequestLine out;
  out.method = std::string(line.substr(0, sp1));
  size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (out.path.empty()) out.path = "/";
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  return out;
}

struct HandlerState {
  std::string state;
  CodeExchange exchange;
  std::shared_ptr<CallbackOutcome> outcome;
};

Reply HandleCallback(const HandlerState& hs, const RequestLine& req) {
  std::string state = QueryValue(req.query, "state");
  std::string code = QueryValue(req.query, "code");
  auto refuse = [&](int status, const std::string& text) {
    hs.outcome->Offer(Error(text));
    return PlainError(status, text);
  };
  if (state.empty()) return refuse(400, "missing 'state' query param in request");
  if (!ConstantTimeEquals(state, hs.state)) return refuse(400, "invalid 'state' query param in request");
  if (code.empty()) return refuse(400, "did not receive an authorization code in the query params");

  auto token = hs.exchange(code);
  if (!token) {
    hs.outcome->Offer(Error::Wrap("failed to exchange token", token.error()));
    return PlainError(500, "failed to exchange token");
  }
  hs.outcome->Offer(std::move(token));
  return Reply{200, "text/html", SuccessPage(), false};
}

Reply Answer(const HandlerState& hs, std::string_view head) {
  auto line = ParseRequestLine(head);
  if (!line) return PlainError(400, "malformed request");
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  bool known = false;
  for (auto m : kMethods) known = known || line->method == m;
  if (!known) return PlainError(405, "method not allowed");
  // The exchange is the caller's code: nothing it throws may end the thread.
  try {
    return HandleCallback(hs, *line);
  } catch (const std::exception& e) {
    hs.outcome->Offer(Error::Wrap("failed to exchange token", Error(e.what())));
  } catch (...) {
    hs.outcome->Offer(Error("failed to exchange token"));
  }
  return PlainError(500, "failed to exchange token");
}

// The end of the request head, or npos. Bare "\n\n" is accepted as well.
size_t HeadEnd(const std::string& buf) {
  size_t crlf = buf.find("\r\n\r\n");
  size_t lf = buf.find("\n\n");
  if (lf != std::string::npos && (crlf == std::string::npos || lf < crlf)) return lf + 2;
  return crlf == std::string::npos ? crlf : crlf + 4;
}

void SendAll(int fd, std::string_view data) {
  // The answer is small; a client that does not read it within the timeout
  // loses it rather than stalling the server.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = 5;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

// Closes after the answer: shut down our side first and drop what the client
// sent beyond the head (a body), so the close does not turn into a reset that
// could destroy the answer in flight.
void CloseAfterAnswer(int fd) {
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
  close(fd);
}

std::string ListenError(const std::string& host, int port, int err) {
  return fmt::format("listen tcp {}:{}: {}", host, port, std::strerror(err));
}

// A listening socket on a loopback address, or the errno of the failing step.
// Only SO_REUSEADDR (so that a port left in TIME_WAIT by an earlier login can
// be used again): no SO_REUSEPORT, which would let another process share the
// port and receive the authorization code.
Result<int> ListenLoopback(bool ipv6, int port, int* err_out) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto fail = [&] {
    *err_out = errno;
    if (fd >= 0) close(fd);
    return Error(std::strerror(*err_out));
  };
  if (fd < 0) return fail();
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int rc;
  if (ipv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(uint16_t(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0 || listen(fd, SOMAXCONN) != 0) return fail();
  return fd;
}

}  // namespace

// ---- CallbackOutcome ----

CallbackOutcome::CallbackOutcome() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

CallbackOutcome::~CallbackOutcome() {
  if (wake_[0] >= 0) {
    close(wake_[0]);
    close(wake_[1]);
  }
}

bool CallbackOutcome::Offer(util::Result<Token> outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  if (outcome_) return false;
  outcome_.emplace(std::move(outcome));
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!write(wake_[1], &b, 1);
  }
  return true;
}

bool CallbackOutcome::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outcome_.has_value();
}

std::optional<util::Result<Token>> CallbackOutcome::Wait(const util::Context& ctx) {
  int ctx_fd = ctx.WaitFd();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (outcome_) return std::move(*outcome_);
    }
    if (ctx.Done()) return std::nullopt;
    // The context's descriptor only signals cancellation; a deadline is
    // noticed by bounding each wait. Without descriptors, poll periodically.
    int timeout_ms = 200;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      if (ms < timeout_ms) timeout_ms = int(ms);
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {ctx_fd, POLLIN, 0}};
    if (wake_[0] >= 0 && ctx_fd >= 0 && !ctx.Remaining()) timeout_ms = -1;
    int n = poll(fds, 2, timeout_ms);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      char buf[16];
      while (read(wake_[0], buf, sizeof(buf)) > 0) {
      }
    }
  }
}

// ---- CallbackServer ----

struct CallbackServer::Loop {
  struct Connection {
    int fd = -1;
    std::string head;
    Clock::time_point deadline;
  };

  std::shared_ptr<HandlerState> handler;
  std::vector<int> listeners;
  std::vector<Connection> connections;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~Loop() {
    for (int fd : listeners) close(fd);
    for (auto& c : connections) close(c.fd);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  void AcceptAll(int listener) {
    while (connections.size() < kMaxConnections) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
      connections.push_back(Connection{fd, std::string(), Clock::now() + kReadTimeout});
    }
  }

  // Reads what has arrived; true when the connection is finished with (answered
  // or dropped) and must be removed.
  bool Serve(Connection& c) {
    char buf[2048];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) {
        close(c.fd);
        return true;
      }
      c.head.append(buf, size_t(n));
      size_t end = HeadEnd(c.head);
      if (end != std::string::npos && end <= kMaxHeadBytes) {
        c.head.resize(end);
        SendAll(c.fd, RenderReply(Answer(*handler, c.head)));
        CloseAfterAnswer(c.fd);
        return true;
      }
      if (c.head.size() > kMaxHeadBytes) {
        SendAll(c.fd, RenderReply(PlainError(431, "request head too large")));
        CloseAfterAnswer(c.fd);
        return true;
      }
    }
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      bool room = connections.size() < kMaxConnections;
      for (int l : listeners) fds.push_back({room ? l : -1, POLLIN, 0});
      auto now = Clock::now();
      auto next = now + kReadTimeout;
      for (const auto& c : connections) {
        fds.push_back({c.fd, POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      int n = poll(fds.data(), fds.size(), int(std::max<long long>(wait, 0)));
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;  // Stop()
      for (size_t i = 0; i < listeners.size(); ++i) {
        if (fds[1 + i].revents != 0) AcceptAll(listeners[i]);
      }
      // Connections accepted just now are not in `fds`; they are looked at on
      // the next round.
      size_t polled = fds.size() - 1 - listeners.size();
      now = Clock::now();
      std::vector<Connection> kept;
      kept.reserve(connections.size());
      for (size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        bool done = false;
        if (i < polled && fds[1 + listeners.size() + i].revents != 0) done = Serve(c);
        if (!done && c.deadline <= now) {
          close(c.fd);
          done = true;
        }
        if (!done) kept.push_back(std::move(c));
      }
      connections = std::move(kept);
    }
  }
};

CallbackServer::CallbackServer() = default;
CallbackServer::~CallbackServer() { Stop(); }

void CallbackServer::Stop() {
  if (!loop_) return;
  if (loop_->thread.joinable()) {
    char b = 1;
    (void)!write(loop_->wake[1], &b, 1);
    loop_->thread.join();
  }
  loop_.reset();
}

std::unique_ptr<CallbackServer> StartCallbackServer(const std::string& callback_url, const std::string& state,
                                                    CodeExchange exchange, std::shared_ptr<CallbackOutcome> outcome) {
  auto result = std::make_unique<CallbackServer>();
  auto port = CallbackPort(callback_url);
  if (!port) {
    outcome->Offer(Error::Wrap("failed to start server", port.error()));
    return result;
  }
  auto loop = std::make_unique<CallbackServer::Loop>();
  loop->handler = std::make_shared<HandlerState>(HandlerState{state, std::move(exchange), outcome});

  int err = 0;
  auto v4 = ListenLoopback(false, *port, &err);
  if (!v4) {
    outcome->Offer(Error::Wrap("failed to start server", Error(ListenError("127.0.0.1", *port, err))));
    return result;
  }
  loop->listeners.push_back(*v4);
  // The IPv6 loopback is a bonus, not a requirement: systems without it, or
  // with the port taken there, are served on IPv4 alone.
  if (auto v6 = ListenLoopback(true, *port, &err)) loop->listeners.push_back(*v6);

  if (pipe2(loop->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    outcome->Offer(Error::Wrap("failed to start server", Error(std::strerror(errno))));
    return result;
  }
  auto* raw = loop.get();
  try {
    loop->thread = std::thread([raw] { raw->Run(); });
  } catch (const std::exception& e) {
    outcome->Offer(Error::Wrap("failed to start server", Error(e.what())));
    return result;
  }
  result->loop_ = std::move(loop);
  return result;
}

util::Result<int> CallbackPort(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Error(fmt::format("invalid callback URL {}", Quote(url)));
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close_bracket = authority.find(']');
    if (close_bracket == std::string_view::npos) return Error(fmt::format("invalid callback URL {}", Quote(url)));
    std::string_view after = authority.substr(close_bracket + 1);
    if (!after.empty() && after.front() == ':') port_text = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_text = authority.substr(colon + 1);
  }
  if (port_text.empty()) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return Error(fmt::format("callback URL {} has no port", Quote(url)));
  }
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return Error(fmt::format("invalid port in callback URL {}", Quote(url)));
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return Error(fmt::format("invalid port in callback URL {}", Quote(url)));
  return port;
}

const std::string& SuccessPage() {
  static const std::string kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>orbika Cloud</title>
<style>
body { background-color: #eee; margin: 0; padding: 0; font-family: sans-serif; }
.box { background-color: #fff; margin: 2em; padding: 2em; border-radius: 1em; }
</style>
</head>
<body>
<div class="box">
<h1>Authenticated</h1>
<p>You have logged in. You can close this window.</p>
</div>
<!-- <script>window.close();</script> -->
</body>
</html>
)";
  return kPage;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orbika::auth
