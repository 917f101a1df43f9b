#pragma once
// The JSON envelope every command prints with --json: one object with
// "message", "result" and "returnCode", encoded with four-space indentation,
// sorted keys and HTML-safe escapes (util/json_encoder.h), followed by a line feed.
//
// Resource objects are reduced to one flat object: "name" (metadata.name),
// "resourceGroup" (metadata.namespace), then every key of "status", then every
// key of "spec"; later keys win on a clash. Objects that break the expected
// shape are reduced without failing: a missing or non-object "metadata",
// "status" or "spec" counts as empty, and a missing or non-text name or
// namespace gives "" (so "name" and "resourceGroup" are always present).

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace orbika::console {

// The flat form of one resource object (see above).
nlohmann::json ReduceObject(const nlohmann::json& object);

// The success envelope: "returnCode" "SUCCESS", "message" only when non-empty,
// and "result": as a list {"items": [reduced objects in order]} (an empty list
// gives an empty array); otherwise the first reduced object ({} when `objects`
// is empty).
nlohmann::json FormatStructuredOutput(const std::vector<nlohmann::json>& objects, std::string_view message,
                                      bool as_list);

// Prints FormatStructuredOutput. An encoding failure is returned as
// "error when marshalling object to json: <cause>" and nothing is printed.
util::Status PrintStructuredOutput(std::ostream& out, const std::vector<nlohmann::json>& objects,
                                   std::string_view message, bool as_list);

// Prints {"message": message, "returnCode": "SUCCESS"}; "message" is present
// even when empty.
util::Status PrintStructuredOutputSuccess(std::ostream& out, std::string_view message);

// Prints {"message": <error text>, "returnCode": return_code}; without an error
// the "message" key is left out.
util::Status PrintStructuredOutputError(std::ostream& out, const std::optional<util::Error>& error,
                                        std::string_view return_code);

// Encodes `envelope` as above and writes it, with a trailing line feed unless
// `line_feed` is false; the encoding error, if any, is returned unchanged and
// nothing is written.
util::Status PrintEnvelope(std::ostream& out, const nlohmann::json& envelope, bool line_feed = true);

}  // namespace orbika::console
