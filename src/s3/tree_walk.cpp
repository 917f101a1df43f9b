/*
 * Produces the files below a local folder and the objects below a bucket prefix one at a time,
 * both in byte order of their keys. The local walk goes depth first over an explicit stack: Enter
 * reads and sorts one folder and pushes it as a level, and Next takes entries from the top level,
 * entering subfolders as it meets them and reporting what it passes over through on_note. Each
 * level keeps its folder's descriptor open, and entries are looked up relative to it.
 * BucketListing fetches a page when the last one is used up and checks the order of keys instead
 * of sorting. It holds the client by reference, so the client must outlive it.
 */
#include "s3/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/errno_text.h"

namespace orbika::s3 {
namespace {

using util::Error;

std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace

util::Result<std::unique_ptr<LocalTreeWalk>> LocalTreeWalk::Open(const std::string& root, Options options) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", root, util::ErrnoText(errno)));
  std::unique_ptr<LocalTreeWalk> walk(new LocalTreeWalk(std::move(options)));
  // Enter has already closed `fd` when it fails, and left the reason in errno.
  if (!walk->Enter(fd, "")) return Error(fmt::format("open {}: {}", root, util::ErrnoText(errno)));
  return walk;
}

LocalTreeWalk::~LocalTreeWalk() {
  // Next closes a level as it finishes it, so these are the levels of a walk dropped before its
  // end.
  for (Level& level : levels_) ::close(level.fd);
}

void LocalTreeWalk::Note(std::string key, std::string text, bool failure) const {
  if (options_.on_note) options_.on_note(WalkNote{std::move(key), std::move(text), failure});
}

// Takes over `fd` on every path: the new level owns it on success, and it is closed on failure.
// errno is saved around the closes because they may overwrite the reason the caller prints.
bool LocalTreeWalk::Enter(int fd, std::string key_prefix) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and `fd`
  // stays open for the level's later lookups.
  int copy = ::dup(fd);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    if (copy >= 0) ::close(copy);
    ::close(fd);
    errno = error;
    return false;
  }
  Level level;
  level.fd = fd;
  level.key_prefix = std::move(key_prefix);
  level.device = own.st_dev;
  level.inode = own.st_ino;
  int read_error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* item = ::readdir(dir);
    if (item == nullptr) {
      read_error = errno;
      break;
    }
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    bool folder = item->d_type == DT_DIR;
    // The sort needs to know which entries are folders, so a type the file system does not report,
    // or a link to be followed, is looked up now. A failed lookup counts as a file here; Next
    // looks again and reports it.
    if (item->d_type == DT_UNKNOWN || (item->d_type == DT_LNK && options_.follow_links)) {
      struct stat st {};
      const int flags = options_.follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
      folder = ::fstatat(fd, name.c_str(), &st, flags) == 0 && S_ISDIR(st.st_mode);
    }
    level.entries.push_back({std::move(name), folder});
  }
  ::closedir(dir);
  // A folder read only in part is dropped whole, so the caller reports a failure rather than
  // walking some of its entries.
  if (read_error != 0) {
    ::close(fd);
    errno = read_error;
    return false;
  }
  // Key order: a folder's name counts with the "/" its files' keys carry.
  std::sort(level.entries.begin(), level.entries.end(), [](const Entry& a, const Entry& b) {
    const std::string_view x = a.name;
    const std::string_view y = b.name;
    const size_t common = std::min(x.size(), y.size());
    const int order = x.substr(0, common).compare(y.substr(0, common));
    if (order != 0) return order < 0;
    // One name is the start of the other: the next character decides, "/"
    // standing after a folder's name.
    auto at = [](const Entry& entry, std::string_view name, size_t i) -> int {
      // Unsigned, to agree with the comparison above, which orders bytes from 0x80 up after ASCII.
      if (i < name.size()) return static_cast<unsigned char>(name[i]);
      // With '.' 46, '/' 47 and '0' 48, a folder "a" sorts after the file "a.txt" and before "a0".
      // A file whose name ends here gets -1 and comes first.
      return entry.folder ? '/' : -1;
    };
    return at(a, x, common) < at(b, y, common);
  });
  levels_.push_back(std::move(level));
  return true;
}

