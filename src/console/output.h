#pragma once
// The flat form in which commands print resource objects with --json (through
// console/printer.h).
//
// Resource objects are reduced to one flat object: "name" (metadata.name),
// "resourceGroup" (metadata.namespace), then every key of "status", then every
// key of "spec"; later keys win on a clash. Objects that break the expected
// shape are reduced without failing: a missing or non-object "metadata",
// "status" or "spec" counts as empty, and a missing or non-text name or
// namespace gives "" (so "name" and "resourceGroup" are always present).

#include <nlohmann/json.hpp>
#include <vector>

namespace orbika::console {

// The flat form of one resource object (see above).
nlohmann::json ReduceObject(const nlohmann::json& object);

// The result of a list: {"items": [reduced objects in order]}; an empty list
// gives an empty array.
nlohmann::json ReducedItems(const std::vector<nlohmann::json>& objects);

}  // namespace orbika::console
