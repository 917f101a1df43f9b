/*
 * Defines the type descriptors shared by the resource groups and edits condition lists inside an
 * object's JSON. GetConditionSet hands out a view into the object, and the marking methods change
 * that JSON through one routine, which replaces a condition only when it differs from the one
 * wanted. The descriptors are constinit, so tables in other source files can point at them
 * whatever the initialisation order.
 */
#include "kube/kinds/common.h"

#include <fmt/format.h>

#include "kube/kinds/meta.h"
#include "kube/scheme.h"
#include "util/json_member.h"

namespace orbika::kube::kinds::common {

using nlohmann::ordered_json;

constinit const Type kExternalZoneName = NamedString("ExternalZoneName", kPackage);
constinit const Type kConditionsSet = NamedList("ConditionsSet", kPackage, &meta::kCondition);

namespace {
constexpr Field kObjectIdentifierFields[] = {
    {"APIVersion", "apiVersion", &kStringType, true},
    {"Kind", "kind", &kStringType, true},
    {"Name", "name", &kStringType, true},
};
}  // namespace

constinit const Type kObjectIdentifier = RecordType("ObjectIdentifier", kPackage, kObjectIdentifierFields);

void AddToScheme(Scheme&) {}

namespace {

// Fractions of a second are cut off, so two changes within one second can get equal times.
std::string TimeText(Clock::time_point t) {
  return FormatTime(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

ordered_json NewCondition(std::string_view type, std::string_view status, Clock::time_point now,
                          std::string_view reason, std::string_view message) {
  ordered_json c = ZeroValue(meta::kCondition);
  c["type"] = type;
  c["status"] = status;
  c["lastTransitionTime"] = TimeText(now);
  c["reason"] = reason;
  c["message"] = message;
  return c;
}

}  // namespace

void ConditionsSet::Initialise(Clock::time_point now, const std::vector<std::string>& types) {
  ordered_json out = ordered_json::array();
  for (const std::string& t : types) out.push_back(NewCondition(t, "Unknown", now, "", ""));
  *set_ = std::move(out);
}

// A changed condition moves to the end: marking Ready False in [Ready True, Bound True] gives
// [Bound True, Ready False]. Later duplicates of the type stay.
void ConditionsSet::Mark(std::string_view type, std::string_view status, Clock::time_point now, std::string_view reason,
                         std::string_view message, bool compare_reason) {
  if (!set_->is_array()) *set_ = ordered_json::array();
  for (size_t i = 0; i < set_->size(); ++i) {
    const ordered_json& c = (*set_)[i];
    if (util::StringMember(c, "type") != type) continue;
    if (util::StringMember(c, "status") == status &&
        (!compare_reason ||
         (util::StringMember(c, "reason") == reason && util::StringMember(c, "message") == message))) {
      // Returning early keeps the old lastTransitionTime, so repeating the same mark changes
      // nothing.
      return;
    }
    // The loop must stop after this, because c refers to the erased element.
    set_->erase(i);
    break;
  }
  set_->push_back(NewCondition(type, status, now, reason, message));
}

// Reason and message are not compared, so an existing True condition keeps its own.
void ConditionsSet::MarkTrue(std::string_view type, Clock::time_point now) { Mark(type, "True", now, type, "", false); }

void ConditionsSet::MarkFalse(std::string_view type, Clock::time_point now, std::string_view reason,
                              std::string_view message) {
  Mark(type, "False", now, reason, message, true);
}

void ConditionsSet::MarkUnknownWithReason(std::string_view type, Clock::time_point now, std::string_view reason,
                                          std::string_view message) {
  Mark(type, "Unknown", now, reason, message, true);
}

bool ConditionsSet::IsReady() const {
  if (!set_->is_array()) return false;
  for (const ordered_json& c : *set_) {
    if (util::StringMember(c, "type") == "Ready") return util::StringMember(c, "status") == "True";
  }
  return false;
}

// The view points into the object, which must outlive it. A conditions value of null is accepted;
// Mark turns it into an array.
util::Result<ConditionsSet> GetConditionSet(Object& object) {
  ordered_json& v = object.mutable_value();
  if (v.is_object()) {
    auto status = v.find("status");
    if (status != v.end() && status->is_object() && status->contains("conditions")) {
      return ConditionsSet((*status)["conditions"]);
    }
  }
  return util::Error(fmt::format("{} has no status conditions", object.type() ? object.type()->name : "object"));
}

void SetPlacementOnStatus(Object& object) {
  ordered_json& v = object.mutable_value();
  // Presence is checked before each operator[], which would otherwise insert a missing key;
  // inserting into an ordered_json can also move the members that spec and status refer to.
  if (!v.is_object() || !v.contains("spec") || !v.contains("status")) return;
  ordered_json& spec = v["spec"];
  ordered_json& status = v["status"];
  if (!spec.is_object() || !status.is_object() || !spec.contains("placement") || !status.contains("placement")) return;
  ordered_json& from = spec["placement"];
  ordered_json& to = status["placement"];
  if (from.is_object() && to.is_object() && from.contains("zone") && to.contains("zone")) to["zone"] = from["zone"];
}

}  // namespace orbika::kube::kinds::common
