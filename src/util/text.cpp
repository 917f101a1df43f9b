/*
 * Trims and splits text and reads whole decimal integers. The trimming functions return views into
 * the caller's buffer, valid only as long as it is, while Split copies each piece into a string of
 * its own.
 */
#include "util/text.h"

#include <charconv>
#include <system_error>

namespace orbika::util {

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const size_t begin = s.find_first_not_of(chars);
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    // pos + 1 may equal s.size(), which find and substr both accept: "a/" split on '/' gives "a"
    // and then "" before returning.
    start = pos + 1;
  }
}

std::optional<int64_t> ParseInt64(std::string_view text, PlusSign plus) {
  // from_chars takes a '-' of its own but no '+'; after a '+' a second sign
  // must not slip through as the number's own.
  if (plus == PlusSign::kAllowed && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 without an error and
  // only the at != end test refuses it.
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace orbika::util
