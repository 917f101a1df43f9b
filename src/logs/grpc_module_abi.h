#pragma once
// The boundary between the program and its gRPC module (orbika-logs.so).
//
// The gRPC and Protocol Buffers libraries cost more to load than the whole
// rest of the program, so they are linked only into a module that is opened
// when a logs command runs. The module is reached through this plain C table:
// no C++ type, exception or allocation crosses the boundary. Texts are byte
// ranges (not NUL-terminated); those handed out by the module stay valid until
// the next call on the same handle.

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct OrbikaLogsText {
  const char* data;
  size_t size;
};

struct OrbikaLogsLabel {
  OrbikaLogsText key;
  OrbikaLogsText value;
};

// One received LogEntry. Labels come in the order the message carried them.
struct OrbikaLogsEntry {
  OrbikaLogsText log_name;
  OrbikaLogsText payload_text;
  OrbikaLogsText timestamp;
  int has_monitored_resource;
  OrbikaLogsText monitored_resource_type;
  const OrbikaLogsLabel* labels;
  size_t label_count;
};

enum OrbikaLogsMethod { kOrbikaLogsRead = 0, kOrbikaLogsTail = 1 };

// The fields of ReadCommand and TailCommand; Tail ignores end, since and
// reverse.
struct OrbikaLogsRequest {
  int method;
  OrbikaLogsText query;
  uint32_t limit;
  OrbikaLogsText start;
  OrbikaLogsText end;
  OrbikaLogsText since;
  int reverse;
  OrbikaLogsText resource_group_path;
  OrbikaLogsText resource_name;
  OrbikaLogsText org;
};

struct OrbikaLogsChannelOptions {
  // "host:port" as the server is named (TLS server name, :authority).
  OrbikaLogsText target;
  // Where to connect when it is not the target itself (a loopback address
  // for a *.localhost name); empty: resolve the target.
  OrbikaLogsText dial_address;
  // PEM trust anchors; empty: the library's default (system) store.
  OrbikaLogsText root_certificates;
  // Nonzero: the libraries' own log lines go to standard error.
  int show_library_logs;
};

enum OrbikaLogsNext { kOrbikaLogsEnded = 0, kOrbikaLogsEntryReady = 1 };

struct OrbikaLogsApi {
  uint32_t abi_version;
  // Never waits for the connection (the first call connects). Returns null
  // only when the channel cannot be made at all.
  void* (*open_channel)(const OrbikaLogsChannelOptions* options);
  void (*close_channel)(void* channel);
  // Starts connecting in the background (name, TCP, TLS) without waiting, so
  // that the handshake overlaps the caller's own preparations.
  void (*start_connecting)(void* channel);
  // Opens a server-streaming call, sends the one request and half-closes.
  // `authorization` is sent as the call's "authorization" metadata;
  // `deadline_unix_micros` 0 means no deadline. Never null.
  void* (*start_call)(void* channel, const OrbikaLogsRequest* request, OrbikaLogsText authorization,
                      int64_t deadline_unix_micros);
  // Fills `entry` with the next message, or reports the end of the stream
  // (then call_status tells how it ended).
  int (*next_entry)(void* call, OrbikaLogsEntry* entry);
  // The final status code (0 OK), its message, and whether the channel had
  // reached the server (0: the call failed before a connection was made).
  int (*call_status)(void* call, OrbikaLogsText* message, int* reached_server);
  // Ends the call at once; safe from any thread while next_entry waits.
  void (*cancel_call)(void* call);
  void (*free_call)(void* call);
};

#define ORBIKA_LOGS_ABI_VERSION 2u
#define ORBIKA_LOGS_API_SYMBOL "orbika_logs_api"

// The one symbol the module exports.
const OrbikaLogsApi* orbika_logs_api(void);  // NOLINT(readability-identifier-naming): a C symbol
}
