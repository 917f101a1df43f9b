#pragma once
// The resource client: one object per command that talks to the control plane.
//
// NewK8sClientFromKubeconfig binds to the configuration's current context
// (cluster URL and TLS settings, the user's credentials, the namespace),
// reads the server's API discovery once and builds the REST mapper from it.
// Per-kind handles (ResourceHandle) then perform the standard operations;
// after construction each operation costs one request (plus the retries of
// client_transport.h).
//
// A kind can be named four ways: a command-line pair of sub-group and kind
// (CLI), group/version/kind (Kind), group/version/resource (Resource) or an
// object (Object). A handle resolves its kind to a resource at most once, on
// its first operation. Handles are cheap; they keep their client alive.
//
// Errors keep the server's answer recognisable: a Kubernetes `Status` answer
// becomes util::Error::ApiStatus with the Status's message, reason and code
// as the innermost cause.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kube/client_transport.h"
#include "kube/object.h"
#include "kube/rest_mapper.h"
#include "kube/scheme.h"
#include "kube/table.h"
#include "session/kubeconfig.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::kube {

// Whether a kind is addressed without a namespace.
using ClusterWideFn =
    std::function<bool(const std::string& group, const std::string& version, const std::string& kind)>;

// Options of the operations, sent as query parameters (for deletes: as the
// body) the way the API conventions name them. Empty values are not sent.
struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::string resource_version_match;
  std::optional<int64_t> timeout_seconds;
  int64_t limit = 0;
  std::string continue_token;
  bool allow_watch_bookmarks = false;
  std::optional<bool> send_initial_events;
};

struct GetOptions {
  std::string resource_version;
};

struct CreateOptions {
  std::vector<std::string> dry_run;  // "All"
  std::string field_manager;
  std::string field_validation;  // "Ignore", "Warn", "Strict"
};

struct UpdateOptions {
  std::vector<std::string> dry_run;
  std::string field_manager;
  std::string field_validation;
};

struct PatchOptions {
  std::vector<std::string> dry_run;
  std::optional<bool> force;  // apply patches only
  std::string field_manager;
  std::string field_validation;
};

struct ApplyOptions {
  std::vector<std::string> dry_run;
  bool force = false;
  std::string field_manager;  // required
};

struct Preconditions {
  std::optional<std::string> uid;
  std::optional<std::string> resource_version;
};

struct DeleteOptions {
  std::optional<int64_t> grace_period_seconds;
  std::optional<kube::Preconditions> preconditions;
  std::optional<std::string> propagation_policy;  // "Orphan", "Background", "Foreground"
  std::vector<std::string> dry_run;
};

enum class PatchType {
  kJson,            // application/json-patch+json
  kMerge,           // application/merge-patch+json
  kStrategicMerge,  // application/strategic-merge-patch+json
  kApply,           // application/apply-patch+yaml
};
std::string_view PatchContentType(PatchType type);

// The answer of a list request; items carry apiVersion and kind (filled in
// from the list's own when the server left them out).
struct UnstructuredList {
  std::string api_version;
  std::string kind;
  nlohmann::json metadata = nlohmann::json::object();  // resourceVersion, continue, ...
  std::vector<nlohmann::json> items;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  nlohmann::json object;
};

// The pull form of a watch: events arrive on a thread of their own and wait
// here. Destroying the stream (or Stop) ends the request.
class WatchStream {
 public:
  ~WatchStream();
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // The next event; nullopt when the server ended the stream (or after Stop);
  // an error when the request failed or the context was cancelled.
  util::Result<std::optional<WatchEvent>> Next();
  void Stop();

 private:
  friend class ResourceHandle;
  WatchStream() = default;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchEvent> events_;
  bool finished_ = false;
  std::optional<util::Error> error_;
  std::optional<util::Context> ctx_;
  std::thread thread_;
};

class K8sClient;

// A per-kind handle. Not safe to share between threads while unresolved.
class ResourceHandle {
 public:
  // The GVK / GVR known so far.
  kube::GroupVersionKind Kind() const { return gvk_; }
  GroupVersionResource Resource() const { return gvr_; }

  using Subresources = std::vector<std::string>;

  util::Result<nlohmann::json> CreateUnstructured(const util::Context& ctx, const nlohmann::json& obj,
                                                  const CreateOptions& options = {},
                                                  const Subresources& subresources = {});
  // The name is taken from the object's metadata.
  util::Result<nlohmann::json> UpdateUnstructured(const util::Context& ctx, const nlohmann::json& obj,
                                                  const UpdateOptions& options = {},
                                                  const Subresources& subresources = {});
  util::Result<nlohmann::json> GetUnstructured(const util::Context& ctx, const std::string& name,
                                               const GetOptions& options = {}, const Subresources& subresources = {});
  util::Result<nlohmann::json> PatchUnstructured(const util::Context& ctx, const std::string& name, PatchType type,
                                                 std::string_view patch, const PatchOptions& options = {},
                                                 const Subresources& subresources = {});
  // Server-side apply of `obj` under `name`. An object that already lists
  // metadata.managedFields is refused before anything is sent.
  util::Result<nlohmann::json> ApplyUnstructured(const util::Context& ctx, const std::string& name,
                                                 const nlohmann::json& obj, const ApplyOptions& options,
                                                 const Subresources& subresources = {});
  util::Status Delete(const util::Context& ctx, const std::string& name, const DeleteOptions& options = {},
                      const Subresources& subresources = {});
  util::Status DeleteCollection(const util::Context& ctx, const DeleteOptions& options,
                                const ListOptions& list_options);
  util::Result<UnstructuredList> ListUnstructured(const util::Context& ctx, const ListOptions& options = {});

