/*
 * Checks the JSON text that EntryJson writes for a log entry: exact strings pin down field order,
 * indentation and omitted fields, and parsing the text back proves the escaping.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/logs/logs.h"

namespace orbika::commands::logs {
namespace {

using orbika::logs::LogEntry;
using orbika::logs::MonitoredResource;

TEST(EntryJsonTest, FullEntryInSchemaOrderWithSortedLabels) {
  LogEntry entry;
  entry.log_name = "app";
  entry.payload_text = "hello";
  entry.timestamp = "2026-12-15T10:00:00Z";
  // The labels go in with zone first and must come out sorted by key, while the entry's own fields
  // keep their fixed order.
  entry.monitored_resource = MonitoredResource{"vm", {{"zone", "b"}, {"name", "web"}}};
  EXPECT_EQ(EntryJson(entry), R"({
  "logName": "app",
  "payloadText": "hello",
  "timestamp": "2026-12-15T10:00:00Z",
  "monitoredResource": {
    "monitoredResourceType": "vm",
    "labels": {
      "name": "web",
      "zone": "b"
    }
  }
})");
}

TEST(EntryJsonTest, DefaultValuesAreLeftOut) {
  struct Case {
    const char* name;
    LogEntry entry;
    const char* want;
  };
  LogEntry only_payload;
  only_payload.payload_text = "x";
  LogEntry empty_resource;
  // A resource that is set but empty still prints as {}, unlike one that was not set at all. Its
  // empty type is left out even when labels are present.
  empty_resource.monitored_resource = MonitoredResource{};
  LogEntry labels_only;
  labels_only.monitored_resource = MonitoredResource{"", {{"k", "v"}}};
  const Case cases[] = {
      {"nothing set", LogEntry{}, "{}"},
      {"no resource", only_payload, "{\n  \"payloadText\": \"x\"\n}"},
      {"empty resource", empty_resource, "{\n  \"monitoredResource\": {}\n}"},
      {"labels without type", labels_only,
       "{\n  \"monitoredResource\": {\n    \"labels\": {\n      \"k\": \"v\"\n    }\n  }\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryJson(c.entry), c.want) << c.name;
}

TEST(EntryJsonTest, TextsAreEscapedAndParseBack) {
  LogEntry entry;
  // JSON does not allow a raw line feed, tab or \x01 inside a string, so parse would throw and
  // fail the test if one of them were written unescaped.
  entry.payload_text = "quote \" backslash \\ tab \t line\n <b>&é\x01";
  entry.monitored_resource = MonitoredResource{"t", {{"a\"b", "c\nd"}}};
  auto parsed = nlohmann::json::parse(EntryJson(entry));
  EXPECT_EQ(parsed["payloadText"], "quote \" backslash \\ tab \t line\n <b>&é\x01");
  EXPECT_EQ(parsed["monitoredResource"]["labels"]["a\"b"], "c\nd");
  // Markup characters are written as they are, not as \u escapes.
  EXPECT_NE(EntryJson(entry).find("<b>&"), std::string::npos);
}

}  // namespace
}  // namespace orbika::commands::logs
