/*
 * Takes each request from the HTTPS server to the control service, a configured redirect or the
 * service its host names. Install registers one handler for the routed methods; it runs Dispatch
 * and then saves the state if the method may have changed it. Dispatch finds the label from the
 * Host header or the TLS server name, and hands over to DispatchWithConnectionFaults only while
 * such faults are configured. Failures on the way become JSON answers through the exception and
 * error handlers.
 */
#include "router.h"

#include <openssl/ssl.h>

#include <cstdio>

#include "http_util.h"
#include "support/connection_reset.h"

namespace orbika::fakes {
namespace {

// Request text goes into the log as printable ASCII only, so a crafted Host
// header or path cannot forge log lines.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out;
}

}  // namespace

std::optional<std::string> ServiceLabel(std::string_view host_header, std::string_view host_suffix) {
  // With suffix "localhost", "Authn.localhost:8443" is cut at the last colon and lowered, and
  // yields "authn". Without a colon rfind returns npos and the whole text is kept, as for a TLS
  // server name.
  std::string host = ToLower(host_header.substr(0, host_header.rfind(':')));
  std::string suffix = "." + ToLower(host_suffix);
  // Equal length is refused too: ".localhost" would otherwise give an empty label.
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  std::string label = host.substr(0, host.size() - suffix.size());
  if (label.find('.') != std::string::npos) return std::nullopt;
  return label;
}

void Router::Install(httplib::Server& server) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
    if (state_db_ == nullptr || req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return;
    if (auto saved = state_db_->Save(); !saved) {
      std::fprintf(stderr, "orbika-emulator: %s\n", saved.error().message().c_str());
      // A fresh response drops the headers and body the service had set, so nothing of its answer
      // goes out beside the error. The change itself stays in memory and is tried again by the
      // next save.
      res = httplib::Response();
      SendError(res, 500, "server_error", "the emulator could not save its state: " + saved.error().message());
    }
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SendError(res, 500, "server_error", "the fake platform failed on this request");
  });
  // Requests the library refuses before routing (bad request line, unknown
  // method, oversized body) still get a JSON body.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Must precede the empty-body test below, which would otherwise add the JSON body the service
    // wanted left out.
    if (res.has_header(kNoBodyHeader)) {
      res.headers.erase(kNoBodyHeader);
      return;
    }
    if (res.body.empty()) SendError(res, res.status, res.status < 500 ? "invalid_request" : "server_error");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // Only the path: queries and bodies carry codes, tokens and passwords.
    std::fprintf(stderr, "%s %s %s %d\n", Printable(req.method).c_str(),
                 Printable(req.get_header_value("Host")).c_str(), Printable(req.path).c_str(), res.status);
  });
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res) {
  // Handled ahead of redirects and connection faults, so a fault that matches every path cannot
  // block the endpoints that lift it.
  if (req.path.rfind("/_fake/", 0) == 0 && control_ != nullptr) {
    control_->Handle(req, res);
    return;
  }
  platform_.stats.Count(req.path);
  std::string host = req.get_header_value("Host");
  auto label = ServiceLabel(host, platform_.host_suffix);
  // Clients that cannot resolve the service names connect to the address and
  // name the service in TLS server name indication only.
  if (!label && req.ssl != nullptr) {
    if (const char* sni = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name)) {
      label = ServiceLabel(sni, platform_.host_suffix);
    }
  }
  // Looked up before the service, so a redirect also works for a host that no service answers.
  // Without a label the host is passed as empty, which only redirects with no host of their own
  // match.
  if (auto redirect = platform_.config.TakeRedirect(label.value_or(""), req.method, req.path)) {
    res.status = redirect->status;
    res.set_header("Location", redirect->location);
    res.set_content("redirected", "text/plain");
    return;
  }
  if (platform_.config.HasConnectionFaults()) {
    DispatchWithConnectionFaults(req, res, label);
    return;
  }
  auto it = label ? services_.find(*label) : services_.end();
  if (it == services_.end()) {
    SendError(res, 404, "not_found", "no service answers for host \"" + host + "\"");
    return;
  }
  it->second->Handle(req, res);
}

void Router::DispatchWithConnectionFaults(const httplib::Request& req, httplib::Response& res,
                                          const std::optional<std::string>& label) {
  auto socket = testing::FindServerSocket(req.local_port, req.remote_port);
  bool reused = false;
  if (socket) {
    std::lock_guard lock(connections_mu_);
    // The first request counted on a connection gives 1 and is not reused; the second gives 2 and
    // is.
    reused = ++requests_per_connection_[socket->inode] > 1;
  }
  auto fault = platform_.config.TakeConnectionFault(label.value_or(""), req.method, req.path, reused);
  auto it = label ? services_.find(*label) : services_.end();
  if (it == services_.end()) {
    SendError(res, 404, "not_found", "no service answers for host \"" + req.get_header_value("Host") + "\"");
  } else {
    it->second->Handle(req, res);
  }
  if (fault && socket) {
    // Reset only after the service has run, so the request has taken effect there although the
    // client loses the answer.
    testing::ResetConnection(*socket);
    std::lock_guard lock(connections_mu_);
    // The system may give the same inode number to a later connection, whose first request would
    // then count as reused.
    requests_per_connection_.erase(socket->inode);
  }
}

}  // namespace orbika::fakes
