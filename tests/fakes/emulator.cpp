/*
 * Runs the helper programs behind the local emulator and builds the text a user sees once it is
 * up. The object store is driven through a script: Start runs it and reads the description it
 * leaves in the store's directory, and the destructor runs it again to stop the daemons. Both go
 * through RunHelper, which waits for the child to end. The endpoints then become environment
 * variables, which WelcomeText prints as quoted shell lines, and AddUser feeds extra users through
 * the configuration parser.
 */
#include "emulator.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

extern char** environ;

namespace orbika::fakes {
namespace {

namespace fs = std::filesystem;

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. AddUser
// depends on this to notice an empty organization.
std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : SplitOn(path, ':')) {
    // To a shell an empty PATH entry means the current directory; it is not searched here.
    if (dir.empty()) continue;
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Follows the /proc link to the real binary, so a start through a symlink or PATH finds the same
// folder. For /opt/x/bin/emu the candidates are /opt/x/lib/orbika-emulator/NAME, then
// /opt/x/bin/NAME.
util::Result<std::string> FindHelper(const std::string& name) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Error(fmt::format("cannot find the executable's folder: {}", ec.message()));
  const fs::path candidates[] = {exe.parent_path().parent_path() / "lib" / "orbika-emulator" / name,
                                 exe.parent_path() / name};
  for (const auto& path : candidates) {
    // The error code keeps exists from throwing; a candidate that cannot be examined counts as
    // absent.
    if (fs::exists(path, ec)) return path.string();
  }
  return util::Error(
      fmt::format("{} is missing: looked for {} and {}", name, candidates[0].string(), candidates[1].string()));
}

util::Status RunHelper(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, bool quiet_stdout) {
  // A map, so that a variable in `env` replaces the inherited one instead of appearing twice in
  // the child's environment.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) vars[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into env_strings, which must be complete before this loop and stay untouched
  // until the spawn. The same holds for args and c_args below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet_stdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    // Makes the child's descriptor 1 a copy of its descriptor 2, so its output lands on standard
    // error.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  // The emulator blocks its stop signals in every thread; the helper must not
  // inherit that, or Ctrl-C would not end it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // Returns the error number itself rather than setting errno, which is why rc goes to strerror
  // below.
  int rc = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::Error(fmt::format("cannot run {}: {}", argv[0], std::strerror(rc)));
  int status = 0;
  // A signal handled in this process can interrupt the wait; without the retry the status would be
  // read before the child has ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has not exited in this sense, so it counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    return util::Error(fmt::format("{} failed", command));
  }
  return util::Ok();
}

std::vector<std::string> MissingObjectStorePrograms() {
  std::vector<std::string> missing;
  for (const char* program : {"radosgw", "radosgw-admin", "ceph-mon", "ceph-osd", "ceph", "monmaptool", "python3"}) {
    if (!OnPath(program)) missing.emplace_back(program);
  }
  return missing;
}

// Does nothing unless Start was called. A destructor cannot return the error, so a failed stop is
// printed.
LocalObjectStore::~LocalObjectStore() {
  if (!started_) return;
  std::fprintf(stderr, "orbika-emulator: stopping the local object store\n");
  if (auto s = RunHelper({"bash", script_, "stop", dir_}, {}, true); !s) {
    std::fprintf(stderr, "orbika-emulator: %s\n", s.error().message().c_str());
  }
}

util::Result<ObjectStoreConfig> LocalObjectStore::Start(const std::string& tls_dir) {
  // Marked first: a start that fails halfway may leave daemons to stop.
  started_ = true;
  if (auto s = RunHelper({"bash", script_, "stop", dir_}, {}, true); !s) return s.error();
  // Its standard output is its description, admin keys included: not for the terminal.
  if (auto s = RunHelper({"bash", script_, "start", dir_}, {{"OBJECTSTORE_TLS_DIR", tls_dir}}, true); !s) {
    return s.error();
  }
  return LoadObjectStoreFile(dir_ + "/objectstore.json");
}

