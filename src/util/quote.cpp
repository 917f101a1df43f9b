/*
 * Converts text to a double-quoted literal and back. Quote walks its input one code point at a
 * time and keeps or escapes each; Unquote walks between the quotes and gives nullopt at the first
 * thing it does not accept, dropping what it had collected. Both step over invalid UTF-8 one byte
 * at a time. A byte that Quote wrote as \xNN comes back as that byte, while a raw invalid byte
 * inside a literal comes back as U+FFFD.
 */
#include "util/quote.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/ascii.h"
#include "util/utf8.h"

namespace orbika::util {

std::string Quote(std::string_view s) {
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
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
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
    const size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // fmt carries the Unicode printability tables (letters, marks, numbers,
    // punctuation, symbols; not controls, format characters, separators other
    // than the ASCII space, private use or unassigned code points), which is
    // exactly the set that may stay unescaped.
    if (fmt::detail::is_printable(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; the callers see to that. For 0xE9 the
// two-byte branch gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<std::string> Unquote(std::string_view text) {
  // The size test comes first: a lone quote mark would otherwise count as both the opening and the
  // closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  const size_t end = text.size() - 1;
  std::string out;
  size_t i = 1;
  while (i < end) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A bare quote here means the literal ended early. A raw line feed is refused too, while other
    // raw control bytes pass.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      uint32_t cp = 0;
      const size_t n = DecodeRune(text, i, &cp);
      if (n == 0) {
        AppendUtf8(out, 0xFFFD);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    // A backslash just before the closing quote escapes it: unterminated.
    if (i + 1 >= end) return std::nullopt;
    const char escape = text[i + 1];
    i += 2;
    // Escapes that stand for one character.
    constexpr std::string_view kEscaped = "abfnrtv\\\"";
    // Matched to kEscaped by position, so both strings must change together: 'n' is at index 3
    // there and the line feed at index 3 here.
    constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
    if (const size_t simple = kEscaped.find(escape); simple != std::string_view::npos) {
      out += kMeaning[simple];
      continue;
    }
    switch (escape) {
      case 'x':
      case 'u':
      case 'U': {
        const size_t digits = escape == 'x' ? 2 : escape == 'u' ? 4 : 8;
        if (i + digits > end) return std::nullopt;
        uint32_t value = 0;
        for (size_t k = 0; k < digits; ++k) {
          const int digit = HexDigitValue(text[i + k]);
          if (digit < 0) return std::nullopt;
          value = value * 16 + static_cast<uint32_t>(digit);
        }
        i += digits;
        if (escape == 'x') {
          out += static_cast<char>(value);
        } else {
          // Surrogates are refused even when written as a pair, since each escape is judged alone.
          if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
          AppendUtf8(out, value);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Octal escapes take exactly three digits, the first already read as the escape character:
        // \101 goes 1, 8, 65, while \0 alone before the closing quote is refused.
        if (i + 2 > end) return std::nullopt;
        uint32_t value = static_cast<uint32_t>(escape - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char digit = text[i + k];
          if (digit < '0' || digit > '7') return std::nullopt;
          value = value * 8 + static_cast<uint32_t>(digit - '0');
        }
        // \377 is 255, the largest value that fits a byte; \400 is 256.
        if (value > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(value);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace orbika::util
