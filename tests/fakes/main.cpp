// orbika-emulator: the fake cloud platform of the tests, and the local
// platform emulator users run to try orbika or test their scripts offline.
// One HTTPS server on 127.0.0.1 routes by the Host header's first label to
// the platform's services; the logging service (gRPC, logging_service.h) has
// a port of its own; the model services (tarsel_service.h) answer on the
// "tarsel" and "tarselshared" hosts with a small catalogue.
//
// Run by a user it keeps its TLS files in a state folder (default
// ~/.orbika-emulator), listens on 8443 (logging on the next port), starts a
// local object store when radosgw is installed (emulator.h) and prints the
// shell lines that reach it. The tests give --tls-dir instead: TLS files
// only, free ports, no object store unless --object-store names one.
//
// Prints "listening on PORT" on standard output once it accepts connections,
// then "logging listening on PORT", then the text for the user; logs one line
// per request on standard error; stops on SIGTERM or SIGINT.

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "control_service.h"
#include "emulator.h"
#include "iam_service.h"
#include "jwt.h"
#include "kcp_service.h"
#include "logging_service.h"
#include "object_store_admin.h"
#include "oidc_issuer.h"
#include "platform.h"
#include "router.h"
#include "state_db.h"
#include "tarsel_service.h"
#include "util/result.h"

namespace orbika::fakes {
namespace {

constexpr const char* kUsage =
    "usage: orbika-emulator [--state-dir DIR] [--port N] [--logging-port N] [--user NAME:PASSWORD[:ORG,...]]...\n"
    "                       [--config FILE] [--demo-logs] [--no-object-store | --object-store FILE]\n"
    "                       [--host-suffix SUFFIX] [--persist] [--tls-dir DIR]\n"
    "\n"
    "A local emulator of the orbika platform, for trying orbika and testing scripts\n"
    "offline: sign-in, control plane, IAM, storage, model services and logging on\n"
    "127.0.0.1. It prints the lines to paste into the shell that runs orbika, and\n"
    "how to log in. What it serves lives in memory, so a restart starts empty,\n"
    "unless --persist keeps it.\n"
    "\n"
    "  --state-dir DIR       its files: the TLS CA and certificate (kept across\n"
    "                        restarts, so SSL_CERT_FILE keeps working) and the local\n"
    "                        object store (default ~/.orbika-emulator)\n"
    "  --port N              the platform's HTTPS port (default 8443; 0 picks a free one)\n"
    "  --logging-port N      the logging service's port (default the next port after\n"
    "                        --port; 0 picks a free one)\n"
    "  --user NAME:PASSWORD[:ORG,...]\n"
    "                        adds a user (or replaces one of that name), a member of\n"
    "                        the organizations given (default acme); repeatable. The\n"
    "                        demo user alice (password alice-demo-password,\n"
    "                        organizations acme and beta) is always there unless\n"
    "                        --config lists users\n"
    "  --config FILE         a JSON configuration: users and the fake's switches\n"
    "  --demo-logs           the logging service starts with a few entries to read\n"
    "  --no-object-store     do not start the local object store\n"
    "  --object-store FILE   use the running store that FILE (objectstore.json) describes\n"
    "  --host-suffix SUFFIX  the platform's host names end in SUFFIX (default localhost)\n"
    "  --persist             keep the platform's state in DIR/emulator.db across\n"
    "                        restarts: resource groups and control-plane objects,\n"
    "                        buckets, model instances, API keys, and the users'\n"
    "                        logins (the signing key and refresh tokens), so a\n"
    "                        restart on the same port goes on where it stopped (the\n"
    "                        local object store's objects do not outlive it); a\n"
    "                        database it cannot read stops it from starting\n"
    "  --tls-dir DIR         for tests: keep only the TLS files, in DIR, instead of a\n"
    "                        state folder; the ports then default to free ones and no\n"
    "                        object store is started\n"
    "  -h, --help            this text\n"
    "\n"
    "With radosgw, ceph-mon and ceph-osd installed (and no --no-object-store) it\n"
    "starts a local S3 object store with STS in DIR/objectstore (about 20 seconds)\n"
    "and stops it when it stops; without them buckets are kept without their\n"
    "objects.\n";

constexpr int kDefaultPort = 8443;

// The parts of the state database (state_db.h).
constexpr const char* kIssuerPart = "issuer";
constexpr const char* kControlPlanePart = "control-plane";
constexpr const char* kModelsPart = "models";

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
  std::string state_dir;
  std::optional<int> port;
  std::optional<int> logging_port;
  std::string config_file;
  std::string host_suffix = "localhost";
  std::string object_store_file;
  bool no_object_store = false;
  std::vector<std::string> users;
  bool demo_logs = false;
  bool persist = false;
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
    if (arg == "--persist") {
      flags.persist = true;
      continue;
    }
    if (arg == "--no-object-store") {
      flags.no_object_store = true;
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
    } else if (name == "--state-dir") {
      flags.state_dir = value;
    } else if (name == "--config") {
      flags.config_file = value;
    } else if (name == "--host-suffix") {
      flags.host_suffix = value;
    } else if (name == "--object-store") {
      flags.object_store_file = value;
    } else if (name == "--user") {
      flags.users.push_back(value);
    } else if (name == "--port" || name == "--logging-port") {
      auto port = ParsePort(name, value);
      if (!port) return port.error();
      (name == "--port" ? flags.port : flags.logging_port) = *port;
    } else {
      return util::Error(fmt::format("unknown flag {}", name));
    }
  }
  if (flags.help) return flags;
  if (!flags.tls_dir.empty() && !flags.state_dir.empty()) {
    return util::Error("--tls-dir and --state-dir exclude each other");
  }
  if (flags.persist && !flags.tls_dir.empty()) {
    return util::Error("--persist keeps the state in a state folder: it excludes --tls-dir");
  }
  if (flags.no_object_store && !flags.object_store_file.empty()) {
    return util::Error("--no-object-store and --object-store exclude each other");
  }
  if (flags.host_suffix.empty() ||
      flags.host_suffix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
    return util::Error(fmt::format("invalid --host-suffix {}", flags.host_suffix));
  }
  if (flags.tls_dir.empty()) {
    if (flags.state_dir.empty()) {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') return util::Error("HOME is not set: give --state-dir");
      flags.state_dir = std::string(home) + "/.orbika-emulator";
    }
    if (!flags.port) flags.port = kDefaultPort;
    if (!flags.logging_port) {
      if (*flags.port == 65535) return util::Error("--port 65535 leaves no next port: give --logging-port");
      flags.logging_port = *flags.port == 0 ? 0 : *flags.port + 1;
    }
  }
  return flags;
}

