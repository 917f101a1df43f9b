#include "s3/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "console/progress.h"
#include "s3/md5.h"
#include "s3/sync_plan.h"
#include "s3/transfer_journal.h"
#include "util/ascii.h"
#include "util/errno_text.h"
#include "util/text.h"

namespace orbika::s3 {
namespace {

using util::Error;
using util::Result;

// How long the start of a multipart upload may go on once the command was
// cancelled, and how long the clean-up of an abandoned one may take.
constexpr std::chrono::seconds kAbortTimeout{10};

// Waits until `fd` has something to read (or its end) or `ctx` ends. A pipe
// whose writer is quiet would otherwise hold a stopped command in read(2).
util::Status WaitReadable(const util::Context& ctx, int fd) {
  const int cancel_fd = ctx.WaitFd();
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    int timeout_ms = -1;
    if (auto left = ctx.Remaining()) {
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = ::poll(fds, cancel_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return Error(fmt::format("poll: {}", util::ErrnoText(errno)));
    if (ready > 0 && fds[0].revents != 0) return util::Ok();
  }
}

// Reads up to `size` bytes, fewer only at the end of the input.
Result<std::string> ReadPart(const util::Context& ctx, int fd, const std::string& name, int64_t size) {
  std::string buffer(static_cast<size_t>(size), '\0');
  size_t filled = 0;
  while (filled < buffer.size()) {
    if (auto ready = WaitReadable(ctx, fd); !ready.ok()) return ready.error();
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("read {}: {}", name, util::ErrnoText(errno)));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  buffer.resize(filled);
  return buffer;
}

// Serialises the progress callbacks of the workers.
class ProgressSink {
 public:
  explicit ProgressSink(const TransferOptions& options) : options_(options) {}
  void Start(int64_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    if (options_.on_start) options_.on_start(total);
  }
  void Add(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (options_.on_progress) options_.on_progress(bytes);
  }

 private:
  const TransferOptions& options_;
  std::mutex mu_;
};

// The bytes of one request body counted as they are sent: the furthest any
// attempt reached, so a retried attempt, read again from the start, adds
// nothing until it passes that point, and the count never passes `size`.
class SentBytes {
 public:
  SentBytes(ProgressSink& progress, int64_t size) : progress_(progress), size_(size) {}
  // For S3Client's on_sent; the object must outlive the request.
  std::function<void(int64_t)> Reporter() {
    return [this](int64_t reached) { Reach(reached); };
  }
  // The request succeeded: the whole body was sent.
  void Done() { Reach(size_); }

 private:
  void Reach(int64_t reached) {
    std::lock_guard<std::mutex> lock(mu_);
    reached = std::min(reached, size_);
    if (reached <= counted_) return;
    progress_.Add(reached - counted_);
    counted_ = reached;
  }

  ProgressSink& progress_;
  const int64_t size_;
  std::mutex mu_;
  int64_t counted_ = 0;
};

// A body held in memory as a source, so its sending can be counted.
std::shared_ptr<const net::BodySource> BytesSource(std::string bytes) {
  auto held = std::make_shared<const std::string>(std::move(bytes));
  auto source = std::make_shared<net::BodySource>();
  source->size = static_cast<int64_t>(held->size());
  source->read = [held](int64_t at, char* buffer, size_t capacity) -> Result<size_t> {
    if (at >= static_cast<int64_t>(held->size())) return size_t{0};
    const size_t n = std::min(capacity, held->size() - static_cast<size_t>(at));
    std::memcpy(buffer, held->data() + at, n);
    return n;
  };
  return source;
}

// The first failure of a group of workers; it cancels the others' requests.
class FirstFailure {
 public:
  explicit FirstFailure(const util::Context& parent) : ctx_(util::Context::WithCancel(parent)) {}
  const util::Context& ctx() const { return ctx_; }
  void Set(Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = std::move(error);
    ctx_.Cancel();
  }
  bool failed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_.has_value();
  }
  // The failure, or the parent's cancellation when that came first.
  std::optional<Error> Take(const util::Context& parent) {
    if (auto err = parent.Err()) return err;
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  util::Context ctx_;
  mutable std::mutex mu_;
  std::optional<Error> error_;
};

// The context of a step that a cancellation of `parent` must not cut short
// (its outcome is needed to clean up), yet must not hold up the stop for long
// either: it is cancelled `grace` after `parent` is.
class GraceContext {
 public:
  GraceContext(const util::Context& parent, std::chrono::seconds grace) {
    watcher_ = std::thread([this, parent, grace] {
      const int parent_fd = parent.WaitFd();
      const int done_fd = done_.WaitFd();
      if (parent_fd < 0 || done_fd < 0) return;
      for (;;) {
        pollfd fds[2] = {{parent_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) >= 0 || errno != EINTR) break;
      }
      if (!done_.Done() && !done_.SleepFor(grace).ok()) return;
      ctx_.Cancel();
    });
  }
  ~GraceContext() {
    done_.Cancel();
    watcher_.join();
  }
  GraceContext(const GraceContext&) = delete;
  GraceContext& operator=(const GraceContext&) = delete;

  const util::Context& ctx() const { return ctx_; }

 private:
  util::Context ctx_;
  util::Context done_;  // cancelled when the step is over
  std::thread watcher_;
};

void RunWorkers(int count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();
}

// A part's body: bytes read from a stream, or a region of a regular file
// read while it is sent (nothing of it held in memory).
struct PartBody {
  std::string bytes;
  std::shared_ptr<const net::BodySource> region;
  int64_t size() const { return region ? region->size : static_cast<int64_t>(bytes.size()); }
};

std::shared_ptr<const net::BodySource> FileRegion(int fd, const std::string& name, int64_t offset, int64_t size) {
  auto source = std::make_shared<net::BodySource>();
  source->size = size;
  source->read = [fd, name, offset](int64_t at, char* buffer, size_t capacity) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::pread(fd, buffer, capacity, offset + at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(fmt::format("read {}: {}", name, util::ErrnoText(errno)));
      return static_cast<size_t>(n);
    }
  };
  return source;
}

// An ETag without its quotes, in lower case.
std::string BareEtag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return util::AsciiLower(etag);
}

// The hex MD5 of `size` bytes of `fd` from `offset`.
Result<std::string> RegionMd5(int fd, const std::string& name, int64_t offset, int64_t size) {
  Md5Context md5 = NewMd5();
  std::string buffer(size_t{1} << 20, '\0');
  while (size > 0) {
    const ssize_t n = ::pread(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(size, buffer.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("read {}: {}", name, util::ErrnoText(errno)));
    if (n == 0) return Error(fmt::format("read {}: the file ended early", name));
    EVP_DigestUpdate(md5.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
    size -= n;
  }
  const auto digest = FinishMd5(md5);
  return util::HexLower(digest.data(), digest.size());
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Lets go of what a journal nobody will resume kept: the upload's parts on
// the store, the download's temporary file.
void DiscardStale(S3Client& client, const std::string& folder) {
  DiscardStaleJournals(folder, [&client](const JournalRecord& record) {
    if (record.kind == JournalRecord::Kind::kUpload) {
      util::Context cleanup = util::Context::WithTimeout(util::Context(), kAbortTimeout);
      (void)client.AbortMultipartUpload(cleanup, {record.bucket, record.key, record.upload_id});
      return;
    }
    const std::string base = std::filesystem::path(record.temporary).filename().string();
    if (base.starts_with(".") && base.ends_with(".part")) ::unlink(record.temporary.c_str());
  });
}

// The journal of a transfer, when one can be had: nullopt when its folder
// cannot be made or another process holds it (the transfer then goes on
// without one, as one without resuming does).
std::optional<TransferJournal> OpenJournal(S3Client& client, const std::string& folder, const std::string& identity) {
  DiscardStale(client, folder);
  auto opened = TransferJournal::Open(folder, identity);
  if (!opened || !*opened) return std::nullopt;
  return std::move(**opened);
}

void Notice(const TransferOptions& options, const std::string& line) {
  if (options.on_notice) options.on_notice(line);
}

// What a resumed upload continues: its id, and the parts the store holds
// that match the file (part number to ETag).
struct UploadResume {
  std::string upload_id;
  std::map<int, std::string> stored;
  int64_t stored_bytes = 0;
};

class MultipartUpload {
 public:
  // `file_size` >= 0: `fd` is a regular file of that size whose parts are
  // read in place; < 0: a stream read part by part.
  MultipartUpload(S3Client& client, int fd, const std::string& name, const std::string& bucket, const std::string& key,
                  int64_t part_size, int64_t file_size, ProgressSink& progress,
                  const std::vector<std::pair<std::string, std::string>>& metadata)
      : client_(client),
        fd_(fd),
        name_(name),
        bucket_(bucket),
        key_(key),
        part_size_(part_size),
        file_size_(file_size),
        progress_(progress),
        metadata_(metadata) {}

  // Keeps the upload's state in `journal` (its record `record`) instead of
  // aborting it when it stops; continues `resume` when it names an upload.
  void KeepState(TransferJournal* journal, JournalRecord record, UploadResume resume, std::function<void()> on_kept) {
    journal_ = journal;
    keep_ = journal != nullptr;
    record_ = std::move(record);
    resume_ = std::move(resume);
    on_kept_ = std::move(on_kept);
  }

  // Sends `preloaded` as the first parts, then the rest of the input.
  util::Status Run(const util::Context& ctx, std::deque<std::string> preloaded, int concurrency) {
    if (!resume_.upload_id.empty()) {
      upload_id_ = resume_.upload_id;
      for (const auto& [number, etag] : resume_.stored) parts_.push_back({number, etag});
      progress_.Add(resume_.stored_bytes);
    } else {
      // The upload exists on the store once the request arrives there, and
      // only its answer names it: a request cancelled on its way would leave
      // an upload nobody can abort. So a stop gives it the time an abort has,
      // and aborts the new upload at once.
      auto created = [&] {
        GraceContext creation(ctx, kAbortTimeout);
        return client_.CreateMultipartUpload(creation.ctx(), {bucket_, key_, metadata_});
      }();
      if (!created) return ctx.Err().value_or(created.error());
      upload_id_ = created->upload_id;
      if (auto stopped = ctx.Err()) {
        Abort();
        return *stopped;
      }
      if (journal_ != nullptr) {
        record_.upload_id = upload_id_;
        // Without its journal nothing could resume the upload: it is then
        // aborted on failure, as one that does not resume.
        if (!journal_->Write(record_).ok()) keep_ = false;
      }
    }
    preloaded_ = std::move(preloaded);

    FirstFailure failure(ctx);
    RunWorkers(std::max(1, concurrency), [&] { Work(failure); });
    if (auto error = failure.Take(ctx)) return Stop(*error);
    std::sort(parts_.begin(), parts_.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });
    auto completed = client_.CompleteMultipartUpload(ctx, {bucket_, key_, upload_id_, parts_});
    if (!completed) {
      // The store's refusal would only come again; a lost answer or a stop
      // may resume.
      if (completed.error().Is(util::ErrorKind::kServiceApi)) keep_ = false;
      return Stop(completed.error());
    }
    if (journal_ != nullptr) journal_->Remove();
    return util::Ok();
  }

 private:
  // The next part to send, or nullopt at the end of the input (or after a failure).
  std::optional<std::pair<int, PartBody>> NextPart(FirstFailure& failure) {
    std::lock_guard<std::mutex> lock(read_mu_);
    if (at_end_ || failure.failed()) return std::nullopt;
    PartBody body;
    if (file_size_ >= 0) {
      while (resume_.stored.count(next_number_) != 0) ++next_number_;
      const int64_t offset = (next_number_ - 1) * part_size_;
      if (offset >= file_size_) return std::nullopt;
      body.region = FileRegion(fd_, name_, offset, std::min(part_size_, file_size_ - offset));
    } else if (!preloaded_.empty()) {
      body.bytes = std::move(preloaded_.front());
      preloaded_.pop_front();
    } else {
      auto read = ReadPart(failure.ctx(), fd_, name_, part_size_);
      if (!read) {
        failure.Set(read.error());
        return std::nullopt;
      }
      body.bytes = std::move(*read);
      if (static_cast<int64_t>(body.bytes.size()) < part_size_) at_end_ = true;
      if (body.bytes.empty() && next_number_ > 1) return std::nullopt;
    }
    if (next_number_ > kMaxUploadParts) {
      failure.Set(Error(
          fmt::format("upload of {} exceeds the limit of {} parts of {} bytes", name_, kMaxUploadParts, part_size_)));
      return std::nullopt;
    }
    return std::make_pair(next_number_++, std::move(body));
  }

  void Work(FirstFailure& failure) {
    while (auto part = NextPart(failure)) {
      const int64_t size = part->second.size();
      auto source = part->second.region ? std::move(part->second.region) : BytesSource(std::move(part->second.bytes));
      SentBytes counted(progress_, size);
      UploadPartInput input{bucket_, key_, upload_id_, part->first, "", std::move(source), counted.Reporter()};
      auto sent = client_.UploadPart(failure.ctx(), std::move(input));
      if (!sent) {
        failure.Set(sent.error());
        return;
      }
      {
        std::lock_guard<std::mutex> lock(parts_mu_);
        parts_.push_back({part->first, sent->etag});
      }
      counted.Done();
    }
  }

  // The end of an upload that failed or was stopped: its state kept for a
  // later run when there is a journal, else aborted.
  util::Status Stop(Error error) {
    if (keep_) {
      if (on_kept_) on_kept_();
      return error;
    }
    Abort();
    if (journal_ != nullptr) journal_->Remove();
    return error;
  }

  // Best effort: the store drops the parts sent so far. Runs on its own
  // context, since the command's may be the one that was cancelled.
  void Abort() {
    util::Context cleanup = util::Context::WithTimeout(util::Context(), kAbortTimeout);
    (void)client_.AbortMultipartUpload(cleanup, {bucket_, key_, upload_id_});
  }

  S3Client& client_;
  const int fd_;
  const std::string& name_;
  const std::string& bucket_;
  const std::string& key_;
  const int64_t part_size_;
  const int64_t file_size_;
  ProgressSink& progress_;
  const std::vector<std::pair<std::string, std::string>>& metadata_;
  std::string upload_id_;
  TransferJournal* journal_ = nullptr;
  bool keep_ = false;  // a stop keeps the upload for a later run
  JournalRecord record_;
  UploadResume resume_;
  std::function<void()> on_kept_;

  std::mutex read_mu_;
  std::deque<std::string> preloaded_;
  int next_number_ = 1;
  bool at_end_ = false;

  std::mutex parts_mu_;
  std::vector<CompletedPart> parts_;
};

// "bytes 0-5242879/123456789" → 123456789.
std::optional<int64_t> TotalFromContentRange(std::string_view range) {
  size_t slash = range.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto total = util::ParseInt64(range.substr(slash + 1));
  if (!total || *total < 0) return std::nullopt;
  return total;
}

std::string RangeHeader(int64_t first, int64_t last) { return fmt::format("bytes={}-{}", first, last); }

// The digests a downloaded object's ETag can be checked against, taken over
// its bytes in order: the whole content's MD5 for a single-part ETag, the MD5
// of the parts' MD5s for each part size that fits a multipart one.
class ContentDigest {
 public:
  ContentDigest(std::string_view etag, int64_t total) : etag_(BareEtag(etag)), total_(total) {
    const size_t dash = etag_.find('-');
    const std::string_view digest = std::string_view(etag_).substr(0, dash);
    if (digest.size() != 32 || !IsHex(digest)) return;
    expected_ = std::string(digest);
    if (dash == std::string::npos) {
      candidates_.push_back({0});
      return;
    }
    auto parts = util::ParseInt64(std::string_view(etag_).substr(dash + 1));
    if (!parts || *parts < 1 || *parts > kMaxUploadParts) {
      expected_.clear();
      return;
    }
    for (int64_t part_size : EtagPartSizes(total, *parts)) candidates_.push_back({part_size});
    if (candidates_.empty()) expected_.clear();
  }

  // Whether there is anything to check.
  bool checks() const { return !expected_.empty(); }

  // The next bytes of the content.
  void Feed(std::string_view data) {
    if (!checks()) return;
    for (Candidate& candidate : candidates_) {
      int64_t at = fed_;
      std::string_view rest = data;
      while (!rest.empty()) {
        if (!candidate.part) candidate.part = NewMd5();
        size_t take = rest.size();
        if (candidate.part_size > 0) {
          const int64_t left = candidate.part_size - at % candidate.part_size;
          take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(rest.size())));
        }
        EVP_DigestUpdate(candidate.part.get(), rest.data(), take);
        rest.remove_prefix(take);
        at += static_cast<int64_t>(take);
        if (candidate.part_size > 0 && at % candidate.part_size == 0) EndPart(candidate);
      }
    }
    fed_ += static_cast<int64_t>(data.size());
  }

  // Feeds `size` bytes of `fd` from `offset` (the next ones).
  util::Status FeedFile(int fd, int64_t offset, int64_t size, const std::string& name) {
    if (!checks()) return util::Ok();
    std::string buffer(static_cast<size_t>(std::min<int64_t>(size, int64_t{1} << 20)), '\0');
    while (size > 0) {
      const ssize_t n = ::pread(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(size, buffer.size())), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(fmt::format("read {}: {}", name, util::ErrnoText(errno)));
      if (n == 0) return Error(fmt::format("read {}: the file ended early", name));
      Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
      offset += n;
      size -= n;
    }
    return util::Ok();
  }

  // Once every byte was fed: an error when the content does not match.
  util::Status Check() {
    if (!checks()) return util::Ok();
    if (fed_ != total_) {
      return Error(fmt::format("the download ended after {} of the object's {} bytes", fed_, total_));
    }
    for (Candidate& candidate : candidates_) {
      if (candidate.part_size == 0) {
        if (!candidate.part) candidate.part = NewMd5();
        const auto digest = FinishMd5(candidate.part);
        if (util::HexLower(digest.data(), digest.size()) == expected_) return util::Ok();
        continue;
      }
      if (candidate.part || total_ == 0) EndPart(candidate);
      if (candidate.of_parts && util::HexLower(FinishMd5(candidate.of_parts).data(), 16) == expected_) {
        return util::Ok();
      }
    }
    return Error(fmt::format(
        "the bytes received do not match the object's ETag \"{}\": they were damaged on the way; nothing was "
        "written",
        etag_));
  }

 private:
  struct Candidate {
    int64_t part_size = 0;  // 0: the whole content
    Md5Context part{};
    Md5Context of_parts{};
  };

  static bool IsHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }

