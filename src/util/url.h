#pragma once
// A URI-reference splitter: ParseUrl breaks a URL (absolute or relative) into
// scheme, authority (user info and host), path, query and fragment, checking
// what must be well formed (percent escapes, the host's characters and port, no
// control characters). Errors read like
//   parse "http://x/%zz": invalid URL escape "%zz"
// with the input quoted as util::Quote does.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::util {

struct Url {
  std::string scheme;                   // lower-cased; empty for a relative reference
  std::string opaque;                   // the rest after "scheme:" when it does not start with "/"
  bool has_authority = false;           // "//" introduced an authority (possibly empty)
  std::optional<std::string> userinfo;  // as written, before "@", when present
  std::string host;                     // everything between "//" and the path, ":port" included (unescaped)
  std::string path;                     // as written (still percent-escaped)
  std::string raw_query;                // after "?", as written
  bool force_query = false;             // the URL ended in a lone "?"
  std::string fragment;                 // after "#", as written

  // The host without a port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the host's last ':' (empty if none).
  std::string Port() const;
  // The normal printed form: scheme, "//" and host when there is an authority,
  // the path with characters that must be escaped percent-encoded, "?query",
  // "#fragment".
  std::string String() const;
};

Result<Url> ParseUrl(std::string_view raw);

// Percent-encodes what may not stand in one path segment ("/", "?", "#",
// "%", blanks, non-ASCII bytes, ...), so that a name put into a request path
// stays one segment.
std::string PathEscape(std::string_view segment);

// Replaces every well-formed %XX escape by its byte ('+' stays '+'); a
// malformed escape is kept as written. Url::path decoded this way is the path
// the URL names.
std::string PercentDecode(std::string_view text);

}  // namespace orbika::util
