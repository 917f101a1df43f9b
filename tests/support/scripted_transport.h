#pragma once
// A transport of a test: a net::RoundTripper that keeps every request it is
// given and answers each with what the test's function returns for it, so a
// client built over it can be checked without a server.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/transport.h"
#include "util/result.h"

namespace orbika::testing {

class ScriptedTransport : public net::RoundTripper {
 public:
  using Answer = std::function<util::Result<net::Response>(const net::Request&)>;

  explicit ScriptedTransport(Answer answer) : answer_(std::move(answer)) {}

  util::Result<net::Response> RoundTrip(const net::RequestContext&, const net::Request& request) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    return answer_(request);
  }

  std::vector<net::Request> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  const Answer answer_;
  mutable std::mutex mu_;
  std::vector<net::Request> requests_;
};

// An answer with `status`, its headers and `body`.
inline net::Response Answer(long status, std::string body, net::Headers headers = {}) {
  return net::Response{status, std::move(headers), std::move(body)};
}

}  // namespace orbika::testing