  static void EndPart(Candidate& candidate) {
    if (!candidate.part) return;
    const auto digest = FinishMd5(candidate.part);
    candidate.part.reset();
    if (!candidate.of_parts) candidate.of_parts = NewMd5();
    EVP_DigestUpdate(candidate.of_parts.get(), digest.data(), digest.size());
  }

  std::string etag_;
  int64_t total_;
  std::string expected_;  // empty: the ETag tells nothing to check
  std::vector<Candidate> candidates_;
  int64_t fed_ = 0;
};

// The parts of a download into a file, which arrive in any order: how many
// bytes from the start are in the file, the digest taken over them in order
// (read back from the file; one thread at a time does it while the others go
// on fetching), and the journal told how far that is.
class DownloadedPrefix {
 public:
  DownloadedPrefix(int fd, const std::string& name, ContentDigest& digest, int64_t start,
                   std::function<void(int64_t done)> on_advance)
      : fd_(fd), name_(name), digest_(digest), contiguous_(start), on_advance_(std::move(on_advance)) {}

  // The part [offset, offset + size) is in the file.
  util::Status PartDone(int64_t offset, int64_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_[offset] = size;
      if (busy_) return util::Ok();
      busy_ = true;
    }
    for (;;) {
      int64_t from = 0;
      int64_t to = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        from = contiguous_;
        to = from;
        for (auto it = done_.find(to); it != done_.end(); it = done_.find(to)) {
          to += it->second;
          done_.erase(it);
        }
        if (to == from) {
          busy_ = false;
          return util::Ok();
        }
      }
      util::Status fed = digest_.FeedFile(fd_, from, to - from, name_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        contiguous_ = to;
        if (!fed.ok()) {
          busy_ = false;
          return fed;
        }
      }
      if (on_advance_) on_advance_(to);
    }
  }

  int64_t contiguous() const {
    std::lock_guard<std::mutex> lock(mu_);
    return contiguous_;
  }

 private:
  const int fd_;
  const std::string& name_;
  ContentDigest& digest_;
  mutable std::mutex mu_;
  std::map<int64_t, int64_t> done_;  // parts beyond the contiguous bytes: offset to size
  int64_t contiguous_;
  bool busy_ = false;
  std::function<void(int64_t done)> on_advance_;
};

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

