/*
 * Turns a log entry into JSON in two steps: EntryValue builds an ordered object, and EntryJson
 * prints it to a string. Key order comes from the order of insertion, so moving a statement in
 * EntryValue changes the output.
 */
#include "commands/logs/entry_json.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace orbika::commands::logs {
namespace {

// Leaves the key out altogether for an empty text, instead of writing "".
void SetIfGiven(nlohmann::ordered_json& object, const char* name, std::string_view value) {
  if (!value.empty()) object[name] = std::string(value);
}

}  // namespace

nlohmann::ordered_json EntryValue(const orbika::logs::LogEntry& entry) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  SetIfGiven(value, "logName", entry.log_name);
  SetIfGiven(value, "payloadText", entry.payload_text);
  SetIfGiven(value, "timestamp", entry.timestamp);
  if (entry.monitored_resource) {
    const auto& resource = *entry.monitored_resource;
    nlohmann::ordered_json shown = nlohmann::ordered_json::object();
    SetIfGiven(shown, "monitoredResourceType", resource.monitored_resource_type);
    if (!resource.labels.empty()) {
      // The message's map holds each key once.
      auto labels = resource.labels;
      // Sorting works on a copy, as the entry is const, and must precede the insertions because
      // ordered_json keeps their order.
      std::sort(labels.begin(), labels.end());
      nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
      for (const auto& [key, text] : labels) sorted[std::string(key)] = std::string(text);
      shown["labels"] = std::move(sorted);
    }
    // A resource that is present but has no type or labels still appears, as an empty object.
    value["monitoredResource"] = std::move(shown);
  }
  return value;
}

std::string EntryJson(const orbika::logs::LogEntry& entry) {
  console::PrintOptions form = kEntryForm;
  form.line_feed = false;
  std::ostringstream out;
  // Texts only: their encoding cannot fail.
  (void)console::PrintJson(out, EntryValue(entry), form);
  return out.str();
}

}  // namespace orbika::commands::logs
