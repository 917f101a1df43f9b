#pragma once
// The scheme: the process-wide registry of typed kinds by group, version and
// kind. Groups register static tables of (kind name, descriptor) pairs, so
// filling the registry costs a handful of vector appends. The default scheme
// is filled once, on first use, in the fixed order: meta.k8s.io/v1, the core
// group, the meta table kinds, then the resource groups common, compute,
// iam.orbika.com/v1, iam.orbikalabs.net/v1alpha3, networking, quotas, run,
// storage.orbika.com/v1, storage.orbikalabs.net/v1alpha3.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "kube/schema.h"
#include "util/result.h"

namespace orbika::kube {

struct KindEntry {
  std::string_view kind;
  const Type* type;
};

class Scheme {
 public:
  // Registers the kinds of one group/version; entries already known under the
  // same group/version/kind are kept as first registered.
  void AddKnownTypes(std::string_view group, std::string_view version, std::span<const KindEntry> kinds);

  // The descriptor registered for a group/version/kind, or null.
  const Type* TypeFor(const GroupVersionKind& gvk) const;
  // Every group/version/kind the descriptor is registered under, first
  // registration first; empty when it is not registered.
  std::vector<GroupVersionKind> KindsFor(const Type& type) const;
  // The first of KindsFor, or an error naming the type.
  util::Result<GroupVersionKind> KindFor(const Type& type) const;
  // The versions registered for a group, in the order first registered.
  std::vector<GroupVersion> VersionsForGroup(std::string_view group) const;
  // Every registered group/version, in the order first registered.
  std::vector<GroupVersion> AllGroupVersions() const;
  // Every registered kind, in registration order.
  std::vector<GroupVersionKind> AllKinds() const;

  // A zero object of a registered kind with its type header set.
  util::Result<Object> New(const GroupVersionKind& gvk) const;

 private:
  struct Block {
    std::string_view group;
    std::string_view version;
    std::span<const KindEntry> kinds;
  };
  std::vector<Block> blocks_;
};

// The process-wide scheme, filled on first use.
const Scheme& DefaultScheme();

// A kind as the command line names it: the first label of an
// `orbikalabs.net` API group and the kind name.
struct CliResource {
  std::string sub_group;
  std::string kind;

  bool Empty() const { return sub_group.empty() && kind.empty(); }
  // "subgroup/Kind".
  std::string String() const;
  // The group sub_group + ".orbikalabs.net" at the first version the scheme
  // registered for it. Fails with "the passed cluster does not support the
  // %q` group" when the scheme knows no version of the group.
  util::Result<kube::GroupVersionKind> GroupVersionKind(const Scheme& scheme) const;
};

}  // namespace orbika::kube
