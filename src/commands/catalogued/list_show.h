#pragma once
// The reading verbs of generated kinds: the verbose report of `show` and the
// YAML form it is written in (its times and ages come from util/time.h). The
// commands themselves are added with AddGeneratedListCommand /
// AddGeneratedShowCommand (catalogued.h).

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "util/result.h"

namespace orbika::commands::catalogued {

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

// A JSON value as a YAML document in block style: two-space indentation,
// mapping keys sorted, "{}" / "[]" for empty containers, texts that would read
// back as another type (or need escapes) double-quoted; ends with a line feed.
std::string ToYaml(const nlohmann::json& value);

}  // namespace orbika::commands::catalogued
