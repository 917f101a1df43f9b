/*
 * Runs Read and Tail calls through the module's C table and turns the status codes it reports into
 * the program's errors. ConnectLogging loads the module and opens one channel; the client on it
 * fills a plain request for each call and wraps the returned handle in a stream. The first message
 * is read before the stream reaches the caller, so a call that never got to the server fails at
 * once. A side thread turns an interrupt of the context into a cancel of the call, and has to end
 * before the call is freed.
 */
#include "logs/logging_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "logs/grpc_module_loader.h"
#include "net/debug_log.h"
#include "net/trust_store.h"

namespace orbika::logs {
namespace {

constexpr int kStatusCancelled = 1;
constexpr int kStatusDeadlineExceeded = 4;

OrbikaLogsText Text(const std::string& s) { return OrbikaLogsText{s.data(), s.size()}; }
// An empty range gives an empty view without looking at its pointer, which may be null, as for the
// type of an entry that has no monitored resource.
std::string_view View(OrbikaLogsText t) { return t.size == 0 ? std::string_view() : std::string_view(t.data, t.size); }

// Matches "localhost" and names below it, such as "logging.localhost". The dot is part of the
// comparison, so "mylocalhost" does not match, and the length test rejects a bare ".localhost".
bool IsLocalhostName(std::string_view host) {
  constexpr std::string_view kLocal = "localhost";
  if (host == kLocal) return true;
  return host.size() > kLocal.size() + 1 && host.substr(host.size() - kLocal.size() - 1) == ".localhost";
}

// Cancels the call when the context is interrupted. The command's thread is
// blocked in the module's receive, so the interrupt has to come from beside.
class InterruptWatch {
 public:
  InterruptWatch(const util::Context& ctx, const OrbikaLogsApi* api, void* call) {
    // Without a pipe no thread is started; thread_ stays unjoinable and stop_ stays at -1, which
    // is what the destructor tests before it joins and closes.
    if (pipe(stop_) != 0) return;
    thread_ = std::thread([this, fd = ctx.WaitFd(), api, call] {
      std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
      // poll also returns -1 when a signal interrupts it, so the wait is taken up again.
      while (poll(fds.data(), fds.size(), -1) < 0) {
      }
      // A byte on the stop pipe merely ends the thread. If both descriptors are ready the call is
      // still cancelled, so it has to stay alive until the join.
      if ((fds[0].revents & POLLIN) != 0) api->cancel_call(call);
    });
  }
  ~InterruptWatch() {
    // The byte wakes the poll, and the join comes before the closes so that the thread cannot be
    // polling descriptors that are already closed.
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    if (stop_[0] >= 0) {
      close(stop_[0]);
      close(stop_[1]);
    }
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

class ModuleStream : public LogStream {
 public:
  ModuleStream(const util::Context& ctx, const OrbikaLogsApi* api, void* call) : ctx_(ctx), api_(api), call_(call) {
    // Watching begins before Start does its first blocking read, so that read can be interrupted
    // too.
    watch_.emplace(ctx, api, call);
  }
  ~ModuleStream() override {
    // The watcher goes first: it must not cancel a freed call.
    watch_.reset();
    api_->free_call(call_);
  }

  // Reads one message ahead: the first result tells whether the call started.
  util::Status Start() {
    Advance();
    // An error from a server that was reached is left for the first Recv. A PermissionDenied
    // without any message, for example, lets Start succeed and is returned by Recv.
    if (!has_entry_ && status_error_ && !reached_server_) return *status_error_;
    return util::Ok();
  }

  // The first call returns what Start already read; later calls read on, but only while the last
  // read gave an entry. After the end each call therefore repeats the same result: the error, or a
  // null pointer for a stream that ended with OK. The pointer refers to the one entry_ of the
  // stream, which the next call overwrites.
  util::Result<const LogEntry*> Recv() override {
    if (!started_) {
      started_ = true;
    } else if (has_entry_) {
      Advance();
    }
    if (has_entry_) return &entry_;
    if (status_error_) return *status_error_;
    return static_cast<const LogEntry*>(nullptr);
  }

 private:
  void Advance() {
    OrbikaLogsEntry raw{};
    has_entry_ = api_->next_entry(call_, &raw) == kOrbikaLogsEntryReady;
    if (has_entry_) {
      entry_.log_name = View(raw.log_name);
      entry_.payload_text = View(raw.payload_text);
      entry_.timestamp = View(raw.timestamp);
      if (raw.has_monitored_resource != 0) {
        MonitoredResource resource;
        resource.monitored_resource_type = View(raw.monitored_resource_type);
        resource.labels.reserve(raw.label_count);
        for (size_t i = 0; i < raw.label_count; ++i) {
          resource.labels.emplace_back(View(raw.labels[i].key), View(raw.labels[i].value));
        }
        entry_.monitored_resource = std::move(resource);
      } else {
        // entry_ is reused, so the resource of the previous message would otherwise stay attached
        // to this one.
        entry_.monitored_resource.reset();
      }
      return;
    }
    OrbikaLogsText message{};
    int reached = 0;
    int code = api_->call_status(call_, &message, &reached);
    reached_server_ = reached != 0;
    // Code 0 leaves status_error_ empty, which Recv reports as a null entry.
    if (code == 0) return;
    // Both conditions are needed: a Canceled status that arrives while the context is not canceled
    // is reported as an rpc error below.
    if (auto err = ctx_.Err(); err && err->Is(util::ErrorKind::kCanceled) && code == kStatusCancelled) {
      status_error_ = *err;
      return;
    }
    std::string description(View(message));
    // The context's wording replaces the library's only if the context is done; otherwise the
    // description that came with the status is kept.
    if (code == kStatusDeadlineExceeded && ctx_.Done()) description = "context deadline exceeded";
    status_error_ = util::Error(fmt::format("rpc error: code = {} desc = {}", StatusCodeName(code), description));
  }

  util::Context ctx_;
  const OrbikaLogsApi* api_;
  void* call_;
  // Optional so that the destructor can end the watcher ahead of free_call, since members are
  // destroyed only after the destructor body has run.
  std::optional<InterruptWatch> watch_;
  LogEntry entry_;
  bool has_entry_ = false;
  bool started_ = false;
  bool reached_server_ = false;
  std::optional<util::Error> status_error_;
};

// The module takes wall-clock microseconds, so the remaining time is added to the current time:
// 1.5 s left gives now plus 1500000. Since 0 means no deadline there, a result of zero or less is
// raised to 1, which has long passed.
int64_t DeadlineUnixMicros(const util::Context& ctx) {
  auto remaining = ctx.Remaining();
  if (!remaining) return 0;
  auto deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(*remaining);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline.time_since_epoch()).count();
  return micros > 0 ? micros : 1;
}

class ModuleClient : public LoggingClient {
 public:
  ModuleClient(const OrbikaLogsApi* api, void* channel) : api_(api), channel_(channel) {}

