#include "util/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "util/atomic_file.h"
#include "util/errno_text.h"

namespace orbika::util {

Result<FileLock> FileLock::Acquire(const std::string& path, mode_t folder_mode) {
  return AcquireImpl(path, nullptr, folder_mode);
}

Result<FileLock> FileLock::Acquire(const std::string& path, const Context& ctx, mode_t folder_mode) {
  return AcquireImpl(path, &ctx, folder_mode);
}

Result<FileLock> FileLock::AcquireImpl(const std::string& path, const Context* ctx, mode_t folder_mode) {
  std::string lock_path = path + ".lock";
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

}  // namespace orbika::util
