#pragma once
// Shell file-name patterns matched against slash-separated names (object
// keys, paths).

#include <string_view>

#include "util/result.h"

namespace orbika::util {

// Whether the whole of `name` matches `pattern`:
//   *        any run of characters other than '/' (also none)
//   ?        any one character other than '/'
//   [...]    one character of the class: single characters and ranges lo-hi,
//            "[^...]" negates; '-' and ']' must be escaped to stand for
//            themselves; a range whose ends are reversed matches nothing
//   \c       the character c itself (also inside a class)
//   other    itself
// Characters are UTF-8 code points ('?' and classes take a whole code point;
// an invalid byte counts as one character). A malformed pattern (an unclosed
// or empty class, a range without an end, a trailing backslash, invalid UTF-8
// inside a class) is the error "syntax error in pattern", reported whatever
// the name, even when the name stops matching before the bad part.
Result<bool> MatchPathPattern(std::string_view pattern, std::string_view name);

}  // namespace orbika::util
