#pragma once
// The reading verbs of generated kinds: the verbose report of `show` and the
// time and YAML forms it is made of. The commands themselves are added with
// AddGeneratedListCommand / AddGeneratedShowCommand (generated.h).

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::commands::generated {

// The human-readable report of one object in generic form: name, resource
// group, creation (and deletion) time with ages, then the sections Metadata,
// Conditions, Status and Spec, each under a 40-character "== Title ===..."
// heading with its body as YAML. "metadata", "status" and "spec" must be
// objects when present (absent counts as empty), "conditions" a list of
// objects. Ages are taken against `now`; the one-argument form reads the clock
// once.
util::Result<std::string> FormatVerboseShowOutput(const nlohmann::json& object);
util::Result<std::string> FormatVerboseShowOutput(const nlohmann::json& object,
                                                  std::chrono::system_clock::time_point now);

// A point in time read from RFC 3339 text, with the zone offset it was given in.
struct Timestamp {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;           // 0..999999999
  std::int32_t offset_seconds = 0;  // east of UTC
};

// Parses "2024-05-01T10:00:00Z", "2024-05-01T12:00:00.5+02:00", ...; errors
// read `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot parse
// "<rest>" as "<element>"`, or name the field out of range.
util::Result<Timestamp> ParseRfc3339(std::string_view text);

// "2024-05-01 10:00:00 +0000 UTC": date and time in the given zone, fractional
// seconds only when non-zero (trailing zeros dropped), the offset, and the
// zone's name ("UTC" for offset zero, else the offset again).
std::string FormatTimestamp(const Timestamp& t);

// `now - t` rounded to whole seconds (halves away from zero) as "50h3m2s",
// "5m0s", "45s", "0s", with a minus sign when `t` lies in the future.
std::string FormatAge(const Timestamp& t, std::chrono::system_clock::time_point now);

// A JSON value as a YAML document in block style: two-space indentation,
// mapping keys sorted, "{}" / "[]" for empty containers, texts that would read
// back as another type (or need escapes) double-quoted; ends with a line feed.
std::string ToYaml(const nlohmann::json& value);

}  // namespace orbika::commands::generated
