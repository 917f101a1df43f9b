#pragma once
// The yes/no confirmation asked before destructive actions.

#include <istream>
#include <ostream>
#include <string_view>

#include "util/context.h"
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
// An interrupt (the cancellation of `ctx`) ends the wait with the
// cancellation error.
util::Status AskConfirm(const util::Context& ctx, std::ostream& out, std::ostream& err, std::istream& in,
                        std::string_view prompt);

// Reads one line, line feed included, from `in`. Input that ends before a line
// feed fails with "EOF". When `in` is the process's standard input the wait
// also ends, with the cancellation error, when `ctx` is cancelled.
util::Result<std::string> ReadLine(const util::Context& ctx, std::istream& in);

}  // namespace orbika::console
