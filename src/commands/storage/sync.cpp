/*
 * Brings a destination folder or bucket prefix in line with a source by merging two streams of
 * entries sorted by key. RunFolderJob checks the two ends and starts a FolderJob; its calling
 * thread merges the streams and pushes entries that may need sending into a bounded queue, from
 * which worker threads upload, download or copy them. Keys found only in the destination are
 * collected on the way and deleted after the workers have ended, provided nothing failed.
 * SyncCommand supplies the client, the flags and the output streams.
 */
#include "commands/storage/sync.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "commands/base/command.h"
#include "commands/storage/bucket.h"
#include "commands/storage/object_path.h"
#include "commands/storage/object_store.h"
#include "console/printer.h"
#include "console/progress.h"
#include "s3/sync_plan.h"
#include "s3/transfer.h"
#include "s3/transfer_journal.h"
#include "s3/tree_walk.h"
#include "util/errno_text.h"

namespace orbika::commands::storage {
namespace {

using util::Error;
using util::Result;

// Files in flight at once; each large file sends up to kPartsInFlight parts.
constexpr int kFilesInFlight = 16;
// With 16 files in flight this allows 16 × 4 = 64 part transfers at once.
constexpr int kPartsInFlight = 4;
// Files up to s3::kFolderPartSize go in one request, larger ones in parts
// of it: a multipart upload costs the store three more requests and a slow
// completion for what one request does.
using s3::kFolderPartSize;
// Failures and skipped entries named in the JSON result (all are counted).
constexpr size_t kListedAtMost = 1000;
// Failures named in the final error.
constexpr size_t kNamedFailures = 3;
// S3 takes at most 1000 keys in one multi-object delete, so a larger batch would be refused.
constexpr size_t kDeleteBatch = 1000;

// One end of the job: a local folder, or the objects below a bucket prefix.
struct Side {
  bool local = false;
  std::string folder;  // local: as given, without trailing slashes (but "/" stays)
  std::string bucket;
  std::string prefix;  // "" or ending with "/"
  std::string Name(const std::string& key) const {
    if (local) return folder == "/" ? "/" + key : folder + "/" + key;
    return fmt::format("s3://{}/{}{}", bucket, prefix, key);
  }
  std::string Root() const { return local ? folder : fmt::format("s3://{}/{}", bucket, prefix); }
};

Result<Side> ParseSide(const std::string& text) {
  auto url = ParseObjectUrl(text);
  if (!url) return url.error();
  Side side;
  if (!url->has_value()) {
    side.local = true;
    side.folder = text;
    while (side.folder.size() > 1 && side.folder.back() == '/') side.folder.pop_back();
    return side;
  }
  side.bucket = (*url)->bucket;
  side.prefix = (*url)->key;
  if (side.bucket.empty()) return Error(fmt::format("no bucket in {}", text));
  if (!side.prefix.empty() && side.prefix.back() != '/') side.prefix += '/';
  return side;
}

// An entry of either stream.
struct Item {
  // Relative to the side's folder or prefix, so a file has the same key on both sides and the
  // merge can compare them.
  std::string key;
  int64_t size = 0;
  int64_t mtime_ns = 0;       // local files
  std::string etag;           // objects
  std::string last_modified;  // objects
};

enum class Action { kUpload, kDownload, kCopy };

struct Job {
  Action action = Action::kUpload;
  Item source;
  // Set when the destination holds an entry of the same size whose content
  // is to be compared before anything is sent.
  std::optional<Item> compare_with;
};

// A bounded queue between the merge and the workers.
class JobQueue {
 public:
  explicit JobQueue(size_t capacity) : capacity_(capacity) {}
  // Blocks while the queue is full, which keeps the merge from running far ahead of the transfers.
  // It does not look at closed_, so pushing must end before Close, and it relies on workers that
  // go on popping.
  void Push(Job job) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(job));
    not_empty_.notify_one();
  }
  // Jobs left when the queue closes are still handed out; nullopt comes once it is both closed and
  // empty, and that ends a worker.
  std::optional<Job> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return job;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Each waiting worker has to see the closing for itself; notify_one would leave the others
    // asleep.
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Job> queue_;
  bool closed_ = false;
};

std::string Duration(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  const auto whole = static_cast<int64_t>(seconds);
  return fmt::format("{}:{:02d}", whole / 60, whole % 60);
}

// Good for one Run. The calling thread merges, deletes and reports, the workers transfer, and an
// optional ticker draws the progress line. While they run, members that several threads change are
// atomic or guarded by a mutex. The context, client, options and output streams are held by
// reference and must outlive the job.
class FolderJob {
 public:
  FolderJob(const util::Context& ctx, s3::S3Client& client, Side source, Side destination,
            const FolderJobOptions& options, s3::PathFilter filter, std::ostream& out, std::ostream& err)
      : ctx_(ctx),
        client_(client),
        source_(std::move(source)),
        destination_(std::move(destination)),
        options_(options),
        filter_(std::move(filter)),
        sync_(options.operation == "sync"),
        out_(out),
        err_(err),
        started_(std::chrono::steady_clock::now()) {}

