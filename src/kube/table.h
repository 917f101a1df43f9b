#pragma once
// The server-rendered table of a list request (`Table` of meta.k8s.io/v1),
// converted to the console's table.

#include <nlohmann/json.hpp>

#include "console/table.h"
#include "util/result.h"

namespace orbika::kube {

// Accept header of table requests: the table media type, then anything.
inline constexpr const char* kTableAccept = "application/json;as=Table;v=v1;g=meta.k8s.io, */*";

// Column definitions and the cells of every row. An answer that is not a
// Table of meta.k8s.io/v1 is an error naming what was received instead.
util::Result<console::Table> TableFromJson(const nlohmann::json& doc);

}  // namespace orbika::kube
