#pragma once
// Tables for people.
//
// PrintTable renders a server-side table without a frame: a header line of
// the column names, a divider of dashes, then the rows. Cells are split at
// line feeds and every line is trimmed; a column is as wide as its widest
// line in terminal columns (colour escape sequences count zero, wide East
// Asian characters two). Each content line is one blank, the cells padded to
// their column widths and separated by three blanks, and one closing blank;
// the divider holds, per column, width+2 dashes separated by single blanks.
// A row with fewer cells than columns is filled with empty cells; cells beyond
// the last column get columns of their own with an empty header. A table
// without any column or cell prints nothing.
//
// PrintSimpleTableTo prints tab-separated lines aligned as columns: every
// column as wide as its widest cell (in code points) plus two blanks, the
// last cell of a line unpadded, then the headers, a dash underline per header,
// and one line per row.

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orbika::console {

struct TableColumn {
  std::string name;
  std::string type;    // as given by the server ("string", "integer", "date", ...)
  std::string format;  // as given by the server ("name", ...)
  std::string description;
  int priority = 0;  // every column is printed, whatever its priority
};

struct Table {
  std::vector<TableColumn> columns;
  std::vector<std::vector<nlohmann::json>> rows;  // cell values, one per column
};

// The plain text of one cell value: text unchanged, null empty, integers in
// decimal, booleans true/false, floats as FormatFloatShortest, objects and
// arrays as their compact JSON text.
std::string CellText(const nlohmann::json& value);

// Columns a line takes on a terminal: East Asian wide characters count two,
// ESC [ ... <final byte> sequences and other zero-width characters nothing,
// and each invalid UTF-8 byte one.
size_t DisplayWidth(std::string_view text);

void PrintTable(std::ostream& out, const Table& table);

void PrintSimpleTableTo(std::ostream& out, const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace orbika::console