// The file's absolute path, as the journal knows it.
std::string AbsolutePath(const std::string& name) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(name, ec), ec);
  return ec ? name : path.string();
}

// Finds what an earlier run of this upload left in `journal`: the upload to
// continue and the parts the store holds of it that match the file. Says so
// through on_notice when it continues or has to start over; an upload it
// will not continue is aborted. `record` is this run's journal record.
Result<UploadResume> FindUploadToResume(const util::Context& ctx, S3Client& client, int fd, const std::string& name,
                                        const TransferJournal& journal, JournalRecord& record,
                                        const TransferOptions& options) {
  UploadResume resume;
  auto old = journal.Read();
  if (!old || old->kind != JournalRecord::Kind::kUpload || old->bucket != record.bucket || old->key != record.key ||
      old->local != record.local) {
    return resume;
  }
  auto abort_old = [&] {
    util::Context cleanup = util::Context::WithTimeout(util::Context(), kAbortTimeout);
    (void)client.AbortMultipartUpload(cleanup, {old->bucket, old->key, old->upload_id});
  };
  if (old->size != record.size || old->mtime_ns != record.mtime_ns || old->part_size != record.part_size) {
    abort_old();
    journal.Remove();
    Notice(options, fmt::format("{} changed since its upload stopped; starting over", name));
    return resume;
  }
  std::vector<StoredPart> listed;
  ListPartsInput input{record.bucket, record.key, old->upload_id};
  for (;;) {
    auto page = client.ListParts(ctx, input);
    if (!page) {
      // Some stores say NoSuchKey for an upload they no longer hold.
      const std::string& code = page.error().status_reason();
      if (code == "NoSuchUpload" || code == "NoSuchKey") {
        // In case it is there after all, it is let go of.
        abort_old();
        journal.Remove();
        Notice(options, fmt::format("The store no longer holds the stopped upload of {}; starting over", name));
        return UploadResume{};
      }
      return page.error();
    }
    listed.insert(listed.end(), page->parts.begin(), page->parts.end());
    if (!page->is_truncated || page->next_part_number_marker <= input.part_number_marker) break;
    input.part_number_marker = page->next_part_number_marker;
  }
  const int64_t count = (record.size + record.part_size - 1) / record.part_size;
  for (const StoredPart& part : listed) {
    if (part.part_number < 1 || part.part_number > count) continue;
    const int64_t offset = (part.part_number - 1) * record.part_size;
    const int64_t size = std::min(record.part_size, record.size - offset);
    if (part.size != size) continue;
    // The part on the store must hold the file's bytes: a file rewritten
    // with the same size and time would otherwise mix old and new.
    auto md5 = RegionMd5(fd, name, offset, size);
    if (!md5) return md5.error();
    if (BareEtag(part.etag) != *md5) continue;
    resume.stored[part.part_number] = part.etag;
    resume.stored_bytes += size;
  }
  resume.upload_id = old->upload_id;
  record.created = old->created;
  Notice(options, fmt::format("Resuming the upload of {}: {} of {} parts ({} of {}) already on the store", name,
                              resume.stored.size(), count, console::HumanBytes(resume.stored_bytes),
                              console::HumanBytes(record.size)));
  return resume;
}

}  // namespace

