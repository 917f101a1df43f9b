#pragma once
// Shared types of the resource groups (common.orbikalabs.net/v1alpha3, which
// registers no kinds): zone names, condition sets, object identifiers; and the
// operations on them and on the objects that carry them.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "kube/schema.h"
#include "util/result.h"

namespace orbika::kube {
class Scheme;
}

namespace orbika::kube::kinds::common {

inline constexpr std::string_view kGroup = "common.orbikalabs.net";
inline constexpr std::string_view kVersion = "v1alpha3";
inline constexpr std::string_view kPackage = "orbika/api/common/v1alpha3";

extern const Type kExternalZoneName;
extern const Type kConditionsSet;
extern const Type kObjectIdentifier;

// Registers nothing: the group only holds shared types.
void AddToScheme(Scheme& scheme);

using Clock = std::chrono::system_clock;

// A view of a condition set in normal form (an array of conditions, or null
// for an empty set); the operations change the viewed value in place.
class ConditionsSet {
 public:
  explicit ConditionsSet(nlohmann::ordered_json& conditions) : set_(&conditions) {}

  // One condition per type, in order, status "Unknown", transition time now.
  void Initialise(Clock::time_point now, const std::vector<std::string>& types);
  // Unless the first condition of the type is already "True": drop it and
  // append a "True" condition whose reason is the type name.
  void MarkTrue(std::string_view type, Clock::time_point now);
  // Unless the first condition of the type is already "False" with the same
  // reason and message: drop it and append a "False" condition.
  void MarkFalse(std::string_view type, Clock::time_point now, std::string_view reason, std::string_view message);
  // As MarkFalse, with status "Unknown".
  void MarkUnknownWithReason(std::string_view type, Clock::time_point now, std::string_view reason,
                             std::string_view message);
  // The first "Ready" condition has status "True".
  bool IsReady() const;

 private:
  void Mark(std::string_view type, std::string_view status, Clock::time_point now, std::string_view reason,
            std::string_view message, bool compare_reason);

  nlohmann::ordered_json* set_;
};

// The status conditions of an object whose status has a `conditions` field.
util::Result<ConditionsSet> GetConditionSet(Object& object);

// Copies spec.placement.zone to status.placement.zone when the object's spec
// and status both have a placement; does nothing otherwise.
void SetPlacementOnStatus(Object& object);

}  // namespace orbika::kube::kinds::common
