#pragma once
// What a folder transfer decides per entry: whether an object key may become
// a file below a folder, which keys cannot both be files, whether a file and
// an object hold the same content, and the times kept with objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orbika::s3 {

// The part size of folder transfers: files up to it go in one request.
inline constexpr int64_t kFolderPartSize = int64_t{16} << 20;

// Why the key (below the prefix) cannot be a file's path below a folder, or
// nullopt when it can. Refused: an empty key, a leading "/", a "\" or NUL,
// an empty, "." or ".." segment ("a//b", "a/./b", "../x", "a/../../x"), and a
// segment longer than a file name may be (255 bytes).
std::optional<std::string> UnsafeLocalKey(std::string_view key);

// Finds keys that cannot both be files: "a" and "a/b". Keys must come in byte
// order; "a" always comes before "a/...", so the keys held are a chain in
// which each is the start of the next, never longer than a key.
class FileFolderClashes {
 public:
  // The earlier key that would have to be a folder for `key` to be a file
  // below it, or nullopt; `key` is then held for the keys after it.
  std::optional<std::string> Add(const std::string& key);

 private:
  std::vector<std::string> chain_;
};

// "1734503460.123456789": the modification time kept with an uploaded object
// (metadata "mtime"), seconds since the epoch with nine digits of fraction.
std::string MtimeText(int64_t mtime_ns);

// A listing's LastModified ("2024-05-01T10:20:30.123Z") in nanoseconds.
util::Result<int64_t> ListingTimeNs(std::string_view last_modified);

// The part sizes, each once, that may have cut an object of `size` bytes into
// exactly `parts` parts, in the order they are tried: copy's (5 MiB, raised
// for very large files), the folder jobs' kFolderPartSize, 8 MiB, and the
// smallest whole MiB that gives that many parts.
std::vector<int64_t> EtagPartSizes(int64_t size, int64_t parts);

// Whether the object's ETag, as listed, says its content equals the file's
// (of `size` bytes, read from `fd`): a plain MD5 is compared with the file's
// MD5; a multipart ETag ("<md5>-<n>") with the MD5 of the file's parts' MD5s
// for each usual part size that gives n parts (a single copy's, a folder
// job's kFolderPartSize, 8 MiB, and the smallest whole MiB). Nullopt when the
// ETag tells nothing (another form, or no part size fits). `name` names the
// file in read errors.
util::Result<std::optional<bool>> ContentMatchesEtag(int fd, const std::string& name, int64_t size,
                                                     std::string_view etag);

// The shell patterns --exclude and --include give, matched against a key
// below the folder or prefix.
class PathFilter {
 public:
  // A malformed pattern is the error "bad pattern <pattern>: syntax error in pattern".
  static util::Result<PathFilter> Make(std::vector<std::string> excludes, std::vector<std::string> includes);
  // Whether the key takes part: it matches no exclude pattern, or matches an
  // include pattern.
  bool Selects(std::string_view key) const;

 private:
  std::vector<std::string> excludes_;
  std::vector<std::string> includes_;
};

}  // namespace orbika::s3
