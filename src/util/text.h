#pragma once
// Text helpers for the words of files, headers and arguments: trimming a given
// set of characters, splitting on one separator, and base-10 integers read
// strictly (the whole text, no blanks, no other base).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbika::util {

// `s` without the characters of `chars` at its start, at its end, or at both.
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
std::string_view Trim(std::string_view s, std::string_view chars);

// The pieces of `s` between the separators, empty ones included: "a//b" is
// {"a", "", "b"} and "" is {""}.
std::vector<std::string> Split(std::string_view s, char sep);

// Whether a leading '+' is taken by ParseInt64 ('-' always is).
enum class PlusSign { kRefused, kAllowed };

// The base-10 integer that is the whole of `text`: an optional sign, then one
// or more ASCII digits and nothing else. nullopt for anything else, and for a
// value that does not fit in 64 bits.
std::optional<int64_t> ParseInt64(std::string_view text, PlusSign plus = PlusSign::kRefused);

}  // namespace orbika::util
