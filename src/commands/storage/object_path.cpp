/*
 * Splits an s3 URL into bucket and key, and normalises a bucket and key joined as one rooted path
 * by text alone, without asking the store or the file system.
 */
#include "commands/storage/object_path.h"

#include <algorithm>
#include <vector>

#include "util/url.h"

namespace orbika::commands::storage {

util::Result<std::optional<ObjectPath>> ParseObjectUrl(std::string_view text) {
  auto url = util::ParseUrl(text);
  if (!url) return url.error();
  if (url->scheme != "s3") return std::optional<ObjectPath>();
  std::string key = util::PercentDecode(url->path);
  // One slash goes and no more: the path //x gives the key /x.
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  return std::optional<ObjectPath>(ObjectPath{url->host, std::move(key)});
}

std::string CleanObjectPath(std::string_view bucket, std::string_view key) {
  const std::string path = "/" + std::string(bucket) + "/" + std::string(key);
  // The path is rooted, so a ".." at the top stays at the top.
  std::vector<std::string_view> segments;
  for (size_t i = 1; i <= path.size();) {
    // The min turns "not found" into the path's length, so the last segment ends there and i
    // passes the end.
    const size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view segment = std::string_view(path).substr(i, slash - i);
    i = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : segments) out.append("/").append(segment);
  return out.empty() ? "/" : out;
}

}  // namespace orbika::commands::storage
