#pragma once
// ASCII helpers for protocol words (header names, schemes, kinds): only ASCII
// letters and blanks are looked at, whatever the process locale, so UTF-8 text
// passes unchanged.

#include <string>
#include <string_view>

namespace orbika::util {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
inline std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace orbika::util