  // Streams watch events to `on_event` until the server ends the stream,
  // `on_event` returns false, or the context is cancelled (an error then).
  util::Status Watch(const util::Context& ctx, const ListOptions& options,
                     const std::function<bool(const WatchEvent&)>& on_event);
  // The same as a stream to pull from.
  util::Result<std::unique_ptr<WatchStream>> Watch(const util::Context& ctx, const ListOptions& options);

  // The server-rendered table of the list.
  util::Result<ServerTable> Table(const util::Context& ctx, const ListOptions& options = {});

  // Typed variants. The object is sent with apiVersion and kind of the
  // handle's resolved kind, whatever it says itself. Create, Update and Apply
  // return a new object of the same type filled from the answer; the caller's
  // object is not changed. Get and Patch replace every field of `target` from
  // the answer (fields missing from it become zero, unknown keys are ignored).
  util::Result<kube::Object> Create(const util::Context& ctx, const kube::Object& obj,
                                    const CreateOptions& options = {}, const Subresources& subresources = {});
  util::Result<kube::Object> Update(const util::Context& ctx, const kube::Object& obj,
                                    const UpdateOptions& options = {}, const Subresources& subresources = {});
  util::Status Get(const util::Context& ctx, const std::string& name, kube::Object& target,
                   const GetOptions& options = {}, const Subresources& subresources = {});
  util::Status Patch(const util::Context& ctx, const std::string& name, PatchType type, std::string_view patch,
                     kube::Object& target, const PatchOptions& options = {}, const Subresources& subresources = {});
  util::Result<kube::Object> Apply(const util::Context& ctx, const std::string& name, const kube::Object& obj,
                                   const ApplyOptions& options, const Subresources& subresources = {});

 private:
  friend class K8sClient;
  explicit ResourceHandle(std::shared_ptr<const K8sClient> client) : client_(std::move(client)) {}

  util::Status Resolve();
  // Resolves and returns the collection path ({prefix}[/namespaces/{ns}]/{resource}),
  // errors wrapped as "could not find rest mapping: %w".
  util::Result<std::string> CollectionPath();
  util::Result<std::string> ObjectPath(const std::string& name, const Subresources& subresources);
  util::Result<nlohmann::json> Send(const util::Context& ctx, RestRequest request);
  const Scheme& scheme() const;
  // Steps shared by typed Create, Update and Apply: resolve, convert, set the
  // type header.
  util::Result<nlohmann::json> TypedRequestBody(const kube::Object& obj);

  std::shared_ptr<const K8sClient> client_;
  CliResource cli_;
  std::optional<nlohmann::json> object_;  // the kind source of a map-object handle (apiVersion, kind)
  const Type* typed_ = nullptr;           // the type of a typed-object handle
  std::string object_type_ = "<nil>";     // type name of that object, for messages
  kube::GroupVersionKind gvk_;
  GroupVersionResource gvr_;
};

// Things the client takes from the rest of the program.
struct ClientHooks {
  // The registry of typed kinds; null: the process-wide DefaultScheme().
  const Scheme* scheme = nullptr;
  // The catalogue's scope decision. Unset: every kind is namespaced.
  ClusterWideFn is_cluster_wide;
  // How the due OIDC tokens of the user named are renewed
  // (OidcTokenSource::RenewWith); unset: in memory, for this client only.
  std::function<auth::Renewal(const std::string& user_name)> renewal_for;
};

class K8sClient : public std::enable_shared_from_this<K8sClient> {
 public:
  // The client's namespace ("default" when the context names none).
  const std::string& Namespace() const { return namespace_; }

  ResourceHandle CLI(const CliResource& resource) const;
  ResourceHandle Kind(const std::string& group, const std::string& version, const std::string& kind) const;
  ResourceHandle Resource(const std::string& group, const std::string& version, const std::string& resource) const;
  // A handle for the kind a map object names by its apiVersion and kind.
  ResourceHandle Object(const nlohmann::json& obj) const;
  // A handle for the first kind the scheme registers the object's type under.
  ResourceHandle Object(const kube::Object& obj) const;

  const RestMapper& mapper() const { return mapper_; }
  const ConnectionSettings& settings() const { return transport_->settings(); }

 private:
  friend class ResourceHandle;
  friend util::Result<std::shared_ptr<K8sClient>> NewK8sClientFromKubeconfig(const util::Context&,
                                                                             const session::Kubeconfig&, ClientHooks);
  K8sClient() = default;

  std::string namespace_;
  ClientHooks hooks_;
  RestMapper mapper_;
  // Requests change connection state, not the client's meaning: handles of a
  // const client may send.
  std::unique_ptr<Transport> transport_;
};

// Builds a client from the configuration's current context and reads the
// server's discovery. Errors:
//   error while reading k8s rest config: <cause>
//   error while reading namespace from config: <cause> / no namespace set in client cmd config
//   error during API discovery: <cause>
// No file is read or written except a cluster's certificate-authority file.
util::Result<std::shared_ptr<K8sClient>> NewK8sClientFromKubeconfig(const util::Context& ctx,
                                                                    const session::Kubeconfig& config,
                                                                    ClientHooks hooks = {});
util::Result<std::shared_ptr<K8sClient>> NewK8sClientFromKubeconfig(const session::Kubeconfig& config);

// The connection settings of the current context alone (no network); the
// first step of NewK8sClientFromKubeconfig.
util::Result<ConnectionSettings> RestConfigFromKubeconfig(const session::Kubeconfig& config);

// Splits a watch stream into its JSON documents: Feed() takes bytes as they
// arrive and returns the complete documents found so far.
class JsonStreamSplitter {
 public:
  util::Result<std::vector<nlohmann::json>> Feed(std::string_view data);
  // True when bytes of an incomplete document are pending.
  bool Pending() const;

 private:
  std::string buffer_;
  size_t scan_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace orbika::kube
