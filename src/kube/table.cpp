/*
 * Turns a parsed JSON answer into a ServerTable in one pass: first the identity of the document is
 * checked, then the column definitions and the rows are copied. The first malformed element ends
 * the pass with an error, so a caller gets a whole table or none.
 */
#include "kube/table.h"

#include <fmt/format.h>

#include "util/json_member.h"
#include "util/quote.h"

namespace orbika::kube {
namespace {}  // namespace

util::Result<ServerTable> TableFromJson(const nlohmann::json& doc) {
  if (!doc.is_object()) return util::Error("expected a Table answer, received a JSON value that is not an object");
  std::string kind = util::StringMember(doc, "kind");
  std::string api_version = util::StringMember(doc, "apiVersion");
  if (kind != "Table" || api_version != "meta.k8s.io/v1") {
    if (kind.empty()) return util::Error("expected a Table answer, received an object without a kind");
    return util::Error(
        fmt::format("expected a Table answer, received kind {} of {}", util::Quote(kind), util::Quote(api_version)));
  }
  ServerTable table;
  // A missing or non-array list leaves the columns empty without an error; the rows below are
  // treated the same way.
  if (auto it = doc.find("columnDefinitions"); it != doc.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) return util::Error("malformed Table: a column definition is not an object");
      TableColumnDefinition column;
      column.name = util::StringMember(c, "name");
      column.type = util::StringMember(c, "type");
      column.format = util::StringMember(c, "format");
      column.description = util::StringMember(c, "description");
      // A priority that is absent or not an integer, such as "1" in quotes, keeps the default 0.
      if (auto p = c.find("priority"); p != c.end() && p->is_number_integer()) column.priority = p->get<int>();
      table.columns.push_back(std::move(column));
    }
  }
  if (auto it = doc.find("rows"); it != doc.end() && it->is_array()) {
    for (const auto& r : *it) {
      auto cells = r.is_object() ? r.find("cells") : r.end();
      // The order matters: cells may be dereferenced only once it is known not to be the end.
      if (!r.is_object() || cells == r.end() || !cells->is_array()) {
        return util::Error("malformed Table: a row has no cells");
      }
      table.rows.emplace_back(cells->begin(), cells->end());
    }
  }
  return table;
}

}  // namespace orbika::kube
