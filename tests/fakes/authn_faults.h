#pragma once
// Canned failures of the issuer ("authn" host), set through the control
// endpoints, so that tests can make a login or a token renewal fail the way a
// real issuer does:
//   PUT /_fake/authn/faults [FAULT...]  replaces the canned answers; answers them
//   GET /_fake/authn/faults             the canned answers not used up yet
// FAULT is {"method"?, "path_suffix"?, "status", "retry_after"?, "body"?,
// "times"?}: the first fault whose method (empty: any) and path suffix
// (empty: any) match a request of the issuer answers it instead of serving
// it, with `status` (100 to 599), a `Retry-After: <retry_after>` header when
// given, and `body` (a JSON text as it is, as text/plain; any other JSON value
// as its compact text, as application/json; none by default), using up one of
// its `times` (default 1; a spent fault disappears).

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbika::fakes {

struct AuthnFault {
  std::string method;
  std::string path_suffix;
  int status = 0;
  int retry_after = -1;  // -1: no header
  std::optional<std::string> body;
  std::string content_type;
  int times = 1;
};

class AuthnFaults {
 public:
  // The control endpoint /_fake/authn/faults.
  void HandleControl(const httplib::Request& req, httplib::Response& res);
  // Answers `res` with the first fault that matches the request, using it up;
  // false (and `res` untouched) when none matches.
  bool Answer(const httplib::Request& req, httplib::Response& res);

 private:
  std::mutex mu_;
  std::vector<AuthnFault> faults_;
};

}  // namespace orbika::fakes
