#pragma once
// Quote renders a string as a double-quoted literal the way user-facing
// messages quote values: printable UTF-8 is kept, '"' and '\' are
// backslash-escaped, control bytes use \a \b \f \n \r \t \v or \xNN, bytes that
// are not valid UTF-8 become \xNN and other non-printable code points \uNNNN or
// \UNNNNNNNN (lower-case hex).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbika::util {

std::string Quote(std::string_view s);

// The inverse of Quote for a double-quoted literal: its content with escapes
// resolved (\n, \", \xhh, \uhhhh, \Uhhhhhhhh, octal \ooo), invalid UTF-8 inside
// read as U+FFFD; nullopt when `text` is not exactly one such literal.
std::optional<std::string> Unquote(std::string_view text);

}  // namespace orbika::util
