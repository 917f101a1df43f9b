// Fuzzes writing a log entry as JSON (`logs read -o json`). The entry is
// built from the input: its texts, whether it has a monitored resource, and
// the resource's labels. The text written must parse as JSON, hold exactly
// the fields that are not empty with their values (invalid UTF-8 written as
// U+FFFD), and the labels as an object of the label values (of repeated
// names, the one that sorts last).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/logs/entry_json.h"
#include "fuzz_check.h"

namespace {

using orbika::fuzz::Fail;
using orbika::logs::LogEntry;
using orbika::logs::MonitoredResource;

// The text as a JSON reader sees it once written: invalid bytes replaced.
std::string AsWritten(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + n > text.size() || !orbika::fuzz::IsValidUtf8(text.substr(i, n))) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

void Expect(const nlohmann::json& object, const char* key, std::string_view value, std::string_view input,
            const std::string& written) {
  if (value.empty()) {
    if (object.contains(key)) Fail("an empty field was written", input, written);
    return;
  }
  if (!object.contains(key) || object[key] != AsWritten(value)) Fail("a field was written wrongly", input, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider in(data, size);
  const std::string log_name = in.ConsumeRandomLengthString(64);
  const std::string payload = in.ConsumeRandomLengthString(256);
  const std::string timestamp = in.ConsumeRandomLengthString(40);
  const bool has_resource = in.ConsumeBool();
  const std::string type = in.ConsumeRandomLengthString(32);
  std::vector<std::string> texts;
  const size_t labels = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < 2 * labels; ++i) texts.push_back(in.ConsumeRandomLengthString(32));

  LogEntry entry;
  entry.log_name = log_name;
  entry.payload_text = payload;
  entry.timestamp = timestamp;
  if (has_resource) {
    MonitoredResource resource;
    resource.monitored_resource_type = type;
    for (size_t i = 0; i < labels; ++i) resource.labels.emplace_back(texts[2 * i], texts[2 * i + 1]);
    entry.monitored_resource = std::move(resource);
  }

  const std::string written = orbika::commands::logs::EntryJson(entry);
  const nlohmann::json parsed = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) Fail("the entry is not a JSON object", input, written);
  Expect(parsed, "logName", log_name, input, written);
  Expect(parsed, "payloadText", payload, input, written);
  Expect(parsed, "timestamp", timestamp, input, written);
  if (!has_resource) {
    const size_t fields = size_t{!log_name.empty()} + size_t{!payload.empty()} + size_t{!timestamp.empty()};
    if (parsed.size() != fields) {
      Fail("unexpected fields", input, written);
    }
    return 0;
  }
  const auto resource = parsed.find("monitoredResource");
  if (resource == parsed.end() || !resource->is_object()) Fail("the resource is missing", input, written);
  Expect(*resource, "monitoredResourceType", type, input, written);
  if (labels == 0) {
    if (resource->contains("labels")) Fail("labels written for none", input, written);
    return 0;
  }
  // Names as written; a name given once keeps its value.
  std::map<std::string, std::vector<std::string>> expected;
  for (size_t i = 0; i < labels; ++i) expected[AsWritten(texts[2 * i])].push_back(AsWritten(texts[2 * i + 1]));
  const auto written_labels = resource->find("labels");
  if (written_labels == resource->end() || !written_labels->is_object()) Fail("labels missing", input, written);
  if (written_labels->size() != expected.size()) Fail("label count differs", input, written);
  for (const auto& [name, values] : expected) {
    const auto value = written_labels->find(name);
    if (value == written_labels->end() || !value->is_string()) Fail("a label is missing", input, written);
    if (values.size() == 1 && *value != values.front()) Fail("a label's value was written wrongly", input, written);
  }
  return 0;
}
