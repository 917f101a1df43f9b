#pragma once
// The fake control plane's state: one object store per workspace, a global
// resource-version counter and a bounded history of changes per workspace for
// watches. Organization workspaces ("root:<org>") exist from the start; a
// ResourceGroup object in workspace W creates workspace W:<name>, and deleting
// it removes that workspace with everything below it. Every operation is
// atomic under one mutex and safe from any thread.
//
// Server-maintained fields: metadata.uid, creationTimestamp, resourceVersion
// (the counter), generation (1 on create, +1 when spec changes), namespace.
// Namespaces exist once anything was written into them.
// Field ownership is tracked per leaf field for server-side apply but not
// published (managedFields is always left out).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kcp_kinds.h"
#include "state_db.h"

namespace orbika::fakes {

// A failed operation, answered as a Kubernetes Status.
struct ApiError {
  int code = 500;
  std::string reason;
  std::string message;
  nlohmann::json details = nlohmann::json::object();
};

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::optional<ApiError> error;

  Outcome(T v) : value(std::move(v)) {}         // NOLINT: implicit by design
  Outcome(ApiError e) : error(std::move(e)) {}  // NOLINT
  bool ok() const { return value.has_value(); }
};

ApiError MakeApiError(int code, std::string message, nlohmann::json details = nlohmann::json::object());

// Basic list selectors: "a=b", "a==b", "a!=b", "a", "!a" terms joined by ",".
struct Selector {
  struct Term {
    std::string key;
    enum Op { kEq, kNotEq, kExists, kNotExists } op = kEq;
    std::string value;
  };
  std::vector<Term> labels;
  std::vector<Term> fields;  // metadata.name, metadata.namespace only

  bool Matches(const nlohmann::json& object) const;
};
// Parses labelSelector and fieldSelector values; a 400 error for bad syntax
// or an unsupported field.
Outcome<Selector> ParseSelector(const std::string& label_selector, const std::string& field_selector);

enum class PatchType { kMerge, kJson, kStrategicMerge };

struct WriteOptions {
  std::string field_manager;  // owner of the fields this write sets
  bool dry_run = false;
};

struct WatchEvent {
  long rv = 0;
  std::string type;  // ADDED, MODIFIED, DELETED
  const KcpKind* kind = nullptr;
  std::string ns;
  nlohmann::json object;
  nlohmann::json previous;  // before a MODIFIED change; null otherwise
};

struct ListResult {
  std::vector<nlohmann::json> items;
  long rv = 0;
};

// What a write hook decides about a deletion.
enum class DeleteDecision {
  kDelete,  // the object goes now
  kKeep,    // the object stays, marked with a deletionTimestamp (the hook may have changed its status)
};

// Acts on writes of some kinds before the store takes them: the real object
// store behind Buckets (object_store_admin.h). Called with the store's lock
// held, so a hook sees writes one at a time and may not call the store back.
// Dry runs and writes that change nothing do not reach it.
class KcpWriteHook {
 public:
  virtual ~KcpWriteHook() = default;
  // Before `object` is stored in workspace `ws`; `previous` is the stored
  // version, null on create. `siblings` are the kind's other objects in the
  // workspace, every namespace. The hook may change `object`; an error
  // refuses the write and nothing is stored.
  virtual std::optional<ApiError> BeforeWrite(const std::string& ws, const KcpKind& kind,
                                              const nlohmann::json* previous, nlohmann::json& object,
                                              const std::vector<const nlohmann::json*>& siblings) = 0;
  // Before `object` is deleted. The hook may change `object` when it keeps it;
  // an error refuses the deletion.
  virtual Outcome<DeleteDecision> BeforeDelete(const std::string& ws, const KcpKind& kind, nlohmann::json& object,
                                               const std::vector<const nlohmann::json*>& siblings) = 0;
};

class KcpStore : public PersistentPart {
 public:
  KcpStore() = default;

  // Installs the hook that sees writes before they are stored (null: none).
  // Set it before the store is used.
  void SetWriteHook(KcpWriteHook* hook) { hook_ = hook; }

  // Organization workspaces always exist; nested ones once a ResourceGroup made them.
  bool WorkspaceExists(const std::string& workspace) const;

