#pragma once
// How the end of one command becomes what the program prints last and the
// status it exits with; the same for the program and for the tests that run
// the command tree in their own process.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "util/result.h"

namespace orbika::commands {

// The command tree could not be built (its message goes to standard error).
inline constexpr int kExitTreeFailed = 1;
// Ctrl-C: the command was cancelled.
inline constexpr int kExitInterrupted = 130;
// Every other failure.
inline constexpr int kExitError = 255;
// A command ended by a stop signal exits as shells report a process the
// signal killed: 128 plus its number (130 for SIGINT, 143 for SIGTERM).
inline constexpr int kExitSignalBase = 128;

// Pushes out what is still buffered for standard output; the text of the
// first failure to write it, or nothing when all of it was written.
using FlushOutput = std::function<std::optional<std::string>()>;

// Prints what is left to print of a command that ended with `status` (run
// with `args`; `stop_signal` is the stop signal that ended it, 0 for none)
// and returns the exit status. A command a signal stopped prints nothing; a
// cancelled one neither; a folder job that reported its failures itself
// adds nothing; with --json the error is a JSON envelope on `out`, unless
// standard output cannot be written, and then, as without --json, its
// message is a line on `err`. A failure to write standard output is an
// error of the command like any other.
int FinishCommand(const util::Status& status, const std::vector<std::string>& args, int stop_signal, std::ostream& out,
                  std::ostream& err, const FlushOutput& flush);

}  // namespace orbika::commands
