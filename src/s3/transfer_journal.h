#pragma once
// The journal of a transfer that may resume: what a later run of the same
// transfer needs to continue where this one stopped.
//
// A journal is one small JSON file per transfer in a folder of its own
// (~/.orbika/transfers, mode 0700; files 0600), named after a digest of what
// identifies the transfer (its direction, the local file and the object), so
// a run whose source or destination differs never finds another's journal.
// It is written whole and renamed into place (util::WriteFileAtomically) and
// removed when the transfer completes. While a process works with a journal
// it holds its lock (util::FileLock on the journal's path), so two processes
// never continue the same transfer at once: the second finds it busy and
// transfers without one.
//
// A journal left for more than kJournalLifetime is discarded by the next
// transfer that looks (DiscardStaleJournals), together with what it kept (the
// parts of an upload on the store, the temporary file of a download), so
// nothing is kept on the store that nothing will resume.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/file_lock.h"
#include "util/result.h"

namespace orbika::s3 {

inline constexpr std::chrono::hours kJournalLifetime{24 * 7};

// The folder of the journals: $HOME/.orbika/transfers.
util::Result<std::string> DefaultJournalFolder();

// What an interrupted transfer kept.
struct JournalRecord {
  enum class Kind { kUpload, kDownload };
  Kind kind = Kind::kUpload;
  std::string bucket{};
  std::string key{};
  std::string local{};  // the file uploaded, or the download's destination (absolute)
  int64_t size = 0;
  int64_t part_size = 0;
  int64_t created = 0;  // seconds since 1970, when the transfer began
  // Uploads: the multipart upload and the file as it was when it began.
  std::string upload_id{};
  int64_t mtime_ns = 0;
  // Downloads: the object's ETag, the temporary file, and how many bytes from
  // its start hold the object's.
  std::string etag{};
  std::string temporary{};
  int64_t done = 0;
};

// The journal of one transfer, locked while this lives.
class TransferJournal {
 public:
  // `identity` names the transfer (any text). Nullopt when another process
  // holds this journal now. Creates the folder when missing.
  static util::Result<std::optional<TransferJournal>> Open(const std::string& folder, const std::string& identity);

  // The stored record; nullopt when there is none, or it cannot be read or
  // understood (such a journal is as good as none).
  std::optional<JournalRecord> Read() const;
  util::Status Write(const JournalRecord& record) const;
  // Removes the journal file (the lock file stays, as locks' files do).
  void Remove() const;
  const std::string& path() const { return path_; }

 private:
  TransferJournal(std::string path, util::FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  util::FileLock lock_;
};

// Removes the journals in `folder` that began more than kJournalLifetime ago
// (or that cannot be read and were last written that long ago), each after
// `discard` got its record to let go of what it kept; journals in use by
// another process are left alone. Lock files of journals gone that long are
// removed too. A missing folder is no error; nothing here fails the caller.
void DiscardStaleJournals(const std::string& folder, const std::function<void(const JournalRecord&)>& discard);

}  // namespace orbika::s3
