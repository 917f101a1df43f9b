#include "util/utf8.h"

#include <cstdint>

#include "util/quote.h"

namespace orbika::util {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  uint32_t cp;
  return util::DecodeRune(s, i, &cp);
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = Utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace orbika::util