  util::Result<std::unique_ptr<LogStream>> Read(const util::Context& ctx, const ReadCommand& request,
                                                const CallMetadata& metadata) override {
    OrbikaLogsRequest raw{};
    raw.method = kOrbikaLogsRead;
    // The texts only point into the caller's request. That is enough because start_call serialises
    // them before it returns.
    raw.query = Text(request.query);
    raw.limit = request.limit;
    raw.start = Text(request.start);
    raw.end = Text(request.end);
    raw.since = Text(request.since);
    raw.reverse = request.reverse ? 1 : 0;
    raw.resource_group_path = Text(request.resource_group_path);
    raw.resource_name = Text(request.resource_name);
    raw.org = Text(request.org);
    return Start(ctx, raw, metadata);
  }

  util::Result<std::unique_ptr<LogStream>> Tail(const util::Context& ctx, const TailCommand& request,
                                                const CallMetadata& metadata) override {
    // Zero-initialised, so end, since and reverse, which have no counterpart here, stay empty.
    OrbikaLogsRequest raw{};
    raw.method = kOrbikaLogsTail;
    raw.query = Text(request.query);
    raw.limit = request.limit;
    raw.start = Text(request.start);
    raw.resource_group_path = Text(request.resource_group_path);
    raw.resource_name = Text(request.resource_name);
    raw.org = Text(request.org);
    return Start(ctx, raw, metadata);
  }