  // The source opens before the destination folder is made, so a source that fails to open leaves
  // no new folder. The early returns all come before the first thread starts, because destroying a
  // std::thread that was not joined ends the process.
  util::Status Run() {
    auto source = OpenSource();
    if (!source) return source.error();
    std::function<Result<std::optional<Item>>()> destination;
    if (destination_.local && !options_.dry_run) {
      std::error_code ec;
      std::filesystem::create_directories(destination_.folder, ec);
      if (ec) return Error(fmt::format("mkdir {}: {}", destination_.folder, ec.message()));
    }
    // Otherwise the destination function stays empty and source entries are sent without a
    // comparison.
    if (sync_) {
      auto opened = OpenDestination();
      if (!opened) return opened.error();
      destination = std::move(*opened);
    }

    StartProgress();
    std::vector<std::thread> workers;
    for (int i = 0; i < kFilesInFlight; ++i) workers.emplace_back([this] { Work(); });
    Merge(*source, destination);
    // The totals are final now, so the progress line can estimate the time left. Close has to
    // follow the merge, as it lets the workers end once the queue is drained.
    merged_ = true;
    queue_.Close();
    for (std::thread& worker : workers) worker.join();
    // Comes after the join so that failed_ is final: a failure in the very last transfer still
    // withholds the deletions.
    if (!ctx_.Done()) Delete();
    StopProgress();
    if (kept_) Note("Transfers that stopped keep their state: run the same command again to continue");
    // A cancelled job ends here, without a summary or JSON result.
    if (auto canceled = ctx_.Err()) return *canceled;
    return Report();
  }

 private:
  using Stream = std::function<Result<std::optional<Item>>()>;

  // ---- the two streams ----

  Result<Stream> OpenSource() {
    if (source_.local) {
      s3::LocalTreeWalk::Options walk;
      walk.follow_links = options_.follow_links;
      walk.on_note = [this](const s3::WalkNote& note) {
        if (note.failure) {
          Fail(source_.Name(note.key), note.text, true);
        } else {
          Skip(source_.Name(note.key), note.text);
        }
      };
      auto opened = s3::LocalTreeWalk::Open(source_.folder, std::move(walk));
      if (!opened) return opened.error();
      source_walk_ = std::move(*opened);
      return Stream([this]() -> Result<std::optional<Item>> {
        auto file = source_walk_->Next();
        if (!file) return std::optional<Item>();
        return std::optional<Item>(Item{std::move(file->key), file->size, file->mtime_ns, "", ""});
      });
    }
    source_listing_ = std::make_unique<s3::BucketListing>(client_, source_.bucket, source_.prefix);
    return ListingStream(*source_listing_);
  }

  Result<Stream> OpenDestination() {
    if (destination_.local) {
      struct stat st {};
      // A dry run has not made the folder, so a missing one is compared as if it were empty.
      if (::stat(destination_.folder.c_str(), &st) != 0 && errno == ENOENT && options_.dry_run) {
        return Stream([]() -> Result<std::optional<Item>> { return std::optional<Item>(); });
      }
      s3::LocalTreeWalk::Options walk;
      // A destination folder's links and special files are left alone; what
      // cannot be read there makes the comparison incomplete.
      walk.on_note = [this](const s3::WalkNote& note) {
        if (note.failure) Fail(destination_.Name(note.key), note.text, true);
      };
      auto opened = s3::LocalTreeWalk::Open(destination_.folder, std::move(walk));
      if (!opened) return opened.error();
      destination_walk_ = std::move(*opened);
      return Stream([this]() -> Result<std::optional<Item>> {
        auto file = destination_walk_->Next();
        if (!file) return std::optional<Item>();
        return std::optional<Item>(Item{std::move(file->key), file->size, file->mtime_ns, "", ""});
      });
    }
    destination_listing_ = std::make_unique<s3::BucketListing>(client_, destination_.bucket, destination_.prefix);
    return ListingStream(*destination_listing_);
  }

  // The listing is owned by a member, so the reference holds for the whole job. Markers are passed
  // over inside the loop because an empty optional would end the stream.
  Stream ListingStream(s3::BucketListing& listing) {
    return [this, &listing]() -> Result<std::optional<Item>> {
      for (;;) {
        auto object = listing.Next(ctx_);
        if (!object) return object.error();
        if (!object->has_value()) return std::optional<Item>();
        s3::RemoteObject& found = **object;
        // Folder markers ("photos/") hold no file.
        if (found.key.empty() || found.key.back() == '/') continue;
        return std::optional<Item>(
            Item{std::move(found.key), found.size, 0, std::move(found.etag), std::move(found.last_modified)});
      }
    };
  }

  // ---- the merge ----

  void Merge(Stream& source, Stream& destination) {
    std::optional<Item> from;
    std::optional<Item> to;
    std::string last_from;
    std::string last_to;
    // Moves one stream to its next usable entry and leaves item empty at the end. A read error
    // also stops the merge, since the keys after it are unknown and would look absent on that
    // side.
    auto next = [&](Stream& stream, const Side& side, std::optional<Item>& item, std::string& last) {
      for (;;) {
        auto read = stream();
        if (!read) {
          Fail(side.Root(), "listing failed: " + read.error().message(), true);
          item.reset();
          stream_failed_ = true;
          return;
        }
        item = std::move(*read);
        if (!item) return;
        // Repeated keys are dropped as well as smaller ones, since either could pair entries
        // wrongly. The failure recorded here also withholds the deletions.
        if (!last.empty() && item->key <= last) {
          Fail(side.Name(item->key), "listed out of order, left out", true);
          continue;
        }
        last = item->key;
        return;
      }
    };
    next(source, source_, from, last_from);
    // When destination is empty, to stays empty as well, and the loop keeps to the branch that
    // reads the source alone.
    if (destination) next(destination, destination_, to, last_to);
    while ((from || to) && !ctx_.Done() && !stream_failed_) {
      if (to && (!from || to->key < from->key)) {
        OnlyInDestination(*to);
        next(destination, destination_, to, last_to);
      } else if (!to || from->key < to->key) {
        InSource(std::move(*from), std::nullopt);
        next(source, source_, from, last_from);
      } else {
        InSource(std::move(*from), std::move(*to));
        next(source, source_, from, last_from);
        next(destination, destination_, to, last_to);
      }
    }
  }

