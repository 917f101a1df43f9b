// orbika-fake-platform: the fake cloud platform for the tests and the local
// platform emulator of the demo. One HTTPS server on 127.0.0.1 that routes by
// the Host header's first label to the platform's services.
//
//   orbika-fake-platform --tls-dir DIR [--port N] [--config FILE] [--host-suffix SUFFIX]
//                        [--object-store FILE] [--logging-port N] [--demo-logs]
//
// --object-store names the objectstore.json of a store started by
// scripts/objectstore; it sets the configuration's "object_store".
// The logging service (gRPC, logging_service.h) has a port of its own,
// --logging-port; --demo-logs seeds it with a few entries for the demo.
// The model services (tarsel_service.h) answer on the "tarsel" and
// "tarselshared" hosts with a small catalogue.
//
// Prints "listening on PORT" on standard output once it accepts connections,
// then "logging listening on PORT"; logs one line per request on standard
// error; stops on SIGTERM or SIGINT.

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "control_service.h"
#include "iam_service.h"
#include "jwt.h"
#include "kcp_service.h"
#include "logging_service.h"
#include "object_store_admin.h"
#include "oidc_issuer.h"
#include "platform.h"
#include "router.h"
#include "tarsel_service.h"
#include "util/result.h"

extern char** environ;

namespace orbika::fakes {
namespace {

constexpr const char* kUsage =
    "usage: orbika-fake-platform --tls-dir DIR [--port N] [--config FILE] [--host-suffix SUFFIX]\n"
    "                            [--object-store FILE] [--logging-port N] [--demo-logs]\n";

// What the emulator's logging service serves with --demo-logs: any
// organization, any resource group.
constexpr const char* kDemoLogs = R"({"entries": [
  {"logName": "web", "payloadText": "GET /healthz 200 1ms", "timestamp": "2026-01-05T09:00:00Z",
   "monitoredResource": {"monitoredResourceType": "vm", "labels": {"name": "web-1", "zone": "a"}}},
  {"logName": "web", "payloadText": "GET /orders/1042 200 12ms", "timestamp": "2026-01-05T09:00:01Z",
   "monitoredResource": {"monitoredResourceType": "vm", "labels": {"name": "web-1", "zone": "a"}}},
  {"logName": "api", "payloadText": "order 1042 shipped", "timestamp": "2026-01-05T09:00:02Z",
   "monitoredResource": {"monitoredResourceType": "vm", "labels": {"name": "api-1", "zone": "b"}}},
  {"logName": "web", "payloadText": "GET /orders/1043 404 3ms", "timestamp": "2026-01-05T09:00:05Z",
   "monitoredResource": {"monitoredResourceType": "vm", "labels": {"name": "web-2", "zone": "b"}}}
]})";

struct Flags {
  std::string tls_dir;
  int port = 0;
  std::string config_file;
  std::string host_suffix = "localhost";
  std::string object_store_file;
  int logging_port = 0;
  bool demo_logs = false;
  bool help = false;
};

util::Result<int> ParsePort(const std::string& name, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
    return util::Error(fmt::format("invalid {} {}", name, value));
  }
  return static_cast<int>(port);
}

util::Result<Flags> ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      flags.help = true;
      continue;
    }
    if (arg == "--demo-logs") {
      flags.demo_logs = true;
      continue;
    }
    std::string name = arg, value;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return util::Error(fmt::format("flag {} needs a value", arg));
    }
    if (name == "--tls-dir") {
      flags.tls_dir = value;
    } else if (name == "--config") {
      flags.config_file = value;
    } else if (name == "--host-suffix") {
      flags.host_suffix = value;
    } else if (name == "--object-store") {
      flags.object_store_file = value;
    } else if (name == "--port" || name == "--logging-port") {
      auto port = ParsePort(name, value);
      if (!port) return port.error();
      (name == "--port" ? flags.port : flags.logging_port) = *port;
    } else {
      return util::Error(fmt::format("unknown flag {}", name));
    }
  }
  if (flags.help) return flags;
  if (flags.tls_dir.empty()) return util::Error("--tls-dir is required");
  if (flags.host_suffix.empty() ||
      flags.host_suffix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
    return util::Error(fmt::format("invalid --host-suffix {}", flags.host_suffix));
  }
  return flags;
}

