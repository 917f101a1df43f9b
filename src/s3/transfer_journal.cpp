/*
 * Keeps what a stopped transfer needs as one JSON file, and clears out such files once they are
 * too old. TransferJournal::Open turns the transfer's identity into a path and takes that path's
 * lock; Read, Write and Remove then work on the path while the object holds the lock. Serialize
 * and Parse are the two halves of the file format, so a field changed in one must change in the
 * other. DiscardStaleJournals works on the folder without any identity, but takes the same locks,
 * so it passes over a journal in use.
 */
#include "s3/transfer_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "s3/sigv4.h"
#include "util/atomic_file.h"
#include "util/context.h"

namespace orbika::s3 {
namespace {

using nlohmann::json;
using util::Error;

// Serialize writes this number and Parse demands it, so raising it makes existing journals read as
// no record and their transfers start over.
constexpr int kFormat = 1;
constexpr std::string_view kSuffix = ".json";

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<JournalRecord> Parse(const std::string& text) {
  // With exceptions turned off, a syntax error gives a value that is not an object, which the next
  // line rejects.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || doc.value("format", 0) != kFormat) return std::nullopt;
  // at() throws on a missing field and get() on one of the wrong type; both end in the catch below
  // as "no record".
  try {
    JournalRecord record;
    const std::string kind = doc.at("kind").get<std::string>();
    if (kind == "upload") {
      record.kind = JournalRecord::Kind::kUpload;
      record.upload_id = doc.at("uploadId").get<std::string>();
      record.mtime_ns = doc.at("mtimeNs").get<int64_t>();
      if (record.upload_id.empty()) return std::nullopt;
    } else if (kind == "download") {
      record.kind = JournalRecord::Kind::kDownload;
      record.etag = doc.at("etag").get<std::string>();
      record.temporary = doc.at("temporary").get<std::string>();
      record.done = doc.at("done").get<int64_t>();
      if (record.etag.empty() || record.temporary.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
    record.bucket = doc.at("bucket").get<std::string>();
    record.key = doc.at("key").get<std::string>();
    record.local = doc.at("local").get<std::string>();
    record.size = doc.at("size").get<int64_t>();
    record.part_size = doc.at("partSize").get<int64_t>();
    record.created = doc.at("created").get<int64_t>();
    // A resumed transfer computes offsets from these numbers. An upload leaves `done` at 0 and
    // passes; a download with size 100 and done 120 is refused.
    if (record.size < 0 || record.part_size <= 0 || record.done < 0 || record.done > record.size) return std::nullopt;
    return record;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string Serialize(const JournalRecord& record) {
  json doc = {{"format", kFormat},        {"bucket", record.bucket}, {"key", record.key},
              {"local", record.local},    {"size", record.size},     {"partSize", record.part_size},
              {"created", record.created}};
  if (record.kind == JournalRecord::Kind::kUpload) {
    doc["kind"] = "upload";
    doc["uploadId"] = record.upload_id;
    doc["mtimeNs"] = record.mtime_ns;
  } else {
    doc["kind"] = "download";
    doc["etag"] = record.etag;
    doc["temporary"] = record.temporary;
    doc["done"] = record.done;
  }
  // Keys and paths are kept as given, whatever bytes they hold.
  return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool OlderThanLifetime(int64_t seconds_since_epoch) {
  // 24 * 7 hours is 604800 seconds. An age of exactly that is still young, and a time in the
  // future gives a negative age, which is young too.
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(kJournalLifetime).count();
  return std::time(nullptr) - seconds_since_epoch > lifetime;
}

}  // namespace

util::Result<std::string> DefaultJournalFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the folder would land at the file system's root.
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home) + "/.orbika/transfers";
}

util::Result<std::optional<TransferJournal>> TransferJournal::Open(const std::string& folder,
                                                                   const std::string& identity) {
  if (auto made = util::MakeDirectories(folder, 0700); !made.ok()) return made.error();
  // The first 32 of the digest's 64 hex digits give a name of fixed length without "/", whatever
  // text the identity holds.
  std::string path = folder + "/" + Sha256Hex(identity).substr(0, 32) + std::string(kSuffix);
  // An ended context: the lock is taken when free, never waited for.
  util::Context now;
  now.Cancel();
  auto lock = util::FileLock::Acquire(path, now);
  if (!lock) {
    // Since the context was cancelled beforehand, this error means the lock is held elsewhere, and
    // the caller gets an empty optional instead of a failure.
    if (lock.error().Is(util::ErrorKind::kCanceled)) return std::optional<TransferJournal>();
    return lock.error();
  }
  return std::optional<TransferJournal>(TransferJournal(std::move(path), std::move(*lock)));
}

std::optional<JournalRecord> TransferJournal::Read() const {
  auto text = ReadSmallFile(path_);
  if (!text) return std::nullopt;
  return Parse(*text);
}

util::Status TransferJournal::Write(const JournalRecord& record) const {
  return util::WriteFileAtomically(path_, Serialize(record), 0600);
}

void TransferJournal::Remove() const { ::unlink(path_.c_str()); }

void DiscardStaleJournals(const std::string& folder, const std::function<void(const JournalRecord&)>& discard) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  util::Context now;
  now.Cancel();
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder is passed over.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool old = OlderThanLifetime(st.st_mtim.tv_sec);
    if (name.starts_with(".") && name.ends_with(".orbika-lock")) {
      // The lock of a journal long gone.
      const std::string journal = name.substr(1, name.size() - 1 - std::string_view(".orbika-lock").size());
      if (!old || fs::exists(fs::path(folder) / journal)) continue;
      // Removed only while nobody holds it.
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
      ::close(fd);
      continue;
    }
    if (!name.ends_with(kSuffix) || name.starts_with(".")) continue;
    auto record = [&]() -> std::optional<JournalRecord> {
      auto text = ReadSmallFile(entry.path().string());
      return text ? Parse(*text) : std::nullopt;
    }();
    // A readable journal is aged by when its transfer began, so one begun eight days ago goes even
    // if rewritten an hour ago. The file's modification time serves only when there is no record.
    if (record ? !OlderThanLifetime(record->created) : !old) continue;
    auto lock = util::FileLock::Acquire(entry.path().string(), now);
    if (!lock) continue;  // in use
    // Runs before the unlink because the record names what was kept: if the process dies in
    // between, the journal is still there for a later pass. The lock is held until this iteration
    // ends.
    if (record) discard(*record);
    ::unlink(entry.path().c_str());
  }
}

}  // namespace orbika::s3
