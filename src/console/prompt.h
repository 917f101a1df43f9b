#pragma once
// The yes/no confirmation asked before destructive actions.

#include <istream>
#include <ostream>
#include <string_view>

#include "util/result.h"

namespace orbika::console {

// Prints `prompt` and a line feed to `out`, then reads up to three lines from
// `in`: "y" (any case) answers yes, "n" answers no, anything else (an empty
// line, "yes", " y", a line ending in a carriage return) is asked again after
// "Please enter Y or N" on `err`. Input that ends before a line feed, even
// after some characters, reports "Error reading input: EOF" on `err` and
// answers no; three unusable answers report "Maximum attempts reached" and
// answer no. Yes returns success; no returns the error "canceled" (an
// ordinary failure, not an interruption).
util::Status AskConfirm(std::ostream& out, std::ostream& err, std::istream& in, std::string_view prompt);

}  // namespace orbika::console
