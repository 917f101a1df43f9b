/*
 * Holds the decisions of a folder sync: which keys may become local paths, which clash, which the
 * patterns select, and whether a file already equals an object. The content check is the costly
 * part: ContentMatchesEtag parses the ETag, gets the plausible part sizes from EtagPartSizes and
 * has PartDigests read the file for each until one matches. FileFolderClashes alone keeps state
 * from call to call, and it relies on keys arriving in byte order.
 */
#include "s3/sync_plan.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "s3/md5.h"
#include "s3/transfer.h"
#include "util/ascii.h"
#include "util/errno_text.h"
#include "util/path_match.h"
#include "util/time.h"

namespace orbika::s3 {
namespace {

using util::Error;
using util::Result;

constexpr size_t kNameMax = 255;
constexpr int64_t kMiB = int64_t{1} << 20;

// Lower-case only, like the digests it is compared with, so an ETag in upper case counts as
// unknown rather than as different.
bool IsHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The binary MD5 of each part of `part_size` bytes of the file (one part
// when `part_size` is 0 or not smaller than the file).
Result<std::vector<std::array<unsigned char, 16>>> PartDigests(int fd, const std::string& name, int64_t size,
                                                               int64_t part_size) {
  std::vector<std::array<unsigned char, 16>> digests;
  // Small files, the most common, need no more than their size.
  std::string buffer(static_cast<size_t>(std::clamp<int64_t>(size, 1, int64_t{1} << 20)), '\0');
  int64_t offset = 0;
  // The body runs at least once, so an empty file still yields one digest and callers may use
  // front().
  do {
    // A 20 MiB file in 8 MiB parts ends its parts at 8, 16 and 20 MiB. Bytes appended beyond the
    // given size are not read.
    const int64_t end = part_size > 0 ? std::min(size, offset + part_size) : size;
    Md5Context ctx = NewMd5();
    while (offset < end) {
      const auto want = static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(buffer.size())));
      // pread leaves the descriptor's position alone, so the same file can be read again from the
      // start for another part size.
      ssize_t n = ::pread(fd, buffer.data(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(fmt::format("read {}: {}", name, util::ErrnoText(errno)));
      if (n == 0) return Error(fmt::format("read {}: the file became shorter while it was read", name));
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
      offset += n;
    }
    std::array<unsigned char, 16> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    digests.push_back(digest);
  } while (offset < size);
  return digests;
}

}  // namespace

std::optional<std::string> UnsafeLocalKey(std::string_view key) {
  if (key.empty()) return "an empty name";
  if (key.front() == '/') return "an absolute path";
  if (key.find('\\') != std::string_view::npos) return "a backslash in the name";
  if (key.find('\0') != std::string_view::npos) return "a NUL byte in the name";
  size_t start = 0;
  for (;;) {
    const size_t end = key.find('/', start);
    const std::string_view segment =
        key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // This also refuses a key that ends in "/", whose last segment is empty.
    if (segment.empty()) return "an empty path segment";
    if (segment == "." || segment == "..") return fmt::format("a \"{}\" path segment", segment);
    if (segment.size() > kNameMax) return "a path segment longer than a file name may be";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Drops held keys that do not start this one, then looks for a held key followed by "/". With "a",
// "a.txt", "a/b": "a.txt" is held beside "a" without a clash, then dropped at "a/b", which reports
// "a". A clashing key is held as well, so later keys are checked against it.
std::optional<std::string> FileFolderClashes::Add(const std::string& key) {
  // Keys after `key` in byte order that are not its continuations are also
  // after every continuation of what is dropped here.
  while (!chain_.empty() && !key.starts_with(chain_.back())) chain_.pop_back();
  std::optional<std::string> clash;
  for (const std::string& earlier : chain_) {
    // The size test keeps the index in range and lets a repeated key pass without a clash.
    if (key.size() > earlier.size() && key[earlier.size()] == '/') {
      clash = earlier;
      break;
    }
  }
  chain_.push_back(key);
  return clash;
}

std::string MtimeText(int64_t mtime_ns) {
  int64_t seconds = mtime_ns / 1000000000;
  int64_t nanos = mtime_ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1500000000 gives -1 and
  // -500000000, then "-2.500000000", meaning -2 plus half a second.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  return fmt::format("{}.{:09d}", seconds, nanos);
}

Result<int64_t> ListingTimeNs(std::string_view last_modified) {
  auto parsed = util::ParseRfc3339(last_modified);
  if (!parsed) return parsed.error();
  return parsed->unix_seconds * 1000000000 + parsed->nanos;
}

std::vector<int64_t> EtagPartSizes(int64_t size, int64_t parts) {
  std::vector<int64_t> candidates = {UploadPartSize(size), UploadPartSize(size, kFolderPartSize), 8 * kMiB};
  if (parts > 0) {
    // Rounds up twice, to the bytes per part and then to a whole MiB. For 20 MiB in 3 parts this
    // gives 7 MiB, and the result is 8 MiB, then 7 MiB; 5 MiB would make 4 parts and 16 MiB only
    // 2.
    const int64_t even = (size + parts - 1) / parts;
    candidates.push_back((even + kMiB - 1) / kMiB * kMiB);
  }
  std::vector<int64_t> fitting;
  for (int64_t part_size : candidates) {
    // The zero test comes first because an empty file makes the last candidate 0, which would
    // divide by zero.
    if (part_size <= 0 || (size + part_size - 1) / part_size != parts) continue;
    if (std::find(fitting.begin(), fitting.end(), part_size) != fitting.end()) continue;
    fitting.push_back(part_size);
  }
  return fitting;
}

Result<std::optional<bool>> ContentMatchesEtag(int fd, const std::string& name, int64_t size, std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  const size_t dash = etag.find('-');
  const std::string_view digest = etag.substr(0, dash);
  // An empty optional means the ETag cannot decide; callers must keep it apart from false, which
  // means the digests differed.
  if (digest.size() != 32 || !IsHex(digest)) return std::optional<bool>();
  if (dash == std::string_view::npos) {
    auto whole = PartDigests(fd, name, size, 0);
    if (!whole) return whole.error();
    return std::optional<bool>(util::HexLower(whole->front().data(), 16) == digest);
  }
  int64_t parts = 0;
  const std::string_view count = etag.substr(dash + 1);
  auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), parts);
  // The number must fill the rest of the ETag, so "-3x" is refused along with an empty or
  // out-of-range count.
  if (ec != std::errc() || ptr != count.data() + count.size() || parts < 1 || parts > kMaxUploadParts) {
    return std::optional<bool>();
  }
  const std::vector<int64_t> tried = EtagPartSizes(size, parts);
  // Each candidate reads the whole file again, so the order of the sizes decides how much work a
  // match costs.
  for (int64_t part_size : tried) {
    auto digests = PartDigests(fd, name, size, part_size);
    if (!digests) return digests.error();
    Md5Context ctx = NewMd5();
    // The combined digest is taken over the 16 raw bytes of each part's MD5, not over their hex
    // text.
    for (const auto& part : *digests) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
    std::array<unsigned char, 16> total{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), total.data(), &length);
    if (util::HexLower(total.data(), 16) == digest) return std::optional<bool>(true);
  }
  // Every part size that fits gave another digest: other content, or parts
  // of a size not tried; both are sent again.
  if (tried.empty()) return std::optional<bool>();
  return std::optional<bool>(false);
}

Result<PathFilter> PathFilter::Make(std::vector<std::string> excludes, std::vector<std::string> includes) {
  for (const auto* list : {&excludes, &includes}) {
    for (const std::string& pattern : *list) {
      // Matching against an empty key serves only to surface syntax errors here, before the first
      // key is tested; the match result is ignored.
      auto checked = util::MatchPathPattern(pattern, "");
      if (!checked) return Error::Wrap(fmt::format("bad pattern {}", pattern), checked.error());
    }
  }
  PathFilter filter;
  filter.excludes_ = std::move(excludes);
  filter.includes_ = std::move(includes);
  return filter;
}

// Includes only win back what an exclude took out: with exclude "*.log" and include "keep.log",
// "a.txt" and "keep.log" are selected and "b.log" is not. Without excludes every key is selected,
// whatever the includes say.
bool PathFilter::Selects(std::string_view key) const {
  auto any = [key](const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
      auto matched = util::MatchPathPattern(pattern, key);
      if (matched && *matched) return true;
    }
    return false;
  };
  if (!any(excludes_)) return true;
  return any(includes_);
}

}  // namespace orbika::s3
