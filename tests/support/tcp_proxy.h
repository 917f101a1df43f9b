#pragma once
// A TCP proxy on 127.0.0.1 in front of a local server, for fault tests. It
// forwards bytes unchanged both ways (TLS passes through untouched) and can
// cut connections part-way through an answer, slow either direction down,
// and count what it saw. One thread of its own serves every connection with
// poll(2); the destructor stops it and closes every socket.
//
// Settings may change at any time from any thread; they apply to open
// connections too.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace orbika::testing {

class TcpProxy {
 public:
  // Every connection, for CutAfterServerBytes.
  static constexpr int kAllConnections = -1;

  // Listens on a free port of 127.0.0.1 and forwards each connection to
  // 127.0.0.1:target_port.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // The port to connect to; 0 when the proxy could not listen.
  int port() const { return port_; }

  // The next `connections` connections (kAllConnections: every one, 0: none)
  // that forward `bytes` from the server to the client are cut right there:
  // both sockets are closed without any further byte, so the client sees
  // its answer end part-way (a TLS stream without its closing alert).
  void CutAfterServerBytes(int64_t bytes, int connections);
  // Like CutAfterServerBytes, but the connections are held open instead,
  // with nothing more forwarded either way: the client waits on a server
  // that stopped answering in the middle of its answer.
  void StallAfterServerBytes(int64_t bytes, int connections);
  // Limits every connection's client→server or server→client flow to
  // `bytes_per_second` (0: no limit).
  void ThrottleToServer(int64_t bytes_per_second);
  void ThrottleToClient(int64_t bytes_per_second);

  // Connections accepted so far.
  int connections() const { return connections_; }
  // Connections cut (or stalled) so far.
  int cuts() const { return cuts_; }
  // Bytes taken from clients for the server, and from the server for
  // clients, so far.
  int64_t bytes_to_server() const { return bytes_to_server_; }
  int64_t bytes_to_client() const { return bytes_to_client_; }

 private:
  struct Connection;
  struct Flow;

  void Serve();
  void Accept();
  // Reads what `flow` may take now from its source; false when the
  // connection broke.
  bool Pull(Connection& connection, Flow& flow, bool to_client);
  bool Push(Flow& flow);
  // Whether a connection that just reached the cut point is to be cut (and
  // counts it).
  bool TakeCut();

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // the destructor writes here to stop Serve

  std::mutex mu_;  // guards the settings below
  int64_t cut_after_ = 0;
  int cuts_left_ = 0;
  bool stall_ = false;  // hold the connections at the cut point instead of closing them
  int64_t to_server_rate_ = 0;
  int64_t to_client_rate_ = 0;

  std::atomic<int> connections_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int64_t> bytes_to_server_{0};
  std::atomic<int64_t> bytes_to_client_{0};
  std::list<Connection> connections_list_;  // used by the thread only
  std::thread thread_;
};

}  // namespace orbika::testing
