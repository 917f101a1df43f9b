#pragma once
// Streaming transfers between local files and objects.
//
// Uploads: a file of at most one part goes up in a single PutObject; a larger
// one as a multipart upload whose parts are read from the file and sent by up
// to `concurrency` workers at once, the upload aborted on the store when any
// step fails or the context is cancelled.
//
// Downloads: ranged GetObject requests of one part each, up to `concurrency`
// in flight, each part written at its offset. The object lands in a
// temporary file beside the destination that replaces it only once the whole
// object has arrived: on any failure the destination is as it was (an
// existing file keeps its content, no new file appears).
//
// Memory stays bounded by the parts in flight, whatever the object's size.
//
// Resuming (TransferOptions::journal_folder set): a multipart upload that
// stops (a failure after its retries, a cancellation, a killed process) is
// not aborted: its parts stay on the store and a journal (transfer_journal.h)
// names the upload. The same upload started again asks the store which parts
// it holds (ListParts), checks that the file is unchanged (size, modification
// time, and each stored part's ETag against the MD5 of the file's bytes),
// sends only the missing parts and completes. A download of more than one
// part keeps its temporary file and a journal of how many bytes from its start
// hold the object's; started again it continues from there while the object
// is unchanged (every ranged GET carries If-Match with the object's ETag). A
// changed file or object, an upload the store no longer knows, or an
// unreadable journal start over; a line through on_notice says so when there
// was something to continue.
//
// Verification: every download checks each range's length and the total
// against the object's size, and the content's MD5 against the ETag where the
// ETag tells it: a single-part ETag (32 hex digits) against the whole
// content's MD5, a multipart one ("<md5>-<n>") against the MD5 of the parts'
// MD5s for the part sizes that give n parts (EtagPartSizes). The digest is
// taken in order as the parts arrive (read back from the temporary file, or
// from the stream as it is written). A mismatch fails the download; the
// temporary file and any journal are removed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/s3_client.h"
#include "util/context.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace orbika::s3 {

inline constexpr int64_t kDefaultPartSize = int64_t{5} << 20;
inline constexpr int64_t kMaxUploadParts = 10000;
inline constexpr int kDefaultConcurrency = 5;

struct TransferOptions {
  int64_t part_size = kDefaultPartSize;
  int concurrency = kDefaultConcurrency;
  // `on_start` is called when the transfer begins, with the total size or -1
  // while that is unknown (a download learns it from its first answer, and
  // then calls it again); `on_progress` with the bytes moved since its last
  // call (an upload's body as the connection reads it to send it, a
  // download's chunks as they arrive; bytes a retried request sends or
  // fetches again are not counted twice). From the
  // transfer's worker threads, one call at a time.
  std::function<void(int64_t total)> on_start{};
  std::function<void(int64_t bytes)> on_progress{};
  // User metadata of the uploaded object (see PutObjectInput::metadata).
  std::vector<std::pair<std::string, std::string>> metadata{};
  // Set: a multipart transfer (a regular file's upload of more than one
  // part, a download of more than one part into a file) keeps its state in a
  // journal in this folder when it stops, and continues from one it finds.
  std::string journal_folder{};
  // One line for the user: what a resumed transfer found done, or why it
  // started over. From the calling thread.
  std::function<void(const std::string& line)> on_notice{};
  // Called once when the transfer stops with its state kept for a later run.
  std::function<void()> on_kept{};
};

// The part size for an upload of `size` bytes: `part_size`, raised to
// size / 10000 + 1 when 10,000 or more parts would be needed.
int64_t UploadPartSize(int64_t size, int64_t part_size = kDefaultPartSize);

// Uploads `fd` to bucket/key: a regular file whole (read from offset 0, its
// size deciding the part size up front, each part read while it is sent);
// other input (a pipe) from where it stands, in parts of `part_size` held in
// memory until it ends. `name` names the input in read errors.
util::Status UploadFile(const util::Context& ctx, S3Client& client, int fd, const std::string& name,
                        const std::string& bucket, const std::string& key, const TransferOptions& options = {});

// A destination file that only appears, or changes, when committed: a
// temporary file in the destination's folder renamed over it. A destination
// that exists and is not a regular file (a terminal, a pipe, /dev/null) is
// written directly, in order.
class DownloadTarget {
 public:
  // Creates the temporary file (mode 0666 before the umask, or the mode of
  // the file it will replace). Errors name the destination as open(2) does:
  // "open <path>: <reason>".
  static util::Result<DownloadTarget> Open(const std::string& destination);
  // The process's standard output, written in order from where it stands
  // (through a duplicate of descriptor 1). A failed write reads
  // "error writing to standard output: <reason>", as when a command's printed
  // output cannot be written.
  static util::Result<DownloadTarget> StandardOutput();

  DownloadTarget(DownloadTarget&& other) noexcept;
  DownloadTarget& operator=(DownloadTarget&&) = delete;
  DownloadTarget(const DownloadTarget&) = delete;
  // Removes the temporary file unless committed.
  ~DownloadTarget();

  int fd() const { return fd_.get(); }
  // False for a destination that must be written in order.
  bool seekable() const { return !temporary_.empty(); }
  // The file that is replaced (a link's target), and the temporary file.
  const std::string& destination() const { return destination_; }
  const std::string& temporary() const { return temporary_; }
  // Writes into `temporary` instead, a temporary file an earlier download to
  // the same destination left (in the same folder, named as ours are); the
  // one created is removed. Returns the adopted file's size.
  util::Result<int64_t> Adopt(const std::string& temporary);
  // Empties the temporary file.
  util::Status Restart();
  // Whether the destructor leaves the temporary file for a later run.
  void Keep(bool keep) { keep_ = keep; }
  // Moves the downloaded file into place.
  util::Status Commit();
  // Writes `data` at `offset`, or after what was written when there is none.
  // Safe from several threads at once for a seekable destination.
  util::Status Write(std::string_view data, std::optional<int64_t> offset);
  // Whether a Write() failed, and that failure as Write() returned it (the
  // error of the destination itself, whatever the transfer wrapped it in).
  bool write_failed() const { return write_failed_.load(); }
  util::Error write_failure() const;

 private:
  DownloadTarget(std::string destination, std::string temporary, int fd);

  std::string destination_;
  std::string write_error_ = "write downloaded object";  // the start of a failed write's error
  std::atomic<bool> write_failed_{false};
  mutable std::mutex write_failure_mu_;
  std::string write_failure_;  // the message of the failed write
  std::string temporary_;      // empty when writing the destination directly
  util::UniqueFd fd_;
  bool keep_ = false;
};

// Downloads bucket/key into `target` (which is not committed here).
util::Status DownloadObject(const util::Context& ctx, S3Client& client, const std::string& bucket,
                            const std::string& key, DownloadTarget& target, const TransferOptions& options = {});

}  // namespace orbika::s3