// Makes the CA and server certificate in `dir` unless they are there. Those
// of a state folder outlive many restarts: they get ten years.
util::Status EnsureTlsFiles(const std::string& dir, bool long_lived) {
  std::error_code ec;
  if (std::filesystem::exists(dir + "/ca.pem", ec) && std::filesystem::exists(dir + "/server.pem", ec) &&
      std::filesystem::exists(dir + "/server-key.pem", ec)) {
    return util::Ok();
  }
  auto script = FindHelper("make-test-ca.sh");
  if (!script) return script.error();
  std::vector<std::pair<std::string, std::string>> env;
  if (long_lived) env.emplace_back("MAKE_TEST_CA_DAYS", "3650");
  return RunHelper({"bash", *script, dir}, env);
}

// Creates the state folder (private: it holds keys) and says what is in it.
util::Status PrepareStateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Error(fmt::format("cannot create the state folder {}: {}", dir, ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (ec) return util::Error(fmt::format("cannot make {} private: {}", dir, ec.message()));
  return util::Ok();
}

int Run(int argc, char** argv, const sigset_t& stop_signals) {
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    std::fprintf(stderr, "orbika-emulator: %s\n%s", flags.error().message().c_str(), kUsage);
    return 2;
  }
  if (flags->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto fail = [](const util::Error& e) {
    std::fprintf(stderr, "orbika-emulator: %s\n", e.message().c_str());
    return 1;
  };
  const bool user_mode = flags->tls_dir.empty();
  std::string state_dir;
  if (user_mode) {
    state_dir = std::filesystem::absolute(flags->state_dir).lexically_normal().string();
    if (auto s = PrepareStateDir(state_dir); !s) return fail(s.error());
    flags->tls_dir = state_dir + "/tls";
  }
  // Opened first: a database that cannot be read stops the start before
  // anything else happens.
  std::unique_ptr<StateDb> state_db;
  if (flags->persist) {
    auto opened = StateDb::Open(state_dir + "/emulator.db");
    if (!opened) return fail(opened.error());
    state_db = std::move(*opened);
  }
  if (auto s = EnsureTlsFiles(flags->tls_dir, user_mode); !s) return fail(s.error());
  FakeConfig config = DefaultConfig();
  if (!flags->config_file.empty()) {
    auto loaded = LoadConfigFile(flags->config_file);
    if (!loaded) return fail(loaded.error());
    config = std::move(*loaded);
  }
  for (const auto& spec : flags->users) {
    if (auto s = AddUser(config, spec); !s) return fail(s.error());
  }
  // Declared first so that it is stopped last, after the servers.
  std::optional<LocalObjectStore> local_store;
  auto key = state_db ? OidcIssuer::SavedSigningKey(state_db->Rows(kIssuerPart)) : SigningKey::Generate();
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
  const int wanted_port = flags->port.value_or(0);
  int port = wanted_port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    return fail(
        util::Error(fmt::format("cannot listen on 127.0.0.1:{} (in use? pick another with --port)", wanted_port)));
  }

  // Started once the port is ours: a port in use fails before the wait.
  if (!flags->object_store_file.empty()) {
    auto store = LoadObjectStoreFile(flags->object_store_file);
    if (!store) return fail(store.error());
    config.object_store = std::move(*store);
  } else if (user_mode && !flags->no_object_store) {
    auto missing = MissingObjectStorePrograms();
    auto script = FindHelper("objectstore");
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      std::fprintf(stderr,
                   "orbika-emulator: no local object store (%s not installed): buckets are kept without their "
                   "objects; install radosgw, ceph-mon and ceph-osd for one\n",
                   names.c_str());
    } else if (!script) {
      std::fprintf(stderr, "orbika-emulator: no local object store: %s\n", script.error().message().c_str());
    } else {
      std::fprintf(stderr, "orbika-emulator: starting the local object store in %s/objectstore (about 20 seconds)\n",
                   state_dir.c_str());
      local_store.emplace(*script, state_dir + "/objectstore");
      auto store = local_store->Start(flags->tls_dir);
      if (store) {
        config.object_store = std::move(*store);
        if (flags->persist) {
          std::fprintf(stderr,
                       "orbika-emulator: the local object store keeps objects in memory: buckets outlive a restart, "
                       "the objects in them do not\n");
        }
      } else {
        std::fprintf(stderr,
                     "orbika-emulator: the local object store did not start (%s; its logs are in %s/objectstore/log): "
                     "going on without it\n",
                     store.error().message().c_str(), state_dir.c_str());
      }
    }
  }
  const std::optional<ObjectStoreConfig> object_store = config.object_store;
  const FakeConfig initial_config = config;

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
  auto logging_server = StartLoggingServer(logging, flags->tls_dir, flags->logging_port.value_or(0), logging_port);
  if (!logging_server) return fail(logging_server.error());
  TarselService tarsel(platform, issuer);
  ControlService control(platform, &logging, &tarsel);
  control.SetIssuer(&issuer);
  if (state_db) {
    for (auto [name, part] : std::vector<std::pair<const char*, PersistentPart*>>{
             {kIssuerPart, &issuer}, {kControlPlanePart, &kcp.store()}, {kModelsPart, &tarsel}}) {
      if (auto s = state_db->Attach(name, part); !s) return fail(s.error());
    }
    // The object store may not hold the buckets kept (the local one starts
    // empty every time): they are made again, with their owners' roles.
    if (object_store) {
      auto [changed, refused] = kcp.store().ReplayToHook();
      if (changed > 0) {
        std::fprintf(stderr, "orbika-emulator: %d kept bucket%s made again in the object store\n", changed,
                     changed == 1 ? "" : "s");
      }
      for (const auto& line : refused) {
        std::fprintf(stderr, "orbika-emulator: the object store refused a kept bucket: %s\n", line.c_str());
      }
    }
    // The new database holds the signing key from the start.
    if (auto s = state_db->Save(); !s) return fail(s.error());
  }
  Router router(platform);
  router.AddService("authn", &issuer);
  router.AddService("kcp", &kcp);
  router.AddService("iam-service", &iam);
  router.AddService("tarsel", &tarsel.model_service());
  router.AddService("tarselshared", &tarsel.shared_service());
  router.SetControl(&control);
  router.SetStateDb(state_db.get());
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
  EmulatorEndpoints endpoints{.host = fmt::format("{}:{}", flags->host_suffix, port),
                              .host_suffix = flags->host_suffix,
                              .logging_port = logging_port,
                              .ca_file = flags->tls_dir + "/ca.pem",
                              .object_store = object_store,
                              .state_db = state_db ? state_db->path() : ""};
  std::fputs(WelcomeText(endpoints, initial_config).c_str(), stdout);
  std::fflush(stdout);
  bool ok = server.listen_after_bind();
  done = true;
  // Open calls end at once: their waits watch the stop.
  logging.Stop();
  (*logging_server)->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // Wakes the stop thread if the server ended by itself.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  // What GET requests changed on the way (workspaces made on first use).
  if (state_db) {
    if (auto s = state_db->Save(); !s) {
      fail(s.error());
      ok = false;
    }
  }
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