  // Settles one source entry in the merge's thread: leave it out, refuse it, count it as
  // unchanged, or queue it. An entry whose size differs from the existing one is queued without a
  // content comparison.
  void InSource(Item item, std::optional<Item> existing) {
    if (!filter_.Selects(item.key)) return;
    if (destination_.local) {
      // Object keys may hold what a local path must not, such as ../x, so the key is checked
      // before a worker builds a path from it.
      if (auto unsafe = s3::UnsafeLocalKey(item.key)) {
        Fail(source_.Name(item.key),
             "refused: the key has " + *unsafe + " and cannot be a file below " + destination_.folder, false);
        return;
      }
      // A store can hold both a and a/b, a folder cannot. The check precedes the comparison, so
      // unchanged files take part in it too.
      if (auto clash = clashes_.Add(item.key)) {
        Fail(source_.Name(item.key), fmt::format("cannot be a file: {} is a file too", source_.Name(*clash)), false);
        return;
      }
    }
    Job job;
    // RunFolderJob refuses two local sides, so a local source means an upload, a local destination
    // a download, and neither a copy between buckets.
    job.action = source_.local ? Action::kUpload : destination_.local ? Action::kDownload : Action::kCopy;
    if (existing && existing->size == item.size) {
      if (!Differs(job.action, item, *existing)) {
        Count(skipped_);
        return;
      }
      // Uploads compare content, and so do downloads under --checksum.
      if (job.action == Action::kUpload || (job.action == Action::kDownload && options_.checksum)) {
        job.compare_with = std::move(existing);
      }
    }
    {
      // Added before the push, or a worker could finish the file before the total includes it.
      // Push may block, so it stays outside this lock, which the ticker takes too.
      std::lock_guard<std::mutex> lock(progress_mu_);
      files_total_ += 1;
      bytes_total_ += item.size;
    }
    job.source = std::move(item);
    queue_.Push(std::move(job));
  }

  // The cheap part of the rule, for entries of the same size: false when
  // they are known to be the same without reading anything.
  bool Differs(Action action, const Item& source, const Item& existing) const {
    switch (action) {
      case Action::kCopy:
        return source.etag != existing.etag;
      case Action::kDownload: {
        if (options_.checksum) return true;  // decided by the worker
        // The match is exact to the nanosecond, which works because Download stamps files with
        // this same listed time. A time that cannot be parsed counts as different.
        auto time = s3::ListingTimeNs(source.last_modified);
        return !time || *time != existing.mtime_ns;
      }
      case Action::kUpload:
        return true;  // decided by the worker, which reads the file
    }
    return true;
  }

  // Only notes the key; Delete does the removing. An excluded key is not noted, so --exclude also
  // protects files in the destination.
  void OnlyInDestination(const Item& item) {
    if (!options_.delete_extra || !filter_.Selects(item.key)) return;
    deletions_.push_back(item.key);
  }

  // ---- the workers ----

  void Work() {
    while (auto job = queue_.Pop()) {
      // After a cancellation jobs are still taken out, but not carried out: a merge waiting in
      // Push would otherwise block for good and Run could not join the workers.
      if (ctx_.Done()) continue;
      switch (job->action) {
        case Action::kUpload:
          Upload(*job);
          break;
        case Action::kDownload:
          Download(*job);
          break;
        case Action::kCopy:
          CopyObject(*job);
          break;
      }
      // Failed and unchanged files count too, so the progress line can reach its total.
      finished_ += 1;
    }
  }