int64_t UploadPartSize(int64_t size, int64_t part_size) {
  if (size / part_size >= kMaxUploadParts) return size / kMaxUploadParts + 1;
  return part_size;
}

util::Status UploadFile(const util::Context& ctx, S3Client& client, int fd, const std::string& name,
                        const std::string& bucket, const std::string& key, const TransferOptions& options) {
  ProgressSink progress(options);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(fmt::format("stat: {}", util::ErrnoText(errno)));
  if (S_ISREG(st.st_mode)) {
    // Parts are regions of the file, read while they are sent.
    const auto size = static_cast<int64_t>(st.st_size);
    const int64_t part_size = UploadPartSize(size, options.part_size);
    progress.Start(size);
    if (size <= part_size) {
      SentBytes counted(progress, size);
      PutObjectInput input{bucket, key, "", FileRegion(fd, name, 0, size), options.metadata, counted.Reporter()};
      auto put = client.PutObject(ctx, std::move(input));
      if (!put) return put.error();
      counted.Done();
      return util::Ok();
    }
    MultipartUpload upload(client, fd, name, bucket, key, part_size, size, progress, options.metadata);
    std::optional<TransferJournal> journal;
    if (!options.journal_folder.empty()) {
      const std::string local = AbsolutePath(name);
      journal = OpenJournal(client, options.journal_folder, "upload\n" + local + "\n" + bucket + "\n" + key);
      if (journal) {
        JournalRecord record;
        record.kind = JournalRecord::Kind::kUpload;
        record.bucket = bucket;
        record.key = key;
        record.local = local;
        record.size = size;
        record.part_size = part_size;
        record.created = NowSeconds();
        record.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        auto resume = FindUploadToResume(ctx, client, fd, name, *journal, record, options);
        if (!resume) {
          if (options.on_kept) options.on_kept();
          return resume.error();
        }
        upload.KeepState(&*journal, std::move(record), std::move(*resume), options.on_kept);
      }
    }
    return upload.Run(ctx, {}, options.concurrency);
  }

  // A stream of unknown size: the first part decides between one request and
  // a multipart upload, and a second read tells whether more follows.
  const int64_t part_size = options.part_size;
  progress.Start(-1);
  auto first = ReadPart(ctx, fd, name, part_size);
  if (!first) return first.error();
  std::deque<std::string> preloaded;
  bool single = static_cast<int64_t>(first->size()) < part_size;
  if (!single) {
    auto second = ReadPart(ctx, fd, name, part_size);
    if (!second) return second.error();
    single = second->empty();
    if (!single) preloaded.push_back(std::move(*second));
  }
  if (single) {
    SentBytes counted(progress, static_cast<int64_t>(first->size()));
    auto put =
        client.PutObject(ctx, {bucket, key, "", BytesSource(std::move(*first)), options.metadata, counted.Reporter()});
    if (!put) return put.error();
    counted.Done();
    return util::Ok();
  }
  preloaded.push_front(std::move(*first));
  MultipartUpload upload(client, fd, name, bucket, key, part_size, -1, progress, options.metadata);
  return upload.Run(ctx, std::move(preloaded), options.concurrency);
}

