#pragma once
// The control plane's server-rendered tables, printed as the console's tables.

#include "console/table.h"
#include "kube/table.h"

namespace orbika::commands {

// The same columns, in the same order, and the same cells.
console::Table PrintableTable(const kube::ServerTable& table);

}  // namespace orbika::commands
