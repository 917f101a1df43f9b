#pragma once
// What the fake platform needs to run as the user's local emulator
// (orbika-emulator): the helper scripts installed with it, the local object
// store it starts when radosgw is installed, and the lines it prints so that
// a shell can reach it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "util/result.h"

namespace orbika::fakes {

// The path of a helper script shipped with the executable: in
// <exe>/../lib/orbika-emulator/ when installed, else beside the executable
// (the build tree, where the build copies them).
util::Result<std::string> FindHelper(const std::string& name);

// Runs `argv` (argv[0] looked up in PATH) to its end with no signal blocked,
// `env` set on top of this process's environment and its standard output on
// standard error (or /dev/null with `quiet_stdout`): standard output is kept
// for the lines the emulator prints.
util::Status RunHelper(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, bool quiet_stdout = false);

// The programs of the local object store (radosgw and its one-node Ceph
// cluster) that are not on PATH; empty when it can run.
std::vector<std::string> MissingObjectStorePrograms();

// A local object store in `dir`, started with the emulator's TLS files (so one
// CA serves both) and stopped by the destructor.
class LocalObjectStore {
 public:
  LocalObjectStore(std::string script, std::string dir) : script_(std::move(script)), dir_(std::move(dir)) {}
  ~LocalObjectStore();
  LocalObjectStore(const LocalObjectStore&) = delete;
  LocalObjectStore& operator=(const LocalObjectStore&) = delete;

  // Starts it afresh (a store left over by an emulator that was killed is
  // stopped first) and reads its description.
  util::Result<ObjectStoreConfig> Start(const std::string& tls_dir);

 private:
  std::string script_;
  std::string dir_;
  bool started_ = false;
};

// Where the running emulator is, for the lines it prints.
struct EmulatorEndpoints {
  std::string host;  // "localhost:PORT"
  std::string host_suffix;
  int logging_port = 0;
  std::string ca_file;
  std::optional<ObjectStoreConfig> object_store;
  std::string state_db;  // the database the state is kept in (--persist); empty: memory only
};

// `value` as one shell word: as it is when it needs no quoting, else in
// single quotes.
std::string ShellQuote(const std::string& value);

// The `export NAME=VALUE` lines a shell needs to reach the emulator through
// the custom galaxy, in the order printed.
std::vector<std::pair<std::string, std::string>> EnvironmentFor(const EmulatorEndpoints& endpoints);

// The text printed once the emulator runs: the export lines, the login
// command of the first user and the users with their organizations.
std::string WelcomeText(const EmulatorEndpoints& endpoints, const FakeConfig& config);

// Adds or replaces a user given as NAME:PASSWORD[:ORG,...] (organizations
// default to "acme"; a password with a colon needs the organizations part).
util::Status AddUser(FakeConfig& config, const std::string& spec);

}  // namespace orbika::fakes
