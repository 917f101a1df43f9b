#pragma once
// ASCII case folding for protocol words (header names, schemes, kinds): only
// A-Z change, whatever the process locale, so UTF-8 text passes unchanged.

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

}  // namespace orbika::util
