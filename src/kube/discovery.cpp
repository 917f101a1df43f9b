/*
 * Asks a control plane for its two group lists at the same time, turns each answer into groups and
 * resources, and joins them in a fixed order. An answer in the aggregated form is complete once
 * parsed. One in the older form only names group versions, so each of these gets a slot, and a few
 * workers, the calling thread among them, fetch the slots' documents. The workers write to the
 * slots without a lock, which works because the slots are not resized while they run.
 */
#include "kube/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "kube/status.h"
#include "util/json_member.h"
#include "util/quote.h"

namespace orbika::kube {
namespace {

// Requests of the older form run on at most this many threads at once.
constexpr size_t kMaxParallel = 8;

// A missing or mistyped member yields a shared empty object, so lookups can be chained without
// checks. The result refers into obj or to the static, so obj must outlive it.
const nlohmann::json& ObjectField(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return kEmpty;
  return *it;
}

const nlohmann::json& ArrayField(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return kEmpty;
  return *it;
}

std::vector<std::string> Verbs(const nlohmann::json& resource) {
  std::vector<std::string> verbs;
  for (const auto& v : ArrayField(resource, "verbs")) {
    if (v.is_string()) verbs.push_back(v.get<std::string>());
  }
  return verbs;
}

util::Result<nlohmann::json> Fetch(const util::Context& ctx, Transport& transport, const std::string& path,
                                   const char* accept) {
  RestRequest request;
  request.path = path;
  request.accept = accept;
  auto response = transport.Do(ctx, request);
  if (!response.ok()) return response.error();
  return DecodeResponse(*response, transport.Describe(request));
}

// What one of the two group-list endpoints said.
struct GroupListAnswer {
  // When set, legacy_groups stays empty and nothing more is fetched for this endpoint.
  std::optional<DiscoveryResult> aggregated;
  // The older form: groups whose per-version resource lists must be fetched.
  std::vector<ApiGroupInfo> legacy_groups;
};

util::Result<GroupListAnswer> ParseGroupList(const nlohmann::json& doc, bool core) {
  GroupListAnswer answer;
  std::string kind = util::StringMember(doc, "kind");
  if (kind == "APIGroupDiscoveryList") {
    auto parsed = ParseAggregatedDiscovery(doc);
    if (!parsed.ok()) return parsed.error();
    answer.aggregated = std::move(*parsed);
    return answer;
  }
  // A document without a kind is still accepted when it has the member typical of the older form.
  // The core flag keeps an APIGroupList from passing at /api.
  if (core && (kind == "APIVersions" || (kind.empty() && doc.contains("versions")))) {
    ApiGroupInfo group;
    for (const auto& v : ArrayField(doc, "versions")) {
      if (v.is_string()) group.versions.push_back(v.get<std::string>());
    }
    answer.legacy_groups.push_back(std::move(group));
    return answer;
  }
  if (!core && (kind == "APIGroupList" || (kind.empty() && doc.contains("groups")))) {
    for (const auto& g : ArrayField(doc, "groups")) {
      ApiGroupInfo group;
      group.name = util::StringMember(g, "name");
      // A nameless group would be taken for the core group, so it is dropped.
      if (group.name.empty()) continue;
      // The preferred version goes in first and is then skipped as a duplicate: preferred v1 with
      // versions v1beta1, v1 gives v1, v1beta1.
      std::string preferred = util::StringMember(ObjectField(g, "preferredVersion"), "version");
      if (!preferred.empty()) group.versions.push_back(preferred);
      for (const auto& v : ArrayField(g, "versions")) {
        std::string version = util::StringMember(v, "version");
        if (version.empty() ||
            std::find(group.versions.begin(), group.versions.end(), version) != group.versions.end()) {
          continue;
        }
        group.versions.push_back(version);
      }
      answer.legacy_groups.push_back(std::move(group));
    }
    return answer;
  }
  return util::Error(
      fmt::format("unexpected discovery document of kind {} at {}", util::Quote(kind), core ? "/api" : "/apis"));
}

}  // namespace

util::Result<DiscoveryResult> ParseAggregatedDiscovery(const nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("items")) {
    return util::Error("malformed aggregated discovery document: no items");
  }
  DiscoveryResult result;
  for (const auto& item : ArrayField(doc, "items")) {
    ApiGroupInfo group;
    group.name = util::StringMember(ObjectField(item, "metadata"), "name");
    for (const auto& v : ArrayField(item, "versions")) {
      std::string version = util::StringMember(v, "version");
      if (version.empty()) continue;
      // Recorded before the resources are read, so a version whose resources are all skipped is
      // still listed.
      group.versions.push_back(version);
      for (const auto& r : ArrayField(v, "resources")) {
        ApiResourceInfo info;
        info.group = group.name;
        info.version = version;
        info.resource = util::StringMember(r, "resource");
        info.kind = util::StringMember(ObjectField(r, "responseKind"), "kind");
        // A resource without a kind cannot be mapped; subresources are listed
        // apart in this form and are not wanted here.
        if (info.resource.empty() || info.kind.empty()) continue;
        // Only the exact text Cluster means cluster-wide; a missing or unknown scope counts as
        // namespaced.
        info.namespaced = util::StringMember(r, "scope") != "Cluster";
        info.verbs = Verbs(r);
        result.resources.push_back(std::move(info));
      }
    }
    result.groups.push_back(std::move(group));
  }
  return result;
}

