#include "commands/logs/entry_json.h"

#include <algorithm>
#include <string_view>

#include "util/json_encoder.h"

namespace orbika::commands::logs {
namespace {

void AppendField(std::string& out, std::string_view indent, std::string_view name, std::string_view value,
                 bool& first) {
  if (value.empty()) return;
  out += first ? "\n" : ",\n";
  first = false;
  out += indent;
  util::AppendJsonString(out, name, false);
  out += ": ";
  util::AppendJsonString(out, value, false);
}

}  // namespace

std::string EntryJson(const orbika::logs::LogEntry& entry) {
  std::string out = "{";
  bool first = true;
  AppendField(out, "  ", "logName", entry.log_name, first);
  AppendField(out, "  ", "payloadText", entry.payload_text, first);
  AppendField(out, "  ", "timestamp", entry.timestamp, first);
  if (entry.monitored_resource) {
    const auto& resource = *entry.monitored_resource;
    out += first ? "\n" : ",\n";
    first = false;
    out += "  \"monitoredResource\": {";
    bool inner_first = true;
    AppendField(out, "    ", "monitoredResourceType", resource.monitored_resource_type, inner_first);
    if (!resource.labels.empty()) {
      auto labels = resource.labels;
      std::sort(labels.begin(), labels.end());
      out += inner_first ? "\n" : ",\n";
      inner_first = false;
      out += "    \"labels\": {";
      for (size_t i = 0; i < labels.size(); ++i) {
        out += i == 0 ? "\n      " : ",\n      ";
        util::AppendJsonString(out, labels[i].first, false);
        out += ": ";
        util::AppendJsonString(out, labels[i].second, false);
      }
      out += "\n    }";
    }
    out += inner_first ? "}" : "\n  }";
  }
  out += first ? "}" : "\n}";
  return out;
}

}  // namespace orbika::commands::logs