std::optional<LocalFile> LocalTreeWalk::Next() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next >= level.entries.size()) {
      ::close(level.fd);
      levels_.pop_back();
      continue;
    }
    // Advancing first means an entry skipped below is not met again. What is needed is copied out
    // of `level`, because Enter may grow levels_ and leave that reference dangling.
    const Entry entry = level.entries[level.next++];
    const int fd = level.fd;
    std::string key = level.key_prefix + entry.name;
    struct stat st {};
    if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Note(key, fmt::format("stat: {}", util::ErrnoText(errno)), true);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!options_.follow_links) {
        Note(key, "a symbolic link, not followed (--follow-links follows links)", false);
        continue;
      }
      // Replaces the link's own data with its target's, so the checks below and the reported size
      // and time are the target's.
      if (::fstatat(fd, entry.name.c_str(), &st, 0) != 0) {
        Note(key, fmt::format("a symbolic link that cannot be followed: {}", util::ErrnoText(errno)), true);
        continue;
      }
    }
    // The entry was sorted as a file or a folder; walking it as the other would give keys out of
    // order.
    if (S_ISDIR(st.st_mode) != entry.folder) {
      Note(key, "changed from file to folder or back while the folder was read", true);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Only the folders now open are compared, that is the current one and those above it. A
      // folder reached through two separate links is therefore walked twice, under two keys.
      const bool loop = std::any_of(levels_.begin(), levels_.end(), [&](const Level& open) {
        return open.device == st.st_dev && open.inode == st.st_ino;
      });
      if (loop) {
        Note(key, "a symbolic link back to a folder above it, not followed again", false);
        continue;
      }
      // When links are not followed, a folder replaced by a link since the lookup above fails to
      // open.
      const int nofollow = options_.follow_links ? 0 : O_NOFOLLOW;
      int child = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
      if (child < 0 || !Enter(child, key + "/")) {
        Note(key, fmt::format("open: {}", util::ErrnoText(errno)), true);
      }
      // After a successful Enter the new level is on top, so the subfolder's files come before the
      // next entry here.
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      Note(key, KindOf(st.st_mode) + ", skipped", false);
      continue;
    }
    return LocalFile{std::move(key), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return std::nullopt;
}

util::Result<std::optional<RemoteObject>> BucketListing::Next(const util::Context& ctx) {
  for (;;) {
    if (at_ < page_.size()) {
      ObjectSummary& object = page_[at_++];
      if (!object.key.starts_with(prefix_)) {
        return Error(fmt::format("the store listed the key {} outside the prefix {}", object.key, prefix_));
      }
      // `previous_` outlives a page, so the first key of a page is checked against the last of the
      // one before. A repeated key is refused too.
      if (started_ && object.key <= previous_) {
        return Error(fmt::format("the store listed the key {} after {}: keys out of order", object.key, previous_));
      }
      started_ = true;
      previous_ = object.key;
      // With the prefix "docs/", "docs/a/b" becomes "a/b", and an object named "docs/" itself gets
      // an empty key.
      return std::optional<RemoteObject>(RemoteObject{object.key.substr(prefix_.size()), object.size,
                                                      std::move(object.etag), std::move(object.last_modified)});
    }
    if (last_page_) return std::optional<RemoteObject>();
    ListObjectsV2Input input;
    input.bucket = bucket_;
    input.prefix = prefix_;
    input.continuation_token = token_;
    input.max_keys = page_size_;
    auto listed = client_.ListObjectsV2(ctx, input);
    if (!listed) return listed.error();
    ++pages_;
    page_ = std::move(listed->contents);
    at_ = 0;
    if (!listed->is_truncated) {
      // Asking again with the same token, or with none, could fetch the same page without end. An
      // empty page with a new token is fine: the loop goes on to the next.
      last_page_ = true;
    } else if (listed->next_continuation_token.empty() || listed->next_continuation_token == token_) {
      return Error("the store's listing is truncated but gives no new continuation token");
    } else {
      token_ = std::move(listed->next_continuation_token);
    }
  }
}

}  // namespace orbika::s3
