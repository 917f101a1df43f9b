#pragma once
// The JSON answer of the bucket commands that report a result of their own
// (object listings, copies) rather than resource objects.

#include <nlohmann/json.hpp>
#include <ostream>

#include "util/result.h"

namespace orbika::commands::storage {

// Prints {"result": result, "returnCode": "SUCCESS"} with keys sorted at every
// level, four blanks of indentation per level and a closing line feed. An
// encoding failure gives "error when marshalling object to json: <cause>" and
// prints nothing.
util::Status PrintStructuredResult(std::ostream& out, const nlohmann::json& result);

}  // namespace orbika::commands::storage
