// Fuzzes the URL parser and the paths built on it: "s3://bucket/key" object
// paths, the workspace path of a cluster URL that names the resource group,
// lexical path clean-up and the object-key wildcard patterns.
//
// The whole input is the URL. Properties:
//   - a URL that parses prints a form that parses again and prints the same;
//   - percent-decoding undoes path-escaping, and an escaped segment has no '/';
//   - an object path cleans to a rooted path without empty, "." or ".."
//     segments, and cleaning is idempotent;
//   - a workspace URL that parses prints a URL that parses to the same
//     organization and resource groups;
//   - split at its first line feed into a name and another name: a pattern
//     made of the name with its special characters escaped matches exactly
//     that name, and "*" matches exactly the names without '/'.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/resourcegroup/workspace_url.h"
#include "commands/storage/object_path.h"
#include "console/path.h"
#include "fuzz_check.h"
#include "util/path_match.h"
#include "util/url.h"

namespace {

using namespace orbika;
using fuzz::Fail;

void CheckUrl(std::string_view text) {
  auto url = util::ParseUrl(text);
  if (!url.ok()) return;
  (void)url->Hostname();
  (void)url->Port();
  const std::string printed = url->String();
  auto again = util::ParseUrl(printed);
  if (!again.ok()) Fail("a printed URL does not parse", text, printed + ": " + again.error().message());
  if (again->String() != printed) Fail("a printed URL prints differently", text, printed + " -> " + again->String());
}

void CheckEscape(std::string_view text) {
  const std::string escaped = util::PathEscape(text);
  if (escaped.find('/') != std::string::npos) Fail("an escaped segment holds a slash", text, escaped);
  if (util::PercentDecode(escaped) != text) Fail("decoding does not undo escaping", text, escaped);
}

void CheckCleanPath(std::string_view input, std::string_view path) {
  if (path.empty() || path[0] != '/') Fail("a cleaned object path is not rooted", input, path);
  if (path.size() > 1 && path.back() == '/') Fail("a cleaned object path ends with a slash", input, path);
  for (size_t start = 1; start < path.size();) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") Fail("a cleaned object path keeps a segment", input, path);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (console::CleanPath(path) != path) Fail("cleaning a cleaned path changes it", input, path);
}

void CheckObjectUrl(std::string_view text) {
  auto object = commands::storage::ParseObjectUrl(text);
  if (!object.ok() || !object->has_value()) return;
  CheckCleanPath(text, commands::storage::CleanObjectPath((*object)->bucket, (*object)->key));
}

void CheckWorkspaceUrl(std::string_view text) {
  auto workspace = commands::resourcegroup::ParseAsWorkspaceUrl(std::string(text));
  if (!workspace.ok()) return;
  const std::string printed = workspace->String();
  auto again = commands::resourcegroup::ParseAsWorkspaceUrl(printed);
  if (!again.ok()) Fail("a printed workspace URL does not parse", text, printed + ": " + again.error().message());
  if (again->organization != workspace->organization || again->resource_groups != workspace->resource_groups ||
      again->prefix != workspace->prefix) {
    Fail("a printed workspace URL names another workspace", text, printed + " -> " + again->String());
  }
}

std::string EscapePattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '-' || c == '^') out += '\\';
    out += c;
  }
  return out;
}

void CheckPattern(std::string_view input, std::string_view name, std::string_view other) {
  const std::string pattern = EscapePattern(name);
  auto self = util::MatchPathPattern(pattern, name);
  if (!self.ok() || !*self) Fail("an escaped name does not match itself", input, pattern);
  auto against = util::MatchPathPattern(pattern, other);
  if (!against.ok() || *against != (name == other)) Fail("an escaped name matches another name", input, pattern);
  auto star = util::MatchPathPattern("*", other);
  if (!star.ok() || *star != (other.find('/') == std::string_view::npos)) Fail("\"*\" matched wrongly", input);
  (void)util::MatchPathPattern(name, other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckUrl(text);
  CheckEscape(text);
  CheckObjectUrl(text);
  CheckWorkspaceUrl(text);
  if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
    CheckPattern(text, text.substr(0, nl), text.substr(nl + 1));
  }
  return 0;
}
