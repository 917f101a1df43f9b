/*
 * Keeps text from outside within bounds and words sizes for messages, in plain functions that
 * share no state. Excerpt leaves the choice of the cut to ExcerptLength, and CheckJsonDepth turns
 * the early stop of JsonDepth into an error. Both scans work on single bytes and build no tree.
 */
#include "util/bounds.h"

#include <fmt/format.h>

namespace orbika::util {

size_t ExcerptLength(std::string_view body, size_t limit) {
  if (body.size() <= limit) return body.size();
  size_t cut = limit;
  // Back up over continuation bytes to the start of the sequence that the
  // cut would split, unless that sequence ends exactly at the cut.
  size_t start = cut;
  while (start > 0 && (static_cast<unsigned char>(body[start]) & 0xC0) == 0x80) --start;
  // For "abc" and a two-byte character with limit 4, start backs up to 3; 3 + 2 passes 4, so the
  // cut becomes 3.
  if (start < cut) {
    const auto lead = static_cast<unsigned char>(body[start]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start + length > cut) cut = start;
  }
  return cut;
}

std::string Excerpt(std::string_view body, size_t limit) {
  const size_t cut = ExcerptLength(body, limit);
  if (cut == body.size()) return std::string(body);
  return fmt::format("{}... ({} bytes)", body.substr(0, cut), body.size());
}

int JsonDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take depth below zero, or later openings would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Status CheckJsonDepth(std::string_view text, int limit) {
  if (JsonDepth(text, limit) > limit) {
    return Error(fmt::format("JSON document nests deeper than {} levels", limit));
  }
  return Ok();
}

// Uses a unit only when it divides the count exactly: 1536 stays "1536 bytes".
std::string ByteSize(int64_t bytes) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = 1024 * kKiB;
  constexpr int64_t kGiB = 1024 * kMiB;
  if (bytes >= kGiB && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace orbika::util
