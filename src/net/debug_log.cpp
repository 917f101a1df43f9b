#include "net/debug_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>

#include "util/ascii.h"

namespace orbika::net {
namespace {

constexpr std::string_view kMasked = "<masked>";
constexpr size_t kMaxLoggedBody = 10 * 1024;

std::atomic<int> g_verbosity{0};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the JSON string starting at `open` (a '"'), or npos when the
// string is not terminated (e.g. a body cut short).
size_t SkipJsonString(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// True when the JSON text holds a Kubernetes Secret ("kind": "Secret" or
// "SecretList"): its secrets are the values of its data and stringData maps,
// under names of the user's choosing. Read from the text, so that a body cut
// short is judged the same.
bool HoldsSecretObjects(std::string_view body) {
  constexpr std::string_view kKind = "\"kind\"";
  for (size_t at = body.find(kKind); at != std::string_view::npos; at = body.find(kKind, at + 1)) {
    size_t j = at + kKind.size();
    while (j < body.size() && IsSpace(body[j])) ++j;
    if (j >= body.size() || body[j] != ':') continue;
    ++j;
    while (j < body.size() && IsSpace(body[j])) ++j;
    std::string_view value = body.substr(j);
    if (value.starts_with("\"Secret\"") || value.starts_with("\"SecretList\"")) return true;
  }
  return false;
}

// Copies the JSON object or array that starts at `open` to `out` with every
// string value in it (not the keys) masked. Returns the index just past it,
// or npos when the body ends first.
size_t MaskValuesIn(std::string_view body, size_t open, std::string& out) {
  int depth = 0;
  size_t i = open;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') {
      size_t end = SkipJsonString(body, i);
      if (end == std::string_view::npos) {
        out.push_back('"');
        out.append(kMasked);
        out.push_back('"');
        return std::string_view::npos;
      }
      size_t j = end;
      while (j < body.size() && IsSpace(body[j])) ++j;
      if (j < body.size() && body[j] == ':') {
        out.append(body.substr(i, end - i));
      } else {
        out.push_back('"');
        out.append(kMasked);
        out.push_back('"');
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string MaskJson(std::string_view body) {
  const bool secret_maps = HoldsSecretObjects(body);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out.push_back(body[i++]);
      continue;
    }
    size_t end = SkipJsonString(body, i);
    if (end == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, end - i));
    std::string_view key = body.substr(i + 1, end - i - 2);
    i = end;
    // A string followed by ':' is a key; mask the string value that follows
    // it, or every value of a Secret's data or stringData map.
    size_t j = i;
    while (j < body.size() && IsSpace(body[j])) ++j;
    if (j >= body.size() || body[j] != ':') continue;
    const bool secret_map = secret_maps && (key == "data" || key == "stringData");
    if (!secret_map && !IsSecretField(key)) continue;
    ++j;
    while (j < body.size() && IsSpace(body[j])) ++j;
    if (secret_map) {
      if (j >= body.size() || body[j] != '{') continue;
      out.append(body.substr(i, j - i));
      size_t map_end = MaskValuesIn(body, j, out);
      if (map_end == std::string_view::npos) return out;
      i = map_end;
      continue;
    }
    if (j >= body.size() || body[j] != '"') continue;
    out.append(body.substr(i, j - i));
    size_t value_end = SkipJsonString(body, j);
    out.push_back('"');
    out.append(kMasked);
    out.push_back('"');
    if (value_end == std::string_view::npos) return out;
    i = value_end;
  }
  return out;
}

// Masks the values of `name=value` pairs whose name is a secret field. A pair
// starts at the beginning of the text or after '&', '?', ';' or white space
// (form bodies, URL queries, and such pairs inside plain text) and its value
// runs to the next '&' or white space.
std::string MaskPairs(std::string_view text) {
  auto is_separator = [](char c) { return c == '&' || c == '?' || c == ';' || IsSpace(c); };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (i > 0 && !is_separator(text[i - 1])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t key_end = i;
    while (key_end < text.size() && text[key_end] != '=' && !is_separator(text[key_end])) ++key_end;
    if (key_end == i || key_end >= text.size() || text[key_end] != '=' || !IsSecretField(text.substr(i, key_end - i))) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text.substr(i, key_end + 1 - i)).append(kMasked);
    i = key_end + 1;
    while (i < text.size() && text[i] != '&' && !IsSpace(text[i])) ++i;
  }
  return out;
}

// Masks the text of XML elements named like a secret field
// (<SecretAccessKey>...</SecretAccessKey>), as credential answers carry them.
std::string MaskXml(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t open = body.find('<', i);
    if (open == std::string_view::npos) break;
    size_t close = body.find('>', open);
    if (close == std::string_view::npos) break;
    out.append(body.substr(i, close + 1 - i));
    i = close + 1;
    std::string_view tag = body.substr(open + 1, close - open - 1);
    if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!' || tag.back() == '/') continue;
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n"));
    if (!IsSecretField(name)) continue;
    size_t end = body.find('<', i);
    out.append(kMasked);
    if (end == std::string_view::npos) return out;
    i = end;
  }
  out.append(body.substr(i));
  return out;
}

