#pragma once
// Text encodings used by the login flows: base64 (standard and URL-safe),
// URL query escaping and form encoding, and double-quoted, escaped strings for
// error messages.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/quote.h"

namespace orbika::auth {

// Standard base64 with '=' padding.
std::string Base64Encode(std::string_view data);
// URL-safe base64 without padding.
std::string Base64UrlEncode(std::string_view data);
// Decodes URL-safe base64; padding is accepted but not required. Nullopt on
// any character outside the alphabet or an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Query escaping: unreserved characters (A-Z a-z 0-9 - _ . ~) stay, a space
// becomes '+', every other byte becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view text);
// Reverses QueryEscape ('+' is a space). Nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

using FormValues = std::vector<std::pair<std::string, std::string>>;
// "k1=v1&k2=v2", escaped, sorted by key (stable for equal keys).
std::string FormEncode(FormValues values);
// Parses "k1=v1&k2=v2"; pairs that do not decode are skipped.
FormValues FormDecode(std::string_view text);

using util::Quote;
// ["a" "b"]: each element quoted, separated by spaces, in brackets.
std::string QuoteList(const std::vector<std::string>& items);

}  // namespace orbika::auth
