#include "auth/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace orbika::auth {
namespace {

using util::Error;
using util::Result;

void PlainError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

struct HandlerState {
  std::string state;
  CodeExchange exchange;
  std::shared_ptr<CallbackOutcome> outcome;
};

void HandleCallback(const HandlerState& hs, const httplib::Request& req, httplib::Response& res) {
  std::string state = req.has_param("state") ? req.get_param_value("state") : std::string();
  std::string code = req.has_param("code") ? req.get_param_value("code") : std::string();
  auto refuse = [&](int status, const std::string& text) {
    PlainError(res, status, text);
    hs.outcome->Offer(Error(text));
  };
  if (state.empty()) return refuse(400, "missing 'state' query param in request");
  if (!ConstantTimeEquals(state, hs.state)) return refuse(400, "invalid 'state' query param in request");
  if (code.empty()) return refuse(400, "did not receive an authorization code in the query params");

  auto token = hs.exchange(code);
  if (!token) {
    PlainError(res, 500, "failed to exchange token");
    hs.outcome->Offer(Error::Wrap("failed to exchange token", token.error()));
    return;
  }
  res.status = 200;
  res.set_content(SuccessPage(), "text/html");
  hs.outcome->Offer(std::move(token));
}

// Only SO_REUSEADDR (so that a port left in TIME_WAIT by an earlier login can
// be used again): no SO_REUSEPORT, which would let another process share the
// port and receive the authorization code.
void LoopbackSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  fcntl(sock, F_SETFD, FD_CLOEXEC);
}

bool HasIPv6Loopback() {
  int sock = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(sock);
  return ok;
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

struct CallbackServer::Listener {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> finished{false};
};

CallbackServer::~CallbackServer() { Stop(); }

void CallbackServer::Stop() {
  for (auto& l : listeners_) {
    if (!l->thread.joinable()) continue;
    // stop() only acts once the listening loop runs; wait for that first.
    while (!l->finished && !l->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l->server.stop();
    l->thread.join();
  }
  listeners_.clear();
}

std::unique_ptr<CallbackServer> startCallbackServer(const std::string& callback_url, const std::string& state,
                                                    CodeExchange exchange, std::shared_ptr<CallbackOutcome> outcome) {
  auto result = std::unique_ptr<CallbackServer>(new CallbackServer());
  auto port = CallbackPort(callback_url);
  if (!port) {
    outcome->Offer(Error::Wrap("failed to start server", port.error()));
    return result;
  }
  auto hs = std::make_shared<HandlerState>(HandlerState{state, std::move(exchange), outcome});
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (HasIPv6Loopback()) hosts.push_back("::1");

  for (const auto& host : hosts) {
    auto l = std::make_unique<CallbackServer::Listener>();
    auto& svr = l->server;
    svr.new_task_queue = [] { return new httplib::ThreadPool(2); };
    svr.set_socket_options(LoopbackSocketOptions);
    // One request per connection: a browser's idle keep-alive connection must
    // not hold up stopping the server.
    svr.set_keep_alive_max_count(1);
    svr.set_read_timeout(10, 0);
    httplib::Server::Handler handler = [hs](const httplib::Request& req, httplib::Response& res) {
      HandleCallback(*hs, req, res);
    };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Patch(".*", handler);
    svr.Delete(".*", handler);
    errno = 0;
    if (!svr.bind_to_port(host, *port)) {
      int err = errno;
      if (host != "127.0.0.1") continue;  // IPv6 loopback is a bonus, not a requirement
      std::string cause = err != 0 ? std::strerror(err) : "cannot listen";
      outcome->Offer(
          Error::Wrap("failed to start server", Error(fmt::format("listen tcp {}:{}: {}", host, *port, cause))));
      result->Stop();
      return result;
    }
    auto* raw = l.get();
    l->thread = std::thread([raw] {
      raw->server.listen_after_bind();
      raw->finished = true;
    });
    result->listeners_.push_back(std::move(l));
  }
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
  static const std::string page = R"(<!DOCTYPE html>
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
  return page;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orbika::auth
