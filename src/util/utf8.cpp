/*
 * Decodes UTF-8 strictly, one sequence at a time; length and count both go through DecodeRune, so
 * the three agree on what is valid.
 */
#include "util/utf8.h"

namespace orbika::util {

size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  uint32_t min;
  // 0xc0 and 0xc1 could only begin overlong forms, and 0x80 to 0xbf are continuation bytes, so
  // none of them may lead.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = byte(i + k);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  // The bytes e0 80 80 give v = 0, below min 0x800, so they are overlong; ed a0 80 gives the
  // surrogate 0xd800.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  uint32_t cp;
  return DecodeRune(s, i, &cp);
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = Utf8SequenceLength(s, i);
    // An invalid byte has length 0, so stepping by 1 keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace orbika::util
