#pragma once
// The client of the logging service: the two server-streaming methods of
// logging.proto (Read, Tail) over gRPC with TLS.
//
// The gRPC stack lives in a module opened on first use (grpc_module_abi.h),
// so commands that never read logs do not pay for loading it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/galaxy.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::logs {

struct ReadCommand {
  std::string query;
  uint32_t limit = 0;
  std::string start;
  std::string end;
  std::string since;
  bool reverse = false;
  std::string resource_group_path;
  std::string resource_name;
  std::string org;
};

struct TailCommand {
  std::string query;
  uint32_t limit = 0;
  std::string start;
  std::string resource_group_path;
  std::string resource_name;
  std::string org;
};

struct MonitoredResource {
  std::string_view monitored_resource_type;
  // In the order the message carried them.
  std::vector<std::pair<std::string_view, std::string_view>> labels;
};

// A received entry. Its texts belong to the stream and stay valid until the
// stream's next Recv.
struct LogEntry {
  std::string_view log_name;
  std::string_view payload_text;
  std::string_view timestamp;
  std::optional<MonitoredResource> monitored_resource;
};

// Metadata sent with a call.
struct CallMetadata {
  std::string authorization;  // the "authorization" entry, e.g. "Bearer <token>"
};

// The receiving side of one call.
class LogStream {
 public:
  virtual ~LogStream() = default;
  // The next entry, nullptr at the end of the stream, or the call's status
  // error: "rpc error: code = <Code> desc = <description>". An interrupt of
  // the context ends the stream at once with util::Canceled(); its deadline
  // with "rpc error: code = DeadlineExceeded desc = context deadline exceeded".
  virtual util::Result<const LogEntry*> Recv() = 0;
};

class LoggingClient {
 public:
  virtual ~LoggingClient() = default;
  // Opens the stream (the context's deadline becomes the call's deadline, its
  // cancellation cancels the call) and sends the request. A call that fails
  // before the service is reached returns that status error here; the
  // service's own answers come out of Recv.
  virtual util::Result<std::unique_ptr<LogStream>> Read(const util::Context& ctx, const ReadCommand& request,
                                                        const CallMetadata& metadata) = 0;
  virtual util::Result<std::unique_ptr<LogStream>> Tail(const util::Context& ctx, const TailCommand& request,
                                                        const CallMetadata& metadata) = 0;
};

// A client and the function that closes its connection; the caller calls
// `close` when done, on every path.
struct LoggingConnection {
  std::shared_ptr<LoggingClient> client;
  std::function<void()> close;
};

// The service's target, "host:port": "logging.<Host>:443", or
// "logging.<Host>" when the galaxy's host carries its own port; in the custom
// galaxy ORBIKA_LOGGING_TARGET, when set, instead.
std::string LoggingTarget(const session::Galaxy& galaxy);

// A connection to `target` over TLS (the system trust store, or
// SSL_CERT_FILE / SSL_CERT_DIR). Starts connecting in the background and
// returns without waiting; a failure to connect is the first call's error. "localhost" and "*.localhost" names are
// dialled on the loopback address, keeping the name for TLS.
util::Result<LoggingConnection> ConnectLogging(const std::string& target);

// The gRPC status code's name as gRPC writes it ("Unauthenticated",
// "DeadlineExceeded", "Code(17)").
std::string StatusCodeName(int code);

}  // namespace orbika::logs
