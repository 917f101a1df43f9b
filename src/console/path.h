#pragma once
// Expansion of user-written paths (configuration and file flags).

#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::console {

// A leading "~" is replaced by the home directory ($HOME) and the two are
// joined as path components and cleaned ("~/a/../b/" -> "$HOME/b"; "~bob/x" ->
// "$HOME/bob/x": there is no lookup of other users). Without $HOME this fails
// with "could not determine user home dir: $HOME is not defined".
//
// Then environment references are replaced by their values (empty when unset):
// $NAME (the longest run of ASCII letters, digits and underscores), ${NAME},
// and the one-character names $0..$9, $*, $#, $$, $@, $!, $?, $- (also in
// braces). A "$" followed by nothing that starts a name stays; "${}" and an
// unclosed "${" are dropped ("${" alone loses the "$" and the "{" only).
// Paths that do not start with "~" are not cleaned.
util::Result<std::string> ExpandPath(std::string_view path);

// Lexical clean-up of a slash-separated path: repeated slashes, "." and ".."
// resolved, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);

// The environment substitution step of ExpandPath on its own.
std::string ExpandEnv(std::string_view text);

}  // namespace orbika::console
