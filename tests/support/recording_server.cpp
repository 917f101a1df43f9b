/*
 * Records each HTTPS request and answers it with a handler the test registered. The library's
 * thread enters at Dispatch, which builds the record, asks Route for a handler and stores the
 * record under one lock, then runs the handler without it. The test thread registers routes and
 * reads records through the other methods. mu_ guards the routes and the records, which both sides
 * share.
 */
#include "support/recording_server.h"

#include <cctype>
#include <utility>

namespace orbika::testing {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

RecordingServer::RecordingServer(const TestCa& ca, std::string path_prefix)
    : path_prefix_(std::move(path_prefix)), server_(ca.server_cert.c_str(), ca.server_key.c_str()) {
  // One catch-all per method: routing happens in Dispatch, so that routes can
  // change while the server runs and every request is recorded, routed or not.
  // The library sends HEAD to the GET handlers.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Patch(".*", dispatch);
  server_.Delete(".*", dispatch);
  // Started only after the catch-alls are registered, so that no request arrives before them.
  running_.emplace(server_);
  port_ = running_->port();
}

RecordingServer::~RecordingServer() {
  // Set first, so that a handler holding a stream open can notice and return. The explicit reset
  // matters as well: members are destroyed in reverse order of declaration, so the mutex, routes
  // and records would otherwise go before running_.
  stopping_ = true;
  running_.reset();
}

std::string RecordingServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void RecordingServer::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  exact_[method + " " + path] = std::move(handler);
}

void RecordingServer::OnPrefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  prefixes_[method + " " + prefix] = std::move(handler);
}

void RecordingServer::OnJson(const std::string& method, const std::string& path, nlohmann::json doc, int status) {
  On(method, path, [doc = std::move(doc), status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(doc.dump(), "application/json");
  });
}

void RecordingServer::OnUnmatched(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  unmatched_ = std::move(handler);
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> RecordingServer::TakeRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  // Copying and emptying under one lock means that a request arriving in between is not lost.
  return std::exchange(requests_, {});
}

void RecordingServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// `path` is compared without a query. A HEAD request answered by a GET route still counts as HEAD.
int RecordingServer::Count(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.method == method && r.path == path;
  return n;
}

// Called with mu_ held.
RecordingServer::Handler RecordingServer::Route(const std::string& method, const std::string& path) const {
  // The method is part of the key, so a prefix route matches only its own method. For "GET
  // /a/b/c", "GET /a/b" wins over "GET /a".
  const std::string key = method + " " + path;
  if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  const Handler* longest = nullptr;
  size_t longest_size = 0;
  for (const auto& [prefix, handler] : prefixes_) {
    if (key.starts_with(prefix) && prefix.size() >= longest_size) {
      longest = &handler;
      longest_size = prefix.size();
    }
  }
  if (longest != nullptr) return *longest;
  // Reached only when no HEAD route fits, so even a HEAD prefix route wins over an exact GET
  // route.
  if (method == "HEAD") return Route("GET", path);
  return unmatched_;
}

void RecordingServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest seen;
  seen.method = req.method;
  seen.target = req.target;
  // With the prefix "/api", the target "/api/v1?x=1" is recorded as "/v1?x=1", with path "/v1" and
  // query "x=1". The handler still gets the request as it arrived.
  if (!path_prefix_.empty() && seen.target.starts_with(path_prefix_)) seen.target.erase(0, path_prefix_.size());
  const size_t question = seen.target.find('?');
  seen.path = seen.target.substr(0, question);
  if (question != std::string::npos) seen.query = seen.target.substr(question + 1);
  // emplace leaves an existing entry alone, which is how the first value of a repeated header is
  // kept.
  for (const auto& [name, value] : req.headers) seen.headers.emplace(Lower(name), value);
  seen.body = req.body;

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must come before the move below, which empties seen.path. The handler is a copy, so
    // replacing the route meanwhile does not disturb the call.
    handler = Route(req.method, seen.path);
    // Recorded before the answer is made, so a test that waits for the
    // request sees it even while the handler blocks.
    requests_.push_back(std::move(seen));
  }
  // Outside the lock: handlers may block, stream, or register routes.
  if (handler) {
    handler(req, res);
    return;
  }
  res.status = 404;
}

}  // namespace orbika::testing
