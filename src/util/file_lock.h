#pragma once
// Locks for the read-change-write of a file that other processes change too.
//
// FileLock is an exclusive advisory lock (flock) on a hidden file of our own
// beside the file, ".<name>.orbika-lock". It is not "<name>.lock": that is the
// name kubectl (and the tools built on its client library) create exclusively
// before they write a kubeconfig file and refuse to write while it exists, so
// a lock file of that name left in place would block them for good. The
// hidden name is one they never look at. The kernel drops a flock when its
// process ends, so a crash never blocks the next command. The lock file is
// created with mode 0600 (its folder, when missing, with the mode given) and
// left in place: removing it after use would let two processes lock two
// different files of the same name.
//
// CreatedLockFile is kubectl's own lock, "<name>.lock", taken as kubectl takes
// it (created exclusively, removed after the write), so that neither program
// writes over the other's change. Ours carries a marker line, mode 0600 and a
// flock while it exists: one left behind by a process that died is recognised
// as ours and stale (the marker, or empty with mode 0600 as earlier versions
// of this program left it, and nobody holds its flock) and removed. Any other
// (kubectl's is empty with mode 0) is waited for.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "util/context.h"
#include "util/result.h"

namespace orbika::util {

class FileLock {
 public:
  // The lock file for `path`: ".<name>.orbika-lock" in the same folder.
  static std::string LockPathFor(const std::string& path);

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

class CreatedLockFile {
 public:
  // The first line of the lock files we create; the writer's pid follows.
  static constexpr std::string_view kMarker = "orbika lock, pid ";

  // Creates "<path>.lock" exclusively. While another program's lock file is
  // there, tries again every few milliseconds for up to `wait` (ending early
  // with `ctx`'s error), then fails naming the lock file. A stale one of ours
  // is removed first.
  static Result<CreatedLockFile> Acquire(const std::string& path, const Context& ctx, std::chrono::milliseconds wait);

  CreatedLockFile(CreatedLockFile&& other) noexcept;
  CreatedLockFile& operator=(CreatedLockFile&& other) noexcept;
  CreatedLockFile(const CreatedLockFile&) = delete;
  CreatedLockFile& operator=(const CreatedLockFile&) = delete;
  // Removes the lock file.
  ~CreatedLockFile();

  const std::string& lock_path() const { return lock_path_; }

 private:
  CreatedLockFile(int fd, std::string lock_path) : fd_(fd), lock_path_(std::move(lock_path)) {}
  void Release();

  int fd_ = -1;
  std::string lock_path_;
};

}  // namespace orbika::util
