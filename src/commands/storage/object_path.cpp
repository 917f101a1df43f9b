#include "commands/storage/object_path.h"

#include "console/path.h"
#include "util/url.h"

namespace orbika::commands::storage {

util::Result<std::optional<ObjectPath>> ParseObjectUrl(std::string_view text) {
  auto url = util::ParseUrl(text);
  if (!url) return url.error();
  if (url->scheme != "s3") return std::optional<ObjectPath>();
  std::string key = util::PercentDecode(url->path);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  return std::optional<ObjectPath>(ObjectPath{url->host, std::move(key)});
}

std::string CleanObjectPath(std::string_view bucket, std::string_view key) {
  return console::CleanPath("/" + std::string(bucket) + "/" + std::string(key));
}

}  // namespace orbika::commands::storage
