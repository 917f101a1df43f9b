/*
 * Builds the console's table from the server's by copying five fields of each column definition in
 * order and taking the rows over whole, unconverted.
 */
#include "commands/base/server_table.h"

namespace orbika::commands {

console::Table PrintableTable(const kube::ServerTable& table) {
  console::Table printable;
  printable.columns.reserve(table.columns.size());
  for (const kube::TableColumnDefinition& column : table.columns) {
    printable.columns.push_back({column.name, column.type, column.format, column.description, column.priority});
  }
  printable.rows = table.rows;
  return printable;
}

}  // namespace orbika::commands
