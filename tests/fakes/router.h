#pragma once
// Dispatches every request of the fake platform's one HTTPS server to a
// service chosen by the first label of the Host header ("authn.localhost:PORT"
// goes to the service registered as "authn"). Paths under "/_fake/" go to the
// control service on any host. When the Host header names no service (an IP
// address), the TLS server name of the connection is used instead. Unknown
// hosts get a 404 JSON answer. The router
// also counts requests and writes one log line per request to standard error.

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "state_db.h"

namespace orbika::fakes {

// A header a service sets on an error answer that is meant to go out without
// a body; the router removes it and leaves the body empty.
inline constexpr const char* kNoBodyHeader = "X-Orbika-Fake-No-Body";

class Service {
 public:
  virtual ~Service() = default;
  // Called on a server worker thread; must fill `res` and may not throw.
  virtual void Handle(const httplib::Request& req, httplib::Response& res) = 0;
};

// The service label of a Host header value: "authn" for "authn.<suffix>:PORT"
// (case ignored); nullopt for the bare suffix, a foreign host or more labels.
std::optional<std::string> ServiceLabel(std::string_view host_header, std::string_view host_suffix);

class Router {
 public:
  explicit Router(Platform& platform) : platform_(platform) {}

  // The services must outlive the server.
  void AddService(std::string label, Service* service) { services_[std::move(label)] = service; }
  void SetControl(Service* control) { control_ = control; }
  // Saves the state after every request that may change it (any method but
  // GET, HEAD and OPTIONS), before its answer goes out; a save that fails
  // turns the answer into a 500. Null: nothing is saved.
  void SetStateDb(StateDb* db) { state_db_ = db; }

  // Registers the catch-all handlers, logger and error handlers on `server`.
  void Install(httplib::Server& server);

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  // Serves the request, then resets its connection when a connection fault
  // matches it.
  void DispatchWithConnectionFaults(const httplib::Request& req, httplib::Response& res,
                                    const std::optional<std::string>& label);

  Platform& platform_;
  std::mutex connections_mu_;
  // Requests seen per open connection (by socket inode), while connection
  // faults are configured.
  std::map<unsigned long, int> requests_per_connection_;
  std::map<std::string, Service*, std::less<>> services_;
  Service* control_ = nullptr;
  StateDb* state_db_ = nullptr;
};

}  // namespace orbika::fakes