  // Checks, comparison and transfer all get the same descriptor, so a file put at this path
  // meanwhile does not get mixed in.
  void Upload(const Job& job) {
    const std::string path = source_.Name(job.source.key);
    const std::string target = destination_.Name(job.source.key);
    // Without --follow-links, a link put in the file's place after the walk makes open fail. The
    // flag covers the last component of the path alone.
    const int nofollow = options_.follow_links ? 0 : O_NOFOLLOW;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | nofollow);
    if (fd < 0) return Fail(path, fmt::format("open: {}", util::ErrnoText(errno)), false);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before {};
    // The file may have been replaced since it was listed. This first state is also what changed
    // compares with later.
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
      return Fail(path, "no longer a regular file", false);
    }
    // The size now comes from the open file, not from the walk; if it no longer equals the
    // object's, reading the content is pointless.
    if (job.compare_with && before.st_size == job.compare_with->size) {
      auto same = s3::ContentMatchesEtag(fd, path, before.st_size, job.compare_with->etag);
      if (!same) return Fail(path, same.error().message(), true);
      // No verdict from the ETag counts as different, and the file is sent.
      if (same->value_or(false)) return Finished(skipped_);
    }
    // Placed after the comparison, so a dry run reads files too and names those that would really
    // be sent.
    if (options_.dry_run) return Planned("upload", path, target, before.st_size);
    const int64_t mtime = static_cast<int64_t>(before.st_mtim.tv_sec) * 1000000000 + before.st_mtim.tv_nsec;
    s3::TransferOptions transfer;
    transfer.concurrency = kPartsInFlight;
    transfer.part_size = kFolderPartSize;
    transfer.metadata = {{"mtime", s3::MtimeText(mtime)}};
    transfer.on_progress = [this](int64_t bytes) { bytes_done_ += bytes; };
    KeepState(transfer);
    auto sent =
        s3::UploadFile(ctx_, client_, fd, path, destination_.bucket, destination_.prefix + job.source.key, transfer);
    // The change time is compared as well, because it moves even when a write is followed by
    // setting the modification time back. A file that can no longer be examined counts as changed.
    auto changed = [&] {
      struct stat after {};
      return ::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
             after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
             after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    };
    if (!sent.ok()) {
      // A part read again after its digest was taken no longer matches it,
      // and the store refuses the part: that is the change, not the store's
      // fault.
      if (!ctx_.Done() && changed()) {
        return Fail(path, "changed while it was sent; the object was not written, sync again", false);
      }
      return Fail(path, sent.error().message(), false);
    }
    // A transfer can succeed and still have read both old and new bytes, so success is checked as
    // well.
    if (changed()) return Fail(path, "changed while it was sent; the object may hold a mix, sync again", false);
    Sent(before.st_size);
  }

  // Bytes go into the target's temporary file, and an existing file at the path stays as it was
  // until Commit, the last step that can fail.
  void Download(const Job& job) {
    const std::string source = source_.Name(job.source.key);
    const std::string path = destination_.Name(job.source.key);
    if (!options_.dry_run) {
      if (auto folders = MakeFolders(job.source.key); !folders.ok()) {
        return Fail(source, folders.error().message(), false);
      }
    }
    struct stat existing {};
    // lstat sees the entry itself, so a symbolic link is refused and not followed to a file
    // elsewhere. When it fails, usually because nothing is there, the download goes on.
    if (::lstat(path.c_str(), &existing) == 0) {
      if (S_ISLNK(existing.st_mode)) return Fail(source, path + " is a symbolic link, not replaced", false);
      if (S_ISDIR(existing.st_mode)) return Fail(source, path + " is a folder, not replaced", false);
      if (!S_ISREG(existing.st_mode)) return Fail(source, path + " is not a regular file, not replaced", false);
      // Here compare_with serves as a flag: the size comes from the file as it is now and the ETag
      // from the source object.
      if (job.compare_with) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return Fail(path, fmt::format("open: {}", util::ErrnoText(errno)), true);
        auto same = s3::ContentMatchesEtag(fd, path, existing.st_size, job.source.etag);
        ::close(fd);
        if (!same) return Fail(path, same.error().message(), true);
        if (same->value_or(false)) return Finished(skipped_);
      }
    }
    if (options_.dry_run) return Planned("download", source, path, job.source.size);
    auto target = s3::DownloadTarget::Open(path);
    if (!target) return Fail(source, target.error().message(), false);
    s3::TransferOptions transfer;
    transfer.concurrency = kPartsInFlight;
    transfer.on_progress = [this](int64_t bytes) { bytes_done_ += bytes; };
    KeepState(transfer);
    auto got = s3::DownloadObject(ctx_, client_, source_.bucket, source_.prefix + job.source.key, *target, transfer);
    if (!got.ok()) return Fail(source, got.error().message(), false);
    // The file takes the object's listed time, which the next sync compares.
    if (auto time = s3::ListingTimeNs(job.source.last_modified)) {
      timespec times[2];
      // The access time becomes now. The modification time is split into seconds and the rest:
      // 1700000000123000000 gives 1700000000 and 123000000.
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_NOW;
      times[1].tv_sec = *time / 1000000000;
      times[1].tv_nsec = *time % 1000000000;
      if (::futimens(target->fd(), times) != 0) {
        return Fail(source, fmt::format("set the time of {}: {}", path, util::ErrnoText(errno)), false);
      }
    }
    // The time is already set when the file gets its final name. In the reverse order, a stop in
    // between would leave a complete file that the next sync sends again.
    if (auto committed = target->Commit(); !committed.ok()) return Fail(source, committed.error().message(), false);
    Sent(job.source.size);
  }

  // Large files' transfers that stop keep their state for the next job.
  void KeepState(s3::TransferOptions& transfer) {
    // Without a journal folder kept_ stays false, and Run prints no hint about continuing.
    if (options_.journal_folder.empty()) return;
    transfer.journal_folder = options_.journal_folder;
    transfer.on_notice = [this](const std::string& line) { Note(line); };
    transfer.on_kept = [this] { kept_ = true; };
  }

  void CopyObject(const Job& job) {
    const std::string source = source_.Name(job.source.key);
    const std::string target = destination_.Name(job.source.key);
    if (options_.dry_run) return Planned("copy", source, target, job.source.size);
    s3::CopyObjectInput input;
    input.bucket = destination_.bucket;
    input.key = destination_.prefix + job.source.key;
    input.source_bucket = source_.bucket;
    input.source_key = source_.prefix + job.source.key;
    auto copied = client_.CopyObject(ctx_, input);
    if (!copied) return Fail(source, copied.error().message(), false);
    // The store copies the object itself, so progress jumps by the whole size at once.
    bytes_done_ += job.source.size;
    Sent(job.source.size);
  }

  // The folders of a key below the destination, made as needed; a link or a
  // file where a folder must be is refused.
  util::Status MakeFolders(const std::string& key) {
    // For a/b/c.txt the loop checks a, then a/b, and ends at the last part, which is the file. The
    // parent a/b is remembered once the whole chain is good.
    size_t slash = key.rfind('/');
    if (slash == std::string::npos) return util::Ok();
    const std::string parent = key.substr(0, slash);
    {
      std::lock_guard<std::mutex> lock(folders_mu_);
      if (made_folders_.count(parent) != 0) return util::Ok();
    }
    size_t at = 0;
    for (;;) {
      size_t end = key.find('/', at);
      if (end == std::string::npos) break;
      const std::string path = destination_.Name(key.substr(0, end));
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        // EEXIST means another worker or process was faster. The lstat that follows looks at what
        // is there, as it may be a link or a file.
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
          return Error(fmt::format("mkdir {}: {}", path, util::ErrnoText(errno)));
        }
        if (::lstat(path.c_str(), &st) != 0) return Error(fmt::format("stat {}: {}", path, util::ErrnoText(errno)));
      }
      if (S_ISLNK(st.st_mode)) return Error(path + " is a symbolic link: nothing is written through it");
      if (!S_ISDIR(st.st_mode)) return Error(path + " is a file where a folder must be");
      at = end + 1;
    }
    std::lock_guard<std::mutex> lock(folders_mu_);
    // Bounds the memory on trees with very many folders; forgetting them costs no more than
    // checking their chains again.
    if (made_folders_.size() > 4096) made_folders_.clear();
    made_folders_.insert(parent);
    return util::Ok();
  }

  // ---- deleting what only the destination holds ----

  void Delete() {
    if (deletions_.empty()) return;
    // A source folder that could not be read makes its files look deleted, so one failure of
    // whatever kind keeps the whole list.
    if (failed_ > 0 || stream_failed_) {
      Note(fmt::format("nothing deleted: {} entr{} only in {} kept because the job had failures", deletions_.size(),
                       deletions_.size() == 1 ? "y" : "ies", destination_.Root()));
      withheld_ = deletions_.size();
      return;
    }
    // 2500 keys make batches of 1000, 1000 and 500. A cancellation takes effect between batches,
    // not within a local one.
    for (size_t start = 0; start < deletions_.size() && !ctx_.Done(); start += kDeleteBatch) {
      const size_t end = std::min(deletions_.size(), start + kDeleteBatch);
      if (options_.dry_run) {
        for (size_t i = start; i < end; ++i) Planned("delete", destination_.Name(deletions_[i]), "", 0, true);
        continue;
      }
      if (destination_.local) {
        for (size_t i = start; i < end; ++i) {
          const std::string path = destination_.Name(deletions_[i]);
          if (::unlink(path.c_str()) != 0) {
            Fail(path, fmt::format("unlink: {}", util::ErrnoText(errno)), false);
          } else {
            Count(deleted_);
            // Trying after each file needs no list of folders: the attempts fail until the last
            // file of a folder is gone.
            RemoveEmptiedFolders(deletions_[i]);
          }
        }
        continue;
      }
      s3::DeleteObjectsInput input;
      input.bucket = destination_.bucket;
      // In quiet mode the store names just the keys it could not delete, so the number deleted is
      // worked out below.
      input.quiet = true;
      for (size_t i = start; i < end; ++i) input.objects.push_back({destination_.prefix + deletions_[i], ""});
      auto done = client_.DeleteObjects(ctx_, input);
      if (!done) {
        Fail(destination_.Root(), "delete failed: " + done.error().message(), false);
        continue;
      }
      std::set<std::string> refused;
      for (const s3::DeleteError& error : done->errors) {
        refused.insert(error.key);
        // error.key already holds the prefix, which Name would add a second time.
        Fail(fmt::format("s3://{}/{}", destination_.bucket, error.key), error.code + ": " + error.message, false);
      }
      // 1000 sent and 3 refused adds 997. The set counts a key named twice once, and the min keeps
      // the unsigned subtraction from wrapping.
      deleted_ += static_cast<int64_t>(end - start - std::min(refused.size(), end - start));
    }
  }

  // The folders of `key` below the destination folder that the deletion of
  // `key` left empty, deepest first. rmdir(2) removes an empty folder only,
  // so a folder that still holds anything stops the climb, and the folder
  // itself is never tried. A folder that was empty before is not a parent
  // of a deleted file and stays.
  void RemoveEmptiedFolders(const std::string& key) {
    // a/b/c.txt tries a/b, then a. Testing slash > 0 keeps slash - 1 from wrapping.
    for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > 0; slash = key.rfind('/', slash - 1)) {
      const std::string path = destination_.Name(key.substr(0, slash));
      if (::rmdir(path.c_str()) == 0) continue;
      // POSIX lets rmdir report a folder that is not empty with either code, and both are the
      // normal end of the climb.
      if (errno != ENOTEMPTY && errno != EEXIST) Fail(path, fmt::format("rmdir: {}", util::ErrnoText(errno)), false);
      return;
    }
  }

  // ---- what the user sees ----

  void Count(std::atomic<int64_t>& counter) { counter += 1; }

  void Sent(int64_t bytes) {
    sent_ += 1;
    bytes_sent_ += bytes;
  }

  // A queued file that needed no transfer.
  void Finished(std::atomic<int64_t>& counter) { counter += 1; }

  // Takes the place of the transfer or deletion in a dry run and moves the same counters, so the
  // summary shows the planned numbers.
  void Planned(std::string_view what, const std::string& from, const std::string& to, int64_t bytes,
               bool deletion = false) {
    std::lock_guard<std::mutex> lock(print_mu_);
    if (deletion) {
      deleted_ += 1;
    } else {
      Sent(bytes);
    }
    if (options_.json) return;
    ClearLineLocked();
    if (to.empty()) {
      out_ << fmt::format("(dry run) {}: {}\n", what, from);
    } else {
      out_ << fmt::format("(dry run) {}: {} to {}\n", what, from, to);
    }
    out_.flush();
  }

  // `comparing`: the failure leaves the comparison of the two sides incomplete.
  void Fail(const std::string& path, const std::string& error, bool comparing) {
    (void)comparing;  // every failure withholds deletions
    // A stopped job ends with the stop's status alone: what was in flight
    // fails with the cancellation, which is no fault of the file.
    if (ctx_.Done()) return;
    // One lock covers the output, the progress line and the lists, so messages from several
    // workers do not mix. failed_ goes on counting after the list is full.
    std::lock_guard<std::mutex> lock(print_mu_);
    failed_ += 1;
    if (failures_.size() < kListedAtMost) failures_.push_back({path, error});
    if (options_.json) return;
    ClearLineLocked();
    err_ << fmt::format("failed: {}: {}\n", path, error);
    err_.flush();
  }

  // Unlike Fail this does not withhold deletions. skipped_ also counts unchanged files, which are
  // not listed, so it can exceed the list's length.
  void Skip(const std::string& path, const std::string& reason) {
    std::lock_guard<std::mutex> lock(print_mu_);
    skipped_ += 1;
    if (passed_over_.size() < kListedAtMost) passed_over_.push_back({path, reason});
    if (options_.json) return;
    ClearLineLocked();
    err_ << fmt::format("skipped: {}: {}\n", path, reason);
    err_.flush();
  }

  void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(print_mu_);
    if (options_.json) return;
    ClearLineLocked();
    err_ << text << "\n";
    err_.flush();
  }

  // The caller must hold print_mu_. Erasing the progress line lets a message start on an empty
  // line; the ticker draws it again on its next turn.
  void ClearLineLocked() {
    if (line_drawn_) {
      err_ << "\r\x1b[K";
      line_drawn_ = false;
    }
  }

  std::string ProgressText() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    int64_t files_total = 0;
    int64_t bytes_total = 0;
    {
      std::lock_guard<std::mutex> lock(progress_mu_);
      files_total = files_total_;
      bytes_total = bytes_total_;
    }
    const int64_t done = finished_;
    const int64_t bytes = bytes_done_;
    const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
    // The rate is left out first on a narrow terminal, then the time left.
    std::vector<console::ProgressPart> parts = {{fmt::format("Files {}/{}{}", done, files_total, merged_ ? "" : "+")},
                                                {console::HumanBytes(bytes)},
                                                {console::HumanBytes(static_cast<int64_t>(rate)) + "/s", 2}};
    // Before the merge ends the total still grows and an estimate would mislead. With 1000 bytes
    // in all, 400 done and 20 a second, 600 / 20 gives "30.0 s left".
    if (merged_ && rate > 0 && bytes_total > bytes) {
      parts.push_back({Duration(static_cast<double>(bytes_total - bytes) / rate) + " left", 1});
    }
    return console::FitProgressLine(std::move(parts), console::TerminalWidth());
  }

  void StartProgress() {
    if (!options_.progress || options_.json) return;
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(ticker_mu_);
      while (!stop_ticker_) {
        // Wakes about five times a second, or sooner when StopProgress notifies. The flag is
        // tested again after the wait, so a stop is not followed by another redraw.
        ticker_wake_.wait_for(lock, std::chrono::milliseconds(200));
        if (stop_ticker_) break;
        // Built before print_mu_ is taken, so messages do not wait for it. The locks nest as
        // ticker_mu_, then print_mu_; taking them the other way round could deadlock.
        std::string text = ProgressText();
        std::lock_guard<std::mutex> print(print_mu_);
        err_ << "\r\x1b[K" << text;
        err_.flush();
        line_drawn_ = true;
      }
    });
  }

  void StopProgress() {
    if (!ticker_.joinable()) return;
    {
      // Set under the mutex, or the notification could fall between the ticker's test and its wait
      // and be missed for an interval.
      std::lock_guard<std::mutex> lock(ticker_mu_);
      stop_ticker_ = true;
      ticker_wake_.notify_all();
    }
    // The line is cleared after the join, since a late redraw would leave it on the screen.
    // ticker_mu_ must be free by now, because the ticker needs it to leave its wait.
    ticker_.join();
    std::lock_guard<std::mutex> print(print_mu_);
    ClearLineLocked();
    err_.flush();
  }

  // Reads the lists without print_mu_, so the workers and the ticker must have been joined before.
  nlohmann::json ResultJson() const {
    nlohmann::json failures = nlohmann::json::array();
    for (const auto& [path, error] : failures_) failures.push_back({{"path", path}, {"error", error}});
    nlohmann::json passed_over = nlohmann::json::array();
    for (const auto& [path, reason] : passed_over_) passed_over.push_back({{"path", path}, {"reason", reason}});
    return {{"operation", options_.operation},
            {"source", source_.Root()},
            {"destination", destination_.Root()},
            {"dryRun", options_.dry_run},
            {"sent", sent_.load()},
            {"skipped", skipped_.load()},
            {"deleted", deleted_.load()},
            {"failed", failed_.load()},
            {"bytes", bytes_sent_.load()},
            {"notDeleted", withheld_},
            {"failures", std::move(failures)},
            {"skippedEntries", std::move(passed_over)},
            {"success", failed_ == 0}};
  }

  util::Status Report() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::optional<Error> failure;
    if (failed_ > 0) {
      std::string named;
      // Five failures give the first three, joined by semicolons, and an ellipsis. The number in
      // front comes from failed_, which counts past the list's limit.
      for (size_t i = 0; i < failures_.size() && i < kNamedFailures; ++i) {
        if (!named.empty()) named += "; ";
        named += failures_[i].first + ": " + failures_[i].second;
      }
      failure = Error(
          fmt::format("{} failed: {}{}{}", failed_ == 1 ? "1 entry" : fmt::format("{} entries", failed_.load()), named,
                      failures_.size() > kNamedFailures ? "; ..." : "", withheld_ > 0 ? " (nothing deleted)" : ""));
    }
    // With failures the JSON result is an error envelope: the error is printed
    // already, only the exit status is left.
    console::PrintOptions envelope;
    if (failure) {
      envelope.return_code = "ERROR";
      envelope.message = failure->message();
    }
    auto result = [&]() -> util::Result<nlohmann::json> { return ResultJson(); };
    auto printed =
        console::Print(out_, options_.json, result,
                       fmt::format("{}{} {} file{}, skipped {}, deleted {}, failed {}; {} in {}\n",
                                   options_.dry_run ? "(dry run) " : "", options_.dry_run ? "Would send" : "Sent",
                                   sent_.load(), sent_ == 1 ? "" : "s", skipped_.load(), deleted_.load(),
                                   failed_.load(), console::HumanBytes(bytes_sent_), Duration(elapsed)),
                       envelope);
    if (!printed) return printed;
    if (!failure) return util::Ok();
    if (options_.json) return Error(failure->message(), util::ErrorKind::kReported);
    return *failure;
  }

  const util::Context& ctx_;
  s3::S3Client& client_;
  const Side source_;
  const Side destination_;
  const FolderJobOptions& options_;
  const s3::PathFilter filter_;
  const bool sync_;
  std::ostream& out_;
  std::ostream& err_;
  const std::chrono::steady_clock::time_point started_;

  // The streams from OpenSource and OpenDestination read through these, so the job owns them. A
  // side uses either its walk or its listing.
  std::unique_ptr<s3::LocalTreeWalk> source_walk_;
  std::unique_ptr<s3::LocalTreeWalk> destination_walk_;
  std::unique_ptr<s3::BucketListing> source_listing_;
  std::unique_ptr<s3::BucketListing> destination_listing_;
  s3::FileFolderClashes clashes_;
  JobQueue queue_{2 * kFilesInFlight};
  // Relative keys in merge order. They stay in memory to the end, since the decision to delete
  // waits for the last transfer.
  std::vector<std::string> deletions_;
  size_t withheld_ = 0;
  bool stream_failed_ = false;
  std::atomic<bool> merged_{false};

  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<int64_t> deleted_{0};
  std::atomic<int64_t> failed_{0};
  // Whole sizes of entries sent or planned, for the result. bytes_done_ follows running transfers
  // for the progress line and keeps the bytes of those that fail later.
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<int64_t> bytes_done_{0};
  std::atomic<int64_t> finished_{0};  // queued files done, whatever the outcome
  std::atomic<bool> kept_{false};     // a transfer stopped with its state kept

  std::mutex progress_mu_;
  int64_t files_total_ = 0;
  int64_t bytes_total_ = 0;

  // Guards the parents already checked. It is not held during system calls, so two workers may
  // check the same chain together.
  std::mutex folders_mu_;
  std::set<std::string> made_folders_;

  std::mutex print_mu_;
  bool line_drawn_ = false;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<std::pair<std::string, std::string>> passed_over_;

  std::mutex ticker_mu_;
  std::condition_variable ticker_wake_;
  bool stop_ticker_ = false;
  std::thread ticker_;
};

}  // namespace