  Outcome<nlohmann::json> Create(const std::string& ws, const KcpKind& kind, const std::string& ns,
                                 nlohmann::json object, const WriteOptions& options);
  Outcome<nlohmann::json> Get(const std::string& ws, const KcpKind& kind, const std::string& ns,
                              const std::string& name);
  // Replaces the object; a non-empty resourceVersion in it must be current.
  Outcome<nlohmann::json> Update(const std::string& ws, const KcpKind& kind, const std::string& ns,
                                 const std::string& name, nlohmann::json object, const WriteOptions& options);
  Outcome<nlohmann::json> Patch(const std::string& ws, const KcpKind& kind, const std::string& ns,
                                const std::string& name, PatchType type, const nlohmann::json& patch,
                                const WriteOptions& options);
  // Server-side apply: creates the object when absent; otherwise fields other
  // managers own with other values conflict (409) unless `force`; fields this
  // manager applied before and no longer applies are removed.
  Outcome<nlohmann::json> Apply(const std::string& ws, const KcpKind& kind, const std::string& ns,
                                const std::string& name, nlohmann::json applied, bool force,
                                const WriteOptions& options);
  // `preconditions` may hold "uid" and "resourceVersion". Returns the deleted
  // object, or the kept one with a metadata.deletionTimestamp when the write
  // hook keeps it (then `*kept` is set; a later delete asks the hook again).
  Outcome<nlohmann::json> Delete(const std::string& ws, const KcpKind& kind, const std::string& ns,
                                 const std::string& name, const nlohmann::json& preconditions, bool dry_run,
                                 bool* kept = nullptr);
  // Deletes what the selector matches; returns the deleted objects (and those
  // the write hook keeps, marked with a deletionTimestamp).
  Outcome<ListResult> DeleteCollection(const std::string& ws, const KcpKind& kind, const std::string& ns,
                                       const Selector& selector, bool dry_run);
  // `ns` empty: every namespace. Items are sorted by namespace and name.
  ListResult List(const std::string& ws, const KcpKind& kind, const std::string& ns, const Selector& selector);

  // Events of the kind in `ws` after `after_rv`, waiting until `deadline` for
  // at least one. A 410 Expired error when `after_rv` is older than the kept
  // history. An empty answer at the deadline.
  Outcome<std::vector<WatchEvent>> WaitEvents(const std::string& ws, const KcpKind& kind, long after_rv,
                                              std::chrono::steady_clock::time_point deadline) const;
  long CurrentRv() const;

  // The state across restarts: the resource-version counter and one row per
  // workspace (its objects with their field owners). The watch history is
  // not kept: after a load a watch from an older version is told it expired.
  StateRows SaveRows() const override;
  util::Status LoadRows(const StateRows& rows) override;

  // Hands every stored object to the write hook as if it were created now,
  // for a store behind the hook that may not hold what the objects say (the
  // emulator's local object store starts empty on every start): the hook
  // makes it again, and an object it changes (a new status) is stored so.
  // Returns how many objects changed, and what the hook refused, one line each.
  std::pair<int, std::vector<std::string>> ReplayToHook();

 private:
  using Key = std::tuple<const KcpKind*, std::string, std::string>;  // kind, namespace, name
  struct Stored {
    nlohmann::json object;
    std::map<std::string, std::string> owners;  // leaf field path -> field manager
  };
  struct Workspace {
    std::map<Key, Stored> objects;
    std::deque<WatchEvent> events;
    long expired_before = 0;  // events with rv <= this are no longer kept
  };

  Workspace* FindWorkspace(const std::string& ws);
  const Workspace* FindWorkspace(const std::string& ws) const;
  // Creates the workspace on first use with the namespaces "default" and
  // the workspace's own name (the organization or resource group).
  Workspace& WorkspaceOrCreate(const std::string& ws);
  // Namespaces spring into existence when something is written into them.
  void EnsureNamespace(Workspace& w, const std::string& ws, const std::string& ns);
  void Record(Workspace& w, const std::string& ws, std::string type, const KcpKind& kind, const std::string& ns,
              const nlohmann::json& object, nlohmann::json previous = nullptr);
  // Stores `updated` over `current` (same key), keeping server fields,
  // bumping generation when spec changed, giving changed fields to `manager`.
  Outcome<nlohmann::json> Commit(Workspace& w, const std::string& ws, const KcpKind& kind, const Key& key,
                                 Stored* current, nlohmann::json updated, const WriteOptions& options,
                                 std::map<std::string, std::string>* owners = nullptr);
  void AfterCreate(const std::string& ws, const KcpKind& kind, nlohmann::json& object);
  void AfterDelete(const std::string& ws, const KcpKind& kind, const nlohmann::json& object);
  // The kind's objects in `w` other than `key`, for the write hook.
  static std::vector<const nlohmann::json*> Siblings(const Workspace& w, const Key& key);
  // Asks the hook about deleting the object at `it`, then deletes it or keeps
  // it marked (setting `*kept`); returns the object.
  Outcome<nlohmann::json> DeleteStored(Workspace& w, const std::string& ws, const KcpKind& kind,
                                       std::map<Key, Stored>::iterator it, bool* kept = nullptr);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  long rv_ = 0;
  std::map<std::string, Workspace> workspaces_;
  KcpWriteHook* hook_ = nullptr;
};

}  // namespace orbika::fakes
