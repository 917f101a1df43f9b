// The gRPC module: calls of the Logging service with the generated messages,
// behind the plain C table of grpc_module_abi.h. Built as a shared module of its own; nothing else of the
// program is linked into it.

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logs/grpc_module_abi.h"
#include "logs/logging.grpc.pb.h"

namespace {

std::atomic<bool> show_library_logs{false};
// The last complaint of the Protocol Buffers library on this thread: why a
// received message could not be parsed.
thread_local std::string last_protobuf_error;

void GrpcLogLine(gpr_log_func_args* args) {
  if (!show_library_logs.load()) return;
  std::fprintf(stderr, "grpc %s %s:%d] %s\n", gpr_log_severity_string(args->severity), args->file, args->line,
               args->message);
}

void ProtobufLogLine(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  if (level >= google::protobuf::LOGLEVEL_ERROR) last_protobuf_error = message;
  if (!show_library_logs.load()) return;
  std::fprintf(stderr, "protobuf %d %s:%d] %s\n", static_cast<int>(level), file, line, message.c_str());
}

// The libraries' log lines are ours to route: by default they would print
// straight to the user's terminal (a failed handshake, a parse error).
void RouteLibraryLogs(bool show) {
  static std::once_flag once;
  show_library_logs.store(show);
  std::call_once(once, [] {
    gpr_set_log_function(&GrpcLogLine);
    google::protobuf::SetLogHandler(&ProtobufLogLine);
  });
  gpr_set_log_verbosity(show ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_ERROR);
}

std::string Str(OrbikaLogsText text) { return text.size == 0 ? std::string() : std::string(text.data, text.size); }
OrbikaLogsText View(const std::string& s) { return OrbikaLogsText{s.data(), s.size()}; }

struct Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

// One server-streaming call on the generic stub: the request is serialised
// from the generated message, each answer parsed into the generated LogEntry
// here, so that a message that does not parse ends the call with an error
// instead of looking like the end of the stream.
struct Call {
  Channel* owner = nullptr;
  grpc::ClientContext context;
  grpc::CompletionQueue queue;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
  grpc::ByteBuffer received;
  logging::LogEntry entry;
  std::vector<OrbikaLogsLabel> labels;
  bool finished = false;
  bool reached_server = false;
  grpc::Status status;
  std::string status_message;  // kept: the status hands out copies

  // Operations run one at a time: each is waited for before the next.
  bool Wait() {
    void* tag = nullptr;
    bool ok = false;
    return queue.Next(&tag, &ok) && ok;
  }

  void Finish(std::optional<grpc::Status> replacement = std::nullopt) {
    stream->Finish(&status, this);
    Wait();
    if (replacement) status = *replacement;
    status_message = status.error_message();
    finished = true;
    if (!reached_server) {
      // No message arrived: the server was reached if the channel connected.
      auto state = owner->channel->GetState(false);
      reached_server = state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_IDLE;
    }
  }

