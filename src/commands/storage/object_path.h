#pragma once
// The "s3://bucket/key" paths the bucket commands take. Kept apart from the
// commands so the parsing needs nothing but the URL parser.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::commands::storage {

struct ObjectPath {
  std::string bucket;  // the URL's host
  std::string key;     // its decoded path without one leading "/"; "" for the bucket itself
};

// `text` parsed as a URL: the object path when its (lower-cased) scheme is
// "s3", nullopt for any other scheme; the URL parser's error when it does not
// parse ("parse \"s3://b/%zz\": invalid URL escape \"%zz\""). A query or
// fragment is not part of the key.
util::Result<std::optional<ObjectPath>> ParseObjectUrl(std::string_view text);

// "/" + bucket + "/" + key as a cleaned slash path: duplicate slashes and
// "." segments collapse, ".." removes the segment before it, and a trailing
// slash is dropped ("/b1/dir//x/" → "/b1/dir/x").
std::string CleanObjectPath(std::string_view bucket, std::string_view key);

}  // namespace orbika::commands::storage
