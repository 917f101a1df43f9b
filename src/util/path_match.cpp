#include "util/path_match.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace orbika::util {
namespace {

Error BadPattern() { return Error("syntax error in pattern"); }

// An invalid byte of a name becomes a value above every code point, so that
// only '?' or a negated class takes it.
constexpr uint32_t kInvalidByteBase = 0x110000;

struct Char {
  uint32_t value = 0;
  size_t size = 0;
};

Char NextChar(std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = DecodeRune(s, i, &cp);
  if (n == 0) return {kInvalidByteBase + static_cast<unsigned char>(s[i]), 1};
  return {cp, n};
}

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  char literal = 0;
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;

  bool ClassHas(uint32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
    return in != negated;
  }
};

// One end of a class range at pattern[i] (escape resolved); advances i. A
// class always goes on after it (at least its closing bracket).
Result<uint32_t> ClassChar(std::string_view pattern, size_t& i) {
  if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return BadPattern();
  if (pattern[i] == '\\' && ++i >= pattern.size()) return BadPattern();
  uint32_t cp = 0;
  const size_t n = DecodeRune(pattern, i, &cp);
  if (n == 0) return BadPattern();
  i += n;
  if (i >= pattern.size()) return BadPattern();
  return cp;
}

// The whole pattern is parsed before any matching, so a malformed part is
// reported whatever the name.
Result<std::vector<Token>> Parse(std::string_view pattern) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < pattern.size();) {
    Token token;
    const char c = pattern[i];
    if (c == '*') {
      ++i;
      token.kind = Token::kStar;
      if (!tokens.empty() && tokens.back().kind == Token::kStar) continue;
    } else if (c == '?') {
      ++i;
      token.kind = Token::kAny;
    } else if (c == '\\') {
      if (++i >= pattern.size()) return BadPattern();
      token.literal = pattern[i++];
    } else if (c == '[') {
      ++i;
      token.kind = Token::kClass;
      if (i < pattern.size() && pattern[i] == '^') {
        token.negated = true;
        ++i;
      }
      do {
        auto lo = ClassChar(pattern, i);
        if (!lo) return lo.error();
        uint32_t hi = *lo;
        if (pattern[i] == '-') {
          auto end = ClassChar(pattern, ++i);
          if (!end) return end.error();
          hi = *end;
        }
        token.ranges.emplace_back(*lo, hi);
      } while (pattern[i] != ']');
      ++i;
    } else {
      token.literal = c;
      ++i;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

Result<bool> MatchPathPattern(std::string_view pattern, std::string_view name) {
  auto parsed = Parse(pattern);
  if (!parsed) return parsed.error();
  const std::vector<Token>& tokens = *parsed;
  // matches[t * width + n]: tokens[t:] match name[n:]. Filled from the ends
  // backwards so every star tries every split once (no exponential
  // backtracking). Only positions at character starts are ever read.
  const size_t width = name.size() + 1;
  std::vector<char> matches((tokens.size() + 1) * width, 0);
  matches[tokens.size() * width + name.size()] = 1;
  for (size_t t = tokens.size(); t-- > 0;) {
    const Token& token = tokens[t];
    for (size_t n = name.size() + 1; n-- > 0;) {
      bool ok = false;
      if (token.kind == Token::kStar) {
        ok = matches[(t + 1) * width + n] != 0;
        if (!ok && n < name.size() && name[n] != '/') {
          const Char c = NextChar(name, n);
          ok = matches[t * width + n + c.size] != 0;
        }
      } else if (n < name.size()) {
        const Char c = NextChar(name, n);
        switch (token.kind) {
          case Token::kLiteral:
            ok = name[n] == token.literal && matches[(t + 1) * width + n + 1] != 0;
            break;
          case Token::kAny:
            ok = name[n] != '/' && matches[(t + 1) * width + n + c.size] != 0;
            break;
          default:
            ok = token.ClassHas(c.value) && matches[(t + 1) * width + n + c.size] != 0;
            break;
        }
      }
      matches[t * width + n] = ok ? 1 : 0;
    }
  }
  return matches[0] != 0;
}

}  // namespace orbika::util
