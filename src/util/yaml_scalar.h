#pragma once
// Writing a string as a YAML scalar that every YAML 1.1 or 1.2 reader reads
// back as that same string: plain when that is safe, else double-quoted.

#include <string>
#include <string_view>

namespace orbika::util {

// Whether the text may stand as a plain scalar (printable ASCII, no indicator
// at the start, no ": " or " #"), before the type check below.
bool YamlSafePlain(std::string_view s);
// Whether a plain scalar with this text would read back as something other
// than a string: null, a boolean, a number in any YAML form, a date, "<<".
bool YamlResolvesToNonString(std::string_view s);
// The text double-quoted with YAML escapes.
std::string YamlDoubleQuoted(std::string_view s);
// Plain when safe and unambiguous, else double-quoted.
std::string YamlStringScalar(std::string_view s);

}  // namespace orbika::util
