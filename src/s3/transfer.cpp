#include "s3/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

  // Sends `preloaded` as the first parts, then the rest of the input.
  util::Status Run(const util::Context& ctx, std::deque<std::string> preloaded, int concurrency) {
    // The upload exists on the store once the request arrives there, and
    // only its answer names it: a request cancelled on its way would leave an
    // upload nobody can abort. So a stop gives it the time an abort has, and
    // aborts the new upload at once.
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
    preloaded_ = std::move(preloaded);

    FirstFailure failure(ctx);
    RunWorkers(std::max(1, concurrency), [&] { Work(failure); });
    if (auto error = failure.Take(ctx)) {
      Abort();
      return *error;
    }
    std::sort(parts_.begin(), parts_.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });
    auto completed = client_.CompleteMultipartUpload(ctx, {bucket_, key_, upload_id_, parts_});
    if (!completed) {
      Abort();
      return completed.error();
    }
    return util::Ok();
  }

 private:
  // The next part to send, or nullopt at the end of the input (or after a failure).
  std::optional<std::pair<int, PartBody>> NextPart(FirstFailure& failure) {
    std::lock_guard<std::mutex> lock(read_mu_);
    if (at_end_ || failure.failed()) return std::nullopt;
    PartBody body;
    if (file_size_ >= 0) {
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
      UploadPartInput input{
          bucket_, key_, upload_id_, part->first, std::move(part->second.bytes), std::move(part->second.region)};
      auto sent = client_.UploadPart(failure.ctx(), std::move(input));
      if (!sent) {
        failure.Set(sent.error());
        return;
      }
      {
        std::lock_guard<std::mutex> lock(parts_mu_);
        parts_.push_back({part->first, sent->etag});
      }
      progress_.Add(size);
    }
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

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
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
      PutObjectInput input{bucket, key, "", FileRegion(fd, name, 0, size), options.metadata};
      auto put = client.PutObject(ctx, std::move(input));
      if (!put) return put.error();
      progress.Add(size);
      return util::Ok();
    }
    MultipartUpload upload(client, fd, name, bucket, key, part_size, size, progress, options.metadata);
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
    const auto bytes = static_cast<int64_t>(first->size());
    auto put = client.PutObject(ctx, {bucket, key, std::move(*first), nullptr, options.metadata});
    if (!put) return put.error();
    progress.Add(bytes);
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
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)) {
  other.temporary_.clear();
}

DownloadTarget::~DownloadTarget() {
  fd_.Reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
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

util::Status DownloadTarget::Write(std::string_view data, std::optional<int64_t> offset) {
  while (!data.empty()) {
    const ssize_t n =
        offset ? ::pwrite(fd_.get(), data.data(), data.size(), *offset) : ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_failed_ = true;
      return Error(fmt::format("{}: {}", write_error_, util::ErrnoText(errno)));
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
  std::mutex write_mu;
  int64_t written_in_order = 0;  // a destination that cannot seek: bytes written so far

  // Fetches one ranged part, writing its body as it arrives. A retried
  // attempt delivers the part again from its start: a seekable file takes
  // the bytes again at the same place, an in-order one skips what it has.
  auto fetch = [&](const util::Context& part_ctx, int64_t offset, int64_t last) -> Result<GetObjectOutput> {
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
        }
      }
      const int64_t end = position + static_cast<int64_t>(chunk.size());
      if (end > counted) {
        progress.Add(end - counted);
        counted = end;
      }
      return util::Ok();
    };
    return client.GetObjectStreaming(part_ctx, {bucket, key, RangeHeader(offset, last)}, sink);
  };

  progress.Start(-1);  // the size comes with the first answer
  auto first = fetch(ctx, 0, part_size - 1);
  if (!first) {
    // A range of an empty object cannot be satisfied; there is nothing to fetch.
    if (first.error().status_code() != 416) return first.error();
    progress.Start(0);
    return util::Ok();
  }
  auto announced = TotalFromContentRange(first->content_range);
  const int64_t total = announced ? *announced : first->content_length;
  progress.Start(total);
  const int64_t first_size = first->content_length;
  if (!announced || first_size >= total) return util::Ok();

  FirstFailure failure(ctx);
  std::mutex next_mu;
  int64_t next_offset = first_size;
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
      auto part = fetch(failure.ctx(), offset, last);
      if (!part) {
        failure.Set(part.error());
        return;
      }
      if (part->content_length != last - offset + 1) {
        failure.Set(Error(fmt::format("operation error S3: GetObject, range {}-{} of {} bytes answered with {} bytes",
                                      offset, last, total, part->content_length)));
        return;
      }
    }
  };
  // A destination that cannot seek takes its parts in order, one at a time.
  RunWorkers(target.seekable() ? std::max(1, options.concurrency) : 1, work);
  if (auto error = failure.Take(ctx)) return *error;
  return util::Ok();
}

}  // namespace orbika::s3