// ---- DownloadTarget ----

DownloadTarget::DownloadTarget(std::string destination, std::string temporary, int fd)
    : destination_(std::move(destination)), temporary_(std::move(temporary)), fd_(fd) {}

DownloadTarget::DownloadTarget(DownloadTarget&& other) noexcept
    : destination_(std::move(other.destination_)),
      write_error_(std::move(other.write_error_)),
      write_failed_(other.write_failed_.load()),
      write_failure_(std::move(other.write_failure_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      keep_(other.keep_) {
  other.temporary_.clear();
}

DownloadTarget::~DownloadTarget() {
  fd_.Reset();
  if (!temporary_.empty() && !keep_) ::unlink(temporary_.c_str());
}

Result<int64_t> DownloadTarget::Adopt(const std::string& temporary) {
  namespace fs = std::filesystem;
  if (temporary_.empty()) return Error("the destination is written directly");
  const fs::path ours(AbsolutePath(temporary_));
  const fs::path theirs(temporary);
  const std::string base = theirs.filename().string();
  const std::string prefix = "." + fs::path(destination_).filename().string() + ".";
  if (theirs.parent_path() != ours.parent_path() || !base.starts_with(prefix) || !base.ends_with(".part")) {
    return Error(fmt::format("{} is not a temporary file of {}", temporary, destination_));
  }
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error(fmt::format("open {}: {}", temporary, util::ErrnoText(errno)));
  util::UniqueFd adopted(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", temporary));
  if (temporary != temporary_) ::unlink(temporary_.c_str());
  temporary_ = temporary;
  fd_ = std::move(adopted);
  return static_cast<int64_t>(st.st_size);
}

util::Status DownloadTarget::Restart() {
  if (temporary_.empty()) return util::Ok();
  if (::ftruncate(fd_.get(), 0) != 0) return Error(fmt::format("truncate {}: {}", temporary_, util::ErrnoText(errno)));
  return util::Ok();
}

Result<DownloadTarget> DownloadTarget::Open(const std::string& destination) {
  namespace fs = std::filesystem;
  auto failed = [&](int error) { return Error(fmt::format("open {}: {}", destination, util::ErrnoText(error))); };
  if (destination.empty()) return failed(ENOENT);
  std::string target = destination;
  struct stat st {};
  bool exists = ::stat(destination.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or pipe is written as it is; it cannot be replaced.
    int fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    return DownloadTarget(destination, "", fd);
  }
  struct stat link {};
  if (::lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // Replace the file the link points at, not the link.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(destination, ec);
    if (ec) return failed(ec.value());
    target = resolved.string();
  }
  if (exists && ::access(target.c_str(), W_OK) != 0) return failed(errno);
  fs::path path(target);
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string base = path.filename().string();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temporary = (folder / ("." + base + "." + RandomSuffix() + ".part")).string();
    int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return failed(errno);
    DownloadTarget made(target, temporary, fd);
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);
    return made;
  }
  return failed(EEXIST);
}

Result<DownloadTarget> DownloadTarget::StandardOutput() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error(fmt::format("error writing to standard output: {}", util::ErrnoText(errno)));
  DownloadTarget target("-", "", fd);
  target.write_error_ = "error writing to standard output";
  return target;
}

