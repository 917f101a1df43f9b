#include "util/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "util/atomic_file.h"
#include "util/errno_text.h"

namespace orbika::util {

std::string FileLock::LockPathFor(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".orbika-lock";
}

Result<FileLock> FileLock::Acquire(const std::string& path, mode_t folder_mode) {
  return AcquireImpl(path, nullptr, folder_mode);
}

Result<FileLock> FileLock::Acquire(const std::string& path, const Context& ctx, mode_t folder_mode) {
  return AcquireImpl(path, &ctx, folder_mode);
}

Result<FileLock> FileLock::AcquireImpl(const std::string& path, const Context* ctx, mode_t folder_mode) {
  std::string lock_path = LockPathFor(path);
  if (auto made = MakeDirectories(ParentDir(path), folder_mode); !made.ok()) return made.error();
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("open lock file {}: {}", lock_path, ErrnoText(errno)));
  const auto fail = [&](Error error) -> Result<FileLock> {
    ::close(fd);
    return error;
  };

  if (ctx == nullptr) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(Error(fmt::format("lock {}: {}", lock_path, ErrnoText(errno))));
    }
    return FileLock(fd, std::move(lock_path));
  }

  // flock cannot wait for a cancellation, so poll: soon at first, then every
  // 50 ms at most.
  std::chrono::milliseconds delay(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd, std::move(lock_path));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(Error(fmt::format("lock {}: {}", lock_path, ErrnoText(errno))));
    if (auto slept = ctx->SleepFor(delay); !slept.ok()) {
      return fail(Error::Wrap(fmt::format("wait for lock {}", lock_path), slept.error()));
    }
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lock_path_(std::move(other.lock_path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    lock_path_ = std::move(other.lock_path_);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ < 0) return;
  // Unlocked explicitly: a forked child sharing the descriptor must not keep
  // the lock alive.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

namespace {

// Removes the lock file at `lock_path` when it is one of ours whose writer is
// gone: it starts with our marker and nobody holds its flock. Returns whether
// it did (or the file went away meanwhile), i.e. whether creating it again is
// worth a try.
bool RemoveIfStaleOfOurs(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  char head[64];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  const std::string_view marker = CreatedLockFile::kMarker;
  struct stat st {};
  const bool marked = n >= static_cast<ssize_t>(marker.size()) && std::string_view(head, marker.size()) == marker;
  // Empty with mode 0600: one whose marker could not be written (a full disk),
  // or the flock file earlier versions left. kubectl creates its own with
  // mode 0.
  const bool bare = n == 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == 0600;
  bool removed = false;
  if ((marked || bare) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Unlinked while its flock is ours: no other process can take it for live
    // meanwhile.
    removed = ::unlink(lock_path.c_str()) == 0 || errno == ENOENT;
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return removed;
}

}  // namespace

Result<CreatedLockFile> CreatedLockFile::Acquire(const std::string& path, const Context& ctx,
                                                 std::chrono::milliseconds wait) {
  std::string lock_path = path + ".lock";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A new file nobody else has open: the flock is free. Its mode is
      // exactly 0600 whatever the umask, which marks it as ours even when
      // the marker cannot be written (a full disk: the write that follows
      // then says so).
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      (void)::fchmod(fd, 0600);
      (void)WriteAll(fd, fmt::format("{}{}\n", kMarker, ::getpid()));
      return CreatedLockFile(fd, std::move(lock_path));
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return Error(fmt::format("create lock file {}: {}", lock_path, ErrnoText(errno)));
    if (RemoveIfStaleOfOurs(lock_path)) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Error(fmt::format(
          "{} is locked by another program: its lock file {} exists (remove it if no program is changing the file)",
          path, lock_path));
    }
    const auto pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), deadline - now);
    if (auto slept = ctx.SleepFor(pause); !slept.ok()) {
      return Error::Wrap(fmt::format("wait for lock file {}", lock_path), slept.error());
    }
  }
}

CreatedLockFile::CreatedLockFile(CreatedLockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lock_path_(std::move(other.lock_path_)) {}

CreatedLockFile& CreatedLockFile::operator=(CreatedLockFile&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    lock_path_ = std::move(other.lock_path_);
  }
  return *this;
}

CreatedLockFile::~CreatedLockFile() { Release(); }

void CreatedLockFile::Release() {
  if (fd_ < 0) return;
  // Removed while its flock is held, so nobody takes it for a stale one.
  ::unlink(lock_path_.c_str());
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orbika::util