// Makes the test CA and server certificate in `dir` unless they are there.
util::Status EnsureTlsFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(dir + "/ca.pem", ec) && fs::exists(dir + "/server.pem", ec) &&
      fs::exists(dir + "/server-key.pem", ec)) {
    return util::Ok();
  }
  std::string script = ORBIKA_FAKE_SOURCE_DIR "/tests/support/make-test-ca.sh";
  std::vector<std::string> args{"bash", script, dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Standard output is reserved for the "listening on" line.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "bash", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::Error(fmt::format("cannot run {}: {}", script, std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Error(fmt::format("{} {} failed", script, dir));
  }
  return util::Ok();
}

int Run(int argc, char** argv, const sigset_t& stop_signals) {
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    std::fprintf(stderr, "orbika-fake-platform: %s\n%s", flags.error().message().c_str(), kUsage);
    return 2;
  }
  if (flags->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto fail = [](const util::Error& e) {
    std::fprintf(stderr, "orbika-fake-platform: %s\n", e.message().c_str());
    return 1;
  };
  if (auto s = EnsureTlsFiles(flags->tls_dir); !s) return fail(s.error());
  FakeConfig config = DefaultConfig();
  if (!flags->config_file.empty()) {
    auto loaded = LoadConfigFile(flags->config_file);
    if (!loaded) return fail(loaded.error());
    config = std::move(*loaded);
  }
  if (!flags->object_store_file.empty()) {
    auto store = LoadObjectStoreFile(flags->object_store_file);
    if (!store) return fail(store.error());
    config.object_store = std::move(*store);
  }
  auto key = SigningKey::Generate();
  if (!key) return fail(key.error());
  const nlohmann::json jwk = key->jwk();

  std::string cert = flags->tls_dir + "/server.pem", cert_key = flags->tls_dir + "/server-key.pem";
  httplib::SSLServer server(cert.c_str(), cert_key.c_str());
  if (!server.is_valid()) return fail(util::Error(fmt::format("cannot load {} and {}", cert, cert_key)));
  // Idle keep-alive connections hold a worker until they time out, and a stop
  // waits for every worker: keep that wait short.
  server.set_keep_alive_timeout(1);
  // Answers go out in several writes; without this each small answer waits
  // out the client's delayed acknowledgement (about 40 ms).
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(1 << 20);
  int port = flags->port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return fail(util::Error(fmt::format("cannot listen on 127.0.0.1:{}", flags->port)));

  Platform platform(flags->host_suffix, port, std::move(config));
  OidcIssuer issuer(platform, std::move(*key));
  KcpService kcp(platform, issuer);
  // Buckets reach the object store while one is configured.
  BucketStoreHook buckets(platform, issuer.issuer_url(), jwk);
  kcp.store().SetWriteHook(&buckets);
  IamService iam(platform, issuer, kcp.store());
  LoggingService logging(issuer);
  if (flags->demo_logs) {
    if (auto s = logging.ReplaceEntries(nlohmann::json::parse(kDemoLogs)); !s) return fail(s.error());
  }
  int logging_port = 0;
  auto logging_server = StartLoggingServer(logging, flags->tls_dir, flags->logging_port, logging_port);
  if (!logging_server) return fail(logging_server.error());
  TarselService tarsel(platform, issuer);
  ControlService control(platform, &logging, &tarsel);
  control.SetIssuer(&issuer);
  Router router(platform);
  router.AddService("authn", &issuer);
  router.AddService("kcp", &kcp);
  router.AddService("iam-service", &iam);
  router.AddService("tarsel", &tarsel.model_service());
  router.AddService("tarselshared", &tarsel.shared_service());
  router.SetControl(&control);
  router.Install(server);

  // The signals are blocked in every thread; this one takes them. stop() only
  // acts on a running server, so it waits for listening to have begun.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    while (!done.load()) {
      if (server.is_running()) {
        server.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  std::printf("listening on %d\nlogging listening on %d\n", port, logging_port);
  std::fflush(stdout);
  bool ok = server.listen_after_bind();
  done = true;
  // Open calls end at once: their waits watch the stop.
  logging.Stop();
  (*logging_server)->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // Wakes the stop thread if the server ended by itself.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace orbika::fakes

int main(int argc, char** argv) {
  // Blocked before any thread exists, so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return orbika::fakes::Run(argc, argv, stop_signals);
}
