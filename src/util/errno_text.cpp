/*
 * Lowers a leading capital in strerror's text only when the second character is not a capital too.
 */
#include "util/errno_text.h"

#include <cstring>

namespace orbika::util {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace orbika::util
