#include "util/yaml_scalar.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>

#include "util/ascii.h"
#include "util/utf8.h"

namespace orbika::util {

// A string may be written plain when no YAML reader can mistake it for
// anything but this string. The test is deliberately strict (ASCII only, no
// indicator at the start, no ": " or " #"); everything else is double-quoted.
bool YamlSafePlain(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) return false;
  }
  if (s.front() == ' ' || s.back() == ' ') return false;
  switch (s.front()) {
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    case '-':
      if (s.size() == 1 || s[1] == ' ') return false;
      break;
    default:
      break;
  }
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.back() == ':') return false;
  return true;
}

bool YamlResolvesToNonString(std::string_view s) {
  const std::string lower = AsciiLower(s);
  static constexpr std::string_view kWords[] = {"~", "null", "true", "false", "yes",  "no",    "on",    "off",
                                                "y", "n",    "<<",   "=",     ".inf", "-.inf", "+.inf", ".nan"};
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  // Numbers in any form a YAML 1.1 or 1.2 reader accepts (binary, octal,
  // hex, underscores, base 60, exponents), and dates.
  // Latin-1 matches byte by byte, whatever the text's encoding.
  static const RE2 kNumberOrDate(
      "[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*(:[0-5]?[0-9])*(\\.[0-9_]*)?([eE][-+]?[0-9]+)?|"
      "\\.[0-9_]+([eE][-+]?[0-9]+)?)|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \t].*)?",
      RE2::Latin1);
  return RE2::FullMatch(s, kNumberOrDate);
}

std::string YamlDoubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\0':
          out += "\\0";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case 0x1b:
          out += "\\e";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = util::DecodeRune(s, i, &cp);
    if (n == 0) {
      // Not UTF-8: YAML text cannot hold the byte itself.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      if (cp <= 0x9f) {
        out += fmt::format("\\x{:02x}", cp);
      } else if (cp == 0x2028) {
        out += "\\L";
      } else if (cp == 0x2029) {
        out += "\\P";
      } else if (cp == 0xfeff) {
        out += "\\ufeff";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

std::string YamlStringScalar(std::string_view s) {
  if (YamlSafePlain(s) && !YamlResolvesToNonString(s)) return std::string(s);
  return YamlDoubleQuoted(s);
}

}  // namespace orbika::util
