/*
 * Renders objects of one kind as a meta.k8s.io/v1 Table whose cells are all strings. TableOf
 * declares the columns first, then walks the items once, resolving each column's dotted path with
 * At and turning the result into text with CellText. Cells have no names, so each row must push
 * its values in exactly the order the columns were declared. A value that is absent becomes an
 * empty cell rather than an error.
 */
#include "kcp_tables.h"

#include <fmt/format.h>

#include <ctime>

#include "http_util.h"
#include "kcp_http.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

// The short age text of server tables: "45s", "3m20s", "5h", "2d3h", "400d", "3y12d".
std::string HumanAge(long seconds) {
  // A creation time ahead of this clock counts as age zero.
  if (seconds < 0) seconds = 0;
  long minutes = seconds / 60, hours = minutes / 60, days = hours / 24, years = days / 365;
  if (seconds < 120) return fmt::format("{}s", seconds);
  // Precision drops as the age grows: 200 seconds give "3m20s", 190 minutes "3h10m", 51 hours
  // "2d3h" and 742 days "2y12d". A zero remainder is left out, so 180 seconds give "3m".
  if (minutes < 10)
    return seconds % 60 == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m{}s", minutes, seconds % 60);
  if (minutes < 180) return fmt::format("{}m", minutes);
  if (hours < 8) return minutes % 60 == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, minutes % 60);
  if (hours < 48) return fmt::format("{}h", hours);
  if (hours < 192) return hours % 24 == 0 ? fmt::format("{}d", days) : fmt::format("{}d{}h", days, hours % 24);
  if (days < 730) return fmt::format("{}d", days);
  if (years < 8) return days % 365 == 0 ? fmt::format("{}y", years) : fmt::format("{}y{}d", years, days % 365);
  return fmt::format("{}y", years);
}

long SecondsSince(const std::string& rfc3339) {
  std::tm tm{};
  // A missing or unparsable timestamp yields 0, which the table shows as "0s".
  if (strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return 0;
  // timegm reads the fields as UTC, matching the Z suffix; mktime would shift the age by the local
  // time zone.
  return static_cast<long>(std::time(nullptr) - timegm(&tm));
}

// The result points into `obj` and is valid only as long as it is. Null means a step was absent or
// its parent was no object.
const Json* At(const Json& obj, const std::string& dotted) {
  const Json* cur = &obj;
  for (const auto& key : Split(dotted, '.')) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string CellText(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return JsonText(*v);
}

}  // namespace

bool WantsTable(const httplib::Request& req) {
  return Accepts(req, {{"g", "meta.k8s.io"}, {"v", "v1"}, {"as", "Table"}});
}

Json TableOf(const KcpKind& kind, const std::vector<Json>& items, long rv, const std::string& include) {
  Json columns = Json::array();
  auto column = [&](const std::string& name, const std::string& format, const std::string& description) {
    columns.push_back(
        {{"name", name}, {"type", "string"}, {"format", format}, {"description", description}, {"priority", 0}});
  };
  column("NAME", "name", "Name must be unique within a namespace.");
  for (const auto& c : kind.columns) column(c.name, "", "The object's " + c.path + ".");
  if (kind.has_conditions) column("READY", "", "Status of the Ready condition.");
  column("AGE", "", "Time since the object was created.");
  Json rows = Json::array();
  for (const auto& obj : items) {
    Json cells = Json::array();
    cells.push_back(obj["metadata"].value("name", ""));
    for (const auto& c : kind.columns) {
      const Json* v = At(obj, c.path);
      // An amount "10" with unit "Gi" reads "10Gi"; a value that is no object leaves the cell
      // empty.
      if (c.format == "size") {
        cells.push_back(v != nullptr && v->is_object() ? CellText(At(*v, "amount")) + CellText(At(*v, "unit")) : "");
      } else {
        cells.push_back(CellText(v));
      }
    }
    // Same condition as for the READY column above, so cells and columns stay aligned. Without a
    // Ready condition the cell is empty.
    if (kind.has_conditions) {
      std::string ready;
      if (const Json* conds = At(obj, "status.conditions"); conds != nullptr && conds->is_array()) {
        for (const auto& c : *conds) {
          if (c.is_object() && c.value("type", "") == "Ready") {
            ready = c.value("status", "");
            break;
          }
        }
      }
      cells.push_back(ready);
    }
    cells.push_back(HumanAge(SecondsSince(obj["metadata"].value("creationTimestamp", ""))));
    Json row{{"cells", cells}};
    if (include == "Object") {
      row["object"] = obj;
    } else if (include != "None") {
      row["object"] = {
          {"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", obj["metadata"]}};
    }
    rows.push_back(std::move(row));
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", std::to_string(rv)}}},
          {"columnDefinitions", columns},
          {"rows", rows}};
}

}  // namespace orbika::fakes
