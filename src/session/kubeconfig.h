#pragma once
// The configuration file: a typed model of the kubeconfig format, reading and
// writing it. The fields the program uses are modelled; everything else (other
// keys of every record, preferences, extensions) is held as YAML nodes and
// written back with the same content. The YAML nodes of unknown content are
// shared between copies of a Kubeconfig: treat them as read-only.
//
// Writing produces the format's usual form: block style, mapping keys in
// ascending byte order at every level, list entries directly under their key,
// and every string that would read back as another type (numbers, booleans,
// null, empty, surrounding spaces, special characters) double-quoted.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/auth_provider.h"
#include "util/result.h"

namespace orbika::session {

// The keys of a mapping that the model does not know, in file order, with
// their values as loaded.
struct UnknownKeys {
  std::vector<std::pair<YAML::Node, YAML::Node>> entries;

  bool empty() const { return entries.empty(); }
  // The value under a scalar key, if present.
  std::optional<YAML::Node> Get(std::string_view key) const;
};

struct Cluster {
  std::string server;                      // control-plane URL
  std::string certificate_authority;       // path of a PEM file
  std::string certificate_authority_data;  // base64 of PEM data, the text as it stands in the file
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
  UnknownKeys extra;  // proxy-url, extensions, ...
};

struct KubeconfigContext {
  std::string cluster;         // name of a cluster entry
  std::string user;            // name of a user entry
  std::string namespace_name;  // "namespace": the current resource group
  UnknownKeys extra;
};

struct User {
  std::optional<util::AuthProviderConfig> auth_provider;
  UnknownKeys auth_provider_extra;  // keys of auth-provider other than name and config
  UnknownKeys extra;                // token, client certificates, exec, ...
};

struct NamedCluster {
  std::string name;
  Cluster cluster;
  UnknownKeys extra;  // keys of the list entry other than name and cluster
};

struct NamedContext {
  std::string name;
  KubeconfigContext context;
  UnknownKeys extra;
};

struct NamedUser {
  std::string name;
  User user;
  UnknownKeys extra;
};

struct Kubeconfig {
  std::string api_version = "v1";
  std::string kind = "Config";
  YAML::Node preferences;  // written as {} when null or empty
  std::string current_context;
  std::vector<NamedCluster> clusters;
  std::vector<NamedContext> contexts;
  std::vector<NamedUser> users;
  YAML::Node extensions;  // null when absent
  UnknownKeys extra;      // other top-level keys

  // The first entry of that name, or null. Pointers stay valid until the list
  // changes.
  Cluster* FindCluster(std::string_view name);
  const Cluster* FindCluster(std::string_view name) const;
  KubeconfigContext* FindContext(std::string_view name);
  const KubeconfigContext* FindContext(std::string_view name) const;
  User* FindUser(std::string_view name);
  const User* FindUser(std::string_view name) const;

  // Replaces the entry of that name as a whole (in its place), or appends one.
  // Returns the stored record.
  Cluster& SetCluster(std::string_view name, Cluster cluster);
  KubeconfigContext& SetContext(std::string_view name, KubeconfigContext context);
  User& SetUser(std::string_view name, User user);
};

// Parses a configuration from YAML text; `origin` (usually the path) starts
// error messages. A document that is empty or null gives an empty Kubeconfig;
// absent lists are empty; a field of the wrong type, a top level that is not a
// mapping, aliases that expand to too many nodes, and text that is not UTF-8 or
// holds a zero byte are errors (with line and column).
util::Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view origin);

// Reads and parses the file at `path` (files over 32 MiB are refused). A
// missing file is an error of kind kNotFound; what is not a regular file (a
// FIFO, a folder, a symbolic link to nothing) is refused at once.
// While kubectl's lock file "<path>.lock" is there (kubectl writes the file in
// place), waits up to two seconds for it to go first.
util::Result<Kubeconfig> LoadKubeconfig(const std::string& path);
// The same without that wait, for the holder of the lock
// (session::UpdateKubeconfig).
util::Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

// The YAML text of a configuration.
std::string SerializeKubeconfig(const Kubeconfig& config);

// Writes the configuration to `path`, replacing the file atomically: the text
// goes to a temporary file in the same directory, which is flushed to disk and
// renamed over the old file, so a failure leaves the old file as it was (and no
// temporary file behind). An existing file keeps its mode; a new one gets 0600.
// A missing directory is created (0700: the file holds the user's tokens).
// When `path` is a symbolic link the file it points to is replaced and the link
// stays; a link to a file that does not exist is refused.
util::Status WriteKubeconfig(const Kubeconfig& config, const std::string& path);

// The first half of WriteKubeconfig, for a write whose contents are known only
// later: the same checks and the same new file, with room for `reserve` bytes
// taken on disk now (a full disk is this error). Committing the replacement
// with SerializeKubeconfig's text finishes the write; dropping it leaves the
// file as it was.
util::Result<util::AtomicReplacement> PrepareKubeconfigWrite(const std::string& path, size_t reserve);

// The current context and its cluster inside `config`, for changing them in
// place. Errors: "'current-context' set to %q but no such context found",
// "current context's cluster set to %q but no such cluster found".
struct CurrentContextRef {
  KubeconfigContext* context;
  Cluster* cluster;
};
util::Result<CurrentContextRef> GetRefToCurrentContextAndCluster(Kubeconfig& config);

}  // namespace orbika::session