// An empty value becomes '' so that it still counts as a word. Inside single quotes a shell has no
// escape, so a quote closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& value) {
  if (!value.empty() && value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_./:@%+=,-") == std::string::npos) {
    return value;
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::pair<std::string, std::string>> EnvironmentFor(const EmulatorEndpoints& endpoints) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"ORBIKA_HOST", endpoints.host},
      {"SSL_CERT_FILE", endpoints.ca_file},
      {"ORBIKA_TARSEL_URL", fmt::format("https://tarsel.{}/api/v1beta1", endpoints.host)},
      {"ORBIKA_TARSELSHARED_URL", fmt::format("https://tarselshared.{}/v1beta1", endpoints.host)},
      {"ORBIKA_LOGGING_TARGET", fmt::format("logging.{}:{}", endpoints.host_suffix, endpoints.logging_port)},
  };
  // The custom galaxy is complete only with a storage region, even without a
  // store behind the buckets.
  if (endpoints.object_store) {
    env.emplace_back("ORBIKA_S3_URL", endpoints.object_store->url);
    env.emplace_back("ORBIKA_S3_REGION", endpoints.object_store->region);
  } else {
    env.emplace_back("ORBIKA_S3_REGION", "default");
  }
  return env;
}

std::string WelcomeText(const EmulatorEndpoints& endpoints, const FakeConfig& config) {
  std::string text = "\nThe orbika platform emulator runs. In the shell where you run orbika:\n\n";
  for (const auto& [name, value] : EnvironmentFor(endpoints)) {
    text += fmt::format("export {}={}\n", name, ShellQuote(value));
  }
  if (!config.users.empty()) {
    const FakeUser& first = config.users.front();
    std::string org = first.groups.empty() ? "" : first.groups.front();
    text += fmt::format("\nThen log in as {} (organization {}):\n\n", first.username, org);
    text +=
        fmt::format("orbika login --galaxy custom --non-interactive --username {} --password {} --organization {}\n",
                    ShellQuote(first.username), ShellQuote(first.password), ShellQuote(org));
    if (!config.approve_user.empty()) {
      text += fmt::format("\n(or `orbika login --galaxy custom`: the browser login approves {} at once)\n",
                          config.approve_user);
    }
    text += "\nUsers (add more with --user NAME:PASSWORD[:ORG,...]):\n";
    for (const auto& user : config.users) {
      std::string orgs;
      for (const auto& g : user.groups) orgs += (orgs.empty() ? "" : ", ") + g;
      text += fmt::format("  {} (organizations: {})\n", user.username, orgs.empty() ? "none" : orgs);
    }
  }
  if (!endpoints.object_store) {
    text += "\nNo object store: buckets are kept, the objects in them are not.\n";
  }
  if (endpoints.state_db.empty()) {
    text += "\nEverything lives in memory: a restart starts empty (log in again). Stop with Ctrl-C.\n";
  } else {
    text += fmt::format(
        "\nEverything is kept in {}: a restart with --persist (on the same port) goes on where this one stopped, "
        "logins included. Stop with Ctrl-C.\n",
        endpoints.state_db);
  }
  return text;
}

// The first colon ends the name and the last one starts the organizations, so what lies between
// may contain colons: "bob:a:b:acme" has them at 3, 5 and 7, and the password is the 3 characters
// "a:b". With a single colon the rest is the password.
util::Status AddUser(FakeConfig& config, const std::string& spec) {
  auto first = spec.find(':');
  if (first == std::string::npos || first == 0 || first + 1 == spec.size()) {
    return util::Error(fmt::format("invalid --user {}: want NAME:PASSWORD[:ORG,...]", spec));
  }
  std::string name = spec.substr(0, first);
  std::string password = spec.substr(first + 1);
  std::vector<std::string> orgs = {"acme"};
  if (auto last = spec.rfind(':'); last != first) {
    password = spec.substr(first + 1, last - first - 1);
    orgs = SplitOn(spec.substr(last + 1), ',');
    for (const auto& org : orgs) {
      if (org.empty()) return util::Error(fmt::format("invalid --user {}: an empty organization", spec));
    }
    if (password.empty()) return util::Error(fmt::format("invalid --user {}: an empty password", spec));
  }
  // Through the configuration's own reader, so the user gets the same
  // defaults (subject, e-mail) and checks as one of a configuration file.
  nlohmann::json doc = ConfigToJson(config);
  nlohmann::json users = nlohmann::json::array();
  for (const auto& user : doc["users"]) {
    // Leaving out the old entry makes this a replacement: the user moves to the end of the list
    // and keeps none of the old entry's settings.
    if (user["username"] != name) users.push_back(user);
  }
  users.push_back({{"username", name}, {"password", password}, {"groups", orgs}});
  doc["users"] = users;
  auto parsed = ParseConfig(doc);
  if (!parsed) return util::Error::Wrap(fmt::format("invalid --user {}", spec), parsed.error());
  // Assigned after parsing has succeeded, so a refused user leaves the configuration as it was.
  config = std::move(*parsed);
  return util::Ok();
}

}  // namespace orbika::fakes
