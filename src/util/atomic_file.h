#pragma once
// Files the user keeps (the configuration file, the credentials file) are
// replaced whole, never edited in place: a crash or a full disk leaves either
// the old file or the new one, and a new file is never readable by others for
// a moment.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::util {

// The folder part of `path`: "." for a bare name, "/" for a file in the root.
std::string ParentDir(const std::string& path);

// Creates `dir` and its missing parents with `mode` (narrowed by the umask,
// as mkdir does). Existing folders are left as they are; a file in the way is
// an error ("mkdir <dir>: ...").
Status MakeDirectories(const std::string& dir, mode_t mode);

// Writes all of `data` to `fd`, going on after short writes and interrupted
// calls; an error carries the system's text.
Status WriteAll(int fd, std::string_view data);

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Removes the temporary files ".<base>.tmp-*" in `dir` that a writer killed
// midway left: those of this user whose writer's pid (in the name) is no
// running process, those of older writers (no pid in the name) untouched for a
// minute, and any untouched for an hour (a pid since reused by another
// process). A file that a live writer is writing is never among them.
void RemoveStaleTemporaryFiles(const std::string& dir, const std::string& base);

// Replaces the file at `path` with `contents`: written to a new file in the
// same folder (".<name>.tmp-<pid>-<random>", after the stale ones of earlier
// writers are removed) that has exactly `mode` from its
// creation on, whatever the umask, handed to `owner` when given (only
// possible with the privileges for it; silently skipped otherwise), synced,
// renamed over `path`, and the folder synced. On failure the new file is
// removed and the old one is left byte for byte as it was. The folder must
// exist.
Status WriteFileAtomically(const std::string& path, std::string_view contents, mode_t mode,
                           const std::optional<FileOwner>& owner = std::nullopt);

// The same replacement in two steps, for contents that are known only after
// something that cannot be undone (a token request whose answer must be
// kept): Begin creates the new file and takes room on disk for `reserve`
// bytes, so that a full disk is found before that step; Commit writes the
// contents into that room, syncs and renames. A replacement that is never
// committed removes its new file and leaves the old one as it was.
class AtomicReplacement {
 public:
  // Errors: "create temporary file in <dir>: ...", "chmod ...", and
  // "write <path>: no space left on device" when the room cannot be had.
  static Result<AtomicReplacement> Begin(const std::string& path, size_t reserve, mode_t mode,
                                         const std::optional<FileOwner>& owner = std::nullopt);

  AtomicReplacement(AtomicReplacement&& other) noexcept;
  AtomicReplacement& operator=(AtomicReplacement&& other) noexcept;
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;
  ~AtomicReplacement();

  // Once; the messages are those of WriteFileAtomically.
  Status Commit(std::string_view contents);

 private:
  AtomicReplacement(int fd, std::string path, std::string tmp)
      : fd_(fd), path_(std::move(path)), tmp_(std::move(tmp)) {}
  void Abandon();

  int fd_ = -1;
  std::string path_;
  std::string tmp_;
};

}  // namespace orbika::util