// Group and version are stamped from the arguments, not read from the document, so they match the
// slot that was asked for.
util::Result<std::vector<ApiResourceInfo>> ParseResourceList(const nlohmann::json& doc, const std::string& group,
                                                             const std::string& version) {
  if (!doc.is_object() || !doc.contains("resources")) {
    return util::Error("malformed resource list: no resources");
  }
  std::vector<ApiResourceInfo> out;
  for (const auto& r : ArrayField(doc, "resources")) {
    ApiResourceInfo info;
    info.group = group;
    info.version = version;
    info.resource = util::StringMember(r, "name");
    info.kind = util::StringMember(r, "kind");
    if (info.resource.empty() || info.kind.empty() || info.resource.find('/') != std::string::npos) continue;
    // Only a literal false makes a resource cluster-wide; a missing member, null or a string
    // counts as true. The object check is needed because value() throws on other types.
    const auto& ns = r.is_object() ? r.value("namespaced", nlohmann::json(true)) : nlohmann::json(true);
    info.namespaced = !ns.is_boolean() || ns.get<bool>();
    info.verbs = Verbs(r);
    out.push_back(std::move(info));
  }
  return out;
}

util::Result<DiscoveryResult> Discover(const util::Context& ctx, Transport& transport) {
  // /apis on a second thread with its own connection while /api uses ours.
  std::optional<util::Result<nlohmann::json>> apis;
  std::optional<std::thread> apis_thread;
  try {
    // The clone is made on the calling thread, before the new one starts, because a Transport
    // serves one thread at a time. Holding it by shared_ptr lets the non-mutable lambda call its
    // non-const methods.
    apis_thread.emplace([&, clone = std::make_shared<Transport>(transport.Clone())] {
      apis.emplace(Fetch(ctx, *clone, "/apis", kAggregatedDiscoveryAccept));
    });
  } catch (const std::system_error&) {
    apis_thread.reset();
  }
  auto core = Fetch(ctx, transport, "/api", kAggregatedDiscoveryAccept);
  if (apis_thread) {
    // The join comes before any error return: the thread writes to the local apis, and destroying
    // a joinable std::thread ends the program.
    apis_thread->join();
  } else {
    apis.emplace(Fetch(ctx, transport, "/apis", kAggregatedDiscoveryAccept));
  }
  if (!core.ok()) return core.error();
  if (!apis->ok()) return apis->error();

  auto core_answer = ParseGroupList(*core, /*core=*/true);
  if (!core_answer.ok()) return core_answer.error();
  auto apis_answer = ParseGroupList(**apis, /*core=*/false);
  if (!apis_answer.ok()) return apis_answer.error();

  // The result in final order: each answer either aggregated already, or a list
  // of group versions whose documents fill their slots below.
  struct Slot {
    std::string group;
    std::string version;
    std::string path;
    std::optional<util::Result<std::vector<ApiResourceInfo>>> resources;
  };
  std::vector<Slot> slots;
  DiscoveryResult result;
  std::vector<std::pair<size_t, size_t>> slot_ranges;  // per answer: [begin, end) of its slots
  // With core version v1 and a group apps with v1 and v1beta1, both in the older form, the slots
  // are /api/v1, /apis/apps/v1, /apis/apps/v1beta1 and the ranges [0,1) and [1,3). An aggregated
  // answer adds an empty range, which keeps the ranges in step with the answers.
  for (auto* answer : {&core_answer.value(), &apis_answer.value()}) {
    size_t begin = slots.size();
    for (const auto& group : answer->legacy_groups) {
      for (const auto& version : group.versions) {
        std::string path = group.name.empty() ? "/api/" + version : "/apis/" + group.name + "/" + version;
        slots.push_back(Slot{group.name, version, std::move(path), std::nullopt});
      }
    }
    slot_ranges.emplace_back(begin, slots.size());
  }

  if (!slots.empty()) {
    std::atomic<size_t> next{0};
    auto worker = [&](Transport& t) {
      for (size_t i = next++; i < slots.size(); i = next++) {
        auto doc = Fetch(ctx, t, slots[i].path, "application/json");
        if (!doc.ok()) {
          // An error is stored rather than ending the run; the merge reports the first one in slot
          // order.
          slots[i].resources.emplace(doc.error());
        } else {
          slots[i].resources.emplace(ParseResourceList(*doc, slots[i].group, slots[i].version));
        }
      }
    };
    std::vector<std::thread> threads;
    // The calling thread is a worker too: 3 slots need 2 extra threads, 20 slots get 7. There is
    // at least one slot here, so the subtraction cannot wrap.
    size_t extra = std::min(slots.size(), kMaxParallel) - 1;
    for (size_t i = 0; i < extra; ++i) {
      try {
        threads.emplace_back([&worker, clone = std::make_shared<Transport>(transport.Clone())] { worker(*clone); });
      } catch (const std::system_error&) {
        // Fewer threads only mean less parallelism, since the calling thread drains whatever is
        // left.
        break;
      }
    }
    worker(transport);
    for (auto& t : threads) t.join();
  }

  size_t answer_index = 0;
  for (auto* answer : {&core_answer.value(), &apis_answer.value()}) {
    if (answer->aggregated) {
      for (auto& g : answer->aggregated->groups) result.groups.push_back(std::move(g));
      for (auto& r : answer->aggregated->resources) result.resources.push_back(std::move(r));
    } else {
      for (auto& g : answer->legacy_groups) result.groups.push_back(g);
      auto [begin, end] = slot_ranges[answer_index];
      for (size_t i = begin; i < end; ++i) {
        // The slot is filled by now, as the workers stop only once the counter has passed the last
        // one.
        auto& res = *slots[i].resources;
        if (!res.ok()) {
          return util::Error::Wrap(
              fmt::format("unable to retrieve the resources of {}",
                          slots[i].group.empty() ? slots[i].version : slots[i].group + "/" + slots[i].version),
              res.error());
        }
        for (auto& r : *res) result.resources.push_back(std::move(r));
      }
    }
    ++answer_index;
  }
  return result;
}

}  // namespace orbika::kube
