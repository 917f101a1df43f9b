#pragma once
// The local HTTP server that receives the browser's redirect at the end of the
// authorization-code flow.
//
// It listens on the loopback interface only (127.0.0.1, and ::1 where the
// system has it) at the port of the callback URL and answers every path:
//   no/empty state        -> 400 "missing 'state' query param in request"
//   state differs         -> 400 "invalid 'state' query param in request"
//   no/empty code         -> 400 "did not receive an authorization code in the query params"
//   exchange fails        -> 500 "failed to exchange token"
//   exchange succeeds     -> 200 text/html success page
// Each outcome (the error text, "failed to exchange token: <cause>", or the
// token) is offered to a CallbackOutcome, which keeps only the first.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oauth2.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::auth {

// The hand-over from the server's thread to the waiting login: the
// first outcome offered is kept, later ones are dropped.
class CallbackOutcome {
 public:
  CallbackOutcome();
  ~CallbackOutcome();
  CallbackOutcome(const CallbackOutcome&) = delete;
  CallbackOutcome& operator=(const CallbackOutcome&) = delete;

  // Returns true when this was the first outcome.
  bool Offer(util::Result<Token> outcome);
  bool Ready() const;
  // Waits for the first outcome; nullopt when `ctx` is done first.
  std::optional<util::Result<Token>> Wait(const util::Context& ctx);

 private:
  mutable std::mutex mu_;
  std::optional<util::Result<Token>> outcome_;
  int wake_[2] = {-1, -1};
};

using CodeExchange = std::function<util::Result<Token>(const std::string& code)>;

// One thread accepts and serves all connections, one request each (the answer
// carries "Connection: close"). A request head larger than 8 KiB, or one that
// does not arrive within the read timeout, ends its connection.
class CallbackServer {
 public:
  CallbackServer();
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  // Stops listening, finishes the request in progress and joins the thread.
  // Safe to call more than once.
  void Stop();

 private:
  friend std::unique_ptr<CallbackServer> StartCallbackServer(const std::string&, const std::string&, CodeExchange,
                                                             std::shared_ptr<CallbackOutcome>);
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Starts the server for `callback_url` (e.g. "http://localhost:8000"). If it
// cannot listen, "failed to start server: <cause>" is offered to `outcome` and
// the returned server serves nothing.
std::unique_ptr<CallbackServer> StartCallbackServer(const std::string& callback_url, const std::string& state,
                                                    CodeExchange exchange, std::shared_ptr<CallbackOutcome> outcome);

// The port of an http(s) URL: the explicit one, else 80 or 443.
util::Result<int> CallbackPort(std::string_view url);

// The page shown to the user after a successful login.
const std::string& SuccessPage();

// Compares two strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace orbika::auth
