#pragma once
// The platform's logging service: the gRPC service of src/logs/logging.proto
// (Read and Tail, both server-streaming) on a TLS port of its own, serving
// entries that tests seed through the control endpoints:
//   PUT    /_fake/logging/entries    {"entries": [ENTRY...], "generate": {"count": N}} replaces them
//   POST   /_fake/logging/entries    {"entries": [ENTRY...]} appends (open Tail calls get them at once)
//   PUT    /_fake/logging/behaviour  {"fail_code", "fail_message", "fail_after", "delay_ms", "hold_open"}
//   GET    /_fake/logging/requests   every call received, in arrival order
//   DELETE /_fake/logging/requests   forgets them
// ENTRY is {"logName", "payloadText", "payloadTextBase64", "timestamp",
// "monitoredResource": {"monitoredResourceType", "labels"}, "org",
// "resourceGroupPath"}, every key optional; "org" and "resourceGroupPath"
// limit the entry to requests with exactly those values.
// Calls need "authorization: Bearer <token>" metadata with a token of the
// platform's issuer (else UNAUTHENTICATED) whose user has the request's org
// among its groups (else PERMISSION_DENIED). Calls are recorded before that
// check. Every wait of a call watches for the client going away.

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logs/logging.grpc.pb.h"
#include "oidc_issuer.h"
#include "util/result.h"

namespace orbika::fakes {

// A seeded entry and the scope it is limited to (nullopt: any).
struct LoggedEntry {
  logging::LogEntry entry;
  std::optional<std::string> org;
  std::optional<std::string> resource_group_path;
};

// How calls are served, set through PUT /_fake/logging/behaviour.
struct LoggingBehaviour {
  int fail_code = 0;  // non-zero: calls end with this status after fail_after entries
  std::string fail_message;
  uint32_t fail_after = 0;
  uint32_t delay_ms = 0;   // waited before each entry
  bool hold_open = false;  // Read stays open after its last entry
};

class LoggingService final : public logging::Logging::Service {
 public:
  explicit LoggingService(const OidcIssuer& issuer) : issuer_(issuer) {}

  grpc::Status Read(grpc::ServerContext* context, const logging::ReadCommand* request,
                    grpc::ServerWriter<logging::LogEntry>* writer) override;
  grpc::Status Tail(grpc::ServerContext* context, const logging::TailCommand* request,
                    grpc::ServerWriter<logging::LogEntry>* writer) override;

  // The control endpoints, for paths under "/_fake/logging/".
  void HandleControl(const httplib::Request& req, httplib::Response& res);

  // Replaces the seeded entries with those of a PUT /_fake/logging/entries
  // body; on an error nothing changes.
  util::Status ReplaceEntries(const nlohmann::json& body);

  // Ends every wait of the open calls: the server is stopping.
  void Stop();

 private:
  using Entries = std::vector<std::shared_ptr<const LoggedEntry>>;
  enum class Wake { kReady, kTimedOut, kGone };

  class Sender;

  // Records the call, then checks its token and organization.
  grpc::Status Admit(const grpc::ServerContext& context, const std::string& method, nlohmann::json request,
                     const google::protobuf::Message& message, const std::string& org);
  // The entries of `entries` that a request with this scope may see.
  static Entries Matching(const Entries& entries, const std::string& org, const std::string& resource_group_path);
  util::Status AppendEntries(const nlohmann::json& body);
  // Waits with `lock` (on mu_) until `ready` holds, `until` passes, or the
  // call is gone (the client cancelled, its deadline passed, the service
  // stops).
  Wake WaitFor(const grpc::ServerContext& context, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point until, const std::function<bool()>& ready);

  const OidcIssuer& issuer_;

  std::mutex mu_;
  // Signalled when entries change and when the service stops.
  std::condition_variable changed_;
  Entries entries_;
  // Counts replacements, so an open Tail sends appended entries only.
  uint64_t generation_ = 0;
  LoggingBehaviour behaviour_;
  nlohmann::json requests_ = nlohmann::json::array();
  bool stopping_ = false;
};

// Starts a gRPC server for `service` on 127.0.0.1:`port` (0: a free port)
// with the certificate and key of `tls_dir` (server.pem, server-key.pem).
// `bound_port` gets the port it listens on.
util::Result<std::unique_ptr<grpc::Server>> StartLoggingServer(LoggingService& service, const std::string& tls_dir,
                                                               int port, int& bound_port);

}  // namespace orbika::fakes
