#pragma once
// Serves an httplib server (plain or TLS) on 127.0.0.1, on a free port, from a
// thread of its own for as long as this object lives. The server must outlive
// it.

#include <httplib.h>

#include <chrono>
#include <thread>

namespace orbika::testing {

class BackgroundServer {
 public:
  explicit BackgroundServer(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BackgroundServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // The bound port; 0 or less when none could be bound.
  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orbika::testing