void WriteToStderr(const std::string& text) {
  // One write per record keeps records from different threads whole.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AppendBody(std::string& out, std::string_view prefix, std::string_view body) {
  if (body.empty()) return;
  std::string masked = MaskSecrets(body);
  // Binary bodies must not send control sequences to the terminal.
  for (char& c : masked) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) c = '.';
  }
  std::string_view shown = masked;
  bool cut = shown.size() > kMaxLoggedBody;
  if (cut) shown = shown.substr(0, kMaxLoggedBody);
  fmt::format_to(std::back_inserter(out), "{}body: {}", prefix, shown);
  if (cut) fmt::format_to(std::back_inserter(out), " [... {} more bytes]", masked.size() - kMaxLoggedBody);
  out.push_back('\n');
}

}  // namespace

void SetVerbosity(int level) { g_verbosity.store(level, std::memory_order_relaxed); }
int Verbosity() { return g_verbosity.load(std::memory_order_relaxed); }

bool IsSecretField(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kSecretFields = {
      "password",
      "client_secret",
      "refresh_token",
      "access_token",
      "id_token",
      "code_verifier",
      "code",
      "token",
      "refresh-token",
      "access-token",
      "id-token",
      "client-secret",
      "WebIdentityToken",
      "SecretAccessKey",
      "SessionToken",
      "aws_secret_access_key",
      "aws_session_token",
      "X-Amz-Signature",
      "X-Amz-Security-Token",
      "hf_token",
  };
  for (std::string_view secret : kSecretFields) {
    if (util::AsciiEqualFold(name, secret)) return true;
  }
  return false;
}

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (util::AsciiEqualFold(name, "authorization") || util::AsciiEqualFold(name, "proxy-authorization")) {
    size_t space = value.find(' ');
    if (space == std::string_view::npos) return std::string(kMasked);
    return fmt::format("{} {}", value.substr(0, space), kMasked);
  }
  if (util::AsciiEqualFold(name, "cookie") || util::AsciiEqualFold(name, "set-cookie") ||
      util::AsciiEqualFold(name, "x-amz-security-token")) {
    return std::string(kMasked);
  }
  return std::string(value);
}

std::string MaskSecrets(std::string_view body) {
  size_t first = 0;
  while (first < body.size() && IsSpace(body[first])) ++first;
  if (first == body.size()) return std::string(body);
  if (body[first] == '{' || body[first] == '[') return MaskJson(body);
  if (body[first] == '<') return MaskXml(body);
  return MaskPairs(body);
}

std::string MaskUrl(std::string_view url) {
  std::string out;
  size_t authority = url.find("://");
  size_t rest = 0;
  if (authority != std::string_view::npos) {
    authority += 3;
    size_t host_end = url.find_first_of("/?#", authority);
    std::string_view auth =
        url.substr(authority, host_end == std::string_view::npos ? url.size() - authority : host_end - authority);
    size_t at = auth.rfind('@');
    out.append(url.substr(0, authority));
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon + 1)).append(kMasked);
      } else {
        out.append(userinfo);
      }
      out.append(auth.substr(at));
    } else {
      out.append(auth);
    }
    rest = authority + auth.size();
  }
  size_t query = url.find('?', rest);
  if (query == std::string_view::npos) {
    out.append(url.substr(rest));
    return out;
  }
  out.append(url.substr(rest, query + 1 - rest));
  size_t fragment = url.find('#', query);
  std::string_view q =
      url.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1);
  out.append(MaskPairs(q));
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

void LogRequest(const Request& request) {
  int level = Verbosity();
  if (level < 8) return;
  std::string out = fmt::format("http: > {} {}\n", request.method, MaskUrl(request.url));
  for (const auto& [name, value] : request.headers) {
    fmt::format_to(std::back_inserter(out), "http: > {}: {}\n", name, MaskHeaderValue(name, value));
  }
  if (level >= 10) AppendBody(out, "http: > ", request.body);
  WriteToStderr(out);
}

void LogResponse(const Request& request, const Response* response, const util::Error* error,
                 std::chrono::milliseconds elapsed, bool body_streamed) {
  int level = Verbosity();
  if (level < 6) return;
  std::string out;
  if (response == nullptr) {
    // Error texts are built without secrets (see http.cpp).
    fmt::format_to(std::back_inserter(out), "http: {} {} failed in {} ms: {}\n", request.method, MaskUrl(request.url),
                   elapsed.count(), error != nullptr ? error->message() : "unknown error");
    WriteToStderr(out);
    return;
  }
  fmt::format_to(std::back_inserter(out), "http: {} {} {} in {} ms\n", request.method, MaskUrl(request.url),
                 response->status, elapsed.count());
  if (level >= 8) {
    for (const auto& [name, value] : response->headers) {
      fmt::format_to(std::back_inserter(out), "http: < {}: {}\n", name, MaskHeaderValue(name, value));
    }
  }
  if (level >= 10) {
    if (body_streamed) {
      out.append("http: < body: (streamed)\n");
    } else {
      AppendBody(out, "http: < ", response->body);
    }
  }
  WriteToStderr(out);
}

}  // namespace orbika::net