  // Clearing the pointer makes a second Close harmless and lets Start refuse new calls.
  void Close() {
    if (channel_ != nullptr) api_->close_channel(channel_);
    channel_ = nullptr;
  }

 private:
  util::Result<std::unique_ptr<LogStream>> Start(const util::Context& ctx, const OrbikaLogsRequest& raw,
                                                 const CallMetadata& metadata) {
    if (auto err = ctx.Err()) return *err;
    if (channel_ == nullptr) return util::Error("the connection is closed");
    void* call = api_->start_call(channel_, &raw, Text(metadata.authorization), DeadlineUnixMicros(ctx));
    auto stream = std::make_unique<ModuleStream>(ctx, api_, call);
    // On failure the stream is destroyed on return, which stops its watcher and frees the call.
    if (auto st = stream->Start(); !st) return st.error();
    return std::unique_ptr<LogStream>(std::move(stream));
  }

  const OrbikaLogsApi* api_;
  void* channel_;
};

}  // namespace

// The code is the index into the table: 5 gives "NotFound" and 16 "Unauthenticated", while 17 or a
// negative code falls through to the form "Code(17)".
std::string StatusCodeName(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  if (code >= 0 && static_cast<size_t>(code) < kNames.size()) return kNames[static_cast<size_t>(code)];
  return fmt::format("Code({})", code);
}

// The environment variable counts only for the galaxy named "custom", and is used unchanged when
// not empty. Otherwise "example.com" becomes "logging.example.com:443" and "localhost:8443"
// becomes "logging.localhost:8443".
std::string LoggingTarget(const session::Galaxy& galaxy) {
  if (galaxy.name == "custom") {
    const char* target = std::getenv("ORBIKA_LOGGING_TARGET");
    if (target != nullptr && *target != '\0') return target;
  }
  // A host that names its own port (a local deployment) keeps it.
  std::string_view host = galaxy.host;
  auto bracket = host.rfind(']');
  auto colon = host.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address and is not taken for a port
  // separator.
  bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  return has_port ? fmt::format("logging.{}", host) : fmt::format("logging.{}:443", host);
}

util::Result<LoggingConnection> ConnectLogging(const std::string& target) {
  // The trust anchors are read while the module loads: both take
  // milliseconds, and neither waits for the other.
  std::future<std::string> anchors;
  // std::async throws when no thread can be started; the deferred form then reads the anchors
  // inside get().
  try {
    anchors = std::async(std::launch::async, net::TrustAnchorsPemFromEnvironment);
  } catch (const std::system_error&) {
    anchors = std::async(std::launch::deferred, net::TrustAnchorsPemFromEnvironment);
  }
  auto api = LoadGrpcModule();
  std::string roots = anchors.get();
  if (!api) return api.error();
  std::string dial;
  auto colon = target.rfind(':');
  if (colon != std::string::npos && IsLocalhostName(std::string_view(target).substr(0, colon))) {
    // As for HTTP: localhost names are the loopback interface (RFC 6761),
    // whatever the resolver says.
    dial = "ipv4:127.0.0.1" + target.substr(colon);
  }
  OrbikaLogsChannelOptions options{};
  options.target = Text(target);
  options.dial_address = Text(dial);
  options.root_certificates = Text(roots);
  options.show_library_logs = net::Verbosity() > 0 ? 1 : 0;
  void* channel = (*api)->open_channel(&options);
  if (channel == nullptr) return util::Error(fmt::format("cannot make a channel to {}", target));
  // Not waiting: the TLS context and handshake proceed on the library's
  // threads while the caller fetches its tokens.
  (*api)->start_connecting(channel);
  // The closing function shares ownership of the client, so the client outlives the caller's own
  // pointer to it. Destroying the client does not close the channel; that takes a call of this
  // function.
  auto client = std::make_shared<ModuleClient>(*api, channel);
  return LoggingConnection{client, [client] { client->Close(); }};
}

}  // namespace orbika::logs
