#include "console/path.h"

#include <cstdlib>
#include <vector>

namespace orbika::console {
namespace {

bool IsSpecialName(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct NameRef {
  std::string_view name;  // empty: no name
  size_t consumed;        // characters after the "$" that belong to the reference
};

// Reads the variable name that follows a "$" (s is not empty). An empty name
// with consumed > 0 is bad syntax whose characters are dropped; an empty name
// with consumed == 0 means the "$" stays as it is.
NameRef ReadName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialName(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" without a closing brace
  }
  if (IsSpecialName(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;  // s[copied, j) is not yet in out
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s, copied, j - copied);
    const NameRef ref = ReadName(s.substr(j + 1));
    if (ref.name.empty() && ref.consumed == 0) {
      out += '$';
    } else if (!ref.name.empty()) {
      out += Getenv(ref.name);
    }
    j += ref.consumed;
    copied = j + 1;
  }
  out.append(s, copied, std::string_view::npos);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view part = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

util::Result<std::string> ExpandPath(std::string_view path) {
  std::string expanded(path);
  if (!path.empty() && path[0] == '~') {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return util::Error::Wrap("could not determine user home dir", util::Error("$HOME is not defined"));
    }
    std::string_view rest = path.substr(1);
    // Joining skips an empty element, so "~" alone is just the home directory.
    expanded = rest.empty() ? CleanPath(home) : CleanPath(std::string(home) + "/" + std::string(rest));
  }
  return ExpandEnv(expanded);
}

}  // namespace orbika::console
