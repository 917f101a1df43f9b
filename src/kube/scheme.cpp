/*
 * Keeps kind tables as a plain list of blocks and answers each lookup by scanning it from the
 * front, so for a repeated group, version and kind the earliest entry wins. The default registry
 * is built on first use by running the kind packages' registrations in a fixed order. Command-line
 * kinds are resolved by building a group name and taking the version registered first for it.
 */
#include "kube/scheme.h"

#include <fmt/format.h>

#include <algorithm>

#include "kube/kinds/common.h"
#include "kube/kinds/compute.h"
#include "kube/kinds/core.h"
#include "kube/kinds/iam_v1.h"
#include "kube/kinds/iam_v1alpha3.h"
#include "kube/kinds/meta.h"
#include "kube/kinds/networking.h"
#include "kube/kinds/quotas.h"
#include "kube/kinds/run.h"
#include "kube/kinds/storage_v1.h"
#include "kube/kinds/storage_v1alpha3.h"
#include "util/quote.h"

namespace orbika::kube {

void Scheme::AddKnownTypes(std::string_view group, std::string_view version, std::span<const KindEntry> kinds) {
  // The block holds views, not copies, so the names and the table must outlive the scheme. An
  // empty table is skipped, which keeps a group/version without kinds out of the version lists.
  if (!kinds.empty()) blocks_.push_back({group, version, kinds});
}

const Type* Scheme::TypeFor(const GroupVersionKind& gvk) const {
  for (const Block& b : blocks_) {
    // Several blocks may share a group/version, so a miss in one block moves on to the next.
    if (b.group != gvk.group || b.version != gvk.version) continue;
    for (const KindEntry& e : b.kinds) {
      if (e.kind == gvk.kind) return e.type;
    }
  }
  return nullptr;
}

std::vector<GroupVersionKind> Scheme::KindsFor(const Type& type) const {
  std::vector<GroupVersionKind> out;
  for (const Block& b : blocks_) {
    for (const KindEntry& e : b.kinds) {
      // Descriptors are compared by address: an equal but separate Type does not match.
      if (e.type != &type) continue;
      GroupVersionKind gvk{std::string(b.group), std::string(b.version), std::string(e.kind)};
      // Repeats are dropped but the first position is kept, which KindFor relies on when it takes
      // the front.
      if (std::find(out.begin(), out.end(), gvk) == out.end()) out.push_back(std::move(gvk));
    }
  }
  return out;
}

util::Result<GroupVersionKind> Scheme::KindFor(const Type& type) const {
  auto kinds = KindsFor(type);
  if (kinds.empty()) return util::Error(fmt::format("no kind is registered for the type {}", QualifiedName(type)));
  return kinds.front();
}

std::vector<GroupVersion> Scheme::AllGroupVersions() const {
  std::vector<GroupVersion> out;
  for (const Block& b : blocks_) {
    GroupVersion gv{std::string(b.group), std::string(b.version)};
    if (std::find(out.begin(), out.end(), gv) == out.end()) out.push_back(std::move(gv));
  }
  return out;
}

std::vector<GroupVersion> Scheme::VersionsForGroup(std::string_view group) const {
  std::vector<GroupVersion> out;
  for (const Block& b : blocks_) {
    if (b.group != group) continue;
    GroupVersion gv{std::string(b.group), std::string(b.version)};
    if (std::find(out.begin(), out.end(), gv) == out.end()) out.push_back(std::move(gv));
  }
  return out;
}

std::vector<GroupVersionKind> Scheme::AllKinds() const {
  std::vector<GroupVersionKind> out;
  for (const Block& b : blocks_) {
    for (const KindEntry& e : b.kinds) {
      GroupVersionKind gvk{std::string(b.group), std::string(b.version), std::string(e.kind)};
      if (std::find(out.begin(), out.end(), gvk) == out.end()) out.push_back(std::move(gvk));
    }
  }
  return out;
}

util::Result<Object> Scheme::New(const GroupVersionKind& gvk) const {
  const Type* type = TypeFor(gvk);
  if (type == nullptr) return util::Error(fmt::format("no kind {} is registered", util::Quote(gvk.String())));
  return Object(*type, gvk);
}

namespace {

Scheme BuildDefaultScheme() {
  Scheme s;
  // Moving these calls can change which version a group resolves to and which kind KindFor
  // returns.
  kinds::meta::AddToScheme(s);
  kinds::core::AddToScheme(s);
  kinds::meta::AddTableKindsToScheme(s);
  kinds::common::AddToScheme(s);
  kinds::compute::AddToScheme(s);
  kinds::iam_v1::AddToScheme(s);
  kinds::iam_v1alpha3::AddToScheme(s);
  kinds::networking::AddToScheme(s);
  kinds::quotas::AddToScheme(s);
  kinds::run::AddToScheme(s);
  kinds::storage_v1::AddToScheme(s);
  kinds::storage_v1alpha3::AddToScheme(s);
  return s;
}

}  // namespace

const Scheme& DefaultScheme() {
  // The language builds a function-local static once, even when several threads make the first
  // call together.
  static const Scheme kScheme = BuildDefaultScheme();
  return kScheme;
}

std::string CliResource::String() const { return fmt::format("{}/{}", sub_group, kind); }

util::Result<GroupVersionKind> CliResource::GroupVersionKind(const Scheme& scheme) const {
  const std::string group = sub_group + "." + "orbikalabs.net";
  // No group is given an explicit version priority, so the registration
  // order decides.
  std::vector<GroupVersion> versions = scheme.VersionsForGroup(group);
  if (versions.empty()) {
    return util::Error(fmt::format("the passed cluster does not support the {}` group", util::Quote(group)));
  }
  // The kube:: prefix is needed because inside this class GroupVersionKind names the method. The
  // kind itself is not looked up, so an unregistered one first shows when TypeFor returns null or
  // New fails.
  return kube::GroupVersionKind{group, versions.front().version, kind};
}

}  // namespace orbika::kube