// Both ends are parsed before an error is returned, so two bad paths are reported together.
util::Status RunFolderJob(const util::Context& ctx, s3::S3Client& client, const std::string& from,
                          const std::string& to, const FolderJobOptions& options, std::ostream& out,
                          std::ostream& err) {
  auto source = ParseSide(from);
  auto destination = ParseSide(to);
  if (!source && !destination) {
    return Error(fmt::format("failed to parse from and to paths: {}, {}", source.error().message(),
                             destination.error().message()));
  }
  if (!source) return source.error();
  if (!destination) return destination.error();
  if (source->local && destination->local) {
    return Error(options.operation == "sync" ? "syncing between two local folders is not supported"
                                             : "copying between two local files is not supported");
  }
  // The closing slash makes this a test of whole folders: a/ and a/b/ overlap, a/ and ab/ do not,
  // and an empty prefix overlaps with the whole bucket. Otherwise a job could write keys into the
  // listing it is still reading.
  if (!source->local && !destination->local && source->bucket == destination->bucket &&
      (source->prefix.starts_with(destination->prefix) || destination->prefix.starts_with(source->prefix))) {
    return Error(fmt::format("{} and {} overlap: one is inside the other", source->Root(), destination->Root()));
  }
  auto filter = s3::PathFilter::Make(options.excludes, options.includes);
  if (!filter) return filter.error();
  FolderJob job(ctx, client, std::move(*source), std::move(*destination), options, std::move(*filter), out, err);
  return job.Run();
}

}  // namespace orbika::commands::storage

