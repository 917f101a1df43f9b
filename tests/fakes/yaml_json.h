#pragma once
// Reads one YAML document into JSON, resolving plain scalars the way YAML 1.2's
// core schema does (null, booleans, integers, floats; everything else and
// every quoted scalar is a string). JSON text is YAML, so it reads too.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::fakes {

util::Result<nlohmann::json> YamlToJson(std::string_view text);

}  // namespace orbika::fakes
