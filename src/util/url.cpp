/*
 * Splits a URL reference into its parts, prints it back, and escapes or decodes percent sequences.
 * ParseUrl cuts off the fragment and hands the rest to Split, which peels off scheme, query and
 * authority in that order and leaves the path. The host is stored unescaped, whereas user info,
 * path, query and fragment stay as written, so String has to treat a '%' in the host differently
 * from one in the path. Hostname and Port take the stored host apart again on demand.
 */
#include "util/url.h"

#include <fmt/format.h>

#include <cctype>

#include "util/ascii.h"
#include "util/quote.h"

namespace orbika::util {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

enum class Component { kHost, kPath, kFragment };

// Whether an ASCII byte may appear unescaped in the given component (for a
// host: in the URL as given; for a path or fragment: in the printed form).
bool AllowedUnescaped(unsigned char c, Component component) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
      return true;
    case '@':
    case '/':
      return component != Component::kHost;
    case '?':
      // In a path a bare '?' would start the query when read back, so it is escaped there; inside
      // a fragment it has no such meaning.
      return component == Component::kFragment;
    case '<':
    case '>':
    case '"':
      return component == Component::kHost;
    default:
      return false;
  }
}

std::string EscapeError(std::string_view s, size_t i) {
  // substr clips at the end of the text, so a cut-off escape such as "%4" is quoted as it stands.
  std::string_view bad = s.substr(i, 3);
  return fmt::format("invalid URL escape {}", Quote(bad));
}

// Checks the percent escapes of a path or fragment.
std::optional<std::string> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeError(s, i);
    i += 2;
  }
  return std::nullopt;
}

// Unescapes a host, refusing characters no host name can hold and escapes of
// plain ASCII other than "%25" (the IPv6 zone separator).
Result<std::string> UnescapeHost(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Error(EscapeError(s, i));
      // A first digit below 8 means an ASCII byte. "%41" is therefore refused, while "%C3" decodes
      // to the byte 0xC3 and "%25" to '%'.
      if (HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return Error(EscapeError(s, i));
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (c < 0x80 && !AllowedUnescaped(c, Component::kHost)) {
      return Error(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Takes the port with its colon. An empty port and a lone ":" both pass, and the number's size is
// not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The port is checked on the raw text, before unescaping. For a bracketed host it starts after the
// last ']', so the colons of "[::1]:80" are not mistaken for its separator. The result keeps
// brackets and port.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Error(fmt::format("invalid port {} after host", Quote(port)));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Error(fmt::format("invalid port {} after host", Quote(port)));
  }
  return UnescapeHost(host);
}

// '%' passes here because Split runs CheckEscapes on the same text next. '@' passes because Split
// cuts at the last one, which can leave earlier ones in the user info.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the error text of a URL that does not parse (without the "parse"
// prefix), filling `url` otherwise.
std::optional<std::string> Split(std::string_view rest, Url& url) {
  for (char c : rest) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "invalid control character in URL";
  }
  if (rest == "*") {
    url.path = "*";
    return std::nullopt;
  }

  // A scheme is letters, then letters, digits, '+', '-' or '.', then ':'. A
  // reference that starts with anything else has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // Leaves rest whole and the scheme empty, so "1a:b" goes on to the first-segment check below
      // and is refused there for its colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      url.scheme = AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme and no leading slash, nothing further is split or checked: "mailto:a@b" keeps
    // "a@b" as opaque, with host and path empty.
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return std::nullopt;
    }
    // "a:b" without a scheme would read back as scheme "a".
    const std::string_view first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    url.has_authority = true;
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host_part = authority;
    // Searches from the end, so "a@b@h" has the user info "a@b" and the host "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return "invalid userinfo";
      if (auto err = CheckEscapes(userinfo)) return err;
      url.userinfo = std::string(userinfo);
      host_part = authority.substr(at + 1);
    }
    auto host = ParseHost(host_part);
    if (!host.ok()) return host.error().message();
    url.host = std::move(host).value();
  }

  // Runs for URLs with and without an authority; where one was cut off, rest is now empty or
  // starts with '/'.
  if (auto err = CheckEscapes(rest)) return err;
  url.path = std::string(rest);
  return std::nullopt;
}

std::string EscapeForPrint(std::string_view s, Component component) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Escapes already present in a path or fragment were validated while
    // parsing; keep them. A host is held unescaped: its '%' is a character.
    if ((c == '%' && component != Component::kHost) || (u < 0x80 && AllowedUnescaped(u, component)) ||
        (u >= 0x80 && component == Component::kHost)) {
      out.push_back(c);
    } else {
      // For a host this is where a literal '%' becomes "%25", so "[fe80::1%eth0]" prints in the
      // form that UnescapeHost accepts again.
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

// For "[::1]:80" this is "::1"; an opening bracket that is never closed is dropped and the
// remainder returned. A host without brackets ends at its first colon.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  const size_t colon = h.find(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    // Skips the bracketed address first; otherwise "[::1]" would give "1]" as its port instead of
    // an empty string.
    h = h.substr(close + 1);
  }
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // Without a scheme, "//" before an empty host would read back as part of
    // the path ("///p").
    if (!host.empty() || userinfo || (has_authority && !path.empty() && !scheme.empty())) {
      out += "//";
      if (userinfo) out += *userinfo + "@";
      out += EscapeForPrint(host, Component::kHost);
    }
    std::string p = EscapeForPrint(path, Component::kPath);
    // ParseUrl yields an empty path or one starting with '/' after a host, so this serves a Url
    // filled in by hand: host "h" and path "p" print as "//h/p", not "//hp".
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read back as
      // a scheme.
      const std::string_view first = std::string_view(p).substr(0, p.find('/'));
      // The path "a:b" prints as "./a:b", whose first segment is "." and holds no colon.
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapeForPrint(fragment, Component::kFragment);
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  Url url;
  std::string_view rest = raw;
  std::optional<std::string_view> fragment;
  // The first '#' ends everything else, so this cut comes before Split: "p#a?b" has the fragment
  // "a?b" and no query.
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  // This message quotes the text without its fragment, while the one for a bad escape in the
  // fragment quotes the whole input.
  if (auto err = Split(rest, url)) return Error(fmt::format("parse {}: {}", Quote(rest), *err));
  if (fragment) {
    if (auto err = CheckEscapes(*fragment)) return Error(fmt::format("parse {}: {}", Quote(raw), *err));
    url.fragment = std::string(*fragment);
  }
  return url;
}

std::string PathEscape(std::string_view segment) {
  // '%' is missing from this set on purpose of the encoding: "a/b%" becomes "a%2Fb%25". Input that
  // is already escaped is thus escaped a second time, so pass the plain name.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@";
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for the negative values a signed char
  // gives for bytes from 0x80 up.
  for (unsigned char c : segment) {
    if (std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Works in a single pass and does not look at decoded bytes again, so "%2541" becomes "%41" and
// not "A". A decoded "%2F" is indistinguishable from a real '/', so split a path into segments
// before decoding it.
std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace orbika::util
