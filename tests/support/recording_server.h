#pragma once
// An HTTPS server for tests: TLS with a certificate from the test CA, on
// 127.0.0.1 and a free port, served from a thread of its own while the object
// lives. Each test registers the answers it wants by method and path; every
// request that arrives is recorded before it is answered, so the test thread
// can read what was sent (and wait for it) at any time.
//
// Requests without a route get the unmatched handler (a bare 404 unless set).
// A HEAD request without a HEAD route is answered by the GET route, as
// servers do. The header needs cpp-httplib (PkgConfig::HTTPLIB) and
// nlohmann_json on the including target.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/background_server.h"
#include "support/test_ca.h"

namespace orbika::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent, query included (less the server's path prefix)
  std::string path;                            // target up to '?', not percent-decoded
  std::string query;                           // after '?', empty when there is none
  std::map<std::string, std::string> headers;  // lower-case names; the first value of a repeated one
  std::string body;

  // The header's value whatever the case of `name`; empty when it was not sent.
  std::string Header(std::string_view name) const;
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Requests whose target starts with `path_prefix` are routed and recorded as
  // if it were not there, for clients whose base URL carries a path.
  explicit RecordingServer(const TestCa& ca, std::string path_prefix = {});
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // The bound port; 0 or less when none could be bound.
  int port() const { return port_; }
  // https://127.0.0.1:<port>
  std::string BaseUrl() const;
  // True once the server is shutting down: handlers that hold a stream open
  // end it then.
  bool stopping() const { return stopping_; }

  // Routes `method` on exactly `path`; a later call for the same pair replaces
  // the handler.
  void On(const std::string& method, const std::string& path, Handler handler);
  // Routes `method` on every path that starts with `prefix`; an exact route
  // wins, then the longest prefix.
  void OnPrefix(const std::string& method, const std::string& prefix, Handler handler);
  // Answers `doc` as application/json with `status`.
  void OnJson(const std::string& method, const std::string& path, nlohmann::json doc, int status = 200);
  // Answers the requests that no route matches.
  void OnUnmatched(Handler handler);

  // Every request received so far, in the order they arrived.
  std::vector<RecordedRequest> Requests() const;
  // The same, and forgets them.
  std::vector<RecordedRequest> TakeRequests();
  void ClearRequests();
  // How many requests had this method and path.
  int Count(const std::string& method, const std::string& path) const;

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  Handler Route(const std::string& method, const std::string& path) const;

  std::string path_prefix_;
  httplib::SSLServer server_;
  std::optional<BackgroundServer> running_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Handler> exact_;     // "METHOD path"
  std::map<std::string, Handler> prefixes_;  // "METHOD prefix"
  Handler unmatched_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace orbika::testing