namespace orbika::commands::storage {
namespace {

// The sizes, times and limits quoted here are plain text, not taken from constants, so a change to
// the comparison, the part size or the journal has to be repeated here by hand.
constexpr const char* kSyncLong =
    "Make DST hold what SRC holds. SRC and DST are each a local folder or s3://BUCKET[/PREFIX], in any of the\n"
    "three directions; a prefix is a folder (s3://b/photos means the keys below photos/).\n"
    "\n"
    "Only what is missing in DST or differs is sent. A file and an object of different sizes differ; of the\n"
    "same size:\n"
    "  - to a bucket: the object is the same when its ETag is the MD5 of the file's content, or, for an object\n"
    "    sent in parts, the MD5 of its parts' MD5s for a part size that gives its number of parts (16 MiB\n"
    "    as sync sends them, 5 MiB as copy does, 8 MiB, or the smallest whole MiB). An ETag of any other form\n"
    "    counts as different: the file is sent once more. Files up to 16 MiB go in one request, larger ones\n"
    "    in parts of 16 MiB. Every upload keeps the file's modification time with the object (metadata\n"
    "    \"mtime\", seconds since 1970 with nine decimals).\n"
    "  - to a folder: the file is the same when its modification time equals the object's LastModified time\n"
    "    as listed (to the millisecond); every file sync or copy downloads gets that time. With --checksum the\n"
    "    content decides instead: the file's MD5 against the object's ETag, as above.\n"
    "  - between buckets: the objects are the same when their ETags are equal.\n"
    "So a file changed to the same size, or with its modification time set back, is sent again, and an\n"
    "unchanged tree is compared with listing requests only.\n"
    "\n"
    "--delete also removes what only DST holds (unless excluded), and in a folder the folders that this leaves\n"
    "empty; nothing is deleted when anything in the job failed. --exclude PATTERN leaves out the paths below\n"
    "SRC and DST that match the shell pattern ('*' and '?' do not match '/'), unless an --include PATTERN\n"
    "matches them too.\n"
    "\n"
    "Symbolic links below a local SRC are not followed without --follow-links (which detects loops); special\n"
    "files are skipped; both are reported. Keys that cannot be files below a local DST (\"../x\", \"/x\",\n"
    "\"a//b\", with \"\\\"), and keys of which one would have to be a folder of the other (\"a\" and \"a/b\"), are\n"
    "refused and reported. Every file is downloaded into a temporary file and renamed into place.\n"
    "\n"
    "A large file's transfer that stops (a failure, an interrupt, a killed process) keeps what it moved (the\n"
    "parts on the store, the temporary file) and a journal in ~/.orbika/transfers; the same sync run again\n"
    "continues it, unless the file or object changed meanwhile. What nothing continues is discarded after\n"
    "seven days.\n"
    "\n"
    "Exits with 0 when everything succeeded; otherwise with 255, naming the first failures.";

// Validate and Run read the arguments that Complete stores, so Complete has to come first.
class SyncCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  std::string credentials_path;
  FolderJobOptions options;

