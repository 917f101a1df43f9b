/*
 * Replaces a file so that its path names either the old contents or the complete new ones.
 * AtomicReplacement::Begin clears leftovers of dead writers, creates a temporary file beside the
 * target and takes disk room for it. Commit then writes, trims, syncs and renames that file over
 * the target. The descriptor fd_ carries the state between them: while it is not negative, the
 * object owns both the descriptor and the temporary file, and destroying it removes both.
 * WriteFileAtomically runs the two steps back to back.
 */
#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <utility>

#include "util/errno_text.h"

namespace orbika::util {
namespace {

// Opens a new file "<dir>/.<base>.tmp-<pid>-<random>" with exactly `mode`; its
// name goes to `*tmp`.
Result<int> CreateTemporaryFile(const std::string& dir, const std::string& base, mode_t mode, std::string* tmp) {
  // The process id goes into the upper 32 bits of the seed, so two processes that draw the same
  // seed() value still get different sequences.
  std::random_device seed;
  std::mt19937_64 random(seed() ^ (static_cast<uint64_t>(::getpid()) << 32));
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tmp = fmt::format("{}/.{}.tmp-{}-{:012x}", dir, base, ::getpid(), random() & 0xffffffffffffULL);
    // The umask can only take bits away from `mode`, so the file is never more
    // open than asked for; fchmod then gives it exactly `mode`.
    const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        // Saved first, because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(tmp->c_str());
        return Error(fmt::format("chmod {}: {}", *tmp, ErrnoText(err)));
      }
      return fd;
    }
    // Only a name collision is worth another random name; other errors, such as a missing
    // directory, would repeat.
    if (errno != EEXIST) return Error(fmt::format("create temporary file in {}: {}", dir, ErrnoText(errno)));
  }
  return Error(fmt::format("create temporary file in {}: {}", dir, ErrnoText(EEXIST)));
}

// Whether the temporary file whose name ends in `suffix` (after ".<base>.tmp-")
// was left by a writer that is gone (see RemoveStaleTemporaryFiles).
bool IsStaleTemporaryFile(std::string_view suffix, const struct stat& st, time_t now) {
  // Past an hour the process id is not consulted: the number may since have been given to an
  // unrelated process, which would keep the file forever.
  constexpr time_t kSurelyAbandoned = 60 * 60;
  if (now - st.st_mtime > kSurelyAbandoned) return true;
  const size_t dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0) return now - st.st_mtime > 60;
  pid_t pid = 0;
  for (char c : suffix.substr(0, dash)) {
    // The bound is checked before each multiplication, so pid reaches at most 100000000 * 10 + 9 =
    // 1000000009, which fits in 32 bits. A suffix without a usable process id is judged by age
    // alone, with a limit of 60 seconds.
    if (c < '0' || c > '9' || pid > 100000000) return now - st.st_mtime > 60;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return now - st.st_mtime > 60;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
  // another user, so only ESRCH counts as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void RemoveStaleTemporaryFiles(const std::string& dir, const std::string& base) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;
  const std::string prefix = "." + base + ".tmp-";
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    // Symbolic links are examined themselves rather than followed, so a link with a matching name
    // is skipped as not regular.
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid()) continue;
    if (IsStaleTemporaryFile(name.substr(prefix.size()), st, now)) (void)::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

// Works on the text alone: "config" gives ".", "/config" gives "/", and "/a/b" gives "/a".
std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Recurses towards the root until a directory exists, then creates the missing levels on the way
// back. For "/a/b/c" with only "/a" present, it makes "/a/b" and then "/a/b/c", each with `mode`
// less the umask.
Status MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (dir.empty() || S_ISDIR(st.st_mode)) return Ok();
    return Error(fmt::format("mkdir {}: {}", dir, ErrnoText(ENOTDIR)));
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(dir.substr(0, slash), mode); !parent.ok()) return parent;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return Ok();
  // Another process may have created the directory between the stat above and this mkdir, which is
  // as good as success.
  if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return Error(fmt::format("mkdir {}: {}", dir, ErrnoText(errno)));
}

Status WriteFileAtomically(const std::string& path, std::string_view contents, mode_t mode,
                           const std::optional<FileOwner>& owner) {
  auto replacement = AtomicReplacement::Begin(path, 0, mode, owner);
  if (!replacement.ok()) return replacement.error();
  return replacement->Commit(contents);
}

