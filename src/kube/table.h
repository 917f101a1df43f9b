#pragma once
// The server-rendered table of a list request (`Table` of meta.k8s.io/v1), as
// data: the commands decide how it is printed.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/result.h"

namespace orbika::kube {

// Accept header of table requests: the table media type, then anything.
inline constexpr const char* kTableAccept = "application/json;as=Table;v=v1;g=meta.k8s.io, */*";

// One entry of the answer's columnDefinitions.
struct TableColumnDefinition {
  std::string name;
  std::string type;    // as given by the server ("string", "integer", "date", ...)
  std::string format;  // as given by the server ("name", ...)
  std::string description;
  int priority = 0;
};

struct ServerTable {
  std::vector<TableColumnDefinition> columns;
  std::vector<std::vector<nlohmann::json>> rows;  // cell values, one per column
};

// Column definitions and the cells of every row. An answer that is not a
// Table of meta.k8s.io/v1 is an error naming what was received instead.
util::Result<ServerTable> TableFromJson(const nlohmann::json& doc);

}  // namespace orbika::kube
