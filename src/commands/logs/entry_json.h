#pragma once
// The JSON form of one log entry, as `logs read -o json` and `logs tail -o
// json` print it. Kept apart from the commands so it needs nothing but the
// entry and the JSON encoder.

#include <string>

#include "logs/logging_client.h"

namespace orbika::commands::logs {

// One entry as a JSON document of its own: two-space indentation, fields in
// the schema's order under their schema names, fields holding their default
// value left out, labels as an object with sorted keys; no trailing newline.
std::string EntryJson(const orbika::logs::LogEntry& entry);

}  // namespace orbika::commands::logs
