#pragma once
// The two sides of a folder transfer as streams in the byte order of their
// keys, so that a job can merge them one entry at a time whatever the number
// of files.
//
// A local folder's files are named by their path below the folder with "/"
// between segments. Walking in key order means ordering a folder's entries by
// their name, with "/" after the name of a subfolder: "a-c" (a file) comes
// before "a/b" (a file in the folder "a"), because '-' sorts before '/'.
// Only one folder's entry names per level of depth are held at a time.
//
// A bucket's objects below a prefix come as the store lists them (ListObjectsV2
// pages, keys in byte order), named by their key without the prefix.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "s3/s3_client.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::s3 {

struct LocalFile {
  std::string key;  // path below the walked folder, "/" between segments
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
};

// Something the walk passed over: a symbolic link not followed, a special
// file, a loop of links (failure false); a folder or link it could not read
// (failure true).
struct WalkNote {
  std::string key;
  std::string text;
  bool failure = false;
};

class LocalTreeWalk {
 public:
  struct Options {
    // Follow symbolic links to files and folders; a link back to a folder
    // the walk is already inside is reported instead of entered.
    bool follow_links = false;
    std::function<void(const WalkNote&)> on_note{};
  };

  // `root` must be a folder (a link to one is followed). The error names it
  // as open(2) does: "open <root>: <reason>".
  static util::Result<std::unique_ptr<LocalTreeWalk>> Open(const std::string& root, Options options);
  ~LocalTreeWalk();
  LocalTreeWalk(const LocalTreeWalk&) = delete;
  LocalTreeWalk& operator=(const LocalTreeWalk&) = delete;

  // The next regular file in key order; nullopt at the end.
  std::optional<LocalFile> Next();

 private:
  struct Entry {
    std::string name;
    bool folder = false;
  };
  struct Level {
    int fd = -1;
    std::string key_prefix;  // "" or "a/b/"
    std::vector<Entry> entries;
    size_t next = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };

  explicit LocalTreeWalk(Options options) : options_(std::move(options)) {}
  // Reads the entries of the folder open on `fd` into a new level.
  bool Enter(int fd, std::string key_prefix);
  void Note(std::string key, std::string text, bool failure) const;

  Options options_;
  std::vector<Level> levels_;
};

struct RemoteObject {
  std::string key;  // below the prefix
  int64_t size = 0;
  std::string etag;
  std::string last_modified;
};

class BucketListing {
 public:
  // `prefix` is "" or ends with "/"; `page_size` 0 takes the store's default.
  BucketListing(S3Client& client, std::string bucket, std::string prefix, int page_size = 0)
      : client_(client), bucket_(std::move(bucket)), prefix_(std::move(prefix)), page_size_(page_size) {}

  // The next object; nullopt at the end. A listing error, a key outside the
  // prefix or a key not after the one before it (a store that does not list
  // in order would make the merge wrong) ends the listing with an error.
  util::Result<std::optional<RemoteObject>> Next(const util::Context& ctx);
  int pages() const { return pages_; }

 private:
  S3Client& client_;
  const std::string bucket_;
  const std::string prefix_;
  const int page_size_;
  std::vector<ObjectSummary> page_;
  size_t at_ = 0;
  std::string token_;
  bool last_page_ = false;
  bool started_ = false;
  std::string previous_;
  int pages_ = 0;
};

}  // namespace orbika::s3
