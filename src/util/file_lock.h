#pragma once
// An exclusive advisory lock (flock) on "<path>.lock", for the
// read-change-write of a file that other processes may change at the same
// time. The lock file is created with mode 0600 (its folder, when missing,
// with the mode given) and left in place; the lock is released on
// destruction.

#include <sys/types.h>

#include <string>

#include "util/context.h"
#include "util/result.h"

namespace orbika::util {

class FileLock {
 public:
  // Waits as long as it takes.
  static Result<FileLock> Acquire(const std::string& path, mode_t folder_mode = 0700);
  // Waits until the lock is free or `ctx` ends (its error is returned then); a
  // free lock is taken even when `ctx` has ended.
  static Result<FileLock> Acquire(const std::string& path, const Context& ctx, mode_t folder_mode = 0700);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::string& lock_path() const { return lock_path_; }

 private:
  FileLock(int fd, std::string lock_path) : fd_(fd), lock_path_(std::move(lock_path)) {}
  static Result<FileLock> AcquireImpl(const std::string& path, const Context* ctx, mode_t folder_mode);
  void Release();

  int fd_ = -1;
  std::string lock_path_;
};

}  // namespace orbika::util
