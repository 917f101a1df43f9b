#pragma once
// The JSON form of one log entry, as `logs read --json` and `logs tail --json`
// print it. Kept apart from the commands so it needs nothing but the entry
// and the printer.

#include <nlohmann/json.hpp>
#include <string>

#include "console/printer.h"
#include "logs/logging_client.h"

namespace orbika::commands::logs {

// One entry: fields in the schema's order under their schema names, fields
// holding their default value left out, labels as an object with sorted keys.
nlohmann::ordered_json EntryValue(const orbika::logs::LogEntry& entry);

// How each entry is printed: a document of its own, bare, two-space
// indentation, keys in EntryValue's order, markup characters as they are.
inline const console::PrintOptions kEntryForm = {
    .envelope = false, .indent = "  ", .sort_keys = false, .escape_html = false};

// One entry's document as printed, without the line feed after it.
std::string EntryJson(const orbika::logs::LogEntry& entry);

}  // namespace orbika::commands::logs