  util::Status Complete(const std::vector<std::string>& args) override {
    args_ = args;
    return util::Ok();
  }

  util::Status Validate() const override {
    for (const std::string& arg : args_) {
      if (arg == "-") {
        return util::Error(
            "sync works on folders and bucket prefixes: standard input or output (-) cannot be synced, use copy");
      }
    }
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    auto client = ConnectObjectStore(ctx, session(), credentials_path, {"", "error creating S3 client"});
    if (!client) return client.error();
    // A copy, so the parsed flag values stay as they are. The operation's name is what makes
    // FolderJob list and compare the destination.
    FolderJobOptions job = options;
    job.operation = "sync";
    job.json = global_params().use_structured_output;
    // A redirected stderr gets no progress line, as its control sequences would end up in the log.
    job.progress = !job.json && console::IsTerminalStderr(Err());
    // A sync run again continues what stopped; without a home folder there
    // is nowhere to keep that, and the job transfers as it would anyway.
    if (auto folder = s3::DefaultJournalFolder()) job.journal_folder = *folder;
    // Both positions exist because NewSync asks for exactly two arguments.
    return RunFolderJob(ctx, **client, args_.at(0), args_.at(1), job, Out(), Err());
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace

// The flags keep pointers into options, which must therefore live as long as the command.
// Deleting, dry runs and checksums are left to the caller to add.
void AddFolderJobFlags(cli::Command& command, FolderJobOptions& options) {
  auto flags = command.Flags();
  flags.Bool(&options.follow_links, "follow-links", 0, false,
             "Follow symbolic links below a local source folder (loops are detected and reported)");
  flags.StringArray(&options.excludes, "exclude", 0, {},
                    "Leave out the paths (below the source and destination) that match this shell pattern; "
                    "repeatable");
  flags.StringArray(&options.includes, "include", 0, {},
                    "Take part even when an --exclude pattern matches, for paths that match this shell pattern; "
                    "repeatable");
}

std::unique_ptr<cli::Command> NewSync(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("sync SRC DST");
  command->SetShort("Make a folder or bucket prefix hold what another holds")
      .SetLong(kSyncLong)
      .SetExample(
          "\n"
          "\t# Send a folder's new and changed files to a bucket\n"
          "\torbika storage bucket sync ./site s3://bucket/site\n"
          "\n"
          "\t# Mirror a bucket prefix into a folder, removing what the prefix no longer holds\n"
          "\torbika storage bucket sync --delete s3://bucket/data ./data\n"
          "\n"
          "\t# Show what would be sent, leaving out temporary files\n"
          "\torbika storage bucket sync --dry-run --exclude '*.tmp' ./build s3://bucket/build\n"
          "\t")
      .SetArgs(cli::ExactArgs(2));
  // The flags below write into this record, so its address has to hold while the command is in
  // use.
  auto& record = Bind<SyncCommand>(*command, session);
  AddCredentialsFlag(*command, &record.credentials_path);
  auto flags = command->Flags();
  flags.Bool(&record.options.delete_extra, "delete", 0, false, "Also remove what only the destination holds");
  flags.Bool(&record.options.dry_run, "dry-run", 0, false, "Print what would be sent and deleted; change nothing");
  flags.Bool(&record.options.checksum, "checksum", 0, false,
             "Compare content (MD5 against the ETag) instead of modification times when downloading");
  AddFolderJobFlags(*command, record.options);
  command->SetArgsCompleter(BucketUrlCompleter(session, true));
  return command;
}

}  // namespace orbika::commands::storage