  ~Call() {
    if (stream && !finished) {
      context.TryCancel();
      stream->Finish(&status, this);
      Wait();
    }
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
  }
};

void* OpenChannel(const OrbikaLogsChannelOptions* options) {
  RouteLibraryLogs(options->show_library_logs != 0);
  // Held until the channel is closed, so that closing it can stop the
  // library's threads before the program exits.
  grpc_init();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = Str(options->root_certificates);
  auto credentials = grpc::SslCredentials(ssl);
  if (!credentials) {
    grpc_shutdown_blocking();
    return nullptr;
  }
  std::string target = Str(options->target);
  std::string dial = Str(options->dial_address);
  grpc::ChannelArguments arguments;
  if (!dial.empty()) {
    // Connect to the given address but speak to the server as `target`: its
    // name is checked against the certificate and sent as :authority.
    std::string host = target.substr(0, target.rfind(':'));
    arguments.SetSslTargetNameOverride(host);
    arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
  }
  auto channel = grpc::CreateCustomChannel(dial.empty() ? target : dial, credentials, arguments);
  if (!channel) {
    grpc_shutdown_blocking();
    return nullptr;
  }
  auto* result = new Channel;
  result->channel = std::move(channel);
  result->stub = std::make_unique<grpc::GenericStub>(result->channel);
  return result;
}

void CloseChannel(void* channel) {
  delete static_cast<Channel*>(channel);
  grpc_shutdown_blocking();
}

void StartConnecting(void* channel) { static_cast<Channel*>(channel)->channel->GetState(true); }

std::string SerializeRequest(const OrbikaLogsRequest& request) {
  if (request.method == kOrbikaLogsTail) {
    logging::TailCommand tail;
    tail.set_query(Str(request.query));
    tail.set_limit(request.limit);
    tail.set_start(Str(request.start));
    tail.set_resourcegrouppath(Str(request.resource_group_path));
    tail.set_resourcename(Str(request.resource_name));
    tail.set_org(Str(request.org));
    return tail.SerializeAsString();
  }
  logging::ReadCommand read;
  read.set_query(Str(request.query));
  read.set_limit(request.limit);
  read.set_start(Str(request.start));
  read.set_end(Str(request.end));
  read.set_since(Str(request.since));
  read.set_reverse(request.reverse != 0);
  read.set_resourcegrouppath(Str(request.resource_group_path));
  read.set_resourcename(Str(request.resource_name));
  read.set_org(Str(request.org));
  return read.SerializeAsString();
}

void* StartCall(void* channel_handle, const OrbikaLogsRequest* request, OrbikaLogsText authorization,
                int64_t deadline_unix_micros) {
  auto* channel = static_cast<Channel*>(channel_handle);
  auto* call = new Call;
  call->owner = channel;
  call->context.AddMetadata("authorization", Str(authorization));
  if (deadline_unix_micros > 0) {
    call->context.set_deadline(std::chrono::system_clock::time_point(std::chrono::microseconds(deadline_unix_micros)));
  }
  const char* method = request->method == kOrbikaLogsTail ? "/logging.Logging/Tail" : "/logging.Logging/Read";
  call->stream = channel->stub->PrepareCall(&call->context, method, &call->queue);
  std::string bytes = SerializeRequest(*request);
  grpc::Slice slice(bytes);
  grpc::ByteBuffer message(&slice, 1);
  call->stream->StartCall(call);
  // Sending the one request and half-closing may fail when the call is
  // already over; the status then tells why.
  if (call->Wait()) {
    call->stream->WriteLast(message, grpc::WriteOptions(), call);
    call->Wait();
  }
  return call;
}

int NextEntry(void* call_handle, OrbikaLogsEntry* out) {
  auto* call = static_cast<Call*>(call_handle);
  if (call->finished) return kOrbikaLogsEnded;
  call->stream->Read(&call->received, call);
  if (!call->Wait()) {
    call->Finish();
    return kOrbikaLogsEnded;
  }
  call->reached_server = true;
  grpc::ProtoBufferReader reader(&call->received);
  last_protobuf_error.clear();
  if (!call->entry.ParseFromZeroCopyStream(&reader)) {
    std::string why = last_protobuf_error.empty() ? "not a LogEntry" : last_protobuf_error;
    call->context.TryCancel();
    call->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message: " + why));
    return kOrbikaLogsEnded;
  }
  const auto& entry = call->entry;
  out->log_name = View(entry.logname());
  out->payload_text = View(entry.payloadtext());
  out->timestamp = View(entry.timestamp());
  out->has_monitored_resource = entry.has_monitoredresource() ? 1 : 0;
  call->labels.clear();
  if (entry.has_monitoredresource()) {
    const auto& resource = entry.monitoredresource();
    out->monitored_resource_type = View(resource.monitoredresourcetype());
    for (const auto& [key, value] : resource.labels()) call->labels.push_back({View(key), View(value)});
  } else {
    out->monitored_resource_type = OrbikaLogsText{nullptr, 0};
  }
  out->labels = call->labels.data();
  out->label_count = call->labels.size();
  return kOrbikaLogsEntryReady;
}

int CallStatus(void* call_handle, OrbikaLogsText* message, int* reached_server) {
  auto* call = static_cast<Call*>(call_handle);
  *message = View(call->status_message);
  *reached_server = call->reached_server ? 1 : 0;
  return static_cast<int>(call->status.error_code());
}

void CancelCall(void* call_handle) { static_cast<Call*>(call_handle)->context.TryCancel(); }

void FreeCall(void* call_handle) { delete static_cast<Call*>(call_handle); }

constexpr OrbikaLogsApi kApi{
    ORBIKA_LOGS_ABI_VERSION,
    &OpenChannel,
    &CloseChannel,
    &StartConnecting,
    &StartCall,
    &NextEntry,
    &CallStatus,
    &CancelCall,
    &FreeCall,
};

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the C symbol the loader looks up.
extern "C" __attribute__((visibility("default"))) const OrbikaLogsApi* orbika_logs_api(void) { return &kApi; }