util::Error DownloadTarget::write_failure() const {
  std::lock_guard<std::mutex> lock(write_failure_mu_);
  return Error(write_failure_);
}

util::Status DownloadTarget::Write(std::string_view data, std::optional<int64_t> offset) {
  while (!data.empty()) {
    const ssize_t n =
        offset ? ::pwrite(fd_.get(), data.data(), data.size(), *offset) : ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error failed(fmt::format("{}: {}", write_error_, util::ErrnoText(errno)));
      {
        std::lock_guard<std::mutex> lock(write_failure_mu_);
        write_failure_ = failed.message();
      }
      write_failed_ = true;
      return failed;
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (offset) *offset += n;
  }
  return util::Ok();
}

util::Status DownloadTarget::Commit() {
  if (temporary_.empty()) return util::Ok();
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    return Error(fmt::format("rename {} {}: {}", temporary_, destination_, util::ErrnoText(errno)));
  }
  temporary_.clear();
  return util::Ok();
}

// ---- Downloads ----

util::Status DownloadObject(const util::Context& ctx, S3Client& client, const std::string& bucket,
                            const std::string& key, DownloadTarget& target, const TransferOptions& options) {
  ProgressSink progress(options);
  const int64_t part_size = options.part_size;
  const std::string name = "downloaded object";
  const std::string object = fmt::format("s3://{}/{}", bucket, key);
  std::mutex write_mu;
  int64_t written_in_order = 0;                  // a destination that cannot seek: bytes written so far
  std::optional<ContentDigest> in_order_digest;  // a destination that cannot seek: taken as written
  std::string first_written;                     // its first part, kept until the digest can take it

  // Fetches one ranged part, writing its body as it arrives. A retried
  // attempt delivers the part again from its start: a seekable file takes
  // the bytes again at the same place, an in-order one skips what it has.
  auto fetch = [&](const util::Context& part_ctx, int64_t offset, int64_t last,
                   const std::string& if_match) -> Result<GetObjectOutput> {
    int64_t counted = 0;
    S3Client::BodySink sink = [&](int64_t position, std::string_view chunk) -> util::Status {
      const int64_t at = offset + position;
      if (target.seekable()) {
        if (auto written = target.Write(chunk, at); !written.ok()) return written;
      } else {
        std::lock_guard<std::mutex> lock(write_mu);
        const int64_t known = written_in_order - at;
        if (known < static_cast<int64_t>(chunk.size())) {
          if (known > 0) chunk.remove_prefix(static_cast<size_t>(known));
          if (auto written = target.Write(chunk, std::nullopt); !written.ok()) return written;
          written_in_order += static_cast<int64_t>(chunk.size());
          if (in_order_digest) {
            in_order_digest->Feed(chunk);
          } else {
            first_written.append(chunk);
          }
        }
      }
      const int64_t end = position + static_cast<int64_t>(chunk.size());
      if (end > counted) {
        progress.Add(end - counted);
        counted = end;
      }
      return util::Ok();
    };
    return client.GetObjectStreaming(part_ctx, {bucket, key, RangeHeader(offset, last), "", if_match}, sink);
  };

  // An earlier run's temporary file to continue, when this one resumes.
  std::optional<TransferJournal> journal;
  JournalRecord record;
  int64_t start = 0;
  bool resuming = false;
  const std::string local = target.seekable() ? AbsolutePath(target.destination()) : std::string();
  if (!options.journal_folder.empty() && target.seekable()) {
    journal = OpenJournal(client, options.journal_folder, "download\n" + bucket + "\n" + key + "\n" + local);
    std::optional<JournalRecord> old;
    if (journal) old = journal->Read();
    if (old && old->kind == JournalRecord::Kind::kDownload && old->bucket == bucket && old->key == key &&
        old->local == local && old->part_size == part_size && old->size > 0) {
      if (auto held = target.Adopt(old->temporary)) {
        // Whole parts only, and at least the last one fetched again, so the
        // first answer also tells the object's size.
        const int64_t last_part = (old->size - 1) / part_size * part_size;
        start = std::min({old->done, *held, last_part}) / part_size * part_size;
        record = *old;
        resuming = true;
      }
    }
  }
  // From here a stop keeps the temporary file when the journal names it.
  bool journal_written = resuming;
  auto stop = [&](Error error) -> util::Status {
    if (journal && journal_written) {
      target.Keep(true);
      if (options.on_kept) options.on_kept();
    }
    return error;
  };

  progress.Start(-1);  // the size comes with the first answer
  auto first = fetch(ctx, start, start + part_size - 1, resuming ? record.etag : "");
  if (!first && resuming && first.error().status_code() == 412) {
    Notice(options, fmt::format("{} changed since its download stopped; starting over", object));
    resuming = false;
    journal_written = false;
    start = 0;
    if (auto emptied = target.Restart(); !emptied.ok()) return emptied;
    first = fetch(ctx, 0, part_size - 1, "");
  }
  if (!first) {
    // A range of an empty object cannot be satisfied; there is nothing to fetch.
    if (first.error().status_code() != 416 || start != 0) return stop(first.error());
    if (journal) journal->Remove();
    progress.Start(0);
    return util::Ok();
  }
  auto announced = TotalFromContentRange(first->content_range);
  const int64_t total = announced ? *announced : first->content_length;
  const int64_t first_size = first->content_length;
  const int64_t first_expected = announced ? std::min(part_size, total - start) : total;
  if (first_size != first_expected || (!announced && start != 0)) {
    return stop(Error(fmt::format("operation error S3: GetObject, range {}-{} of {} bytes answered with {} bytes",
                                  start, start + part_size - 1, total, first_size)));
  }
  const std::string etag = first->etag;
  progress.Start(total);
  ContentDigest digest(etag, total);
  if (resuming) {
    Notice(options, fmt::format("Resuming the download of {}: {} of {} already here", object,
                                console::HumanBytes(start), console::HumanBytes(total)));
    progress.Add(start);
  } else if (journal && first_size < total) {
    record = JournalRecord{};
    record.kind = JournalRecord::Kind::kDownload;
    record.bucket = bucket;
    record.key = key;
    record.local = local;
    record.size = total;
    record.part_size = part_size;
    record.created = NowSeconds();
    record.etag = etag;
    record.temporary = AbsolutePath(target.temporary());
    record.done = 0;
    journal_written = journal->Write(record).ok();
  }

  // Nothing more may change below the journal's feet: its writes come from
  // the one thread that advances the contiguous bytes.
  auto advance = [&](int64_t done) {
    if (!journal || !journal_written) return;
    record.done = done;
    (void)journal->Write(record);
  };
  std::optional<DownloadedPrefix> prefix;
  if (target.seekable()) {
    // What an earlier run left counts from the start of the digest.
    if (auto fed = digest.FeedFile(target.fd(), 0, start, name); !fed.ok()) return stop(fed.error());
    prefix.emplace(target.fd(), name, digest, start, advance);
  } else {
    // The first part is written already: the digest takes it now, the rest
    // as it is written.
    std::lock_guard<std::mutex> lock(write_mu);
    in_order_digest.emplace(etag, total);
    in_order_digest->Feed(first_written);
    first_written = std::string();
  }

  FirstFailure failure(ctx);
  auto part_done = [&](int64_t offset, int64_t size) {
    if (!prefix) return;
    if (auto done = prefix->PartDone(offset, size); !done.ok()) failure.Set(done.error());
  };
  part_done(start, first_size);

  std::mutex next_mu;
  int64_t next_offset = start + first_size;
  auto work = [&] {
    for (;;) {
      int64_t offset = 0;
      {
        std::lock_guard<std::mutex> lock(next_mu);
        if (next_offset >= total || failure.failed()) return;
        offset = next_offset;
        next_offset += part_size;
      }
      const int64_t last = std::min(total, offset + part_size) - 1;
      auto part = fetch(failure.ctx(), offset, last, etag);
      if (!part) {
        failure.Set(part.error());
        return;
      }
      if (part->content_length != last - offset + 1) {
        failure.Set(Error(fmt::format("operation error S3: GetObject, range {}-{} of {} bytes answered with {} bytes",
                                      offset, last, total, part->content_length)));
        return;
      }
      part_done(offset, part->content_length);
    }
  };
  // A destination that cannot seek takes its parts in order, one at a time.
  if (announced && first_size < total) {
    RunWorkers(target.seekable() ? std::max(1, options.concurrency) : 1, work);
  }
  if (auto error = failure.Take(ctx)) return stop(*error);

  const int64_t arrived = prefix ? prefix->contiguous() : written_in_order;
  util::Status checked =
      arrived != total
          ? util::Status(Error(fmt::format("the download ended after {} of the object's {} bytes", arrived, total)))
          : (prefix ? digest.Check() : in_order_digest->Check());
  // Whatever the outcome, nothing is left to resume: a damaged download is
  // not continued either.
  if (journal) journal->Remove();
  return checked;
}

}  // namespace orbika::s3
