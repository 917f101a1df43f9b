#pragma once
// Server tables of the fake control plane: a get, list or watch asked for as
// a meta.k8s.io/v1 Table answers with columns NAME, the kind's own columns
// (kcp_kinds.h), READY (the Ready condition) when the kind has conditions, and
// AGE; each row carries the object's metadata as PartialObjectMetadata, the
// whole object, or nothing (includeObject "Object" or "None").

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kcp_kinds.h"

namespace orbika::fakes {

// Whether the Accept header asks for a Table.
bool WantsTable(const httplib::Request& req);

// The Table of `items` at resource version `rv`; `include` is the
// includeObject parameter ("Object", "None", else metadata only).
nlohmann::json TableOf(const KcpKind& kind, const std::vector<nlohmann::json>& items, long rv,
                       const std::string& include);

}  // namespace orbika::fakes
