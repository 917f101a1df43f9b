// Fuzzes reading the control plane's `Table` answers and printing them.
//
// The first byte says whether the answer's type header is forced to
// Table/meta.k8s.io/v1 (so most inputs reach the columns and rows); the rest
// is the JSON text. A table that reads is printed: nothing for a table
// without columns and cells, else a header, a divider and at least one line
// per row, all lines equally wide on a terminal (when no cell holds an escape
// sequence, which may swallow what follows it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/base/server_table.h"
#include "console/table.h"
#include "fuzz_check.h"
#include "kube/table.h"

using orbika::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool force_header = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  if (force_header && doc.is_object()) {
    doc["kind"] = "Table";
    doc["apiVersion"] = "meta.k8s.io/v1";
  }
  auto table = orbika::kube::TableFromJson(doc);
  if (!table.ok()) {
    if (table.error().message().empty()) Fail("an error without a message", text);
    return 0;
  }

  std::ostringstream out;
  orbika::console::PrintTable(out, orbika::commands::PrintableTable(*table));
  const std::string printed = out.str();
  size_t columns = table->columns.size();
  for (const auto& row : table->rows) columns = std::max(columns, row.size());
  if (columns == 0) {
    if (!printed.empty()) Fail("a table without columns printed something", text, printed);
    return 0;
  }
  if (printed.empty() || printed.back() != '\n') Fail("a table does not end with a line feed", text, printed);

  std::vector<std::string_view> lines;
  std::string_view rest(printed.data(), printed.size() - 1);
  for (;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < table->rows.size() + 2) Fail("a table has fewer lines than rows", text, printed);
  if (printed.find('\x1b') != std::string::npos) return 0;
  const size_t width = orbika::console::DisplayWidth(lines[0]);
  for (std::string_view line : lines) {
    if (orbika::console::DisplayWidth(line) != width) Fail("the lines of a table differ in width", text, printed);
  }
  return 0;
}