namespace {

// Takes room for `size` bytes at the start of `fd`. File systems that cannot
// allocate ahead get the room written with zeros instead.
int Reserve(int fd, size_t size) {
  if (size == 0) return 0;
  // posix_fallocate returns its error number directly instead of setting errno, and it leaves the
  // file offset at 0.
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc != EOPNOTSUPP && rc != EINVAL) return rc;
  const std::string zeros(size, '\0');
  if (auto written = WriteAll(fd, zeros); !written.ok()) return errno != 0 ? errno : EIO;
  // Writing the zeros moved the offset to the end; Commit writes from the current offset, so it
  // must return to the start.
  return ::lseek(fd, 0, SEEK_SET) < 0 ? errno : 0;
}

}  // namespace

Result<AtomicReplacement> AtomicReplacement::Begin(const std::string& path, size_t reserve, mode_t mode,
                                                   const std::optional<FileOwner>& owner) {
  const std::string dir = ParentDir(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
  // A path ending in a slash leaves an empty base, and "." or ".." name directories, which a
  // rename could not replace with a file.
  if (base.empty() || base == "." || base == "..") return Error(fmt::format("{}: not a file name", path));

  RemoveStaleTemporaryFiles(dir, base);
  std::string tmp;
  auto created = CreateTemporaryFile(dir, base, mode, &tmp);
  if (!created.ok()) return created.error();
  // From here the object owns the descriptor and the temporary file, so the error return below
  // cleans up through the destructor.
  AtomicReplacement replacement(*created, path, std::move(tmp));
  if (owner && (owner->uid != ::geteuid() || owner->gid != ::getegid())) {
    (void)::fchown(replacement.fd_, owner->uid, owner->gid);
  }
  if (const int rc = Reserve(replacement.fd_, reserve); rc != 0) {
    return Error(fmt::format("write {}: {}", path, ErrnoText(rc)));
  }
  return replacement;
}

// Setting the source's fd_ to -1 hands over ownership: its destructor then leaves the temporary
// file alone.
AtomicReplacement::AtomicReplacement(AtomicReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), tmp_(std::move(other.tmp_)) {}

AtomicReplacement& AtomicReplacement::operator=(AtomicReplacement&& other) noexcept {
  if (this != &other) {
    // The replacement held so far is dropped first, or its descriptor and temporary file would be
    // left behind.
    Abandon();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    tmp_ = std::move(other.tmp_);
  }
  return *this;
}

AtomicReplacement::~AtomicReplacement() { Abandon(); }

// Does nothing once fd_ is -1, so it may run again after a commit, a move or an earlier call.
void AtomicReplacement::Abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

Status AtomicReplacement::Commit(std::string_view contents) {
  if (fd_ < 0) return Error(fmt::format("write {}: the replacement was already used", path_));
  const auto fail = [&](std::string message) -> Status {
    Abandon();
    return Error(std::move(message));
  };
  // The messages name the file the user knows: the temporary one is gone by
  // the time they read it.
  if (auto written = WriteAll(fd_, contents); !written.ok()) {
    return fail(fmt::format("write {}: {}", path_, written.error().message()));
  }
  // The room taken ahead may be larger than the contents.
  if (::ftruncate(fd_, static_cast<off_t>(contents.size())) != 0) {
    return fail(fmt::format("write {}: {}", path_, ErrnoText(errno)));
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (::fsync(fd_) != 0) return fail(fmt::format("sync {}: {}", path_, ErrnoText(errno)));
  // Ownership ends before close, since the number may be reused afterwards and must not be closed
  // twice. The failure paths below therefore unlink the temporary file themselves.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return Error(fmt::format("close {}: {}", path_, ErrnoText(err)));
  }
  // Both names are in one directory, so the switch is a single step for readers. A symbolic link
  // at path_ would itself be replaced, not the file it points to.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return Error(fmt::format("rename {} to {}: {}", tmp_, path_, ErrnoText(err)));
  }
  // Makes the rename itself durable. The new file is in place whether or not
  // this works, so a failure here is not reported as a failed write.
  const std::string dir = ParentDir(path_);
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Ok();
}

// One write may take only part of the data: if 4096 of 10000 bytes go out, the loop continues with
// the remaining 5904. A call interrupted by a signal before writing anything is repeated.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace orbika::util
